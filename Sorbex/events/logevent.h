// Two small readers over the virtual log: LogEventReader, the private
// cursor of the database-event analysis (position at an LSN, read on, read
// one committed transaction from its start to its end), and the record and
// statistics of the load analysis (Sbx_LoadAnalysis), which scans the log
// once and counts operations by kind, the busiest user tables and the
// longest transactions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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

// Operations per user table, walked with the busiest first.
class CTblStat {
public:
    // kind: 'I', 'D' or 'M'.
    void Add(uint32_t objectId, const char16_t* name, char kind);
    // The `count` tables with most operations, most first (ties by id).
    std::vector<SBX_ANALYSIS_TABLE> Busiest(size_t count) const;
    void Clear() { m_tables.clear(); }

private:
    std::map<uint32_t, SBX_ANALYSIS_TABLE> m_tables;
};

// The longest transactions, longest first; keeps at most `capacity`.
class CTimeStat {
public:
    explicit CTimeStat(size_t capacity) : m_capacity(capacity) {}
    // An entry no longer than the shortest of a full list is dropped.
    void Add(const SBX_ANALYSIS_XACT& entry);
    const std::vector<SBX_ANALYSIS_XACT>& Entries() const { return m_entries; }
    void Clear() { m_entries.clear(); }

private:
    size_t m_capacity;
    std::vector<SBX_ANALYSIS_XACT> m_entries;
};

// Whole seconds from begin to end (negative when end is earlier).
int64_t SecondsBetween(const SYSTEMTIME& begin, const SYSTEMTIME& end);
