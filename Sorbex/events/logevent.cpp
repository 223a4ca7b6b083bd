#include "events/logevent.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "events/EventSession.h"
#include "CvFormat.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "records/browse.h"
#include "rows/dbobject.h"
#include "records/filter.h"
#include "log/logblock.h"
#include "records/transdesc.h"
#include "log/vlog.h"

int LogEventReader::Attach(CVlog* log) {
    m_log = log;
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

int LogEventReader::GetNextRecord(const uint8_t** record, LSN* lsn) {
    *record = nullptr;
    if (m_log == nullptr || !m_log->GetNextRecord(record, lsn)) {
        SbxLog(LogError, "DB event discovery failure.  Failed getting next record from log.");
        return -1;
    }
    return *record != nullptr ? 1 : 0;
}

int LogEventReader::SetTransaction(const LSN& lsn, const XactId& id) {
    m_xact = id;
    if (m_log == nullptr || !m_log->SetPosition(lsn)) {
        SbxLog(LogError, "DB event discovery FindTransEnd failure.  Failed positioning the log");
        return -1;
    }
    CSearch search;
    search.SetVlog(m_log);
    SEARCH_REQUEST request;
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

int LogEventReader::getNextTransRecord(const uint8_t** record, LSN* lsn) {
    for (;;) {
        *record = nullptr;
        if (m_log == nullptr || !m_log->GetNextRecord(record, lsn)) {
            SbxLog(LogError, "DB event discovery failure.  Failed getting next transaction record from log.");
            return -1;
        }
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

void CTblStat::Add(uint32_t objectId, const char16_t* name, char kind) {
    SBX_ANALYSIS_TABLE& t = m_tables[objectId];
    t.tableName = name;
    if (kind == 'I') ++t.inserts;
    else if (kind == 'D') ++t.deletes;
    else ++t.modifications;
}

std::vector<SBX_ANALYSIS_TABLE> CTblStat::Busiest(size_t count) const {
    std::vector<std::pair<uint32_t, SBX_ANALYSIS_TABLE>> all(m_tables.begin(), m_tables.end());
    auto total = [](const SBX_ANALYSIS_TABLE& t) {
        return static_cast<uint64_t>(t.inserts) + t.deletes + t.modifications;
    };
    std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) { return total(a.second) > total(b.second); });
    std::vector<SBX_ANALYSIS_TABLE> out;
    for (size_t i = 0; i < all.size() && i < count; ++i) out.push_back(all[i].second);
    return out;
}

void CTimeStat::Add(const SBX_ANALYSIS_XACT& entry) {
    if (m_capacity == 0) return;
    if (m_entries.size() >= m_capacity && entry.durationMs <= m_entries.back().durationMs) return;
    auto at = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const SBX_ANALYSIS_XACT& e) { return entry.durationMs > e.durationMs; });
    m_entries.insert(at, entry);
    if (m_entries.size() > m_capacity) m_entries.pop_back();
}

namespace {

// Days from 1601-01-01 (the Win32 epoch) to the date.
int64_t DayNumber(int year, int month, int day) {
    static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    if (month < 1 || month > 12) month = 1;
    const int64_t y = year - 1601;
    int64_t days = y * 365 + y / 4 - y / 100 + y / 400 + kBefore[month - 1] + day - 1;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (leap && month > 2) ++days;
    return days;
}

int CompareTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    const uint16_t x[] = {a.wYear, a.wMonth, a.wDay, a.wHour, a.wMinute, a.wSecond, a.wMilliseconds};
    const uint16_t y[] = {b.wYear, b.wMonth, b.wDay, b.wHour, b.wMinute, b.wSecond, b.wMilliseconds};
    for (size_t i = 0; i < sizeof x / sizeof x[0]; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

}  // namespace

int64_t SecondsBetween(const SYSTEMTIME& begin, const SYSTEMTIME& end) {
    auto seconds = [](const SYSTEMTIME& t) {
        return DayNumber(t.wYear, t.wMonth, t.wDay) * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
    };
    return seconds(end) - seconds(begin);
}

int CEventSession::LoadAnalysis(SBX_ANALYSIS* out) {
    std::memset(out, 0, sizeof(*out));
    if (m_pCurrentVlog == nullptr) {
        RefuseNotAttached();
        return 0;
    }
    CTblStat tables;
    CTimeStat transactions(kAnalysisEntries);
    CVlog& log = *m_pCurrentVlog;
    const LSN noted = log.GetPosition();
    if (!(IsTimeSet(m_rangeStart) ? log.SetTimePosition(m_rangeStart) : log.Rewind())) return 0;
    const int32_t direction = m_browseDirection;
    const int32_t scanning = m_scanForDbEvents;
    MsDdlEvent* const lastEvent = m_pLastEvent;
    m_browseDirection = 0;
    // The scan reports no events: the caller's current event stays.
    m_scanForDbEvents = 0;
    auto restore = [&]() {
        m_browseDirection = direction;
        m_scanForDbEvents = scanning;
        m_pLastEvent = lastEvent;
        if (IsNullLsn(noted)) log.Rewind();
        else log.SetPosition(noted);
    };
    uint32_t sysobjectsId = 0;
    char type = 0;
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
            if (endSet && CompareTime(record.time, m_rangeEnd) > 0) break;
            if (IsTimeSet(begin)) {
                SBX_ANALYSIS_XACT entry{};
                const int64_t seconds = SecondsBetween(begin, record.time);
                entry.durationMs = seconds > 0 ? static_cast<uint32_t>(std::min<int64_t>(seconds * 1000, UINT32_MAX)) : 0;
                const char* lsn = LsnToString(record.lsn);
                for (size_t i = 0; lsn[i] != 0 && i < kAnalysisLsnChars; ++i)
                    entry.commitLsn[i] = static_cast<char16_t>(lsn[i]);
                entry.userName = m_pDictionary->GetUidName(record.uid);
                transactions.Add(entry);
            }
            continue;
        }
        if (op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS || op == LOP_MODIFY_ROW || op == LOP_MODIFY_COLUMNS) {
            uint32_t objectId = 0;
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
                tables.Add(objectId, name, kind);
                continue;
            }
            ++out->otherOps;
            if (op == LOP_DELETE_ROWS && objectId == sysobjectsId) ++out->sysobjectsDeletes;
            continue;
        }
        if (op == LOP_DELETE_SPLIT) ++out->deleteSplits;
        else if (op == LOP_ABORT_XACT) ++out->aborts;
        else ++out->otherOps;
    }
    const std::vector<SBX_ANALYSIS_XACT>& longest = transactions.Entries();
    for (size_t i = 0; i < longest.size() && i < kAnalysisEntries; ++i) out->longest[i] = longest[i];
    const std::vector<SBX_ANALYSIS_TABLE> busiest = tables.Busiest(kAnalysisEntries);
    for (size_t i = 0; i < busiest.size(); ++i) out->busiest[i] = busiest[i];
    restore();
    return 1;
}
