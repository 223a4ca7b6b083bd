// The script writer of undo scripts: committed row changes of the attached
// log turned into the statements that put the rows back. Intermediate state
// is a work table on the audited server, one row per affected table row
// holding what the row must finally look like; one pass over it at the end
// writes the statements, so several changes to one row give one statement.
//
// The work tables are temporary tables of the writer's own connections
// ("#" names): each run has tables no other session can reach or replace,
// so two writers on one server write independent scripts, and the row
// images and BLOB values they hold are readable by the collection login's
// sessions alone. The main work table lives on the main connection; the
// BLOB work table on the second one, whose statements never meet the
// main connection's open result of the script pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log/SorbexRecords.h"
#include "scripts/winfile.h"

class CColDescHash;
class CColumnDesc;
class CDataRow;
class CDBObject;
class CFilter;
class CModRow;
class CRowRev;
class CScriptBlob;
class CTransDesc;
class CVlog;
class DB;
class IFileProxy;
class MsCreateIndexEvent;
class MsCreateTableEvent;
class MsDropTableEvent;

// Where a work row's table row is: the location of a heap row, or for a
// clustered table the hash of its key text in the same fields.
struct WorkRowLocator {
    int32_t page = 0;
    int16_t file = 0;
    int16_t slot = 0;
    int32_t objectId = 0;
};

constexpr const char* kWorkTableBase = "#Corvane_Rollback";
constexpr const char* kBlobWorkTableBase = "#Corvane_Rollback_Blob";
constexpr const char* kTableIdNotFound = "TableId not found in the hash table";
constexpr const char* kUnknownWorkRowType = "Unknown type from Corvane_Rollback";
constexpr const char* kNoDataAvailable = "No data available";
constexpr const char* kCancelled = "Operation was cancelled.";
constexpr const char* kNotCommitted = "This transaction has not been committed";

// What a work-row lookup found.
struct WorkRow {
    bool found = false;
    char type = 0;
    int32_t rid = 0;
    uint32_t dataLength = 0, baseLength = 0, prevLength = 0;
};

// The key hash of a clustered table's row: the sum, modulo 2^64, of the
// key text's consecutive 8-byte little-endian groups (the last one
// zero-padded), the k-th shifted left by k bits; it stands in for the
// row's page (low 32 bits), file (bits 32 to 47) and slot (bits 48 to 63).
uint64_t KeyTextHash(const char* text);
void HashToLocator(uint64_t hash, WorkRowLocator* locator);
// The LSN stored at bytes (u32, u32, u16), as end records carry their
// BEGIN_XACT's.
LSN LsnAt(const uint8_t* bytes);

class CRollback {
public:
    CRollback(IFileProxy* pageReader, DB* main, DB* second, const char* databaseName, CDBObject* dictionary,
              CVlog* mainLog, CVlog* secondLog, CVlog* thirdLog);
    ~CRollback();
    CRollback(const CRollback&) = delete;
    CRollback& operator=(const CRollback&) = delete;

    // Drops and creates the work tables and prepares the work-row
    // statements; 1, or 0 with the last error text.
    int Initialize(CFilter* filter, CColDescHash* columns, int identity, int stopOnError, int blob, int merge);

    // The undo of every committed operation of the range that passes the
    // filter (no transaction), or of one transaction (its begin LSN in the
    // record's lsn, or zero to search it from the range start).
    int Rollback(const char* scriptFile, const LOGREC_HDR* transaction);
    // One row back to the image it had before the revision at lsn.
    int RollbackRow(CRowRev* chain, const LSN& lsn, const char* scriptFile);
    // The redo of the committed operations of the range, in log order.
    // Times and LSNs may be null (none).
    int Rollforward(const char* scriptFile, const SYSTEMTIME* startTime, const SYSTEMTIME* endTime,
                    const LSN* startLsn, const LSN* endLsn, int updatesAllowed, int createUnknownTables,
                    const char16_t* header);
    // The table's rows from the newest full backup among the files and the
    // differential backups taken after it, then the log replayed onto them.
    int RollforwardFromBackups(const char* scriptFile, uint32_t objectId, const char16_t* const* backupFiles,
                               uint32_t count, const LSN* endLsn, const char16_t* header);

    // One INSERT_ROWS or DELETE_ROWS record undone by one statement (a
    // DELETE of the inserted row, an INSERT of the deleted one) and a
    // MODIFY_ROW or MODIFY_COLUMNS record by an UPDATE back to the image
    // before it; other operations write nothing.
    int RollbackOperation(const LOGREC_HDR& record, const char* scriptFile);

    // A work row of the given type ("I": the row must end up as data; "D":
    // the row must not exist), under the next Rid.
    int AddWorkRow(char type, const WorkRowLocator& locator, const uint8_t* data, uint32_t dataLength,
                   const uint8_t* base, uint32_t baseLength, const uint8_t* prev, uint32_t prevLength);
    // Opens the script file and writes its byte-order mark.
    int OpenScript(const char* scriptFile);
    // Writes the statements of the work table, in the order of each work
    // row's last change; with updatesAllowed 0 every "I" row is an INSERT.
    int ScriptPass(int updatesAllowed);
    // Closes the script, with its last flush; 1, or 0 when that failed.
    int CloseScript();

    // The work row at the locator (the first of its hash whose data has the
    // key text for clustered tables: keyText non-null), images into the
    // data, base and previous buffers.
    int FindWorkRow(const WorkRowLocator& locator, const char* keyText, const CColumnDesc* desc, WorkRow* row);

    uint32_t GetRowsWritten() const { return m_rowsWritten; }
    uint32_t GetRidCounter() const { return m_ridCounter; }
    const std::string& GetWorkTableName() const { return m_workTable; }
    const std::string& GetBlobWorkTableName() const { return m_blobTable; }
    CScriptBlob* GetScriptBlob() { return m_scriptBlob.get(); }

private:
    int Exec(const std::string& statement, bool logFailure = true);
    int GetDesc(uint32_t objectId, CColumnDesc** desc);
    int WriteRowStatement(char kind, uint32_t objectId, const uint8_t* row, uint32_t length, uint32_t rid);
    int WriteUpdateStatement(uint32_t objectId, const uint8_t* base, uint32_t baseLength, const uint8_t* expected,
                             uint32_t expectedLength, const uint8_t* newer, uint32_t newLength);
    int WriteIdentitySwitch(const std::u16string& table, bool on);
    int EndIdentityInsert();
    int RollbackModifyOperation(const LOGREC_HDR& record);
    // The images around the record's revision from its chain: the current
    // row, the row the record wrote and the row before it.
    int RebuildImages(CRowRev& chain, const LSN& lsn, uint8_t* current, uint32_t* currentLength, uint8_t* after,
                      uint32_t* afterLength, uint8_t* before, uint32_t* beforeLength, bool* reinserted);
    std::unique_ptr<CRowRev> NewChain(const LOGREC_HDR& record, CColumnDesc* desc);

    // Undo scan.
    int PositionForUndo(const LOGREC_HDR* transaction);
    int TransactionStart(const LOGREC_HDR& transaction);
    int SelectOperation(const uint8_t* record, const LSN& lsn, LOGREC_HDR* hdr, int* selected);
    int RecordUndo(const LOGREC_HDR& record);
    int RollbackInsert(const LOGREC_HDR& record, CColumnDesc* desc);
    int RollbackDelete(const LOGREC_HDR& record, CColumnDesc* desc);
    int RollbackModify(const LOGREC_HDR& record, CColumnDesc* desc);
    int RowGoneByEnd(const LOGREC_HDR& record, CColumnDesc* desc, bool* gone);
    int CaptureBlobs(const LOGREC_HDR& record, CColumnDesc* desc, const uint8_t* row, uint32_t length, int32_t rid);

    // Work rows.
    int LocatorOf(const LOGREC_HDR& record, CColumnDesc* desc, WorkRowLocator* locator, const char** keyText);
    int KeyOfRow(const uint8_t* row, uint32_t length, const CColumnDesc* desc, char* text);
    int FindForRecord(const LOGREC_HDR& record, CColumnDesc* desc, WorkRowLocator* locator, WorkRow* row);
    int DeleteWorkRows(const WorkRowLocator& locator, const char* keyText, const CColumnDesc* desc);
    int SetWorkRow(const char* assignments, const WorkRowLocator& locator, int32_t rid, const uint8_t* data,
                   uint32_t dataLength);
    int ExecWithImage(const std::string& statement, const uint8_t* image, uint32_t length);
    // Deletes the table's work rows of the given Rids.
    int DeleteWorkRowsByRid(uint32_t objectId, const std::vector<int32_t>& rids);
    std::string LocatorCondition(const WorkRowLocator& locator, const char* separator = "  ") const;

    // Redo scan.
    int PrepareRedoUpdate();
    int RedoUpdate(const WorkRowLocator& locator, int32_t rid, const uint8_t* data, uint32_t length);
    int LookAhead(const LOGREC_HDR& record, bool* committed);
    int RecordRedo(const LOGREC_HDR& record);
    int RedoCreateTable(const uint8_t* raw, const LSN& lsn);
    int RedoCreateIndex(const uint8_t* raw, const LSN& lsn);
    bool PassesTable(uint32_t objectId, bool* known);
    int WriteScriptText(const char16_t* text);

    IFileProxy* m_pageReader;
    DB* m_db;
    DB* m_second;
    std::string m_databaseName;
    CDBObject* m_dictionary;
    CVlog* m_mainLog;
    CVlog* m_secondLog;
    CVlog* m_thirdLog;
    CFilter* m_filter = nullptr;
    CColDescHash* m_columns = nullptr;
    int m_identity = 1;
    int m_stopOnError = 1;
    int m_blob = 1;
    int m_merge = 0;
    bool m_initialized = false;
    std::string m_workTable;
    std::string m_blobTable;
    std::unique_ptr<CScriptBlob> m_scriptBlob;
    CScriptFile m_script;
    uint8_t* m_images[5] = {};  // data, base, previous, key text, second key text: TheSqlBufPool
    uint32_t m_rowsWritten = 0;
    uint32_t m_ridCounter = 0;
    std::u16string m_identityTable;  // whose identity_insert is on in the script
    // What the prepared work-row insert reads its parameters from.
    char m_boundType[2] = {0, 0};
    int32_t m_boundRid = 0;
    WorkRowLocator m_bound;
    bool m_prepared = false;
    bool m_lookupPrepared = false;
    bool m_redoPrepared = false;

    // Scan state.
    std::unique_ptr<CTransDesc> m_committed;
    std::unique_ptr<CTransDesc> m_skip;
    std::unique_ptr<CVlog> m_lookAhead;
    bool m_lookAheadEnd = false;
    bool m_currentState = false;
    LSN m_endPosition{};
    bool m_endExclusive = false;  // the record at the end position lies after the range
    LSN m_rangeStart{};
    std::unique_ptr<CDataRow> m_rowDecoder;
    std::unique_ptr<CModRow> m_modDecoder;
    std::unique_ptr<MsCreateTableEvent> m_createTable;
    std::unique_ptr<MsCreateIndexEvent> m_createIndex;
    std::unique_ptr<MsDropTableEvent> m_dropTable;
    int m_createUnknown = 0;
};
