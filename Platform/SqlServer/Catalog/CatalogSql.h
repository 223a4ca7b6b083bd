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
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
            error_ = sqlite3_errmsg(db);
            stmt_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return stmt_ != nullptr; }
    const std::string& Error() const { return error_; }
    sqlite3_stmt* Get() const { return stmt_; }

    void Bind(int index, int64_t v) { sqlite3_bind_int64(stmt_, index, v); }
    void Bind(int index, const std::string& v) {
        sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void BindBlob(int index, const std::string& v) {
        sqlite3_bind_blob(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void BindNull(int index) { sqlite3_bind_null(stmt_, index); }
    void Bind(int index, const Wire::Value& v) {
        switch (v.kind) {
        case Wire::ValueKind::Null: BindNull(index); break;
        case Wire::ValueKind::Int: Bind(index, v.i); break;
        case Wire::ValueKind::Real: sqlite3_bind_double(stmt_, index, v.r); break;
        case Wire::ValueKind::Text: Bind(index, v.bytes); break;
        case Wire::ValueKind::Blob: BindBlob(index, v.bytes); break;
        }
    }

    // SQLITE_ROW, SQLITE_DONE or an error code (Error() then holds the text).
    int Step() {
        int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
        return rc;
    }
    void Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string Text(int col) const {
        const unsigned char* p = sqlite3_column_text(stmt_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }
    std::string Blob(int col) const {
        const void* p = sqlite3_column_blob(stmt_, col);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string error_;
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
    explicit Transaction(sqlite3* db) : db_(db) {}
    ~Transaction() {
        if (open_) {
            std::string ignored;
            Exec(db_, "ROLLBACK", ignored);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool Begin(std::string& err) {
        open_ = Exec(db_, "BEGIN IMMEDIATE", err);
        return open_;
    }
    bool Commit(std::string& err) {
        if (!Exec(db_, "COMMIT", err)) return false;
        open_ = false;
        return true;
    }

private:
    sqlite3* db_;
    bool open_ = false;
};

}  // namespace Sql
}  // namespace Catalog
}  // namespace SqlStandin
