// One row followed back through time: CRowRev finds the row's present
// image (its base) in the live database or in the log, then walks the log
// records that changed it, newest first, along the previous-page-LSN chain
// that every data record carries, across page splits, clustered row moves
// and forwarded heap rows. After each revision it holds the row as it was
// before that revision. The live-table probes (probes.cpp) find a row known
// only by its key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "CvTypes.h"
#include "log/SorbexRecords.h"
#include "rows/page.h"

class CColumnDesc;
class CDBObject;
class CDataRow;
class CModRow;
class CVlog;
class DB;
class IFileProxy;
class CProbeTransactions;
struct CColumn;

inline bool SameRowId(const ROWID& a, const ROWID& b) { return a.page == b.page && a.file == b.file && a.slot == b.slot; }

// One revision as the walk hands it out (zero-filled first).
#pragma pack(push, 1)
struct ROW_REVISION {
    uint8_t opcode;      // the revision's opcode; 0 for a base taken from the live table
    uint8_t context;
    LSN readLsn;         // where the record was read
    LSN recordLsn;       // the record's bytes 4 to 13
    XactId xactId;
    SYSTEMTIME endTime;  // the transaction's end
    LSN startLsn;        // the transaction's BEGIN_XACT
    LSN endLsn;          // its COMMIT_XACT or ABORT_XACT
};
#pragma pack(pop)
static_assert(offsetof(ROW_REVISION, readLsn) == 2 && offsetof(ROW_REVISION, recordLsn) == 12 &&
                  offsetof(ROW_REVISION, xactId) == 22 && offsetof(ROW_REVISION, endTime) == 28 &&
                  offsetof(ROW_REVISION, startLsn) == 44 && offsetof(ROW_REVISION, endLsn) == 54 &&
                  sizeof(ROW_REVISION) == 64,
              "ROW_REVISION layout");

constexpr uint32_t kMaxKeyColumns = 16;
// The statement text buffer: the probes' statements with every key
// literal of a full key-value buffer must fit.
constexpr uint32_t kRowRevStatementBytes = 40000;
// How many records one walk follows along a page chain before it gives the
// chain up as damaged (a sequential scan takes over).
constexpr uint32_t kMaxChainSteps = 1u << 20;
// Data pages a read-only search by key reads at most (a table of 64 GiB).
constexpr size_t kMaxScannedPages = size_t{1} << 23;

constexpr const char* kSequentialScanWarning =
    "Sub optimal permformance path.  Sequential scan for row revsion.  This warning is not a result of incorrect "
    "data, but if you see a significant number of these, it could indicate a degradation in collection speed. "
    "Server='%s', Database='%s', LSN='%x.%x.%x'";

class CRowRev {
public:
    CRowRev(DB* connection, const char* databaseName, const char16_t* tableName, uint32_t objectId, IFileProxy* proxy);
    ~CRowRev();
    CRowRev(const CRowRev&) = delete;
    CRowRev& operator=(const CRowRev&) = delete;
    // Objects come from TheRowRevPool.
    static void* operator new(size_t size);
    static void operator delete(void* p);

    // timeLimit applies only when its month and day are both nonzero; a
    // null or zero lsnLimit is none; ordinal 0 keeps the one there was.
    int Reinitialize(const SYSTEMTIME* timeLimit, CVlog* vlog, const CColumnDesc* desc, int32_t ordinal,
                     DB* connection, const char* databaseName, const char16_t* tableName, uint32_t objectId,
                     IFileProxy* proxy, const LSN* lsnLimit);
    int Initialize(const SYSTEMTIME* timeLimit, CVlog* vlog, const CColumnDesc* desc, int32_t ordinal,
                   const LSN* lsnLimit = nullptr);
    // Appends one key column of the sought row. Values that the key
    // literal writes without quotes must be NULL, a number or 0x bytes.
    int SetKey(const char16_t* column, const char* value, uint32_t length);
    // "COLUMN=VALUE": the form of Sbx_SetKey's one text.
    int SetKey(const char16_t* keyText);
    void SetTransMode() { m_transMode = 1; }
    // Resets the walk: started, base-set and end flags, the last revision.
    void Clear();

    // The record's row in its present state: 1 with the base, 0 with the
    // last error. optimise: look on the record's page first; lookInLog:
    // the log may give the base when the live table has none.
    int SetBase(const LOGREC_HDR& record, int optimise, int lookInLog);
    int SetBaseRaw(const uint8_t* raw, uint32_t rawLength, const LSN& lsn, int optimise, int lookInLog);
    int GetNextRevision(ROW_REVISION* out, int* end);
    // The same, copying the row before the revision (the base on the
    // first call) into row (capacity bytes).
    int GetNextRow(ROW_REVISION* out, uint8_t* row, uint32_t capacity, uint32_t* length, int* end);
    int GetNextRevData(const char16_t** name, const char** value, int* end);
    // The next revision without changing the current row: its raw record
    // (null at the end; good until the log's next read) and read LSN.
    int GetNextTransRevision(const uint8_t** record, LSN* lsn, ROW_REVISION* out);
    void UseSavedBase();

    // Live-table probes (probes.cpp). The pseudo delete runs only when
    // EnablePseudoDelete was given 1 (off by default): it deletes the live
    // row inside a transaction it rolls back at once, which fires DELETE
    // triggers and needs DELETE rights.
    int CountQuery();
    // keyRow: a data row (indexRow 0) or a modify record's key element (1)
    // that holds the sought key.
    int ClusteredLookup(const uint8_t* keyRow, uint32_t keyRowLength, int indexRow, int32_t uniqueifier);
    // Read-only: the row of the sought key (the ordinal-th of equal keys)
    // on the data pages of a clustered table, read through the page reader
    // from the first page of the leaf level on; found 0 when no row has it.
    int KeyedRowFromPages(int* found);
    int PseudoDeleteProbe(int* notFound);
    // How many data pages the last KeyedRowFromPages read.
    uint32_t GetPagesSearched() const { return m_pagesSearched; }
    void EnablePseudoDelete(int on) { m_pseudoDeleteEnabled = on ? 1 : 0; }
    // Where the probe's transactions are kept so that the audit path can
    // pass over them; none: they are not recorded.
    void SetProbeTransactions(CProbeTransactions* probes) { m_probes = probes; }
    // The key condition of the probes' statements; 0 when a value has not
    // the form its literal needs.
    int BuildKeyCondition(char* out, uint32_t capacity) const;

    // State the walks and their callers read.
    int IsClustered() const { return m_clustered; }
    int IsBaseSet() const { return m_baseSet; }
    int IsEnd() const { return m_end; }
    int HasBaseChanged() const { return m_baseChanged; }
    // 1 when the heap chain found its row again elsewhere (Sbx_ListRowRevs2).
    int FoundRowAgain() const { return m_baseChanged; }
    const ROWID& GetRowId() const { return m_rowId; }
    uint32_t GetObjectId() const { return m_objectId; }
    const LSN& GetChainLsn() const { return m_chainLsn; }
    const uint8_t* GetRow(uint32_t* length) const {
        *length = m_rowLength;
        return m_row;
    }
    const ROW_REVISION& GetBaseRevision() const { return m_baseRevision; }
    uint32_t GetKeyCount() const { return m_keyCount; }
    int32_t GetUniqueifier() const { return m_uniqueifier; }
    // How often the chain broke and a sequential scan took over.
    uint32_t GetSequentialScans() const { return m_sequentialScans; }

private:
    struct KEY_COLUMN {
        const char16_t* name;
        uint16_t columnIndex;  // in the table's descriptor
        uint8_t type;
        const char* value;     // in m_keyValues
        uint32_t length;
        const uint8_t* raw;    // the stored bytes, in m_keyValues; null: compare the texts
        uint32_t rawLength;
        int isNull;
    };
    int FreshDecoders();
    void ClearWalk();
    void ClearKey();
    int AppendKey(const CColumn& column, uint16_t index, const char* text, uint32_t length, const uint8_t* raw,
                  uint32_t rawLength, int isNull);
    int KeyFromDecoder(CDataRow& decoder);
    int KeyFromRow(const uint8_t* row, uint32_t length);
    int KeyFromModify(const uint8_t* raw, uint32_t rawLength);
    // anyUniqueifier: rows of equal key columns match whatever their
    // uniqueifier.
    int RowMatchesKey(const uint8_t* row, uint32_t length, int* match, int anyUniqueifier = 0);
    int PageEndsAboveKey(const BYTE* page, const std::function<int(CDataRow&)>& order);
    int RawRecordMatchesKey(const uint8_t* raw, uint32_t rawLength, int* match);
    int SearchPageForBase(const ROWID& at);
    int ReadLiveRow(const ROWID& at, int* empty);
    int CheckForRowReturn(int* empty);
    int GetNextClustRev(ROW_REVISION* out, const uint8_t** raw, int* end, int baseSearch);
    int GetNextHeapRev(ROW_REVISION* out, const uint8_t** raw, int* end, int baseSearch);
    int StepChain(const uint8_t** raw, LSN* at, int* end);
    int RevisionEnd(const LSN& lsn, const uint8_t* raw, ROW_REVISION* rev, int* end);
    int RecordAt(const LSN& lsn, const uint8_t** raw);
    int ChainFromPage(const ROWID& at);
    int LoggedStep(int level, const char* line, const uint8_t** raw, LSN* at, int* end);
    int GiveUpChain(int* end);
    int FindTransEnd(const LSN& at, const uint8_t* raw, ROW_REVISION* out, int* found, int* beyond);
    int CheckClustRowMove(uint8_t opcode, const ROW_REVISION& rev, int* moved);
    int CheckPageSplit(const ROW_REVISION& rev, int* split);
    int FollowForwarding(const uint8_t* raw, uint32_t rawLength, const ROW_REVISION& rev, int* moved);
    int ScanBackward(ROW_REVISION* out, const uint8_t** raw, int* end);
    // After a chain that broke in the base search: a DELETE_ROWS of the row
    // found by the backward scan becomes the base (found 1).
    int SearchLogForBase(int* found);
    int PositionBefore(const LSN& lsn);
    int ApplyRevision(const uint8_t* raw, uint32_t rawLength);
    int TakeRevision(ROW_REVISION* out, int* end, const uint8_t** rawOut);
    int FirstRevision(ROW_REVISION* out, int* end);
    int ClusteredRoot(PageId* root);
    int FindProbeInLog(const char* probeName, const LSN& from, int* complete);
    int ExecStatement(const char* text);
    bool PastTimeLimit(const SYSTEMTIME& end) const;
    bool BelowLsnLimit(const LSN& lsn) const;
    void SaveBase();

    char m_databaseName[256];
    char16_t m_tableName[256];
    uint32_t m_objectId = 0;
    std::unique_ptr<char[]> m_statement;  // kRowRevStatementBytes
    DB* m_db = nullptr;
    IFileProxy* m_proxy = nullptr;
    CProbeTransactions* m_probes = nullptr;
    SYSTEMTIME m_timeLimit{};
    int m_timeLimitSet = 0;
    LSN m_lsnLimit{};
    CVlog* m_vlog = nullptr;
    const CColumnDesc* m_desc = nullptr;
    int m_clustered = 0;
    std::unique_ptr<KEY_COLUMN[]> m_keys;  // kMaxKeyColumns entries
    uint32_t m_keyCount = 0;
    char* m_keyValues = nullptr;      // TheBufPool
    uint32_t m_keyValuesUsed = 0;
    int32_t m_uniqueifier = 0;
    int32_t m_ordinal = 1;
    CDataRow* m_rowDecoder = nullptr;
    CDataRow* m_keyDecoder = nullptr;
    CModRow* m_modDecoder = nullptr;
    CModRow* m_modKeyDecoder = nullptr;
    int m_transMode = 0;
    int m_pseudoDeleteEnabled = 0;
    int m_started = 0;
    int m_baseSet = 0;
    int m_end = 0;
    uint8_t* m_row = nullptr;         // TheBufPool
    uint32_t m_rowLength = 0;
    ROWID m_rowId{};
    LSN m_chainLsn{};
    ROW_REVISION m_baseRevision{};
    ROWID m_startRowId{};
    ROWID m_stubRowId{};
    int m_baseChanged = 0;
    LSN m_lastRevLsn{};
    uint8_t m_lastRevOpcode = 0;
    XactId m_lastRevXact{};
    LSN m_stopLsn{};
    uint8_t* m_savedRow = nullptr;    // TheBufPool
    uint32_t m_savedLength = 0;
    ROWID m_savedRowId{};
    LSN m_savedChainLsn{};
    uint32_t m_sequentialScans = 0;
    uint32_t m_pagesSearched = 0;
    int m_chainBroken = 0;  // the last walk ended on a damaged chain
    int m_scanning = 0;     // revisions come from the sequential scan
    LSN m_brokenAt{};       // the record whose chain pointer does not lead back
    int m_rowDecoded = 0;
    uint32_t m_dataCursor = 0;
};

// A modify record decoded on its row's revision chain (the row decoders'
// ModifyHistoryDecoder): the row's present image is found in the live
// database (or the log), and its revisions are undone, newest first, down
// to the record's own; the rows before and after it are whole. A row that
// has no base image is decoded on template rows.
int DecodeModifyWithHistory(CModRow& row, const LOGREC_HDR& record, DB* connection, const char* databaseName,
                            IFileProxy* proxy, CVlog* vlog, CDBObject* dictionary);
