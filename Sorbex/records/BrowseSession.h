// CBrowseSession: the browsing part of a session handle, over its log part:
// the root of the attached virtual log and the clones it is browsed
// through, the filter, the transaction table, positioning, the open
// transactions, the logins and the log summary.
#pragma once

#include <cstdint>
#include <memory>

#include "log/LogSession.h"
#include "log/SorbexRecords.h"
#include "records/browse.h"
#include "records/filter.h"
#include "records/navigation.h"
#include "records/profiler.h"
#include "records/summary.h"
#include "records/transdesc.h"

class CDBObject;

class CBrowseSession : public CLogSession {
public:
    CBrowseSession();
    ~CBrowseSession();

    int32_t GetBrowseDirection() const { return m_browseDirection; }
    int32_t GetFilterState() const { return m_filterState; }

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
    // Writes the header, position, source, transaction fields and length of
    // every record; the event fields, the operation details (rowLocator to
    // endTime), indexCursor and isUserRow only where they apply, over a
    // record the caller cleared.
    int FillLogRecord(const LSN& lsn, const uint8_t* record, LOGREC_HDR* out);
    void SetBrowseDirection(int32_t direction) { m_browseDirection = direction; }
    void ScanForDbEvents(int32_t flag) { m_scanForDbEvents = flag; }
    // The event the last read opened, or none (the analyser's).
    MsDdlEvent* GetLastDbEvent() const { return m_pLastEvent; }
    int SetContext(int32_t context);
    int32_t GetContext() const { return m_context; }
    const char16_t* GetErrFileName() const;
    // The analyser of database events; the handle owns it.
    void SetDbEventAnalyzer(std::unique_ptr<IDbEventAnalyzer> analyzer) { m_pDdlEventLog = std::move(analyzer); }
    static void GetOpcodeName(uint32_t code, char* out) { ::GetOpcodeName(code, out, kOpNameBytes); }
    static void GetContextName(uint32_t code, char* out) { ::GetContextName(code, out, kOpNameBytes); }

    // Transactions.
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
    int IsPastTimeLimit(const LSN& at) const {
        if (m_browseDirection == 0)
            return (m_endTimeLsn.vlfNum != 0 || m_endTimeLsn.blockNum != 0) && CompareLsn(at, m_endTimeLsn) > 0;
        return (m_startTimeLsn.vlfNum != 0 || m_startTimeLsn.blockNum != 0) && CompareLsn(at, m_startTimeLsn) < 0;
    }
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

    // Logins.
    int GetLogin(const LOGREC_HDR* record, CLogin* out);
    int32_t IsLoginInfoAvailable() const { return m_captureState; }
    int ReadCaptureState(char* text, uint32_t capacity);
    // The profiler of the handle's connection; the handle owns it.
    void SetProfiler(std::unique_ptr<CProfiler> profiler);
    CDBObject* GetDictionary() { return m_pDictionary; }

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

    // The logs of the two browsing contexts and the third log, which the
    // script writers run over.
    CVlog* GetContextVlog(int context) { return m_pContextVlog[context != 0 ? 1 : 0].get(); }
    CVlog* GetVlog3() { return m_pVlog3.get(); }

protected:
    // Single-transaction state kept per browsing context.
    struct SINGLE_TRANS {
        int32_t mode = 0;
        XactId xactId{};
        LSN endLsn{};
    };
    int ReadRecord(int* force, LOGREC_HDR* out, const uint8_t** record, LSN* lsn, int* eof);
    // IsPastTimeLimit at the log's position.
    int IsPositionPastTimeLimit();
    // Keeps the transaction table as the walk passes the record and copies
    // the record's transaction fields (uid, begin word, spid, begin time and
    // LSN, name) into out; inline in the walk's step (browse.cpp).
    void TrackRecordTransaction(const uint8_t* record, const LSN& lsn, LOGREC_HDR* out);
    // TrackRecordTransaction for a transaction the table does not hold yet.
    void TrackNewTransaction(const uint8_t* record, const LSN& lsn, LOGREC_HDR* out);
    // The body of FillLogRecord, inline in the walk's step, without the
    // position and source.
    void FillRecord(const LSN& lsn, const uint8_t* record, LOGREC_HDR* out);
    // The position and source of FillLogRecord.
    void PlaceRecord(const LSN& lsn, LOGREC_HDR* out);
    bool IndexInUse() const { return m_filterIndex.enabled && m_filterState == 0; }
    int PositionAtEntry(size_t entry);
    // Appends the LSNs of the passing records from the position on, read
    // forward beside the index; onlyLater: those after its last entry.
    int AppendPassingRecords(bool onlyLater);
    int SetStartOfTransForward(const LOGREC_HDR* record, int* eof);
    int SetEndOfTransForward(const LOGREC_HDR* record, int* eof);
    int RequireFilter();

    LOG_SUMMARY m_summary{};
    int32_t m_browseDirection = 0;
    int32_t m_filterState = 1;

    std::unique_ptr<CVlog> m_pRootVlog;
    std::unique_ptr<CVlog> m_pContextVlog[2];
    std::unique_ptr<CVlog> m_pSideVlog;  // read beside the browsing position
    std::unique_ptr<CVlog> m_pVlog3;     // the row decoders' and script writers' own reads
    int32_t m_context = 0;
    CDBObject* m_pDictionary = nullptr;  // none until a dictionary is loaded
    IObjectNames* m_pObjectNames = nullptr;  // the same dictionary, as browsing reads it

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

    int32_t m_captureState = 0;
    std::unique_ptr<CProfiler> m_pProfiler;

    NAV_STATE m_nav;
};
