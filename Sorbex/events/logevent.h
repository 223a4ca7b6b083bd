// Two small readers over the virtual log: LogEventReader, the private
// cursor of the database-event analysis (position at an LSN, read on, read
// one committed transaction from its start to its end), and the record and
// statistics of the load analysis (Sbx_LoadAnalysis), which scans the log
// once and counts operations by kind, the busiest user tables and the
// longest transactions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "log/SorbexRecords.h"

class CVlog;

class LogEventReader {
public:
    LogEventReader() = default;
    // Keeps the log and the LSN it stands at. 1.
    int Attach(CVlog* log);
    // 1, or -1 after logging the LSN.
    int SetPosition(const LSN& lsn);
    // 1 with a record (valid until the log's next read), 0 at the end, -1.
    int GetNextRecord(const uint8_t** record, LSN* lsn);
    // Positions at the begin of the transaction that holds the LSN: 1; -2
    // when it did not commit (aborted, or its end lies past the log); -1.
    int SetTransaction(const LSN& lsn, const XactId& id);
    // The next record of the transaction but its BEGIN_XACT: 1; 0 at its
    // COMMIT_XACT or ABORT_XACT; -1.
    int getNextTransRecord(const uint8_t** record, LSN* lsn);
    // Back at the attach LSN: 1 or -1.
    int RestorePosition();
    CVlog* GetLog() const { return m_log; }

private:
    CVlog* m_log = nullptr;  // not owned
    LSN m_attachLsn{};
    XactId m_xact{};
};

// The analysis record of Sbx_LoadAnalysis, zeroed whole before it is
// filled. Its pointers are 8 bytes, as in LOGREC_HDR; the numbers keep the
// order and widths of the 32-bit record.
constexpr uint32_t kAnalysisEntries = 5;
constexpr uint32_t kAnalysisLsnChars = 99;

struct SBX_ANALYSIS_XACT {
    uint32_t durationMs;
    char16_t commitLsn[kAnalysisLsnChars + 1];  // "%08x:%08x:%04x"
    const char16_t* userName;                   // the dictionary's
};
struct SBX_ANALYSIS_TABLE {
    const char16_t* tableName;  // the dictionary's
    uint32_t inserts;
    uint32_t deletes;
    uint32_t modifications;
};
struct SBX_ANALYSIS {
    uint32_t userDataOps;      // INSERT_ROWS, DELETE_ROWS, MODIFY_ROW, MODIFY_COLUMNS on user tables
    uint32_t otherOps;         // every other record but COMMIT_XACT and those counted below
    uint32_t inserts;
    uint32_t deletes;
    uint32_t modifications;
    uint32_t sysobjectsDeletes;  // also counted in otherOps
    uint32_t deleteSplits;
    uint32_t aborts;
    SBX_ANALYSIS_XACT longest[kAnalysisEntries];  // longest first
    SBX_ANALYSIS_TABLE busiest[kAnalysisEntries];  // most operations first
};
static_assert(offsetof(SBX_ANALYSIS, aborts) == 28 && offsetof(SBX_ANALYSIS, longest) == 32, "analysis layout");
static_assert(offsetof(SBX_ANALYSIS_XACT, commitLsn) == 4 && offsetof(SBX_ANALYSIS_XACT, userName) == 208 &&
                  sizeof(SBX_ANALYSIS_XACT) == 216, "analysis layout");
static_assert(sizeof(SBX_ANALYSIS_TABLE) == 24 && offsetof(SBX_ANALYSIS, busiest) == 32 + 5 * 216 &&
                  sizeof(SBX_ANALYSIS) == 32 + 5 * 216 + 5 * 24, "analysis layout");

// The statistics of the load analysis. Their blocks come from the named
// pools TheTblStatsPool and TheTimeStatsPool.
constexpr uint32_t kTblStatsBlockSize = 40;
constexpr uint32_t kTimeStatsBlockSize = 224;

// One user table's counts.
class CTblStat {
public:
    CTblStat(uint32_t objectId, const char16_t* name) : m_objectId(objectId), m_name(name) {}
    virtual ~CTblStat() = default;
    CTblStat(const CTblStat&) = delete;
    CTblStat& operator=(const CTblStat&) = delete;
    // From TheTblStatsPool; null when the pool has no block.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* p);

    uint32_t m_objectId;
    const char16_t* m_name;  // the dictionary's
    uint32_t m_inserts = 0;
    uint32_t m_modifies = 0;
    uint32_t m_deletes = 0;
    uint32_t m_total = 0;
};

// One long transaction.
class CTimeStat {
public:
    static constexpr uint32_t kLsnChars = 100;
    // The commit LSN as "%08x:%08x:%04x" wide text.
    CTimeStat(uint32_t durationMs, const LSN& commitLsn, const char16_t* userName);
    virtual ~CTimeStat() = default;
    CTimeStat(const CTimeStat&) = delete;
    CTimeStat& operator=(const CTimeStat&) = delete;
    // From TheTimeStatsPool; null when the pool has no block.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* p);

    uint32_t m_durationMs;
    char16_t m_commitLsn[kLsnChars];
    const char16_t* m_userName;  // the dictionary's
};

// The five busiest tables in ascending order of their totals; the
// statistics belong to the map.
class CTblStatList {
public:
    static constexpr size_t kKept = kAnalysisEntries;
    // Taken unless the list is full and its smallest total is not below the
    // table's; placed before the first entry of a greater total, and a list
    // grown past five drops its smallest.
    void Offer(CTblStat* stat);
    // The busiest remaining table, removed; null when none is left.
    CTblStat* PopTail();
    size_t Count() const { return m_entries.size(); }
    void Clear() { m_entries.clear(); }

private:
    std::vector<CTblStat*> m_entries;  // ascending
};

// The five longest transactions in ascending order of duration; the list
// owns them.
class CTimeStatList {
public:
    static constexpr size_t kKept = kAnalysisEntries;
    CTimeStatList() = default;
    ~CTimeStatList() { Clear(); }
    CTimeStatList(const CTimeStatList&) = delete;
    CTimeStatList& operator=(const CTimeStatList&) = delete;
    // 1; 0 with "new on CTimeStat returned NULL" when the pool has no block.
    // A transaction no longer than the shortest of a full list is dropped.
    int Add(uint32_t durationMs, const LSN& commitLsn, const char16_t* userName);
    // The longest remaining transaction, removed; the caller deletes it.
    CTimeStat* PopTail();
    size_t Count() const { return m_entries.size(); }
    void Clear();

private:
    std::vector<CTimeStat*> m_entries;  // ascending
};

// The statistics set of a handle: every user table's counts by object id,
// the busiest tables and the longest transactions.
class CTblStatMap {
public:
    static constexpr size_t kBuckets = 1001;
    CTblStatMap();
    ~CTblStatMap() { Clear(); }
    CTblStatMap(const CTblStatMap&) = delete;
    CTblStatMap& operator=(const CTblStatMap&) = delete;
    // kind: 'I' insert, 'D' delete, any other letter a modify. 1; 0 with
    // "new CTblStat returned NULL" when the pool has no block.
    int Add(uint32_t objectId, const char16_t* name, char kind);
    // Offers every table, in the order of their object ids, to the
    // busiest-tables list. 1.
    int Walk();
    CTblStatList& Busiest() { return m_busiest; }
    CTimeStatList& Longest() { return m_longest; }
    size_t Count() const { return m_tables.size(); }
    // Deletes every table's and transaction's statistics and empties the
    // map and both lists.
    void Clear();

private:
    struct Hash {
        size_t operator()(uint32_t key) const;
    };
    std::unordered_map<uint32_t, CTblStat*, Hash> m_tables;
    CTblStatList m_busiest;
    CTimeStatList m_longest;
};

// Whole seconds from begin to end (negative when end is earlier).
int64_t SecondsBetween(const SYSTEMTIME& begin, const SYSTEMTIME& end);
