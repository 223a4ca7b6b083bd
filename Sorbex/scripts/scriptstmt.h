// The text of one INSERT, DELETE or UPDATE statement of a script, built
// from one decoded row image. Texts are UTF-16, built in place in a 64 KB
// buffer from TheSqlBufPool (32,768 wide characters with the terminating
// zero); a build returns a pointer into that buffer, valid until the next
// build on the same object.
//
// Values are written as SQL literals by the column's type: character values
// quoted with every single quote doubled (N'' for the Unicode types),
// numbers and binary values as they stand, dates quoted, NULL for a stored
// NULL. A sql_variant value is written as the literal of the type it holds.
// Column names are bracketed with every "]" doubled; the table name is the
// bracketed name that ScriptTableName gives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rows/column.h"

class CBlob;
class CDataRow;
class CDBObject;
class CScriptFile;
class CStmtBuilder;

constexpr uint32_t kStatementUnits = 32768;

constexpr const char* kKeyColumnNotFound = "Key column not found in the row";
constexpr const char* kAllBlobTable =
    "Unable to handle tables in which all columns are of BLOB types (cannot use BLOB types in the SQL WHERE clause).";
constexpr const char* kBlobStatementsFailed = "Failed to generate update TEXT statements";
constexpr const char* kStatementTooLong = "The statement does not fit the statement buffer of 32768 characters";
constexpr const char* kStatementBufferMissing = "TheSqlBufPool.getBuf() returned NULL";

// "[name]" with every "]" doubled.
std::u16string QuoteIdentifier(const char16_t* name);
// A name a script may write: one without control characters. Brackets
// keep a line break inside the name, and a line of its own that reads "GO"
// would still end the batch for the tools that run scripts, so such a name
// is refused: 0, with the last error text naming `what` ("table",
// "column") and the name with its control characters as \n, \r or \xNN.
int CheckScriptName(const char16_t* name, const char* what);
// A string literal of the text: "'" doubled, each control character (CR,
// LF, tab ...) written as CHAR(n), NCHAR(n) for a national literal, joined
// with "+", so that no value can break the script's lines or begin a batch
// of its own: 'a' + CHAR(13) + CHAR(10) + 'GO'.
std::u16string SqlLiteral(const char16_t* text, size_t units, bool national);
// The text holds a character SqlLiteral writes as CHAR(n).
bool HasControlCharacter(const char16_t* text, size_t units);
// The dictionary's owner-qualified name of a table ("owner.name") as
// "[owner].[name]", each part quoted; 0 when the dictionary does not know
// the id. The owner is the text before the first dot.
int ScriptTableName(CDBObject& dictionary, uint32_t objectId, std::u16string* text, char* type);

class CScriptStmt {
public:
    CScriptStmt(const uint8_t* row, uint32_t length, const CColumnDesc* desc);
    ~CScriptStmt();
    CScriptStmt(const CScriptStmt&) = delete;
    CScriptStmt& operator=(const CScriptStmt&) = delete;

    // "insert into T ([a], [b]) values (..)", or "insert into T DEFAULT
    // VALUES" when no column is listed. With identity 0 the identity column
    // is left out. A BLOB value that is not NULL, while a BLOB source is
    // given, is written as its placeholder (0x0 for image, '' for text and
    // ntext) and its column index kept for WriteInsertWithBlobs; a source
    // that is not the BLOB work-table object is asked for the value, which
    // it stores in the work table under its Rid and the column's index.
    // 1 with the text, or 0 with the last error text.
    int BuildInsert(CBlob* blobSource, const char16_t* tableName, int identity, const char16_t** text);
    // Writes the INSERT text and a line end, then the writetext and
    // updatetext batches of each placeholder's column, found by the WHERE
    // clause of the row's DELETE.
    int WriteInsertWithBlobs(CScriptFile& script, const char16_t* insertText, const char16_t* tableName,
                             CBlob* blobSource);
    // "delete T  where ..." by the unique clustered key, else by every column
    // but the BLOB columns; an empty text when there is no term. With
    // limitRows, a statement that may match several identical rows (a heap
    // or a non-unique clustered index) is put between "SET ROWCOUNT 1" and
    // "SET ROWCOUNT 0" lines, so that it takes one row.
    int BuildDelete(const char16_t* tableName, const char16_t** text, bool limitRows = true);
    // "UPDATE T set [a] = .. where <every column of this row>": this object's
    // row is the row as the database has it now, expected what the columns
    // hold before the change, newer what they hold after it. Values compare
    // exactly, so a change of letter case is a change. BLOB and timestamp
    // columns are never SET; with merge 1 a column whose row value differs
    // from its expected value is left alone. Empty when nothing changes or
    // nothing identifies the row. limitRows as for BuildDelete (the WHERE
    // clause names every column, so any table may hold duplicates of it).
    int BuildUpdate(const char16_t* tableName, const uint8_t* expected, uint32_t expectedLength, const uint8_t* newer,
                    uint32_t newLength, int merge, const char16_t** text, bool limitRows = true);

    // The BLOB columns of the last INSERT whose values come from BLOB
    // statements, and whether there was any.
    const std::vector<int32_t>& BlobColumns() const { return m_blobColumns; }
    bool BlobValuesPending() const { return m_blobPending; }
    // Whether a statement of this table's rows may match several identical
    // rows: a heap or a non-unique clustered index.
    bool MayMatchSeveralRows() const;

private:
    struct ColumnText;

    int Prepare();
    int ReadColumn(CDataRow& row, uint32_t index, ColumnText* out);
    // withoutTimestamps: timestamp columns are left out (the server gives
    // a row inserted again a new timestamp).
    int AppendWhereAllColumns(CStmtBuilder& b, CDataRow& row, bool* any, bool withoutTimestamps = false);
    int AppendWhereKey(CStmtBuilder& b, bool* any);
    int AppendTerm(CStmtBuilder& b, const ColumnText& column);
    int BuildDeleteText(const char16_t* tableName, bool* empty, bool withoutTimestamps = false);
    int WrapRowLimit(const char16_t** text);

    const uint8_t* m_row;
    uint32_t m_length;
    const CColumnDesc* m_desc;
    char16_t* m_statement = nullptr;  // kStatementUnits from TheSqlBufPool
    char16_t* m_second = nullptr;     // kStatementUnits from TheSqlBufPool
    std::unique_ptr<CDataRow> m_decoder;
    std::vector<int32_t> m_blobColumns;
    bool m_blobPending = false;
};
