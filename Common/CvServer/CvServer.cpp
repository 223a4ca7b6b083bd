// The exports of the CvServer library: the extended procedures that SQL
// Server binds by name, the Open Data Services version, and the attach and
// detach entries that the host calls when it loads and unloads the library.
#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <string>

#include "AbstractThread.h"
#include "ComponentManager.h"
#include "CvFormat.h"
#include "Des.h"
#include "ExceptionReport.h"
#include "Logger.h"
#include "ODBC.h"
#include "StringUtil.h"
#include "XPFrame.h"

// C linkage keeps the names unmangled, so the host can find them by name; default visibility
// exports them even if the library is built with hidden symbols.
#define XP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// These codes are the procedures' return values. The two trusted connection codes are both
// negative, success included, so a caller of CheckAcct must compare the value rather than test for
// zero.
constexpr SRVRETCODE kNotReady = -110;
constexpr SRVRETCODE kTrustedConnectionOpened = -105;
constexpr SRVRETCODE kTrustedConnectionFailed = -106;
constexpr SRVRETCODE kOldServer = -103;

// Wipes a buffer that held a deciphered credential.
void Wipe(char* buffer, size_t size) {
    // volatile keeps the compiler from dropping these writes as dead stores, since the buffer is
    // not read again before it goes out of scope.
    volatile char* p = buffer;
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// Starts the components for the instance named in parameter 1; parameter 2 is optional and counts
// as 0 when left out. A failed start is both logged and sent to the caller.
SRVRETCODE Init(SRV_PROC* h) {
    int count = srv_rpcparams(h);
    if (count < 1 || count > 2) return XPSendError(h, "This procedure requires 1 or 2 parameters.");
    char16_t instance[256];
    if (!XPGetUnicodeParam(h, 1, instance, 256, nullptr)) return 1;
    int strict = 0;
    if (count == 2 && !XPGetIntParam(h, 2, &strict, nullptr)) return 1;
    CvDebug(u"xp_CvServer_Init '%ls', %d", instance, strict);
    // Passes false, unlike the procedures that need running components, because this is the call
    // that starts them.
    if (!Initialized(h, false)) return kNotReady;
    try {
        g_manager->Start(instance, strict != 0);
    } catch (const CvException& e) {
        CvError("The following error occurred while initializing the server-side components:  %s", e.GetMessage());
        return XPFormatError(h, "The following error occurred while initializing the server-side components:  %s",
                             e.GetMessage());
    }
    XPSendDone(h);
    return 0;
}

// Without parameters this only completes the request. With a parameter of 0 it stops the
// components; any other value, or a null one, does nothing more.
SRVRETCODE Load(SRV_PROC* h) {
    if (srv_rpcparams(h) <= 0) {
        CvDebug("xp_CvServer_Load");
        XPSendDone(h);
        return 0;
    }
    // Starts as 1 so that a null parameter, which has no data, does not count as the request to
    // stop.
    int32_t value = 1;
    int length = srv_paramlen(h, 1);
    if (const void* data = srv_paramdata(h, 1)) {
        // Cleared first because a shorter integer fills only the low bytes: a 2-byte 0 must read
        // as 0, with nothing left of the initial 1.
        value = 0;
        std::memcpy(&value, data, static_cast<size_t>(length < 4 ? length : 4));
    }
    SRVRETCODE rc = 0;
    if (value == 0) {
        CvDebug("xp_CvServer_Load 0");
        // A manager that is absent or not started counts as success. The result is 1 only when
        // Stop reports that a component did not stop cleanly.
        if (g_manager && g_manager->IsReady() && !g_manager->Stop(false)) rc = 1;
    }
    XPSendDone(h);
    return rc;
}

// The started components' operation; a library exception's text goes to
// the caller as the error.
SRVRETCODE RunStarted(SRV_PROC* h, const std::function<void()>& operation) {
    // The operation runs only past this check, so the lambdas passed in may use g_manager
    // directly. It also runs before this function returns, so they may capture the caller's locals
    // by reference.
    if (!Initialized(h, true)) return kNotReady;
    try {
        operation();
    } catch (const CvException& e) {
        return XPSendError(h, e.GetMessage());
    }
    XPSendDone(h);
    return 0;
}

// Shared by TCPStart and TCPShutdown, which differ only in the flag. It does not go through
// RunStarted because its error texts name the action and it also catches exceptions of other
// types.
SRVRETCODE LogServerStartOrStop(SRV_PROC* h, bool start) {
    if (!Initialized(h, true)) return kNotReady;
    try {
        if (start)
            g_manager->GetLogServer().Start();
        else
            g_manager->GetLogServer().Stop(false);
    } catch (const CvException& e) {
        return XPFormatError(h, start ? "Error starting log server: %s" : "Error stopping log server: %s",
                             e.GetMessage());
    } catch (...) {
        return XPSendError(
            h, start ? "Unhandled exception starting log server" : "Unhandled exception stopping log server");
    }
    XPSendDone(h);
    return 0;
}

SRVRETCODE TCPShutdown(SRV_PROC* h) { return LogServerStartOrStop(h, false); }

SRVRETCODE TCPStart(SRV_PROC* h) { return LogServerStartOrStop(h, true); }

// The parameters are checked before the components' state, so a bad address or port gets its own
// message even when nothing is started.
SRVRETCODE TCPSetAddress(SRV_PROC* h) {
    if (srv_rpcparams(h) != 2) return XPSendError(h, "This procedure requires 2 arguments.");
    char text[32];
    if (!XPGetStringParam(h, 1, text, sizeof text, nullptr)) return 1;
    DWORD address = 0;
    if (!ServerComponents::ParseIPAddress(text, &address))
        return XPSendError(h, "This procedure requires an IP address (such as 192.168.1.10) for parameter #1.");
    int port = 0;
    if (!XPGetIntParam(h, 2, &port, nullptr)) return 1;
    // Checked while still signed: a port of -1 would turn into a very large number in the cast to
    // DWORD below. Port 0 is accepted.
    if (port < 0 || port > 65535)
        return XPSendError(
            h, "This procedure requires a valid TCP port number (in the range 0 to 65535) for parameter #2.");
    CvDebug("xp_CvServer_TCPSetAddress '%s', %d", text, port);
    if (!Initialized(h, true)) return kNotReady;
    try {
        g_manager->GetLogServer().SetAddress(address, static_cast<DWORD>(port));
    } catch (const CvException& e) {
        return XPFormatError(h, "An error occurred while attempting to change the server address:  %s", e.GetMessage());
    } catch (...) {
        return XPSendError(h, "An unhandled exception occurred while attempting to change the server address.");
    }
    XPSendDone(h);
    return 0;
}

// Reports whether a trusted connection to the given server can be opened, through the return code
// alone. The reason for a failure goes to the debug log, not to the caller.
SRVRETCODE CheckAcct(SRV_PROC* h) {
    if (srv_rpcparams(h) != 1) return XPSendError(h, "This procedure requires 1 argument, the server name.");
    char16_t server[261];
    if (!XPGetUnicodeParam(h, 1, server, 261, nullptr)) return 1;
    CvDebug(u"xp_CvServer_CheckAcct '%ls'", server);
    // The name goes into a connection string, so it is checked before any of that string is built.
    if (!IsValidServerName(server))
        return XPFormatError(h,
                             "The server name '%ls' is not valid.  Give a computer name, or a computer name and an "
                             "instance name separated by one backslash, made of letters, digits, '-', '_' and '.'.",
                             server);
    if (!Initialized(h, false)) return kNotReady;
    std::string connection = "DRIVER=SQL Server;SERVER=";
    // In an ODBC connection string, braces keep characters such as a semicolon inside the value
    // instead of starting a new keyword.
    ODBC::AppendBracedValue(connection, WideStringToTString(server));
    connection += ";DATABASE=master;Trusted_Connection=yes";
    SRVRETCODE rc;
    try {
        // Opening is the whole test; the connection is not used and goes away at the end of this
        // block.
        ODBC::Connection c(connection.c_str());
        rc = kTrustedConnectionOpened;
    } catch (const CvException& e) {
        CvDebug("xp_CvServer_CheckAcct: the trusted connection failed: %s", e.GetMessage());
        rc = kTrustedConnectionFailed;
    }
    XPSendDone(h);
    return rc;
}

SRVRETCODE TraceConfigure(SRV_PROC* h) {
    if (srv_rpcparams(h) > 0) return XPSendError(h, "This procedure requires no parameters.");
    return RunStarted(h, [] { g_manager->RefreshConfig(); });
}

// The attach's one result row.
void SendAttachResults(SRV_PROC* h, ServerComponents::AttachResults& r) {
    constexpr DBINT kInt = 56, kVarchar = 167;
    // srv_describe records the address of each value and srv_sendrow reads it later, so r must
    // stay alive and unchanged until the row is sent.
    srv_describe(h, 1, "NumOfLogFiles", SRV_NULLTERM, kInt, 4, kInt, 4, &r.NumOfLogFiles);
    srv_describe(h, 2, "NamedPipe", SRV_NULLTERM, kVarchar, 260, kVarchar, 260, r.NamedPipe.data());
    srv_describe(h, 3, "Internal", SRV_NULLTERM, kInt, 4, kInt, 4, &r.Internal);
    srv_describe(h, 4, "Host", SRV_NULLTERM, kInt, 4, kInt, 4, &r.Host);
    srv_describe(h, 5, "Key", SRV_NULLTERM, kInt, 4, kInt, 4, &r.Key);
    srv_setcollen(h, 1, 4);
    // 260 is only the column's maximum; this sets the length that is really sent, so the row
    // carries the pipe name without trailing filler.
    srv_setcollen(h, 2, static_cast<int>(r.NamedPipe.size()));
    srv_setcollen(h, 3, 4);
    srv_setcollen(h, 4, 4);
    srv_setcollen(h, 5, 4);
    srv_sendrow(h);
    // SRV_DONE_MORE tells the client that more follows; the caller then ends the request with
    // XPSendDone.
    srv_senddone(h, SRV_DONE_MORE, 0, 0);
}

// Without parameters this is a probe. Otherwise it deciphers the login and password, attaches the
// log server to the database and sends one result row. The steps run in that order, and the first
// failure ends the call with no row sent.
SRVRETCODE LogAttach(SRV_PROC* h) {
    int count = srv_rpcparams(h);
    if (count <= 0) {
        // The probe: 0 only when the library's components run, as its
        // callers read 0.
        const std::u16string& text = ServerComponents::GetLibraryInfo().startupText;
        if (!text.empty()) {
            std::string narrow = WideStringToTString(text);
            srv_sendmsg(h, SRV_MSG_INFO, kXpMessageNumber, 1, 0, nullptr, 0, 0, narrow.c_str(), SRV_NULLTERM);
        }
        XPSendDone(h);
        // && binds tighter than ?:, so an absent manager also gives kNotReady.
        return g_manager && g_manager->ComponentsRunning() ? 0 : kNotReady;
    }
    if (count != 5 && count != 6) return XPSendError(h, "This procedure requires 5 or 6 arguments.");
    char database[260], server[260];
    if (!XPGetStringParam(h, 1, database, sizeof database, nullptr)) return 1;
    if (!XPGetStringParam(h, 2, server, sizeof server, nullptr)) return 1;
    DesKeys keys;
    try {
        // Loaded before parameters 3 and 4 are read, because each of them is deciphered with its
        // own key as it is fetched.
        keys = LoadInstallationDesKeys();
    } catch (const CvException& e) {
        return XPSendError(h, e.GetMessage());
    }
    CDes loginDes, passwordDes;
    loginDes.DESkey(reinterpret_cast<const DWORD*>(&keys.login), 0);
    passwordDes.DESkey(reinterpret_cast<const DWORD*>(&keys.password), 0);
    // One byte beyond the 256 keeps the deciphered text terminated.
    char login[257], password[257];
    struct Wiper {
        char* a;
        char* b;
        // Runs on every return below, early errors included, so the deciphered texts do not stay
        // on the stack. A new return path needs no wiping of its own.
        ~Wiper() {
            Wipe(a, 257);
            Wipe(b, 257);
        }
    } wiper{login, password};
    if (!XPGetEncryptedParam(h, 3, login, 256, loginDes)) return 1;
    // Up to 255 characters pass. A text that fills all 256 bytes is refused instead of being used
    // cut short.
    if (std::strlen(login) > 255) return XPFormatError(h, "Parameter #%d is too long.", 3);
    if (!XPGetEncryptedParam(h, 4, password, 256, passwordDes)) return 1;
    if (std::strlen(password) > 255) return XPFormatError(h, "Parameter #%d is too long.", 4);
    int tcp = 0, extra = 0;
    if (!XPGetIntParam(h, 5, &tcp, nullptr)) return 1;
    if (count == 6 && !XPGetIntParam(h, 6, &extra, nullptr)) return 1;
    // The words user and password are printed literally; keep the real values out of this line.
    CvDebug("xp_CvServer_LogAttach '%s', '%s', user, password, %s", database, server, tcp ? "true" : "false");
    if (!Initialized(h, true)) return kNotReady;
    ServerComponents::AttachResults results;
    try {
        // A false result carries no exception, so the text for the caller is taken from the
        // logger's last error.
        if (!g_manager->GetLogServer().Attach(database, server, login, password, tcp != 0, results))
            return XPSendError(h, logger.GetLastErrorMsg().c_str());
    } catch (const ServerComponents::InvalidVersionException&) {
        // The server's version is reported by the return code alone: the request completes with no
        // error text and no row.
        XPSendDone(h);
        return kOldServer;
    } catch (const CvException& e) {
        return XPSendError(h, e.GetMessage());
    }
    SendAttachResults(h, results);
    XPSendDone(h);
    return 0;
}

SRVRETCODE Lock(SRV_PROC* h) {
    if (srv_rpcparams(h) != 1) return XPSendError(h, "This procedure requires 1 argument.");
    int mode = 0;
    if (!XPGetIntParam(h, 1, &mode, nullptr)) return 1;
    // Restricts the mode to 0 or 1 before the cast to DWORD, so a negative number does not reach
    // the manager.
    if (mode != 0 && mode != 1) return XPSendError(h, "Invalid argument.");
    return RunStarted(h, [mode] { g_manager->Lock(static_cast<DWORD>(mode)); });
}

SRVRETCODE SetDataFileShare(SRV_PROC* h) {
    if (srv_rpcparams(h) != 2) return XPSendError(h, "This procedure requires 2 arguments.");
    char16_t share[260], directory[260];
    if (!XPGetUnicodeParam(h, 1, share, 260, nullptr)) return 1;
    if (!XPGetUnicodeParam(h, 2, directory, 260, nullptr)) return 1;
    CvDebug(u"xp_CvServer_SetDataFileShare '%ls', '%ls'", share, directory);
    return RunStarted(h, [&] { g_manager->SetDataFileShare(share, directory); });
}

SRVRETCODE PackageTraceData(SRV_PROC* h) {
    if (srv_rpcparams(h) > 0) return XPSendError(h, "This procedure requires no parameters.");
    return RunStarted(h, [] { g_manager->PackageTraceData(); });
}

}  // namespace

// SQL Server calls this export after loading an extended procedure library, to learn which Open
// Data Services version it was built for.
XP_EXPORT uint32_t __GetXpVersion() { return ODS_VERSION; }

// The process attach of the library's entry point.
XP_EXPORT int __XpAttach() {
    HINSTANCE module = CurrentModuleImage();
    // Runs before the manager is created, so the library-wide values are already set when its
    // constructor runs.
    ServerComponents::Init(module);
    try {
        g_manager = new ServerComponents::ComponentManager();
    } catch (const CvException& e) {
        // The text is passed as an argument, not as the format, so a percent sign in it is printed
        // as it stands.
        CvError("%s", e.GetMessage());
        // 0 reports a failed attach. g_manager is not assigned in that case, and the detach can
        // still delete it because deleting a null pointer does nothing.
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

// The process detach: the manager's destructor stops the components, and
// no thread of the library is left when it returns.
XP_EXPORT void __XpDetach() {
    delete g_manager;
    // Cleared so that later checks of g_manager, such as those in Load and LogAttach, see that
    // there is no manager.
    g_manager = nullptr;
    // A thread that did not end within the stop's bound still runs the
    // library's code: the library stays mapped for the life of the process.
    if (int live = Win32::AbstractThread::LiveThreads()) {
        Dl_info self{};
        // dladdr finds this library's own path from the address of one of its functions.
        // RTLD_NOLOAD loads nothing new, and with RTLD_NODELETE it marks the copy already loaded
        // so that a later dlclose does not unmap it. The handle is dropped because nothing is to
        // close it.
        if (dladdr(reinterpret_cast<void*>(&__XpDetach), &self) && self.dli_fname)
            (void)dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        CvError("%d threads of CvServer still run; the library stays loaded.", live);
    }
    ServerComponents::Uninit(CurrentModuleImage());
}

// From here on, each export only passes its own name and its handler to XPInvoke. A new procedure
// needs both a handler above and an export here, under the name SQL Server is to bind.
XP_EXPORT SRVRETCODE xp_CvServer_Init(SRV_PROC* h) { return XPInvoke("xp_CvServer_Init", Init, h); }
XP_EXPORT SRVRETCODE xp_CvServer_Load(SRV_PROC* h) { return XPInvoke("xp_CvServer_Load", Load, h); }
XP_EXPORT SRVRETCODE xp_CvServer_TCPStart(SRV_PROC* h) { return XPInvoke("xp_CvServer_TCPStart", TCPStart, h); }
XP_EXPORT SRVRETCODE xp_CvServer_TCPShutdown(SRV_PROC* h) {
    return XPInvoke("xp_CvServer_TCPShutdown", TCPShutdown, h);
}
XP_EXPORT SRVRETCODE xp_CvServer_TCPSetAddress(SRV_PROC* h) {
    return XPInvoke("xp_CvServer_TCPSetAddress", TCPSetAddress, h);
}
XP_EXPORT SRVRETCODE xp_CvServer_CheckAcct(SRV_PROC* h) { return XPInvoke("xp_CvServer_CheckAcct", CheckAcct, h); }
XP_EXPORT SRVRETCODE xp_CvServer_TraceConfigure(SRV_PROC* h) {
    return XPInvoke("xp_CvServer_TraceConfigure", TraceConfigure, h);
}
XP_EXPORT SRVRETCODE xp_CvServer_LogAttach(SRV_PROC* h) { return XPInvoke("xp_CvServer_LogAttach", LogAttach, h); }
XP_EXPORT SRVRETCODE xp_CvServer_Lock(SRV_PROC* h) { return XPInvoke("xp_CvServer_Lock", Lock, h); }
XP_EXPORT SRVRETCODE xp_CvServer_SetDataFileShare(SRV_PROC* h) {
    return XPInvoke("xp_CvServer_SetDataFileShare", SetDataFileShare, h);
}
XP_EXPORT SRVRETCODE xp_CvServer_PackageTraceData(SRV_PROC* h) {
    return XPInvoke("xp_CvServer_PackageTraceData", PackageTraceData, h);
}
