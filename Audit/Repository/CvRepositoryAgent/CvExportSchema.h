// The writer of one push file's rows into one repository database: the
// source server and database rows, the row handlers of push-file versions
// 1 and 2, the five bulk-copy streams of the data tables, and the purges of
// repository data by time and by import. One object per import, used by
// one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DB.h"
#include "ImportRepository.h"
#include "ImporterCache.h"
#include "ODBC.h"
#include "SqlTypes.h"

class CvExportSchema {
public:
    CvExportSchema();
    ~CvExportSchema();
    CvExportSchema(const CvExportSchema&) = delete;
    CvExportSchema& operator=(const CvExportSchema&) = delete;

    int Initialize(IImportRepository* repository, const SYSTEMTIME* from, const SYSTEMTIME* to, int major, int minor,
                   int build1, int build2, int build3);
    int InsertSrcServerAndDB(const char* serverName, const char* databaseName, uint32_t& serverId,
                             uint32_t& databaseId);
    int Prepare_SessionAndTableData();
    int UnPrepare_SessionAndTableData();
    int Prepare_LogData();
    int InsertRow(const unsigned char* row, uint32_t type, uint32_t length, uint32_t serverId, uint32_t databaseId);
    void Flush();
    void Finalize();
    void CleanCache(uint32_t serverId, uint32_t databaseId);
    uint64_t getTransTableCount(uint64_t first, uint64_t last);
    int TruncateRepository(const SYSTEMTIME& before);
    int TruncateRepository(const SYSTEMTIME& from, const SYSTEMTIME& to, const char* serverName,
                           const char* databaseName);
    // The import history row of this import (before Prepare_LogData): each
    // activity row it writes carries the row's key, so that what a failed
    // attempt left can be told from the rows of every other file.
    void SetImportId(uint64_t historyRowKey) { m_importId = historyRowKey; }
    // Removes the activity rows that the import of one history row wrote.
    int PurgeImport(uint64_t historyRowKey);

    uint32_t TransactionRowCount() const { return m_transactionRows; }
    uint64_t Frequency() const { return m_frequency; }
    ImporterCache* Cache() { return m_cache.get(); }

    // For the row handlers.
    int GetTableId(uint32_t databaseId, const char* objectIdText, uint32_t& tableId);
    int GetOwnerId(const char* ownerName, uint32_t& ownerId);
    int InsertKey(const char* objectIdText, uint32_t databaseId, const char* names, const char* values,
                  uint64_t& keyId);
    int GetSessionId(uint32_t serverId, const TIMESTAMP_STRUCT& time, const char* spidText, uint64_t& sessionId);
    int GetFailedSessionId(uint32_t serverId, const TIMESTAMP_STRUCT& time, uint64_t& sessionId);

    // One cell of a bulk-copy row, bound as its first byte: a 4-byte length
    // (-1 for NULL) followed by the bytes. Its storage never moves.
    class Cell {
    public:
        explicit Cell(size_t bytes = 260) : m_buffer(4 + bytes) { SetNull(); }
        void* Bound() { return m_buffer.data(); }
        int32_t Length() const;
        const char* Data() const { return m_buffer.data() + 4; }
        void SetNull() { SetLength(-1); }
        // At most maxChars bytes of the text (and never more than fit).
        void SetText(const char* text, size_t maxChars);
        void SetFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
        // The ANSI text as UTF-16, at most maxUnits units.
        void SetWide(const char* ansi, size_t ansiLength, size_t maxUnits);

    private:
        void SetLength(int32_t n);
        std::vector<char> m_buffer;
    };

private:
    using Handler = int (CvExportSchema::*)(const unsigned char* row, uint32_t length, uint32_t serverId,
                                            uint32_t databaseId, uint32_t type);
    enum class KeyState { Idle, Collecting, AfterTransaction };
    struct PendingEvent {
        uint32_t code = 0;
        uint32_t spid = 0;
        uint32_t objectType = 0;
        std::string objectId;
        std::vector<unsigned char> row;
    };

    // Makes the repository database current on `h` (the truncation
    // procedures live there); false, logged, when it cannot.
    bool UseRepository(SQLHSTMT h);
    // Runs a procedure whose parameters are bound on `h` (when `bound`),
    // reads every result and frees the statement; false, logged, on failure.
    int RunProcedure(SQLHSTMT h, const char* sql, bool bound);
    int InitJumpTable(int major, int minor, int build1, int build2, int build3);
    int EmptyHandler(const unsigned char*, uint32_t, uint32_t, uint32_t, uint32_t) { return 1; }
    int HandleLogRecordV1(const unsigned char* row, uint32_t length, uint32_t serverId, uint32_t databaseId,
                          uint32_t type);
    int RowToSessionStatementV1(const unsigned char* row, uint32_t length, uint32_t serverId, uint32_t databaseId,
                                uint32_t type);
    int RowToSessionStatementV2(const unsigned char* row, uint32_t length, uint32_t serverId, uint32_t databaseId,
                                uint32_t type);
    int RowToTablesStatementV1(const unsigned char* row, uint32_t length, uint32_t serverId, uint32_t databaseId,
                               uint32_t type);
    int HandleTraceEventV1(const unsigned char* row, uint32_t length, uint32_t serverId, uint32_t databaseId,
                           uint32_t type);
    int RowToAbortedXactV1(const unsigned char* row, uint32_t length, uint32_t serverId, uint32_t databaseId,
                           uint32_t type);
    int HandleSelectOrExecV1(const unsigned char* row, uint32_t length, uint32_t serverId, uint32_t databaseId,
                             uint32_t type);

    int SessionRow(const unsigned char* row, uint32_t length, uint32_t serverId, uint32_t type, bool version1);
    int WriteTransaction(const std::vector<const char*>& f, uint32_t serverId, uint32_t databaseId, uint64_t keyId);
    int WriteDetail(const std::vector<const char*>& f);
    int WriteEvent(const std::vector<const char*>& f, uint32_t serverId, uint32_t databaseId,
                   const std::vector<const char*>* pendingFields);
    int WritePendingEvent(uint32_t serverId, uint32_t databaseId);
    int NewActivity();
    void ResetBoundBuffers();
    void SendTransTable(uint32_t tableId);
    void SendTransaction();
    int InsertSrcServer(const char* serverName, const char* host, uint32_t& serverId);
    int InsertSrcDatabase(const char* databaseName, uint32_t serverId, uint32_t& databaseId);
    void Refuse(const unsigned char* row, uint32_t length, uint32_t type, const char* why);
    int CatchWrite(int (CvExportSchema::*write)(), const char* what);
    void ResetHandles();

    ImportRepositoryRef m_repository;
    std::unique_ptr<DB> m_db;
    std::unique_ptr<ImporterCache> m_cache;
    Handler m_handlers[18];
    int m_major = 2;  // the source version's major number

    // Bulk copy: one connection and statement per data table.
    enum Stream { kTransactions, kPhysical, kDetails, kTraceDetails, kTransTables, kStreamCount };
    std::unique_ptr<ODBC::blkConnection> m_bulkConnections[kStreamCount];
    std::unique_ptr<ODBC::blkStatement> m_bulk[kStreamCount];
    std::vector<Cell> m_transaction;  // 17 cells
    std::vector<Cell> m_physical;     // 10 cells
    Cell m_detailActivity{24}, m_colName{512}, m_val1{65536}, m_val2{65536}, m_reconst{4};
    Cell m_traceActivity{24}, m_detailText{65536};
    Cell m_ttActivity{24}, m_ttTable{24};
    Cell m_importCell{24};  // corvtransactions.IMPORTID, the same for every row

    // corvtables insert parameters.
    SQLINTEGER m_objDatabaseId = 0, m_objOwnerId = 0, m_objType = 0;
    char m_objName[128] = {}, m_objId[64] = {}, m_objSystem[2] = {};
    SQLLEN m_nts = SQL_NTS;
    // Failed-session query cells.
    TIMESTAMP_STRUCT m_failedTime{};
    SQLINTEGER m_failedServer = 0;

    // Log-data state.
    KeyState m_keyState = KeyState::Idle;
    uint32_t m_keyCount = 0;
    std::string m_keyNames, m_keyValues;
    uint64_t m_activityId = 0;
    uint64_t m_firstActivity = 0;  // the first activity id of this import; 0 before it has one
    uint64_t m_importId = 0;       // its history row; 0 when it has none
    PendingEvent m_pending;

    bool m_warnSession = true;
    bool m_warnTable = true;
    bool m_warnMergeTable = true;
    uint32_t m_transactionRows = 0;
    uint64_t m_frequency = 0;
};
