// Salvage of a table's rows as a script of INSERT statements: from full and
// differential database backups (a data set and its in-memory table), or
// from the data pages that a DROP TABLE released and the server has not
// reused yet. One CSalvage serves one export call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CvTypes.h"
#include "log/SorbexRecords.h"
#include "events/mssystables.h"
#include "records/transdesc.h"
#include "scripts/winfile.h"

class CColDescHash;
class CSalvageBlob;
class CScriptBlob;
class CColumnDesc;
class CCorvInMemTable;
class CCorvSQLDataSet;
class CDataSetPageReader;
class CDBObject;
class CVlog;
class DB;
class IFileProxy;
class MsDropTableEvent;

class CSalvage {
public:
    // Over the connected database.
    CSalvage(IFileProxy* pageReader, DB* connection, const char* databaseName, CDBObject* dictionary, CVlog* log,
             CColDescHash* columns);
    // Over a data set of backup files, built at once (its CvAppException
    // leaves the constructor). The connection holds the BLOB work table
    // through which text, ntext and image values reach the script; without
    // one only tables without such values, or salvages without them, run.
    CSalvage(const char* databaseName, const char* const* backupFiles, uint32_t count, CDBObject* dictionary,
             CColDescHash* columns, DB* connection = nullptr);
    ~CSalvage();
    CSalvage(const CSalvage&) = delete;
    CSalvage& operator=(const CSalvage&) = delete;

    // The rows of a dropped (mode 1) or truncated (mode 0) table from the
    // data pages its DROP TABLE or TRUNCATE TABLE released, found in the log
    // from the LSN (when not zero) or the time: a dropped table's CREATE
    // TABLE text, then its INSERTs (between identity_insert on and off for a
    // table with an identity column). 1 with the expected rows (the row count
    // sysindexes held before) and the rows written, or 0 with the last error.
    int SalvageTable(const char* scriptFile, const SYSTEMTIME* time, const LSN& lsn, const char16_t* tableName,
                     uint32_t tableId, int mode, int stopOnError, int blobs, int32_t* expectedRows,
                     int32_t* rowsWritten);
    // The drop (dropFlag 1) or truncate of the table, searched from the LSN
    // or the time: the expected rows, the drop position (the sysobjects
    // delete, or the truncate's COMMIT_XACT) and the object id.
    int PositionAtDrop(const SYSTEMTIME* time, const LSN& lsn, const char16_t* tableName, uint32_t tableId,
                       int dropFlag, int32_t* expectedRows, LSN* endLsn, uint32_t* objectId);
    // The dropped table's CREATE TABLE text, or null with the last error.
    const char16_t* GetDropTableUndoSql();
    // Forward from the log's position to the first sysobjects delete whose
    // name is the table's (the part after the first dot of an owner-qualified
    // name, letter case aside). 1 with *found and the id; 1 with *found 0 at
    // the end of the log; 0 on a failure.
    int FindDroppedObjectId(const char16_t* tableName, uint32_t* objectId, int* found);

    // The rows of the table in the data set's newest pages; 1 with
    // *rowsWritten, or 0 with the last error text.
    int SalvageFromDataSet(const char* scriptFile, const char16_t* tableName, int stopOnError, int blobs,
                           int32_t* rowsWritten);

    // Creates the script and writes its byte-order mark.
    int OpenScript(const char* scriptFile);
    // The table as the statements name it (quoted).
    void SetStatementTable(const std::u16string& quotedName) { m_tableName = quotedName; }
    // The INSERT statements of one data page's rows of the table. scan: the
    // page is read as a released page that may have been reused (its slot
    // array is not trusted, and a row whose status byte was cleared gets
    // the bits its own bytes show). 1, or 0 when a row failed with
    // stop-on-error or the script could not be written.
    int WritePageRows(const BYTE* page, const CColumnDesc& desc, bool scan);

    uint32_t GetRowsWritten() const { return m_rowsWritten; }
    uint64_t GetExpectedRows() const { return m_expectedRows; }

private:
    int WriteLine(const std::u16string& text);
    int PositionLog(const SYSTEMTIME* time, const LSN& lsn);
    int OpenSysTable(const char* name, const char* failure, MsSysTables::Entry* entry);
    int AnalyzeDrop(const char16_t* tableName);
    int FindDropTransaction(const char16_t* tableName);
    int ReadExpectedRows();
    int MakeDroppedDescriptors(const char16_t* tableName);
    int FindTruncateTransaction(uint32_t tableId);
    int ExamineTruncate(const XactId& xact, uint32_t tableId, const MsSysTables::Entry& sysindexes, int* yes);
    int WriteReleasedPages();
    int WriteReleasedRows(const CColumnDesc& desc);
    int WriteReleasedPage(uint16_t file, uint32_t pageNumber, const CColumnDesc& desc);
    int WriteDropTableUndoSql();
    // The BLOB work table on the connection and the reader that fills it
    // from the pages of the page reader; closing drops the table.
    int OpenBlobTable(IFileProxy* pageReader);
    int CloseBlobTable();
    int WriteDataSetRows(CCorvInMemTable& table, const CColumnDesc& desc);
    // A released row whose status byte is 0, in m_row with the status its
    // bytes show; the row itself when its status is set.
    const BYTE* ScannedRow(const BYTE* page, uint32_t offset, const CColumnDesc& desc);
    int SetTableName(uint32_t objectId, const char16_t* given);

    IFileProxy* m_pageReader = nullptr;
    DB* m_connection = nullptr;
    std::string m_databaseName;  // at most 255 characters
    CDBObject* m_dictionary;
    CVlog* m_log = nullptr;
    CColDescHash* m_columns;
    int m_stopOnError = 1;
    int m_blobs = 1;
    CScriptFile m_script;
    uint32_t m_objectId = 0;
    LSN m_dropPosition{};
    uint64_t m_expectedRows = 0;
    uint32_t m_rowsWritten = 0;
    std::u16string m_tableName;  // quoted, as the statements name the table
    std::unique_ptr<CCorvSQLDataSet> m_dataSet;
    std::unique_ptr<CDataSetPageReader> m_dataSetReader;  // the data set's pages for the BLOB reader
    std::unique_ptr<MsDropTableEvent> m_dropEvent;
    SEARCH_REQUEST m_transaction;  // the drop or truncate transaction
    // The values of text, ntext and image columns of released pages: read
    // from the pages into the BLOB work table, written as its batches.
    std::unique_ptr<CScriptBlob> m_scriptBlob;
    std::unique_ptr<CSalvageBlob> m_blobReader;
    std::vector<BYTE> m_page;
    std::vector<BYTE> m_row;  // a released row with its status made good
};
