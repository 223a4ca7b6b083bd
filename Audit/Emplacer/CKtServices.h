// Remote service control: the service primitives over a machine's service
// control manager (also used for the kernel driver), the service exports
// built on them, and the grant of the right to log on as a service.
//
// The primitives return 1 on success and 0 on failure and leave the Win32
// error (0 when none) in *error; they record nothing. The exports record
// their outcome in the message recorder.
#pragma once

#include <cstdint>

#include "Services.h"

class CErrorMsg;

// The stop wait: the state is queried at once after the stop control and
// then once a second, this many times in all.
constexpr int kStopQueries = 16;

int OpenServiceManager(const char* machine, Platform::Services::ServiceManager& scm, uint32_t* error);
int InstallService(Platform::Services::ServiceManager& scm, const char* name, const char* displayName,
                   const char* programPath, const char* account, const char* password, uint32_t* error);
int InstallDriver(Platform::Services::ServiceManager& scm, const char* name, const char* displayName,
                  const char* programPath, uint32_t* error);
int StartDriver(Platform::Services::ServiceManager& scm, const char* name, uint32_t* error);
int StopDriver(Platform::Services::ServiceManager& scm, const char* name, uint32_t* error);
int QueryDriver(Platform::Services::ServiceManager& scm, const char* name, uint32_t* state, uint32_t* error);
int RemoveDriver(Platform::Services::ServiceManager& scm, const char* name, uint32_t* error);
int UnloadService(const char* name, const char* machine, uint32_t* error);
int StopServiceOnMachine(const char* name, const char* machine, uint32_t* error);
int LoadService(const char* name, const char* displayName, const char* machine, const char* programPath,
                const char* account, const char* password, uint32_t* error);
int LoadDriver(const char* name, const char* displayName, const char* machine, const char* programPath,
               const char* account, const char* password, uint32_t* error);
int ChangeStartType(const char* machine, const char* name, uint32_t startType, uint32_t* error);

class CKtServices {
public:
    explicit CKtServices(CErrorMsg& recorder) : m_recorder(recorder) {}

    uint32_t KtLoadService(const char* name, const char* displayName, const char* machine, const char* programPath,
                           const char* account, const char* password);
    int32_t KtStartService(const char* name, const char* machine);
    int32_t KtStopService(const char* name, const char* machine);
    int32_t KtUnloadService(const char* name, const char* machine);
    int32_t KtQueryService(const char* name, uint32_t* state, const char* machine);
    int32_t KtChangeServiceLogin(const char* name, const char* machine, const char* account, const char* password);
    int32_t KtChangeStartType(const char* machine, const char* name, int32_t startType);
    int32_t KtGrantServicePrivilege(const char* machine, const char* account);

private:
    CErrorMsg& m_recorder;
};
