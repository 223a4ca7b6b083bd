// Small SQLite helpers shared by the catalogue's sources (not part of its API).
#pragma once

#include <sqlite3.h>
#include <string>

#include "Protocol.h"

namespace SqlStandin {
namespace Catalog {
namespace Sql {

// A prepared statement that finalizes itself.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_stmt, nullptr) != SQLITE_OK) {
            m_error = sqlite3_errmsg(db);
            m_stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return m_stmt != nullptr; }
    const std::string& Error() const { return m_error; }
    sqlite3_stmt* Get() const { return m_stmt; }

    void Bind(int index, int64_t v) { sqlite3_bind_int64(m_stmt, index, v); }
    void Bind(int index, const std::string& v) {
        sqlite3_bind_text(m_stmt, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void BindBlob(int index, const std::string& v) {
        sqlite3_bind_blob(m_stmt, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void BindNull(int index) { sqlite3_bind_null(m_stmt, index); }
    void Bind(int index, const Wire::Value& v) {
        switch (v.kind) {
        case Wire::ValueKind::Null: BindNull(index); break;
        case Wire::ValueKind::Int: Bind(index, v.i); break;
        case Wire::ValueKind::Real: sqlite3_bind_double(m_stmt, index, v.r); break;
        case Wire::ValueKind::Text: Bind(index, v.bytes); break;
        case Wire::ValueKind::Blob: BindBlob(index, v.bytes); break;
        }
    }

    // SQLITE_ROW, SQLITE_DONE or an error code (Error() then holds the text).
    int Step() {
        int rc = sqlite3_step(m_stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) m_error = sqlite3_errmsg(m_db);
        return rc;
    }
    void Reset() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }

    int64_t Int(int col) const { return sqlite3_column_int64(m_stmt, col); }
    bool IsNull(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
    std::string Text(int col) const {
        const unsigned char* p = sqlite3_column_text(m_stmt, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)))
                 : std::string();
    }
    std::string Blob(int col) const {
        const void* p = sqlite3_column_blob(m_stmt, col);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)))
                 : std::string();
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    std::string m_error;
};

// Runs statements without results; false with err on failure.
inline bool Exec(sqlite3* db, const std::string& sql, std::string& err) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        err = msg ? msg : sqlite3_errmsg(db);
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// A double-quoted SQLite identifier.
inline std::string Quote(const std::string& id) {
    std::string out = "\"";
    for (char c : id) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// "schema".table
inline std::string Table(const std::string& schema, const char* table) { return Quote(schema) + "." + table; }

// The SQL expression of the current local time as SQL Server's datetime text.
constexpr const char* kNow = "strftime('%Y-%m-%d %H:%M:%f','now','localtime')";

// Rolls back at scope exit unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : m_db(db) {}
    ~Transaction() {
        if (m_open) {
            std::string ignored;
            Exec(m_db, "ROLLBACK", ignored);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool Begin(std::string& err) {
        m_open = Exec(m_db, "BEGIN IMMEDIATE", err);
        return m_open;
    }
    bool Commit(std::string& err) {
        if (!Exec(m_db, "COMMIT", err)) return false;
        m_open = false;
        return true;
    }

private:
    sqlite3* m_db;
    bool m_open = false;
};

}  // namespace Sql
}  // namespace Catalog
}  // namespace SqlStandin
