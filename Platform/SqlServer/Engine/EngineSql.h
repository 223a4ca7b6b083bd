// SQLite statement handles of the engine: a prepared statement owned by a
// unique_ptr, preparing one without reporting (the caller decides what a
// failure means), and moving values between statements and the wire.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>

#include "Protocol.h"
#include "Text.h"

namespace SqlStandin {
namespace Engine {

struct StmtCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Makes a table of schema `schema` again from its SQLite definition as
// `change` rewrites it (the text from the column list's parenthesis on),
// with its rows, row ids, indexes and triggers, under its own name
// (Ddl.cpp): SQLite changes neither a column's NOT NULL, DEFAULT nor a
// table's key in place.
bool RemakeTable(sqlite3* db, const std::string& schema, const std::string& table,
                 const std::function<bool(std::string& columns, std::string& err)>& change, std::string& err);

inline StmtPtr PrepareRaw(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return nullptr;
    }
    return StmtPtr(s);
}

// A prepared statement in use: one of its own, finalized when the use ends,
// or one a cache keeps, reset when the use ends so that it holds no lock
// and no read transaction between uses.
class StmtLease {
public:
    StmtLease() = default;
    StmtLease(const StmtLease&) = delete;
    StmtLease& operator=(const StmtLease&) = delete;
    ~StmtLease() { End(); }

    void Own(sqlite3_stmt* stmt) {
        End();
        m_stmt = stmt;
        m_owned = true;
    }
    void Borrow(sqlite3_stmt* stmt) {
        End();
        m_stmt = stmt;
        m_owned = false;
    }
    void End() {
        if (!m_stmt) return;
        if (m_owned) {
            sqlite3_finalize(m_stmt);
        } else {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
        m_stmt = nullptr;
    }
    sqlite3_stmt* get() const { return m_stmt; }
    explicit operator bool() const { return m_stmt != nullptr; }

private:
    sqlite3_stmt* m_stmt = nullptr;
    bool m_owned = false;
};

inline void BindText(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

inline void BindValue(sqlite3_stmt* s, int i, const Wire::Value& v) {
    switch (v.kind) {
    case Wire::ValueKind::Null: sqlite3_bind_null(s, i); break;
    case Wire::ValueKind::Int: sqlite3_bind_int64(s, i, v.i); break;
    case Wire::ValueKind::Real: sqlite3_bind_double(s, i, v.r); break;
    case Wire::ValueKind::Text: BindText(s, i, v.bytes); break;
    case Wire::ValueKind::Blob:
        sqlite3_bind_blob(s, i, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
        break;
    }
}

inline Wire::Value ColumnValue(sqlite3_stmt* s, int i) {
    Wire::Value v;
    switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
        v.kind = Wire::ValueKind::Int;
        v.i = sqlite3_column_int64(s, i);
        break;
    case SQLITE_FLOAT:
        v.kind = Wire::ValueKind::Real;
        v.r = sqlite3_column_double(s, i);
        break;
    case SQLITE_TEXT: {
        v.kind = Wire::ValueKind::Text;
        const unsigned char* p = sqlite3_column_text(s, i);
        v.bytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)));
        break;
    }
    case SQLITE_BLOB: {
        v.kind = Wire::ValueKind::Blob;
        const void* p = sqlite3_column_blob(s, i);
        if (p) v.bytes.assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)));
        break;
    }
    default: break;
    }
    return v;
}

inline std::string ColumnText(sqlite3_stmt* s, int i) {
    const unsigned char* p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
}

// A function argument as text, as SQLite converts it ("" for NULL).
inline std::string ValueText(sqlite3_value* v) {
    const unsigned char* p = sqlite3_value_text(v);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v)))
             : std::string();
}

// The key of a table in the session's per-table sets: schema and table,
// lower case.
inline std::string SchemaKey(const std::string& schema, const std::string& table) {
    return Standin::Lower(schema) + "\t" + Standin::Lower(table);
}

}  // namespace Engine
}  // namespace SqlStandin
