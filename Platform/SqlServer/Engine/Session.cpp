// The session itself: its connection, batches run statement by statement,
// queries and writes, procedures, USE, DBCC LOGINFO, SET and transactions.
#include "Session.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "EngineSql.h"
#include "Errors.h"
#include "LogInfo.h"
#include "LoggedChanges.h"
#include "Procedures.h"
#include "SystemTables.h"
#include "Tokenizer.h"
#include "TypeMap.h"
#include "XpProcedures.h"

namespace SqlStandin {
namespace Engine {
namespace {


}  // namespace

Session::Session(const std::string& instanceDir, const Catalog::InstanceConfig& config, int spid, std::string login,
                 std::string database)
    : m_dir(instanceDir), m_config(config), m_spid(spid), m_login(std::move(login)) {
    if (database.empty()) database = "master";
    if (!Open(database, m_openError)) Close();
}

Session::~Session() {
    ReleaseRowLocks();
    if (!m_db) return;
    std::string ignored;
    if (InTransaction()) {
        Wire::Diag unlogged;
        LogEnd(false, unlogged);
        ExecSql("ROLLBACK", ignored);
        KeepTimestamps();
    }
    // A global temporary table goes with the session that made it.
    if (!m_globalTemps.empty()) {
        std::string schema;
        Wire::Diag err;
        if (Schema("tempdb", schema, err)) {
            for (const std::string& t : m_globalTemps) {
                if (!TableExists(schema, t)) continue;
                int32_t id = Catalog::ObjectId(m_db, t, schema);
                if (id) Catalog::UnregisterObject(m_db, schema, id, ignored);
                ExecSql("DROP TABLE " + QuoteIdent(schema) + "." + QuoteIdent(t), ignored);
            }
        }
    }
    Close();
}

void Session::Close() {
    m_logged.reset();
    m_catalogLookUps.clear();
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_attached.clear();
}

void HoldDatabaseFiles(sqlite3* db, const std::string& schema) {
    static std::mutex lock;
    static std::set<std::pair<dev_t, ino_t>> held;  // guarded by lock; the descriptors are never closed
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT filename FROM " + QuoteIdent(schema) + ".sysfiles";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        std::string path = text ? reinterpret_cast<const char*>(text) : "";
        while (!path.empty() && path.back() == ' ') path.pop_back();
        if (path.empty() || path[0] != '/') continue;
        struct stat file {};
        if (::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
        std::lock_guard<std::mutex> hold(lock);
        if (held.count({file.st_dev, file.st_ino})) continue;
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) held.insert({file.st_dev, file.st_ino});
    }
    sqlite3_finalize(st);
}

bool Session::Open(const std::string& database, std::string& err) {
    Catalog::DatabaseEntry entry;
    if (!Catalog::FindDatabase(m_dir, database, entry)) {
        err = "Could not locate entry in sysdatabases for database '" + database + "'.";
        return false;
    }
    // "main" is a private in-memory database that holds nothing; every
    // database is attached under a schema of its own, so the connection
    // and its temp schema (the session's #tables) live as long as the
    // session, whatever USE does.
    sqlite3* db = nullptr;
    // One thread at a time uses a session, so its connection needs no
    // mutex of its own (SQLite's multi-thread mode).
    int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        err = std::string("cannot open a connection: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return false;
    }
    Close();
    m_db = db;
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(m_db, 1);
    // Every identifier goes to SQLite in double quotes; a misspelt column
    // must be an error, never SQLite's fallback to a string literal.
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    RegisterFunctions();
    RegisterTriggerFunctions();
    RegisterSelfKeyFunctions();
    RegisterTimestampFunctions();
    m_logged = std::make_unique<LoggedChanges>(m_db);
    std::string schema;
    Wire::Diag attachError;
    if (!Schema(entry.name, schema, attachError)) {
        err = attachError.message;
        Close();
        return false;
    }
    m_currentDb = entry.name;
    return true;
}

bool Session::ExecSql(const std::string& sql, std::string& err) {
    char* msg = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        err = msg ? msg : sqlite3_errmsg(m_db);
        sqlite3_free(msg);
        return false;
    }
    return true;
}

bool Session::Faulted(const Translated& st, Wire::Diag& error) const {
    for (const std::string& f : m_config.faultFailFamilies) {
        if (strcasecmp(f.c_str(), st.family.c_str()) == 0) {
            error = MakeDiag(50000, "42000", "Statement family '" + st.family + "' fails by the instance's fault switch.",
                             st.line);
            return true;
        }
    }
    return false;
}

bool Session::BeginWrite(bool& own, Wire::Diag& error) {
    own = false;
    if (InTransaction()) {
        // A read transaction of manual-commit mode turns into a write one
        // at its first write; should another session have written
        // meanwhile, that write fails as SQL Server's deadlock victim does.
        m_writeTxn = true;
        return true;
    }
    std::string err;
    if (!ExecSql("BEGIN IMMEDIATE", err)) {
        error = MakeDiag(1222, "HYT00", "Lock request time out period exceeded.");
        return false;
    }
    m_writeTxn = true;
    if (m_implicit) {
        m_trancount = 1;
    } else {
        own = true;
    }
    return true;
}

bool Session::EndOwn(bool own, bool commit, Wire::Diag& error) {
    if (!own) return true;
    return FinishTransaction(commit, error);
}

bool Session::FinishTransaction(bool commit, Wire::Diag& error) {
    bool ok = true;
    // SQLite's commit is the transaction's. The live logs it wrote are
    // named committed in it and write their COMMIT_XACT after it; they roll
    // back before SQLite does. A transaction SQLite no longer holds, or one
    // whose logs cannot be named, rolls back in both.
    const bool logged = !m_logged->Xacts().empty();
    if (commit && logged && !InTransaction()) {
        error = MakeDiag(3930, "25000", "The current transaction cannot be committed: it was rolled back.");
        commit = ok = false;
    }
    if (commit && logged && !LogMarkCommits(error)) commit = ok = false;
    if (!commit) {
        Wire::Diag unlogged;
        if (!LogEnd(false, ok ? error : unlogged)) ok = false;
    }
    if (logged) KillAtTestHook(commit ? "before-sqlite-commit" : "before-sqlite-rollback");
    if (InTransaction()) {
        std::string err;
        if (!ExecSql(commit ? "COMMIT" : "ROLLBACK", err)) {
            error = MakeDiag(3930, "25000", "The current transaction cannot be committed: " + err);
            std::string ignored;
            ExecSql("ROLLBACK", ignored);
            Wire::Diag unlogged;
            if (commit) LogEnd(false, unlogged);
            commit = ok = false;
        }
    }
    if (commit) {
        if (logged) KillAtTestHook("after-sqlite-commit");
        if (!LogEnd(true, error)) ok = false;
    }
    m_writeTxn = false;
    KeepTimestamps();
    // Row locks taken in the transaction end with it.
    ReleaseRowLocks();
    return ok;
}

bool Session::PrepareReusable(const std::string& sql, StmtLease& stmt) {
    if (m_reusing) return BorrowPrepared(m_reusable, sql, stmt);
    StmtPtr prepared = PrepareRaw(m_db, sql);
    if (!prepared) return false;
    stmt.Own(prepared.release());
    return true;
}

bool Session::PrepareCatalogLookUp(const std::string& sql, StmtLease& stmt) {
    return BorrowPrepared(m_catalogLookUps, sql, stmt);
}

bool Session::BorrowPrepared(std::map<std::string, StmtPtr>& kept, const std::string& sql, StmtLease& stmt) {
    auto it = kept.find(sql);
    if (it == kept.end()) {
        StmtPtr prepared = PrepareRaw(m_db, sql);
        if (!prepared) return false;
        it = kept.emplace(sql, std::move(prepared)).first;
    }
    stmt.Borrow(it->second.get());
    return true;
}

bool Session::Prepare(const Translated& st, const std::vector<Wire::Param>& params, StmtLease& stmt,
                      Wire::Diag& error) {
    stmt.End();
    if (st.sql.find("standin$traceinfo") != std::string::npos) RefreshTraceInfo();
    if (!PrepareReusable(st.sql, stmt)) {
        error = MapError(sqlite3_extended_errcode(m_db), st);
        return false;
    }
    for (size_t i = 0; i < st.params.size(); ++i) {
        size_t index = static_cast<size_t>(st.params[i]);
        if (index < params.size()) BindValue(stmt.get(), static_cast<int>(i + 1), params[index].value);
        else sqlite3_bind_null(stmt.get(), static_cast<int>(i + 1));
    }
    if (!st.cursorName.empty() && !BindCursorRow(st, stmt.get(), error)) {
        stmt.End();
        return false;
    }
    return true;
}

Wire::BatchReply Session::Execute(const Wire::ExecRequest& request) {
    Wire::BatchReply reply;
    if (!m_db) {
        reply.failed = true;
        reply.diags.push_back(MakeDiag(4060, "42000", m_openError));
        return reply;
    }
    DetachOthers();
    m_batchAborted = false;
    RunBatch(request.sql, request.params, reply);
    reply.database = m_currentDb;
    return reply;
}

void Session::RunBatch(const std::string& sql, const std::vector<Wire::Param>& params, Wire::BatchReply& reply,
                       ProcFrame* frame) {
    std::vector<Token> tokens;
    TokenizeError terr;
    if (!Tokenize(sql, tokens, terr)) {
        reply.failed = true;
        reply.diags.push_back(TokenizeDiag(terr));
        return;
    }
    std::vector<StatementRange> ranges = SplitBatch(tokens);
    size_t markers = 0;
    for (const Token& t : tokens) markers += t.kind == TokKind::Param;
    if (markers > params.size()) {
        reply.failed = true;
        reply.diags.push_back(MakeDiag(0, "07002", "COUNT field incorrect or syntax error"));
        return;
    }
    // The whole batch is checked before any of it runs; a procedure's body
    // starts with its parameters declared.
    std::vector<size_t> extent;
    {
        std::vector<std::string> predeclared;
        if (frame)
            for (const auto& [name, variable] : frame->variables) predeclared.push_back(name);
        Wire::Diag err;
        if (!CheckBatch(tokens, ranges, err, predeclared, frame != nullptr) || !BatchFlow(tokens, ranges, extent, err)) {
            reply.failed = true;
            reply.diags.push_back(err);
            return;
        }
    }
    // Where the run goes on when it reaches a statement: behind the ELSE
    // part of an IF whose THEN part ran.
    std::map<size_t, size_t> jumps;
    // Local variables live as long as the batch (or procedure) that
    // declares them; a procedure's parameters are its first ones, and their
    // values at its end go back to the frame.
    struct BatchScope {
        std::map<std::string, LocalVariable>& variables;
        std::map<std::string, LocalVariable> outer;
        ProcFrame* frame;
        ~BatchScope() {
            if (frame) frame->variables = std::move(variables);
            variables = std::move(outer);
        }
    } scope{m_variables, std::move(m_variables), frame};
    // A procedure's or trigger's SET options end with it (the manual-commit
    // mode it ended in kept for the EXEC's count check).
    struct SetScope {
        Session& session;
        bool restores;
        SetOptions outer;
        ~SetScope() {
            if (!restores) return;
            session.m_implicitAtBodyEnd = session.m_implicit;
            session.RestoreSetOptions(outer);
        }
    } setScope{*this, frame != nullptr, CurrentSetOptions()};
    m_variables.clear();
    if (frame) m_variables = frame->variables;
    for (size_t i = 0; i < ranges.size(); ++i) {
        for (auto jump = jumps.find(i); jump != jumps.end(); jump = jumps.find(i)) {
            i = jump->second;
            jumps.erase(jump);
        }
        if (i >= ranges.size()) break;
        Translated st;
        Wire::Diag err;
        // The statement as its batch wrote it, for the trace events it raises.
        {
            const size_t from = tokens[ranges[i].begin].pos;
            size_t to = ranges[i].end < tokens.size() ? tokens[ranges[i].end].pos : sql.size();
            to = std::min(to, sql.size());
            while (to > from && std::isspace(static_cast<unsigned char>(sql[to - 1]))) --to;
            m_statementText = sql.substr(from, to - from);
        }
        m_referenced.clear();
        const size_t firstResult = reply.results.size();
        if (!TranslateWrite(tokens, ranges[i], i == 0, st, err)) {
            m_lastError = err.native;
            Wire::Result r;
            r.error = true;
            r.diags.push_back(err);
            reply.results.push_back(std::move(r));
            reply.failed = true;
            TraceExceptions(reply, firstResult);
            break;
        }
        // A call through ODBC's escape is an RPC, which raises no statement
        // event of its own.
        // DECLARE is no statement that runs: it raises nothing.
        // The statement's objects are checked before it runs; one that the
        // login may not use fails the statement (229), and the batch goes on.
        const std::vector<ObjectAccess> accesses = ObjectAccesses(st);
        size_t allowed = 0;
        Wire::Diag denied;
        const bool permitted = CheckObjectPermissions(accesses, frame, allowed, denied);
        if (Traces().AnyRunning() && st.kind != StmtKind::BlockBegin && st.kind != StmtKind::BlockEnd &&
            st.kind != StmtKind::Declare) {
            if (tokens[ranges[i].begin].kind != TokKind::LBrace) TraceStatementStarting(m_statementText, frame);
            TraceObjectAccess(accesses, allowed);
        }
        if (!permitted) {
            m_lastError = AddErrorResult(denied, st.line, reply);
            if (Traces().AnyRunning()) TraceExceptions(reply, firstResult);
            // An IF whose condition may not be read runs neither part.
            if (st.kind == StmtKind::If) i = extent[i] - 1;
            continue;
        }
        // A procedure's or view's text is the batch as it came.
        if (st.kind == StmtKind::CreateModule) st.moduleText = sql;
        if (Faulted(st, err)) {
            m_lastError = err.native;
            Wire::Result r;
            r.error = true;
            r.diags.push_back(err);
            reply.results.push_back(std::move(r));
            reply.failed = true;
            break;
        }
        if (st.kind == StmtKind::If) {
            // The THEN part runs when the condition holds, the ELSE part
            // (if any) otherwise; a condition that fails runs neither.
            const size_t thenEnd = extent[i + 1];
            const bool hasElse = thenEnd < ranges.size() && IsWord(tokens[ranges[thenEnd].begin], "else");
            StmtLease stmt;
            bool holds = false;
            if (!Prepare(st, params, stmt, err) || sqlite3_step(stmt.get()) != SQLITE_ROW) {
                if (err.native == 0) err = MapError(sqlite3_extended_errcode(m_db), st);
                m_lastError = AddErrorResult(err, st.line, reply);
                i = extent[i] - 1;
                continue;
            }
            holds = sqlite3_column_int64(stmt.get(), 0) != 0;
            if (holds && hasElse) jumps[thenEnd] = extent[thenEnd + 1];
            if (!holds) i = (hasElse ? thenEnd + 1 : thenEnd) - 1;
            continue;
        }
        if (st.kind == StmtKind::Return) {
            // RETURN ends the batch or the procedure, with its status.
            if (frame && !st.sql.empty()) {
                StmtLease stmt;
                int32_t status = 0;
                if (!Prepare(st, params, stmt, err) || sqlite3_step(stmt.get()) != SQLITE_ROW) {
                    if (err.native == 0) err = MapError(sqlite3_extended_errcode(m_db), st);
                    m_lastError = AddErrorResult(err, st.line, reply);
                    break;
                }
                // A NULL status is returned as 0.
                if (sqlite3_column_type(stmt.get(), 0) != SQLITE_NULL)
                    status = static_cast<int32_t>(sqlite3_column_int64(stmt.get(), 0));
                frame->status = status;
            }
            break;
        }
        std::vector<TracedObject> dropped;
        if (Traces().AnyRunning()) dropped = ObjectsToDrop(st);
        const bool ran = Run(st, params, reply);
        if (Traces().AnyRunning()) {
            bool succeeded = ran;
            for (size_t k = firstResult; k < reply.results.size(); ++k) succeeded = succeeded && !reply.results[k].error;
            TraceChanges(st, succeeded, dropped);
            TraceExceptions(reply, firstResult);
        }
        if (!ran) {
            reply.failed = true;
            break;
        }
        // A trigger that ended the transaction ends the batch, and every
        // batch it runs in.
        if (m_batchAborted) break;
    }
}

bool Session::Run(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply) {
    std::vector<Wire::Diag> diags;
    bool ok = true;
    bool makesResult = false;
    m_lastError = 0;
    switch (st.kind) {
    case StmtKind::Select: return RunQuery(st, params, reply);
    case StmtKind::SelectAssign: return RunSelectAssign(st, params, reply);
    case StmtKind::Declare: RunDeclare(st); return true;
    case StmtKind::BlockBegin:
    case StmtKind::BlockEnd:
    case StmtKind::If:
    case StmtKind::Else:
    case StmtKind::Return: return true;  // RunBatch runs IF and ends the batch at a RETURN
    case StmtKind::WriteText:
    case StmtKind::UpdateText:
    case StmtKind::ReadText: return RunText(st, reply);
    case StmtKind::Raiserror: return RunRaiserror(st, params, reply);
    case StmtKind::Insert:
    case StmtKind::Update:
    case StmtKind::Delete: {
        const size_t first = reply.results.size();
        const bool goOn = RunWrite(st, params, reply);
        AddStatementTerminated(reply, first);
        return goOn;
    }
    case StmtKind::Exec: return RunExec(st, params, reply);
    case StmtKind::ExecString: return RunExecString(st, reply);
    case StmtKind::DbccLogInfo: return RunLogInfo(st, reply);
    case StmtKind::DbccFree: {
        Xp::ExecContext xp{m_dir, m_currentDb, false, m_login};
        Xp::FreeLibrary(xp, st.procName, reply);
        return true;
    }
    case StmtKind::Truncate: return RunTruncate(st, reply);
    case StmtKind::DeclareCursor:
    case StmtKind::OpenCursor:
    case StmtKind::FetchCursor:
    case StmtKind::CloseCursor:
    case StmtKind::DeallocateCursor: return RunCursor(st, params, reply);
    case StmtKind::Use: return RunUse(st, reply);
    case StmtKind::CreateTable: ok = RunCreateTable(st, diags); break;
    case StmtKind::CreateIndex: ok = RunCreateIndex(st, diags); break;
    case StmtKind::DropTable:
        ok = RunDropTable(st, diags);
        for (const TableRef& t : st.dropTargets) ForgetDependencies(t.schema);
        break;
    case StmtKind::DropIndex: ok = RunDropIndex(st, diags); break;
    case StmtKind::DropColumn: ok = RunDropColumn(st, diags); break;
    case StmtKind::AddColumn: ok = RunAddColumn(st, diags); break;
    case StmtKind::TriggerSwitch: ok = RunTriggerSwitch(st, diags); break;
    case StmtKind::CreateModule: ok = RunCreateModule(st, diags) && RecordDependencies(st, diags); break;
    case StmtKind::DropModule:
        ok = RunDropModule(st, diags);
        for (const TableRef& t : st.dropTargets) ForgetDependencies(t.schema);
        break;
    case StmtKind::CreateDatabase: {
        if (InTransaction()) {
            diags.push_back(MakeDiag(226, "25000",
                                     "CREATE DATABASE statement not allowed within multi-statement transaction.",
                                     st.line));
            ok = false;
            break;
        }
        Wire::Diag d;
        if (!Catalog::CreateDatabase(m_dir, st.database, d)) {
            d.line = st.line;
            diags.push_back(d);
            ok = false;
        }
        break;
    }
    case StmtKind::Set: ok = RunSet(st, diags); break;
    case StmtKind::BeginTran:
    case StmtKind::CommitTran:
    case StmtKind::RollbackTran: ok = RunTran(st, diags); break;
    case StmtKind::Checkpoint: {
        std::string ignored;
        std::string schema;
        Wire::Diag ignoredDiag;
        if (!InTransaction() && Schema("", schema, ignoredDiag))
            ExecSql("PRAGMA " + QuoteIdent(schema) + ".wal_checkpoint(PASSIVE)", ignored);
        ok = RunLoggedCheckpoint(st, diags);
        break;
    }
    case StmtKind::Backup: {
        ok = RunBackup(st, diags);
        break;
    }
    case StmtKind::Permission: ok = RunPermission(st, diags); break;
    case StmtKind::ConstraintSwitch: ok = RunConstraintSwitch(st, diags); break;
    }
    if (!ok) {
        m_lastError = diags.empty() ? 0 : diags.front().native;
        makesResult = true;
    }
    if (makesResult) {
        Wire::Result r;
        r.error = true;
        r.diags = std::move(diags);
        reply.results.push_back(std::move(r));
    } else {
        for (Wire::Diag& d : diags) reply.diags.push_back(std::move(d));
    }
    m_rowcount = 0;
    return true;
}

bool Session::RunQuery(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply) {
    Wire::Result r;
    Wire::Diag err;
    // In manual-commit mode a SELECT before the first write reads committed
    // data and holds nothing, as SQL Server's shared locks end with the
    // statement; the implicit transaction starts with the first write.
    StmtLease stmt;
    if (!Prepare(st, params, stmt, err)) {
        m_lastError = err.native;
        r.error = true;
        r.diags.push_back(err);
        reply.results.push_back(std::move(r));
        return false;
    }
    r.hasRows = true;
    DescribeColumns(stmt.get(), r.columns);
    int rc;
    // SET ROWCOUNT: the query stops after that many rows.
    while ((m_rowLimit <= 0 || static_cast<int64_t>(r.rows.size()) < m_rowLimit) &&
           (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        std::vector<Wire::Value> row;
        int n = sqlite3_column_count(stmt.get());
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) row.push_back(ColumnValue(stmt.get(), i));
        r.rows.push_back(std::move(row));
    }
    if (m_rowLimit > 0 && static_cast<int64_t>(r.rows.size()) >= m_rowLimit) rc = SQLITE_DONE;
    if (rc != SQLITE_DONE) {
        err = MapError(sqlite3_extended_errcode(m_db), st);
        m_lastError = err.native;
        r.error = true;
        r.diags.push_back(err);
    }
    // Columns of expressions are typed from their values.
    for (size_t c = 0; c < r.columns.size(); ++c) {
        Wire::Column& col = r.columns[c];
        if (col.size != 0) continue;
        Wire::ValueKind kind = Wire::ValueKind::Null;
        uint32_t maxLength = 0;
        for (const auto& row : r.rows) {
            if (row[c].kind == Wire::ValueKind::Null) continue;
            if (kind == Wire::ValueKind::Null || kind == Wire::ValueKind::Int) kind = row[c].kind;
            maxLength = std::max<uint32_t>(maxLength, static_cast<uint32_t>(row[c].bytes.size()));
        }
        std::string name = col.name;
        DescribeValueType(kind, maxLength, col);
        col.name = name;
    }
    // A result set counts no rows for SQLRowCount (-1), as SQL Server's
    // driver reports it; @@ROWCOUNT still has them.
    r.rowCount = -1;
    m_rowcount = static_cast<int64_t>(r.rows.size());
    reply.results.push_back(std::move(r));
    return true;
}

bool Session::IdentityInsertOn(const std::string& schema, const std::string& table) const {
    return !m_identityInsert.table.empty() && m_identityInsert.schema == schema &&
           strcasecmp(m_identityInsert.table.c_str(), table.c_str()) == 0;
}

bool Session::RunWriteOnce(const Translated& given, const std::vector<Wire::Param>& params,
                           Wire::BatchReply& reply) {
    // Under SET ROWCOUNT the statement's limited form runs, with the limit.
    Translated limited;
    if (m_rowLimit > 0 && !given.limitedSql.empty()) {
        limited = given;
        limited.sql = given.limitedSql;
    }
    const Translated& st = limited.sql.empty() ? given : limited;
    Wire::Result r;
    Wire::Diag err;
    auto fail = [&](const Wire::Diag& d) { FailWrite(d, r, reply); };
    // A database's users are changed by sysadmin alone: the public role may
    // only read the system tables.
    if (Standin::Lower(st.target.table) == "sysusers" && st.target.schema != "temp" && st.target.schema != "main" &&
        !Catalog::IsSysadmin(m_dir, m_login)) {
        const char* verb = st.kind == StmtKind::Insert ? "INSERT" : st.kind == StmtKind::Update ? "UPDATE" : "DELETE";
        std::string database = st.target.schema;
        for (const auto& [name, schema] : m_attached)
            if (schema == st.target.schema) database = name;
        Catalog::DatabaseEntry entry;
        if (Catalog::FindDatabase(m_dir, database, entry)) database = entry.name;
        Wire::Diag denied = MakeDiag(229, "42000", std::string(verb) + " permission denied on object 'sysusers', database '" +
                                                       database + "', owner 'dbo'.", st.line);
        denied.severity = 14;
        fail(denied);
        return true;
    }
    if (st.kind == StmtKind::Insert && st.namesIdentity && !IdentityInsertOn(st.target.schema, st.target.table)) {
        fail(MakeDiag(544, "23000", "Cannot insert explicit value for identity column in table '" + st.target.table +
                                        "' when IDENTITY_INSERT is set to OFF.", st.line));
        return true;
    }
    if (st.kind == StmtKind::Insert && !st.namesIdentity && IdentityInsertOn(st.target.schema, st.target.table)) {
        fail(MakeDiag(545, "23000", "Explicit value must be specified for identity column in table '" +
                                        st.target.table + "' when IDENTITY_INSERT is set to ON.", st.line));
        return true;
    }
    // A table or view with an INSTEAD OF trigger of the action runs the
    // trigger in place of the statement (Triggers.cpp).
    const bool quiet = m_reusing && m_quietWrite;
    if (TriggerPlan instead; !quiet && InsteadOfTrigger(st, instead))
        return RunInsteadOf(st, params, !limited.sql.empty(), instead, reply);
    bool own = false;
    if (!BeginWrite(own, err)) {
        err.line = st.line;
        fail(err);
        return true;
    }
    // The table's triggers collect the rows from the statement's prepare on.
    TriggerPlan triggers;
    if (quiet) triggers.action = st.kind == StmtKind::Insert ? "INSERT" : st.kind == StmtKind::Update ? "UPDATE" : "DELETE";
    else PlanTriggers(st, triggers);
    StmtLease stmt;
    // A write made through a view WITH CHECK OPTION holds its rows to the
    // view from before its statement is prepared.
    std::string viewCheck;
    // A statement that does not prepare, or whose database's log cannot
    // take its changes, runs not at all.
    bool ready = ArmViewCheck(st, viewCheck, err) && Prepare(st, params, stmt, err);
    if (ready) {
        if (!limited.sql.empty())
            sqlite3_bind_int64(stmt.get(), sqlite3_bind_parameter_index(stmt.get(), kRowCountParam), m_rowLimit);
        ready = LogCapture(st, err);
        if (!ready) stmt.End();
    }
    if (!ready) {
        DisarmViewCheck(viewCheck);
        std::vector<Wire::Diag> none;
        StopTriggerCapture(triggers);
        FireTriggers(st, triggers, false, 0, own, reply, none);
        Wire::Diag ignored;
        EndOwn(own, false, ignored);
        fail(err);
        return false;
    }
    // A table's own FOREIGN KEY is held at the statement's end: its rows'
    // marks are checked once the statement is done, and a statement that
    // breaks it is taken back from its savepoint.
    std::vector<SelfKeyMark> selfKeyMarks;
    std::vector<SelfKeyMark>* const outerMarks = m_selfKeyMarks;
    std::string selfKeyErr;
    const bool selfKeys = !quiet && HasSelfKeys(st.target.schema) && ExecSql("SAVEPOINT \"standin$selfkey\"", selfKeyErr);
    if (m_reusing && triggers.triggers.empty() && triggers.cascaded.empty() && !selfKeys) m_quietWrite = true;
    if (selfKeys) m_selfKeyMarks = &selfKeyMarks;
    int rc = sqlite3_step(stmt.get());
    int64_t changes = 0;
    std::vector<Wire::Diag> diags;
    bool ok = rc == SQLITE_DONE;
    if (ok) {
        changes = sqlite3_changes(m_db);
    } else {
        bool ignoreDup = false;
        err = MapError(sqlite3_extended_errcode(m_db), st, &ignoreDup);
        stmt.End();
        m_logged->Discard();
        bool failed = true;
        // The failed statement changed nothing. When it broke an index made
        // WITH IGNORE_DUP_KEY it runs again with a trigger that leaves out
        // the rows duplicating such an index's key (of the table or of an
        // earlier row of the statement); any other constraint a row breaks
        // still fails the whole statement with its own error.
        if (ignoreDup && st.kind == StmtKind::Insert && ArmIgnoreDupKey(st.target.schema, st.target.table)) {
            m_dupsIgnored = 0;
            selfKeyMarks.clear();
            StmtLease retry;
            if (Prepare(st, params, retry, err)) {
                if (!limited.sql.empty())
                    sqlite3_bind_int64(retry.get(), sqlite3_bind_parameter_index(retry.get(), kRowCountParam),
                                       m_rowLimit);
                if (!LogCapture(st, err)) {
                    // err says why; the statement fails with it.
                } else if (sqlite3_step(retry.get()) == SQLITE_DONE) {
                    changes = sqlite3_changes(m_db);
                    failed = m_dupsIgnored > 0;
                    if (failed) err = MakeDiag(3604, "23000", "Duplicate key was ignored.", st.line);
                } else {
                    m_logged->Discard();
                    err = MapError(sqlite3_extended_errcode(m_db), st);
                }
            }
            DisarmIgnoreDupKey();
        }
        if (failed) diags.push_back(err);
    }
    stmt.End();
    DisarmViewCheck(viewCheck);
    if (selfKeys) {
        m_selfKeyMarks = outerMarks;
        Wire::Diag broken;
        if ((diags.empty() || diags.front().native == 3604) &&
            !SelfKeysHold(st.target.schema, selfKeyMarks, st.line, broken)) {
            m_logged->Discard();
            ExecSql("ROLLBACK TO \"standin$selfkey\"", selfKeyErr);
            changes = 0;
            diags.assign(1, broken);
        }
        ExecSql("RELEASE \"standin$selfkey\"", selfKeyErr);
    }
    StopTriggerCapture(triggers);
    if (st.kind == StmtKind::Insert && changes > 0) {
        std::string col = IdentityColumn(st.target.schema, st.target.table);
        if (!col.empty()) {
            // @@IDENTITY: the identity value of the last row inserted, the
            // table's own or the one IDENTITY_INSERT gave it.
            StmtLease s;
            if (PrepareReusable("SELECT " + QuoteIdent(col) + " FROM " + QuoteIdent(st.target.schema) + "." +
                                    QuoteIdent(st.target.table) + " WHERE rowid = last_insert_rowid()",
                                s)) {
                if (sqlite3_step(s.get()) == SQLITE_ROW) m_identity = ColumnValue(s.get(), 0);
            }
        }
    }
    Wire::Diag logErr;
    // A statement whose triggers fire shares its transaction with them: in
    // a live log one transaction, named for the statement, holds the
    // statement's records and then the triggers'.
    bool fires = triggers.Fires() && (diags.empty() || diags.front().native == 3604);
    if (fires && own) m_logged->StartTransaction(triggers.action);
    if (!LogWrite(st, own && !fires, logErr)) {
        // A change the log cannot take ends its transaction.
        Wire::Diag ignored;
        FinishTransaction(false, ignored);
        m_trancount = 0;
        own = false;
        changes = 0;
        fires = false;
        diags.insert(diags.begin(), logErr);
    }
    FireTriggers(st, triggers, fires, changes, own, reply, diags);
    if (!diags.empty() && diags.front().native == 1205) {
        // The deadlock victim's transaction is rolled back whole.
        Wire::Diag ignored;
        FinishTransaction(false, ignored);
        m_trancount = 0;
        own = false;
        changes = 0;
    }
    EndWrite(own, changes, diags, r, reply);
    return true;
}

bool Session::ArmIgnoreDupKey(const std::string& schema, const std::string& table) {
    std::string q = QuoteIdent(schema) + ".";
    std::vector<std::string> sqlnames;
    {
        StmtPtr s = PrepareRaw(m_db, "SELECT sqlname FROM " + q + "\"standin$index\" WHERE tbl = ?1 AND ignoredup = 1");
        if (!s) return false;
        BindText(s.get(), 1, table);
        while (sqlite3_step(s.get()) == SQLITE_ROW) sqlnames.push_back(ColumnText(s.get(), 0));
    }
    // A row duplicates an index's key when a stored row equals it in every
    // key column under the index's collation, a NULL equal to a NULL (the
    // key holds one, as SQL Server's does).
    std::string when;
    for (const std::string& sqlname : sqlnames) {
        StmtPtr info = PrepareRaw(m_db, "PRAGMA " + q + "index_xinfo(" + QuoteString(sqlname) + ")");
        if (!info) return false;
        std::string match;
        while (sqlite3_step(info.get()) == SQLITE_ROW) {
            if (sqlite3_column_int(info.get(), 5) == 0) continue;  // the rowid the index adds
            if (sqlite3_column_int(info.get(), 1) < 0) return false;  // not a plain column
            std::string col = QuoteIdent(ColumnText(info.get(), 2));
            match += (match.empty() ? "" : " AND ") + col + " IS NEW." + col + " COLLATE " +
                     QuoteIdent(ColumnText(info.get(), 4));
        }
        if (match.empty()) return false;
        when += (when.empty() ? "" : " OR ") + std::string("EXISTS (SELECT 1 FROM ") + q + QuoteIdent(table) +
                " WHERE " + match + ")";
    }
    if (when.empty()) return false;
    // A TEMP trigger belongs to this connection alone and may read the
    // table of any attached database; it lives only for the statement.
    std::string err;
    return ExecSql("DROP TRIGGER IF EXISTS temp.\"standin$dupkey\"; CREATE TEMP TRIGGER \"standin$dupkey\" "
                   "BEFORE INSERT ON " + q + QuoteIdent(table) + " FOR EACH ROW WHEN " + when +
                       " BEGIN SELECT standin_dupignored(); SELECT RAISE(IGNORE); END",
                   err);
}

void Session::DisarmIgnoreDupKey() {
    std::string ignored;
    ExecSql("DROP TRIGGER IF EXISTS temp.\"standin$dupkey\"", ignored);
}

bool Session::RunExec(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply) {
    Catalog::ProcContext ctx;
    ctx.db = m_db;
    Wire::Diag schemaError;
    if (!Schema("", ctx.schema, schemaError)) {
        Wire::Result r;
        r.error = true;
        schemaError.line = st.line;
        r.diags.push_back(schemaError);
        m_lastError = schemaError.native;
        reply.results.push_back(std::move(r));
        return true;
    }
    ctx.instanceDir = m_dir;
    ctx.config = m_config;
    ctx.spid = m_spid;
    ctx.database = m_currentDb;
    ctx.login = m_login;
    if (st.procName == "sp_spaceused") ImagePageCounts(ctx);
    std::vector<Wire::Param> args;
    for (const ExecArg& a : st.args) {
        Wire::Param p;
        if (a.param >= 0 && static_cast<size_t>(a.param) < params.size()) p = params[static_cast<size_t>(a.param)];
        else p.value = a.value;
        if (a.national) p.sqlType = SqlType::WVarchar;
        p.output = a.output;
        args.push_back(std::move(p));
    }
    Wire::BatchReply out;
    const int trancount = m_trancount;
    m_implicitAtBodyEnd = false;
    Xp::ExecContext xp{m_dir, m_currentDb, Standin::Lower(st.procWritten).rfind("master.", 0) == 0, m_login};
    if (!RunTraceProcedure(st, params, out, ctx.returnStatus) &&
        !RunSecurityProcedure(st.procName, args, st.line, out, ctx.returnStatus) &&
        !Xp::RunProcedure(xp, st.procName, args, out, ctx.returnStatus) &&
        !Catalog::RunProcedure(ctx, st.procName, args, out) &&
        !RunStoredProcedure(st, params, out, ctx.returnStatus)) {
        Wire::Result r;
        r.error = true;
        r.diags.push_back(MakeDiag(2812, "42000", "Could not find stored procedure '" + st.procWritten + "'.",
                                   st.line));
        m_lastError = 2812;
        reply.results.push_back(std::move(r));
        return true;
    }
    if (Traces().AnyRunning()) {
        bool succeeded = ctx.returnStatus == 0;
        for (const Wire::Result& r : out.results) succeeded = succeeded && !r.error;
        TraceSecurityProcedure(st.procName, args, succeeded);
    }
    for (Wire::Result& r : out.results) {
        if (r.error && !r.diags.empty()) m_lastError = r.diags.front().native;
        if (r.hasRows) r.rowCount = -1;
        reply.results.push_back(std::move(r));
    }
    for (Wire::Diag& d : out.diags) reply.diags.push_back(std::move(d));
    // A procedure that leaves @@TRANCOUNT other than it found it is told
    // so (266), after its own results; the transaction stays as the
    // procedure left it and the batch goes on. Not under a trigger, in
    // manual-commit mode (the caller's or the one the procedure ended in),
    // or once a trigger's rollback ended the batch.
    if (m_trancount != trancount && !m_implicit && !m_implicitAtBodyEnd && m_triggerFrames.empty() &&
        !m_batchAborted) {
        Wire::Diag d = MakeDiag(266, "25000",
                                "Transaction count after EXECUTE indicates that a COMMIT or ROLLBACK TRANSACTION "
                                "statement is missing. Previous count = " +
                                    std::to_string(trancount) + ", current count = " + std::to_string(m_trancount) + ".");
        d.state = 2;
        m_lastError = AddErrorResult(std::move(d), st.line, reply);
    }
    for (auto& [marker, value] : out.outputs) reply.outputs[marker] = value;
    if (out.streaming) reply.streaming = true;
    if (!st.returnVariable.empty()) {
        auto it = m_variables.find(st.returnVariable);
        if (it != m_variables.end()) it->second.value = AsVariable(it->second.type, Wire::IntValue(ctx.returnStatus));
    }
    if (st.returnParam >= 0) {
        reply.hasReturnValue = true;
        reply.returnValue.kind = Wire::ValueKind::Int;
        reply.returnValue.i = ctx.returnStatus;
        reply.outputs[static_cast<uint32_t>(st.returnParam) + 1] = reply.returnValue;
    }
    m_rowcount = 0;
    return true;
}

bool Session::RunUse(const Translated& st, Wire::BatchReply& reply) {
    std::string schema;
    Wire::Diag err;
    auto fail = [&] {
        err.line = st.line;
        m_lastError = err.native;
        Wire::Result r;
        r.error = true;
        r.diags.push_back(err);
        reply.results.push_back(std::move(r));
        return false;
    };
    Catalog::DatabaseEntry entry;
    if (!Catalog::FindDatabase(m_dir, st.database, entry)) {
        Schema(st.database, schema, err);
        return fail();
    }
    // The connection stays: the database is attached (when it is not
    // already) and unqualified names resolve in it from now on.
    if (!Schema(entry.name, schema, err)) return fail();
    m_currentDb = entry.name;
    Wire::Diag info = InfoMessage(5701, "Changed database context to '" + entry.name + "'.");
    info.line = st.line;
    reply.diags.push_back(info);
    m_rowcount = 0;
    return true;
}

void Session::AppendInnerBatch(Wire::BatchReply& inner, Wire::BatchReply& reply) {
    for (Wire::Result& r : inner.results) reply.results.push_back(std::move(r));
    // Errors that belong to no result (the batch did not compile) become
    // the EXEC's own failed result, in their place.
    Wire::Result errors;
    errors.error = true;
    for (Wire::Diag& d : inner.diags) {
        if (d.severity > 10) errors.diags.push_back(std::move(d));
        else reply.diags.push_back(std::move(d));
    }
    if (!errors.diags.empty()) {
        m_lastError = errors.diags.front().native;
        reply.results.push_back(std::move(errors));
    }
}

// EXEC ('...'): the string runs as a batch of its own. Its errors end it,
// not the batch around it; a USE or SET inside it holds only while it runs.
bool Session::RunExecString(const Translated& st, Wire::BatchReply& reply) {
    // No depth guard: each level of EXEC ('...') doubles the quotes of the
    // levels inside it, so a batch within the wire's frame limit nests
    // fewer than 30 levels deep.
    const std::string outer = m_currentDb;
    const SetOptions outerOptions = CurrentSetOptions();
    Wire::BatchReply inner;
    RunBatch(st.batchText, {}, inner);
    // So do the SET options it set.
    RestoreSetOptions(outerOptions);
    AppendInnerBatch(inner, reply);
    // The database the string left is still attached (nothing is detached
    // within a batch), so the way back cannot fail.
    m_currentDb = outer;
    return true;
}

// DBCC LOGINFO: one row a VLF of the database's log files (sysfiles rows
// with status 0x40), in file order, read from the VLF headers on disk.
bool Session::RunLogInfo(const Translated& st, Wire::BatchReply& reply) {
    auto fail = [&](Wire::Diag d) {
        d.line = st.line;
        m_lastError = d.native;
        Wire::Result r;
        r.error = true;
        r.diags.push_back(std::move(d));
        reply.results.push_back(std::move(r));
        return true;
    };
    Catalog::DatabaseEntry entry;
    bool found = false;
    std::string written = st.database;
    if (st.dbid != 0) {
        std::vector<Catalog::DatabaseEntry> all;
        std::string err;
        if (Catalog::ListDatabases(m_dir, all, err))
            for (const Catalog::DatabaseEntry& e : all)
                if (e.dbid == st.dbid) {
                    entry = e;
                    found = true;
                }
        written = std::to_string(st.dbid);
    } else {
        if (written.empty()) written = m_currentDb;
        found = Catalog::FindDatabase(m_dir, written, entry);
    }
    if (!found)
        return fail(MakeDiag(2520, "42000",
                             "Could not find database '" + written +
                                 "'. The database either does not exist, or was dropped before a statement tried to "
                                 "use it. Verify if the database exists by querying the sysdatabases table."));
    std::string schema;
    Wire::Diag err;
    if (!Schema(entry.name, schema, err)) return fail(err);
    std::vector<std::pair<int64_t, std::string>> files;
    {
        StmtPtr s = PrepareRaw(m_db, "SELECT fileid, filename FROM " + QuoteIdent(schema) +
                                        ".sysfiles WHERE (status & 64) <> 0 ORDER BY fileid");
        if (!s) return fail(MakeDiag(50000, "HY000", sqlite3_errmsg(m_db)));
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            std::string path = ColumnText(s.get(), 1);
            while (!path.empty() && path.back() == ' ') path.pop_back();
            files.emplace_back(sqlite3_column_int64(s.get(), 0), path);
        }
    }
    Wire::Result r;
    r.hasRows = true;
    auto column = [&](const char* name, const char* type, uint32_t size) {
        Wire::Column c;
        DescribeType(type, size, 0, c);
        c.name = name;
        c.nullable = false;
        r.columns.push_back(c);
    };
    column("FileId", "int", 0);
    column("FileSize", "numeric", 20);
    column("StartOffset", "numeric", 20);
    column("FSeqNo", "int", 0);
    column("Status", "int", 0);
    column("Parity", "tinyint", 0);
    column("CreateLSN", "numeric", 25);
    for (const auto& [fileId, path] : files) {
        std::vector<VlfInfo> vlfs;
        std::string what;
        switch (ReadLogInfo(path, vlfs, what)) {
        case LogInfoFault::None: break;
        case LogInfoFault::Unreadable:
            return fail(MakeDiag(5105, "42000",
                                 "Device activation error. The physical file name '" + path + "' may be incorrect."));
        case LogInfoFault::Damaged:
            return fail(MakeDiag(9004, "42000",
                                 "An error occurred while processing the log for database '" + entry.name + "'."));
        }
        for (const VlfInfo& v : vlfs) {
            // A VLF laid out with the file has a CreateLSN of 0; one the
            // log grew by, the LSN of the log's end then.
            r.rows.push_back({Wire::IntValue(fileId), Wire::IntValue(static_cast<int64_t>(v.fileSize)),
                              Wire::IntValue(static_cast<int64_t>(v.startOffset)), Wire::IntValue(v.sequence),
                              Wire::IntValue(v.status), Wire::IntValue(v.parity), Wire::TextValue(v.CreateLsnText())});
        }
    }
    bool quiet = false;
    for (const std::string& o : st.options) quiet = quiet || o == "NO_INFOMSGS";
    if (!quiet)
        r.diags.push_back(InfoMessage(2528, "DBCC execution completed. If DBCC printed error messages, contact your system "
                                     "administrator."));
    m_rowcount = static_cast<int64_t>(r.rows.size());
    reply.results.push_back(std::move(r));
    return true;
}

Session::SetOptions Session::CurrentSetOptions() const {
    return SetOptions{m_nocount, m_implicit, m_dateFormat, m_rowLimit, m_lockTimeout, m_identityInsert};
}

void Session::RestoreSetOptions(const SetOptions& saved) {
    m_nocount = saved.nocount;
    m_implicit = saved.implicit;
    m_dateFormat = saved.dateFormat;
    m_rowLimit = saved.rowLimit;
    if (m_lockTimeout != saved.lockTimeout) {
        m_lockTimeout = saved.lockTimeout;
        sqlite3_busy_timeout(m_db, LockWaitMs());
    }
    m_identityInsert = saved.identityInsert;
}

bool Session::RunSet(const Translated& st, std::vector<Wire::Diag>& diags) {
    for (const std::string& opt : st.options) {
        if (opt == "NOCOUNT") m_nocount = st.value == "ON";
        else if (opt == "IMPLICIT_TRANSACTIONS") m_implicit = st.value == "ON";
        else if (opt == "DATEFORMAT" && !SetDateFormat(st.value, st.line, diags)) return false;
        else if (opt == "ROWCOUNT") m_rowLimit = std::max<int64_t>(0, std::strtoll(st.value.c_str(), nullptr, 10));
        else if (opt == "LOCK_TIMEOUT") {
            // -1 waits the longest the stand-in waits; 0 not at all.
            m_lockTimeout = std::max<int64_t>(-1, std::strtoll(st.value.c_str(), nullptr, 10));
            sqlite3_busy_timeout(m_db, m_lockTimeout < 0 || m_lockTimeout > kBusyTimeoutMs
                                           ? kBusyTimeoutMs
                                           : static_cast<int>(m_lockTimeout));
        }
        else if (opt == "IDENTITY_INSERT") {
            if (IdentityColumn(st.target.schema, st.target.table).empty()) {
                diags.push_back(MakeDiag(8106, "42000", "Table '" + st.target.written +
                                                            "' does not have the identity property. Cannot perform "
                                                            "SET operation.", st.line));
                return false;
            }
            const bool same = IdentityInsertOn(st.target.schema, st.target.table);
            if (st.value == "OFF") {
                if (same) m_identityInsert = IdentityInsert();
                continue;
            }
            // One table a session at a time.
            if (!m_identityInsert.table.empty() && !same) {
                diags.push_back(MakeDiag(8107, "42000", "IDENTITY_INSERT is already ON for table '" +
                                                            m_identityInsert.database + ".dbo." +
                                                            m_identityInsert.table +
                                                            "'. Cannot perform SET operation for table '" +
                                                            st.target.written + "'.", st.line));
                return false;
            }
            std::string database = m_currentDb;
            for (const auto& [name, schema] : m_attached)
                if (schema == st.target.schema) {
                    Catalog::DatabaseEntry entry;
                    database = Catalog::FindDatabase(m_dir, name, entry) ? entry.name : name;
                }
            if (st.target.schema == "temp" || st.target.globalTemp) database = "tempdb";
            m_identityInsert = IdentityInsert{st.target.schema, st.target.table, database};
        }
    }
    return true;
}

bool Session::RunTran(const Translated& st, std::vector<Wire::Diag>& diags) {
    Wire::Diag err;
    if (st.kind == StmtKind::BeginTran) {
        if (!InTransaction()) {
            std::string e;
            if (!ExecSql("BEGIN IMMEDIATE", e)) {
                diags.push_back(MakeDiag(1222, "HYT00", "Lock request time out period exceeded.", st.line));
                return false;
            }
            m_writeTxn = true;
            m_trancount = 0;
            m_logged->StartTransaction(st.tranName);
        }
        ++m_trancount;
        return true;
    }
    if (m_trancount == 0 || !InTransaction()) {
        m_trancount = 0;
        if (st.kind == StmtKind::CommitTran)
            diags.push_back(MakeDiag(3902, "25000",
                                     "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.", st.line));
        else
            diags.push_back(MakeDiag(3903, "25000",
                                     "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.",
                                     st.line));
        return false;
    }
    if (st.kind == StmtKind::CommitTran) {
        if (--m_trancount > 0) return true;
        if (!FinishTransaction(true, err)) {
            err.line = st.line;
            diags.push_back(err);
            return false;
        }
        return true;
    }
    m_trancount = 0;
    // The transaction ends either way; a log that could not take its
    // rollback is the client's error, not a rollback reported done.
    const bool ended = FinishTransaction(false, err);
    if (!m_triggerFrames.empty()) AfterRollbackInTrigger();
    if (!ended) {
        err.line = st.line;
        diags.push_back(err);
        return false;
    }
    return true;
}

Wire::DescribeReply Session::Describe(const Wire::PrepareRequest& request) {
    Wire::DescribeReply reply;
    if (!m_db) {
        reply.diags.push_back(MakeDiag(4060, "42000", m_openError));
        return reply;
    }
    std::vector<Token> tokens;
    TokenizeError terr;
    if (!Tokenize(request.sql, tokens, terr)) {
        reply.diags.push_back(TokenizeDiag(terr));
        return reply;
    }
    for (const Token& t : tokens) reply.paramCount += t.kind == TokKind::Param;
    std::vector<StatementRange> ranges = SplitBatch(tokens);
    {
        Wire::Diag err;
        if (!CheckBatch(tokens, ranges, err)) {
            reply.diags.push_back(err);
            return reply;
        }
    }
    // The first SELECT gives the columns; statements before it that change
    // nothing the SELECT sees (SET) are passed over. A USE or a procedure
    // first leaves the columns to the execution.
    for (size_t i = 0; i < ranges.size(); ++i) {
        Translated st;
        Wire::Diag err;
        if (!TranslateStatement(tokens, ranges[i], i == 0, this, st, err)) {
            reply.diags.push_back(err);
            return reply;
        }
        if (st.kind == StmtKind::Set) continue;
        if (st.kind != StmtKind::Select) break;
        StmtLease stmt;
        std::vector<Wire::Param> none;
        if (!Prepare(st, none, stmt, err)) {
            reply.diags.push_back(err);
            return reply;
        }
        DescribeColumns(stmt.get(), reply.columns);
        // Expression columns are typed from a first row when one comes
        // without parameters (a SELECT changes nothing).
        bool needRow = false;
        for (const Wire::Column& c : reply.columns) needRow = needRow || c.size == 0;
        if (needRow && st.params.empty() && sqlite3_step(stmt.get()) == SQLITE_ROW) {
            for (size_t c = 0; c < reply.columns.size(); ++c) {
                if (reply.columns[c].size != 0) continue;
                Wire::Value v = ColumnValue(stmt.get(), static_cast<int>(c));
                std::string name = reply.columns[c].name;
                DescribeValueType(v.kind, static_cast<uint32_t>(v.bytes.size()), reply.columns[c]);
                reply.columns[c].name = name;
            }
        }
        for (Wire::Column& c : reply.columns) {
            if (c.size == 0) {
                std::string name = c.name;
                DescribeType("varchar", 255, 0, c);
                c.name = name;
            }
        }
        break;
    }
    reply.ok = true;
    return reply;
}

Wire::StatusReply Session::SetAutocommit(bool on) {
    Wire::StatusReply reply;
    if (on && InTransaction()) {
        // ODBC commits the open transaction when autocommit comes back on.
        Wire::Diag err;
        if (!FinishTransaction(true, err)) {
            reply.ok = false;
            reply.diags.push_back(err);
        }
        m_trancount = 0;
    }
    if (on && m_trancount == 0) ReleaseRowLocks();
    m_implicit = !on;
    return reply;
}

Wire::StatusReply Session::EndTran(bool commit) {
    Wire::StatusReply reply;
    Wire::Diag err;
    if (!m_db) return reply;
    if (!FinishTransaction(commit, err)) {
        reply.ok = false;
        reply.diags.push_back(err);
    }
    m_trancount = 0;
    return reply;
}

}  // namespace Engine
}  // namespace SqlStandin
