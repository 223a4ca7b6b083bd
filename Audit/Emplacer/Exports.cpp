// The exports of the deployment library and its process-wide state: the
// message recorder, the deployment log and the installation context, built
// when the library is loaded (which opens the default log) and destroyed
// when it is unloaded.
#include "Emplacer.h"

#include <cstring>
#include <new>

#include "CErrorMsg.h"
#include "CKtAccountChecks.h"
#include "CKtAgentUpgrade.h"
#include "CKtCluster.h"
#include "CKtFiles.h"
#include "CKtServerInstall.h"
#include "CKtServerSql.h"
#include "CKtServerUpgrade.h"
#include "CKtServices.h"
#include "CKtInstallDir.h"
#include "CKtLog.h"
#include "Credentials.h"
#include "CvException.h"
#include "Win32Error.h"

namespace {

struct Library {
    CKtLog log;
    CErrorMsg recorder{log};
    CKtInstallDir context{log};
    CKtFiles files{recorder, context, log};
    CKtServices services{recorder};
    CKtCluster cluster{recorder};
    CKtAccountChecks accountChecks{recorder, cluster};
    CKtServerSql serverSql{recorder, files};
    CKtServerInstall serverInstall{recorder, context, files, services, cluster, serverSql};
    CKtServerUpgrade serverUpgrade{recorder, context, serverSql, serverInstall};
    CKtAgentUpgrade agentUpgrade{recorder, context, log, files, services, serverUpgrade};
};

Library g_library;

constexpr int32_t kTrue = -1;
constexpr int32_t kFalse = 0;
constexpr uint32_t kServerFailure = 0xC0000000u;
constexpr uint32_t kUpdateFailure = 0xC0008001u;

// Every export turns an escaping exception into a recorded error.
void RecordException(const char* exportName, const CvException& e) {
    const auto* win32 = dynamic_cast<const Win32::Exception*>(&e);
    g_library.recorder.RecordMessage(win32 ? win32->GetCode() : 0, SeverityError, "%s failed: %s", exportName,
                                     e.GetMessage());
}

template <typename Result, typename Work>
Result Guarded(const char* exportName, Result failure, Work work) {
    try {
        return work();
    } catch (const CvException& e) {
        RecordException(exportName, e);
    } catch (const std::bad_alloc&) {
        g_library.recorder.RecordMessage(ERROR_NOT_ENOUGH_MEMORY, SeverityError, "Memory allocation failure");
    }
    return failure;
}

}  // namespace

extern "C" {

void SetupLog(const char* logPath) {
    Guarded("SetupLog", 0, [&] {
        g_library.log.SetFile(logPath);
        return 0;
    });
}

void WriteToLog(const char* text) {
    Guarded("WriteToLog", 0, [&] {
        g_library.log.WriteText(text);
        return 0;
    });
}

void SetupInstallSlave(const char* installDir, const char* sourceDir, const char* server, const char* iniPath) {
    Guarded("SetupInstallSlave", 0, [&] {
        g_library.context.SetupInstallSlave(installDir, sourceDir, server, iniPath);
        return 0;
    });
}

// This platform has no windows of the console's snap-in runtime, so every
// top-level window there is (none) has been visited.
int32_t DestroyWindows(void) { return 1; }

uint32_t KtGetErrorCode(void) { return g_library.recorder.ErrorCode(); }

int32_t KtGetUserMsgEx(char* buffer, uint32_t bufferSize) {
    return Guarded("KtGetUserMsg", 0, [&] {
        return static_cast<int32_t>(g_library.recorder.CopyUserText(buffer, bufferSize));
    });
}

int32_t KtGetCatMsgEx(char* buffer, uint32_t bufferSize) {
    return Guarded("KtGetCatMsg", 0, [&] {
        return static_cast<int32_t>(g_library.recorder.CopyCombinedText(buffer, bufferSize));
    });
}

int32_t KtGetUserMsg(char* buffer) { return KtGetUserMsgEx(buffer, KT_LEGACY_TEXT_BUFFER); }

int32_t KtGetCatMsg(char* buffer) { return KtGetCatMsgEx(buffer, KT_LEGACY_TEXT_BUFFER); }

int32_t KtCopyFiles(const char* section, const char* destinationDir, int32_t createDir, int32_t keepRollback) {
    return Guarded("KtCopyFiles", kFalse, [&] {
        return g_library.files.CopyFiles(section, destinationDir, createDir != 0, keepRollback != 0) ? kTrue : kFalse;
    });
}

int32_t KtRemoveFiles(const char* section, const char* directory) {
    return Guarded("KtRemoveFiles", kFalse,
                   [&] { return g_library.files.RemoveFiles(section, directory) ? kTrue : kFalse; });
}

uint32_t KtCreateDir(const char* directory) {
    return Guarded("KtCreateDir", static_cast<uint32_t>(ERROR_PATH_NOT_FOUND),
                   [&] { return g_library.files.CreateDir(directory); });
}

uint32_t KtLoadService(const char* serviceName, const char* displayName, const char* machine,
                       const char* programPath, const char* account, const char* password) {
    return Guarded("KtLoadService", static_cast<uint32_t>(ERROR_GEN_FAILURE), [&] {
        return g_library.services.KtLoadService(serviceName, displayName, machine, programPath, account, password);
    });
}

int32_t KtStartService(const char* serviceName, const char* machine) {
    return Guarded("KtStartService", kFalse, [&] { return g_library.services.KtStartService(serviceName, machine); });
}

int32_t KtStopService(const char* serviceName, const char* machine) {
    return Guarded("KtStopService", kFalse, [&] { return g_library.services.KtStopService(serviceName, machine); });
}

int32_t KtUnloadService(const char* serviceName, const char* machine) {
    return Guarded("KtUnloadService", kFalse,
                   [&] { return g_library.services.KtUnloadService(serviceName, machine); });
}

int32_t KtQueryService(const char* serviceName, uint32_t* state, const char* machine) {
    return Guarded("KtQueryService", kFalse,
                   [&] { return g_library.services.KtQueryService(serviceName, state, machine); });
}

int32_t KtChangeServiceLogin(const char* serviceName, const char* machine, const char* account,
                             const char* password) {
    return Guarded("KtChangeServiceLogin", kFalse, [&] {
        return g_library.services.KtChangeServiceLogin(serviceName, machine, account, password);
    });
}

int32_t KtChangeStartType(const char* machine, const char* serviceName, int32_t startType) {
    return Guarded("KtChangeStartType", kFalse,
                   [&] { return g_library.services.KtChangeStartType(machine, serviceName, startType); });
}

int32_t KtGrantServicePrivilege(const char* machine, const char* account) {
    return Guarded("KtGrantServicePrivilege", kFalse,
                   [&] { return g_library.services.KtGrantServicePrivilege(machine, account); });
}

int32_t KtCheckAdminPriv(const char* server) {
    return Guarded("KtCheckAdminPriv", kFalse, [&] { return g_library.accountChecks.KtCheckAdminPriv(server); });
}

int32_t KtSSPLogonUser(const char* domain, const char* user, const char* password) {
    // Records nothing, not even an exception.
    try {
        return g_library.accountChecks.KtSSPLogonUser(domain, user, password);
    } catch (const CvException&) {
        return kFalse;
    } catch (const std::bad_alloc&) {
        return kFalse;
    }
}

int32_t KtEncryptUserEx(const uint8_t* source, int32_t length, uint8_t* destination, uint32_t destinationSize,
                        int32_t direction) {
    return Guarded("KtEncryptUser", 0, [&] {
        return ProcessCredential(CredentialKey::Login, source, length, destination, destinationSize, direction);
    });
}

int32_t KtEncryptPwdEx(const uint8_t* source, int32_t length, uint8_t* destination, uint32_t destinationSize,
                       int32_t direction) {
    return Guarded("KtEncryptPwd", 0, [&] {
        return ProcessCredential(CredentialKey::Password, source, length, destination, destinationSize, direction);
    });
}

int32_t KtEncryptUser(const uint8_t* source, int32_t length, uint8_t* destination, int32_t direction) {
    return KtEncryptUserEx(source, length, destination, KT_LEGACY_CIPHER_BUFFER, direction);
}

int32_t KtEncryptPwd(const uint8_t* source, int32_t length, uint8_t* destination, int32_t direction) {
    return KtEncryptPwdEx(source, length, destination, KT_LEGACY_CIPHER_BUFFER, direction);
}

uint32_t KtInstallServer(const char* server, const char* login, const char* password) {
    return Guarded("KtInstallServer", kServerFailure,
                   [&] { return g_library.serverInstall.KtInstallServer(server, login, password); });
}

uint32_t KtUnInstallServer(const char* server, const char* login, const char* password) {
    return Guarded("KtUnInstallServer", kServerFailure,
                   [&] { return g_library.serverInstall.KtUnInstallServer(server, login, password); });
}

int32_t KtGetClusteredNode(const char* server, char* buffer) {
    return Guarded("KtGetClusteredNode", kFalse, [&] { return g_library.cluster.KtGetClusteredNode(server, buffer); });
}

int32_t KtGetClusterSharedDisks(const char* server, char* buffer) {
    return Guarded("KtGetClusterSharedDisks", kFalse,
                   [&] { return g_library.cluster.KtGetClusterSharedDisks(server, buffer); });
}

int32_t KtPrepareForUpgrade(const char* installDir, const char* sourceDir, const char* logPath, const char* iniPath) {
    return Guarded("KtPrepareForUpgrade", kFalse, [&] {
        return g_library.agentUpgrade.KtPrepareForUpgrade(installDir, sourceDir, logPath, iniPath);
    });
}

int32_t KtPrepareForAgentUpgrade(int32_t, const char*, KtProgressCallback callback, uint32_t callbackContext,
                                 int32_t* steps) {
    return Guarded("KtPrepareForAgentUpgrade", 0, [&] {
        return g_library.agentUpgrade.KtPrepareForAgentUpgrade(callback, callbackContext, steps);
    });
}

uint32_t KtUpdateAgent(int32_t agentKind, const char* agentMachine, const char*, uint32_t) {
    return Guarded("KtUpdateAgent", kUpdateFailure,
                   [&] { return g_library.agentUpgrade.KtUpdateAgent(agentKind, agentMachine); });
}

int32_t KtFinishUpgrade(void) {
    return Guarded("KtFinishUpgrade", kTrue, [&] {
        g_library.log.SetFile(nullptr);
        g_library.recorder.Reset();
        g_library.agentUpgrade.Finish();
        return kTrue;
    });
}

}  // extern "C"
