// The log part of a session handle: its connections and the attach to the
// log server, through the server's log attach procedure, with the file
// proxy over the log server's pipe or TCP. The handle (CSorbex.cpp)
// connects and builds the virtual logs over them.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "log/LogSession.h"
#include "CvFormat.h"
#include "DB.h"
#include "Des.h"
#include "ODBC.h"
#include "log/FileProxy.h"
#include "log/SorbexFrame.h"
#include "StringUtil.h"
#include "log/VlogDatabase.h"
#include "log/vlog.h"

namespace {

// One procedure call and proxy attach at a time, across every handle.
Mutex g_logServerAttachLock;

// The sixth argument of the attach procedure: read by the server side and
// not used there.
constexpr int32_t kAttachModeArgument = 0x56;

constexpr const char* kClientComponentFailure =
    "The client component failed to attach to the server. Common causes for this failure are listed below:\n"
    "1. The server-side software was not installed on the server.\n"
    "2. The MSSQLServer service is not running in a sufficiently privileged account.\n"
    "   (it should be running from a local system account or an admin account)\n\n";

// The text in a zeroed 128-byte buffer, padded to a multiple of 8 bytes,
// enciphered under the key and written as lower-case hex.
std::string EncipheredHex(const std::string& text, const ULONGLONG* key) {
    unsigned char buffer[128] = {};
    const unsigned length = static_cast<unsigned>(std::min<size_t>(text.size(), sizeof buffer));
    const unsigned n = DesEncrypt(buffer, sizeof buffer, reinterpret_cast<const unsigned char*>(text.data()), length,
                                  reinterpret_cast<const DWORD*>(key));
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", buffer[i]);
        hex += two;
    }
    explicit_bzero(buffer, sizeof buffer);
    return hex;
}

}  // namespace

// The answer of the log server's attach procedure.
struct LOG_ATTACH_RESULT {
    int32_t returnValue = 0;
    int32_t fileCount = 0;
    char pipe[260] = {};  // the pipe's path, or the TCP port as decimal text
    int32_t internal = 0;
    int32_t host = 0;     // the log server's IPv4 address, network order
    int32_t key = 0;      // the secret the client sends first
};

CLogSession::CLogSession() = default;
CLogSession::~CLogSession() = default;

std::string CLogSession::StripUncPrefix(const std::string& name) {
    // "\\HOST\INST" names the instance INST of the machine HOST: the
    // connection needs both, so only the leading "\\" goes.
    if (name.size() > 2 && name[0] == '\\' && name[1] == '\\') return name.substr(2);
    return name;
}

void CLogSession::WipePassword() {
    if (!m_password.empty()) explicit_bzero(m_password.data(), m_password.size());
    m_password.clear();
    m_password.shrink_to_fit();
}

int CLogSession::CallLogAttach(int tcp, LOG_ATTACH_RESULT* result, int32_t* flag) {
    *flag = 0;
    DB& db = *m_pPrimary;
    SQLHSTMT h = db.hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    DesKeys keys;
    try {
        keys = LoadInstallationDesKeys();
    } catch (const CvException& e) {
        SbxSetLastErrorMsg((std::string(kClientComponentFailure) + e.GetMessage()).c_str());
        return 0;
    }
    const std::string procedure = g_SorbexSettings.mode != 0 ? "xp_TwServer_LogAttach" : "xp_CvServer_LogAttach";
    ODBC::SecretString call(512);
    call.text = "{? = call master.." + procedure + " (" + SqlLiteral(m_databaseName) + ", " +
                SqlLiteral(db.GetServerName()) + ", 0x" + EncipheredHex(m_login, &keys.login) + ", 0x" +
                EncipheredHex(m_password, &keys.password) + ", " + std::to_string(tcp) + ", " +
                std::to_string(kAttachModeArgument) + ")}";
    SQLLEN returnIndicator = 0;
    result->returnValue = 0;
    if (!db.SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &result->returnValue,
                                        0, &returnIndicator),
                       h)) {
        db.LogError(__FILE__, __LINE__);
        return 0;
    }
    auto finish = [&]() {
        while (SQLMoreResults(h) == SQL_SUCCESS) {
        }
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
        SQLFreeStmt(h, SQL_RESET_PARAMS);
    };
    if (!db.SQLSuccess(SQLExecDirect(h, SqlText(call.text.c_str()), SQL_NTS), h)) {
        SbxSetLastErrorMsg((std::string(kClientComponentFailure) + db.GetSTMTError()).c_str());
        finish();
        return 0;
    }
    auto oldServer = [&]() {
        SbxSetLastErrorMsg(
            CvFormat("%s currently supports only SQL Server 7.0 and SQL Server 2000", g_SorbexSettings.product.c_str())
                .c_str());
        return 0;
    };
    if (result->returnValue == -103) {
        finish();
        return oldServer();
    }
    SQLLEN ind[5] = {};
    const bool bound =
        db.SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &result->fileCount, 0, &ind[0]), h) &&
        db.SQLSuccess(SQLBindCol(h, 2, SQL_C_CHAR, result->pipe, sizeof result->pipe, &ind[1]), h) &&
        db.SQLSuccess(SQLBindCol(h, 3, SQL_C_SLONG, &result->internal, 0, &ind[2]), h) &&
        db.SQLSuccess(SQLBindCol(h, 4, SQL_C_SLONG, &result->host, 0, &ind[3]), h) &&
        db.SQLSuccess(SQLBindCol(h, 5, SQL_C_SLONG, &result->key, 0, &ind[4]), h);
    const SQLRETURN fetched = bound ? SQLFetch(h) : SQL_ERROR;
    if (!bound || !db.SQLSuccess(fetched, h)) {
        db.LogError(__FILE__, __LINE__);
        finish();
        // The return value comes with the end of the results: an old
        // server answers with it and no row.
        if (result->returnValue == -103) return oldServer();
        if (SbxGetLastErrorMsg().empty()) SbxSetLastErrorMsg((std::string(kClientComponentFailure) + db.GetSTMTError()).c_str());
        return 0;
    }
    finish();
    if (result->returnValue == -103) return oldServer();
    if (result->returnValue == -104) *flag = 1;
    return 1;
}

int CLogSession::AttachLogServer(int32_t* flag) {
    {
        MutexHolder hold(g_logServerAttachLock);
        LOG_ATTACH_RESULT result;
        if (CallLogAttach(0, &result, flag)) {
            if (strcasecmp(m_serverName.c_str(), "(local)") == 0) m_serverName.assign(1, '.');
            auto proxy = std::unique_ptr<CFileProxy>(new (std::nothrow) CFileProxy());
            if (!proxy) {
                SbxSetLastErrorMsg("new CFileProxy() returned NULL");
            } else if (!proxy->IsValid()) {
                SbxSetLastErrorMsg("File proxy construction failed");
            } else {
                proxy->SetDatabaseName(m_databaseName);
                proxy->SetAttachKey(static_cast<uint32_t>(result.key));
                if (proxy->Attach(StripUncPrefix(m_serverName).c_str(), result.pipe,
                                  static_cast<uint32_t>(result.fileCount))) {
                    m_internalValue = result.internal;
                    m_pServerProxy = std::move(proxy);
                    m_transport = 1;
                    return 1;
                }
            }
        }
    }
    MutexHolder hold(g_logServerAttachLock);
    LOG_ATTACH_RESULT result;
    if (!CallLogAttach(1, &result, flag)) return 0;
    auto proxy = std::unique_ptr<CTCPProxy>(new (std::nothrow) CTCPProxy());
    if (!proxy) {
        SbxSetLastErrorMsg("new CFileProxy() returned NULL");
        return 0;
    }
    if (!proxy->IsValid()) {
        SbxSetLastErrorMsg("File proxy construction failed");
        return 0;
    }
    const uint32_t address = static_cast<uint32_t>(result.host);
    if (!CTCPProxy::IsServerAddress(StripUncPrefix(m_serverName).c_str(), address)) {
        SbxLog(LogError, "The log server's address %u.%u.%u.%u is not an address of the server %s.",
               address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF, address >> 24, m_serverName.c_str());
        return 0;
    }
    proxy->SetAttachKey(static_cast<uint32_t>(result.key));
    if (!proxy->Attach(std::to_string(address).c_str(), result.pipe, static_cast<uint32_t>(result.fileCount)))
        return 0;
    m_internalValue = result.internal;
    m_pServerProxy = std::move(proxy);
    m_transport = 0;
    return 1;
}

