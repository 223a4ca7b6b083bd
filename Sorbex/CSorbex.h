// CSorbex: the session handle that a caller creates with Sbx_Allocate,
// passes as the last argument of nearly every export and destroys with
// Sbx_Free. A handle is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Mutex.h"
#include "log/SorbexRecords.h"
#include "records/browse.h"
#include "rows/decoder.h"
#include "rows/dbobject.h"
#include "records/filter.h"
#include "records/navigation.h"
#include "records/profiler.h"
#include "records/summary.h"
#include "records/transdesc.h"

class CVlog;
class IFileProxy;
class CLogServerProxy;
class IVlogDatabase;
class CColDescHash;
class DB;
class CvRollbackTable;
class CProbeTransactions;
class CRowRev;
struct ROW_REVISION;
struct SBX_ANALYSIS;

class CSorbex {
public:
    // Also empties the calling thread's last error text.
    CSorbex();
    // Frees only what the handle holds by value; what connecting and
    // attaching created is freed by detaching and disconnecting.
    ~CSorbex();
    CSorbex(const CSorbex&) = delete;
    CSorbex& operator=(const CSorbex&) = delete;

    // The handle behind an export's argument; CvAppException for null or
    // for a pointer that is not a live handle of this library.
    static CSorbex& FromHandle(CSorbex* handle);
    static bool IsLive(const CSorbex* handle);

    bool IsAttached() const { return m_pCurrentVlog != nullptr; }
    bool IsServerConnected() const { return m_pDb != nullptr && m_pFileProxy != nullptr; }

    // Sbx_GetErrorTxt's copy of the last error text.
    const char* CopyLastError();

    void SetNoReconstructBlobs(int32_t flag) { m_noReconstructBlobs = flag; }
    int32_t GetNoReconstructBlobs() const { return m_noReconstructBlobs; }
    int32_t GetBrowseDirection() const { return m_browseDirection; }
    int32_t GetFilterState() const { return m_filterState; }
    Mutex& GetHandleLock() { return m_handleLock; }

    // Connecting and attaching (connect.cpp). Connecting opens two
    // connections to the server's master database (or reads a schema file)
    // and loads the dictionary, the database list and the profiler;
    // attaching builds the virtual logs of one database from its online log
    // (through the log server) and its log backups.
    int Connect(const char* server, const char* login, const char* password);
    int DictionaryConnect(const char16_t* schemaFile);
    // Detaches first, then closes the connections and deletes the
    // dictionary, the database list and the profiler.
    void Disconnect();
    int AttachVirtualLog(const char* database, int online, int startAtBackup, uint32_t count,
                         const char16_t* const* names, int32_t* internalValue, int32_t* flag, int32_t* complete);
    void DetachLog();
    // "\\HOST\INST" gives "HOST\INST": only the leading "\\" goes.
    static std::string StripUncPrefix(const std::string& name);
    // 1 when the online log is read over the named pipe, 0 over TCP.
    int32_t GetTransport() const { return m_transport; }
    const std::string& GetServerName() const { return m_serverName; }
    bool HoldsPassword() const { return !m_password.empty(); }
    IFileProxy* GetFileProxy() { return m_pFileProxy; }

    // The log summary (summary.cpp).
    int GetLogSummary(LOG_SUMMARY* out);
    int RefreshSummary(const char* database);
    // The finish date of the database's last backup of the type ("D" a
    // full backup, "L" a log backup) from msdb; 1 without a date found.
    int GetLastBackupDate(const char* database, const char* type, SYSTEMTIME* out);

    // Browsing state over an attached virtual log: the handle keeps the
    // root, browses clones of it in two contexts and reads beside them
    // through a side clone and a third one. Creates the filter and the
    // transaction table. 0 with the last error when a clone fails.
    int AttachBrowsing(std::unique_ptr<CVlog> root);
    // Frees the browsing state, the clones and the root, with the proxies
    // of its backup files.
    void DetachBrowsing();

    // Browsing (the direction and event scanning are kept as given).
    int GetNextLogRecord(LOGREC_HDR* out, int force, int* eof, SYSTEMTIME* beginTime = nullptr);
    int FillLogRecord(const LSN& lsn, const uint8_t* record, LOGREC_HDR* out);
    void SetBrowseDirection(int32_t direction) { m_browseDirection = direction; }
    void ScanForDbEvents(int32_t flag) { m_scanForDbEvents = flag; }
    int FilterDbEvents(const char* kinds);
    int GetDbEvent(LOGREC_HDR* out, int wide);
    // The event the last read opened, or none (the analyser's).
    MsDdlEvent* GetLastDbEvent() const { return m_pLastEvent; }
    // Sbx_LoadAnalysis (logevent.cpp): counts of the log's operations from
    // the start of the time range, the busiest user tables and the longest
    // transactions; the log and the direction are left as they were.
    int LoadAnalysis(SBX_ANALYSIS* out);
    int SetContext(int32_t context);
    int32_t GetContext() const { return m_context; }
    const char16_t* GetErrFileName() const;
    // Row decoding: a decoder per table, the current one, the column list.
    CHandleDecoding& GetDecoding() { return m_decoding; }
    // The analyser of database events; the handle owns it.
    void SetDbEventAnalyzer(std::unique_ptr<IDbEventAnalyzer> analyzer) { m_pDdlEventLog = std::move(analyzer); }
    static void GetOpcodeName(uint32_t code, char* out) { ::GetOpcodeName(code, out, kOpNameBytes); }
    static void GetContextName(uint32_t code, char* out) { ::GetContextName(code, out, kOpNameBytes); }

    // Transactions.
    void TrackTransaction(const uint8_t* record, const LSN& lsn, CTdesc* copy);
    int AddTdesc(const uint8_t* record, const LSN& lsn, CTdesc* desc);
    int IsAbortedTransaction(const LOGREC_HDR* record, LSN* beginLsn, int* aborted);
    int CheckSingleTrans(const uint8_t* record, const LSN& lsn, int* eof);
    void SetKeepDescriptors(int32_t flag) { m_keepDescriptors = flag; }
    void SetTransSearchDepth(const SEARCH_DEPTH& depth) { m_transSearchDepth = depth; }
    const SEARCH_DEPTH& GetTransSearchDepth() const { return m_transSearchDepth; }
    CTransDesc* GetTransDesc() { return m_pTransDesc.get(); }
    // Single-transaction mode as the navigation over one transaction sets it.
    void SetSingleTransMode(int32_t on, const XactId& id);
    void SetCurrentOpLsn(const LSN& lsn) { m_currentOpLsn = lsn; }
    void SetSkipAnchor(const LSN& lsn) { m_skipAnchor = lsn; }

    // Filters.
    CFilter* GetFilter() { return m_pFilter.get(); }
    CFilterIndex& GetFilterIndex() { return m_filterIndex; }
    int ResetFilter();
    int32_t SetFilterState(int32_t state);
    void FilterUserData(int32_t flag);
    int SetTimeRange(const SYSTEMTIME& start, const SYSTEMTIME& end);
    int IsPastTimeLimit();
    int IsPastTimeLimit(const LSN& at) const;
    int FilterTableName(const char16_t* name);
    int FilterDroppedTable(const char16_t* name, int32_t objectId, int32_t droppedId);
    int FilterDroppedTableSchema(const char16_t* name, int32_t* objectId, const LSN& lsn);
    int CreateFilterIndex();
    int DisableIndex();
    int EnableIndex();
    // Range marks, as the positioning operations set them.
    void SetMarkNext(int32_t flag) { m_markNext = flag; }
    void SetEndMark(const LSN& lsn) {
        m_endMarkSet = 1;
        m_endMarkLsn = lsn;
    }
    void ClearMarks() { m_startMarkSet = m_endMarkSet = 0; }
    int32_t IsStartMarkSet() const { return m_startMarkSet; }
    LSN GetStartMarkLsn() const { return m_startMarkLsn; }
    // Where Sbx_SetTimeRange placed its start and end times (null: not set).
    LSN GetStartTimeLsn() const { return m_startTimeLsn; }
    LSN GetEndTimeLsn() const { return m_endTimeLsn; }
    CVlog* GetCurrentVlog() { return m_pCurrentVlog; }

    // Logins.
    int GetLogin(const LOGREC_HDR* record, CLogin* out);
    int32_t IsLoginInfoAvailable() const { return m_captureState; }
    int ReadCaptureState(char* text, uint32_t capacity);
    // The profiler of the handle's connection; the handle owns it.
    void SetProfiler(std::unique_ptr<CProfiler> profiler);
    CDBObject* GetDictionary() { return m_pDictionary; }
    // The column cache and the attached database's name, for the salvage
    // and the extracts (SalvageExports.cpp).
    CColDescHash* GetColumnCache() { return m_pColDescHash.get(); }
    const std::string& GetDatabaseName() const { return m_databaseName; }
    // The server's databases, as the connect listed them.
    CDBList* GetDatabaseList() { return m_pDbList.get(); }
    // Sbx_SetProtocol: 1 for TCP, else 0 (the named pipe); the attach reads it.
    void SetProtocol(int32_t flag) { m_protocol = flag; }
    int32_t GetProtocol() const { return m_protocol; }
    void SetIgnoreOnlineLog(int32_t flag) { m_ignoreOnlineLog = flag; }
    int32_t GetIgnoreOnlineLog() const { return m_ignoreOnlineLog; }

    // Positioning (position.cpp).
    int RewindLog();
    int SetLogAtEnd();
    int SetLogPosition(const LSN& lsn);
    int SetLogTimePosition(const SYSTEMTIME& time);
    int SkipRecords(const LSN& lsn, int32_t count, int force, int* eof);
    int SetLogRelativePos(int32_t percent, int32_t formerPercent, uint64_t formerPosition);
    int PositionLogAtEnd();
    int GetTailLogRecord(LOGREC_HDR* out, int force, int* eof);
    int Flush();
    void SkipBackedUpLog(int32_t startAtBackup);
    const LSN& GetTailLsn() const { return m_nav.tailLsn; }

    // Open transactions and single-transaction navigation (opentran.cpp).
    int GetOpenTransCount(int32_t* count);
    int ListOpenTran(int32_t index);
    int GetNextOpenRecord(LOGREC_HDR* out, int* eof);
    int ListTrans(const LOGREC_HDR* record, int* eof);
    void EndSingleTransMode();
    int32_t IsSingleTransMode() const { return m_single.mode; }
    int SetStartOfTrans(const LOGREC_HDR* record, int* eof);
    int SetEndOfTrans(const LOGREC_HDR* record, int* eof);
    int SetNextOp(const LOGREC_HDR* record, int noFilter, int* eof);
    int SetPrevOp(const LOGREC_HDR* record, int noFilter, int* eof);
    int SkipToNextTrans(const LOGREC_HDR* record, int force, int* eof);
    int SkipToPrevTrans(const LOGREC_HDR* record, int force, int* eof);

    // What the script writers run over (ScriptExports.cpp): the first and
    // second server connections, the logs of the two browsing contexts and
    // the third log.
    DB* GetConnection() { return m_pDb; }
    DB* GetSecondConnection() { return m_pSecondary.get(); }
    CVlog* GetContextVlog(int context) { return m_pContextVlog[context != 0 ? 1 : 0].get(); }
    CVlog* GetVlog3() { return m_pVlog3.get(); }

    // Scripts on the handle's connection (entrypoints.cpp).
    int StartScript(int32_t transaction);
    int EndScript();
    int RunCmd(const char16_t* statement);

    // The audit path (audit.cpp): the log read backward with every touched
    // row's image as of the read position kept in the before-image table,
    // so that a modify record decodes with its row before and after it.
    int Audit_Attach(const char* database, int online, uint32_t count, const char16_t* const* names,
                     int startAtBackup, int32_t* internalValue, int32_t* flag, int32_t* complete);
    int BaseRowCollectionOn();
    int BaseRowCollectionOff();
    // status: 0 when the record was applied to the before-image table.
    int Audit_GetNextLogRecord(LOGREC_HDR* out, int force, int* eof, int* status, SYSTEMTIME* beginTime = nullptr);
    int ApplyToBaseRowTable(const LOGREC_HDR& record);
    int InsertDeleteToBaseTable(const LOGREC_HDR& record);
    int ModifyToBaseTable(const LOGREC_HDR& record);
    int Audit_DecodeData(const LOGREC_HDR& record, int noBaseRows);
    int Audit_DecodeData2(const LOGREC_HDR& deleteRecord, const LOGREC_HDR& insertRecord);
    int Audit_DecodeKey(const LOGREC_HDR& record, int noBaseRows);
    int Audit_GetInsDelPartner(const LOGREC_HDR& record, LOGREC_HDR* partner, int* notFound);
    // 1 when the audit path passes over the record's transaction: one of
    // the handle's own probes (its connection's spid and a name it made),
    // or a housekeeping transaction of one of the server's own sessions.
    bool IsOwnOrServerTransaction(const LOGREC_HDR& record) const;
    CvRollbackTable* GetBaseRowTable();
    CProbeTransactions& GetProbeTransactions();
    // The live-table probe that deletes the live row and rolls it back (off
    // unless set): it fires the table's DELETE triggers and needs DELETE
    // rights, so rows are found read-only unless it is switched on.
    void SetPseudoDeleteProbe(int32_t on);
    int32_t GetPseudoDeleteProbe() const;

    // Row history (audit.cpp): the handle's current CRowRev.
    int ListRowRevs(const char16_t* tableName, int32_t objectId, int32_t flag);
    int ListRowRevs2(const LOGREC_HDR& record);
    int SetRowKey(const char16_t* keyText);
    int GetNextRevision(LSN* lsn, int32_t* opcode, XactId* xactId, SYSTEMTIME* time, int32_t* eof);
    int GetNextRevData(const char16_t** name, const char** value, int32_t* eof);
    int GetNextTransRevision(LOGREC_HDR* out, int32_t* eof);
    CRowRev* GetRowRev();
    // Switches base-row collection off and releases the row history and
    // the reconstruction; detaching calls it first.
    void ReleaseAuditState();

private:
    struct AUDIT_STATE;
    struct AuditStateDeleter {
        void operator()(AUDIT_STATE* state) const;
    };
    AUDIT_STATE& Audit();
    // Single-transaction state kept per browsing context.
    struct SINGLE_TRANS {
        int32_t mode = 0;
        XactId xactId{};
        LSN endLsn{};
    };
    int ReadRecord(int* force, LOGREC_HDR* out, const uint8_t** record, LSN* lsn, int* eof);
    int AttachLogServer(int32_t* flag);
    int CallLogAttach(int tcp, struct LOG_ATTACH_RESULT* result, int32_t* flag);
    void WipePassword();
    bool IndexInUse() const { return m_filterIndex.enabled && m_filterState == 0; }
    int PositionAtEntry(size_t entry);
    // Appends the LSNs of the passing records from the position on, read
    // forward beside the index; onlyLater: those after its last entry.
    int AppendPassingRecords(bool onlyLater);
    int SetStartOfTransForward(const LOGREC_HDR* record, int* eof);
    int SetEndOfTransForward(const LOGREC_HDR* record, int* eof);
    int RequireFilter();
    // A table name through the dictionary; 0 with its failure text.
    int ResolveTableName(const char16_t* name, uint32_t* objectId);

    CVlog* m_pCurrentVlog = nullptr;       // set while attached
    IFileProxy* m_pFileProxy = nullptr;  // reads log and data file pages
    DB* m_pDb = nullptr;                   // first server connection

    // Connecting and attaching.
    std::unique_ptr<DB> m_pPrimary;    // every statement of the reader; m_pDb
    std::unique_ptr<DB> m_pSecondary;  // the column-descriptor queries
    std::unique_ptr<CDBObject> m_pOwnedDictionary;  // m_pDictionary
    std::unique_ptr<IVlogDatabase> m_pVlogDatabase;
    std::unique_ptr<CLogServerProxy> m_pServerProxy;  // m_pFileProxy
    std::unique_ptr<CVlog> m_pOnlineRoot;  // the online log alone; root of the others
    std::unique_ptr<CColDescHash> m_pColDescHash;
    std::string m_serverName;
    std::string m_databaseName;
    std::string m_login;
    std::string m_password;  // from the connect to the attach's procedure call, then wiped
    std::u16string m_schemaFileName;
    int32_t m_schemaFileMode = 0;
    int32_t m_transport = 0;
    int32_t m_internalValue = 0;
    LOG_SUMMARY m_summary{};
    std::unique_ptr<CDBList> m_pDbList;

    int32_t m_noReconstructBlobs = 0;
    int32_t m_browseDirection = 0;
    int32_t m_filterState = 1;

    std::unique_ptr<CVlog> m_pRootVlog;
    std::unique_ptr<CVlog> m_pContextVlog[2];
    std::unique_ptr<CVlog> m_pSideVlog;  // read beside the browsing position
    std::unique_ptr<CVlog> m_pVlog3;     // the row decoders' and script writers' own reads
    int32_t m_context = 0;
    CDBObject* m_pDictionary = nullptr;  // none until a dictionary is loaded

    std::unique_ptr<CFilter> m_pFilter;
    CFilterIndex m_filterIndex;
    int32_t m_userDataOnly = 0;
    std::unique_ptr<CTransDesc> m_pTransDesc;
    int32_t m_keepDescriptors = 0;
    SEARCH_DEPTH m_transSearchDepth;

    SINGLE_TRANS m_singleTrans[2];       // per context; the current one in m_single
    SINGLE_TRANS m_single;
    LSN m_currentOpLsn{};
    LSN m_skipAnchor{};

    int32_t m_startMarkSet = 0;
    LSN m_startMarkLsn{};
    uint64_t m_startMarkPosition = 0;
    int32_t m_endMarkSet = 0;
    LSN m_endMarkLsn{};
    int32_t m_markNext = 0;
    LSN m_startTimeLsn{};
    LSN m_endTimeLsn{};
    SYSTEMTIME m_rangeStart{};
    SYSTEMTIME m_rangeEnd{};

    int32_t m_scanForDbEvents = 0;
    std::unique_ptr<IDbEventAnalyzer> m_pDdlEventLog;
    MsDdlEvent* m_pLastEvent = nullptr;  // the analyser's

    CHandleDecoding m_decoding;  // its decoders read through the connection, proxy and clones above
    int32_t m_captureState = 0;
    std::unique_ptr<CProfiler> m_pProfiler;

    NAV_STATE m_nav;
    int32_t m_protocol = 0;
    int32_t m_ignoreOnlineLog = 0;

    std::unique_ptr<AUDIT_STATE, AuditStateDeleter> m_audit;  // made on first use
    Mutex m_handleLock;       // taken by the auditing path around its base-row table
    std::string m_errorText;  // Sbx_GetErrorTxt's copy
};
