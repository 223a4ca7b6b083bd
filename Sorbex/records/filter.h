// The record filter of a browsing handle and its filter index.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_set>
#include <vector>

#include "ByteIo.h"
#include "CvTypes.h"
#include "log/LogFormat.h"
#include "log/PageFormat.h"
#include "log/SorbexRecords.h"

class CDBObject;
class CProfiler;

// A time counts as set when its year, month and day are all non-zero.
inline bool IsTimeSet(const SYSTEMTIME& t) { return t.wYear != 0 && t.wMonth != 0 && t.wDay != 0; }

namespace FilterRows {

inline bool IsRowOperation(uint8_t op) {
    return op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS || op == LOP_MODIFY_ROW || op == LOP_MODIFY_COLUMNS;
}

// The row type of an inserted or deleted row image: a data row (primary,
// forwarded or ghost) or not (a forwarding stub, an index row, a BLOB
// fragment...). A record without a whole row image has no data row.
inline bool CarriesDataRow(const LOGREC_HDR& r) {
    if (r.body == nullptr || r.length <= RawRecord::kFirstElementOffset) return false;
    const uint8_t* body = r.body - RawRecord::kPublicBodyOffset;
    const uint16_t rowLength = ByteIo::GetU16(body + RawRecord::kElementLengthsOffset);
    if (rowLength == 0 || RawRecord::kFirstElementOffset + static_cast<uint32_t>(rowLength) > r.length) return false;
    const uint8_t status = body[RawRecord::kFirstElementOffset + Row::kStatusAOffset];
    if ((status & 0x3F) == 0 && status >= 64) return false;
    const uint8_t type = static_cast<uint8_t>((status & Row::kTypeMask) >> 1);
    return type == Row::kPrimary || type == Row::kForwarded || type == Row::kGhostData;
}

}  // namespace FilterRows

// One login part of the filter: names compared case-insensitively.
struct LOGIN_PART {
    std::list<std::u16string> names;
    int32_t active = 0;
};

class CFilter {
public:
    // Neither is owned; either may be null (no dictionary: every object is
    // unknown; no login source: the login test does not apply).
    CFilter(CDBObject* dictionary, CProfiler* logins);

    // 1 accepted, 0 rejected; eof when the search depth ran out.
    // Inline for a filter with nothing set, which accepts every record and
    // only follows the records' times: an unfiltered walk asks for each.
    // Inline too for a filter of parts alone, without a time limit, login
    // part or end (the collection task's user data of its tables): a
    // filtered walk asks for every record, and the call and the tests of
    // what is not set cost it more than the parts' own tests.
    int FilterRecord(const LOGREC_HDR& record, int* eof) {
        if (!m_acceptsAll) {
            if (!m_partsOnly) return FilterTestedRecord(record, eof);
            *eof = 0;
            const bool timed = IsTimeSet(record.time);
            FollowTime(record, timed);
            if (TestRecord(record)) {
                Matched(record, timed);
                return 1;
            }
            return Missed(record, timed, eof);
        }
        *eof = 0;
        if (IsTimeSet(record.time)) {
            m_lastSeenTime = record.time;
            m_lastMatchTime = record.time;
        } else if (IsTimeSet(m_lastSeenTime)) {
            m_lastMatchTime = m_lastSeenTime;
        }
        m_missCount = 0;
        return 1;
    }

    void AddUid(uint16_t uid);
    void AddSpid(int32_t spid);
    void AddOpcode(int32_t opcode);
    int HasOpcode(int32_t opcode) const { return m_opcodes.count(opcode) != 0; }
    int IsOpcodeActive() const { return m_opcodeActive; }
    void RemoveOpcode(int32_t opcode) { m_opcodes.erase(opcode); }
    void AddTableId(int32_t objectId);
    void AddTableIfActive(int32_t objectId);
    int IsTableSelected(int32_t objectId) const;
    void SetUserDataOnly(int32_t flag) {
        m_userDataOnly = flag;
        UpdateAcceptsAll();
    }
    int32_t SetUserTablesOnly(int32_t flag);
    void SetSearchDepth(uint32_t seconds, uint32_t records);
    void SetTimeRange(const SYSTEMTIME& start, const SYSTEMTIME& end);
    const SYSTEMTIME& GetStartTime() const { return m_startTime; }
    const SYSTEMTIME& GetEndTime() const { return m_endTime; }
    // 1 when the test needs what only a transaction's BEGIN_XACT holds.
    int FiltersByUserOrProcess() const { return m_uidActive || m_spidActive; }

    enum LoginKind { kNtUser = 0, kSqlUser = 1, kAppName = 2, kHostName = 3 };
    void AddLoginName(LoginKind kind, const char16_t* name);
    void SetLoginPartActive(LoginKind kind, int32_t flag);
    const LOGIN_PART& GetLoginPart(LoginKind kind) const { return m_login[kind]; }
    // 1 matched, -1 not matched, 0 not applicable.
    int MatchLogin(const LOGREC_HDR& record);

    uint32_t GetMissCount() const { return m_missCount; }
    int32_t IsEndReached() const { return m_endReached; }

private:
    // FilterRecord for every filter.
    int FilterTestedRecord(const LOGREC_HDR& record, int* eof);
    // Inline: every record of a filtered walk is tested.
    int TestRecord(const LOGREC_HDR& r) const {
        using FilterRows::IsRowOperation;
        if (m_uidActive && m_uids.count(r.uid) == 0) return 0;
        if (m_spidActive && m_spids.count(static_cast<int32_t>(r.spid)) == 0) return 0;
        if (m_opcodeActive && m_opcodes.count(r.opcode) == 0) return 0;
        const bool row = IsRowOperation(r.opcode);
        if (m_userDataOnly) {
            if (r.opcode == LOP_COMMIT_XACT || r.opcode == LOP_ABORT_XACT) return 1;
            if (!row || (r.context != LCX_HEAP && r.context != LCX_CLUSTERED && r.context != LCX_MARK_AS_GHOST))
                return 0;
        }
        if (!row) return 1;
        if (m_userTablesOnly) {
            // Without a dictionary no object is known.
            if (!(r.objectType == 'U' || r.objectType == 'u') && !(r.objectType == 0 && m_tableActive)) return 0;
        }
        // Every part rejects on its own, so the order of the tests is free:
        // the table's (its answer held for a run of one table's rows) goes
        // before the reading of the row image, which the rows of the tables
        // not kept would otherwise pay for.
        if (m_tableActive &&
            !HoldsTable(static_cast<int32_t>(ByteIo::GetU32(r.rowLocator + kRowLocatorObjectIdOffset))))
            return 0;
        if (m_userDataOnly && (r.opcode == LOP_INSERT_ROWS || r.opcode == LOP_DELETE_ROWS) &&
            !FilterRows::CarriesDataRow(r))
            return 0;
        return 1;
    }
    // A tested record's time is the last seen, and the last match's until
    // a record matches.
    void FollowTime(const LOGREC_HDR& r, bool timed) {
        if (!timed) return;
        m_lastSeenTime = r.time;
        if (!IsTimeSet(m_lastMatchTime)) m_lastMatchTime = r.time;
    }
    // A matched record's time, or the last seen for one without, is the
    // last match's.
    void Matched(const LOGREC_HDR& r, bool timed) {
        if (timed) {
            m_lastMatchTime = r.time;
        } else if (IsTimeSet(m_lastSeenTime)) {
            m_lastMatchTime = m_lastSeenTime;
        }
        m_missCount = 0;
    }
    // 0; a miss past the search depth's record count and seconds ends the
    // filter.
    int Missed(const LOGREC_HDR& r, bool timed, int* eof) {
        ++m_missCount;
        if (m_depthSeconds != 0 && m_depthCount != 0 && m_missCount > m_depthCount && timed &&
            IsTimeSet(m_lastMatchTime))
            EndIfPastDepth(r, eof);
        return 0;
    }
    void EndIfPastDepth(const LOGREC_HDR& r, int* eof);
    // True when no part of TestRecord is set, so that it accepts every record.
    bool NoTestApplies() const {
        return !(m_uidActive | m_spidActive | m_opcodeActive | m_tableActive | m_userDataOnly | m_userTablesOnly);
    }
    // A walk meets one table's rows in runs: the last answer stands until
    // the id changes or a table is added (inline: every row asks).
    bool HoldsTable(int32_t objectId) const {
        if (m_lastTableKnown && m_lastTableId == objectId) return m_lastTableHeld;
        return LookUpTable(objectId);
    }
    bool LookUpTable(int32_t objectId) const;
    bool AnyLoginPartActive() const { return m_anyLoginPartActive; }
    // m_acceptsAll and m_partsOnly after a change of a part, the time range or the end.
    void UpdateAcceptsAll() {
        m_partsOnly = !m_endReached && !m_anyLoginPartActive && !IsTimeSet(m_startTime) && !IsTimeSet(m_endTime);
        m_acceptsAll = m_partsOnly && NoTestApplies();
    }

    std::unordered_set<uint16_t> m_uids;
    int32_t m_uidActive = 0;
    std::unordered_set<int32_t> m_spids;
    int32_t m_spidActive = 0;
    std::unordered_set<int32_t> m_opcodes;
    int32_t m_opcodeActive = 0;
    std::unordered_set<int32_t> m_tables;
    int32_t m_tableActive = 0;
    // HoldsTable's last answer; an added table clears it.
    mutable int32_t m_lastTableId = 0;
    mutable bool m_lastTableHeld = false;
    mutable bool m_lastTableKnown = false;
    LOGIN_PART m_login[4];
    // Whether one of them is active: every record that passes asks.
    bool m_anyLoginPartActive = false;
    CDBObject* m_dictionary;
    CProfiler* m_logins;
    SYSTEMTIME m_lastMatchTime{};
    SYSTEMTIME m_lastSeenTime{};
    uint32_t m_missCount = 0;
    uint32_t m_depthSeconds = 0;
    uint32_t m_depthCount = 0;
    int32_t m_endReached = 0;
    int32_t m_userDataOnly = 0;
    int32_t m_userTablesOnly = 0;
    SYSTEMTIME m_startTime{};
    SYSTEMTIME m_endTime{};
    // No part, time limit or end is set: FilterRecord accepts every record
    // without a test.
    bool m_acceptsAll = true;
    // Neither a time limit, a login part nor the end is set: FilterRecord
    // tests the parts inline.
    bool m_partsOnly = true;
};

// The LSNs of the records that passed the filter, in log order.
class CFilterIndex {
public:
    void Add(const LSN& lsn);
    void Clear();
    // The next entry (forward) or the previous (backward); false at the end.
    bool Next(LSN* lsn);
    bool Prev(LSN* lsn);
    // Makes the entry equal to the LSN the cursor: 1, or 0 leaving it.
    int Find(const LSN& lsn);
    void Rewind() { m_cursor = m_entries.empty() ? -1 : 0; }
    void SetCursor(int64_t cursor) { m_cursor = cursor; }
    int64_t GetCursor() const { return m_cursor; }
    size_t Count() const { return m_entries.size(); }
    const LSN& At(size_t i) const { return m_entries[i]; }

    int32_t enabled = 0;
    int32_t savedEnabled = 0;

private:
    std::vector<LSN> m_entries;
    int64_t m_cursor = -1;  // -1: before the first entry
};

