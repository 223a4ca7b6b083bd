#include "CvS2Main.h"

#include <unistd.h>

#include "ChildProtocol.h"
#include "Config.h"
#include "CvException.h"
#include "CvS2ComponentManager.h"
#include "EmailQueue.h"
#include "ExceptionReport.h"
#include "Logger.h"
#include "LoggingStartup.h"
#include "Path.h"
#include "StringUtil.h"
#include "Win32/RegistryKey.h"

namespace CvS2 {

namespace {

ProcessInfo g_info;

const char kTwoArguments[] = "Incorrect arguments: expected 2 arguments";
const char kNoArguments[] = "Incorrect arguments: expected no arguments";
const char kOneArgument[] = "Incorrect arguments: expected 1 argument";

void ExpectEnd(Corv::RPCMessage& request, const char* text) {
    if (!request.isAtEnd()) throw CvAppException(text);
}

ComponentManager& Manager() {
    ComponentManager* manager = GetComponentManager();
    if (!manager) throw CvAppException("The server components process has no component manager.");
    return *manager;
}

void ChildStart(Corv::RPCMessage& request, Corv::RPCMessage&) {
    std::u16string instance;
    bool fail = false;
    try {
        instance = request.scanString();
        fail = request.scanBool();
    } catch (const CvException&) {
        throw CvAppException(kTwoArguments);
    }
    ExpectEnd(request, kTwoArguments);
    Manager().Start(instance, fail);
}

void ChildStop(Corv::RPCMessage& request, Corv::RPCMessage&) {
    ExpectEnd(request, kNoArguments);
    Manager().Stop(false);
}

void ChildRefreshConfig(Corv::RPCMessage& request, Corv::RPCMessage&) {
    ExpectEnd(request, kNoArguments);
    Manager().RefreshConfig();
}

void ChildSetDataFileShare(Corv::RPCMessage& request, Corv::RPCMessage&) {
    std::u16string share, directory;
    try {
        share = request.scanString();
        directory = request.scanString();
    } catch (const CvException&) {
        throw CvAppException(kTwoArguments);
    }
    ExpectEnd(request, kTwoArguments);
    Manager().SetDataFileShare(share, directory);
}

void ChildPackageTraceData(Corv::RPCMessage& request, Corv::RPCMessage&) {
    ExpectEnd(request, kNoArguments);
    Manager().PackageTraceData();
}

void ChildLock(Corv::RPCMessage& request, Corv::RPCMessage&) {
    uint32_t mode = 0;
    try {
        mode = request.scanUInt32();
    } catch (const CvException&) {
        throw CvAppException(kOneArgument);
    }
    ExpectEnd(request, kOneArgument);
    if (mode == 1)
        Manager().LockShared();
    else if (mode == 0)
        Manager().UnlockShared();
    else
        throw CvAppException("Incorrect arguments: expected '0' or '1' for first argument");
}

}  // namespace

const ProcessInfo& GetProcessInfo() { return g_info; }

void SetInstallDirectory(const std::u16string& directory) { g_info.installDirectory = directory; }

void InitializeCvS2(HINSTANCE module) {
    CvDebug("CvS2 Initialization");
    try {
        g_info.version.FromModule(module);
    } catch (const CvException&) {
        CvDebug(
            "Error getting Corvane Server Components product version from module (%s).  Setting the version to 0.0.",
            "CvS2.exe");
        g_info.version = Corvane::Version();
    }
    try {
        Win32::RegistryKey key;
        key.Open(HKEY_LOCAL_MACHINE, ServerComponents::kServerComponentsKey, KEY_READ);
        g_info.installDirectory = key.QueryString(ServerComponents::kInstallDirectoryValue, false);
        if (g_info.installDirectory.size() > 260) g_info.installDirectory.resize(260);
    } catch (const CvException& e) {
        CvError("Error reading CvServer install directory from registry: %s", e.GetMessage());
        return;
    }
    std::u16string messageFile = Path(Path(g_info.installDirectory), u"Notelib.dll");
    InitializeLogging(messageFile.c_str(), u"Corvane Server Components", false);
    std::u16string dumps = g_info.installDirectory;
    InitExceptionTracking(module, kExceptionModeLog, true, dumps.c_str());
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("CvS2.exe");
    CvInfo(u"Started %ls (protocol version %ls, build %ls)", TStringToWideString(path).c_str(),
           g_info.version.GetProtocolVersion().c_str(), g_info.version.GetBuildNumber().c_str());
    g_info.initialized = true;
}

void Uninit() {
    g_info.initialized = false;
    logger.Close();
}

void RegisterFunctions(Corv::ChildMain& loop) {
    loop.Register(Corv::kChildStart, ChildStart);
    loop.Register(Corv::kChildStop, ChildStop);
    loop.Register(Corv::kChildLock, ChildLock);
    loop.Register(Corv::kChildPackageTraceData, ChildPackageTraceData);
    loop.Register(Corv::kChildRefreshConfig, ChildRefreshConfig);
    loop.Register(Corv::kChildSetDataFileShare, ChildSetDataFileShare);
    loop.Register(Corv::kChildExit, ChildStop);
}

void ShutDownComponents() {
    if (ComponentManager* manager = GetComponentManager())
        if (manager->IsStarted()) manager->Stop(false);
    StopEmailSystem();
}

int RunGuarded(const std::function<int()>& body) {
    try {
        return body();
    } catch (const CvWin32Exception& e) {
        // A processor fault: its report is written already; nothing more is
        // run, but the parent must not take this for an orderly stop.
        _exit(kExitEscapedException);
    } catch (const CvException& e) {
        CvError("The following error occurred; auditing will stop: %hs", e.GetMessage());
        return kExitEscapedException;
    }
}

}  // namespace CvS2
