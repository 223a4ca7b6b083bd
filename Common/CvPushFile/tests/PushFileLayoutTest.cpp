// The bytes of push files: what the writer puts where, and what the readers
// of both versions take from files laid out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PushFileTestSupport.h"
#include "Version.h"

using namespace PushFile;

namespace {

// Returns the index of the first byte that differs, or the shorter length when one string begins
// with the other. "abc" and "abd" give 2, and two equal strings give their full size, which is the
// value the byte-for-byte test expects.
size_t FirstDifference(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

// The library writes the sample sections to a fresh file before each test, and the tests look only
// at the raw bytes read back. No reader of the library takes part, so a mistake shared by its
// writer and reader still shows here.
class PushFileLayoutTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can assume that bytes
    // holds a file written to its end.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        path = dir / "layout.cpf";
        ASSERT_TRUE(WriteWithLibrary(path, header, sections));
        bytes = ReadWholeFile(path);
    }

    TempDir dir;
    std::string path;
    FixtureHeader header;
    std::vector<FixtureSection> sections = SampleSections();
    std::string bytes;
};

TEST_F(PushFileLayoutTest, WrittenFileIsTheHandBuiltLayoutByteForByte) {
    FixtureFile expected = BuildPushFile(FixtureVersion::V2, header, sections);
    // The size must be asserted first. FirstDifference returns the shorter length for a prefix, so
    // a written file cut short would otherwise pass the comparison with bytes.size() below.
    ASSERT_EQ(bytes.size(), expected.bytes.size());
    EXPECT_EQ(FirstDifference(bytes, expected.bytes), bytes.size()) << "first differing byte";
}

TEST_F(PushFileLayoutTest, HeaderFieldsLieAtTheirOffsets) {
    // The field readers throw past the end of the image, so a file that is too short is turned
    // into a plain test failure here.
    ASSERT_GE(bytes.size(), kFirstSectionOffset);
    EXPECT_EQ(bytes.substr(V2::kMagic, 4), "CvPF");
    // Schema version 2.0.0.0.0 as u8, u8, u16, u16, u16.
    EXPECT_EQ(bytes.substr(V2::kSchemaVersion, 8), std::string("\x02\x00\x00\x00\x00\x00\x00\x00", 8));
    // The accumulated size counts the header record and, for each section, its 512-byte block, row
    // prefixes and row data, but no padding after rows. For the sample sections that is 1337 + 512
    // + 1050 = 2899 bytes on top of the header record.
    uint64_t sectionBytes = 0;
    for (const FixtureSection& s : sections) {
        sectionBytes += kBlockSize;
        for (const FixtureRow& r : s.rows) sectionBytes += kRowPrefixSize + r.data.size();
    }
    EXPECT_EQ(U64At(bytes, V2::kAccumulatedSize), V2::kHeaderSize + sectionBytes);
    EXPECT_EQ(U32At(bytes, V2::kMachineType), 1u);
    // The source version of FixtureHeader is 3.1.200.4.5: two single bytes, then three
    // little-endian 16-bit numbers, so 200 appears as C8 00. The length is given because the text
    // holds NUL bytes.
    EXPECT_EQ(bytes.substr(V2::kSourceVersion, 8), std::string("\x03\x01\xC8\x00\x04\x00\x05\x00", 8));

    struct TimeField {
        size_t offset;
        SYSTEMTIME expected;
    };
    // The eight 16-bit parts lie two bytes apart in the order of SYSTEMTIME, where the day of the
    // week comes before the day of the month.
    for (const TimeField& t : {TimeField{V2::kStartTime, header.start}, TimeField{V2::kEndTime, header.end}}) {
        EXPECT_EQ(U16At(bytes, t.offset + 0), t.expected.wYear);
        EXPECT_EQ(U16At(bytes, t.offset + 2), t.expected.wMonth);
        EXPECT_EQ(U16At(bytes, t.offset + 4), t.expected.wDayOfWeek);
        EXPECT_EQ(U16At(bytes, t.offset + 6), t.expected.wDay);
        EXPECT_EQ(U16At(bytes, t.offset + 8), t.expected.wHour);
        EXPECT_EQ(U16At(bytes, t.offset + 10), t.expected.wMinute);
        EXPECT_EQ(U16At(bytes, t.offset + 12), t.expected.wSecond);
        EXPECT_EQ(U16At(bytes, t.offset + 14), t.expected.wMilliseconds);
    }

    struct TextField {
        const char* name;
        size_t offset;
        size_t size;
        std::string expected;
    };
    const TextField texts[] = {
        {"first id", V2::kFirstUniqueId, kUniqueIdSize, header.firstId},
        {"last id", V2::kLastUniqueId, kUniqueIdSize, header.lastId},
        {"source server", V2::kSrcServer, kServerNameSize, header.srcServer},
        {"source database", V2::kSrcDatabase, kDatabaseNameSize, header.srcDatabase},
        {"repository", V2::kDestRepository, kRepositoryNameSize, header.destRepository},
    };
    for (const TextField& t : texts) {
        EXPECT_EQ(TextAt(bytes, t.offset, t.size), t.expected) << t.name;
        // The range begins right after the text, so it covers the terminator too. "AUDITED01" has
        // 9 characters, so bytes from 9 to the end of its field must be zero.
        EXPECT_TRUE(AllZero(bytes, t.offset + t.expected.size(), t.offset + t.size)) << t.name << ": rest not zero";
    }
    EXPECT_EQ(U32At(bytes, V2::kServerType), 1u);
    EXPECT_EQ(U32At(bytes, V2::kSectionCount), sections.size());
    EXPECT_EQ(U64At(bytes, V2::kDirectoryOffsetField), 1024u);
    EXPECT_TRUE(AllZero(bytes, V2::kHeaderSize, kHeaderBlockSize)) << "header block padding";
}

TEST_F(PushFileLayoutTest, DirectoryHoldsTwentyFiveEntriesOfFortyBytes) {
    // The expected start of each section is worked out from the row sizes and not read from the
    // file. Relative to the first section, the sample sections start at 0, 1536 and 2048, and the
    // file ends at 3584.
    size_t offset = kFirstSectionOffset;
    for (size_t i = 0; i < kMaxSections; ++i) {
        size_t entry = kDirectoryOffset + i * kDirectoryEntrySize;
        if (i < sections.size()) {
            EXPECT_EQ(TextAt(bytes, entry, kDirectoryTagSize), sections[i].tag);
            EXPECT_TRUE(AllZero(bytes, entry + sections[i].tag.size(), entry + kDirectoryTagSize));
            EXPECT_EQ(U64At(bytes, entry + kDirectoryEntryOffset), offset) << "entry " << i;
            size_t length = kBlockSize;
            for (const FixtureRow& r : sections[i].rows) length += kRowPrefixSize + r.data.size();
            // Rounding comes after the length is added, since a section may end anywhere in a
            // block: 1337 bytes move the next start on by 1536.
            offset = RoundUpToBlock(offset + length);
        } else {
            EXPECT_TRUE(AllZero(bytes, entry, entry + kDirectoryEntrySize)) << "unused entry " << i;
        }
    }
    EXPECT_TRUE(AllZero(bytes, kDirectoryOffset + kMaxSections * kDirectoryEntrySize, kFirstSectionOffset));
    EXPECT_EQ(bytes.size(), offset) << "the file ends with the last section's padding";
}

TEST_F(PushFileLayoutTest, SectionsStartOnBlocksWithFramedRows) {
    EXPECT_EQ(bytes.size() % kBlockSize, 0u);
    // The walk finds each section by measuring the one before it, without the directory, so it
    // also checks that sections follow one another with no gap beyond their padding.
    size_t start = kFirstSectionOffset;
    for (const FixtureSection& s : sections) {
        SCOPED_TRACE(s.tag);
        ASSERT_EQ(start % kBlockSize, 0u);
        EXPECT_EQ(bytes.substr(start + kSectionMagic, 4), "CvPS");
        EXPECT_EQ(TextAt(bytes, start + kSectionTag, kSectionTagSize), s.tag);
        EXPECT_EQ(U32At(bytes, start + kSectionDataOffsetField), 512u);
        EXPECT_EQ(U32At(bytes, start + kSectionRowCount), s.rows.size());
        EXPECT_EQ(U32At(bytes, start + kSectionReserved), 0u);
        EXPECT_TRUE(AllZero(bytes, start + kSectionHeaderSize, start + kBlockSize)) << "section header padding";

        // Rows are packed without alignment. In CSLD they begin at 512, 521 and 629 from the
        // section start, and the last one ends at 1337.
        size_t row = start + kBlockSize;
        for (const FixtureRow& r : s.rows) {
            EXPECT_EQ(U32At(bytes, row + kRowType), r.type);
            EXPECT_EQ(U32At(bytes, row + kRowLength), r.data.size());
            EXPECT_EQ(bytes.substr(row + kRowPrefixSize, r.data.size()), r.data);
            row += kRowPrefixSize + r.data.size();
        }
        // The stored size runs from the section header to the end of the last row and leaves the
        // padding out.
        EXPECT_EQ(U64At(bytes, start + kSectionSize), row - start);
        size_t next = RoundUpToBlock(row);
        // When the rows end exactly on a block the range is empty and the check passes.
        EXPECT_TRUE(AllZero(bytes, row, next)) << "padding after the rows";
        if (s.rows.empty()) {
            EXPECT_EQ(next - start, 512u) << "an empty section is its header block";
        }
        start = next;
    }
}

// The header getters against what the fixture put into the file.
void ExpectHeader(ICvPushFile& file, const FixtureHeader& h, FixtureVersion version) {
    BYTE major = 0, minor = 0;
    WORD b1 = 0, b2 = 0, b3 = 0;
    Corvane::Version schema, source;
    // A failed ASSERT leaves this helper only; the calling test goes on with its next statement.
    ASSERT_EQ(file.GetSchemaVersion(major, minor, b1, b2, b3), 1);
    schema.Set(major, minor, b1, b2, b3);
    ASSERT_EQ(file.GetSourceVersion(major, minor, b1, b2, b3), 1);
    source.Set(major, minor, b1, b2, b3);
    // The version texts are fixed here and not taken from h, so a caller must leave sourceVersion
    // at its default. The version-1 record has no version fields, and both getters must then
    // answer 1.0.0.0.0.
    if (version == FixtureVersion::V2) {
        EXPECT_EQ(schema.ToString(), u"2.0.0.0.0");
        EXPECT_EQ(source.ToString(), u"3.1.200.4.5");
    } else {
        EXPECT_EQ(schema.ToString(), u"1.0.0.0.0");
        EXPECT_EQ(source.ToString(), u"1.0.0.0.0");
    }

    eCvPFMachineType machine{};
    eCvPFServerType server{};
    ASSERT_EQ(file.GetMachineType(machine), 1);
    ASSERT_EQ(file.GetServerType(server), 1);
    EXPECT_EQ(machine, h.machineType);
    EXPECT_EQ(server, h.serverType);

    SYSTEMTIME start{}, end{};
    ASSERT_EQ(file.GetTimeRange(start, end), 1);
    // SYSTEMTIME is eight 16-bit members with no padding between them, so memcmp compares exactly
    // the fields, the day of the week included.
    EXPECT_EQ(std::memcmp(&start, &h.start, sizeof(start)), 0);
    EXPECT_EQ(std::memcmp(&end, &h.end, sizeof(end)), 0);

    char first[64], last[64];
    ASSERT_EQ(file.GetUniqueIdRange(first, sizeof(first), last, sizeof(last)), 1);
    EXPECT_STREQ(first, h.firstId.c_str());
    EXPECT_STREQ(last, h.lastId.c_str());

    char name[260];
    ASSERT_EQ(file.GetSrcServerName(name, sizeof(name)), 1);
    EXPECT_STREQ(name, h.srcServer.c_str());
    ASSERT_EQ(file.GetSrcDatabaseName(name, sizeof(name)), 1);
    EXPECT_STREQ(name, h.srcDatabase.c_str());
    ASSERT_EQ(file.GetDestRepositoryName(name, sizeof(name)), 1);
    EXPECT_STREQ(name, h.destRepository.c_str());
}

// Each test of this suite runs once per file version on an image from BuildPushFile, so version 1
// is covered although WriteWithLibrary produces version 2.
class HandBuiltFileTest : public ::testing::TestWithParam<FixtureVersion> {};

TEST_P(HandBuiltFileTest, ReaderTakesEveryFieldFromItsOffset) {
    TempDir dir;
    FixtureHeader header;
    header.machineType = 0x01020304;  // values no writer stores, so that a swapped field shows
    header.serverType = 0x0A0B0C0D;
    // With their terminators, 259 and 63 characters exactly fill the 260- and 64-byte buffers of
    // ExpectHeader, so a getter that drops the last character or needs spare room fails.
    header.srcServer = std::string(259, 'S');
    header.srcDatabase = std::string(127, 'D');
    header.destRepository = std::string(259, 'R');
    header.firstId = std::string(63, 'F');
    std::vector<FixtureSection> sections = SampleSections();
    FixtureFile f = BuildPushFile(GetParam(), header, sections);
    std::string path = dir / "handmade.cpf";
    WriteWholeFile(path, f.bytes);

    PushFilePtr file = MakePushFile();
    ASSERT_EQ(file->OpenFile(path.c_str(), 0), 1);
    ExpectHeader(*file, header, GetParam());
    DWORD count = 0;
    ASSERT_EQ(file->GetSectionCount(count), 1);
    EXPECT_EQ(count, sections.size());

    DWORD rows = 0;
    // Preset to the opposite of the expected answer, so that a reader which leaves it untouched is
    // noticed.
    int notFound = 1;
    // The tag is asked for in mixed case on purpose: the lookup must ignore case, and the tag
    // reported afterwards must be CSSE.
    ASSERT_EQ(file->OpenSection("cssE", rows, notFound), 1);
    EXPECT_EQ(notFound, 0);
    EXPECT_EQ(rows, 2u);
    char tag[64];
    ASSERT_EQ(file->GetCurrentSectionTag(tag, sizeof(tag)), 1);
    EXPECT_STREQ(tag, "CSSE");
    LONGLONG size = 0, offset = 0;
    ASSERT_EQ(file->GetCurrentSectionSize(size), 1);
    // The header block plus two framed rows, 1050 bytes in all, not the 1536 that the section
    // takes up with its padding.
    EXPECT_EQ(size, 512 + 8 + 513 + 8 + 9);
    ASSERT_EQ(file->GetCurrentSectionRawDataOffset(offset), 1);
    EXPECT_EQ(offset, 512 + 512) << "data offset plus the current offset, which starts at the data offset";
    EXPECT_EQ(file->CloseFile(), 1);

    EXPECT_EQ(ReadWholePushFile(path, sections), ReadOutcome::Complete);
}

// A row of length 0 is its 8-byte prefix and no data. No writer of ours
// makes one, but the layout allows it: the reader hands it out as a row of
// no bytes and goes on after its prefix.
TEST_P(HandBuiltFileTest, RowOfLengthZeroIsReadAsNoBytes) {
    TempDir dir;
    // Empty rows stand first, last, side by side, between rows with data and alone in a section,
    // the places where a reader could lose its position or take no bytes for the end.
    std::vector<FixtureSection> sections = {
        {"CSLD", {{3, ""}, {4, PatternRow(20, 1)}, {5, ""}, {6, ""}, {7, "x"}, {8, ""}}},
        {"CSET", {{9, ""}}},
    };
    FixtureFile f = BuildPushFile(GetParam(), FixtureHeader{}, sections);
    std::string path = dir / "zero-rows.cpf";
    WriteWholeFile(path, f.bytes);
    EXPECT_EQ(ReadWholePushFile(path, sections), ReadOutcome::Complete);

    PushFilePtr file = MakePushFile();
    ASSERT_EQ(file->OpenFile(path.c_str(), 0), 1);
    DWORD rows = 0;
    int notFound = 1;
    ASSERT_EQ(file->OpenSection("CSLD", rows, notFound), 1);
    ASSERT_EQ(rows, 6u);
    // These starting values differ from the expected results, so an output the reader fails to
    // set, or a byte it copies by mistake, shows up.
    unsigned char buffer[1] = {0x5A};
    DWORD read = 99, type = 0;
    int end = 1;
    ASSERT_EQ(file->ReadNextRowFromSection(buffer, sizeof(buffer), read, type, end), 1);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(buffer[0], 0x5A) << "nothing is copied for a row of no bytes";
    EXPECT_EQ(file->GetCurrentSectionRow(), 1u);
    LONGLONG offset = 0;
    file->GetCurrentSectionOffset(offset);
    // The offset counts from the section start: the header block plus the prefix of the row just
    // read, which adds no data.
    EXPECT_EQ(offset, 512 + 8);
    EXPECT_EQ(file->CloseFile(), 1);
}

INSTANTIATE_TEST_SUITE_P(BothVersions, HandBuiltFileTest,
                         ::testing::Values(FixtureVersion::V1, FixtureVersion::V2),
                         [](const ::testing::TestParamInfo<FixtureVersion>& info) {
                             // The returned text becomes part of the test name, where GoogleTest
                             // accepts only letters, digits and underscores.
                             return info.param == FixtureVersion::V1 ? std::string("Version1")
                                                                     : std::string("Version2");
                         });

TEST(PushFileVersionOne, FixtureCarriesTheVersionOneMagicsAndOffsets) {
    FixtureFile f = BuildPushFile(FixtureVersion::V1, FixtureHeader{}, SampleSections());
    // The magics are spelled out because the builder takes them from the format constants;
    // comparing with those same constants would prove nothing.
    EXPECT_EQ(f.bytes.substr(0, 4), "CAPF");
    EXPECT_EQ(f.bytes.substr(kFirstSectionOffset, 4), "CASG");
    EXPECT_EQ(U64At(f.bytes, V1::kDirectoryOffsetField), 1024u);
    EXPECT_EQ(U32At(f.bytes, V1::kSectionCount), 3u);
    // BuildPushFile never writes this field, so the zero comes from its initial fill.
    EXPECT_EQ(U32At(f.bytes, V1::kReserved), 0u);
    EXPECT_EQ(TextAt(f.bytes, V1::kSrcServer, kServerNameSize), "AUDITED01");
}

}  // namespace
