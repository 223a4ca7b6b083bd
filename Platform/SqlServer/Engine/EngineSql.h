// SQLite statement handles of the engine: a prepared statement owned by a
// unique_ptr, and preparing one without reporting (the caller decides what a
// failure means).
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

namespace SqlStandin {
namespace Engine {

struct StmtCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

inline StmtPtr PrepareRaw(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return nullptr;
    }
    return StmtPtr(s);
}

}  // namespace Engine
}  // namespace SqlStandin
