// The schema file of remote analysis: written from a dictionary, walked
// block by block and stream by stream with their checksums, read back by
// the tape-format reader and the dictionary loaders to the same tables,
// indexes, users, databases and columns; an empty dictionary's file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "log/MtfFormat.h"
#include "rows/SchemaFileFormat.h"
#include "SchemaFileWriter.h"
#include "log/SorbexFrame.h"
#include "rows/column.h"
#include "rows/dbobject.h"
#include "scripts/extract.h"
#include "log/vlogmtf.h"

namespace fs = std::filesystem;
using SorbexTesting::SchemaFileWriter;

namespace {

// The tests have WriteSchemaFile write a file into a directory of their own, read its bytes back
// and pass them to Walk, which follows the headers by the lengths they hold and checks each
// checksum on the way. Walk's result gives the order of the headers and the raw data by tag, and
// the tests hold these against a fixed layout or against record sizes. The round trip then loads
// the written file with the loaders that read the input and compares the two sides. In it the
// dictionary is loaded before the column hash is built on it.
class ExtractTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time apart, and the test's name
        // keeps tests of one program apart, so each has its own in.cvs and out.cvs.
        m_dir = fs::temp_directory_path() / ("sbx-extract-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a directory of the same name may be left from a run
        // that ended before TearDown. Removing a path that does not exist is no error.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::vector<uint8_t> Bytes(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        // The empty braces make the end-of-stream iterator. A file that cannot be opened gives an
        // empty vector, not an error.
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    // The file's headers in order: blocks and streams, each checked against
    // its checksum, padding streams included; the streams' tags and data.
    struct Walked {
        // Kept in file order without the SPAD streams, so the list can be compared whole with
        // kLayout.
        std::vector<std::string> headers;
        // Keyed by tag: a second stream of the same tag would replace the first one's data here,
        // while headers would still show both.
        std::map<std::string, std::vector<uint8_t>> data;
    };
    // Uses EXPECT and not ASSERT because a fatal assertion needs a function returning void. After
    // a wrong checksum the walk therefore goes on with the lengths it reads.
    Walked Walk(const std::vector<uint8_t>& f) {
        Walked w;
        size_t at = 0;
        // Ends when less than a stream header is left. Bytes left over then show in the comparison
        // with the file size after the loop.
        while (at + Mtf::kStreamHeaderSize <= f.size()) {
            const std::string type(reinterpret_cast<const char*>(&f[at]), 4);
            const bool block = type == "TAPE" || type == "SSET" || type == "ESET";
            if (block) {
                EXPECT_EQ(ByteIo::GetU16(&f[at + Mtf::kBlockChecksumOffset]),
                          CVlogMtf::MtfChecksum(&f[at], Mtf::kBlockHeaderSize))
                    << type;
                w.headers.push_back(type);
                // The offset counts from the start of the block, so adding it lands on the first
                // stream behind the block's header.
                at += ByteIo::GetU16(&f[at + Mtf::kBlockFirstEventOffset]);
                continue;
            }
            EXPECT_EQ(ByteIo::GetU16(&f[at + Mtf::kStreamChecksumOffset]),
                      CVlogMtf::MtfChecksum(&f[at], Mtf::kStreamHeaderSize))
                << type;
            // Counts the data alone. The header's size has to be added wherever the end of the
            // stream is worked out.
            const uint64_t length = ByteIo::GetU64(&f[at + Mtf::kStreamLengthOffset]);
            if (type != "SPAD") {
                w.headers.push_back(type);
                w.data[type].assign(f.begin() + static_cast<std::ptrdiff_t>(at + Mtf::kStreamHeaderSize),
                                    f.begin() + static_cast<std::ptrdiff_t>(at + Mtf::kStreamHeaderSize + length));
            } else {
                EXPECT_EQ((at + Mtf::kStreamHeaderSize + length) % SchemaFile::kBlockBoundary, 0u)
                    << "a pad ends on a boundary";
            }
            // The next header starts on a multiple of four: an end at 1021 moves to 1024, and an
            // end at 1024 stays there.
            at = (at + Mtf::kStreamHeaderSize + length + 3) & ~size_t{3};
        }
        // Holds only if the last header's step ends exactly at the end of the file, with neither a
        // remainder nor a length that points past it.
        EXPECT_EQ(at, f.size());
        return w;
    }

    fs::path m_dir;
};

// Comparing the whole vector checks the order and the count at once, so a missing, doubled or
// swapped stream fails. Padding has no place in it because Walk leaves it out.
const std::vector<std::string> kLayout = {"TAPE", "SSET", "TwLD", "TwST", "TwSI", "TwSS",
                                          "TwSU", "TwSD", "TwCO", "ESET"};

TEST_F(ExtractTest, EmptyDictionaryGivesTheBlocksAndSevenEmptyStreams) {
    CDBObject dictionary(u"/nonexistent/schema.cvs");
    CColDescHash columns(u"/nonexistent/schema.cvs", "T", &dictionary);
    const fs::path out = m_dir / "empty.cvs";
    ASSERT_EQ(WriteSchemaFile(out.string().c_str(), 0, dictionary, nullptr, columns), 0u) << SbxGetLastErrorMsg();
    const std::vector<uint8_t> f = Bytes(out);
    EXPECT_EQ(f.size() % 512, 0u);
    const Walked w = Walk(f);
    EXPECT_EQ(w.headers, kLayout);
    // The layout check before this has shown the streams to be there, so the loop cannot pass
    // merely because the map is empty.
    for (const auto& [tag, data] : w.data) EXPECT_TRUE(data.empty()) << tag;
    EXPECT_EQ(std::memcmp(&f[Mtf::kTapeVendorIdOffset], "Cv", 2), 0);
    // The set's block names its own position.
    EXPECT_EQ(ByteIo::GetU64(&f[512 + SchemaFile::kSsetPhysicalAddressOffset]), 512u);
}

TEST_F(ExtractTest, DictionaryRoundTrip) {
    // The input comes from the tests' own writer, not from WriteSchemaFile, so an error in the
    // function under test cannot hide in both files.
    SchemaFileWriter w;
    w.Database(u"Ledger");
    w.Database(u"master");
    w.Object(100, 'U', u"dbo.heap");
    w.Object(200, 'U', u"sales.keyed");
    w.Object(1, 'S', u"dbo.sysobjects");
    w.Index(200, 1, u"pk_keyed");
    w.Index(200, 2, u"ix_b");
    w.User(1, u"dbo");
    w.User(5, u"sales");
    CColumn a;
    // A fixed-length int at offset 4 and a varchar with the negative offset of a variable-length
    // column. The two kinds differ in the sign of xoffset, so the round trip has to keep it
    // signed.
    a.colid = 1, a.xtype = 56, a.length = 4, a.xoffset = 4;
    CColumn b;
    b.colid = 2, b.xtype = 167, b.length = 10, b.xoffset = -1, b.locale = 1033, b.binary = 0;
    w.Column(a, 100, 0, u"a");
    w.Column(b, 100, 0, u"b");
    CColumn ka = a, kb = b;
    // Only the second column of table 200 becomes a key column, so the key's order differs from
    // the column order and a mix-up of the two would show.
    kb.keyno = 1;
    kb.keyIndex = 1;
    w.Column(ka, 200, 1, u"a");
    w.Column(kb, 200, 1, u"b");
    const fs::path in = m_dir / "in.cvs";
    w.Write(in);

    CDBObject dictionary(in.u16string());
    ASSERT_EQ(dictionary.Load("Ledger"), 1) << SbxGetLastErrorMsg();
    CColDescHash columns(in.u16string(), "Ledger", &dictionary);
    ASSERT_TRUE(columns.IsLoaded()) << SbxGetLastErrorMsg();
    CDBList databases;
    ASSERT_EQ(databases.LoadFromFile(in.u16string()), 1);

    const fs::path out = m_dir / "out.cvs";
    ASSERT_EQ(WriteSchemaFile(out.string().c_str(), 0, dictionary, &databases, columns), 0u) << SbxGetLastErrorMsg();
    const std::vector<uint8_t> f = Bytes(out);
    EXPECT_EQ(f.size() % 512, 0u);
    const Walked walked = Walk(f);
    EXPECT_EQ(walked.headers, kLayout);
    EXPECT_TRUE(walked.data.at("TwLD").empty());
    EXPECT_TRUE(walked.data.at("TwSS").empty());
    // Every column record: no address bytes in the image's name slot.
    const std::vector<uint8_t>& co = walked.data.at("TwCO");
    size_t records = 0;
    // Records vary in length: each is a fixed head followed by its name, whose length in bytes
    // stands in the head. The check inside the loop makes sure a whole head is left before it is
    // read.
    for (size_t at = 0; at < co.size(); ++records) {
        ASSERT_LE(at + SchemaFile::kColumnHeadSize, co.size());
        EXPECT_EQ(ByteIo::GetU32(&co[at]), 0u) << "record " << records;
        at += SchemaFile::kColumnHeadSize + ByteIo::GetU16(&co[at + SchemaFile::kColumnNameLengthOffset]);
    }
    // Two columns for each of the two tables 100 and 200; sysobjects was given none.
    EXPECT_EQ(records, 4u);

    // Read back as Sbx_DictionaryConnect reads a schema file.
    CDBObject back(out.u16string());
    ASSERT_EQ(back.Load("Ledger"), 1) << SbxGetLastErrorMsg();
    CColDescHash backColumns(out.u16string(), "Ledger", &back);
    ASSERT_TRUE(backColumns.IsLoaded()) << SbxGetLastErrorMsg();
    CDBList backDatabases;
    ASSERT_EQ(backDatabases.LoadFromFile(out.u16string()), 1);

    auto tables = [](CDBObject& d) {
        std::map<uint32_t, std::pair<char, std::u16string>> out;
        // Starts the listing over, which lets the lambda be called twice on the same dictionary.
        // The map is keyed by id, so the order of the listing does not matter.
        d.ListTables();
        uint32_t id = 0;
        char type = 0;
        while (const char16_t* n = d.GetNextTableName(&id, &type)) out[id] = {type, n};
        return out;
    };
    EXPECT_EQ(tables(back), tables(dictionary));
    // Without the count, two empty maps would pass as equal.
    EXPECT_EQ(tables(back).size(), 3u);
    auto indexes = [](CDBObject& d) {
        std::set<std::tuple<uint32_t, uint16_t, std::u16string>> out;
        d.ListIndexes();
        const char16_t* n = nullptr;
        uint32_t id = 0;
        uint16_t indid = 0;
        while (d.GetNextIndex(&n, &id, &indid)) out.insert({id, indid, n});
        return out;
    };
    EXPECT_EQ(indexes(back), indexes(dictionary));
    EXPECT_EQ(indexes(back).size(), 2u);
    EXPECT_EQ(std::u16string(back.GetUidName(5)), u"sales");
    EXPECT_EQ(std::u16string(back.GetUidName(1)), u"dbo");
    ASSERT_EQ(backDatabases.GetCount(), 2u);
    EXPECT_EQ(std::u16string(backDatabases.GetNextDBName()), u"Ledger");
    EXPECT_EQ(std::u16string(backDatabases.GetNextDBName()), u"master");

    for (uint32_t id : {100u, 200u}) {
        SCOPED_TRACE(id);
        CColumnDesc *x = nullptr, *y = nullptr;
        ASSERT_EQ(columns.GetColumnDesc(id, &x), 1);
        ASSERT_EQ(backColumns.GetColumnDesc(id, &y), 1);
        ASSERT_EQ(x->GetColCnt(), y->GetColCnt());
        EXPECT_EQ(x->IsUniqueKey(), y->IsUniqueKey());
        EXPECT_EQ(x->GetKeyColCnt(), y->GetKeyColCnt());
        for (uint32_t i = 0; i < x->GetColCnt(); ++i) {
            const CColumn &p = x->GetColumn(i), &q = y->GetColumn(i);
            // The names are pointers into two separate dictionaries, so their texts are compared
            // here and they are left out of the tuple below.
            EXPECT_EQ(std::u16string(p.name), std::u16string(q.name));
            EXPECT_EQ(std::make_tuple(p.colid, p.colstat, p.keyIndex, p.keyno, p.length, p.xoffset, p.xprec, p.xscale,
                                      p.xtype, p.bitpos, p.locale, p.caseSensitive, p.accentSensitive, p.binary),
                      std::make_tuple(q.colid, q.colstat, q.keyIndex, q.keyno, q.length, q.xoffset, q.xprec, q.xscale,
                                      q.xtype, q.bitpos, q.locale, q.caseSensitive, q.accentSensitive, q.binary));
        }
    }
}

TEST_F(ExtractTest, LongNamesAreCut) {
    SchemaFileWriter w;
    // The name has 204 characters with its owner prefix, more than the writer keeps.
    w.Object(100, 'U', u"dbo." + std::u16string(200, u'n'));
    w.Index(100, 1, u"pk");
    const fs::path in = m_dir / "in.cvs";
    w.Write(in);
    CDBObject dictionary(in.u16string());
    ASSERT_EQ(dictionary.Load("T"), 1) << SbxGetLastErrorMsg();
    CColDescHash columns(in.u16string(), "T", &dictionary);
    const fs::path out = m_dir / "out.cvs";
    ASSERT_EQ(WriteSchemaFile(out.string().c_str(), 0, dictionary, nullptr, columns), 0u) << SbxGetLastErrorMsg();
    // Copies the vector, because the map it lies in is a temporary that ends with this statement.
    const std::vector<uint8_t> st = Walk(Bytes(out)).data.at("TwST");
    ASSERT_EQ(st.size(), SchemaFile::kObjectHeadSize + SchemaFile::kNameCutLength);
    EXPECT_EQ(ByteIo::GetU16(&st[SchemaFile::kObjectNameLengthOffset]), SchemaFile::kNameCutLength);
    // The name is UTF-16, two bytes a character, so this index is the first byte behind the last
    // kept character.
    EXPECT_EQ(st[SchemaFile::kObjectHeadSize + 2 * SchemaFile::kNameCutChars], 0) << "one byte of the terminator";
}

TEST_F(ExtractTest, RefusedNames) {
    CDBObject dictionary(u"/nonexistent/schema.cvs");
    CColDescHash columns(u"/nonexistent/schema.cvs", "T", &dictionary);
    EXPECT_EQ(WriteSchemaFile("", 0, dictionary, nullptr, columns), kExtractInvalidName);
    EXPECT_EQ(WriteSchemaFile(nullptr, 0, dictionary, nullptr, columns), kExtractInvalidName);
    // The parent directories do not exist, so the name passes as valid and the failure comes from
    // opening the file.
    const DWORD code = WriteSchemaFile((m_dir / "no" / "such" / "dir.cvs").string().c_str(), 0, dictionary, nullptr,
                                       columns);
    EXPECT_EQ(code, 2u) << "the Win32 error of the failed open";
    EXPECT_EQ(SbxGetLastErrorMsg(), "Cannot create/open schema output file");
}

}  // namespace
