// The record filter of a browsing handle and its filter index.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_set>
#include <vector>

#include "CvTypes.h"
#include "log/SorbexRecords.h"

class CDBObject;
class CProfiler;

// A time counts as set when its year, month and day are all non-zero.
inline bool IsTimeSet(const SYSTEMTIME& t) { return t.wYear != 0 && t.wMonth != 0 && t.wDay != 0; }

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
    int FilterRecord(const LOGREC_HDR& record, int* eof) {
        if (!m_acceptsAll) return FilterTestedRecord(record, eof);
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
    int TestRecord(const LOGREC_HDR& record) const;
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
    // m_acceptsAll after a change of a part, the time range or the end.
    void UpdateAcceptsAll() {
        m_acceptsAll = !m_endReached && NoTestApplies() && !m_anyLoginPartActive && !IsTimeSet(m_startTime) &&
                       !IsTimeSet(m_endTime);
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

