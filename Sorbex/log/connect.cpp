// Connecting a handle to a server or to a schema file, and attaching it to
// a database's log: the log server's attach procedure, the file proxy over
// its pipe or TCP, the virtual logs and their clones.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "CSorbex.h"
#include "events/ddlevent.h"
#include "CvFormat.h"
#include "DB.h"
#include "Des.h"
#include "ODBC.h"
#include "log/FileProxy.h"
#include "log/SorbexFrame.h"
#include "StringUtil.h"
#include "log/VlogDatabase.h"
#include "rows/column.h"
#include "rows/dbobject.h"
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

bool ProductIsVantrel() { return strcasecmp(g_SorbexSettings.product.c_str(), "Vantrel") == 0; }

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

std::string CSorbex::StripUncPrefix(const std::string& name) {
    // "\\HOST\INST" names the instance INST of the machine HOST: the
    // connection needs both, so only the leading "\\" goes.
    if (name.size() > 2 && name[0] == '\\' && name[1] == '\\') return name.substr(2);
    return name;
}

void CSorbex::WipePassword() {
    if (!m_password.empty()) explicit_bzero(m_password.data(), m_password.size());
    m_password.clear();
    m_password.shrink_to_fit();
}

int CSorbex::Connect(const char* server, const char* login, const char* password) {
    // Disconnect detaches first: what is attached reads through the
    // connections and the dictionary that it deletes.
    Disconnect();
    m_serverName = server ? server : "";
    const std::string connectName = StripUncPrefix(m_serverName);
    m_schemaFileMode = 0;
    m_pPrimary.reset(new (std::nothrow) DB(connectName.c_str(), "master", login, password, nullptr));
    if (!m_pPrimary) {
        SbxSetLastErrorMsg("Could not allocate DB object 1.\r\n");
        return 0;
    }
    if (!m_pPrimary->isObjectReady()) {
        SbxSetLastErrorMsg(m_pPrimary->GetSTMTError());
        m_pPrimary.reset();
        return 0;
    }
    m_pSecondary.reset(new (std::nothrow) DB(connectName.c_str(), "master", login, password, nullptr));
    if (!m_pSecondary) {
        SbxSetLastErrorMsg("Could not allocate DB object 2.\r\n");
        return 0;
    }
    if (!m_pSecondary->isObjectReady()) {
        SbxSetLastErrorMsg(m_pSecondary->GetSTMTError());
        m_pSecondary.reset();
        return 0;
    }
    m_pDb = m_pPrimary.get();
    m_login = login ? login : "";
    m_password = password ? password : "";

    char captured[256] = {};
    std::string profilerDatabase;
    if (ReadCaptureState(captured, sizeof captured) && captured[0] != '\0')
        profilerDatabase = captured;
    else
        profilerDatabase = ProductIsVantrel() ? "master" : "msdb";
    auto profiler = std::unique_ptr<CProfiler>(new (std::nothrow) CProfiler());
    if (!profiler) {
        SbxSetLastErrorMsg("new CProfiler failed");
        return 0;
    }
    if (!profiler->Connect(connectName.c_str(), profilerDatabase.c_str(), login, password)) {
        SbxSetLastErrorMsg("Initialize failed");
        return 0;
    }
    SetProfiler(std::move(profiler));
    if (g_SorbexSettings.mode != 0) {
        const char* procedure = ProductIsVantrel() ? "xp_CvServer_TraceConfigure" : "xp_TwServer_TraceConfigure";
        DB& db = *m_pPrimary;
        SQLHSTMT h = db.hstmt[0];
        SQLFreeStmt(h, SQL_CLOSE);
        const std::string call = std::string("exec master..") + procedure;
        const bool ran = db.SQLSuccess(SQLExecDirect(h, SqlText(call.c_str()), SQL_NTS), h);
        SQLFreeStmt(h, SQL_CLOSE);
        if (!ran) {
            db.LogError(__FILE__, __LINE__);
            return 0;
        }
    }
    m_pOwnedDictionary.reset(new (std::nothrow) CDBObject(m_pPrimary.get()));
    if (!m_pOwnedDictionary) {
        SbxSetLastErrorMsg("new CDBObject returned NULL.\r\n");
        return 0;
    }
    if (!ProductIsVantrel())
        m_pOwnedDictionary->SetConnectionInfo(connectName.c_str(), profilerDatabase.c_str(), login, password);
    m_pDictionary = m_pOwnedDictionary.get();
    auto list = std::unique_ptr<CDBList>(new (std::nothrow) CDBList());
    if (!list) {
        SbxSetLastErrorMsg("new CDBList returned NULL.\r\n");
        return 0;
    }
    if (!list->Load(m_pPrimary.get())) {
        SbxSetLastErrorMsg("Could not resolve database names.\r\n");
        return 0;
    }
    m_pDbList = std::move(list);
    return 1;
}

int CSorbex::DictionaryConnect(const char16_t* schemaFile) {
    if (schemaFile == nullptr || *schemaFile == 0) return 0;
    Disconnect();
    m_pOwnedDictionary.reset(new (std::nothrow) CDBObject(std::u16string(schemaFile)));
    if (!m_pOwnedDictionary) {
        SbxSetLastErrorMsg("new CDBObject returned NULL.\r\n");
        return 0;
    }
    m_pDictionary = m_pOwnedDictionary.get();
    auto list = std::unique_ptr<CDBList>(new (std::nothrow) CDBList());
    if (!list) {
        SbxSetLastErrorMsg("new CDBList returned NULL.\r\n");
        return 0;
    }
    if (!list->LoadFromFile(schemaFile)) {
        SbxSetLastErrorMsg("Could not resolve database names.\r\n");
        return 0;
    }
    m_pDbList = std::move(list);
    m_schemaFileName = schemaFile;
    m_schemaFileMode = 1;
    auto profiler = std::unique_ptr<CProfiler>(new (std::nothrow) CProfiler());
    if (!profiler) {
        SbxSetLastErrorMsg("new CProfiler failed");
        return 0;
    }
    SetProfiler(std::move(profiler));
    return 1;
}

void CSorbex::Disconnect() {
    // The virtual logs, the filter and the event reader use what goes here.
    DetachLog();
    SetProfiler(nullptr);
    m_pDbList.reset();
    m_pDictionary = nullptr;
    m_pOwnedDictionary.reset();
    m_pDb = nullptr;
    m_pSecondary.reset();
    m_pPrimary.reset();
    m_schemaFileName.clear();
    m_login.clear();
    WipePassword();
}

void CSorbex::DetachLog() {
    // The before-image table and the row history hold descriptors of the
    // column cache and read through the clones.
    ReleaseAuditState();
    // The event analyser decodes with descriptors of the column cache.
    m_pDdlEventLog.reset();
    // The decoders hold descriptors of the column cache and read through
    // the proxy and the clones: they go first.
    m_decoding.Clear();
    DetachBrowsing();
    m_pOnlineRoot.reset();
    m_pFileProxy = nullptr;
    m_pServerProxy.reset();
    m_pVlogDatabase.reset();
    m_pColDescHash.reset();
    m_summary = LOG_SUMMARY{};
}

int CSorbex::CallLogAttach(int tcp, LOG_ATTACH_RESULT* result, int32_t* flag) {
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

int CSorbex::AttachLogServer(int32_t* flag) {
    {
        MutexHolder hold(g_logServerAttachLock);
        LOG_ATTACH_RESULT result;
        if (CallLogAttach(0, &result, flag)) {
            if (strcasecmp(m_serverName.c_str(), "(local)") == 0) m_serverName = ".";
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

int CSorbex::AttachVirtualLog(const char* database, int online, int startAtBackup, uint32_t count,
                              const char16_t* const* names, int32_t* internalValue, int32_t* flag,
                              int32_t* complete) {
    SbxSetLastErrorMsg("");
    int32_t ignoredFlag = 0;
    if (flag == nullptr) flag = &ignoredFlag;
    *complete = 1;
    if (count != 0) startAtBackup = 1;
    DetachLog();
    m_databaseName = database ? database : "";
    std::unique_ptr<CVlog> full;
    if (m_schemaFileMode) {
        m_pColDescHash.reset(new (std::nothrow) CColDescHash(m_schemaFileName, m_databaseName.c_str(), m_pDictionary));
        if (!m_pColDescHash) {
            SbxSetLastErrorMsg("new CColDescHash() returned NULL");
            return 0;
        }
        full.reset(new (std::nothrow) CVlog(m_schemaFileName));
        if (!full) {
            SbxSetLastErrorMsg("new CVlog returned NULL.\r\n");
            return 0;
        }
        if (!full->Attach(m_databaseName.c_str(), 0, 0, count, names)) {
            // The backup files it opened go with it.
            full->ReleaseBackupProxies();
            return 0;
        }
    } else {
        if (!m_pPrimary) {
            SbxSetLastErrorMsg("Sorbex is not connected to a database.\r\n");
            return 0;
        }
        m_pVlogDatabase = std::make_unique<CVlogOdbcDatabase>(m_pPrimary.get());
        m_pVlogDatabase->Checkpoint(m_databaseName);
        m_pColDescHash.reset(new (std::nothrow) CColDescHash(m_pSecondary.get(), m_databaseName.c_str(), m_pDictionary));
        if (!m_pColDescHash) {
            SbxSetLastErrorMsg("new CColDescHash() returned NULL");
            return 0;
        }
        const int attached = AttachLogServer(flag);
        // The procedure had the password; nothing later needs it.
        WipePassword();
        if (!attached) return 0;
        m_pFileProxy = m_pServerProxy.get();
        m_pOnlineRoot.reset(new (std::nothrow) CVlog(m_pFileProxy));
        if (!m_pOnlineRoot) {
            SbxSetLastErrorMsg("new CVlog returned NULL.\r\n");
            return 0;
        }
        m_pOnlineRoot->SetDatabase(m_pVlogDatabase.get());
        if (!m_pOnlineRoot->Attach(m_databaseName.c_str(), 1, startAtBackup, 0, nullptr)) return 0;
        full.reset(new (std::nothrow) CVlog(m_pFileProxy, m_pOnlineRoot.get()));
        if (!full) {
            SbxSetLastErrorMsg("new CVlog returned NULL.\r\n");
            return 0;
        }
        full->SetDatabase(m_pVlogDatabase.get());
        if (!full->Attach(m_databaseName.c_str(), online, startAtBackup, count, names)) {
            full->ReleaseBackupProxies();
            return 0;
        }
    }
    if (!AttachBrowsing(std::move(full))) {
        SbxSetLastErrorMsg("CVlog Clone failure");
        return 0;
    }
    if (m_pDictionary != nullptr && !m_pDictionary->Load(m_databaseName.c_str())) {
        SbxSetLastErrorMsg("Failure to load database objects");
        return 0;
    }
    CHandleDecoding::Sources sources;
    sources.dictionary = m_pDictionary;
    sources.columns = m_pColDescHash.get();
    sources.connection = m_pDb;
    sources.databaseName = m_databaseName;
    sources.proxy = m_pFileProxy;
    sources.sideVlog = m_pSideVlog.get();
    sources.vlog3 = m_pVlog3.get();
    m_decoding.SetSources(sources);
    m_pDdlEventLog = std::make_unique<MsDdlEventLog>(m_pDictionary, m_pColDescHash.get());
    if (!RefreshSummary(m_databaseName.c_str())) return 0;
    const bool skipBackedUp =
        !m_pCurrentVlog->GetTruncLogOnChkpt() && m_summary.lastDbBackup.wYear != 0 && !m_schemaFileMode;
    for (CVlog* vlog : {m_pRootVlog.get(), m_pContextVlog[0].get(), m_pContextVlog[1].get(), m_pSideVlog.get(),
                        m_pVlog3.get()})
        if (vlog != nullptr) vlog->ResetStart(skipBackedUp ? startAtBackup : 0);
    if (internalValue != nullptr) *internalValue = m_internalValue;
    CVlog& context0 = *m_pCurrentVlog;
    if (!context0.IsContiguous() || !context0.IsOnline()) {
        std::string gaps;
        for (const std::string& gap : context0.GetGaps()) gaps += gap + "\n";
        SbxSetLastErrorMsg(gaps.c_str());
        *complete = 0;
    }
    return 1;
}
