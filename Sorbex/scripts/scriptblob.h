// The BLOB work table of the script writers: fragments of text, ntext and
// image values that a log scan captured, stored under the work row's Rid
// and the column's index, and written at the end as writetext and
// updatetext batches, one batch per fragment.
//
// The table is a temporary table of the connection that creates it
// ("#" name): private to that session, so two script writers on one server
// never meet each other's fragments, and no other login of the server can
// read the values it holds. Every statement of the table therefore runs on
// that one connection.
#pragma once

#include <cstdint>
#include <string>

#include "rows/blob.h"

class CScriptFile;
class DB;

constexpr const char* kBlobPartialWarning =
    "-- WARNING: The data recovered above for column %ls is a partial data recovery.  There was some data that "
    "could not be recovered for this column of this row!  --";

class CScriptBlob : public CBlob {
public:
    // tableName: the work table ("#Corvane_Rollback_Blob" and the run's
    // suffix), plain text that needs no quoting.
    CScriptBlob(DB* connection, const std::string& tableName);
    ~CScriptBlob() override;

    int IsScriptObject() const override { return 1; }
    CBlob* GetScriptObject() override { return this; }
    int GetValueText(const uint8_t* value, uint32_t length, uint8_t xtype, int wide, const char** text,
                     int* truncated) override;
    // Inserts the fragment under the chain's Rid and column index.
    int StoreFragment(const uint8_t* data, uint32_t length, int32_t status) override;

    // Drops any table of the name (its failure ignored), then creates it
    // and its index.
    int CreateTable();
    int DropTable();
    int TruncateTable();
    int DeleteFragments(uint32_t rid);
    // The batches of one column of the row with this object's Rid:
    // afterDelete is the row's DELETE text after the word delete (the table
    // name and the WHERE clause). The text pointer's variable is named by
    // the column index, the column bracketed.
    // codePage: the column's, for the narrow text of a text column. A
    // column name with control characters is refused (CheckScriptName).
    int WriteBlobScript(CScriptFile& script, const char16_t* tableName, const char16_t* columnName, uint8_t xtype,
                        unsigned codePage, int32_t columnIndex, const char16_t* afterDelete);

    const std::string& TableName() const { return m_table; }

private:
    int Execute(const std::string& statement, bool logFailure);
    // One fragment's batch through a variable (see WriteBlobScript).
    int WriteControlledText(CScriptFile& script, const char16_t* tableName, const std::u16string& column,
                            const std::u16string& pointer, const std::u16string& text, bool national, bool first,
                            const char16_t* afterDelete);

    DB* m_db;
    std::string m_table;
    uint8_t* m_buffer = nullptr;  // 64 KB from TheSqlBufPool: one fragment as fetched
};

// Makes the text of a failed statement of `db` the last error text and logs
// it with the source position: "ODBC Error:\r\n" and the driver's text.
int ScriptOdbcFailure(DB& db, const char* sourceFile, int line);
