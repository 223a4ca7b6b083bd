// What the salvage and extract tests share: the lines of a script the
// salvage wrote, and a live image served by the stand-in with a handle
// attached to its online log.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CSorbex.h"
#include "CodePage.h"
#include "DB.h"
#include "ServedDatabase.h"
#include "log/SorbexFrame.h"

namespace SorbexTesting {

// A script's lines: UTF-16 after FF FE, CR LF after each. *bomOnly: the file
// holds the byte-order mark alone.
inline std::vector<std::string> ScriptLines(const std::string& path, bool* bomOnly = nullptr) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GE(bytes.size(), 2u);
    if (bytes.size() < 2) return {};
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
    if (bomOnly) *bomOnly = bytes.size() == 2;
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find(u"\r\n", at)) != std::u16string::npos; at = end + 2)
        lines.push_back(Utf16ToAnsi(text.substr(at, end - at)));
    EXPECT_EQ(at, text.size()) << "every statement ends with CR LF";
    return lines;
}

// Runs a salvage script as the query tools do: a BEGIN ... END block up to
// its GO is one batch, every other line a batch of its own.
inline void RunScriptBatches(DB& db, const std::vector<std::string>& lines) {
    std::string block;
    for (const std::string& line : lines) {
        if (block.empty() && line != "BEGIN") {
            EXPECT_TRUE(ServedDatabase::Run(db, line)) << line << ": " << db.GetSTMTError();
            continue;
        }
        if (line == "GO") {
            EXPECT_TRUE(ServedDatabase::Run(db, block)) << block << ": " << db.GetSTMTError();
            block.clear();
            continue;
        }
        block += (block.empty() ? "" : "\r\n") + line;
    }
    EXPECT_EQ(block, "") << "a block without its GO";
}

// The text a query's first column holds in its first row, "(none)" when
// it gives none.
inline std::string LongText(DB& db, const std::string& query) {
    SQLHSTMT h = db.hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    std::string value = "(none)";
    std::vector<char> buffer(1 << 16);
    SQLLEN length = 0;
    if (db.SQLSuccess(SQLExecDirect(h, SqlText(query.c_str()), SQL_NTS), h) && SQL_SUCCEEDED(SQLFetch(h)) &&
        SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_CHAR, buffer.data(), static_cast<SQLLEN>(buffer.size()), &length)))
        value = length == SQL_NULL_DATA ? "NULL" : std::string(buffer.data());
    SQLFreeStmt(h, SQL_CLOSE);
    return value;
}

// The image the salvage tests serve: Shop with one table, notes, that the
// log never touches.
inline const char* const kSalvageShop =
    "database Shop dbid=9 version=8\n"
    "datafile pages=64\n"
    "vlf size=1MB\n"
    "time 2026-12-14T09:00:00\n"
    "table notes\n"
    "column notes id int notnull\n"
    "checkpoint\n";

// The live image of Shop served, a connection to it, and a handle attached
// to its online log over the pipe.
class ServedShopTest : public ::testing::Test {
protected:
    void Serve(const char* script) {
        ASSERT_NO_FATAL_FAILURE(m_served.Serve(script));
        m_db = std::make_unique<DB>("(local)", "Shop", ServedDatabase::kLogin, ServedDatabase::kPassword, nullptr);
        ASSERT_TRUE(m_db->isObjectReady()) << m_db->GetSTMTError();
    }
    void TearDown() override {
        m_db.reset();
        m_served.Stop();
    }
    static void Run(DB& db, const std::string& statement) {
        ASSERT_TRUE(ServedDatabase::Run(db, statement)) << statement << ": " << db.GetSTMTError();
    }
    void Run(const std::string& statement) { Run(*m_db, statement); }
    // memos (n int, body text) with a value of several text fragments in
    // row 1, a short one with a quote in row 2 and a NULL in row 3; answers
    // row 1's value.
    std::string FillMemos() {
        std::string longText;
        for (int i = 0; i < 12000; ++i) longText.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
        Run("CREATE TABLE memos (n int NOT NULL, body text NULL)");
        Run("INSERT INTO memos VALUES (1, '" + longText + "')");
        Run("INSERT INTO memos VALUES (2, 'it''s short')");
        Run("INSERT INTO memos VALUES (3, NULL)");
        return longText;
    }
    static void Attach(CSorbex& handle) {
        ASSERT_EQ(handle.Connect("(local)", ServedDatabase::kLogin, ServedDatabase::kPassword), 1)
            << SbxGetLastErrorMsg();
        int32_t internal = -1, flag = -1, complete = -1;
        ASSERT_EQ(handle.AttachVirtualLog("Shop", 1, 0, 0, nullptr, &internal, &flag, &complete), 1)
            << SbxGetLastErrorMsg();
    }

    ServedDatabase m_served;
    std::unique_ptr<DB> m_db;
};

}  // namespace SorbexTesting
