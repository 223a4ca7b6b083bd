// Transact-SQL cursors of a session: DECLARE name CURSOR ... FOR select,
// OPEN, FETCH NEXT, CLOSE, DEALLOCATE, and the row a positioned UPDATE or
// DELETE (WHERE CURRENT OF name) changes. The ODBC driver's server cursors
// (a statement with a dynamic cursor type or locking concurrency, named
// with SQLSetCursorName) run on these, so a positioned statement on a
// second statement of the connection finds the first one's row.
//
// A cursor opened under SET ROWCOUNT n gives at most n rows. A SCROLL_LOCKS
// cursor (the driver's locking concurrency) locks each row it fetches, as
// SQL Server's scroll locks do: outside a transaction until the next fetch
// or the cursor's close, in one until the transaction ends.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <tuple>

#include "EngineSql.h"
#include "Errors.h"
#include "Session.h"
#include "Text.h"
#include "TypeMap.h"

namespace SqlStandin {
namespace Engine {
namespace {

using Standin::Lower;

bool HasOption(const Translated& st, const char* option) {
    for (const std::string& o : st.options)
        if (o == option) return true;
    return false;
}

// The row locks of every session of the process, by row: the instance's
// database (its directory and the database's lower-case name), the table
// (lower case) and the row id; each held by one session. Every release
// counts one generation, which a waiting session waits past.
class RowLockTable {
public:
    using Key = std::tuple<std::string, std::string, int64_t>;
    using Clock = std::chrono::steady_clock;

    // Locks the row for `owner`, waiting while another session holds it;
    // false when it is still held at the deadline.
    bool Take(const Key& key, const void* owner, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            auto it = m_locks.find(key);
            if (it == m_locks.end() || it->second == owner) {
                m_locks[key] = owner;
                return true;
            }
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                it = m_locks.find(key);
                if (it == m_locks.end()) continue;
                return false;
            }
        }
    }
    void Release(const Key& key, const void* owner) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_locks.find(key);
        if (it == m_locks.end() || it->second != owner) return;
        m_locks.erase(it);
        Changed();
    }
    void ReleaseAll(const void* owner) {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool any = false;
        for (auto it = m_locks.begin(); it != m_locks.end();) {
            if (it->second == owner) {
                it = m_locks.erase(it);
                any = true;
            } else {
                ++it;
            }
        }
        if (any) Changed();
    }
    bool HeldByOther(const Key& key, const void* owner) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_locks.find(key);
        return it != m_locks.end() && it->second != owner;
    }
    bool AnyOnTableByOther(const std::string& database, const std::string& table, const void* owner) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_locks.lower_bound(Key{database, table, INT64_MIN});
             it != m_locks.end() && std::get<0>(it->first) == database && std::get<1>(it->first) == table; ++it)
            if (it->second != owner) return true;
        return false;
    }
    uint64_t Generation() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_generation;
    }
    // Waits until a lock is released after `generation`; false at the deadline.
    bool WaitPast(uint64_t generation, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_until(lock, deadline, [&] { return m_generation != generation; });
    }

private:
    void Changed() {
        ++m_generation;
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<Key, const void*> m_locks;
    uint64_t m_generation = 0;
};

RowLockTable& RowLocks() {
    static RowLockTable table;
    return table;
}

RowLockTable::Clock::time_point LockDeadline(int64_t timeoutMs, int longest) {
    int64_t ms = timeoutMs < 0 || timeoutMs > longest ? longest : timeoutMs;
    return RowLockTable::Clock::now() + std::chrono::milliseconds(ms);
}

Wire::Diag LockTimeout(int line) {
    return MakeDiag(1222, "HYT00", "Lock request time out period exceeded.", line);
}

}  // namespace

std::string Session::LockDatabase(const std::string& schema) const {
    for (const auto& [name, attached] : m_attached)
        if (attached == schema) return m_dir + "\t" + name;
    return m_dir + "\t" + schema;
}

bool Session::LockFetchedRow(Cursor& c, int64_t rowId, Wire::Diag& error) {
    // The cursor's database is attached while it fetches (and may be
    // detached between batches), so its lock's name is kept with it.
    const std::string database = LockDatabase(c.select.target.schema);
    const std::string table = Lower(c.select.target.table);
    // Outside a transaction the lock moves with the cursor.
    if (c.locked && !HoldsLocksInTransaction() && c.rowId != rowId)
        RowLocks().Release({c.lockDatabase, table, c.rowId}, this);
    c.locked = false;
    if (!RowLocks().Take({database, table, rowId}, this, LockDeadline(m_lockTimeout, kBusyTimeoutMs))) {
        error = LockTimeout(c.select.line);
        return false;
    }
    c.locked = true;
    c.lockDatabase = database;
    return true;
}

void Session::UnlockCursorRow(Cursor& c) {
    if (!c.locked) return;
    c.locked = false;
    if (HoldsLocksInTransaction()) return;
    RowLocks().Release({c.lockDatabase, Lower(c.select.target.table), c.rowId}, this);
}

void Session::ReleaseRowLocks() {
    RowLocks().ReleaseAll(this);
    for (auto& [name, c] : m_cursors) c.locked = false;
}

bool Session::ArmRowLockCheck(const TableRef& target, const std::string& database) {
    std::vector<std::string> names;
    for (const ColumnInfo& c : Columns(target.schema, target.table)) names.push_back(c.name);
    const std::string rowId = RowIdName(names);
    const std::string on = QuoteIdent(target.schema) + "." + QuoteIdent(target.table);
    const std::string when = " FOR EACH ROW WHEN standin_rowlocked(" + QuoteString(database) + ", " +
                             QuoteString(Lower(target.table)) + ", OLD." + rowId +
                             ") BEGIN SELECT RAISE(ABORT, 'row locked'); END";
    std::string err;
    DisarmRowLockCheck();
    return ExecSql("CREATE TEMP TRIGGER \"standin$rowlock$u\" BEFORE UPDATE ON " + on + when +
                       "; CREATE TEMP TRIGGER \"standin$rowlock$d\" BEFORE DELETE ON " + on + when,
                   err);
}

void Session::DisarmRowLockCheck() {
    std::string ignored;
    ExecSql("DROP TRIGGER IF EXISTS temp.\"standin$rowlock$u\"; DROP TRIGGER IF EXISTS temp.\"standin$rowlock$d\"",
            ignored);
}

// standin_rowlocked(database, table, row): 1 when another session locks
// the row (and the statement notes it), else 0.
void Session::RowLockedFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* self = static_cast<Session*>(sqlite3_user_data(ctx));
    const auto* database = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const auto* table = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    bool held = database && table &&
                RowLocks().HeldByOther({database, table, sqlite3_value_int64(argv[2])}, self);
    if (held) self->m_rowLockMet = true;
    sqlite3_result_int(ctx, held ? 1 : 0);
}

bool Session::RunWrite(const Translated& given, const std::vector<Wire::Param>& params, Wire::BatchReply& reply) {
    if (given.kind != StmtKind::Update && given.kind != StmtKind::Delete) return RunWriteOnce(given, params, reply);
    const std::string database = LockDatabase(given.target.schema);
    if (!RowLocks().AnyOnTableByOther(database, Lower(given.target.table), this))
        return RunWriteOnce(given, params, reply);
    const auto deadline = LockDeadline(m_lockTimeout, kBusyTimeoutMs);
    for (;;) {
        const uint64_t generation = RowLocks().Generation();
        if (!ArmRowLockCheck(given.target, database)) return RunWriteOnce(given, params, reply);
        m_rowLockMet = false;
        Wire::BatchReply attempt;
        const bool goOn = RunWriteOnce(given, params, attempt);
        DisarmRowLockCheck();
        if (!m_rowLockMet) {
            for (Wire::Result& r : attempt.results) reply.results.push_back(std::move(r));
            for (Wire::Diag& d : attempt.diags) reply.diags.push_back(std::move(d));
            return goOn;
        }
        // The statement was undone at the locked row; it runs again once
        // some lock is released.
        if (!RowLocks().WaitPast(generation, deadline)) {
            m_rowcount = 0;
            m_lastError = AddErrorResult(LockTimeout(given.line), given.line, reply);
            return true;
        }
    }
}

bool Session::RunCursor(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply) {
    // A cursor's errors end its statement, not the batch.
    auto fail = [&](Wire::Diag d) {
        m_lastError = AddErrorResult(std::move(d), st.line, reply);
        return true;
    };
    m_rowcount = 0;
    const std::string key = Lower(st.cursorName);
    auto it = m_cursors.find(key);
    if (st.kind == StmtKind::DeclareCursor) {
        if (it != m_cursors.end())
            return fail(MakeDiag(16915, "42000", "A cursor with the name '" + st.cursorName + "' already exists."));
        Cursor c;
        c.name = st.cursorName;
        c.select = st;
        c.readOnly = HasOption(st, "READ_ONLY");
        c.scrollLocks = HasOption(st, "SCROLL_LOCKS") && !c.readOnly;
        for (size_t i = 0; i < st.params.size(); ++i) {
            size_t index = static_cast<size_t>(st.params[i]);
            c.params.push_back(index < params.size() ? params[index] : Wire::Param());
            c.select.params[i] = static_cast<int>(i);
        }
        m_cursors.emplace(key, std::move(c));
        return true;
    }
    if (it == m_cursors.end())
        return fail(MakeDiag(16916, "34000", "A cursor with the name '" + st.cursorName + "' does not exist."));
    Cursor& c = it->second;
    switch (st.kind) {
    case StmtKind::OpenCursor:
        if (c.open) return fail(MakeDiag(16905, "24000", "The cursor is already open."));
        c.open = true;
        c.onRow = false;
        c.rowId = 0;
        c.limit = m_rowLimit;
        c.fetched = 0;
        return true;
    case StmtKind::CloseCursor:
        if (!c.open) return fail(MakeDiag(16917, "24000", "Cursor is not open."));
        UnlockCursorRow(c);
        c.open = false;
        c.onRow = false;
        return true;
    case StmtKind::DeallocateCursor:
        UnlockCursorRow(c);
        m_cursors.erase(it);
        return true;
    default: break;
    }
    if (!c.open) return fail(MakeDiag(16917, "24000", "Cursor is not open."));
    // Between batches every database but the current one is detached; the
    // cursor's own is attached again under the schema its select names.
    const std::string& schema = c.select.target.schema;
    Wire::Diag err;
    std::string attached;
    if (schema.size() > 1 && schema[0] == '$' && !Schema(schema.substr(1), attached, err)) return fail(err);
    StmtLease stmt;
    if (!Prepare(c.select, c.params, stmt, err)) return fail(err);
    sqlite3_bind_int64(stmt.get(), sqlite3_bind_parameter_index(stmt.get(), kCursorAfterParam), c.rowId);
    Wire::Result r;
    r.hasRows = true;
    r.rowCount = -1;
    std::vector<Wire::Column> columns;
    DescribeColumns(stmt.get(), columns);
    if (!columns.empty()) columns.erase(columns.begin());
    // Under the ROWCOUNT it was opened with, the cursor ends after that
    // many rows.
    int rc = c.limit > 0 && c.fetched >= c.limit ? SQLITE_DONE : sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW && c.scrollLocks && !LockFetchedRow(c, sqlite3_column_int64(stmt.get(), 0), err)) {
        // The row stays where it was: the fetch did not get it.
        return fail(err);
    }
    if (rc == SQLITE_ROW) {
        ++c.fetched;
        std::vector<Wire::Value> row;
        int n = sqlite3_column_count(stmt.get());
        for (int i = 1; i < n; ++i) row.push_back(ColumnValue(stmt.get(), i));
        c.rowId = sqlite3_column_int64(stmt.get(), 0);
        c.onRow = true;
        // Columns of expressions are typed from the row's values.
        for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
            if (columns[i].size != 0 || row[i].kind == Wire::ValueKind::Null) continue;
            std::string name = columns[i].name;
            DescribeValueType(row[i].kind, static_cast<uint32_t>(row[i].bytes.size()), columns[i]);
            columns[i].name = name;
        }
        r.rows.push_back(std::move(row));
        m_fetchStatus = 0;
        m_rowcount = 1;
    } else if (rc == SQLITE_DONE) {
        UnlockCursorRow(c);
        c.onRow = false;
        m_fetchStatus = -1;
    } else {
        return fail(MapError(sqlite3_extended_errcode(m_db), c.select));
    }
    r.columns = std::move(columns);
    reply.results.push_back(std::move(r));
    return true;
}

bool Session::BindCursorRow(const Translated& st, sqlite3_stmt* stmt, Wire::Diag& error) {
    if (st.kind != StmtKind::Update && st.kind != StmtKind::Delete) return true;
    auto it = m_cursors.find(Lower(st.cursorName));
    if (it == m_cursors.end()) {
        error = MakeDiag(16916, "34000", "A cursor with the name '" + st.cursorName + "' does not exist.", st.line);
        return false;
    }
    const Cursor& c = it->second;
    if (c.readOnly) {
        error = MakeDiag(16929, "42000", "The cursor is READ ONLY.", st.line);
        return false;
    }
    if (SchemaKey(c.select.target.schema, c.select.target.table) != SchemaKey(st.target.schema, st.target.table)) {
        error = MakeDiag(16933, "42000",
                         "The cursor does not include the table being modified or the table is not updatable through "
                         "the cursor.",
                         st.line);
        return false;
    }
    if (!c.open || !c.onRow) {
        error = MakeDiag(16930, "42000", "The requested row is not in the fetch buffer.", st.line);
        return false;
    }
    sqlite3_bind_int64(stmt, sqlite3_bind_parameter_index(stmt, kCursorRowParam), c.rowId);
    return true;
}

}  // namespace Engine
}  // namespace SqlStandin
