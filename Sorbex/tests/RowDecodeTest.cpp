// Row decoding over the image builder's logs: the rows of inserts and
// deletes, the changes of MODIFY_ROW and MODIFY_COLUMNS records on base rows
// and on template rows, key texts and BLOB values, compared with the
// builder's manifest; and hostile records, which fail cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "log/FileProxy.h"
#include "ImageBuilder.h"
#include "log/LogFormat.h"
#include "LogWalk.h"
#include "ManifestDesc.h"
#include "log/SorbexFrame.h"
#include "rows/TextFormat.h"
#include "rows/blob.h"
#include "records/browse.h"
#include "rows/dataparser.h"
#include "CSorbex.h"
#include "rows/decoder.h"
#include "rows/keytext.h"
#include "SchemaFileWriter.h"
#include "rows/page.h"
#include "log/vlog.h"

namespace {

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;

std::string Narrow(const char16_t* text) {
    std::string s;
    for (; text != nullptr && *text; ++text) s += static_cast<char>(*text);
    return s;
}

using Table = SorbexTesting::DescribedTable;

std::unique_ptr<Table> Describe(const Image::ManifestTable& mt) {
    std::unique_ptr<Table> t = SorbexTesting::DescribeManifestTable(mt);
    EXPECT_NE(t, nullptr) << SbxGetLastErrorMsg();
    return t;
}

class RowDecodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("sbx-rowdecode-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        SbxSetLastErrorMsg("");
    }
    void TearDown() override {
        if (m_vlog) m_vlog->ReleaseBackupProxies();
        m_vlog.reset();
        fs::remove_all(m_dir);
    }

    // Builds the image (the script's last line backs the log up) and reads
    // every record of the log backup.
    bool Build(const std::string& script) {
        Image::BuildOptions options;
        options.outputDir = m_dir.string();
        std::string err;
        if (!Image::BuildImage(script + "backup log log.trn\n", options, m_manifest, err)) {
            ADD_FAILURE() << err;
            return false;
        }
        m_vlog = std::make_unique<CVlog>();
        std::u16string name;
        for (const auto& b : m_manifest.backups)
            if (b.type == 'L') name = fs::path(b.path).u16string();
        const char16_t* names[] = {name.c_str()};
        if (m_vlog->AttachBackups(m_manifest.database.c_str(), 1, names) != 1 || m_vlog->Rewind() != 1) {
            ADD_FAILURE() << SbxGetLastErrorMsg();
            return false;
        }
        const SorbexTesting::Walked walked = SorbexTesting::Walk(*m_vlog, true);
        if (!walked.ok) {
            ADD_FAILURE() << walked.error;
            return false;
        }
        for (const auto& r : walked.records) m_records[Key(r.lsn)] = r.bytes;
        for (const auto& t : m_manifest.tables) m_tables[t.name] = Describe(t);
        return !::testing::Test::HasFailure();
    }

    static std::string Key(const LSN& l) { return LsnToString(l); }
    static LSN ToLsn(const Image::Lsn& l) { return LSN{l.seq, l.block, l.slot}; }

    // The public record of a logged record, as browsing fills it.
    LOGREC_HDR Header(const Image::Lsn& lsn) {
        LOGREC_HDR h{};
        auto it = m_records.find(Key(ToLsn(lsn)));
        if (it == m_records.end()) {
            ADD_FAILURE() << "no record at " << Image::LsnText(lsn);
            return h;
        }
        BuildLogRecord(ToLsn(lsn), it->second.data(), &h, nullptr);
        return h;
    }
    const Image::ManifestRowOp& Op(const std::string& table, const std::string& op, size_t nth = 0) {
        for (const auto& o : m_manifest.rowOps)
            if (o.table == table && (o.op == op || o.shape == op) && nth-- == 0) return o;
        ADD_FAILURE() << "no " << op << " of " << table;
        static Image::ManifestRowOp none;
        return none;
    }
    const CColumnDesc& Desc(const std::string& table) { return *m_tables.at(table)->desc; }
    const Image::ManifestTable& ManifestTable(const std::string& name) {
        for (const auto& t : m_manifest.tables)
            if (t.name == name) return t;
        ADD_FAILURE() << "no table " << name;
        return m_manifest.tables.at(0);
    }
    // The row image of an insert record (the base row of a later change).
    std::vector<uint8_t> InsertedRow(const Image::ManifestRowOp& op) {
        const LOGREC_HDR h = Header(op.lsns.back());
        uint16_t length = 0;
        const uint8_t* row = GetLogRecordRow(h, &length);
        return row ? std::vector<uint8_t>(row, row + length) : std::vector<uint8_t>();
    }

    fs::path m_dir;
    Image::ImageManifest m_manifest;
    std::unique_ptr<CVlog> m_vlog;
    std::map<std::string, std::vector<uint8_t>> m_records;
    std::map<std::string, std::unique_ptr<Table>> m_tables;
};

struct Column {
    std::string name, value;
};
using Columns = std::vector<Column>;

// name=value of every column the parser lists.
Columns ListColumns(CDataParser& p, int noBlob) {
    Columns out;
    for (;;) {
        const char16_t* name = nullptr;
        const char* value = nullptr;
        int end = 0;
        if (!p.GetNextColumnData(noBlob, &name, &value, &end)) {
            out.push_back({"failed", SbxGetLastErrorMsg()});
            break;
        }
        if (end) break;
        out.push_back({Narrow(name), value});
    }
    return out;
}

struct Change {
    std::string name, before, after;
    bool operator==(const Change&) const = default;
};
std::vector<Change> ListChanges(CDataParser& p) {
    std::vector<Change> out;
    for (;;) {
        const char16_t* name = nullptr;
        const char *before = nullptr, *after = nullptr;
        int end = 0;
        if (!p.GetNextModifyData(0, &name, &before, &after, &end)) {
            out.push_back({"failed", SbxGetLastErrorMsg(), ""});
            break;
        }
        if (end) break;
        out.push_back({Narrow(name), before, after});
    }
    return out;
}
std::vector<std::string> ListKeys(CDataParser& p) {
    std::vector<std::string> out;
    for (;;) {
        const char16_t* name = nullptr;
        const char* value = nullptr;
        int end = 0;
        if (!p.GetNextKeyData(&name, &value, &end)) {
            out.push_back("failed: " + SbxGetLastErrorMsg());
            break;
        }
        if (end) break;
        out.push_back(Narrow(name) + "=" + value);
    }
    return out;
}

// The manifest's texts of a row operation by column name: after an insert,
// before a delete.
Columns ManifestColumns(const Image::ManifestTable& t, const Image::ManifestRowOp& op, bool after) {
    Columns out;
    for (const auto& v : op.values)
        for (const auto& c : t.columns)
            if (c.colid == v.colid) out.push_back({c.name, after ? v.after : v.before});
    return out;
}

std::string Text(const Columns& cs) {
    std::string s;
    for (const Column& c : cs) s += c.name + "=" + c.value + "\n";
    return s;
}

const char* kTypesScript = R"(database Types
vlf size=512KB
table every
column every id int
column every c_bigint bigint null
column every c_smallint smallint null
column every c_tinyint tinyint null
column every c_bit bit null
column every c_bit2 bit null
column every c_decimal decimal(10,2) null
column every c_numeric numeric(38,0) null
column every c_money money null
column every c_smallmoney smallmoney null
column every c_real real null
column every c_float float null
column every c_datetime datetime null
column every c_smalldatetime smalldatetime null
column every c_char char(4) null
column every c_varchar varchar(20) null
column every c_nchar nchar(3) null
column every c_nvarchar nvarchar(20) null
column every c_binary binary(3) null
column every c_varbinary varbinary(8) null
column every c_guid uniqueidentifier null
column every c_variant sql_variant null
begin T1
row insert T1 every as=full id=1 c_bigint=-9000000000 c_smallint=-7 c_tinyint=200 c_bit=1 c_bit2=0 c_decimal=-12.34 c_numeric=12345678901234567890 c_money=1.25 c_smallmoney=-0.5 c_real=0.5 c_float=-2.25 c_datetime="2001-02-03 04:05:06.007" c_smalldatetime="2001-02-03 04:05" c_char=ab c_varchar=hello c_nchar=xy c_nvarchar=wide c_binary=0x0102 c_varbinary=0x0a0b c_guid=6F9619FF-8B86-D011-B42D-00C04FC964FF c_variant=int:5
row insert T1 every as=empty id=2
row delete T1 every empty
commit T1
)";

// Every type, in an insert with values and an insert of NULLs, and the
// delete of the second: each column reads as the manifest says.
TEST_F(RowDecodeTest, InsertsAndDeletesOfEveryTypeReadAsTheManifestSays) {
    ASSERT_TRUE(Build(kTypesScript));
    const Image::ManifestTable& mt = ManifestTable("every");
    CDataParser parser(nullptr, &Desc("every"), nullptr);
    ASSERT_EQ(parser.Initialize(), 1);
    struct Case {
        const char* op;
        size_t nth;
        bool after;
    };
    for (const Case& c : {Case{"insert", 0, true}, Case{"insert", 1, true}, Case{"delete", 0, false}}) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.nth));
        const Image::ManifestRowOp& op = Op("every", c.op, c.nth);
        const LOGREC_HDR h = Header(op.lsns.back());
        ASSERT_EQ(parser.DecodeData(h, 0, nullptr, "Types", nullptr, nullptr, nullptr), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(Text(ListColumns(parser, 0)), Text(ManifestColumns(mt, op, c.after)));
        EXPECT_EQ(ListChanges(parser).size(), 0u);
        // A heap has no key columns.
        EXPECT_EQ(ListKeys(parser).size(), 0u);
    }
}

// The row decoder finds the row of an insert by the record's position in
// its log block: a copy of the record at another alignment reads the same
// when the public record keeps the block address.
TEST_F(RowDecodeTest, RowElementsAreFoundByTheRecordsBlockPosition) {
    ASSERT_TRUE(Build(std::string(kTypesScript)));
    const Image::ManifestRowOp& op = Op("every", "insert", 0);
    const LOGREC_HDR original = Header(op.lsns.back());
    CDataParser parser(nullptr, &Desc("every"), nullptr);
    ASSERT_EQ(parser.Initialize(), 1);
    ASSERT_EQ(parser.DecodeData(original, 0, nullptr, "", nullptr, nullptr, nullptr), 1);
    const std::string expected = Text(ListColumns(parser, 0));
    const uint8_t* raw = RawRecordOf(original);
    for (size_t shift = 1; shift < 4; ++shift) {
        SCOPED_TRACE(shift);
        std::vector<uint8_t> buffer(original.length + 8);
        uint8_t* copy = buffer.data() + shift;
        std::memcpy(copy, raw, original.length);
        LOGREC_HDR moved = original;
        moved.body = copy + RawRecord::kPublicBodyOffset;
        ASSERT_EQ(parser.DecodeData(moved, 0, nullptr, "", nullptr, nullptr, nullptr), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(Text(ListColumns(parser, 0)), expected);
    }
}

const char* kChangesScript = R"(database Changes
vlf size=512KB
table people clustered=id
column people id int
column people name varchar(20) null
column people city varchar(20) null
column people age int null
table added
column added id int
column added name varchar(20) null
begin T0
row insert T0 people as=ann id=1 name=Ann city=Oslo age=30
row insert T0 people as=bob id=2 name=Bob city=Rome age=40
row insert T0 added as=old id=1 name=Old
commit T0
alter added add email varchar(40) null
begin T1
row update T1 people ann age=31
row update T1 people ann name=ANN shape=modify-columns
row update T1 people bob city=Roma
row update T1 people bob city=ROMA shape=modify-columns
row insert T1 added as=new id=2 name=New email=n@example.com
commit T1
)";

// Changes on the base row list the columns whose bytes changed, with the
// manifest's texts; an update that only changes letter case is listed.
TEST_F(RowDecodeTest, ChangesOnTheBaseRowListTheChangedColumns) {
    ASSERT_TRUE(Build(kChangesScript));
    const CColumnDesc& desc = Desc("people");
    CDataParser parser(nullptr, &desc, nullptr);
    ASSERT_EQ(parser.Initialize(), 1);
    struct Case {
        const char* name;
        size_t insert;               // the insert whose row is the base
        std::vector<size_t> before;  // updates applied to the base first
        size_t update;
        std::vector<Change> changes;
        const char* key;
    };
    const Case cases[] = {
        {"modify-row of a fixed column", 0, {}, 0, {{"age", "30", "31"}}, "id=1"},
        {"modify-columns that changes only case", 0, {0}, 1, {{"name", "Ann", "ANN"}}, "id=1"},
        {"modify-row of a variable column", 1, {}, 2, {{"city", "Rome", "Roma"}}, "id=2"},
        {"modify-columns that changes only case of a variable column", 1, {2}, 3, {{"city", "Roma", "ROMA"}}, "id=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> base = InsertedRow(Op("people", "insert", c.insert));
        ASSERT_FALSE(base.empty());
        for (size_t u : c.before) {
            CModRow chain(&desc);
            ASSERT_EQ(chain.DecodeWithBase(Header(Op("people", "update", u).lsns.back()), base.data(),
                                           static_cast<uint32_t>(base.size())),
                      1)
                << SbxGetLastErrorMsg();
            uint32_t length = 0;
            const uint8_t* after = chain.GetAfterRow(&length);
            base.assign(after, after + length);
        }
        const Image::ManifestRowOp& op = Op("people", "update", c.update);
        ASSERT_EQ(parser.DecodeRowData(Header(op.lsns.back()), base.data(), static_cast<uint32_t>(base.size())), 1)
            << SbxGetLastErrorMsg();
        EXPECT_EQ(ListChanges(parser), c.changes);
        // The manifest agrees about the changed column.
        const Image::ManifestTable& mt = ManifestTable("people");
        for (const auto& v : op.values)
            if (v.before != v.after)
                for (const auto& mc : mt.columns)
                    if (mc.colid == v.colid) {
                        ASSERT_EQ(c.changes.size(), 1u);
                        EXPECT_EQ(mc.name, c.changes[0].name);
                        EXPECT_EQ(v.before, c.changes[0].before);
                        EXPECT_EQ(v.after, c.changes[0].after);
                    }
        EXPECT_EQ(ListKeys(parser), std::vector<std::string>{c.key});
    }
}

const char* kBitsScript = R"(database Bits
vlf size=512KB
table flags clustered=id
column flags id int
column flags a bit
column flags b bit
column flags c bit
begin T0
row insert T0 flags as=f id=1 a=0 b=0 c=1
commit T0
begin T1
row update T1 flags f b=1
commit T1
)";

// Bit columns share a byte: setting one lists that one alone, not its
// neighbours whose bits stay.
TEST_F(RowDecodeTest, AnUpdateOfOneBitListsThatBitAlone) {
    ASSERT_TRUE(Build(kBitsScript));
    const CColumnDesc& desc = Desc("flags");
    CDataParser parser(nullptr, &desc, nullptr);
    ASSERT_EQ(parser.Initialize(), 1);
    const std::vector<uint8_t> base = InsertedRow(Op("flags", "insert", 0));
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(parser.DecodeRowData(Header(Op("flags", "update", 0).lsns.back()), base.data(),
                                   static_cast<uint32_t>(base.size())),
              1)
        << SbxGetLastErrorMsg();
    EXPECT_EQ(ListChanges(parser), (std::vector<Change>{{"b", "0", "1"}}));
}

// Without the base row the change is decoded on template rows: a fixed
// column is named with the hex of its bytes; a change in the variable part
// cannot be told and is listed once as "not determined".
TEST_F(RowDecodeTest, ChangesOnTemplateRows) {
    ASSERT_TRUE(Build(kChangesScript));
    CDataParser parser(nullptr, &Desc("people"), nullptr);
    ASSERT_EQ(parser.Initialize(), 1);
    const LOGREC_HDR fixed = Header(Op("people", "update", 0).lsns.back());
    ASSERT_EQ(parser.DecodeData(fixed, 0, nullptr, "", nullptr, nullptr, nullptr), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(ListChanges(parser), (std::vector<Change>{{"age", "(0x1e000000) 30", "(0x1f000000) 31"}}));
    EXPECT_EQ(ListKeys(parser), std::vector<std::string>{"id=1"});

    const LOGREC_HDR variable = Header(Op("people", "update", 2).lsns.back());
    ASSERT_EQ(variable.opcode, LOP_MODIFY_ROW);
    ASSERT_EQ(parser.DecodeData(variable, 0, nullptr, "", nullptr, nullptr, nullptr), 1) << SbxGetLastErrorMsg();
    // The builder logs the bytes behind the common prefix and before the
    // common suffix: "e" of "Rome", "a" of "Roma".
    EXPECT_EQ(ListChanges(parser), (std::vector<Change>{{"not determined", "0x65", "0x61"}}));
    EXPECT_EQ(ListKeys(parser), std::vector<std::string>{"id=2"});
}

const char* kLengthChangesScript = R"(database Lengths
vlf size=512KB
table shop
column shop id int
column shop name varchar(20) null
column shop city varchar(20) null
begin T0
row insert T0 shop as=a id=1 name="Avery Lane" city=Leeds
row insert T0 shop as=b id=2 name=Bo city=null
commit T0
begin T1
row update T1 shop a city=Bristol
row update T1 shop a city=Hull
row update T1 shop a name="Avery Road North"
row update T1 shop a name=Av
row update T1 shop b city=Leeds
row update T1 shop a city=null
commit T1
)";

// MODIFY_ROW records whose change alters a variable column's length: the
// builder logs one byte range from the first changed byte (an end offset in
// the variable offset array, or the null bitmap) to the last. On the base
// row every case lists exactly the manifest's changed column. On template
// rows only a range that starts at or before the variable column count and
// runs to the row's end places the variable columns; any other range is one
// change "not determined", never the bytes of a neighbouring column read as
// the changed one.
TEST_F(RowDecodeTest, LengthChangesOfVariableColumns) {
    ASSERT_TRUE(Build(kLengthChangesScript));
    const CColumnDesc& desc = Desc("shop");
    const Image::ManifestTable& mt = ManifestTable("shop");
    CDataParser parser(nullptr, &desc, nullptr);
    ASSERT_EQ(parser.Initialize(), 1);
    struct Case {
        const char* name;
        size_t update;
        const char* row;       // the row the update changes
        bool templateLocated;  // the change can be told without the base row
    };
    const Case cases[] = {
        {"second variable column grows", 0, "a", false},
        {"second variable column shrinks", 1, "a", false},
        {"first variable column grows and moves the second", 2, "a", false},
        {"first variable column shrinks and moves the second", 3, "a", false},
        {"a NULL variable column gets a value: null bitmap and variable count change", 4, "b", true},
        {"the last variable column becomes NULL: null bitmap and variable count change", 5, "a", true},
    };
    std::map<std::string, std::vector<uint8_t>> rows;
    rows["a"] = InsertedRow(Op("shop", "insert", 0));
    rows["b"] = InsertedRow(Op("shop", "insert", 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image::ManifestRowOp& op = Op("shop", "update", c.update);
        const LOGREC_HDR record = Header(op.lsns.back());
        ASSERT_EQ(record.opcode, LOP_MODIFY_ROW);
        std::vector<Change> expected;
        for (const auto& mc : mt.columns)
            for (const auto& v : op.values)
                if (v.colid == mc.colid && v.before != v.after) expected.push_back({mc.name, v.before, v.after});
        ASSERT_EQ(expected.size(), 1u);

        std::vector<uint8_t>& base = rows.at(c.row);
        ASSERT_FALSE(base.empty());
        ASSERT_EQ(parser.DecodeRowData(record, base.data(), static_cast<uint32_t>(base.size())), 1)
            << SbxGetLastErrorMsg();
        EXPECT_EQ(ListChanges(parser), expected);
        CModRow chain(&desc);
        ASSERT_EQ(chain.DecodeWithBase(record, base.data(), static_cast<uint32_t>(base.size())), 1);
        uint32_t length = 0;
        const uint8_t* after = chain.GetAfterRow(&length);
        base.assign(after, after + length);

        ASSERT_EQ(parser.DecodeData(record, 0, nullptr, "", nullptr, nullptr, nullptr), 1) << SbxGetLastErrorMsg();
        const std::vector<Change> listed = ListChanges(parser);
        ASSERT_EQ(listed.size(), 1u);
        if (c.templateLocated) {
            EXPECT_EQ(listed, expected);
        } else {
            EXPECT_EQ(listed[0].name, "not determined");
            EXPECT_TRUE(listed[0].before.starts_with("0x") && listed[0].after.starts_with("0x"))
                << listed[0].before << " / " << listed[0].after;
        }
    }
}

// A row written before a column was added reads that column as NULL.
TEST_F(RowDecodeTest, ARowWrittenBeforeAColumnWasAddedReadsItAsNull) {
    ASSERT_TRUE(Build(kChangesScript));
    CDataParser parser(nullptr, &Desc("added"), nullptr);
    ASSERT_EQ(parser.Initialize(), 1);
    ASSERT_EQ(parser.DecodeData(Header(Op("added", "insert", 0).lsns.back()), 0, nullptr, "", nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(Text(ListColumns(parser, 0)), "id=1\nname=Old\nemail=NULL\n");
    ASSERT_EQ(parser.DecodeData(Header(Op("added", "insert", 1).lsns.back()), 0, nullptr, "", nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(Text(ListColumns(parser, 0)), "id=2\nname=New\nemail=n@example.com\n");
}

const char* kKeysScript = R"(database Keys
vlf size=512KB
table dup clustered=k unique=0
column dup k int
column dup v varchar(10) null
table pair clustered=a,b
column pair a varchar(5)
column pair b varchar(5)
column pair n int null
table heap
column heap id int
begin T1
row insert T1 dup as=d0 k=7 v=a
row insert T1 dup as=d1 k=7 v=b
row insert T1 dup as=d2 k=7 v=c
row insert T1 dup as=d3 k=7 v=d
row insert T1 dup as=d4 k=7 v=e
row insert T1 dup as=d5 k=7 v=f
row insert T1 pair as=p1 a=1 b=23
row insert T1 pair as=p2 a=12 b=3
row insert T1 heap as=h id=1
row update T1 dup d5 v=g
row update T1 pair p1 n=5
commit T1
)";

// Key texts: length-prefixed parts, so keys that concatenate alike differ;
// the uniqueifier is the last part; a heap's key is its uniqueifier 0; the
// caller's buffer bounds the text.
TEST_F(RowDecodeTest, KeyTextsOfRowsAndModifyRecords) {
    ASSERT_TRUE(Build(kKeysScript));
    CDataRow decoder(nullptr);
    char text[256];
    struct RowCase {
        const char* table;
        size_t insert;
        const char* key;
    };
    const RowCase rows[] = {
        {"dup", 0, "1:71:0"},     {"dup", 5, "1:71:5"},     {"pair", 0, "1:12:231:0"},
        {"pair", 1, "2:121:31:0"}, {"heap", 0, "1:0"},
    };
    for (const RowCase& c : rows) {
        SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.insert));
        const std::vector<uint8_t> row = InsertedRow(Op(c.table, "insert", c.insert));
        ASSERT_EQ(GetKeyFromRow(text, sizeof text, row.data(), static_cast<uint32_t>(row.size()), &Desc(c.table),
                                &decoder),
                  1)
            << SbxGetLastErrorMsg();
        EXPECT_STREQ(text, c.key);
    }
    int32_t uniqueifier = 0;
    const std::vector<uint8_t> d5 = InsertedRow(Op("dup", "insert", 5));
    ASSERT_EQ(decoder.Reinitialize(&Desc("dup")), 1);
    ASSERT_EQ(decoder.SetRow(d5.data(), static_cast<uint32_t>(d5.size())), 1);
    EXPECT_EQ(decoder.GetUniqueifier(&uniqueifier), 1);
    EXPECT_EQ(uniqueifier, 5);

    // The modify records carry the key in their key element.
    CModRow mod(&Desc("dup"));
    ASSERT_EQ(GetKeyFromMod(Header(Op("dup", "update", 0).lsns.back()), text, sizeof text, &Desc("dup"), &mod), 1)
        << SbxGetLastErrorMsg();
    EXPECT_STREQ(text, "1:71:5");
    const Image::ManifestRowOp& pairUpdate = Op("pair", "update", 0);
    const auto& raw = m_records.at(Key(ToLsn(pairUpdate.lsns.back())));
    ASSERT_EQ(DecodeRawRecordRow(raw.data(), text, sizeof text, &Desc("pair"), &mod), 1) << SbxGetLastErrorMsg();
    EXPECT_STREQ(text, "1:12:231:0");

    // A text that does not fit fails and leaves a terminated text.
    std::memset(text, 'x', sizeof text);
    const std::vector<uint8_t> p1 = InsertedRow(Op("pair", "insert", 0));
    EXPECT_EQ(GetKeyFromRow(text, 6, p1.data(), static_cast<uint32_t>(p1.size()), &Desc("pair"), &decoder), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), kKeyTextTooLong);
    EXPECT_LT(std::strlen(text), 6u);
    EXPECT_EQ(text[6], 'x');
}

const char* kNullKeysScript = R"(database Keys
vlf size=512KB
table nk clustered=a,b unique=0
column nk a varchar(5) null
column nk b varchar(5)
column nk n int null
begin T1
row insert T1 nk as=nul a=NULL b=x
row insert T1 nk as=txt a=NUL b=x
row insert T1 nk as=empty a=e b=
row update T1 nk nul n=1
row update T1 nk empty n=2
commit T1
)";

// A NULL key part has a text of its own, apart from any value text, and an
// empty value is a part as any other, the last one of the key included: the
// row and its modify record give the same text.
TEST_F(RowDecodeTest, NullAndEmptyKeyPartsOfRowsAndModifyRecords) {
    ASSERT_TRUE(Build(kNullKeysScript));
    CDataRow decoder(nullptr);
    CModRow mod(&Desc("nk"));
    char text[256];
    struct Case {
        size_t insert;
        const char* update;  // the row's name, when it is updated
        const char* key;
    };
    const Case cases[] = {{0, "nul", "N:1:x1:0"}, {1, nullptr, "3:NUL1:x1:0"}, {2, "empty", "1:e0:1:0"}};
    size_t updates = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::vector<uint8_t> row = InsertedRow(Op("nk", "insert", c.insert));
        ASSERT_EQ(GetKeyFromRow(text, sizeof text, row.data(), static_cast<uint32_t>(row.size()), &Desc("nk"),
                                &decoder),
                  1)
            << SbxGetLastErrorMsg();
        EXPECT_STREQ(text, c.key);
        if (c.update == nullptr) continue;
        ASSERT_EQ(GetKeyFromMod(Header(Op("nk", "update", updates++).lsns.back()), text, sizeof text, &Desc("nk"),
                                &mod),
                  1)
            << SbxGetLastErrorMsg();
        EXPECT_STREQ(text, c.key);
    }
    // The text 'NULL' and NULL stay two keys.
    char a[32], b[32];
    CKeyText nullKey(a, sizeof a), textKey(b, sizeof b);
    ASSERT_EQ(nullKey.AppendNull(), 1);
    ASSERT_EQ(textKey.AppendPart("NULL", 4), 1);
    EXPECT_STRNE(a, b);
    EXPECT_EQ(nullKey.Parts(), 1u);
    // A NULL part that does not fit leaves the text as it was.
    char small[3] = "zz";
    CKeyText tight(small, 2);
    EXPECT_EQ(tight.AppendNull(), 0);
    EXPECT_STREQ(small, "");
}

// A key text's numbers: each part's length before its bytes, and the
// uniqueifier as a part of its own, in decimal with its sign.
TEST(KeyTextTest, LengthsAndUniqueifiersAreDecimal) {
    const std::string tenBytes(10, 'k'), longBytes(12345, 'l');
    struct Case {
        const char* name;
        std::string part;
        int32_t uniqueifier;
        std::string key;
    };
    const Case cases[] = {
        {"empty part, zero", "", 0, "0:1:0"},
        {"one digit", "abc", 7, "3:abc1:7"},
        {"two digits", tenBytes, 10, "10:" + tenBytes + "2:10"},
        {"five digits", longBytes, 123456789, "12345:" + longBytes + "9:123456789"},
        {"negative", "x", -1, "1:x2:-1"},
        {"largest", "x", INT32_MAX, "1:x10:2147483647"},
        {"smallest", "x", INT32_MIN, "1:x11:-2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> text(c.key.size() + 1, '?');
        CKeyText key(text.data(), static_cast<uint32_t>(text.size()));
        ASSERT_EQ(key.AppendPart(c.part.data(), static_cast<uint32_t>(c.part.size())), 1);
        ASSERT_EQ(key.AppendUniqueifier(c.uniqueifier), 1);
        EXPECT_EQ(std::string(text.data()), c.key);
        // One byte less does not hold the last part, which is not written.
        std::vector<char> tight(c.key.size(), '?');
        CKeyText shorter(tight.data(), static_cast<uint32_t>(tight.size()));
        ASSERT_EQ(shorter.AppendPart(c.part.data(), static_cast<uint32_t>(c.part.size())), 1);
        EXPECT_EQ(shorter.AppendUniqueifier(c.uniqueifier), 0);
        EXPECT_EQ(std::string(tight.data()), c.key.substr(0, c.part.size() + std::to_string(c.part.size()).size() + 1));
    }
}

// A row operation's raw record as a log block holds it: the header, the row
// locator, the u16 at 48, the element count and lengths, the elements on
// 4-byte boundaries.
struct RecordSpec {
    uint8_t op = LOP_INSERT_ROWS;
    uint16_t at48 = 0;
    std::vector<std::vector<uint8_t>> elements;
    int32_t count = -1;                // the count written, when not the elements'
    std::vector<uint16_t> lengths;     // the lengths written, when not the elements'
};
RecordSpec Spec(uint8_t op, uint16_t at48, std::vector<std::vector<uint8_t>> elements, int32_t count = -1,
                std::vector<uint16_t> lengths = {}) {
    RecordSpec s;
    s.op = op;
    s.at48 = at48;
    s.elements = std::move(elements);
    s.count = count;
    s.lengths = std::move(lengths);
    return s;
}
std::vector<uint8_t> MakeRecord(const RecordSpec& spec) {
    std::vector<uint8_t> r(RawRecord::kElementLengthsOffset, 0);
    const size_t n = spec.elements.size();
    for (size_t i = 0; i < n; ++i) r.resize(r.size() + 2);
    if (n < 2) r.resize(std::max<size_t>(r.size(), RawRecord::kFirstElementOffset));
    for (size_t i = 0; i < n; ++i) {
        if (n >= 2) r.resize((r.size() + 3) & ~size_t{3});
        ByteIo::PutU16(&r[RawRecord::kElementLengthsOffset + 2 * i],
                       i < spec.lengths.size() ? spec.lengths[i] : static_cast<uint16_t>(spec.elements[i].size()));
        r.insert(r.end(), spec.elements[i].begin(), spec.elements[i].end());
    }
    r.resize((r.size() + 3) & ~size_t{3});
    r[kLogRecordOpcodeOffset] = spec.op;
    r[kLogRecordContextOffset] = LCX_HEAP;
    ByteIo::PutU16(&r[kLogRecordLengthOffset], static_cast<uint16_t>(r.size()));
    ByteIo::PutU16(&r[48], spec.at48);
    ByteIo::PutU16(&r[RawRecord::kInsertCountOffset], static_cast<uint16_t>(spec.count >= 0 ? spec.count : n));
    return r;
}

LOGREC_HDR HeaderOf(std::vector<uint8_t>& raw) {
    LOGREC_HDR h{};
    BuildLogRecord(LSN{1, 1, 1}, raw.data(), &h, nullptr);
    return h;
}

// A heap row of columns (id int, name varchar): status, fixed end, id,
// column count, null bitmap, one variable column ending at `nameEnd`.
std::vector<uint8_t> SmallRow(uint16_t columns, uint16_t nameEnd) {
    std::vector<uint8_t> row = {0x30, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'A', 'n', 'n'};
    ByteIo::PutU16(&row[8], columns);
    ByteIo::PutU16(&row[13], nameEnd);
    return row;
}

std::unique_ptr<Table> SmallTable() {
    Image::ManifestTable mt;
    mt.columns.push_back({"id", 1, XType::kInt, 4, 4, 0, 0, 0, false, false, false, "int", ""});
    mt.columns.push_back({"name", 2, XType::kVarChar, 20, -1, 0, 0, 0, true, false, false, "varchar(20)", ""});
    return Describe(mt);
}

// Four-byte entries whose first two bytes are the offsets given, as a
// record's element list holds them.
std::vector<uint8_t> Entries(const std::vector<uint16_t>& offsets) {
    std::vector<uint8_t> e;
    for (uint16_t o : offsets) {
        uint8_t b[4] = {};
        ByteIo::PutU16(b, o);
        e.insert(e.end(), b, b + 4);
    }
    return e;
}

// Records whose elements, regions or rows point outside themselves fail
// with a text and read nothing outside their bytes (the tests run under
// AddressSanitizer).
TEST(HostileRecordTest, EachFailsCleanly) {
    const std::unique_ptr<Table> table = SmallTable();
    const CColumnDesc& desc = *table->desc;
    const std::vector<uint8_t> good = SmallRow(2, 18);
    const std::vector<uint8_t> key;
    struct Case {
        const char* name;
        RecordSpec spec;
        bool withBase;       // decoded on the good row as base
        const char* error;   // what the decode (or the first getter) fails with
    };
    const std::vector<uint8_t> four(4, 0);
    const std::vector<uint8_t> two = {1, 2};
    const Case cases[] = {
        {"insert: element count past the record", Spec(LOP_INSERT_ROWS, 0, {good}, 5000), false, kInvalidElements},
        {"modify-columns: element count past the record", Spec(LOP_MODIFY_COLUMNS, 0, {Entries({4}), two, key, two, two}, 900),
         false, kInvalidElements},
        {"modify-columns: lengths summing past the record",
         Spec(LOP_MODIFY_COLUMNS, 0, {Entries({4}), two, key, two, two}, -1, {4, 2, 0, 2, 60000}), false, kInvalidElements},
        {"modify-row: offset beyond 8,192", Spec(LOP_MODIFY_ROW, 9000, {two, two}), false, kRegionOutsideRow},
        {"modify-row: after bytes past 8,192", Spec(LOP_MODIFY_ROW, 8191, {{}, two}), false, kRegionOutsideRow},
        {"modify-row: region leaves the base row", Spec(LOP_MODIFY_ROW, 17, {two, two}), true, kRegionOutsideRow},
        {"modify-columns: descending regions on a template",
         Spec(LOP_MODIFY_COLUMNS, 20, {Entries({20, 10}), four, key, two, two, two, two}), false, kRegionOutOfOrder},
        {"modify-columns: overlapping regions on the base row",
         Spec(LOP_MODIFY_COLUMNS, 4, {Entries({4, 5}), four, key, {1, 0}, {2, 0}, {0, 0}, {0, 0}}), true, kRegionOutOfOrder},
        {"modify-columns: region leaves the base row",
         Spec(LOP_MODIFY_COLUMNS, 16, {Entries({16}), two, key, {'n', 'n', 'x'}, two}), true, kRegionOutsideRow},
        {"modify-columns: 4 elements", Spec(LOP_MODIFY_COLUMNS, 0, {Entries({4}), two, key, two}), false,
         "not an even number of elements"},
        {"modify-row: more than 3 elements", Spec(LOP_MODIFY_ROW, 4, {two, two, key, two}), false,
         "cannot decode this record, nElements > 3"},
        {"insert: variable end offset past the row", Spec(LOP_INSERT_ROWS, 0, {SmallRow(2, 400)}), false, kInvalidDataRow},
        {"insert: variable end before its start", Spec(LOP_INSERT_ROWS, 0, {SmallRow(2, 3)}), false, kInvalidDataRow},
        {"insert: 65,535 columns in a short row", Spec(LOP_INSERT_ROWS, 0, {SmallRow(65535, 18)}), false, kInvalidDataRow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> raw = MakeRecord(c.spec);
        const LOGREC_HDR h = HeaderOf(raw);
        CDataParser parser(nullptr, &desc, nullptr);
        ASSERT_EQ(parser.Initialize(), 1);
        SbxSetLastErrorMsg("");
        int ok = c.withBase ? parser.DecodeRowData(h, good.data(), static_cast<uint32_t>(good.size()))
                            : parser.DecodeData(h, 0, nullptr, "", nullptr, nullptr, nullptr);
        if (ok) {
            // Whatever decoded, the getters stay inside the row.
            const Columns columns = ListColumns(parser, 1);
            const std::vector<Change> changes = ListChanges(parser);
            ok = (columns.empty() || columns.back().name != "failed") && (changes.empty() || changes.back().name != "failed");
        }
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(SbxGetLastErrorMsg(), c.error);
    }
}

// A row is read only within the length it is given: a row of length 0
// (an INSERT_ROWS whose row element is empty) or one shorter than its own
// header says is refused; each lies in a buffer of exactly its bytes.
TEST(HostileRecordTest, ARowIsReadOnlyWithinItsLength) {
    const std::unique_ptr<Table> table = SmallTable();
    struct Case {
        const char* name;
        std::vector<uint8_t> row;
        uint32_t length;
    };
    const std::vector<uint8_t> good = SmallRow(2, 18);
    const Case cases[] = {
        {"length 0, its variable column ending past its bytes", SmallRow(2, 400), 0},
        {"length 0", good, 0},
        {"shorter than its fixed part", std::vector<uint8_t>(good.begin(), good.begin() + 6), 6},
        {"shorter than its column offsets", std::vector<uint8_t>(good.begin(), good.begin() + 12), 12},
        {"shorter than its variable column", std::vector<uint8_t>(good.begin(), good.begin() + 16), 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.row.size()]);
        std::memcpy(bytes.get(), c.row.data(), c.row.size());
        CDataRow row(table->desc.get());
        SbxSetLastErrorMsg("");
        int ok = row.SetRow(bytes.get(), c.length);
        if (ok) {
            const char16_t* name = nullptr;
            const char* value = nullptr;
            uint8_t type = 0;
            int end = 0, isNull = 0;
            for (int32_t i = 0; ok && i < 2; ++i) ok = row.GetColumnValue(&name, &value, &type, &end, i, 0, 0, &isNull);
        }
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(SbxGetLastErrorMsg(), kInvalidDataRow);
    }
    CDataRow whole(table->desc.get());
    EXPECT_EQ(whole.SetRow(good.data(), static_cast<uint32_t>(good.size())), 1);
}

// A column layout of a schema file is bounded by nothing but the row: one
// whose fixed part passes the row refuses the template rows of a modify
// record instead of writing past them.
TEST(HostileRecordTest, ALayoutLargerThanARowIsRefused) {
    Image::ManifestTable mt;
    mt.columns.push_back({"id", 1, XType::kInt, 4, 4, 0, 0, 0, false, false, false, "int", ""});
    mt.columns.push_back({"far", 2, XType::kBinary, 8000, 30000, 0, 0, 0, false, false, false, "binary(8000)", ""});
    mt.columns.push_back({"name", 3, XType::kVarChar, 20, -1, 0, 0, 0, true, false, false, "varchar(20)", ""});
    const std::unique_ptr<Table> table = Describe(mt);
    ASSERT_NE(table, nullptr);
    ASSERT_GT(table->desc->GetFixedDataLength(), kMaxRowImage);
    const std::vector<uint8_t> two = {1, 2};
    std::vector<uint8_t> raw = MakeRecord(Spec(LOP_MODIFY_ROW, 4, {two, two}));
    CDataParser parser(nullptr, table->desc.get(), nullptr);
    ASSERT_EQ(parser.Initialize(), 1);
    SbxSetLastErrorMsg("");
    EXPECT_EQ(parser.DecodeData(HeaderOf(raw), 0, nullptr, "", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), kLayoutTooLarge);
}

const char* kKeyOnlyScript = R"(database Keys
vlf size=512KB
table t clustered=id
column t id int
column t qty int null
column t price money null
column t name varchar(30) null
column t city varchar(20) null
begin T1
row insert T1 t as=a id=1 qty=1 price=1.25 name=one city=Oslo
row insert T1 t as=b id=2 qty=2 price=2.25 name=two city=Oslo
row update T1 t a qty=7 city=Lima
row update T1 t a qty=8
row update T1 t b city=Rome
row update T1 t b name=longername
row update T1 t a qty=NULL
row update T1 t b qty=9 name=x shape=modify-columns
row update T1 t a price=3.50 city=Bergen shape=modify-columns
commit T1
)";

// A modify decoder's key, decoded alone and in the whole record.
struct KeyDecode {
    int ok = 0;
    std::string error;  // when it failed
    std::string key;    // the key element's parts and uniqueifier
    bool imagesLeft = false;  // the rows before and after stayed empty
};

KeyDecode DecodeModKey(CModRow& mod, const LOGREC_HDR& record, bool keyOnly) {
    KeyDecode d;
    SbxSetLastErrorMsg("");
    d.ok = keyOnly ? mod.DecodeKey(record) : mod.Decode(record);
    if (!d.ok) {
        d.error = SbxGetLastErrorMsg();
        return d;
    }
    d.imagesLeft = mod.Before().IsEmpty() && mod.After().IsEmpty();
    for (;;) {
        const char16_t* name = nullptr;
        const char* value = nullptr;
        int end = 0, isNull = 0;
        if (!mod.GetNextKeyData(&name, &value, &end, &isNull)) {
            d.key += "failed: " + SbxGetLastErrorMsg();
            break;
        }
        if (end) break;
        d.key += Narrow(name) + "=" + (isNull ? std::string("NULL") : std::string(value)) + ";";
    }
    int32_t uniqueifier = -1;
    mod.GetUniqueifier(&uniqueifier);
    d.key += "u=" + std::to_string(uniqueifier);
    return d;
}

// A modify record's key decoded alone refuses every record the whole
// decoding refuses, with its text, and gives the same key otherwise; the
// rows before and after are left undecoded unless the bytes that place
// their columns could make attaching them fail (a region writes or moves
// them), where the record is decoded whole. Each record goes to a decoder
// that has decoded before (its rows have their text buffers) and to a new
// one.
TEST_F(RowDecodeTest, AModifyRecordsKeyAloneIsRefusedAndReadAsTheWholeRecordGivesIt) {
    ASSERT_TRUE(Build(kKeyOnlyScript));
    const CColumnDesc& desc = Desc("t");
    const std::vector<uint8_t> row = InsertedRow(Op("t", "insert", 0));
    ASSERT_GE(row.size(), 4u);
    const uint16_t fixedEnd = ByteIo::GetU16(&row[Row::kFixedEndOffset]);
    ASSERT_EQ(fixedEnd, desc.GetFixedDataLength() + Row::kHeaderSize);
    const uint16_t varCountAt = static_cast<uint16_t>(fixedEnd + 2 + (desc.GetColCnt() + 7) / 8);
    const uint16_t slots = static_cast<uint16_t>(VarSlotCount(desc));
    ASSERT_GT(slots, 0u);
    auto decodeBoth = [&](const LOGREC_HDR& h, KeyDecode* alone, KeyDecode* whole) {
        CModRow warm(&desc), cold(&desc), reference(&desc);
        const LOGREC_HDR first = Header(Op("t", "update", 1).lsns.back());
        EXPECT_EQ(warm.Decode(first), 1) << SbxGetLastErrorMsg();
        *alone = DecodeModKey(warm, h, true);
        *whole = DecodeModKey(reference, h, false);
        const KeyDecode coldAlone = DecodeModKey(cold, h, true);
        EXPECT_EQ(coldAlone.ok, whole->ok);
        EXPECT_EQ(coldAlone.error, whole->error);
        EXPECT_EQ(coldAlone.key, whole->key);
    };

    // Every modify record of the log: the key of its row.
    size_t modifies = 0, left = 0;
    for (const auto& [lsn, bytes] : m_records) {
        const uint8_t op = bytes[kLogRecordOpcodeOffset];
        if (op != LOP_MODIFY_ROW && op != LOP_MODIFY_COLUMNS) continue;
        SCOPED_TRACE(lsn);
        LOGREC_HDR h{};
        BuildLogRecord(LSN{}, bytes.data(), &h, nullptr);
        KeyDecode alone, whole;
        decodeBoth(h, &alone, &whole);
        ASSERT_EQ(whole.ok, 1) << whole.error;
        EXPECT_EQ(alone.ok, 1) << alone.error;
        EXPECT_EQ(alone.key, whole.key);
        EXPECT_TRUE(alone.key == "id=1;u=0" || alone.key == "id=2;u=0") << alone.key;
        EXPECT_FALSE(whole.imagesLeft);
        ++modifies;
        left += alone.imagesLeft;
    }
    EXPECT_EQ(modifies, 7u);
    // The update of qty and city is one region over the whole layout; each
    // leaves the rows undecoded.
    EXPECT_EQ(left, modifies);

    // Records made of a logged one's key element.
    const LOGREC_HDR logged = Header(Op("t", "update", 1).lsns.back());
    ASSERT_EQ(logged.opcode, LOP_MODIFY_ROW);
    CRecordElements elements;
    const uint8_t* raw = RawRecordOf(logged);
    ASSERT_EQ(elements.Init(raw, logged.length, RawRecord::kInsertCountOffset, reinterpret_cast<uintptr_t>(raw)), 1);
    ASSERT_EQ(elements.Count(), 3u);
    std::vector<uint8_t> key;
    for (int i = 0; i < 3; ++i) {
        const uint8_t* e = nullptr;
        uint16_t n = 0;
        ASSERT_EQ(elements.Next(&e, &n), 1);
        key.assign(e, e + n);
    }
    auto u16 = [](uint32_t v) { return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; };
    std::vector<uint8_t> dataRowKey = key;
    dataRowKey[0] = 0x30;  // a primary data row's status, not an index row's
    const std::vector<uint8_t> four(4, 0), seven = {7, 0, 0, 0};
    const uint8_t bothKinds = Row::kHasNullBitmap | Row::kHasVarColumns;
    struct Case {
        const char* name;
        RecordSpec spec;
        int ok;
        const char* error;  // when it fails
        bool imagesLeft;    // when it decodes
    };
    const Case cases[] = {
        {"a fixed column", Spec(LOP_MODIFY_ROW, 4, {four, seven, key}), 1, "", true},
        {"no change", Spec(LOP_MODIFY_COLUMNS, 0, {{}, {}, key}), 1, "", true},
        {"the fixed end written as it is", Spec(LOP_MODIFY_ROW, 2, {u16(fixedEnd), u16(fixedEnd), key}), 1, "", true},
        {"the status written without variable columns",
         Spec(LOP_MODIFY_ROW, 0, {{bothKinds}, {Row::kHasNullBitmap}, key}), 1, "", true},
        {"a fixed end inside the header", Spec(LOP_MODIFY_ROW, 2, {u16(fixedEnd), u16(3), key}), 0, kInvalidDataRow, false},
        {"a fixed end past the row", Spec(LOP_MODIFY_ROW, 2, {u16(0xFFFF), u16(fixedEnd), key}), 0, kInvalidDataRow, false},
        {"a column count whose bitmap passes the row", Spec(LOP_MODIFY_ROW, fixedEnd, {u16(0), u16(0xFFFF), key}), 0,
         kInvalidDataRow, false},
        {"a variable count whose offsets pass the row",
         Spec(LOP_MODIFY_ROW, varCountAt, {u16(slots), u16(0x0FFF), key}), 0, kInvalidDataRow, false},
        {"a length change that moves the layout", Spec(LOP_MODIFY_ROW, 2, {u16(fixedEnd), {u16(fixedEnd)[0], u16(fixedEnd)[1], 0}, key}),
         1, "", false},
        {"a length change behind the layout", Spec(LOP_MODIFY_ROW, varCountAt + 2, {{1, 2}, {1, 2, 3}, key}), 1, "", true},
        {"two regions, the first a fixed end inside the header",
         Spec(LOP_MODIFY_COLUMNS, 2, {Entries({2, 8}), {2, 0, 1, 0}, key, u16(fixedEnd), u16(0), {0}, {1}}), 0,
         kInvalidDataRow, false},
        {"two regions writing the layout as it is",
         Spec(LOP_MODIFY_COLUMNS, 2, {Entries({2, 8}), {2, 0, 1, 0}, key, u16(fixedEnd), u16(fixedEnd), {0}, {1}}), 1, "",
         false},
        {"descending regions", Spec(LOP_MODIFY_COLUMNS, 8, {Entries({8, 4}), {1, 0, 1, 0}, key, {0}, {1}, {0}, {1}}), 0,
         kRegionOutOfOrder, false},
        {"a region past the row area", Spec(LOP_MODIFY_ROW, 9000, {{1, 2}, {1, 2}, key}), 0, kRegionOutsideRow, false},
        {"after bytes past the row area", Spec(LOP_MODIFY_ROW, 8191, {{}, {1, 2}, key}), 0, kRegionOutsideRow, false},
        {"four elements of a modify-row", Spec(LOP_MODIFY_ROW, 4, {four, seven, key, four}), 0,
         "cannot decode this record, nElements > 3", false},
        {"four elements of a modify-columns", Spec(LOP_MODIFY_COLUMNS, 4, {Entries({4}), {4, 0}, key, four}), 0,
         "not an even number of elements", false},
        {"an element count past the record", Spec(LOP_MODIFY_ROW, 4, {four, seven, key}, 900), 0, kInvalidElements, false},
        {"a key element that is no index row", Spec(LOP_MODIFY_ROW, 4, {four, seven, dataRowKey}), 0, kInvalidDataRow,
         false},
        {"an insert", Spec(LOP_INSERT_ROWS, 0, {row}), 0, "opcode not supported", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = MakeRecord(c.spec);
        const LOGREC_HDR h = HeaderOf(bytes);
        KeyDecode alone, whole;
        decodeBoth(h, &alone, &whole);
        EXPECT_EQ(whole.ok, c.ok);
        EXPECT_EQ(whole.error, c.error);
        EXPECT_EQ(alone.ok, c.ok);
        EXPECT_EQ(alone.error, c.error);
        EXPECT_EQ(alone.key, whole.key);
        if (c.ok) {
            EXPECT_EQ(alone.key, "id=1;u=0");
            EXPECT_EQ(alone.imagesLeft, c.imagesLeft);
        }
    }

    // Decoded alone, the record lists no change, and a decoding of the
    // whole record after it lists its own.
    CModRow mod(&desc);
    ASSERT_EQ(mod.Decode(logged), 1);
    ASSERT_EQ(mod.DecodeKey(logged), 1);
    const char16_t* name = nullptr;
    const char *before = nullptr, *after = nullptr;
    int end = 0;
    ASSERT_EQ(mod.GetNextModifyData(&name, &before, &after, &end), 1);
    EXPECT_EQ(end, 1);
    ASSERT_EQ(mod.Decode(logged), 1);
    ASSERT_EQ(mod.GetNextModifyData(&name, &before, &after, &end), 1);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(Narrow(name), "qty");
}

// A MODIFY_COLUMNS record of 3 elements decodes its key and lists no change.
TEST_F(RowDecodeTest, ModifyColumnsOfThreeElementsHasAKeyAndNoChange) {
    ASSERT_TRUE(Build(kChangesScript));
    const LOGREC_HDR logged = Header(Op("people", "update", 1).lsns.back());
    ASSERT_EQ(logged.opcode, LOP_MODIFY_COLUMNS);
    // The logged record's first three elements, in a record of their own.
    CRecordElements elements;
    const uint8_t* raw = RawRecordOf(logged);
    ASSERT_EQ(elements.Init(raw, logged.length, RawRecord::kInsertCountOffset, reinterpret_cast<uintptr_t>(raw)), 1);
    RecordSpec spec;
    spec.op = LOP_MODIFY_COLUMNS;
    for (int i = 0; i < 3; ++i) {
        const uint8_t* e = nullptr;
        uint16_t n = 0;
        ASSERT_EQ(elements.Next(&e, &n), 1);
        spec.elements.emplace_back(e, e + n);
    }
    std::vector<uint8_t> three = MakeRecord(spec);
    std::memcpy(three.data() + kLogRecordHeaderSize, raw + kLogRecordHeaderSize, 24);  // the row locator
    const LOGREC_HDR h = HeaderOf(three);
    CDataParser parser(nullptr, &Desc("people"), nullptr);
    ASSERT_EQ(parser.Initialize(), 1);
    ASSERT_EQ(parser.DecodeData(h, 0, nullptr, "", nullptr, nullptr, nullptr), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(ListChanges(parser).size(), 0u);
    EXPECT_EQ(ListKeys(parser), std::vector<std::string>{"id=1"});
}

// The data file read as the page cache hands pages out: with the sector
// bits of torn-page detection restored.
class PageCacheProxy : public CLocalFileProxy {
public:
    using CLocalFileProxy::CLocalFileProxy;
    int ReadPage(uint16_t fileId, uint32_t pageNumber, uint32_t objectId, BYTE** page) override {
        if (!CLocalFileProxy::ReadPage(fileId, pageNumber, objectId, page)) return 0;
        CheckTornPage(*page);
        return 1;
    }
};

const char* kBlobScript = R"(database Blobs
vlf size=512KB
table pics
column pics id int
column pics img image null
column pics note text null
table docs textfragment=10
column docs id int
column docs body text null
table inrow textinrow=100
column inrow id int
column inrow body text null
begin T1
row insert T1 pics as=p id=1 img=0x01020A note=hi
row insert T1 docs as=d id=1 body=abcdefghijklmnopqrst
row insert T1 inrow as=i id=1 body=short
commit T1
damage row docs d kind=blob-cycle column=body
)";

// BLOB values through the row decoder (from the log) and from the pages; a
// pointer whose stamp is not its root's, and a root that links to itself,
// fail.
TEST_F(RowDecodeTest, BlobValuesFromTheLogAndThePages) {
    ASSERT_TRUE(Build(kBlobScript));
    PageCacheProxy proxy(fs::path(m_manifest.dataPath).u16string());
    struct Case {
        const char* table;
        Columns noBlob, withBlob;
    };
    const Case cases[] = {
        {"pics", {{"id", "1"}, {"img", kBlobNotCaptured}, {"note", kBlobNotCaptured}},
         {{"id", "1"}, {"img", "0x01020a"}, {"note", "hi"}}},
        {"docs", {{"id", "1"}, {"body", kBlobNotCaptured}}, {{"id", "1"}, {"body", "abcdefghijklmnopqrst"}}},
        // A value kept in the row is read as varchar, with or without BLOBs.
        {"inrow", {{"id", "1"}, {"body", "short"}}, {{"id", "1"}, {"body", "short"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const Image::ManifestRowOp& op = Op(c.table, "insert");
        LOGREC_HDR h = Header(op.lsns.back());
        for (const auto& r : m_manifest.records)
            if (r.op == LOP_BEGIN_XACT && r.xact == op.xact) h.beginLsn = ToLsn(r.lsn);
        CDataParser parser(nullptr, &Desc(c.table), m_vlog.get());
        ASSERT_EQ(parser.Initialize(), 1);
        ASSERT_EQ(parser.DecodeData(h, 0, nullptr, "Blobs", &proxy, m_vlog.get(), nullptr), 1);
        EXPECT_EQ(Text(ListColumns(parser, 1)), Text(c.noBlob));
        ASSERT_EQ(parser.DecodeData(h, 0, nullptr, "Blobs", &proxy, m_vlog.get(), nullptr), 1);
        EXPECT_EQ(Text(ListColumns(parser, 0)), Text(c.withBlob));
    }

    // From the pages.
    auto pageValue = [&](const char* table, const char* column, std::vector<uint8_t>* pointer) {
        CDataRow row(&Desc(table));
        const std::vector<uint8_t> image = InsertedRow(Op(table, "insert"));
        EXPECT_EQ(row.SetRow(image.data(), static_cast<uint32_t>(image.size())), 1);
        uint32_t index = 0;
        const std::u16string name(column, column + std::strlen(column));
        EXPECT_EQ(Desc(table).FindColumn(name.c_str(), &index), 1);
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        int isNull = 1, found = 0;
        EXPECT_EQ(row.GetColumnRaw(index, &bytes, &length, &isNull, &found), 1);
        EXPECT_EQ(length, TextTree::kPointerSize);
        pointer->assign(bytes, bytes + length);
    };
    std::vector<uint8_t> img, body;
    pageValue("pics", "img", &img);
    pageValue("docs", "body", &body);
    const char* text = nullptr;
    int truncated = 0;
    {
        CSalvageBlob blob(&proxy, ManifestTable("pics").objectId);
        ASSERT_EQ(blob.GetValueText(img.data(), static_cast<uint32_t>(img.size()), XType::kImage, 0, &text, &truncated), 1)
            << SbxGetLastErrorMsg();
        EXPECT_STREQ(text, "0x01020a");
        EXPECT_EQ(truncated, 0);
        std::vector<uint8_t> stamped = img;
        stamped[TextTree::kPointerStamp] ^= 1;
        EXPECT_EQ(blob.GetValueText(stamped.data(), static_cast<uint32_t>(stamped.size()), XType::kImage, 0, &text,
                                    &truncated),
                  0);
        EXPECT_EQ(SbxGetLastErrorMsg(), kBlobStampMismatch);
        EXPECT_STREQ(text, "");
    }
    {
        CSalvageBlob blob(&proxy, ManifestTable("docs").objectId);
        EXPECT_EQ(blob.GetValueText(body.data(), static_cast<uint32_t>(body.size()), XType::kText, 0, &text, &truncated), 0);
        EXPECT_EQ(SbxGetLastErrorMsg(), kBlobLinkCycle);
    }
    // The value of two fragments, as the manifest has it.
    for (const auto& b : m_manifest.blobs)
        if (b.table == "docs") {
            EXPECT_EQ(b.bytes, 20u);
            EXPECT_EQ(b.fragments.size(), 3u);  // the root and two data fragments
        }
}

// An update of text, ntext and image columns gives their values before
// and after, read from the update's transaction as an insert's are; with
// the no-BLOB flag both sides are the not-captured text.
TEST_F(RowDecodeTest, AnUpdatedBlobColumnGivesItsValues) {
    ASSERT_TRUE(Build(R"(database BlobUpdates
vlf size=512KB
table pics
column pics id int
column pics img image null
column pics note text null
column pics wide ntext null
begin T1
row insert T1 pics as=p id=1 img=0x01020A note=hi wide=old
commit T1
begin T2
row update T2 pics p img=0x0B0C note=there wide=new
commit T2
begin T3
row update T3 pics p note=NULL
commit T3
)"));
    PageCacheProxy proxy(fs::path(m_manifest.dataPath).u16string());
    const std::vector<uint8_t> base = InsertedRow(Op("pics", "insert"));
    auto decode = [&](int update, const uint8_t* row, size_t length, int noBlob) {
        const Image::ManifestRowOp& op = Op("pics", "update", update);
        LOGREC_HDR h = Header(op.lsns.back());
        for (const auto& r : m_manifest.records)
            if (r.op == LOP_BEGIN_XACT && r.xact == op.xact) h.beginLsn = ToLsn(r.lsn);
        CDataParser parser(nullptr, &Desc("pics"), m_vlog.get());
        EXPECT_EQ(parser.Initialize(), 1);
        EXPECT_EQ(parser.DecodeData(h, 0, nullptr, "BlobUpdates", &proxy, m_vlog.get(), nullptr), 1);
        EXPECT_EQ(parser.DecodeRowData(h, row, static_cast<uint32_t>(length)), 1) << SbxGetLastErrorMsg();
        std::vector<Change> out;
        for (;;) {
            const char16_t* name = nullptr;
            const char *before = nullptr, *after = nullptr;
            int end = 0;
            if (!parser.GetNextModifyData(noBlob, &name, &before, &after, &end)) {
                out.push_back({"failed", SbxGetLastErrorMsg(), ""});
                break;
            }
            if (end) break;
            out.push_back({Narrow(name), before, after});
        }
        return out;
    };
    const std::vector<Change> expected = {{"img", "0x01020a", "0x0b0c"}, {"note", "hi", "there"},
                                          {"wide", "old", "new"}};
    EXPECT_EQ(decode(0, base.data(), base.size(), 0), expected);
    const std::vector<Change> notCaptured = {{"img", kBlobNotCaptured, kBlobNotCaptured},
                                             {"note", kBlobNotCaptured, kBlobNotCaptured},
                                             {"wide", kBlobNotCaptured, kBlobNotCaptured}};
    EXPECT_EQ(decode(0, base.data(), base.size(), 1), notCaptured);
    // A value set to NULL: its old text before, NULL after.
    CModRow first(&Desc("pics"));
    ASSERT_EQ(first.DecodeWithBase(Header(Op("pics", "update", 0).lsns.back()), base.data(),
                                   static_cast<uint32_t>(base.size())),
              1);
    uint32_t secondLength = 0;
    const uint8_t* secondRow = first.GetAfterRow(&secondLength);
    const std::vector<uint8_t> second(secondRow, secondRow + secondLength);
    EXPECT_EQ(decode(1, second.data(), second.size(), 0), (std::vector<Change>{{"note", "there", "NULL"}}));
}

// The handle's decoding: a decoder per table made on first use from the
// column cache, objects the dictionary does not know decode to nothing,
// aliases of dropped tables decode with the other table's schema; the
// column lists and the column information.
TEST(HandleDecodingTest, DecodersColumnListsAndColumnInfo) {
    const fs::path dir = fs::temp_directory_path() / ("sbx-handle-decoding-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    SorbexTesting::SchemaFileWriter w;
    w.Database(u"Ledger");
    w.Object(100, 'U', u"people");
    w.Index(100, 0, u"people");
    w.User(1, u"dbo");
    CColumn id, name;
    id.colid = 1;
    id.xtype = XType::kInt;
    id.length = 4;
    id.xoffset = 4;
    name.colid = 2;
    name.xtype = XType::kVarChar;
    name.length = 20;
    name.xoffset = -1;
    w.Column(id, 100, 0, u"id");
    w.Column(name, 100, 0, u"name");
    const fs::path path = dir / "ledger.cvs";
    w.Write(path);
    CDBObject dictionary(path.u16string());
    ASSERT_EQ(dictionary.Load("Ledger"), 1) << SbxGetLastErrorMsg();
    CColDescHash columns(path.u16string(), "Ledger", &dictionary);
    ASSERT_TRUE(columns.IsLoaded()) << SbxGetLastErrorMsg();

    CHandleDecoding decoding;
    const char16_t* n = nullptr;
    const char* v = nullptr;
    int32_t eof = 0;
    // Nothing attached: no decoder, every getter reports eof.
    EXPECT_EQ(decoding.GetNextColumnData(0, &n, &v, &eof), 1);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(decoding.GetNextColName(&n, &eof), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "must call ListColumns() first");

    CHandleDecoding::Sources sources;
    sources.dictionary = &dictionary;
    sources.columns = &columns;
    sources.databaseName = "Ledger";
    decoding.SetSources(sources);

    auto rowRecord = [](uint32_t objectId) {
        std::vector<uint8_t> raw = MakeRecord(Spec(LOP_INSERT_ROWS, 0, {SmallRow(2, 18)}));
        ByteIo::PutU32(&raw[kLogRecordHeaderSize + kRowLocatorObjectIdOffset], objectId);
        return raw;
    };
    auto list = [&]() {
        std::string out;
        for (;;) {
            EXPECT_EQ(decoding.GetNextColumnData(0, &n, &v, &eof), 1) << SbxGetLastErrorMsg();
            if (eof) break;
            out += Narrow(n) + "=" + v + " ";
        }
        return out;
    };
    std::vector<uint8_t> known = rowRecord(100), unknown = rowRecord(200), aliased = rowRecord(300);
    std::vector<uint8_t> begin(32, 0);
    begin[kLogRecordOpcodeOffset] = LOP_BEGIN_XACT;
    EXPECT_EQ(decoding.DecodeData(HeaderOf(begin), 0), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "This operation contains no data");

    ASSERT_EQ(decoding.DecodeData(HeaderOf(known), 0), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(list(), "id=1 name=Ann ");
    ASSERT_EQ(decoding.DecodeData(HeaderOf(unknown), 0), 1);
    EXPECT_EQ(list(), "");
    dictionary.SetObjectAlias(300, 100);
    ASSERT_EQ(decoding.DecodeData(HeaderOf(aliased), 0), 1);
    EXPECT_EQ(list(), "id=1 name=Ann ");
    EXPECT_EQ(decoding.GetDecoderCount(), 1u) << "one decoder per table, kept";

    std::string names;
    ASSERT_EQ(decoding.ListColNames(u"people", &eof), 1) << SbxGetLastErrorMsg();
    while (decoding.GetNextColName(&n, &eof) == 1 && !eof) names += Narrow(n) + " ";
    EXPECT_EQ(names, "id name ");
    EXPECT_EQ(decoding.ListColNames(u"nobody", &eof), 0);
    uint32_t count = 0;
    int32_t keys = -1;
    ASSERT_EQ(decoding.GetColumnInfo(100, &count, &keys), 1);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(keys, 0) << "a heap";
    EXPECT_EQ(decoding.GetColumnInfo(999, &count, &keys), 0);
    decoding.Clear();
    fs::remove_all(dir);
}

// Through the handle: a schema file's dictionary and column descriptors,
// the attach of the log backup, and the records browsing returns decoded
// as the manifest says.
// A schema file whose dictionary knows only the table "added", and the
// log backup attached on the handle through it.
void AttachWithAddedSchema(CSorbex& handle, const fs::path& dir, const Image::ImageManifest& manifest,
                           const Image::ManifestTable& mt, const CColumnDesc& desc) {
    SorbexTesting::SchemaFileWriter w;
    w.Database(u"Changes");
    w.Object(mt.objectId, 'U', u"added");
    w.Index(mt.objectId, 0, u"added");
    w.User(1, u"dbo");
    for (uint32_t i = 0; i < desc.GetColCnt(); ++i) w.Column(desc.GetColumn(i), mt.objectId, 0, desc.GetColumn(i).name);
    const fs::path schema = dir / "changes.cvs";
    w.Write(schema);
    std::u16string backup;
    for (const auto& b : manifest.backups)
        if (b.type == 'L') backup = fs::path(b.path).u16string();
    const char16_t* names[] = {backup.c_str()};
    ASSERT_EQ(handle.DictionaryConnect(schema.u16string().c_str()), 1) << SbxGetLastErrorMsg();
    int32_t internal = 0, flag = 0, complete = 0;
    ASSERT_EQ(handle.AttachVirtualLog("Changes", 0, 0, 1, names, &internal, &flag, &complete), 1) << SbxGetLastErrorMsg();
}

TEST_F(RowDecodeTest, RecordsBrowsedOnTheHandleDecodeAsTheManifestSays) {
    ASSERT_TRUE(Build(kChangesScript));
    CSorbex handle;
    AttachWithAddedSchema(handle, m_dir, m_manifest, ManifestTable("added"), Desc("added"));
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> decoded;
    for (int guard = 0; guard < 1000; ++guard) {
        LOGREC_HDR record{};
        int eof = 0;
        ASSERT_EQ(handle.GetNextLogRecord(&record, 1, &eof), 1) << SbxGetLastErrorMsg();
        if (eof) break;
        if (!IsRowOperation(record.opcode)) {
            EXPECT_EQ(handle.GetDecoding().DecodeData(record, 0), 0);
            continue;
        }
        ASSERT_EQ(handle.GetDecoding().DecodeData(record, 0), 1) << SbxGetLastErrorMsg();
        std::string row;
        for (;;) {
            const char16_t* n = nullptr;
            const char* v = nullptr;
            int32_t end = 0;
            ASSERT_EQ(handle.GetDecoding().GetNextColumnData(handle.GetNoReconstructBlobs(), &n, &v, &end), 1);
            if (end) break;
            row += Narrow(n) + "=" + v + " ";
        }
        if (!row.empty()) decoded.push_back(row);
    }
    // The rows of the table "added"; the other table is not in the schema
    // file's dictionary and decodes to nothing.
    EXPECT_EQ(decoded, (std::vector<std::string>{"id=1 name=Old email=NULL ", "id=2 name=New email=n@example.com "}));
    handle.DetachLog();
    EXPECT_EQ(handle.GetDecoding().GetDecoderCount(), 0u);
}

// The table filter by name resolves through the handle's dictionary; a
// dropped table's old id becomes an alias of the table and is filtered too.
TEST_F(RowDecodeTest, TheTableFilterNamesTablesThroughTheDictionary) {
    ASSERT_TRUE(Build(kChangesScript));
    const Image::ManifestTable& mt = ManifestTable("added");
    CSorbex handle;
    AttachWithAddedSchema(handle, m_dir, m_manifest, mt, Desc("added"));
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(handle.FilterTableName(u"people"), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Invalid table name");
    ASSERT_EQ(handle.FilterTableName(u"ADDED"), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(handle.GetCurrentVlog()->Rewind(), 1);
    size_t rows = 0, added = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        LOGREC_HDR record{};
        int eof = 0;
        ASSERT_EQ(handle.GetNextLogRecord(&record, 0, &eof), 1) << SbxGetLastErrorMsg();
        if (eof) break;
        if (!IsRowOperation(record.opcode)) continue;
        ++rows;
        if (ByteIo::GetU32(record.rowLocator + kRowLocatorObjectIdOffset) == mt.objectId) ++added;
    }
    // The two inserts of "added"; every row of "people" is left out.
    EXPECT_EQ(added, 2u);
    EXPECT_EQ(rows, added);

    const uint32_t dropped = mt.objectId + 1000;
    ASSERT_EQ(handle.FilterDroppedTable(u"added", 0, static_cast<int32_t>(dropped)), 1) << SbxGetLastErrorMsg();
    uint32_t alias = 0;
    ASSERT_EQ(handle.GetDictionary()->GetObjectAlias(dropped, &alias), 1);
    EXPECT_EQ(alias, mt.objectId);
    EXPECT_EQ(handle.GetFilter()->IsTableSelected(static_cast<int32_t>(dropped)), 1);
}

}  // namespace
