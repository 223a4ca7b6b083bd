// A seeded random workload of plain T-SQL against a live imaged database
// served by the SQL Server stand-in (a clustered table, a heap and a table
// of small rows, of the types the stand-in takes; inserts, updates and
// deletes, alone and in transactions that commit or roll back; rows grown
// until their pages split and heap rows move behind forwarding stubs; edge
// values of each type), then the audit path over the online log read as
// the collection task reads it: every committed change once, in order,
// with its key, its session and each changed column before and after as
// the statement wrote it; no rolled-back change; nothing else. The model
// the changes are compared with is the test's own, kept from the
// statements, not the image's manifest.
//
// VANTREL_AUDIT_WORKLOAD_SEEDS="first count" and VANTREL_AUDIT_WORKLOAD_SIZE
// run more seeds and longer workloads by hand.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CSorbex.h"
#include "history/RollbackCacheMM.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "records/filter.h"
#include "rows/datarow.h"
#include "ServedDatabase.h"

namespace {

// A value's text as the log reader gives it ("NULL" for a null value, as
// for the text NULL); none where a change has no before or after.
using Text = std::optional<std::string>;
const Text kNull = Text("NULL");

std::string Narrow(const char16_t* text) {
    std::string s;
    for (size_t i = 0; text != nullptr && i < 128 && text[i] != 0; ++i) s += static_cast<char>(text[i]);
    return s;
}

// The reader's character values are the server's code page, 1252: as
// UTF-8, to compare with the statement's text.
std::string FromCp1252(const char* p) {
    static const uint16_t k80[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                     0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    std::string out;
    for (; *p; ++p) {
        const uint8_t c = static_cast<uint8_t>(*p);
        const uint32_t cp = c >= 0x80 && c < 0xA0 ? k80[c - 0x80] : c;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

Text ValueOf(const char* p) { return p ? Text(FromCp1252(p)) : std::nullopt; }

std::string Show(const Text& t) { return t ? "'" + *t + "'" : "-"; }

enum class Kind { Int, SmallInt, TinyInt, BigInt, Bit, Char, VarChar, Money, Decimal, Float, DateTime };

struct ColumnDef {
    const char* name;
    Kind kind;
    int length;  // char and varchar
};

struct TableDef {
    const char* name;
    bool clustered;
    std::vector<ColumnDef> columns;  // the first is the key "id"
};

const std::vector<TableDef>& Tables() {
    static const std::vector<TableDef> tables = {
        {"orders",
         true,
         {{"id", Kind::Int, 0},
          {"name", Kind::VarChar, 4000},
          {"code", Kind::Char, 10},
          {"qty", Kind::SmallInt, 0},
          {"price", Kind::Money, 0},
          {"ratio", Kind::Float, 0},
          {"flag", Kind::Bit, 0},
          {"amount", Kind::Decimal, 0},
          {"stamp", Kind::DateTime, 0},
          {"big", Kind::BigInt, 0},
          {"tiny", Kind::TinyInt, 0}}},
        {"ledger",
         false,
         {{"id", Kind::Int, 0},
          {"memo", Kind::VarChar, 6000},
          {"ratio", Kind::Float, 0},
          {"flag", Kind::Bit, 0},
          {"price", Kind::Money, 0},
          {"stamp", Kind::DateTime, 0}}},
        {"tags", true, {{"id", Kind::Int, 0}, {"label", Kind::VarChar, 60}, {"weight", Kind::Int, 0}}},
    };
    return tables;
}

std::string TypeText(const ColumnDef& c) {
    switch (c.kind) {
        case Kind::Int: return "int";
        case Kind::SmallInt: return "smallint";
        case Kind::TinyInt: return "tinyint";
        case Kind::BigInt: return "bigint";
        case Kind::Bit: return "bit";
        case Kind::Char: return "char(" + std::to_string(c.length) + ")";
        case Kind::VarChar: return "varchar(" + std::to_string(c.length) + ")";
        case Kind::Money: return "money";
        case Kind::Decimal: return "decimal(38,4)";
        case Kind::Float: return "float";
        case Kind::DateTime: return "datetime";
    }
    return "";
}

std::string LiveScript() {
    std::string s =
        "database Shop dbid=7\n"
        "datafile pages=64\n"
        "vlf size=256KB count=4\n"
        "time 2026-12-15T09:00:00\n";
    for (const TableDef& t : Tables()) {
        s += std::string("table ") + t.name + (t.clustered ? " clustered=id" : "") + "\n";
        for (const ColumnDef& c : t.columns)
            s += std::string("column ") + t.name + " " + c.name + " " + TypeText(c) +
                 (std::strcmp(c.name, "id") == 0 ? " notnull" : " null") + "\n";
    }
    s += "begin T0 name=Setup uid=1 spid=51\n";
    for (const TableDef& t : Tables()) s += std::string("row insert T0 ") + t.name + " id=0\n";
    s += "commit T0\n";
    return s;
}

// A value the statement writes: its literal and the text the log reader
// gives for it.
struct Written {
    std::string literal;
    Text text;
};

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c;
        if (c == '\'') q += '\'';
    }
    return q + "'";
}

class Values {
public:
    explicit Values(uint32_t seed) : m_rng(seed) {}
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_rng); }
    bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }
    int64_t Between(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(m_rng); }

    // `grow` asks a character value for a long one.
    Written Make(const ColumnDef& c, bool grow) {
        if (Chance(8)) return {"NULL", kNull};
        switch (c.kind) {
            case Kind::Int: return Integer(INT32_MIN, INT32_MAX);
            case Kind::SmallInt: return Integer(INT16_MIN, INT16_MAX);
            case Kind::TinyInt: return Integer(0, 255);
            case Kind::BigInt: return Integer(INT64_MIN, INT64_MAX);
            case Kind::Bit: {
                const int v = static_cast<int>(Pick(2));
                return {std::to_string(v), std::to_string(v)};
            }
            case Kind::Char: {
                std::string v = Word(static_cast<size_t>(Between(0, c.length)));
                const std::string padded = v + std::string(static_cast<size_t>(c.length) - v.size(), ' ');
                return {Quote(v), padded};
            }
            case Kind::VarChar: {
                const size_t n = grow ? static_cast<size_t>(Between(c.length / 4, c.length))
                                      : static_cast<size_t>(Between(0, std::min(c.length, 40)));
                std::string v = Word(n);
                if (!v.empty() && Chance(5)) v[0] = '\'';
                return {Quote(v), v};
            }
            case Kind::Money: {
                // Whole units and ten-thousandths, over money's whole range:
                // past the 15 digits a double holds.
                static const char* const kEdges[] = {"922337203685477.5807", "-922337203685477.5808",
                                                     "-281866487664886.0719", "0.0000", "-0.5000", "0.0001"};
                if (Chance(10)) {
                    const std::string e = kEdges[Pick(6)];
                    return {e, e};
                }
                const int64_t units = Between(-922337203685476, 922337203685476) / (Chance(50) ? 1 : 10000000);
                const int64_t frac = Between(0, 9999);
                char t[64];
                std::snprintf(t, sizeof t, "%s%lld.%04lld", units < 0 ? "-" : "", static_cast<long long>(std::llabs(units)),
                              static_cast<long long>(frac));
                std::string text = t;
                if (units == 0 && text[0] == '-') text = text.substr(1);
                return {text, text};
            }
            case Kind::Decimal: {
                // decimal(38,4): up to 34 digits before the point.
                static const char* const kEdges[] = {"9999999999999999999999999999999999.9999",
                                                     "-9999999999999999999999999999999999.9999", "0"};
                if (Chance(10)) {
                    const std::string e = kEdges[Pick(3)];
                    return {e, e};
                }
                std::string whole = std::to_string(Between(1, 9));
                for (size_t n = Pick(34); n > 0; --n) whole += static_cast<char>('0' + Pick(10));
                if (Chance(20)) whole = "0";
                char frac[8];
                std::snprintf(frac, sizeof frac, "%04lld", static_cast<long long>(Between(0, 9999)));
                const bool negative = Chance(50);
                const std::string literal = (negative ? "-" : "") + whole + "." + frac;
                // The reader's text: no trailing zeros, no bare point, no
                // sign on zero.
                std::string text = whole + "." + frac;
                while (text.back() == '0') text.pop_back();
                if (text.back() == '.') text.pop_back();
                if (negative && text != "0") text = "-" + text;
                return {literal, text};
            }
            case Kind::Float: {
                static const double kEdges[] = {1.7976931348623157e308, -2.2250738585072014e-308, 0.1,
                                                1.2345678901234568e+17, -1.0 / 3.0};
                const double d = Chance(15) ? kEdges[Pick(5)]
                                            : std::uniform_real_distribution<double>(-1e6, 1e6)(m_rng) *
                                                  std::pow(10.0, static_cast<double>(Between(-20, 20)));
                char t[64];
                std::snprintf(t, sizeof t, "%.17g", d);
                return {t, t};
            }
            case Kind::DateTime: {
                static const int kMs[] = {0, 3, 7, 10, 500, 997};
                char t[64];
                std::snprintf(t, sizeof t, "%04d-%02d-%02d %02d:%02d:%02d.%03d", static_cast<int>(Between(1753, 9999)),
                              static_cast<int>(Between(1, 12)), static_cast<int>(Between(1, 28)),
                              static_cast<int>(Between(0, 23)), static_cast<int>(Between(0, 59)),
                              static_cast<int>(Between(0, 59)), kMs[Pick(6)]);
                return {Quote(t), t};
            }
        }
        return {"NULL", kNull};
    }

private:
    Written Integer(int64_t lo, int64_t hi) {
        int64_t v = Chance(10) ? (Chance(50) ? lo : hi) : Between(lo / 1000, hi / 1000);
        if (Chance(5)) v = 0;
        return {v == INT64_MIN ? "-9223372036854775808" : std::to_string(v), std::to_string(v)};
    }
    std::string Word(size_t n) {
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string s;
        for (size_t i = 0; i < n; ++i) s += kLetters[Pick(sizeof kLetters - 1)];
        // A text that spells NULL is a text, not a null.
        if (n >= 4 && Chance(3)) s.replace(0, 4, "NULL");
        return s;
    }
    std::mt19937 m_rng;
};

using Row = std::vector<Text>;  // by column

// One change as the audit path reports it or as the model expects it.
struct Change {
    std::string table;
    char kind = '?';  // I, D, U
    std::string key;  // a clustered table's key text
    std::map<std::string, std::pair<Text, Text>> columns;  // changed columns: before, after
    std::string xact;
    uint32_t spid = 0;
    bool operator==(const Change&) const = default;
};

std::string Describe(const Change& c) {
    std::string s = std::string(1, c.kind) + " " + c.table + " [" + c.key + "] xact=" + c.xact +
                    " spid=" + std::to_string(c.spid) + ":";
    for (const auto& [name, v] : c.columns) s += " " + name + "=" + Show(v.first) + "->" + Show(v.second);
    return s;
}

class AuditWorkloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        const uint64_t cache = 64ull << 20, space = 64ull << 20;
        ASSERT_EQ(InitRollbackCacheMM(&cache, &space), 1);
    }

    void Serve() {
        ASSERT_NO_FATAL_FAILURE(m_served->Serve(LiveScript()));
        m_shop = std::make_unique<DB>("(local)", "Shop", SorbexTesting::ServedDatabase::kLogin,
                                      SorbexTesting::ServedDatabase::kPassword, nullptr);
        ASSERT_TRUE(m_shop->isObjectReady()) << m_shop->GetSTMTError();
        m_spid = static_cast<uint32_t>(SorbexTesting::ServedDatabase::Scalar(*m_shop, "select @@spid"));
        // A second login, a user of the database with the rights on its
        // tables that SQL Server asks of it.
        ASSERT_TRUE(Run("exec master..sp_addlogin 'clerk', 'Clerk-Pw-2', 'Shop'"));
        ASSERT_TRUE(Run("exec sp_grantdbaccess 'clerk'"));
        for (const TableDef& t : Tables())
            ASSERT_TRUE(Run(std::string("grant select, insert, update, delete on ") + t.name + " to clerk"));
        m_clerk = std::make_unique<DB>("(local)", "Shop", "clerk", "Clerk-Pw-2", nullptr);
        ASSERT_TRUE(m_clerk->isObjectReady()) << m_clerk->GetSTMTError();
        m_clerkSpid = static_cast<uint32_t>(SorbexTesting::ServedDatabase::Scalar(*m_clerk, "select @@spid"));
        for (const TableDef& t : Tables()) {
            Row r(t.columns.size(), kNull);
            r[0] = "0";
            m_rows[t.name][0] = r;
        }
    }

    bool Run(const std::string& batch, DB* db = nullptr) {
        DB& on = db ? *db : *m_shop;
        const bool ok = SorbexTesting::ServedDatabase::Run(on, batch);
        if (!ok) ADD_FAILURE() << batch.substr(0, 400) << ": " << on.GetSTMTError();
        return ok;
    }

    // The workload: `changes` statements in all, each alone or in a
    // transaction of a few that commits or rolls back.
    void Workload(uint32_t seed, size_t changes) {
        Values v(seed);
        size_t made = 0, xacts = 0;
        while (made < changes && !HasFatalFailure()) {
            const bool tran = v.Chance(40);
            const bool rollback = tran && v.Chance(25);
            const std::string name = "W" + std::to_string(++xacts);
            const size_t n = tran ? 1 + v.Pick(3) : 1;
            // Either login runs the batch.
            const bool clerk = v.Chance(30);
            m_batchSpid = clerk ? m_clerkSpid : m_spid;
            std::string batch = tran ? "begin tran " + name + "\n" : "";
            // The model changes only when the batch's transaction commits.
            auto rows = m_rows;
            std::vector<Change> expected;
            for (size_t i = 0; i < n; ++i) batch += Statement(v, rows, expected) + "\n";
            if (tran) batch += rollback ? "rollback tran " + name : "commit tran " + name;
            if (!Run(batch, clerk ? m_clerk.get() : m_shop.get())) return;
            made += n;
            if (rollback) continue;
            m_rows = std::move(rows);
            for (Change& c : expected) {
                c.xact = tran ? name : "";
                m_expected.push_back(std::move(c));
            }
        }
    }

    // One statement on the model `rows`; its expected change goes to `out`.
    std::string Statement(Values& v, std::map<std::string, std::map<int64_t, Row>>& rows, std::vector<Change>& out) {
        // The wide tables most: their rows grow until pages split and heap
        // rows move.
        const size_t pick = v.Pick(10);
        const TableDef& t = Tables()[pick < 4 ? 0 : pick < 8 ? 1 : 2];
        auto& table = rows[t.name];
        const int what = static_cast<int>(v.Pick(100));
        if (what < 35 || table.size() < 3) {
            int64_t id = 0;
            do id = v.Between(1, 1000000); while (table.count(id));
            Row r(t.columns.size(), kNull);
            r[0] = std::to_string(id);
            std::string names = "id", literals = std::to_string(id);
            Change c{t.name, 'I', t.clustered ? "id=" + std::to_string(id) + " " : "", {}, "", m_batchSpid};
            c.columns["id"] = {std::nullopt, r[0]};
            for (size_t k = 1; k < t.columns.size(); ++k) {
                if (v.Chance(20)) {
                    c.columns[t.columns[k].name] = {std::nullopt, kNull};
                    continue;  // left out: NULL
                }
                const Written w = v.Make(t.columns[k], false);
                names += std::string(", ") + t.columns[k].name;
                literals += ", " + w.literal;
                r[k] = w.text;
                c.columns[t.columns[k].name] = {std::nullopt, w.text};
            }
            table[id] = r;
            out.push_back(std::move(c));
            return "insert " + std::string(t.name) + " (" + names + ") values (" + literals + ")";
        }
        auto it = table.begin();
        std::advance(it, static_cast<long>(v.Pick(table.size())));
        const int64_t id = it->first;
        Row& r = it->second;
        Change c{t.name, 'U', t.clustered ? "id=" + std::to_string(id) + " " : "", {}, "", m_batchSpid};
        if (what < 45 && t.clustered && table.size() >= 6) {
            // Several rows at once: deleted in the key's order.
            std::set<int64_t> ids;
            for (size_t k = 2 + v.Pick(3); k > 0; --k) {
                auto at = table.begin();
                std::advance(at, static_cast<long>(v.Pick(table.size())));
                ids.insert(at->first);
            }
            std::string list;
            for (int64_t key : ids) {
                Change d{t.name, 'D', "id=" + std::to_string(key) + " ", {}, "", m_batchSpid};
                const Row& gone = table[key];
                for (size_t k = 0; k < t.columns.size(); ++k) d.columns[t.columns[k].name] = {gone[k], std::nullopt};
                out.push_back(std::move(d));
                table.erase(key);
                list += (list.empty() ? "" : ", ") + std::to_string(key);
            }
            return "delete from " + std::string(t.name) + " where id in (" + list + ")";
        }
        if (what < 55) {
            c.kind = 'D';
            for (size_t k = 0; k < t.columns.size(); ++k) c.columns[t.columns[k].name] = {r[k], std::nullopt};
            table.erase(it);
            out.push_back(std::move(c));
            return "delete " + std::string(t.name) + " where id = " + std::to_string(id);
        }
        // An update of a few columns; a character column often grows long.
        const bool grow = v.Chance(50);
        std::string sets;
        for (size_t k = 1; k < t.columns.size(); ++k) {
            const bool character = t.columns[k].kind == Kind::VarChar;
            if (!(grow && character) && !v.Chance(30)) continue;
            const Written w = v.Make(t.columns[k], grow && character);
            sets += std::string(sets.empty() ? "" : ", ") + t.columns[k].name + " = " + w.literal;
            if (w.text != r[k]) c.columns[t.columns[k].name] = {r[k], w.text};
            r[k] = w.text;
        }
        if (sets.empty()) {
            const Written w = v.Make(t.columns[1], false);
            sets = std::string(t.columns[1].name) + " = " + w.literal;
            if (w.text != r[1]) c.columns[t.columns[1].name] = {r[1], w.text};
            r[1] = w.text;
        }
        // An update that changes no byte is no change of the row's.
        if (!c.columns.empty()) out.push_back(std::move(c));
        return "update " + std::string(t.name) + " set " + sets + " where id = " + std::to_string(id);
    }

    // The changed columns of the decoded update.
    static std::map<std::string, std::pair<Text, Text>> Modified(CSorbex& h) {
        std::map<std::string, std::pair<Text, Text>> out;
        for (int guard = 0; guard < 200; ++guard) {
            const char16_t* name = nullptr;
            const char* before = nullptr;
            const char* after = nullptr;
            uint32_t length = 0;
            int32_t eof = 0;
            EXPECT_EQ(h.GetDecoding().GetNextModifyData(h.GetNoReconstructBlobs(), &name, &length, &before, &after, &eof), 1)
                << SbxGetLastErrorMsg();
            if (eof) break;
            const Text b = ValueOf(before), a = ValueOf(after);
            if (b != a) out[Narrow(name)] = {b, a};
        }
        return out;
    }
    // Every column of the decoded row, as the after (insert) or before
    // (delete) value.
    static std::map<std::string, std::pair<Text, Text>> Whole(CSorbex& h, bool after) {
        std::map<std::string, std::pair<Text, Text>> out;
        for (int guard = 0; guard < 200; ++guard) {
            const char16_t* name = nullptr;
            const char* value = nullptr;
            int32_t eof = 0;
            EXPECT_EQ(h.GetDecoding().GetNextColumnData(1, &name, &value, &eof), 1) << SbxGetLastErrorMsg();
            if (eof) break;
            out[Narrow(name)] = after ? std::make_pair(Text(), ValueOf(value)) : std::make_pair(ValueOf(value), Text());
        }
        return out;
    }
    static std::string Key(CSorbex& h) {
        std::string out;
        for (int guard = 0; guard < 20; ++guard) {
            const char16_t* name = nullptr;
            const char* value = nullptr;
            int32_t eof = 0;
            EXPECT_EQ(h.GetDecoding().GetNextKeyData(&name, &value, &eof), 1) << SbxGetLastErrorMsg();
            if (eof) break;
            out += Narrow(name) + "=" + (value ? value : "") + " ";
        }
        return out;
    }

    // The audit path over the online log, read backward as the collection
    // task reads it, its changes put back in log order.
    std::vector<Change> Audited() {
        CSorbex h;
        EXPECT_EQ(h.Connect("(local)", SorbexTesting::ServedDatabase::kLogin, SorbexTesting::ServedDatabase::kPassword),
                  1)
            << SbxGetLastErrorMsg();
        int32_t internal = 0, flag = 0, complete = 0;
        EXPECT_EQ(h.Audit_Attach("Shop", 1, 0, nullptr, 0, &internal, &flag, &complete), 1) << SbxGetLastErrorMsg();
        // The collection task's filter: row operations on user data.
        EXPECT_EQ(h.ResetFilter(), 1);
        for (uint8_t op : {LOP_INSERT_ROWS, LOP_DELETE_ROWS, LOP_MODIFY_ROW, LOP_MODIFY_COLUMNS})
            h.GetFilter()->AddOpcode(op);
        h.FilterUserData(1);
        std::map<uint32_t, std::string> names;
        for (const TableDef& t : Tables()) names[ObjectIdOf(t.name)] = t.name;
        std::vector<Change> out;
        for (int guard = 0; guard < 10000000; ++guard) {
            LOGREC_HDR r{};
            int eof = 0, status = -1;
            if (h.Audit_GetNextLogRecord(&r, 0, &eof, &status) != 1) {
                ADD_FAILURE() << SbxGetLastErrorMsg();
                break;
            }
            if (eof) break;
            const uint32_t object = ByteIo::GetU32(r.rowLocator + kRowLocatorObjectIdOffset);
            auto table = names.find(object);
            if (table == names.end()) continue;
            LSN begin{};
            int aborted = 0;
            EXPECT_EQ(h.IsAbortedTransaction(&r, &begin, &aborted), 1) << SbxGetLastErrorMsg();
            if (aborted) continue;
            const bool pair = (r.opcode == LOP_INSERT_ROWS || r.opcode == LOP_DELETE_ROWS) &&
                              (ByteIo::GetU16(RawRecordOf(r) + 50) & 1);
            if (r.opcode == LOP_DELETE_ROWS && pair) continue;  // the insert half carries the update
            const std::string at = std::to_string(r.lsn.vlfNum) + ":" + std::to_string(r.lsn.blockNum) + ":" +
                                   std::to_string(r.lsn.slotNum);
            Change c;
            c.table = table->second;
            c.xact = Narrow(r.xactName);
            c.spid = r.spid;
            if (Narrow(r.xactName).rfind("W", 0) != 0) c.xact = "";
            if (r.opcode == LOP_INSERT_ROWS && pair) {
                LOGREC_HDR partner{};
                int notFound = -1;
                EXPECT_EQ(h.Audit_GetInsDelPartner(r, &partner, &notFound), 1) << at << " " << SbxGetLastErrorMsg();
                EXPECT_EQ(notFound, 0) << at;
                EXPECT_EQ(h.Audit_DecodeKey(r, status), 1) << at << " " << SbxGetLastErrorMsg();
                c.key = Key(h);
                EXPECT_EQ(h.Audit_DecodeData2(partner, r), 1) << at << " " << SbxGetLastErrorMsg();
                c.kind = 'U';
                c.columns = Modified(h);
            } else if (r.opcode == LOP_INSERT_ROWS || r.opcode == LOP_DELETE_ROWS) {
                EXPECT_EQ(h.Audit_DecodeKey(r, status), 1) << at << " " << SbxGetLastErrorMsg();
                c.key = Key(h);
                EXPECT_EQ(h.Audit_DecodeData(r, status), 1) << at << " " << SbxGetLastErrorMsg();
                c.kind = r.opcode == LOP_INSERT_ROWS ? 'I' : 'D';
                c.columns = Whole(h, r.opcode == LOP_INSERT_ROWS);
            } else {
                EXPECT_EQ(status, 0) << at << " " << SbxGetLastErrorMsg();
                EXPECT_EQ(h.Audit_DecodeKey(r, status), 1) << at << " " << SbxGetLastErrorMsg();
                c.key = Key(h);
                EXPECT_EQ(h.Audit_DecodeData(r, status), 1) << at << " " << SbxGetLastErrorMsg();
                c.kind = 'U';
                c.columns = Modified(h);
            }
            // A heap has no key to give.
            if (!IsClustered(c.table)) c.key.clear();
            out.insert(out.begin(), std::move(c));
        }
        return out;
    }

    static bool IsClustered(const std::string& table) {
        for (const TableDef& t : Tables())
            if (table == t.name) return t.clustered;
        return false;
    }
    uint32_t ObjectIdOf(const std::string& table) const {
        for (const auto& mt : m_served->Manifest().tables)
            if (mt.name == table) return mt.objectId;
        return 0;
    }

    // The first column of each row of a query through the driver, as its
    // character text ("NULL" for a null value).
    std::vector<std::string> Texts(const std::string& query) {
        std::vector<std::string> out;
        SQLHSTMT h = m_shop->hstmt[0];
        SQLFreeStmt(h, SQL_CLOSE);
        EXPECT_TRUE(m_shop->SQLSuccess(SQLExecDirect(h, SqlText(query.c_str()), SQL_NTS), h)) << query;
        while (SQL_SUCCEEDED(SQLFetch(h))) {
            char text[128] = {};
            SQLLEN length = 0;
            EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_CHAR, text, sizeof text, &length)));
            out.push_back(length == SQL_NULL_DATA ? "NULL" : text);
        }
        SQLFreeStmt(h, SQL_CLOSE);
        return out;
    }
    // Whether the driver's text of a decimal or money value is the value
    // the model holds: to the digit where it has more than a double
    // holds, as the same double otherwise (the driver gives the shortest
    // text of a double).
    static bool SameNumber(const std::string& model, const std::string& read) {
        auto normal = [](std::string t) {
            if (t.find('.') != std::string::npos) {
                while (t.back() == '0') t.pop_back();
                if (t.back() == '.') t.pop_back();
            }
            return t == "-0" ? std::string("0") : t;
        };
        std::string digits;
        for (char ch : model)
            if (std::isdigit(static_cast<unsigned char>(ch))) digits += ch;
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        if (digits.size() > 15) return normal(model) == normal(read);
        return std::strtod(model.c_str(), nullptr) == std::strtod(read.c_str(), nullptr);
    }
    // The decimal and money values of the clustered table as the driver
    // reads them back, against the model.
    void CheckReadBack() {
        const TableDef& t = Tables()[0];
        for (size_t k = 1; k < t.columns.size(); ++k) {
            if (t.columns[k].kind != Kind::Money && t.columns[k].kind != Kind::Decimal) continue;
            const std::vector<std::string> read =
                Texts(std::string("select ") + t.columns[k].name + " from " + t.name + " order by id");
            const auto& rows = m_rows[t.name];
            ASSERT_EQ(read.size(), rows.size());
            size_t i = 0;
            for (const auto& [id, row] : rows) {
                const std::string model = row[k] ? *row[k] : "NULL";
                EXPECT_TRUE(model == "NULL" ? read[i] == "NULL" : SameNumber(model, read[i]))
                    << t.columns[k].name << " of row " << id << ": " << read[i] << ", written " << model;
                ++i;
            }
        }
    }

    void Check() {
        CheckReadBack();
        const std::vector<Change> audited = Audited();
        // The seed's own inserts lie in the image's script, before the log
        // the audit path reads from the server... or in it: passed over.
        std::vector<Change> got;
        for (const Change& c : audited)
            if (!(c.kind == 'I' && c.columns.count("id") && c.columns.at("id").second == Text("0"))) got.push_back(c);
        size_t mismatches = 0;
        for (size_t i = 0; i < std::max(got.size(), m_expected.size()) && mismatches < 10; ++i) {
            const std::string g = i < got.size() ? Describe(got[i]) : "(none)";
            const std::string e = i < m_expected.size() ? Describe(m_expected[i]) : "(none)";
            if (g != e) {
                ++mismatches;
                ADD_FAILURE() << "change " << i << "\n  audited:  " << g << "\n  expected: " << e;
            }
        }
        EXPECT_EQ(got.size(), m_expected.size());
    }

    std::unique_ptr<SorbexTesting::ServedDatabase> m_served;
    std::unique_ptr<DB> m_shop, m_clerk;
    uint32_t m_spid = 0, m_clerkSpid = 0, m_batchSpid = 0;
    std::map<std::string, std::map<int64_t, Row>> m_rows;
    std::vector<Change> m_expected;
};

size_t WorkloadSize() {
    const char* s = std::getenv("VANTREL_AUDIT_WORKLOAD_SIZE");
    return s ? static_cast<size_t>(std::strtoul(s, nullptr, 10)) : 150;
}

std::vector<uint32_t> Seeds() {
    std::vector<uint32_t> seeds = {1, 2, 3};
    if (const char* s = std::getenv("VANTREL_AUDIT_WORKLOAD_SEEDS")) {
        unsigned first = 0, count = 0;
        if (std::sscanf(s, "%u %u", &first, &count) == 2) {
            seeds.clear();
            for (unsigned i = 0; i < count; ++i) seeds.push_back(first + i);
        }
    }
    return seeds;
}

TEST_F(AuditWorkloadTest, EveryCommittedChangeOnceAsWritten) {
    for (uint32_t seed : Seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        m_expected.clear();
        m_rows.clear();
        m_shop.reset();
        m_clerk.reset();
        m_served.reset();
        m_served = std::make_unique<SorbexTesting::ServedDatabase>();
        ASSERT_NO_FATAL_FAILURE(Serve());
        ASSERT_NO_FATAL_FAILURE(Workload(seed, WorkloadSize()));
        ASSERT_FALSE(HasFailure()) << "the workload ran";
        // The shapes the workload is for: the server's splits of the
        // clustered table's pages, its heap rows moved behind stubs.
        size_t splits = 0, forwards = 0, again = 0;
        std::map<std::string, int> shapes;
        for (const auto& op : m_served->Rebuilt().rowOps) {
            if (getenv("WL_DEBUG")) ++shapes[op.table + "/" + op.op + "/" + op.shape];
            splits += op.op == "split" && op.table == "orders";
            forwards += op.shape == "forward" && !op.compensation;
            again += op.shape == "reforward" && !op.compensation;
        }
        for (const auto& [k, n] : shapes) std::printf("  %s %d\n", k.c_str(), n);
        if (WorkloadSize() >= 150) {
            EXPECT_GT(splits, 0u);
            EXPECT_GT(forwards, 0u);
        }
        std::printf("seed %u: %zu changes committed, %zu splits, %zu forwards, %zu moved on\n", seed,
                    m_expected.size(), splits, forwards, again);
        Check();
        if (HasFailure()) break;
    }
}

// A heap row moved behind a stub and changed there, then moved on by a
// transaction that rolls back: SQL Server undoes the move where it made
// it, so the row stays where its earlier change was logged, and that
// change and the one after the rollback each come out with the row as it
// was before them.
TEST_F(AuditWorkloadTest, ARolledBackMoveOnLeavesTheRowWhereItsChangesFoundIt) {
    m_served = std::make_unique<SorbexTesting::ServedDatabase>();
    ASSERT_NO_FATAL_FAILURE(Serve());
    const std::string a(3000, 'a'), b(3000, 'b'), c(2500, 'c'), grown(5000, 'A'), again(6000, 'Z');
    auto insert = [&](int id, const std::string& memo) {
        ASSERT_TRUE(Run("insert ledger (id, memo) values (" + std::to_string(id) + ", '" + memo + "')"));
        Change ch{"ledger", 'I', "", {}, "", m_spid};
        ch.columns = {{"id", {std::nullopt, std::to_string(id)}}, {"memo", {std::nullopt, memo}},
                      {"ratio", {std::nullopt, kNull}},           {"flag", {std::nullopt, kNull}},
                      {"price", {std::nullopt, kNull}},           {"stamp", {std::nullopt, kNull}}};
        m_expected.push_back(ch);
    };
    auto update = [&](const std::string& set, const std::string& column, const Text& before, const Text& after) {
        ASSERT_TRUE(Run("update ledger set " + set + " where id = 1"));
        m_expected.push_back({"ledger", 'U', "", {{column, {before, after}}}, "", m_spid});
    };
    // Two rows fill the first page; the first grows past it and moves to
    // a page of its own, which a third row then fills.
    ASSERT_NO_FATAL_FAILURE(insert(1, a));
    ASSERT_NO_FATAL_FAILURE(insert(2, b));
    ASSERT_NO_FATAL_FAILURE(update("memo = '" + grown + "'", "memo", a, grown));
    ASSERT_NO_FATAL_FAILURE(insert(3, c));
    ASSERT_NO_FATAL_FAILURE(update("flag = 0", "flag", kNull, Text("0")));
    // Grown again it moves on to a third page, and the move is rolled back.
    ASSERT_TRUE(Run("begin tran Again update ledger set memo = '" + again + "' where id = 1 rollback tran Again"));
    ASSERT_NO_FATAL_FAILURE(update("flag = 1", "flag", Text("0"), Text("1")));
    size_t moved = 0, back = 0;
    for (const auto& op : m_served->Rebuilt().rowOps)
        if (op.table == "ledger" && op.shape == "reforward") ++(op.compensation ? back : moved);
    ASSERT_EQ(moved, 1u) << "the row moved on";
    ASSERT_EQ(back, 1u) << "and the move was undone";
    Check();
}

}  // namespace
