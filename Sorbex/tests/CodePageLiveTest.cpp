// Character values of three code pages end to end: plain T-SQL through the
// SQL Server stand-in on a live imaged database whose tables' collations
// are Latin1_General (1252), Cyrillic_General (1251) and Japanese (932),
// and SQL collations that name code pages 1251, 1250, 1253 and 850;
// the server keeps each value on its pages in its column's code page, and
// the audit path, reading the online log as the collection task does,
// gives every value and key as the statement wrote it. Keys that differ in
// one non-ASCII character stay two keys: the update of one is audited with
// its own key and before image, not its neighbour's.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CSorbex.h"
#include "CodePage.h"
#include "history/RollbackCacheMM.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "records/filter.h"
#include "rows/datarow.h"
#include "ServedDatabase.h"

namespace {

std::string Utf8Of(const char16_t* text) {
    std::string s;
    if (text != nullptr) Utf16ToMultiByte(CP_UTF8, text, Utf16Length(text), s);
    return s;
}

struct Collated {
    const char* table;
    const char* collation;
    // Two keys that differ in one non-ASCII character, and values.
    const char* first;
    const char* second;
    const char* value;
    const char* changed;
};

// UTF-8 texts: every character lies in its table's code page.
const std::vector<Collated>& Tables() {
    static const std::vector<Collated> kTables = {
        {"latin", "Latin1_General_CI_AS", "Caf\xc3\xa9", "Caf\xc3\xa8", "cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e",
         "\xc3\xa0 la carte \xe2\x82\xac"},
        {"cyrillic", "Cyrillic_General_CI_AS", "\xd0\x96\xd1\x83\xd0\xba", "\xd0\x96\xd0\xb8\xd1\x80",
         "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "\xd0\xbd\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9"},
        {"japanese", "Japanese_CI_AS", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe4\xbb\x98",
         "\xef\xbd\xb6\xef\xbe\x80\xef\xbd\xb6\xef\xbe\x85", "\xe5\xa4\x89\xe6\x9b\xb4"},
        // SQL collations that name their code page: Latin1_General's sort
        // order over the code page's characters.
        {"sqlcyrillic", "SQL_Latin1_General_CP1251_CI_AS", "\xd0\x96\xd1\x83\xd0\xba", "\xd0\x96\xd0\xb8\xd1\x80",
         "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "\xd0\xbd\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9"},
        {"sqlcentral", "SQL_Latin1_General_CP1250_CS_AS", "\xc5\x81\xc3\xb3\x64\xc5\xba", "\xc5\x81\xc3\xb3\x64\xc5\xbc",
         "\xc5\xbb\xc3\xb3\xc5\x82\x77 zielony", "\xc5\x9a\x6e\x69\x65\x67"},
        {"sqlgreek", "SQL_Latin1_General_CP1253_CI_AS", "\xce\xb1\xce\xb2\xce\xb3", "\xce\xb1\xce\xb2\xce\xb4",
         "\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1", "\xce\xbd\xce\xad\xce\xbf"},
        {"sqldos", "SQL_Latin1_General_CP850_CI_AS", "\xc3\x87\xc3\xa0", "\xc3\x87\xc3\xa8",
         "\xc3\x91o\xc3\xb1o se\xc3\xb1or", "\xc3\xbf \xc2\xbd"},
    };
    return kTables;
}

std::string LiveScript() {
    std::string s = "database Intl dbid=8\ndatafile pages=64\nvlf size=256KB count=4\ntime 2026-12-15T09:00:00\n";
    for (const Collated& t : Tables()) {
        s += std::string("table ") + t.table + " clustered=k\n";
        s += std::string("column ") + t.table + " k varchar(20) notnull collation=" + t.collation + "\n";
        s += std::string("column ") + t.table + " v varchar(40) null collation=" + t.collation + "\n";
        s += std::string("column ") + t.table + " n nvarchar(20) null\n";
    }
    return s;
}

class CodePageLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        const uint64_t cache = 64ull << 20, space = 64ull << 20;
        ASSERT_EQ(InitRollbackCacheMM(&cache, &space), 1);
    }

    // Every change of the three tables, read backward and put back in log
    // order: "table op key | column=value ..." (updates: before->after of
    // the changed columns).
    std::vector<std::string> Audited() {
        CSorbex h;
        EXPECT_EQ(h.Connect("(local)", SorbexTesting::ServedDatabase::kLogin, SorbexTesting::ServedDatabase::kPassword),
                  1)
            << SbxGetLastErrorMsg();
        int32_t internal = 0, flag = 0, complete = 0;
        EXPECT_EQ(h.Audit_Attach("Intl", 1, 0, nullptr, 0, &internal, &flag, &complete), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(h.ResetFilter(), 1);
        for (uint8_t op : {LOP_INSERT_ROWS, LOP_DELETE_ROWS, LOP_MODIFY_ROW, LOP_MODIFY_COLUMNS})
            h.GetFilter()->AddOpcode(op);
        h.FilterUserData(1);
        std::map<uint32_t, std::string> names;
        for (const auto& mt : m_served->Manifest().tables) names[mt.objectId] = mt.name;
        std::vector<std::string> out;
        for (int guard = 0; guard < 100000; ++guard) {
            LOGREC_HDR r{};
            int eof = 0, status = -1;
            if (h.Audit_GetNextLogRecord(&r, 0, &eof, &status) != 1) {
                ADD_FAILURE() << SbxGetLastErrorMsg();
                break;
            }
            if (eof) break;
            auto table = names.find(ByteIo::GetU32(r.rowLocator + kRowLocatorObjectIdOffset));
            if (table == names.end()) continue;
            LSN begin{};
            int aborted = 0;
            EXPECT_EQ(h.IsAbortedTransaction(&r, &begin, &aborted), 1) << SbxGetLastErrorMsg();
            if (aborted) continue;
            std::string line = table->second + " ";
            // An update the server logs as a delete and an insert: the
            // insert half carries it, with its partner.
            const bool pair = (r.opcode == LOP_INSERT_ROWS || r.opcode == LOP_DELETE_ROWS) &&
                              (ByteIo::GetU16(RawRecordOf(r) + 50) & 1);
            if (pair && r.opcode == LOP_DELETE_ROWS) continue;
            EXPECT_EQ(h.Audit_DecodeKey(r, status), 1) << SbxGetLastErrorMsg();
            const std::string key = Key(h);
            if (pair) {
                LOGREC_HDR partner{};
                int notFound = -1;
                EXPECT_EQ(h.Audit_GetInsDelPartner(r, &partner, &notFound), 1) << SbxGetLastErrorMsg();
                EXPECT_EQ(h.Audit_DecodeData2(partner, r), 1) << SbxGetLastErrorMsg();
            } else {
                EXPECT_EQ(h.Audit_DecodeData(r, status), 1) << SbxGetLastErrorMsg();
            }
            if (!pair && (r.opcode == LOP_INSERT_ROWS || r.opcode == LOP_DELETE_ROWS)) {
                line += std::string(r.opcode == LOP_INSERT_ROWS ? "insert " : "delete ") + key + "|";
                for (int k = 0; k < 10; ++k) {
                    const char16_t* name = nullptr;
                    const char* value = nullptr;
                    int32_t end = 0;
                    EXPECT_EQ(h.GetDecoding().GetNextColumnData(1, &name, &value, &end), 1) << SbxGetLastErrorMsg();
                    if (end) break;
                    line += " " + Utf8Of(name) + "=" + (value ? value : "");
                }
            } else {
                line += "update " + key + "|";
                for (int k = 0; k < 10; ++k) {
                    const char16_t* name = nullptr;
                    const char* before = nullptr;
                    const char* after = nullptr;
                    uint32_t length = 0;
                    int32_t end = 0;
                    EXPECT_EQ(h.GetDecoding().GetNextModifyData(h.GetNoReconstructBlobs(), &name, &length, &before,
                                                                &after, &end),
                              1)
                        << SbxGetLastErrorMsg();
                    if (end) break;
                    const std::string b = before ? before : "", a = after ? after : "";
                    if (b != a) line += " " + Utf8Of(name) + "=" + b + "->" + a;
                }
            }
            out.insert(out.begin(), line);
        }
        return out;
    }

    static std::string Key(CSorbex& h) {
        std::string out;
        for (int guard = 0; guard < 5; ++guard) {
            const char16_t* name = nullptr;
            const char* value = nullptr;
            int32_t end = 0;
            EXPECT_EQ(h.GetDecoding().GetNextKeyData(&name, &value, &end), 1) << SbxGetLastErrorMsg();
            if (end) break;
            out += Utf8Of(name) + "=" + (value ? value : "") + " ";
        }
        return out;
    }

    std::unique_ptr<SorbexTesting::ServedDatabase> m_served;
};

TEST_F(CodePageLiveTest, EveryValueAndKeyReadsBackAsWritten) {
    m_served = std::make_unique<SorbexTesting::ServedDatabase>();
    ASSERT_NO_FATAL_FAILURE(m_served->Serve(LiveScript()));
    DB intl("(local)", "Intl", SorbexTesting::ServedDatabase::kLogin, SorbexTesting::ServedDatabase::kPassword, nullptr);
    ASSERT_TRUE(intl.isObjectReady()) << intl.GetSTMTError();
    std::vector<std::string> expected;
    for (const Collated& t : Tables()) {
        const std::string table = t.table;
        const std::string wide = "\xce\xa9\xd0\x96\xe6\x97\xa5";  // Ω Ж 日: nvarchar holds any
        for (const char* key : {t.first, t.second}) {
            ASSERT_TRUE(SorbexTesting::ServedDatabase::Run(
                intl, "insert " + table + " (k, v, n) values ('" + key + "', '" + t.value + "', N'" + wide + "')"))
                << intl.GetSTMTError();
            expected.push_back(table + " insert k=" + key + " | k=" + key + " v=" + t.value + " n=" + wide);
        }
        // The second key's row, which compares unequal to the first's.
        ASSERT_TRUE(SorbexTesting::ServedDatabase::Run(
            intl, "update " + table + " set v = '" + t.changed + "' where k = '" + t.second + "'"))
            << intl.GetSTMTError();
        expected.push_back(table + " update k=" + t.second + " | v=" + t.value + "->" + t.changed);
        ASSERT_TRUE(SorbexTesting::ServedDatabase::Run(intl, "delete " + table + " where k = '" + t.first + "'"))
            << intl.GetSTMTError();
        expected.push_back(table + " delete k=" + t.first + " | k=" + t.first + " v=" + t.value + " n=" + wide);
    }
    // The server's rows keep the characters written.
    for (const Collated& t : Tables()) {
        SQLHSTMT s = intl.hstmt[0];
        SQLFreeStmt(s, SQL_CLOSE);
        ASSERT_TRUE(intl.SQLSuccess(
            SQLExecDirect(s, SqlText((std::string("select k, v from ") + t.table).c_str()), SQL_NTS), s));
        ASSERT_TRUE(intl.SQLSuccess(SQLFetch(s), s));
        char k[128] = {}, v[128] = {};
        SQLLEN n = 0;
        ASSERT_TRUE(intl.SQLSuccess(SQLGetData(s, 1, SQL_C_CHAR, k, sizeof k, &n), s));
        ASSERT_TRUE(intl.SQLSuccess(SQLGetData(s, 2, SQL_C_CHAR, v, sizeof v, &n), s));
        EXPECT_EQ(std::string(k), t.second);
        EXPECT_EQ(std::string(v), t.changed);
        EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
        SQLFreeStmt(s, SQL_CLOSE);
    }
    const std::vector<std::string> audited = Audited();
    EXPECT_EQ(audited, expected);
}

}  // namespace
