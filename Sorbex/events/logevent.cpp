/*
 * Reads one transaction's records out of the log for the event classes, and builds a statistical
 * summary of the log for a session. The reader remembers where the log stood, finds the
 * transaction's commit, goes back to its beginning and then hands out its records one at a time,
 * so a transaction must be set before its records are asked for. The summary scans the log once,
 * counting row operations per user table and timing committed transactions. Pooled entries hold
 * these figures, and short ascending lists keep the largest, which are popped from the tail. Both
 * parts move the shared log position and provide a way to put it back.
 */
#include "events/logevent.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "events/EventSession.h"
#include "CvFormat.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "records/browse.h"
#include "rows/dbobject.h"
#include "records/filter.h"
#include "log/logblock.h"
#include "records/transdesc.h"
#include "log/vlog.h"

int LogEventReader::Attach(CVlog* log) {
    m_log = log;
    // Kept so that RestorePosition can return here after the reader has moved the log; attaching
    // again replaces it.
    m_attachLsn = log != nullptr ? log->GetPosition() : LSN{};
    return 1;
}

int LogEventReader::SetPosition(const LSN& lsn) {
    if (m_log == nullptr || !m_log->SetPosition(lsn)) {
        SbxLog(LogError, "DB event discovery failure.  Failed positioning the log at lsn %s", LsnToString(lsn));
        return -1;
    }
    return 1;
}

// Returns 1 with a record, 0 at the end of the log with *record null, and -1 when the read fails.
int LogEventReader::GetNextRecord(const uint8_t** record, LSN* lsn) {
    *record = nullptr;
    if (m_log == nullptr || !m_log->GetNextRecord(record, lsn)) {
        SbxLog(LogError, "DB event discovery failure.  Failed getting next record from log.");
        return -1;
    }
    return *record != nullptr ? 1 : 0;
}

// Leaves the log at the start of the transaction, ready for getNextTransRecord. Returns 1 when it
// committed, -2 when its end is not in the log or is not a commit, and -1 on a failure. The log
// has usually moved by the time it fails, so the caller has to restore the position whatever the
// result.
int LogEventReader::SetTransaction(const LSN& lsn, const XactId& id) {
    m_xact = id;
    if (m_log == nullptr || !m_log->SetPosition(lsn)) {
        SbxLog(LogError, "DB event discovery FindTransEnd failure.  Failed positioning the log");
        return -1;
    }
    CSearch search;
    search.SetVlog(m_log);
    SEARCH_REQUEST request;
    // The search takes the transaction id as its key and fills in the kind of end and the LSN of
    // the beginning, both used below.
    request.key = id;
    int eof = 0;
    if (!search.FindTransEnd(request, &eof)) {
        SbxLog(LogError,
               "DB event discovery FindTransEnd failure.  Failed positioning the log at the start of transaction %s",
               XactIdToString(id));
        return -1;
    }
    if (eof || request.endKind != LOP_COMMIT_XACT) return -2;
    if (!m_log->SetPosition(request.beginLsn)) {
        SbxLog(LogError,
               "DB event discovery SetLogPosition failure.  Failed positioning the log at the start of transaction %s",
               XactIdToString(id));
        return -1;
    }
    return 1;
}

// Transactions interleave in the log, so records are skipped until one carries the id kept by
// SetTransaction. Returns 1 with a row or other inner record, 0 at the commit or abort, and -1 on
// failure. On 0, *record still points at the ending record, so callers must go by the result and
// not by the pointer.
int LogEventReader::getNextTransRecord(const uint8_t** record, LSN* lsn) {
    for (;;) {
        *record = nullptr;
        if (m_log == nullptr || !m_log->GetNextRecord(record, lsn)) {
            SbxLog(LogError, "DB event discovery failure.  Failed getting next transaction record from log.");
            return -1;
        }
        // The end of the log is an error here, unlike in GetNextRecord, because the transaction's
        // own end should have come first.
        if (*record == nullptr) {
            SbxSetLastErrorMsg(CvFormat("Db event discovery failure.  Unexpected end of log seen.  Log records are "
                                        "needed until the end of transaction %s to read this ddl statement.",
                                        XactIdToString(m_xact))
                                   .c_str());
            return -1;
        }
        const XactId id = RecordXactId(*record);
        if (id.low != m_xact.low || id.high != m_xact.high) continue;
        const uint8_t op = RecordOpcode(*record);
        if (op == LOP_BEGIN_XACT) continue;
        if (op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT) return 0;
        return 1;
    }
}

int LogEventReader::RestorePosition() {
    if (m_log == nullptr || !m_log->SetPosition(m_attachLsn)) {
        SbxLog(LogError, "DB event discovery failure.  Error resetting log to its original lsn %s",
               LsnToString(m_attachLsn));
        return -1;
    }
    return 1;
}

static_assert(sizeof(CTblStat) <= kTblStatsBlockSize, "a CTblStat fits a block of TheTblStatsPool");
static_assert(sizeof(CTimeStat) <= kTimeStatsBlockSize, "a CTimeStat fits a block of TheTimeStatsPool");

// Being noexcept, this may return null, and the new expression then yields null without running
// the constructor. That is why callers test the result instead of catching an exception. The size
// test refuses an object larger than a pool block.
void* CTblStat::operator new(size_t size) noexcept {
    if (size > static_cast<size_t>(TheTblStatsPool.GetBufSiz())) return nullptr;
    return TheTblStatsPool.getBuf();
}
void CTblStat::operator delete(void* p) {
    if (p != nullptr) TheTblStatsPool.freeBuf(p);
}

CTimeStat::CTimeStat(uint32_t durationMs, const LSN& commitLsn, const char16_t* userName)
    : m_durationMs(durationMs), m_commitLsn{}, m_userName(userName) {
    const char* text = LsnToString(commitLsn);
    // Widens the text character by character and stops one short of the array; the zeros set in
    // the initializer list end the string.
    for (uint32_t i = 0; text[i] != 0 && i + 1 < kLsnChars; ++i) m_commitLsn[i] = static_cast<char16_t>(text[i]);
}
void* CTimeStat::operator new(size_t size) noexcept {
    if (size > static_cast<size_t>(TheTimeStatsPool.GetBufSiz())) return nullptr;
    return TheTimeStatsPool.getBuf();
}
void CTimeStat::operator delete(void* p) {
    if (p != nullptr) TheTimeStatsPool.freeBuf(p);
}

// Keeps the kKept largest totals in ascending order. With a full list of 3, 5, 9, an offered 5
// goes in before the 9, giving 3, 5, 5, 9, and the 3 drops out; an offered 3 is refused. The
// dropped entry is not deleted, because CTblStatMap owns it.
void CTblStatList::Offer(CTblStat* stat) {
    if (m_entries.size() >= kKept && m_entries.front()->m_total >= stat->m_total) return;
    auto at = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const CTblStat* e) { return e->m_total > stat->m_total; });
    m_entries.insert(at, stat);
    if (m_entries.size() > kKept) m_entries.erase(m_entries.begin());
}

CTblStat* CTblStatList::PopTail() {
    if (m_entries.empty()) return nullptr;
    CTblStat* last = m_entries.back();
    m_entries.pop_back();
    return last;
}

int CTimeStatList::Add(uint32_t durationMs, const LSN& commitLsn, const char16_t* userName) {
    // Tested before anything is allocated. A duration too short for a full list is not an error,
    // so the result is 1, and on a tie the earlier transaction stays.
    if (m_entries.size() >= kKept && m_entries.front()->m_durationMs >= durationMs) return 1;
    CTimeStat* stat = new CTimeStat(durationMs, commitLsn, userName);
    if (stat == nullptr) {
        SbxSetLastErrorMsg("new on CTimeStat returned NULL");
        return 0;
    }
    auto at = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const CTimeStat* e) { return e->m_durationMs > durationMs; });
    m_entries.insert(at, stat);
    if (m_entries.size() > kKept) {
        // Unlike CTblStatList, this list owns its entries, so the one pushed out goes back to the
        // pool here.
        delete m_entries.front();
        m_entries.erase(m_entries.begin());
    }
    return 1;
}

// Passes ownership of the longest remaining entry to the caller, who must delete it.
CTimeStat* CTimeStatList::PopTail() {
    if (m_entries.empty()) return nullptr;
    CTimeStat* last = m_entries.back();
    m_entries.pop_back();
    return last;
}

void CTimeStatList::Clear() {
    for (CTimeStat* e : m_entries) delete e;
    m_entries.clear();
}

size_t CTblStatMap::Hash::operator()(uint32_t key) const { return HashKey(key); }

CTblStatMap::CTblStatMap() : m_tables(kBuckets) {}

int CTblStatMap::Add(uint32_t objectId, const char16_t* name, char kind) {
    // Indexing creates a null slot for a new table, and the reference lets the new entry be stored
    // straight into it.
    CTblStat*& stat = m_tables[objectId];
    if (stat == nullptr) {
        stat = new CTblStat(objectId, name);
        if (stat == nullptr) {
            // Takes the empty slot out again, since Walk and Add's counting rely on every stored
            // pointer being non-null.
            m_tables.erase(objectId);
            SbxSetLastErrorMsg("new CTblStat returned NULL");
            return 0;
        }
    }
    if (kind == 'I') ++stat->m_inserts;
    else if (kind == 'D') ++stat->m_deletes;
    else ++stat->m_modifies;
    ++stat->m_total;
    return 1;
}

int CTblStatMap::Walk() {
    std::vector<CTblStat*> all;
    all.reserve(m_tables.size());
    for (const auto& entry : m_tables) all.push_back(entry.second);
    // The map's own order depends on hashing. Sorting by object id first makes tables with equal
    // totals come out the same way on every run.
    std::sort(all.begin(), all.end(), [](const CTblStat* a, const CTblStat* b) { return a->m_objectId < b->m_objectId; });
    m_busiest.Clear();
    for (CTblStat* stat : all) m_busiest.Offer(stat);
    return 1;
}

void CTblStatMap::Clear() {
    // The busiest list points at entries of the map, so it is emptied before they are deleted.
    m_busiest.Clear();
    m_longest.Clear();
    for (auto& entry : m_tables) delete entry.second;
    m_tables.clear();
}

namespace {

// Days from 1601-01-01 (the Win32 epoch) to the date.
int64_t DayNumber(int year, int month, int day) {
    static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    if (month < 1 || month > 12) month = 1;
    const int64_t y = year - 1601;
    // Adds a day for each leap year already completed, then the days before the month. For
    // 2000-03-01, y is 399: 145635 + 99 - 3 + 0 + 59 + 1 - 1 = 145790, and the leap day of 2000
    // itself makes it 145791.
    int64_t days = y * 365 + y / 4 - y / 100 + y / 400 + kBefore[month - 1] + day - 1;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (leap && month > 2) ++days;
    return days;
}

int CompareTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    // Fields run from most to least significant, so the first difference decides. The day of the
    // week is left out because it says nothing about order.
    const uint16_t x[] = {a.wYear, a.wMonth, a.wDay, a.wHour, a.wMinute, a.wSecond, a.wMilliseconds};
    const uint16_t y[] = {b.wYear, b.wMonth, b.wDay, b.wHour, b.wMinute, b.wSecond, b.wMilliseconds};
    for (size_t i = 0; i < sizeof x / sizeof x[0]; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

}  // namespace

// Milliseconds are ignored, so 10:00:00.900 to 10:00:01.100 counts as one second. The result is
// negative when end precedes begin.
int64_t SecondsBetween(const SYSTEMTIME& begin, const SYSTEMTIME& end) {
    auto seconds = [](const SYSTEMTIME& t) {
        return DayNumber(t.wYear, t.wMonth, t.wDay) * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
    };
    return seconds(end) - seconds(begin);
}

int CEventSession::LoadAnalysis(SBX_ANALYSIS* out) {
    // Cleared before the attachment test, so a refused call also leaves zeros; unused result
    // entries rely on this too.
    std::memset(out, 0, sizeof(*out));
    if (m_pCurrentVlog == nullptr) {
        RefuseNotAttached();
        return 0;
    }
    CTblStatMap& stats = m_tblStats;
    stats.Clear();
    CVlog& log = *m_pCurrentVlog;
    const LSN noted = log.GetPosition();
    if (!(IsTimeSet(m_rangeStart) ? log.SetTimePosition(m_rangeStart) : log.Rewind())) return 0;
    const int32_t direction = m_browseDirection;
    const int32_t scanning = m_scanForDbEvents;
    MsDdlEvent* const lastEvent = m_pLastEvent;
    m_browseDirection = 0;
    // The scan reports no events: the caller's current event stays.
    m_scanForDbEvents = 0;
    // Run on success and on failures from here on. It frees the statistics, so results must be
    // copied to out first.
    auto restore = [&]() {
        stats.Clear();
        m_browseDirection = direction;
        m_scanForDbEvents = scanning;
        m_pLastEvent = lastEvent;
        // A null LSN is no place to return to, so the log is rewound instead.
        if (IsNullLsn(noted)) log.Rewind();
        else log.SetPosition(noted);
    };
    uint32_t sysobjectsId = 0;
    char type = 0;
    // Tries the name within the session's database first, then without a database. The id is
    // needed to recognise deletes of sysobjects rows below.
    if (m_pDictionary == nullptr ||
        (!m_pDictionary->GetObjectIdByName(m_databaseName.c_str(), u"sysobjects", &sysobjectsId, &type) &&
         !m_pDictionary->FindObjectIdByName(u"sysobjects", &sysobjectsId))) {
        SbxSetLastErrorMsg("Failed to obtain object id for sysobjects table");
        restore();
        return 0;
    }
    const bool endSet = IsTimeSet(m_rangeEnd);
    for (;;) {
        LOGREC_HDR record;
        SYSTEMTIME begin{};
        int eof = 0;
        if (!GetNextLogRecord(&record, 1, &eof, &begin)) {
            restore();
            return 0;
        }
        if (eof) break;
        const uint8_t op = record.opcode;
        if (op == LOP_COMMIT_XACT) {
            // A commit at exactly the end time still counts; the first later one ends the whole
            // scan.
            if (endSet && CompareTime(record.time, m_rangeEnd) > 0) break;
            if (IsTimeSet(begin)) {
                const int64_t seconds = SecondsBetween(begin, record.time);
                const uint32_t durationMs =
                    seconds > 0 ? static_cast<uint32_t>(std::min<int64_t>(seconds * 1000, UINT32_MAX)) : 0;
                if (!stats.Longest().Add(durationMs, record.lsn, m_pDictionary->GetUidName(record.uid))) {
                    restore();
                    return 0;
                }
            }
            continue;
        }
        if (op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS || op == LOP_MODIFY_ROW || op == LOP_MODIFY_COLUMNS) {
            uint32_t objectId = 0;
            // Copied bytewise because the locator is a byte buffer with no promise of alignment
            // for a 32-bit read.
            std::memcpy(&objectId, record.rowLocator + kRowLocatorObjectIdOffset, sizeof objectId);
            char objectType = 0;
            int found = 0;
            const char16_t* name = m_pDictionary->GetObjectName(objectId, &objectType, &found);
            if (found && (objectType == 'U' || objectType == 'u')) {
                ++out->userDataOps;
                const char kind = op == LOP_INSERT_ROWS ? 'I' : op == LOP_DELETE_ROWS ? 'D' : 'M';
                if (kind == 'I') ++out->inserts;
                else if (kind == 'D') ++out->deletes;
                else ++out->modifications;
                if (!stats.Add(objectId, name, kind)) {
                    restore();
                    return 0;
                }
                continue;
            }
            ++out->otherOps;
            // Such a delete is counted twice on purpose of the totals: once among the other
            // operations and once by itself.
            if (op == LOP_DELETE_ROWS && objectId == sysobjectsId) ++out->sysobjectsDeletes;
            continue;
        }
        if (op == LOP_DELETE_SPLIT) ++out->deleteSplits;
        else if (op == LOP_ABORT_XACT) ++out->aborts;
        else ++out->otherOps;
    }
    // Longest and busiest first.
    for (size_t i = 0; i < kAnalysisEntries; ++i) {
        // The unique_ptr takes over the popped entry and returns it to the pool at the end of the
        // pass.
        std::unique_ptr<CTimeStat> longest(stats.Longest().PopTail());
        if (!longest) break;
        SBX_ANALYSIS_XACT& entry = out->longest[i];
        entry.durationMs = longest->m_durationMs;
        for (size_t c = 0; c < kAnalysisLsnChars && longest->m_commitLsn[c] != 0; ++c)
            entry.commitLsn[c] = longest->m_commitLsn[c];
        entry.userName = longest->m_userName;
    }
    stats.Walk();
    for (size_t i = 0; i < kAnalysisEntries; ++i) {
        // A plain pointer, since the map still owns the entry until restore clears it.
        const CTblStat* busiest = stats.Busiest().PopTail();
        if (busiest == nullptr) break;
        out->busiest[i] = SBX_ANALYSIS_TABLE{busiest->m_name, busiest->m_inserts, busiest->m_deletes,
                                             busiest->m_modifies};
    }
    restore();
    return 1;
}
