// Temporary instance directories and query helpers for the catalogue's tests.
#pragma once

#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "Instance.h"
#include "Protocol.h"

namespace CatalogTest {

class TempDir {
public:
    TempDir() {
        std::string patternBuf = (std::filesystem::temp_directory_path() / "catalogXXXXXX").string();
        char* pattern = patternBuf.data();
        const char* made = mkdtemp(pattern);
        m_path = made ? made : "";
    }
    ~TempDir() {
        if (!m_path.empty()) {
            std::string cmd = "rm -rf '" + m_path + "'";
            if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << m_path;
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A fresh instance of the given version in its own directory.
class InstanceFixture : public ::testing::Test {
protected:
    void MakeInstance(int version = 8) {
        m_dir = m_tmp.Path() + "/inst";
        SqlStandin::Catalog::InstanceConfig config;
        config.version = version;
        std::string err;
        ASSERT_TRUE(SqlStandin::Catalog::CreateInstance(m_dir, config, err)) << err;
    }
    void SetUp() override { MakeInstance(); }

    TempDir m_tmp;
    std::string m_dir;
};

using SqlStandin::Wire::BlobValue;
using SqlStandin::Wire::IntValue;
using SqlStandin::Wire::TextValue;

// Rows of a query as text, columns joined by '|'; NULL as "NULL".
inline std::vector<std::string> Query(sqlite3* db, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (i) row += "|";
            const unsigned char* t = sqlite3_column_text(stmt, i);
            row += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
}

}  // namespace CatalogTest
