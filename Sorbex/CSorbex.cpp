// The session handle and the register of live handles; connecting a
// handle to a server or to a schema file, attaching it to a database's log
// and detaching it, which set up and free every part of the handle.
#include "CSorbex.h"

#include <strings.h>

#include <new>
#include <unordered_set>

#include "CvException.h"
#include "DB.h"
#include "events/ddlevent.h"
#include "history/rowrev.h"
#include "rows/dbobject.h"
#include "log/FileProxy.h"
#include "log/VlogDatabase.h"
#include "rows/column.h"
#include "scripts/extract.h"
#include "log/vlog.h"
#include "log/SorbexFrame.h"

namespace {

// Every handle between its construction and its destruction, so that a
// stale or stray pointer given to an export fails like a null one instead
// of reaching freed memory.
Mutex g_liveHandlesLock;
// The set is built on the first call. Each caller in this file takes g_liveHandlesLock first and
// keeps it until it has finished with the returned reference.
std::unordered_set<const CSorbex*>& LiveHandles() {
    static std::unordered_set<const CSorbex*> handles;  // guarded by g_liveHandlesLock
    return handles;
}

// Ignores case. The answer picks the fallback profiler database and the trace procedure, and
// decides whether the dictionary is given connection details of its own.
bool ProductIsVantrel() { return strcasecmp(g_SorbexSettings.product.c_str(), "Vantrel") == 0; }

}  // namespace

CSorbex::CSorbex() {
    {
        MutexHolder hold(g_liveHandlesLock);
        LiveHandles().insert(this);
    }
    SbxSetLastErrorMsg("");
}

// The address leaves the register before any part is freed, so FromHandle refuses the handle from
// then on. The lock is dropped before DetachLog, so other handles need not wait for the teardown.
CSorbex::~CSorbex() {
    {
        MutexHolder hold(g_liveHandlesLock);
        LiveHandles().erase(this);
    }
    // A handle closed while attached gives back its backups' file proxies,
    // which the root virtual log and its clones share, before the proxy of
    // the online log that they read through.
    DetachLog();
    // DetachLog leaves the password alone because a later attach needs it, so the destructor has
    // to wipe it here.
    WipePassword();
}

// Only the address is looked up and nothing is read through the pointer, so a pointer to a
// destroyed handle can be tested too.
bool CSorbex::IsLive(const CSorbex* handle) {
    if (!handle) return false;
    MutexHolder hold(g_liveHandlesLock);
    return LiveHandles().count(handle) != 0;
}

CSorbex& CSorbex::FromHandle(CSorbex* handle) {
    if (!handle) throw CvAppException("The Sorbex handle is null", __FILE__, __LINE__);
    if (!IsLive(handle)) throw CvAppException("The Sorbex handle is not a live handle", __FILE__, __LINE__);
    return *handle;
}

// The returned pointer belongs to m_errorText: it holds until the next call on this handle or
// until the handle is destroyed.
const char* CSorbex::CopyLastError() {
    m_errorText = SbxGetLastErrorMsg();
    return m_errorText.c_str();
}

// Returns 1 only after the last step, the database list, has loaded. A step that fails returns 0
// and leaves the parts built before it in the handle, until the Disconnect at the start of the
// next connect clears them.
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
    // The error text is taken before the reset because it comes from the DB object that the reset
    // deletes.
    if (!m_pPrimary->isObjectReady()) {
        SbxSetLastErrorMsg(m_pPrimary->GetSTMTError());
        m_pPrimary.reset();
        return 0;
    }
    // The second connection feeds the column cache that AttachVirtualLog builds, while the
    // dictionary, the database list and the checkpoint run on the first.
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
    // Stored only once both connections are open, so a refused login leaves nothing behind:
    // Disconnect has already cleared the former values.
    m_login = login ? login : "";
    m_password = password ? password : "";

    char captured[256] = {};
    std::string profilerDatabase;
    // A successful read with an empty name counts as no answer, and the product's default database
    // is used then as well.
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
    // Handed over only after it has connected, so a failed profiler connection leaves the handle
    // without a profiler.
    SetProfiler(std::move(profiler));
    if (g_SorbexSettings.mode != 0) {
        const char* procedure = ProductIsVantrel() ? "xp_CvServer_TraceConfigure" : "xp_TwServer_TraceConfigure";
        DB& db = *m_pPrimary;
        SQLHSTMT h = db.hstmt[0];
        // Closes any cursor still open on the shared statement, since ODBC refuses to execute on a
        // statement with an open one. The second close below does the same for the next user.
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
    // Both pointers are borrowed from m_pOwnedDictionary, which is why Disconnect nulls them
    // before it frees the owner.
    m_pDictionary = m_pOwnedDictionary.get();
    m_pObjectNames = m_pDictionary;
    auto list = std::unique_ptr<CDBList>(new (std::nothrow) CDBList());
    if (!list) {
        SbxSetLastErrorMsg("new CDBList returned NULL.\r\n");
        return 0;
    }
    if (!list->Load(m_pPrimary.get())) {
        SbxSetLastErrorMsg("Could not resolve database names.\r\n");
        return 0;
    }
    // Stored only after a successful load, so a list that failed halfway is never left in the
    // handle.
    m_pDbList = std::move(list);
    return 1;
}

// The name is tested before Disconnect, so a null or empty name returns 0 and leaves the present
// session as it was.
int CSorbex::DictionaryConnect(const char16_t* schemaFile) {
    if (schemaFile == nullptr || *schemaFile == 0) return 0;
    Disconnect();
    m_pOwnedDictionary.reset(new (std::nothrow) CDBObject(std::u16string(schemaFile)));
    if (!m_pOwnedDictionary) {
        SbxSetLastErrorMsg("new CDBObject returned NULL.\r\n");
        return 0;
    }
    m_pDictionary = m_pOwnedDictionary.get();
    m_pObjectNames = m_pDictionary;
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
    // From here AttachVirtualLog takes its schema-file branch, which reads m_schemaFileName and
    // needs no connection.
    m_schemaFileMode = 1;
    auto profiler = std::unique_ptr<CProfiler>(new (std::nothrow) CProfiler());
    if (!profiler) {
        SbxSetLastErrorMsg("new CProfiler failed");
        return 0;
    }
    // This profiler is never connected here, as there is no server in this mode.
    SetProfiler(std::move(profiler));
    return 1;
}

// Must cope with a handle that holds nothing, because both connect methods call it first, even on
// a new handle.
void CSorbex::Disconnect() {
    // The virtual logs, the filter and the event reader use what goes here.
    DetachLog();
    SetProfiler(nullptr);
    m_pDbList.reset();
    m_pDictionary = nullptr;
    m_pObjectNames = nullptr;
    m_pOwnedDictionary.reset();
    m_pDb = nullptr;
    m_pSecondary.reset();
    m_pPrimary.reset();
    m_schemaFileName.clear();
    m_login.clear();
    WipePassword();
}

// Frees users before what they use. It also runs at the start of each attach, which clears
// whatever a failed attach left behind.
void CSorbex::DetachLog() {
    // The before-image table and the row history hold descriptors of the
    // column cache and read through the clones.
    ReleaseAuditState();
    // The event analyser decodes with descriptors of the column cache.
    m_pDdlEventLog.reset();
    // The decoders hold descriptors of the column cache and read through
    // the proxy and the clones: they go first.
    m_decoding.Clear();
    // The browsing logs go before m_pOnlineRoot because the full log was built with a pointer to
    // it, and the proxy that both read through goes after them.
    DetachBrowsing();
    m_pOnlineRoot.reset();
    m_pFileProxy = nullptr;
    m_pServerProxy.reset();
    m_pVlogDatabase.reset();
    m_pColDescHash.reset();
    // Clears the last backup date too, so that one database's date cannot decide where the next
    // one starts.
    m_summary = LOG_SUMMARY{};
}

// complete must point to a value, whereas flag and internalValue may be null. A result of 1 with
// *complete at 0 means that the log is attached but has gaps or is not online.
int CSorbex::AttachVirtualLog(const char* database, int online, int startAtBackup, uint32_t count,
                              const char16_t* const* names, int32_t* internalValue, int32_t* flag,
                              int32_t* complete) {
    SbxSetLastErrorMsg("");
    int32_t ignoredFlag = 0;
    if (flag == nullptr) flag = &ignoredFlag;
    *complete = 1;
    // Naming backup files implies starting at a backup: count 2 with startAtBackup 0 continues
    // with startAtBackup 1.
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
        // Both virtual logs get a pointer to this object, so DetachLog frees it after them.
        m_pVlogDatabase = std::make_unique<CVlogOdbcDatabase>(m_pPrimary.get());
        m_pVlogDatabase->Checkpoint(m_databaseName);
        m_pColDescHash.reset(new (std::nothrow) CColDescHash(m_pSecondary.get(), m_databaseName.c_str(), m_pDictionary));
        if (!m_pColDescHash) {
            SbxSetLastErrorMsg("new CColDescHash() returned NULL");
            return 0;
        }
        // The password stays until Disconnect: every attach on this
        // connection hands it to the procedure again.
        if (!AttachLogServer(flag)) return 0;
        m_pFileProxy = m_pServerProxy.get();
        m_pOnlineRoot.reset(new (std::nothrow) CVlog(m_pFileProxy));
        if (!m_pOnlineRoot) {
            SbxSetLastErrorMsg("new CVlog returned NULL.\r\n");
            return 0;
        }
        m_pOnlineRoot->SetDatabase(m_pVlogDatabase.get());
        // The online root takes no backup names and is always attached online. The caller's names
        // and online choice apply only to the full log built over it.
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
    // The sources are borrowed pointers, collected after AttachBrowsing because the side logs
    // exist only from then on. In schema-file mode the connection and the proxy are null.
    CHandleDecoding::Sources sources;
    sources.dictionary = m_pDictionary;
    sources.columns = m_pColDescHash.get();
    sources.connection = m_pDb;
    sources.databaseName = m_databaseName;
    sources.proxy = m_pFileProxy;
    sources.sideVlog = m_pSideVlog.get();
    sources.vlog3 = m_pVlog3.get();
    sources.history = DecodeModifyWithHistory;
    m_decoding.SetSources(sources);
    m_pDdlEventLog = std::make_unique<MsDdlEventLog>(m_pDictionary, m_pColDescHash.get());
    // Has to run before the start is chosen, which reads lastDbBackup from the summary.
    if (!RefreshSummary(m_databaseName.c_str())) return 0;
    // A year of 0 means no known backup. With startAtBackup 1, a backup year of 2020 and no
    // truncation on checkpoint, each log gets ResetStart(1); with year 0 each gets ResetStart(0).
    const bool skipBackedUp =
        !m_pCurrentVlog->GetTruncLogOnChkpt() && m_summary.lastDbBackup.wYear != 0 && !m_schemaFileMode;
    for (CVlog* vlog : {m_pRootVlog.get(), m_pContextVlog[0].get(), m_pContextVlog[1].get(), m_pSideVlog.get(),
                        m_pVlog3.get()})
        if (vlog != nullptr) vlog->ResetStart(skipBackedUp ? startAtBackup : 0);
    if (internalValue != nullptr) *internalValue = m_internalValue;
    CVlog& context0 = *m_pCurrentVlog;
    // Not a failure: the gaps become the error text, one per line, and the call still returns 1.
    // If the log is merely not online and lists no gaps, the text is empty and only *complete
    // tells.
    if (!context0.IsContiguous() || !context0.IsOnline()) {
        std::string gaps;
        for (const std::string& gap : context0.GetGaps()) gaps += gap + "\n";
        SbxSetLastErrorMsg(gaps.c_str());
        *complete = 0;
    }
    return 1;
}

// startAtBackup comes after names here but before count in AttachVirtualLog, so take care when
// passing arguments on. If StartAuditAtEnd fails, the log stays attached.
int CSorbex::Audit_Attach(const char* database, int online, uint32_t count, const char16_t* const* names,
                          int startAtBackup, int32_t* internalValue, int32_t* flag, int32_t* complete) {
    if (!AttachVirtualLog(database, online, startAtBackup, count, names, internalValue, flag, complete)) return 0;
    return StartAuditAtEnd();
}

int CSorbex::ExtractToSql(const char* server, const char* database, const char* login, const char* password,
                          const char* baseName, int withDetails, int append, int stopOnError, int reconstructUpdates,
                          int skipAborted, int32_t* count) {
    // The leading :: is needed because this member's name hides the free function.
    return ::ExtractToSql(*this, server, database, login, password, baseName, withDetails, append, stopOnError,
                          reconstructUpdates, skipAborted, count);
}

int CSorbex::ExtractRemote(const char* fileName, int keepExisting) {
    // The column cache is created by attaching, so a connected handle with no log attached is
    // refused too.
    if (GetDictionary() == nullptr || GetColumnCache() == nullptr) {
        SbxSetLastErrorMsg("A Server connection is needed for this function");
        return 0;
    }
    // WriteSchemaFile reports success as 0, which is turned into the 1 that callers of this class
    // expect.
    return WriteSchemaFile(fileName, keepExisting, *GetDictionary(), GetDatabaseList(), *GetColumnCache()) == 0 ? 1
                                                                                                              : 0;
}
