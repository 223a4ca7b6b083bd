// One connection's T-SQL session over the instance's SQLite databases.
//
// The session's SQLite connection attaches every database it uses under a
// schema of its own ("main" is an empty in-memory database): the current
// database, and the others that three-part names name, on demand. "##"
// tables live in tempdb and "#" tables in the connection's temp schema,
// which USE leaves alone, as SQL Server keeps a connection's #tables. Statements are translated by Translator.h and
// answered the way SQL Server answers them: result sets, row counts and
// diagnostics with SQL Server's native numbers and SQLSTATEs.
//
// Writes take SQLite's write lock up front (BEGIN IMMEDIATE) and the
// connection waits for another writer's lock (busy timeout), so two
// sessions writing one database from two processes lose nothing; with WAL
// and synchronous=FULL a committed row survives a killed server.
//
// A Session belongs to one thread at a time (the server runs each
// connection on its own thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "EngineSql.h"
#include "Instance.h"
#include "Protocol.h"
#include "Traces.h"
#include "Translator.h"
#include "Triggers.h"

namespace SqlStandin {
namespace Catalog {
struct ProcContext;
}
namespace Image {
struct ImageManifest;
}
namespace Engine {

class LoggedChanges;
struct LiveDatabase;

// SQL Server holds its databases' files open while it serves them: every
// file that the sysfiles of `schema` on `db` names and that exists on disk
// is opened here, once for the life of the process, so the log server
// inside the process finds it among its descriptors. A database whose files
// appear after the server started gets them held when a session opens it.
void HoldDatabaseFiles(sqlite3* db, const std::string& schema);

// SQL Server's 4902 for an ALTER TABLE of a table the database does not
// hold.
Wire::Diag NoTableToAlter(const Translated& st, const std::string& database);

class Session : private Resolver {
public:
    Session(const std::string& instanceDir, const Catalog::InstanceConfig& config, int spid, std::string login,
            std::string database);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // False when the starting database could not be opened; OpenError()
    // then says why and every request fails.
    bool Ok() const { return m_db != nullptr; }
    const std::string& OpenError() const { return m_openError; }

    Wire::BatchReply Execute(const Wire::ExecRequest& request);

    // A parameter array: one statement text run once for each set of
    // values. Execute gives for each set the reply that Execute of the text
    // with those values gives. A text of one INSERT, UPDATE, DELETE or SELECT
    // that names no @@ variable (nothing a set can change) is translated
    // once, and its SQLite statements are prepared once for all the sets;
    // any other text runs as Execute runs it. One array at a time.
    class ArrayRun {
    public:
        ArrayRun(Session& session, std::string sql);
        ~ArrayRun();
        ArrayRun(const ArrayRun&) = delete;
        ArrayRun& operator=(const ArrayRun&) = delete;
        Wire::BatchReply Execute(const std::vector<Wire::Param>& params);

    private:
        Session& m_session;
        std::string m_sql;
        bool m_once = false;  // m_statement holds the one translation
        size_t m_markers = 0;
        Translated m_statement;
    };
    // The detail lines of SQLite's query plan (EXPLAIN QUERY PLAN) of the
    // one statement `sql` as the session translates it, in the current
    // database: which tables are scanned and which indexes searched. Empty
    // when the text is not one statement that translates and prepares.
    std::vector<std::string> QueryPlan(const std::string& sql);
    Wire::DescribeReply Describe(const Wire::PrepareRequest& request);
    Wire::StatusReply SetAutocommit(bool on);
    Wire::StatusReply EndTran(bool commit);
    Wire::BatchReply Catalog(const Wire::CatalogRequest& request);
    std::string CurrentDatabase() const { return m_currentDb; }
    // Who the connection is, as its trace events name it (TraceHooks.cpp);
    // the spid and login are the session's own.
    void SetClient(const Trace::ClientContext& client);
    const Trace::ClientContext& Client() const { return m_client; }
    // After a reply marked streaming: the rowset of the trace that
    // sp_trace_getdata reads, opened into `reader` (false: none).
    // `version7Mask`: the queue's column mask when the rows are
    // xp_trace_getevents' (SQL Server 7.0's), else 0.
    bool TakeStreamingTrace(Trace::TraceServer::Reader& reader, uint32_t& version7Mask);

private:
    // The database a catalogue function looks in: its name as sysdatabases
    // spells it and its schema on the connection.
    struct CatalogTarget {
        std::string database;
        std::string schema;
    };
    // The catalogue functions (SessionCatalog.cpp), one result set each.
    void CatalogTables(const Wire::CatalogRequest& request, const CatalogTarget& target, Wire::Result& result);
    void CatalogColumns(const Wire::CatalogRequest& request, const CatalogTarget& target, Wire::Result& result);
    void CatalogPrimaryKeys(const Wire::CatalogRequest& request, const CatalogTarget& target, Wire::Result& result);
    void CatalogTypeInfo(const Wire::CatalogRequest& request, const CatalogTarget& target, Wire::Result& result);

    // Resolver
    bool Schema(const std::string& db, std::string& schema, Wire::Diag& error) override;
    bool TableExists(const std::string& schema, const std::string& table) override;
    bool FunctionExists(const std::string& schema, const std::string& name) override;
    bool PseudoTable(const std::string& name, std::string& table) override;
    std::vector<ColumnInfo> Columns(const std::string& schema, const std::string& table) override;
    bool SystemVariable(const std::string& name, Wire::Value& value) override;
    int ServerVersion() override { return m_config.version; }
    uint64_t DatabaseTimestamp();
    // The timestamp a database starts from, its @@DBTS before it hands one
    // out (SQL Server's starts well above zero too).
    static constexpr int64_t kFirstRowVersion = 2000;
    // A plain database's timestamps, never handed out twice (Timestamps.cpp):
    // the statement that takes the next one and the query of the last, over
    // its counter table `counter` (qualified or, in a trigger, not); the
    // counter rows left at the mark after a transaction that took some.
    static std::string NextTimestampSql(const std::string& counter);
    static std::string LastTimestampSql(const std::string& counter);
    void RegisterTimestampFunctions();
    void KeepTimestamps();
    bool m_timestampsTaken = false;  // a timestamp was taken since KeepTimestamps
    // SET DATEFORMAT: `value` (a name, or a variable's quoted text) is the
    // order of a numeric date's parts for the session's later statements.
    bool SetDateFormat(const std::string& value, int line, std::vector<Wire::Diag>& diags);
    std::string CurrentDatabaseName() override { return m_currentDb; }
    bool Variable(const std::string& name, Wire::Value& value) override;
    std::string VariableType(const std::string& name) override;

    bool Open(const std::string& database, std::string& err);
    void Close();
    // Outside a transaction, detaches every database but the current one,
    // so a write transaction (BEGIN IMMEDIATE locks every attached
    // database) holds only what its batch names; each batch attaches what
    // it names again.
    void DetachOthers();
    void RegisterFunctions();

    // A stored procedure's run: its name (for messages), its parameters as
    // local variables (their values at the end come back here), and the
    // status RETURN gave.
    struct LocalVariable {
        ColumnDef type;
        Wire::Value value;
    };
    struct ProcFrame {
        std::string name;
        std::map<std::string, LocalVariable> variables;
        int32_t status = 0;
        // The procedure or trigger itself (its sysobjects id in the database
        // of `schema`): what its owner owns is reached through it unchecked.
        std::string schema;
        int32_t id = 0;
    };
    // Runs a batch: every statement checked first, then each one run in
    // turn until one ends the batch. Appends to `reply`. With `frame` the
    // batch is a procedure's body.
    void RunBatch(const std::string& sql, const std::vector<Wire::Param>& params, Wire::BatchReply& reply,
                  ProcFrame* frame = nullptr);
    // sysdepends (Ddl.cpp): the rows of a view or procedure just created
    // or altered, one for each object (and column) of its database it
    // references; and the removal of rows whose object or referenced
    // object a DROP took away. SQL Server writes none for an object that
    // does not exist when the view or procedure is created.
    bool RecordDependencies(const Translated& st, std::vector<Wire::Diag>& diags);
    // A sysdepends row of a view or procedure: the object it references
    // (depid), the column (depnumber, 0 for the object itself, 1 for a
    // called procedure), and how it uses it.
    struct DependencyRow {
        int32_t depid = 0;
        int32_t depnumber = 0;
        bool read = false, changed = false, all = false;
    };
    // The rows of the view or procedure `st` creates or alters, from what
    // its statements reference; false when its text cannot be read.
    bool DependencyRows(const Translated& st, std::vector<DependencyRow>& rows);
    void ForgetDependencies(const std::string& schema);
    // EXEC of a procedure created with CREATE PROCEDURE (Ddl.cpp): false
    // when the database has none of that name. `args` are the call's
    // values, in the call's order.
    bool RunStoredProcedure(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply,
                            int32_t& status);
    // Runs one translated statement; appends its result (if it makes one)
    // and its diagnostics. Returns false when the batch must end here.
    bool Run(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply);
    bool RunQuery(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply);
    bool RunWrite(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply);
    bool RunExec(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply);
    bool RunExecString(const Translated& st, Wire::BatchReply& reply);
    // The replies of a batch run inside a statement (EXEC ('...'), a
    // procedure's body) appended to the statement's own.
    void AppendInnerBatch(Wire::BatchReply& inner, Wire::BatchReply& reply);
    bool RunLogInfo(const Translated& st, Wire::BatchReply& reply);
    bool RunUse(const Translated& st, Wire::BatchReply& reply);
    bool RunCreateTable(const Translated& st, std::vector<Wire::Diag>& diags);
    bool RunCreateIndex(const Translated& st, std::vector<Wire::Diag>& diags);
    bool KeyConstraintFits(const Translated& st, std::vector<Wire::Diag>& diags);
    bool RunAddColumnWithKeys(const Translated& st, std::vector<Wire::Diag>& diags);
    bool RebuildWithoutPrimaryKey(const std::string& schema, const std::string& table, std::string& err);
    // CHECK and DEFAULT constraints (CheckDefault.cpp): the table's C and D
    // objects; their catalogue rows on a database not served from an
    // image; their names as the catalogue has them after the statement and
    // a CHECK's triggers; the rows there against a CHECK; their drop; the
    // 5074s of a column they are on; ALTER TABLE ADD CONSTRAINT's; their
    // lines for the builder and their log on a live image (LoggedDdl.cpp).
    std::set<int32_t> CheckDefaultIds(const std::string& schema, int32_t table);
    bool RegisterCheckDefaults(const TableRef& target, std::vector<CheckDefaultDef>& defs, std::string& err);
    bool EnforceCheckDefaults(const TableRef& target, std::vector<CheckDefaultDef>& defs, const std::set<int32_t>& before,
                              std::vector<Wire::Diag>& diags, int line);
    std::string CheckConflict(const std::string& statement, const CheckDefaultDef& d, const std::string& table);
    bool RowsPassCheck(const TableRef& target, const CheckDefaultDef& d, std::vector<Wire::Diag>& diags, int line);
    bool DropCheckDefault(const TableRef& target, const std::string& name, int32_t id, bool isDefault, std::string& err);
    bool ColumnHasCheckDefaults(const std::string& schema, int32_t table, const std::string& column,
                                std::vector<Wire::Diag>& diags, int line);
    bool RunAddCheckDefault(const Translated& st, std::vector<Wire::Diag>& diags);
    bool AddColumnCheckDefaults(const Translated& st, bool own, const std::set<int32_t>& before,
                                std::vector<Wire::Diag>& diags);
    static bool CheckDefaultLines(const std::string& table, const std::vector<CheckDefaultDef>& defs, const std::string& in,
                                  std::vector<std::string>& lines);
    bool LogCheckDefaults(const TableRef& t, const std::vector<CheckDefaultDef>& defs, bool own, int line, Wire::Diag& error);
    // ALTER TABLE ... CHECK|NOCHECK CONSTRAINT (Constraints.cpp): a FOREIGN
    // KEY's or CHECK's triggers put aside and made again, its sysobjects
    // status, on a live image logged (LoggedDdl.cpp).
    bool RunConstraintSwitch(const Translated& st, std::vector<Wire::Diag>& diags);
    bool SwitchConstraint(const std::string& schema, const std::string& table, const std::string& name, bool off,
                          std::string& err);
    bool LogConstraintSwitch(const TableRef& t, const std::vector<std::string>& names, bool off, bool own, int line,
                             Wire::Diag& error);
    // FOREIGN KEY constraints (Constraints.cpp): a key's referenced table,
    // columns and unique index, checked; its triggers and catalogue rows;
    // its drop; the keys of a table dropped; ALTER TABLE ADD CONSTRAINT's.
    struct ForeignKeyRefs {
        int32_t child = 0, parent = 0;
        int indid = 0;
        std::vector<int16_t> columns, refColumns;
    };
    bool ResolveForeignKey(const TableRef& target, size_t ordinal, ForeignKeyDef& fk, ForeignKeyRefs& refs,
                           std::vector<Wire::Diag>& diags, int line);
    bool MakeForeignKey(const TableRef& target, const ForeignKeyDef& fk, const ForeignKeyRefs& refs, bool existing,
                        std::vector<Wire::Diag>& diags, int line);
    bool DropForeignKey(const std::string& schema, const std::string& name, int32_t id, std::string& err);
    bool ForeignKeysOfDroppedTable(const TableRef& t, std::vector<Wire::Diag>& diags, int line);
    bool RunAddForeignKey(const Translated& st, std::vector<Wire::Diag>& diags);
    bool LogForeignKey(const Translated& st, const ForeignKeyDef& fk, bool own, Wire::Diag& error);
    bool CascadePathsFit(const TableRef& target, const ForeignKeyDef& fk, const ForeignKeyRefs& refs,
                         std::vector<Wire::Diag>& diags, int line);
    // A table's own FOREIGN KEY, held at the statement's end: the rows its
    // triggers mark (standin_selfkey) while a write statement runs, each
    // with its key values, the table, the key's matches of the referencing
    // and the referenced rows and the conflict to give; HasSelfKeys: a
    // database has such a key (on); SelfKeysHold: the marks checked against
    // the rows the statement left (false: `error`, its 547).
    struct SelfKeyMark {
        struct ValueFree {
            void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
        };
        std::string message, table, referencing, referenced;
        std::vector<std::unique_ptr<sqlite3_value, ValueFree>> key;
    };
    std::vector<SelfKeyMark>* m_selfKeyMarks = nullptr;  // the running statement's, or none
    void RegisterSelfKeyFunctions();
    static void SelfKeyFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    bool HasSelfKeys(const std::string& schema);
    bool SelfKeysHold(const std::string& schema, const std::vector<SelfKeyMark>& marks, int line, Wire::Diag& error);
    // Whether table `id` has a FOREIGN KEY cascading `action` ("DELETE" or
    // "UPDATE") to it (Constraints.cpp), or an INSTEAD OF trigger of the
    // action (Triggers.cpp): SQL Server lets a table have one or the other.
    bool HasCascadingKey(const std::string& schema, int32_t id, const std::string& action);
    // The keys cascading `action` from table `parent` to the tables that
    // reference it (Constraints.cpp), in the order they were made.
    struct CascadingKey {
        int32_t child = 0;
        std::string table;
        std::vector<std::string> columns, refColumns;  // the key's, and the referenced table's
    };
    std::vector<CascadingKey> CascadingKeysFrom(const std::string& schema, int32_t parent, const std::string& action);
    bool HasInsteadOfTrigger(const std::string& schema, int32_t id, const std::string& action);
    // A unique index's one NULL (Constraints.cpp): its checks, and their drop.
    bool GuardUniqueNulls(const std::string& schema, const std::string& table, const std::string& sqlname,
                          const std::vector<std::string>& columns, bool& duplicate, std::string& err);
    bool DropUniqueNullGuard(const std::string& schema, const std::string& sqlname, std::string& err);
    bool RunDropTable(const Translated& st, std::vector<Wire::Diag>& diags);
    bool RunDropIndex(const Translated& st, std::vector<Wire::Diag>& diags);
    bool RunDropColumn(const Translated& st, std::vector<Wire::Diag>& diags);
    bool RunDropConstraint(const Translated& st, std::vector<Wire::Diag>& diags);
    bool RunAddColumn(const Translated& st, std::vector<Wire::Diag>& diags);
    bool RunSet(const Translated& st, std::vector<Wire::Diag>& diags);
    // DECLARE @name type and SELECT @name = ... (Variables.cpp).
    void RunDeclare(const Translated& st);
    bool RunSelectAssign(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply);
    // A value as a variable of `type` holds it (`text`: character text a
    // statement gave, a date of which SET DATEFORMAT orders in any form).
    Wire::Value AsVariable(const ColumnDef& type, const Wire::Value& value, bool text = false);
    // WRITETEXT, UPDATETEXT and READTEXT (TextPointers.cpp).
    bool RunText(const Translated& st, Wire::BatchReply& reply);
    bool TextOperandValue(const TextOperand& operand, Wire::Value& value);
    bool RunTran(const Translated& st, std::vector<Wire::Diag>& diags);
    bool RunTruncate(const Translated& st, Wire::BatchReply& reply);
    // AFTER triggers (Triggers.cpp). PlanTriggers, in the write's
    // transaction before its statement is prepared, finds the triggers the
    // write fires and sets up the collecting of its rows; StopTriggerCapture
    // ends the collecting once the statement has run; FireTriggers runs
    // each trigger once (when `fire`) and drops the rows' tables. A trigger
    // that ends the transaction ends the batch (m_batchAborted), and `own`
    // turns false.
    // The tables a cascading key changes in the write fire their own
    // triggers first, deepest first (PlanCascadedTriggers).
    void PlanTriggers(const Translated& st, TriggerPlan& plan);
    // The rows' tables of the triggers of table or view `id`: their names
    // at the write's level and its columns.
    void PlanTriggerRows(const std::string& schema, const std::string& table, int32_t id,
                         const std::vector<std::string>& updated, const std::string& action, TriggerPlan& plan);
    std::vector<TriggerPlan::Trigger> AfterTriggersOf(const std::string& schema, int32_t id, const std::string& action);
    void CollectTriggerRows(TriggerPlan& plan);
    void PlanCascadedTriggers(const std::string& schema, int32_t parent, const std::string& action,
                              const std::set<std::string>& changed, std::vector<TriggerPlan>& out);
    // INSTEAD OF triggers: InsteadOfTrigger finds the one of the write's
    // action on its table or view (false: the write runs as written);
    // RunInsteadOf runs it in place of the write, with the rows the write
    // would have changed, under the write's count.
    bool InsteadOfTrigger(const Translated& st, TriggerPlan& plan);
    // Writes through a view (Views.cpp). ViewWrite makes an INSERT, UPDATE
    // or DELETE of a view that no INSTEAD OF trigger takes again as the
    // write of the base table under it (from the statement's tokens), with
    // the view's WITH CHECK OPTION in viewCheck; false with SQL Server's
    // refusal (4403, 4404, 4405, 4406, 4426). ArmViewCheck sets up the
    // check of a statement's written rows until DisarmViewCheck (the
    // trigger's name in `trigger`, empty when there is none).
    // ViewCheckOptionFits: ALTER VIEW ... WITH CHECK OPTION of view `id`
    // is refused (4510) while the view has an INSTEAD OF trigger.
    bool ViewWrite(const std::vector<Token>& tokens, const StatementRange& range, bool first, Translated& st,
                   Wire::Diag& error);
    // TranslateStatement with the session as resolver, and then ViewWrite;
    // a write of a view that does not translate against the view's own
    // columns is read again as its table's.
    bool TranslateWrite(const std::vector<Token>& tokens, const StatementRange& range, bool first, Translated& st,
                        Wire::Diag& error);
    bool ArmViewCheck(const Translated& st, std::string& trigger, Wire::Diag& error);
    void DisarmViewCheck(const std::string& trigger);
    bool ViewCheckOptionFits(const Translated& st, int32_t id, std::vector<Wire::Diag>& diags);
    uint64_t m_viewChecks = 0;  // the view checks armed so far, naming each one's trigger
    bool RunInsteadOf(const Translated& st, const std::vector<Wire::Param>& params, bool limited, TriggerPlan& plan,
                      Wire::BatchReply& reply);
    // A write's end: its own transaction committed, @@ROWCOUNT and @@ERROR
    // set, its result (its errors, or its count unless SET NOCOUNT is on).
    void EndWrite(bool own, int64_t changes, std::vector<Wire::Diag>& diags, Wire::Result& r,
                  Wire::BatchReply& reply);
    // A write that failed before its end: @@ERROR set, its result the error.
    void FailWrite(const Wire::Diag& d, Wire::Result& r, Wire::BatchReply& reply);
    // CREATE or ALTER TRIGGER: the trigger's table (or an INSTEAD OF
    // trigger's view), 208 when there is none, 2111 for a second INSTEAD
    // OF trigger of an action, 2112 for an INSTEAD OF trigger on a view WITH
    // CHECK OPTION, 2113 for an INSTEAD OF DELETE or UPDATE
    // trigger on a table with a key cascading that action, 286 for a body
    // that writes inserted or deleted.
    bool CheckTriggerDefinition(const Translated& st, int32_t& parent, std::string& parentName,
                                std::vector<Wire::Diag>& diags);
    // ALTER TABLE ... ENABLE|DISABLE TRIGGER: the triggers' status bit, on
    // a live image logged as the change of their sysobjects rows.
    bool RunTriggerSwitch(const Translated& st, std::vector<Wire::Diag>& diags);
    void StopTriggerCapture(TriggerPlan& plan);
    void FireTriggers(const Translated& st, TriggerPlan& plan, bool fire, int64_t changes, bool& own,
                      Wire::BatchReply& reply, std::vector<Wire::Diag>& diags);
    void FireTableTriggers(const Translated& st, TriggerPlan& plan, bool fire, int64_t changes, bool& own,
                           Wire::BatchReply& reply, std::vector<Wire::Diag>& diags);
    // A ROLLBACK in a trigger's body: the rows' tables are made again, and
    // no trigger fires for the rest of the body.
    void AfterRollbackInTrigger();
    void DropTriggerTables(const std::string& inserted, const std::string& deleted, const std::string& fresh);
    bool RunRaiserror(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply);
    void RegisterTriggerFunctions();
    static void UpdatedFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    static void ColumnsUpdatedFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    // A module's syscomments text (ctext in colid order), unscrambled where
    // WITH ENCRYPTION scrambled it.
    // number 0: the text of every number of a procedure group.
    std::string StoredModuleText(const std::string& schema, int32_t id, int32_t number = 0);
    // The parameters and the body's start of the procedure, trigger or
    // function that `st` creates or alters; false when its text cannot be
    // read.
    bool ModuleBody(const Translated& st, ProcDefinition& out);
    // While a trigger's body is read for its dependencies, inserted and
    // deleted are empty tables shaped as its table.
    bool ArmTriggerAnalysis(const Translated& st);
    void DisarmTriggerAnalysis();
    // The lowest id of the table's triggers of `action` (INSERT, UPDATE or
    // DELETE) but `excluding`, 0 when none: the one its sysobjects row
    // names.
    int32_t FirstTrigger(const std::string& schema, int32_t table, const std::string& action, int32_t excluding);
    // DECLARE, OPEN, FETCH, CLOSE and DEALLOCATE of a cursor (Cursors.cpp).
    bool RunCursor(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply);
    // A positioned UPDATE or DELETE: binds the row its cursor stands on;
    // false with SQL Server's error when there is none to change.
    bool BindCursorRow(const Translated& st, sqlite3_stmt* stmt, Wire::Diag& error);

    // Transactions. BeginWrite opens a transaction holding the write lock
    // when none is open (the session's own, or the implicit transaction of
    // manual-commit mode); EndOwn closes the session's own one.
    bool BeginWrite(bool& own, Wire::Diag& error);
    bool EndOwn(bool own, bool commit, Wire::Diag& error);
    // One DDL statement: the write lock as BeginWrite takes it, and a
    // savepoint so that a failed statement leaves an open transaction as it
    // was. BeginDdl is false (with `error`) when the lock is not had; a
    // savepoint that cannot be made leaves `savepoint` false and its text in
    // `err`. AbandonDdl undoes the statement, CommitDdl keeps it.
    struct DdlStep {
        bool own = false;
        bool savepoint = false;
    };
    bool BeginDdl(DdlStep& step, Wire::Diag& error, std::string& err);
    // BeginDdl for statement `st`: a lock not had is its error in `diags`,
    // at the statement's line.
    bool BeginDdl(DdlStep& step, const Translated& st, std::vector<Wire::Diag>& diags, std::string& err);
    void AbandonDdl(const DdlStep& step);
    bool CommitDdl(const DdlStep& step, Wire::Diag& error);
    bool InTransaction() const { return m_db && !sqlite3_get_autocommit(m_db); }
    bool FinishTransaction(bool commit, Wire::Diag& error);

    bool ExecSql(const std::string& sql, std::string& err);

    // Logged changes on live images (LoggedChanges.cpp). LiveFor gives the
    // live database of a schema (null when it has none; `error` set when
    // it has one that cannot be opened); LogCapture starts collecting a
    // write's row changes (false, `error` set, when its database's image
    // cannot be opened), LogWrite logs them once the write succeeded
    // (its transaction open in the log until FinishTransaction ends it),
    // LogEnd ends the transaction in every live log it wrote.
    std::shared_ptr<LiveDatabase> LiveFor(const std::string& schema, Wire::Diag& error);
    bool EnsureLiveTables(const std::string& schema, LiveDatabase& live, std::string& err);
    int LiveUid(const std::string& schema);
    bool LogCapture(const Translated& st, Wire::Diag& error);
    bool LogWrite(const Translated& st, bool own, Wire::Diag& error);
    bool LogEnd(bool commit, Wire::Diag& error);
    // Names the session's live-log transactions committed in each of their
    // databases' SQLite files, inside the SQLite transaction about to
    // commit; LogEnd(true) writes their COMMIT_XACT after SQLite commits.
    bool LogMarkCommits(Wire::Diag& error);
    void SyncIndexPages(const std::string& schema, const Image::ImageManifest& manifest);
    void WriteBackStamps(const std::string& schema, const Image::ImageManifest& manifest, size_t firstOp,
                         const std::vector<std::pair<std::string, int64_t>>& rows);
    bool RunLoggedCheckpoint(const Translated& st, std::vector<Wire::Diag>& diags);
    bool RunBackup(const Translated& st, std::vector<Wire::Diag>& diags);
    // The BEGIN_XACT line of a live log's new transaction: the statement's
    // own name for a statement outside a transaction, else the session's
    // transaction's name.
    std::string LiveBeginLine(const std::string& label, bool own, const std::string& statement, const std::string& schema);
    // Logged DDL and security statements (LoggedDdl.cpp). LogDdl runs the
    // builder lines `body` gives for the transaction's label in the live
    // log of `schema` (none: nothing to do) and brings the catalogue's DDL
    // tables up to the image's; the statement's SQLite work is done and
    // uncommitted, and is abandoned when LogDdl fails.
    bool LogDdl(const std::string& schema, const std::string& statement,
                const std::function<std::vector<std::string>(const std::string& label)>& body, bool own, int line,
                Wire::Diag& error);
    // The opening of a logged statement on table `t`: its live database and
    // the table's name there; a value when the statement has nothing more
    // to do, its result (true: no live image, or a table the image does
    // not hold; false, `error` set: the log is not available).
    std::optional<bool> LiveTableOf(const TableRef& t, int line, std::shared_ptr<LiveDatabase>& live, std::string& table,
                                    Wire::Diag& error);
    // The live database of `schema` as the session knows it (null: none,
    // or one whose log cannot be opened).
    std::shared_ptr<LiveDatabase> KnownLive(const std::string& schema);
    bool LogCreateTable(const Translated& st, bool own, Wire::Diag& error, const std::vector<ForeignKeyDef>& keys = {});
    bool LogDropTable(const TableRef& t, bool own, int line, Wire::Diag& error);
    bool LogCreateIndex(const Translated& st, bool own, Wire::Diag& error);
    bool LogDropColumn(const TableRef& t, const std::vector<std::string>& columns, bool own, int line, Wire::Diag& error);
    bool LogDropConstraint(const TableRef& t, const std::string& name, bool key, bool own, int line, Wire::Diag& error);
    bool LogDropIndex(const TableRef& t, const std::string& name, bool own, int line, Wire::Diag& error);
    bool LogAddColumn(const Translated& st, bool rows, bool own, Wire::Diag& error);
    // sp_spaceused of a database served from a live image: each table's
    // pages as the image allocates them, into ctx.imagePages.
    void ImagePageCounts(Catalog::ProcContext& ctx);
    bool LogTruncate(const Translated& st, bool own, Wire::Diag& error);
    bool RunCreateModule(const Translated& st, std::vector<Wire::Diag>& diags);
    bool RunDropModule(const Translated& st, std::vector<Wire::Diag>& diags);
    bool RunPermission(const Translated& st, std::vector<Wire::Diag>& diags);
    bool RunSecurityProcedure(const std::string& name, const std::vector<Wire::Param>& args, int line,
                              Wire::BatchReply& out, int32_t& status);
    // The statement of `sql`: while an array runs, the one the session keeps
    // for that text (prepared at its first use); otherwise one of its own.
    bool PrepareReusable(const std::string& sql, StmtLease& stmt);
    // A catalogue look-up that resolving nearly every statement makes, kept
    // prepared for the session's life: SQLite prepares it again itself when
    // the schema changes. Only for a statement stepped once and let go
    // before anything else runs.
    bool PrepareCatalogLookUp(const std::string& sql, StmtLease& stmt);
    // Lends the statement `kept` holds for `sql`, prepared and kept there at
    // its first use.
    bool BorrowPrepared(std::map<std::string, StmtPtr>& kept, const std::string& sql, StmtLease& stmt);
    bool Prepare(const Translated& st, const std::vector<Wire::Param>& params, StmtLease& stmt, Wire::Diag& error);
    Wire::Diag MapError(int rc, const Translated& st, bool* ignoreDup = nullptr);
    void DescribeColumns(sqlite3_stmt* stmt, std::vector<Wire::Column>& columns);
    bool EnsureMetadata(const std::string& schema, std::string& err);
    // The triggers that fill a table's identity column and keep its
    // timestamp column (the row id is named rowId), as one SQL text each.
    static std::string IdentityTriggers(const std::string& schema, const std::string& table, const std::string& column,
                                        const std::string& rowId);
    // The timestamp triggers; `identity` names the table's identity column,
    // whose trigger's fill of a new row is no update of it.
    static std::string StampTriggers(const std::string& schema, const std::string& table, const std::string& column,
                                     const std::string& rowId, const std::string& identity = {});
    // Tables a database description loaded (NameResolution.cpp): their
    // identity and timestamp columns get what CREATE TABLE gives them.
    void EnsureSpecialColumns(const std::string& schema);
    // The table's identity column, "" when it has none.
    std::string IdentityColumn(const std::string& schema, const std::string& table);
    std::string LookUpIdentityColumn(const std::string& schema, const std::string& table);
    // IGNORE_DUP_KEY: a temporary trigger on the table that leaves out, and
    // counts in m_dupsIgnored, each row duplicating the key of one of its
    // IGNORE_DUP_KEY indexes; every other constraint stays in force.
    bool ArmIgnoreDupKey(const std::string& schema, const std::string& table);
    void DisarmIgnoreDupKey();
    bool Faulted(const Translated& st, Wire::Diag& error) const;

    // Server-side traces (TraceHooks.cpp). The events a statement raises:
    // its start (40, or 44 inside a procedure or trigger), a permission
    // check per object it names (114) once it has run, and an exception
    // (33) for each error it gave; RunTraceProcedure answers the trace
    // procedures of the instance's version (false: `st` names none).
    Trace::TraceServer& Traces() const { return Trace::TraceServer::For(m_dir); }
    Trace::TraceEvent SessionEvent(uint16_t eventClass) const;
    void TraceStatementStarting(const std::string& text, const ProcFrame* frame);
    void TraceExceptions(const Wire::BatchReply& reply, size_t firstResult);
    bool RunTraceProcedure(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply,
                           int32_t& status);
    bool RunQueueProcedure(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply,
                           int32_t& status);
    // The rows fn_trace_getinfo reads, refreshed before each statement that
    // reads them.
    void RefreshTraceInfo();
    // The database of an attached schema: its name and id (false: none).
    bool DatabaseOfSchema(const std::string& schema, std::string& name, int32_t& dbid);
    // Object:Created (46) and Object:Deleted (47) of a DDL statement, and
    // the security audit events of GRANT, DENY and REVOKE (102, 103) and
    // of the security procedures (104 to 111); `dropped` are the objects a
    // DROP named, looked up before it ran.
    struct TracedObject {
        std::string schema, name, owner, type;
        int32_t id = 0;
        int32_t uid = 0;  // the owner's
    };
    // Object permissions (Permissions.cpp). ObjectAccesses: the objects
    // of the catalogue a statement reads, writes or runs, each with the
    // permission it needs (SELECT 1, UPDATE 2, INSERT 8, DELETE 16,
    // EXECUTE 32: syspermissions' bits, which the trace's Permissions
    // column uses too); a write made through a view names the view, and
    // the view's table after it as reached through the view.
    struct ObjectAccess {
        TracedObject object;
        int32_t permission = 0;
        int32_t throughOwner = -1;  // the uid of the view it is reached through, -1: none
    };
    std::vector<ObjectAccess> ObjectAccesses(const Translated& st);
    // The session's login as a user of the database of `schema`: its uid
    // (-1 when the login is no user there: public's rights alone), the
    // roles it is a member of, directly or through other roles, with
    // public; `bypass` for sysadmin, the database's owner and db_owner.
    struct DatabaseUser {
        int32_t uid = -1;
        std::vector<int32_t> principals;
        bool bypass = false;
    };
    bool UserOf(const std::string& schema, DatabaseUser& user);
    // Whether the user holds `permission` on the object, as SQL Server
    // decides it: the owner holds all; a DENY to the user, a role of it
    // or public wins over any GRANT; db_denydatareader and
    // db_denydatawriter take, db_datareader and db_datawriter give, the
    // data permissions of tables and views; public reads system tables.
    bool Holds(const DatabaseUser& user, const TracedObject& o, int32_t permission);
    // The accesses checked in order (`frame`: the procedure or trigger
    // the statement is of, whose owner's objects it reaches unchecked);
    // `allowed` the accesses that passed; false with SQL Server's 229 for
    // the first that did not.
    bool CheckObjectPermissions(const std::vector<ObjectAccess>& accesses, const ProcFrame* frame, size_t& allowed,
                                Wire::Diag& denied);
    // The session's login as master holds it, read once.
    const Catalog::LoginInfo& SessionLogin();
    std::optional<Catalog::LoginInfo> m_loginInfo;
    std::map<std::string, std::string> m_ownerSids;  // lower-case database name -> sysdatabases.sid
    // Audit Object Permission (114) of each access: success for the first
    // `allowed`, failure for the one after them.
    void TraceObjectAccess(const std::vector<ObjectAccess>& accesses, size_t allowed);
    bool LookUpObject(const std::string& schema, const std::string& name, TracedObject& out);
    std::vector<TracedObject> ObjectsToDrop(const Translated& st);
    void TraceChanges(const Translated& st, bool succeeded, const std::vector<TracedObject>& dropped);
    void TraceSecurityProcedure(const std::string& name, const std::vector<Wire::Param>& args, bool succeeded);
    void SetObjectColumns(Trace::TraceEvent& e, const TracedObject& o);
    void Version7ObjectColumns(Trace::TraceEvent& e) const;
    // Resolver: every table or view a statement names, as translated.
    void Referenced(const TableRef& ref) override;
    Trace::ClientContext m_client;
    std::string m_statementText;        // the running statement, as its batch wrote it
    int32_t m_streamTrace = 0;          // the trace sp_trace_getdata's result streams from
    std::vector<TableRef> m_referenced;  // the tables and views it names

    static void AddFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    static void XorFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    static void GetDateFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    static void DataLengthFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    static void ObjectIdFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    static void IsSrvRoleMemberFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    // OBJECTPROPERTY(id, property) of the current database's object: 0 or
    // 1 (an id for OwnerId and Table*Trigger); false for NULL (no such
    // object or property, or one of another kind of object).
    bool ObjectProperty(int32_t id, const std::string& property, int64_t& value);
    static void ObjectPropertyFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    // SERVERPROPERTY and DATABASEPROPERTYEX: the 'Collation' property; NULL
    // for another property and for a database that does not exist.
    static void ServerPropertyFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    static void DatabasePropertyExFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    static void RowVersionFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    static void DateTimeFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    static void DateStyleFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    static void DupIgnoredFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    static void StampingFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);

    std::string m_dir;
    Catalog::InstanceConfig m_config;
    int32_t m_spid;
    std::string m_login;
    sqlite3* m_db = nullptr;
    std::string m_openError;
    std::string m_currentDb;  // the current database
    std::map<std::string, std::string> m_attached;  // lower-case database name -> schema, the current one included
    bool m_nocount = false;
    bool m_implicit = false;  // manual-commit mode: statements open a transaction
    bool m_implicitAtBodyEnd = false;  // m_implicit as the last procedure or trigger body ended
    int m_trancount = 0;      // @@TRANCOUNT
    bool m_writeTxn = false;  // the open transaction holds the write lock
    Wire::Value m_identity;   // @@IDENTITY
    int64_t m_rowcount = 0;   // @@ROWCOUNT
    int32_t m_lastError = 0;  // @@ERROR
    int64_t m_dupsIgnored = 0;  // rows the IGNORE_DUP_KEY trigger left out
    // The table with IDENTITY_INSERT ON (one a session at a time; table
    // empty when none): its schema, its name, and its database's name.
    struct IdentityInsert {
        std::string schema, table, database;
    };
    IdentityInsert m_identityInsert;
    bool IdentityInsertOn(const std::string& schema, const std::string& table) const;
    // The session's SET options that SQL Server gives back when the stored
    // procedure, trigger or EXEC ('...') string that set them ends.
    struct SetOptions {
        bool nocount = false, implicit = false;
        std::string dateFormat;
        int64_t rowLimit = 0, lockTimeout = -1;
        IdentityInsert identityInsert;
    };
    SetOptions CurrentSetOptions() const;
    void RestoreSetOptions(const SetOptions& saved);
    // The longest a lock is waited for: SET LOCK_TIMEOUT's, at most kBusyTimeoutMs.
    int LockWaitMs() const {
        return m_lockTimeout < 0 || m_lockTimeout > kBusyTimeoutMs ? kBusyTimeoutMs : static_cast<int>(m_lockTimeout);
    }
    int64_t m_rowLimit = 0;                        // SET ROWCOUNT (0: none)
    std::string m_dateFormat = "mdy";  // SET DATEFORMAT: the order of a numeric date's parts
    bool m_stamping = true;                        // the timestamp triggers run (standin_stamping())
    // The batch's local variables, by lower-case name without @.
    std::map<std::string, LocalVariable> m_variables;
    int m_procDepth = 0;  // procedures running (@@NESTLEVEL)
    std::vector<std::string> m_globalTemps;        // ## tables this session created
    bool m_reusing = false;                        // an ArrayRun is open
    // The array's statement fired no trigger and met no key of its own
    // table in a set: the sets after it skip those look-ups (nothing that
    // ran could have made one).
    bool m_quietWrite = false;
    std::map<std::string, StmtPtr> m_reusable;     // its statements, by SQLite text
    // PrepareCatalogLookUp's, by SQLite text; they go when a database is
    // attached or detached, since a schema's name can then name another file.
    std::map<std::string, StmtPtr> m_catalogLookUps;
    struct IdentityMemo {
        std::string schema, table, column;
        bool known = false;
    };
    IdentityMemo m_identityMemo;                   // the last table's identity column, while an array runs
    // The session's cursors, by lower-case name. A cursor keeps its
    // next-row select and where it stands (a row id of its table), never
    // an open SQLite statement, so it holds no lock between fetches.
    struct Cursor {
        std::string name;  // as declared
        Translated select;
        std::vector<Wire::Param> params;  // the batch's values its select names
        bool readOnly = false;
        bool scrollLocks = false;  // SCROLL_LOCKS: each fetched row is locked
        bool open = false;
        bool onRow = false;  // the last FETCH gave a row
        int64_t rowId = 0;   // the row the last FETCH gave (0 before the first)
        int64_t limit = 0;   // SET ROWCOUNT when it was opened (0: none)
        int64_t fetched = 0; // rows fetched since it was opened
        bool locked = false; // rowId is locked by this cursor
        std::string lockDatabase;  // the database part of its lock (LockDatabase)
    };
    std::map<std::string, Cursor> m_cursors;
    int32_t m_fetchStatus = -1;  // @@FETCH_STATUS
    // Row locks of SCROLL_LOCKS cursors (Cursors.cpp), kept for the
    // instance's sessions in one table: a fetched row is locked until the
    // next fetch, or in a transaction until it ends; another session's
    // UPDATE or DELETE of it, or its own fetch of it, waits for the lock as
    // long as SET LOCK_TIMEOUT lets it (error 1222).
    std::string LockDatabase(const std::string& schema) const;
    bool LockFetchedRow(Cursor& c, int64_t rowId, Wire::Diag& error);
    void UnlockCursorRow(Cursor& c);
    void ReleaseRowLocks();
    bool HoldsLocksInTransaction() const { return m_implicit || m_trancount > 0 || InTransaction(); }
    // An UPDATE or DELETE of a table with rows that other sessions lock
    // runs with a check of each row it changes, and again once a lock is
    // released, until its lock timeout.
    bool RunWriteOnce(const Translated& given, const std::vector<Wire::Param>& params, Wire::BatchReply& reply);
    bool ArmRowLockCheck(const TableRef& target, const std::string& database);
    void DisarmRowLockCheck();
    static void RowLockedFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    // The longest a statement waits for a lock (SQLite's write lock, a
    // locked row); SET LOCK_TIMEOUT sets a shorter one.
    static constexpr int kBusyTimeoutMs = 30000;
    bool m_rowLockMet = false;  // the check found a row another session locks
    int64_t m_lockTimeout = -1;  // SET LOCK_TIMEOUT in milliseconds (-1: the longest wait)
    std::unique_ptr<LoggedChanges> m_logged;       // made with the connection
    std::vector<TriggerFrame> m_triggerFrames;     // the triggers running, innermost last
    bool m_batchAborted = false;  // a trigger ended the transaction: the batch ends
    bool m_triggersHeld = false;  // after a ROLLBACK in a trigger no trigger fires until its batch ends
};

}  // namespace Engine
}  // namespace SqlStandin
