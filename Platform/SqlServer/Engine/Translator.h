// T-SQL to SQLite: splits a batch into statements and translates each one
// from its tokens. Identifiers are always emitted quoted and literals as
// literals, so nothing of the input reaches SQLite outside its token.
//
// Translation runs twice per batch: first without a resolver, which checks
// the grammar of every statement before anything runs (SQL Server compiles
// the whole batch first, so a syntax error anywhere runs nothing); then
// statement by statement with the session as resolver, just before each one
// runs, so a USE earlier in the batch decides where later names resolve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Protocol.h"
#include "Tokenizer.h"

namespace SqlStandin {
namespace Engine {

// A column as the resolver knows it, for * expansion and INSERT lists.
struct ColumnInfo {
    std::string name;
    bool hidden = false;    // left out of SELECT * (a login's password hash)
    bool identity = false;  // filled by the table's identity counter
    std::string typeName;   // the declared type, lower case ("datetime", "varchar(30)")
};

// What the translator asks of the session while resolving names.
struct TableRef;

class Resolver {
public:
    virtual ~Resolver() = default;
    // The SQLite schema that holds database `db` ("" = the current one),
    // attaching it when needed; false with error 911 when there is none.
    virtual bool Schema(const std::string& db, std::string& schema, Wire::Diag& error) = 0;
    virtual bool TableExists(const std::string& schema, const std::string& table) = 0;
    virtual std::vector<ColumnInfo> Columns(const std::string& schema, const std::string& table) = 0;
    // The value of @@name (upper-case name); false when it is unknown.
    virtual bool SystemVariable(const std::string& name, Wire::Value& value) = 0;
    // The major version of the server the batch runs on: 6, 7 or 8.
    virtual int ServerVersion() { return 8; }
    virtual std::string CurrentDatabaseName() = 0;
    // The value of local variable @name (lower-case name, without the @);
    // false when the batch has not declared it.
    virtual bool Variable(const std::string& name, Wire::Value& value) = 0;
    // The declared type of local variable @name, as ColumnInfo::typeName
    // writes it ("datetime", "nchar(5)"); empty when it is unknown.
    virtual std::string VariableType(const std::string& /*name*/) { return ""; }
    // Whether database schema `schema` holds a user-defined function
    // (sysobjects xtype FN, IF or TF) of this name.
    virtual bool FunctionExists(const std::string& /*schema*/, const std::string& /*name*/) { return false; }
    // Inside a trigger's body, the table that holds its `inserted` or
    // `deleted` rows (lower-case name): false elsewhere, where the names
    // are no tables.
    virtual bool PseudoTable(const std::string& /*name*/, std::string& /*table*/) { return false; }
    // A table or view the statement names (after it was found).
    virtual void Referenced(const TableRef& /*ref*/) {}
};

enum class StmtKind {
    Select, Insert, Update, Delete, Exec, Use, CreateTable, CreateIndex, CreateDatabase, DropTable,
    DropIndex, Set, BeginTran, CommitTran, RollbackTran, Checkpoint,
    ExecString,   // EXEC ('...'): a batch in a string
    DbccLogInfo,  // DBCC LOGINFO [(db)] [WITH TABLERESULTS, NO_INFOMSGS]
    DbccFree,     // DBCC library(FREE): procName names the library
    Backup,       // BACKUP LOG|DATABASE db TO DISK = device: value LOG or DATABASE, options (WITH, upper case)
    Truncate,     // TRUNCATE TABLE: target
    // GRANT, DENY or REVOKE (value): the permissions in options (upper
    // case: SELECT, ..., ALL, CREATE TABLE, ...), the object in target
    // (its table empty for statement permissions), the grantees in names.
    Permission,
    // Transact-SQL cursors, by cursorName: DECLARE name CURSOR ... FOR
    // select (sql is the select's next-row form), OPEN, FETCH NEXT, CLOSE,
    // DEALLOCATE.
    DeclareCursor, OpenCursor, FetchCursor, CloseCursor, DeallocateCursor,
    // CREATE or ALTER (value "CREATE" or "ALTER") PROCEDURE or VIEW
    // (tranName "P" or "V") target, the whole batch: moduleText is the
    // batch's text, options hold ENCRYPTION, and a view's SELECT is sql.
    // CREATE or ALTER TRIGGER (tranName "TR": its table in dropTargets,
    // its actions INSERT, UPDATE, DELETE in names) and CREATE or ALTER
    // FUNCTION (tranName "FN", "IF" or "TF") likewise.
    CreateModule,
    // DROP PROCEDURE, VIEW, TRIGGER or FUNCTION (tranName "P", "V", "TR"
    // or "FN") dropTargets.
    DropModule,
    // DECLARE @name type [, ...]: the variables in names (lower case,
    // without @), their types in columns.
    Declare,
    // SELECT @a = expr [, ...] FROM ...: sql is the select, names the
    // variables its columns go to, in order.
    SelectAssign,
    // WRITETEXT, UPDATETEXT and READTEXT of target's column textColumn
    // through the text pointer textPointer.
    WriteText, UpdateText, ReadText,
    // BEGIN and END of a statement block: they group, and run nothing.
    BlockBegin, BlockEnd,
    // ALTER TABLE target DROP COLUMN names (as written), or with value
    // "CONSTRAINT" DROP CONSTRAINT names.
    DropColumn,
    // ALTER TABLE target ADD columns.
    AddColumn,
    // ALTER TABLE target ENABLE|DISABLE (value) TRIGGER ALL | names.
    TriggerSwitch,
    // IF condition: sql is a SELECT giving 1 when the condition is true,
    // else 0; the statement (or block) after it is its THEN part, and an
    // ELSE after that part starts the other. ELSE itself runs nothing.
    If, Else,
    // RETURN [expr]: ends the batch or procedure; sql is "SELECT expr"
    // (empty without a value), the procedure's return status.
    Return,
    // RAISERROR (msg, severity, state [, argument ...]) [WITH ...]: sql is
    // "SELECT msg, severity, state, argument ...".
    Raiserror,
    // ALTER TABLE target CHECK|NOCHECK (value) CONSTRAINT ALL (names
    // empty) | names: the table's FOREIGN KEY and CHECK constraints held
    // again, or no more.
    ConstraintSwitch,
};

// An operand of a text statement: a local variable (name set, lower case),
// or a constant.
struct TextOperand {
    std::string variable;
    Wire::Value value;
    bool national = false;  // an N'...' literal
};

// The named parameters of a cursor's statements: the row id of the row a
// FETCH NEXT reads after, and of the row a positioned UPDATE or DELETE
// (WHERE CURRENT OF) changes.
constexpr const char* kCursorAfterParam = ":standin_after";
constexpr const char* kCursorRowParam = ":standin_row";
// The first column of a cursor's next-row select: the row's id.
constexpr const char* kCursorRowIdColumn = "standin$rowid";
// The named parameter of a statement's SET ROWCOUNT form (limitedSql):
// the most rows it may change or insert.
constexpr const char* kRowCountParam = ":standin_rowcount";

// A table named by a statement, resolved to its SQLite schema.
struct TableRef {
    std::string schema;   // "main", "temp" or an attached database
    std::string table;    // the name as SQLite holds it
    std::string written;  // the name as the statement wrote it, for messages ("master..t")
    bool globalTemp = false;  // ##name, kept in tempdb
};

struct ExecArg {
    int param = -1;      // batch parameter index, or -1 for a value
    Wire::Value value;   // the constant, or the value of an @@function or local variable
    std::string name;    // @name = ..., empty when positional
    std::string variable;  // a local variable (lower case, without @), empty for anything else
    bool output = false;
    bool national = false;  // an N'...' literal: nvarchar
    bool useDefault = false;  // DEFAULT: the parameter's own default
};

struct ColumnDef {
    std::string name;
    std::string typeName;  // SQL Server's type, lower case ("varchar", "int", ...)
    uint32_t size = 0;     // declared length or precision, 0 when none
    int16_t scale = 0;
    bool nullable = true;
    bool identity = false;
    int64_t seed = 1;
    int64_t increment = 1;
    bool timestamp = false;
    bool rowGuid = false;            // ROWGUIDCOL
    bool notForReplication = false;  // IDENTITY ... NOT FOR REPLICATION
    std::string defaultSql;  // translated DEFAULT expression, or empty
    bool withValues = false;  // DEFAULT ... WITH VALUES: ALTER TABLE ADD fills the rows there
};

struct IndexDef {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
    bool primaryKey = false;
    bool uniqueConstraint = false;
    bool ignoreDupKey = false;
    bool clustered = false;
};

// A FOREIGN KEY constraint of CREATE TABLE or ALTER TABLE ADD
// CONSTRAINT: its columns and the table and columns it references (none
// written: the referenced table's primary key's).
struct ForeignKeyDef {
    std::string name;
    std::vector<std::string> columns;
    TableRef references;
    std::vector<std::string> refColumns;
    bool columnLevel = false;  // written with its column
    // ON DELETE CASCADE / ON UPDATE CASCADE (else NO ACTION).
    bool deleteCascade = false, updateCascade = false;
};

// A CHECK or DEFAULT constraint of CREATE TABLE (of a column or of the
// table) or ALTER TABLE ADD CONSTRAINT: its expression in SQLite's terms
// and as SQL Server keeps it in syscomments ("([a] > 0)", "(0)").
struct CheckDefaultDef {
    bool check = true;    // CHECK, else DEFAULT
    std::string name;     // as written; empty: SQL Server makes one up
    std::string column;   // the column of a DEFAULT or of a column's CHECK; empty for a table's CHECK
    std::string sql;      // the expression, translated
    std::string text;     // the expression as syscomments keeps it
    // The names a CHECK's condition reads: one column alone makes it that
    // column's CHECK, wherever it is written, as SQL Server binds it.
    std::vector<std::string> reads;
};

struct Translated {
    StmtKind kind = StmtKind::Select;
    std::string family;  // the fault-switch name: select, insert, update, delete, exec, use, create, drop, set, tran, checkpoint, dbcc
    int line = 1;
    std::string sql;           // SQLite text (select, insert, update, delete)
    // UPDATE, DELETE and INSERT ... SELECT under SET ROWCOUNT: the text that
    // changes at most kRowCountParam rows (empty when sql is the only form).
    std::string limitedSql;
    std::vector<int> params;   // batch parameter index of ?1, ?2, ... in sql
    TableRef target;           // insert/update/delete/create table/create index/set identity_insert
    // A write made through a view: the view the statement named (target is
    // then the table under it); empty otherwise.
    TableRef throughView;
    std::vector<TableRef> dropTargets;
    bool namesIdentity = false;  // an INSERT that gives the identity column a value
    // An INSERT or UPDATE made from one through a view WITH CHECK OPTION:
    // the SQLite query of the row ids (column "rowid") of target's rows
    // the views would show; a written row not among them fails the
    // statement (Views.cpp).
    std::string viewCheck;

    std::string procName;     // lower case, without database and owner
    std::string procWritten;  // as written, for error 2812
    std::string procOwner;    // the owner part of the name, empty when none
    int procNumber = 0;       // EXEC p;N and CREATE PROCEDURE p;N: N (0 when not written, which is 1)
    std::vector<ExecArg> args;
    int returnParam = -1;     // batch parameter index of {? = call ...}
    std::string returnVariable;  // EXEC @rc = ...: the local variable (lower case) the status goes to
    std::string batchText;    // EXEC ('...'): the batch, its literals joined

    std::string database;     // USE, CREATE DATABASE, DBCC LOGINFO, EXEC db..proc (empty: the current one)
    int32_t dbid = 0;         // DBCC LOGINFO (dbid): the database by its id
    std::vector<std::string> options;  // SET: option names, upper case
    std::string value;        // SET: ON, OFF or the value text
    std::string tranName;
    std::string device;       // BACKUP: the file of TO DISK = '...'
    // A cursor statement's cursor, or the cursor of WHERE CURRENT OF in a
    // positioned UPDATE or DELETE (then sql names kCursorRowParam).
    std::string cursorName;

    std::vector<ColumnDef> columns;  // CREATE TABLE
    std::vector<IndexDef> indexes;   // CREATE TABLE constraints, CREATE INDEX
    std::vector<ForeignKeyDef> foreignKeys;  // CREATE TABLE, ALTER TABLE ADD CONSTRAINT (kind CreateIndex)
    // CREATE TABLE, ALTER TABLE ADD CONSTRAINT (kind CreateIndex): CHECK and
    // DEFAULT constraints; noCheck for ALTER TABLE WITH NOCHECK ADD.
    std::vector<CheckDefaultDef> checkDefaults;
    bool noCheck = false;
    std::vector<std::string> names;  // GRANT, DENY, REVOKE: the users and roles; UPDATE: its SET columns (lower case)
    // GRANT, DENY, REVOKE: WITH GRANT OPTION of a GRANT or GRANT OPTION FOR
    // of a REVOKE, CASCADE, and the role or group of AS (empty when none).
    bool grantOption = false, cascade = false;
    std::string grantor;
    // GRANT, DENY, REVOKE: the column list, before ON or after the object.
    std::vector<std::string> permissionColumns;
    std::string moduleText;          // CREATE PROCEDURE or VIEW: the batch as the client sent it
    // DECLARE and SELECT @a = ...: the variables (names above).

    // WRITETEXT, UPDATETEXT, READTEXT: the column (as the table has it,
    // with its type), the text pointer, and the operands: the data
    // (WRITETEXT, UPDATETEXT when hasTextData), the offset and the length
    // (UPDATETEXT's insert offset and delete length, READTEXT's offset and
    // size); a NULL constant is a null value.
    std::string textColumn;
    std::string textType;  // "text", "ntext" or "image"
    uint32_t textKey = 0;  // TextPointerKey of the table and column
    TextOperand textPointer, textData, textOffset, textLength;
    bool hasTextData = false;
};

// The key a text pointer carries for the column it points into: the same
// for every pointer into one column of one table, and different (in all
// likelihood) for another column.
uint32_t TextPointerKey(const std::string& schema, const std::string& table, const std::string& column);
// A text pointer (16 bytes): the column's key and the row's SQLite row id.
std::string MakeTextPointer(uint32_t key, int64_t rowId);
// The key and row id of a pointer; false when it is no pointer of ours.
bool ReadTextPointer(const std::string& pointer, uint32_t& key, int64_t& rowId);

// Statement boundaries of a tokenized batch: [begin, end) token ranges.
struct StatementRange {
    size_t begin = 0;
    size_t end = 0;
    int paramBase = 0;  // parameters of the batch before this statement
};

std::vector<StatementRange> SplitBatch(const std::vector<Token>& tokens);

// Checks the grammar of every statement of a batch before any of it runs,
// as SQL Server compiles a batch whole: each statement, the local
// variables it names against those declared before it in the batch, and
// the pairing of BEGIN and END. False with the first error. A procedure's
// body (`procedure`) starts with its parameters declared; elsewhere a
// RETURN with a value is error 178.
bool CheckBatch(const std::vector<Token>& tokens, const std::vector<StatementRange>& ranges, Wire::Diag& error,
                const std::vector<std::string>& predeclared = {}, bool procedure = false);

// The control flow of a checked batch: extent[i] is the statement after
// the one that starts at i, with all it governs: for a BEGIN block, the
// statement after its END; for an IF, after its THEN part and its ELSE
// part (when it has one); else i + 1. False (156, or 102 where the batch
// ends too soon) when an IF lacks its statement or an ELSE or END stands
// where no statement may.
bool BatchFlow(const std::vector<Token>& tokens, const std::vector<StatementRange>& ranges, std::vector<size_t>& extent,
               Wire::Diag& error);

// A stored procedure as its CREATE PROCEDURE text defines it.
struct ProcParam {
    std::string name;     // lower case, without @
    std::string written;  // as written, with @, for messages
    ColumnDef type;
    bool hasDefault = false;
    Wire::Value defaultValue;  // a constant (NULL when hasDefault and none)
    bool output = false;
};
struct ProcDefinition {
    std::vector<ProcParam> params;
    size_t bodyOffset = 0;  // the byte of the text where the body (after AS) starts
};
// Reads the header of a CREATE or ALTER PROCEDURE text: its parameters
// and where its body starts. False with the error when it is no such text.
bool ParseProcedure(const std::string& text, ProcDefinition& out, Wire::Diag& error);

// Translates one statement. `resolver` null: grammar check only. `first`
// tells whether this is the batch's first statement (where a bare
// procedure name is a call). Returns false with the error filled.
// `declared`, when given, holds the local variables (lower case) declared
// before the statement; without a resolver, a variable outside it is error
// 137, and without either every variable is.
bool TranslateStatement(const std::vector<Token>& tokens, const StatementRange& range, bool first,
                        Resolver* resolver, Translated& out, Wire::Diag& error,
                        const std::vector<std::string>* declared = nullptr);

// SQL Server's diagnostic of a native error: SQLSTATE, severity 16, the text.
Wire::Diag MakeDiag(int32_t native, const std::string& sqlState, const std::string& message, int line = 1);
// "Incorrect syntax near '%s'." (102, 42000).
Wire::Diag SyntaxError(const std::string& near, int line);
// A statement too complex to compile (8621, severity 17): its translation
// would outgrow kMaxTranslatedBytes, or SQLite's expression limits refuse it.
Wire::Diag StatementTooComplex(int line);

// The longest SQLite text one statement translates to, in bytes. Each
// rewrite writes every operand once, so a translation grows with the
// statement; the bound keeps one request's memory in proportion to it.
constexpr size_t kMaxTranslatedBytes = 16u << 20;

std::string QuoteIdent(const std::string& name);
// The name that reaches SQLite's row id in a table with these columns: a
// declared column named rowid (the before-image tables' timestamp RowId),
// _rowid_ or oid takes that name, so the first of the three that no column
// takes.
std::string RowIdName(const std::vector<std::string>& columns);
std::string QuoteString(const std::string& value);

}  // namespace Engine
}  // namespace SqlStandin
