// Transact-SQL cursors of a session: DECLARE name CURSOR ... FOR select,
// OPEN, FETCH NEXT, CLOSE, DEALLOCATE, and the row a positioned UPDATE or
// DELETE (WHERE CURRENT OF name) changes. The ODBC driver's server cursors
// (a statement with a dynamic cursor type or locking concurrency, named
// with SQLSetCursorName) run on these, so a positioned statement on a
// second statement of the connection finds the first one's row.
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

}  // namespace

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
        return true;
    case StmtKind::CloseCursor:
        if (!c.open) return fail(MakeDiag(16917, "24000", "Cursor is not open."));
        c.open = false;
        c.onRow = false;
        return true;
    case StmtKind::DeallocateCursor: m_cursors.erase(it); return true;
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
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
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
