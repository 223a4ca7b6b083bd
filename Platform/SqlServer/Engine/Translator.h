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
    virtual std::string CurrentDatabaseName() = 0;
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
};

// The named parameters of a cursor's statements: the row id of the row a
// FETCH NEXT reads after, and of the row a positioned UPDATE or DELETE
// (WHERE CURRENT OF) changes.
constexpr const char* kCursorAfterParam = ":standin_after";
constexpr const char* kCursorRowParam = ":standin_row";
// The first column of a cursor's next-row select: the row's id.
constexpr const char* kCursorRowIdColumn = "standin$rowid";

// A table named by a statement, resolved to its SQLite schema.
struct TableRef {
    std::string schema;   // "main", "temp" or an attached database
    std::string table;    // the name as SQLite holds it
    std::string written;  // the name as the statement wrote it, for messages ("master..t")
    bool globalTemp = false;  // ##name, kept in tempdb
};

struct ExecArg {
    int param = -1;      // batch parameter index, or -1 for a value
    Wire::Value value;   // the constant, or the value of an @@function
    std::string name;    // @name = ..., empty when positional
    bool output = false;
    bool national = false;  // an N'...' literal: nvarchar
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
    std::string defaultSql;  // translated DEFAULT expression, or empty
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

struct Translated {
    StmtKind kind = StmtKind::Select;
    std::string family;  // the fault-switch name: select, insert, update, delete, exec, use, create, drop, set, tran, checkpoint, dbcc
    int line = 1;
    std::string sql;           // SQLite text (select, insert, update, delete)
    std::vector<int> params;   // batch parameter index of ?1, ?2, ... in sql
    TableRef target;           // insert/update/delete/create table/create index/set identity_insert
    std::vector<TableRef> dropTargets;
    bool namesIdentity = false;  // an INSERT that gives the identity column a value

    std::string procName;     // lower case, without database and owner
    std::string procWritten;  // as written, for error 2812
    std::vector<ExecArg> args;
    int returnParam = -1;     // batch parameter index of {? = call ...}
    std::string batchText;    // EXEC ('...'): the batch, its literals joined

    std::string database;     // USE, CREATE DATABASE, DBCC LOGINFO (empty: the current one)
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
    std::vector<std::string> names;  // GRANT, DENY, REVOKE: the users and roles
};

// Statement boundaries of a tokenized batch: [begin, end) token ranges.
struct StatementRange {
    size_t begin = 0;
    size_t end = 0;
    int paramBase = 0;  // parameters of the batch before this statement
};

std::vector<StatementRange> SplitBatch(const std::vector<Token>& tokens);

// Translates one statement. `resolver` null: grammar check only. `first`
// tells whether this is the batch's first statement (where a bare
// procedure name is a call). Returns false with the error filled.
bool TranslateStatement(const std::vector<Token>& tokens, const StatementRange& range, bool first,
                        Resolver* resolver, Translated& out, Wire::Diag& error);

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
