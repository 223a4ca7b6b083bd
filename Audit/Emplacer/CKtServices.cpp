#include "CKtServices.h"

#include <chrono>
#include <string>
#include <thread>

#include "Accounts.h"
#include "Machine.h"
#include "CErrorMsg.h"
#include "CvFormat.h"
#include "DebugOutput.h"
#include "Win32Error.h"

using Platform::Services::ServiceConfig;
using Platform::Services::ServiceManager;
using Platform::Services::ServiceStatus;

namespace {

constexpr int kTrue = -1;
constexpr int kFalse = 0;
// What the local security policy answers for a machine it cannot reach.
constexpr uint32_t kRpcServerUnavailable = 1722;

const char* Text(const char* text) { return text ? text : ""; }

int Result(uint32_t code, uint32_t* error) {
    if (error) *error = code;
    return code == ERROR_SUCCESS ? 1 : 0;
}

void Debug(const std::string& text) { Platform::Debugger::OutputDebugString(text.c_str()); }

}  // namespace

int OpenServiceManager(const char* machine, ServiceManager& scm, uint32_t* error) {
    return Result(scm.Open(machine), error);
}

int InstallService(ServiceManager& scm, const char* name, const char* displayName, const char* programPath,
                   const char* account, const char* password, uint32_t* error) {
    ServiceConfig config;
    config.name = Text(name);
    config.displayName = Text(displayName);
    config.type = Platform::Services::kOwnProcess;
    config.startType = Platform::Services::kAutoStart;
    config.errorControl = 0;  // ignore
    config.programPath = Text(programPath);
    config.account = Text(account);
    uint32_t code = scm.Create(config, password);
    if (code == ERROR_SERVICE_EXISTS) {
        Debug("Service already exists!\n");
        code = ERROR_SUCCESS;
    }
    return Result(code, error);
}

int InstallDriver(ServiceManager& scm, const char* name, const char* displayName, const char* programPath,
                  uint32_t* error) {
    ServiceConfig config;
    config.name = Text(name);
    config.displayName = Text(displayName);
    config.type = Platform::Services::kKernelDriver;
    config.startType = Platform::Services::kAutoStart;
    config.errorControl = 1;  // normal
    config.programPath = Text(programPath);
    uint32_t code = scm.Create(config, nullptr);
    if (code == ERROR_SERVICE_EXISTS) {
        Debug("Service already exists!\n");
        code = ERROR_SUCCESS;
    }
    return Result(code, error);
}

int StartDriver(ServiceManager& scm, const char* name, uint32_t* error) {
    uint32_t code = scm.Start(Text(name));
    if (code == ERROR_SERVICE_ALREADY_RUNNING) code = ERROR_SUCCESS;
    return Result(code, error);
}

int StopDriver(ServiceManager& scm, const char* name, uint32_t* error) {
    uint32_t code = scm.Stop(Text(name));
    if (code == ERROR_SERVICE_NOT_ACTIVE) return Result(ERROR_SUCCESS, error);
    if (code) return Result(code, error);
    for (int query = 1; query <= kStopQueries; ++query) {
        ServiceStatus status;
        if (uint32_t failed = scm.Query(Text(name), status)) return Result(failed, error);
        if (status.state == Platform::Services::kStopped) return Result(ERROR_SUCCESS, error);
        if (query < kStopQueries) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return Result(ERROR_SERVICE_REQUEST_TIMEOUT, error);
}

int QueryDriver(ServiceManager& scm, const char* name, uint32_t* state, uint32_t* error) {
    ServiceStatus status;
    uint32_t code = scm.Query(Text(name), status);
    if (!code && state) *state = status.state;
    return Result(code, error);
}

int RemoveDriver(ServiceManager& scm, const char* name, uint32_t* error) { return Result(scm.Delete(Text(name)), error); }

int UnloadService(const char* name, const char* machine, uint32_t* error) {
    ServiceManager scm;
    if (!OpenServiceManager(machine, scm, error)) return 0;
    uint32_t code = ERROR_SUCCESS;
    if (!StopDriver(scm, name, &code)) {
        if (code == ERROR_SERVICE_DOES_NOT_EXIST || code == ERROR_SERVICE_MARKED_FOR_DELETE)
            return Result(ERROR_SUCCESS, error);
        if (code != ERROR_INVALID_SERVICE_CONTROL) return Result(code, error);
    }
    return RemoveDriver(scm, name, error);
}

int StopServiceOnMachine(const char* name, const char* machine, uint32_t* error) {
    ServiceManager scm;
    if (!OpenServiceManager(machine, scm, error)) return 0;
    return StopDriver(scm, name, error);
}

int LoadService(const char* name, const char* displayName, const char* machine, const char* programPath,
                const char* account, const char* password, uint32_t* error) {
    ServiceManager scm;
    if (!OpenServiceManager(machine, scm, error)) return 0;
    if (programPath && *programPath && !InstallService(scm, name, displayName, programPath, account, password, error))
        return 0;
    // A failed start shows only in the error code.
    StartDriver(scm, name, error);
    return 1;
}

int LoadDriver(const char* name, const char* displayName, const char* machine, const char* programPath,
               const char*, const char*, uint32_t* error) {
    ServiceManager scm;
    if (!OpenServiceManager(machine, scm, error)) return 0;
    if (programPath && *programPath && !InstallDriver(scm, name, displayName, programPath, error)) return 0;
    uint32_t startError = ERROR_SUCCESS;
    if (StartDriver(scm, name, &startError)) return Result(ERROR_SUCCESS, error);
    uint32_t ignored = 0;
    StopDriver(scm, name, &ignored);
    RemoveDriver(scm, name, &ignored);
    Result(startError, error);
    return 0;
}

int ChangeStartType(const char* machine, const char* name, uint32_t startType, uint32_t* error) {
    ServiceManager scm;
    if (!OpenServiceManager(machine, scm, error)) {
        Debug(CvFormat("Failed to open Service Control Manager for %s. Error Code: %u\n", Text(machine),
                       error ? *error : 0));
        return 0;
    }
    ServiceConfig config;
    if (uint32_t code = scm.GetConfig(Text(name), config)) {
        Debug(CvFormat("Failed to open Service %s. Error Code: %u\n", Text(name), code));
        return Result(code, error);
    }
    uint32_t code = scm.ChangeConfig(Text(name), startType, nullptr, nullptr);
    if (code) Debug(CvFormat("Change Service Configuration on %s failed for %s. Error Code: %u\n", Text(machine), Text(name), code));
    return Result(code, error);
}

uint32_t CKtServices::KtLoadService(const char* name, const char* displayName, const char* machine,
                                    const char* programPath, const char* account, const char* password) {
    uint32_t error = ERROR_SUCCESS;
    if (LoadService(name, displayName, machine, programPath, account, password, &error))
        m_recorder.RecordProgress(1, "Registered and loaded %1 on \"%2\".", {Text(name), Text(machine)});
    if (error == ERROR_SERVICE_LOGON_FAILED) {
        m_recorder.RecordMessage(error, SeverityError,
                                 "Could not logon as service %s (%s) on \"%s\" using account %s. \nCheck Local "
                                 "Policies to ensure this account is not denied logon as service privileges.",
                                 Text(name), Text(programPath), Text(machine), Text(account));
        return error;
    }
    if (error == ERROR_SUCCESS) return 0;
    m_recorder.RecordMessage(error, SeverityError, "Failed to register and load service %s (%s) on \"%s\" using account %s.",
                             Text(name), Text(programPath), Text(machine), Text(account));
    return error;
}

int32_t CKtServices::KtStartService(const char* name, const char* machine) {
    return KtLoadService(name, "", machine, nullptr, "", "") == 0 ? kTrue : kFalse;
}

int32_t CKtServices::KtStopService(const char* name, const char* machine) {
    uint32_t error = ERROR_SUCCESS;
    if (StopServiceOnMachine(name, machine, &error)) {
        m_recorder.RecordProgress(1, "Stopped service %1 on \"%2\".", {Text(name), Text(machine)});
        return kTrue;
    }
    m_recorder.RecordMessage(error, SeverityError,
                             "Failed to stop %s within 15 seconds on \"%s\". Query the service to determine service "
                             "state.\n",
                             Text(name), Text(machine));
    return kFalse;
}

int32_t CKtServices::KtUnloadService(const char* name, const char* machine) {
    uint32_t error = ERROR_SUCCESS;
    if (UnloadService(name, machine, &error)) {
        m_recorder.RecordProgress(1, "Stopped and Unloaded %1 on \"%2\".", {Text(name), Text(machine)});
        return kTrue;
    }
    m_recorder.RecordMessage(error, SeverityError,
                             "Failed to stop and unload %s within 15 seconds on \"%s\".\nQuery the service to "
                             "determine service state.",
                             Text(name), Text(machine));
    return kFalse;
}

int32_t CKtServices::KtQueryService(const char* name, uint32_t* state, const char* machine) {
    uint32_t error = ERROR_SUCCESS, current = 0;
    ServiceManager scm;
    if (OpenServiceManager(machine, scm, &error) && QueryDriver(scm, name, &current, &error)) {
        std::string text = current <= 7 ? std::string(kServiceStateTexts[current])
                                        : CvFormat("Unknown Service Status: %u", current);
        m_recorder.RecordMessage(0, SeverityInformation, "Service \"%s\" status: %s", Text(name), text.c_str());
        if (state) *state = current;
        return kTrue;
    }
    m_recorder.RecordMessage(error, SeverityError, "Failed to query service %s on \"%s\".", Text(name), Text(machine));
    if (state) *state = error;
    return kFalse;
}

int32_t CKtServices::KtChangeServiceLogin(const char* name, const char* machine, const char* account,
                                          const char* password) {
    Debug(CvFormat("[KtChangeServiceLogin]Service: %s, Machine: \"%s\".\n", Text(name), Text(machine)));
    if (KtStopService(name, machine) != kTrue) return kFalse;
    ServiceManager scm;
    uint32_t error = scm.Open(machine);
    if (!error) error = scm.ChangeConfig(Text(name), 0xFFFFFFFFu, Text(account), password ? password : "");
    if (error) {
        // The service goes back to work under the account it had.
        uint32_t restart = ERROR_SUCCESS;
        LoadService(name, "", machine, nullptr, "", "", &restart);
        m_recorder.RecordMessage(0, SeverityError, "Unable to Change Login information of Service %s on \"%s\".",
                                 Text(name), Text(machine));
        return kFalse;
    }
    return KtLoadService(name, "", machine, nullptr, "", "") == 0 ? kTrue : kFalse;
}

int32_t CKtServices::KtChangeStartType(const char* machine, const char* name, int32_t startType) {
    uint32_t error = ERROR_SUCCESS;
    if (ChangeStartType(machine, name, static_cast<uint32_t>(startType), &error)) return kTrue;
    m_recorder.RecordMessage(error, SeverityError, "Unable to Change Start Type of Service %s on \"%s\". Error Code 0x%X\n",
                             Text(name), Text(machine), error);
    return kFalse;
}

int32_t CKtServices::KtGrantServicePrivilege(const char* machine, const char* account) {
    Debug(CvFormat("[KtGrantServicePrivilege]Machine: \"%s\",  Account \"%s\".\n", Text(machine), Text(account)));
    std::string machineName = std::string(Text(machine)).substr(0, 255);
    std::string accountName = std::string(Text(account)).substr(0, 255);
    Platform::Machine::MachineEntry target;
    if (!Platform::Machine::FindMachine(machineName.c_str(), target)) {
        m_recorder.RecordMessage(kRpcServerUnavailable, SeverityError, "Unable to OpenPolicy on machine \"%s\".",
                                 machineName.c_str());
        return kFalse;
    }
    // The account is named as the target machine knows it: ".\user" is a
    // user of that machine, not of the one running this library.
    Platform::Accounts::AccountId id;
    if (uint32_t error = Platform::Accounts::LookupAccountName(machineName.c_str(), accountName, id)) {
        m_recorder.RecordMessage(error, SeverityError, "Unable to obtain SID for user \"%s\" on machine \"%s\".",
                                 accountName.c_str(), machineName.c_str());
        return kFalse;
    }
    Platform::Accounts::MachineAccounts policy;
    bool saved = Platform::Accounts::Load(target.root, policy);
    if (saved) {
        Platform::Accounts::AddRight(policy, Platform::Accounts::kServiceLogonRight, id.Qualified());
        saved = Platform::Accounts::Save(target.root, policy);
    }
    if (!saved) {
        m_recorder.RecordMessage(ERROR_ACCESS_DENIED, SeverityError,
                                 "Unable to add \"Login as Service\" privilege to account for user \"%s\" on machine "
                                 "\"%s\".",
                                 accountName.c_str(), machineName.c_str());
        return kFalse;
    }
    return kTrue;
}
