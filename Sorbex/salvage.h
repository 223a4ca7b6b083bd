// Salvage of a table's rows as a script of INSERT statements: from full and
// differential database backups (a data set and its in-memory table), or
// from the data pages that a DROP TABLE released and the server has not
// reused yet. One CSalvage serves one export call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CvTypes.h"
#include "SorbexRecords.h"
#include "winfile.h"

class CColDescHash;
class CColumnDesc;
class CCorvSQLDataSet;
class CDBObject;
class CVlog;
class DB;
class IFileProxy;

class CSalvage {
public:
    // Over the connected database.
    CSalvage(IFileProxy* pageReader, DB* connection, const char* databaseName, CDBObject* dictionary, CVlog* log,
             CColDescHash* columns);
    // Over a data set of backup files, built at once (its CvAppException
    // leaves the constructor).
    CSalvage(const char* databaseName, const char* const* backupFiles, uint32_t count, CDBObject* dictionary,
             CColDescHash* columns);
    ~CSalvage();
    CSalvage(const CSalvage&) = delete;
    CSalvage& operator=(const CSalvage&) = delete;

    // The rows of the table in the data set's newest pages; 1 with
    // *rowsWritten, or 0 with the last error text.
    int SalvageFromDataSet(const char* scriptFile, const char16_t* tableName, int stopOnError, int blobs,
                           int32_t* rowsWritten);

    // The INSERT statements of one data page's rows of the table. scan: the
    // page is read as a released page that may have been reused (its slot
    // array is not trusted). 1, or 0 when a row failed with stop-on-error
    // or the script could not be written.
    int WritePageRows(const BYTE* page, const CColumnDesc& desc, bool scan);

    uint32_t GetRowsWritten() const { return m_rowsWritten; }

private:
    int OpenScript(const char* scriptFile);
    int WriteLine(const std::u16string& text);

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
};
