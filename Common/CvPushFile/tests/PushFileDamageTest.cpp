// Damaged push files: each is refused cleanly, at open, at the section or at
// the row, and never read past its end. Run under AddressSanitizer in the
// normal test build, so a read outside a buffer fails the test.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "PushFileTestSupport.h"

using namespace PushFile;

namespace {

class DamagedFileTest : public ::testing::TestWithParam<FixtureVersion> {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        path = dir / "damaged.cpf";
        layout = LayoutOf(GetParam());
        file = BuildPushFile(GetParam(), FixtureHeader{}, sections);
    }

    TempDir dir;
    std::string path;
    HeaderLayout layout{};
    std::vector<FixtureSection> sections = SampleSections();
    FixtureFile file;
};

TEST_P(DamagedFileTest, IntactFileReadsWhole) {
    WriteWholeFile(path, file.bytes);
    EXPECT_EQ(ReadWholePushFile(path, sections), ReadOutcome::Complete);
}

TEST_P(DamagedFileTest, TruncatedAtEveryFieldBoundaryIsRefused) {
    ASSERT_GT(file.boundaries.size(), 40u);
    for (size_t length : file.boundaries) {
        WriteWholeFile(path, file.bytes.substr(0, length));
        ReadOutcome outcome = ReadWholePushFile(path, sections, 70000, false);
        EXPECT_TRUE(outcome == ReadOutcome::OpenFailed || outcome == ReadOutcome::SectionFailed ||
                    outcome == ReadOutcome::RowFailed)
            << "truncated at " << length << ": " << OutcomeName(outcome);
        // Everything before the directory's end is needed to open at all.
        if (length < kFirstSectionOffset) {
            EXPECT_EQ(outcome, ReadOutcome::OpenFailed) << length;
        }
    }
}

TEST_P(DamagedFileTest, DamagedFieldsAreRefused) {
    const size_t entry0 = kDirectoryOffset;
    const size_t section0 = file.sectionOffsets.at(0);
    const size_t row0 = section0 + kSectionDataOffset;
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        ReadOutcome outcome;
        const char* message;  // expected in the logged error, or null
        DWORD bufferSize;
    };
    const std::vector<Case> cases = {
        {"section count 0", [&](std::string& b) { PutU32(b, layout.sectionCount, 0); },
         ReadOutcome::SectionMissing, nullptr, 70000},
        {"section count 26", [&](std::string& b) { PutU32(b, layout.sectionCount, 26); },
         ReadOutcome::OpenFailed, "section count above 25", 70000},
        {"section count 4294967295", [&](std::string& b) { PutU32(b, layout.sectionCount, 0xFFFFFFFFu); },
         ReadOutcome::OpenFailed, "section count above 25", 70000},
        {"directory offset past the end", [&](std::string& b) { PutU64(b, layout.directoryOffset, 1u << 30); },
         ReadOutcome::OpenFailed, "directory offset not 1024", 70000},
        {"section offset past the end",
         [&](std::string& b) { PutU64(b, entry0 + kDirectoryEntryOffset, b.size() + 4096); },
         ReadOutcome::SectionFailed, "ReadFile() failed", 70000},
        {"section offset beyond any file",
         [&](std::string& b) { PutU64(b, entry0 + kDirectoryEntryOffset, 0xFFFFFFFFFFFFFF00ull); },
         ReadOutcome::SectionFailed, "ReadFile() failed", 70000},
        {"section header cut by the file's end",
         [&](std::string& b) { PutU64(b, entry0 + kDirectoryEntryOffset, b.size() - 40); },
         ReadOutcome::SectionFailed, "ReadFile() failed", 70000},
        {"first id without NUL",
         [&](std::string& b) { PutBytes(b, layout.firstUniqueId, std::string(kUniqueIdSize, 'F')); },
         ReadOutcome::OpenFailed, "without its terminator", 70000},
        {"last id without NUL",
         [&](std::string& b) { PutBytes(b, layout.lastUniqueId, std::string(kUniqueIdSize, 'L')); },
         ReadOutcome::OpenFailed, "without its terminator", 70000},
        {"server name without NUL",
         [&](std::string& b) { PutBytes(b, layout.srcServer, std::string(kServerNameSize, 'S')); },
         ReadOutcome::OpenFailed, "without its terminator", 70000},
        {"database name without NUL",
         [&](std::string& b) { PutBytes(b, layout.srcDatabase, std::string(kDatabaseNameSize, 'D')); },
         ReadOutcome::OpenFailed, "without its terminator", 70000},
        {"repository name without NUL",
         [&](std::string& b) { PutBytes(b, layout.destRepository, std::string(kRepositoryNameSize, 'R')); },
         ReadOutcome::OpenFailed, "without its terminator", 70000},
        {"directory tag without NUL",
         [&](std::string& b) { PutBytes(b, entry0 + kDirectoryEntryTag, std::string(kDirectoryTagSize, 'T')); },
         ReadOutcome::OpenFailed, "without its terminator", 70000},
        {"section tag without NUL",
         [&](std::string& b) { PutBytes(b, section0 + kSectionTag, std::string(kSectionTagSize, 'T')); },
         ReadOutcome::SectionFailed, "without its terminator", 70000},
        {"row longer than the buffer", [&](std::string& b) { PutU32(b, row0 + kRowLength, 70001); },
         ReadOutcome::RowFailed, "Buffer too small to read row", 70000},
        {"row longer than the file", [&](std::string& b) { PutU32(b, row0 + kRowLength, 100000); },
         ReadOutcome::RowFailed, "ReadFile() failed", 200000},
        {"row length 4294967295", [&](std::string& b) { PutU32(b, row0 + kRowLength, 0xFFFFFFFFu); },
         ReadOutcome::RowFailed, "Buffer too small to read row", 70000},
        // The padding reads as rows of no bytes up to the next section's
        // magic, whose bytes make a length beyond any buffer.
        {"more rows than the file holds", [&](std::string& b) { PutU32(b, section0 + kSectionRowCount, 1000000); },
         ReadOutcome::RowFailed, "Buffer too small to read row", 70000},
        {"data offset past the end",
         [&](std::string& b) { PutU32(b, section0 + kSectionDataOffsetField, 0x7FFFFFFF); },
         ReadOutcome::RowFailed, "ReadFile() failed", 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = file.bytes;
        c.damage(bytes);
        WriteWholeFile(path, bytes);
        ClearLastError();
        ReadOutcome outcome = ReadWholePushFile(path, sections, c.bufferSize, false);
        EXPECT_EQ(outcome, c.outcome) << OutcomeName(outcome);
        if (c.message) {
            EXPECT_NE(LastError().find(c.message), std::string::npos) << LastError();
        }
    }
}

// Reading stops at the row count: whatever the size fields say is accepted.
TEST_P(DamagedFileTest, SizeFieldsAreNotTrusted) {
    std::string bytes = file.bytes;
    PutU64(bytes, layout.accumulatedSize, 0xFFFFFFFFFFFFFFFFull);
    for (size_t offset : file.sectionOffsets) PutU64(bytes, offset + kSectionSize, 3);
    WriteWholeFile(path, bytes);
    EXPECT_EQ(ReadWholePushFile(path, sections), ReadOutcome::Complete);
}

INSTANTIATE_TEST_SUITE_P(BothVersions, DamagedFileTest, ::testing::Values(FixtureVersion::V1, FixtureVersion::V2),
                         [](const ::testing::TestParamInfo<FixtureVersion>& info) {
                             return info.param == FixtureVersion::V1 ? std::string("Version1")
                                                                     : std::string("Version2");
                         });

}  // namespace
