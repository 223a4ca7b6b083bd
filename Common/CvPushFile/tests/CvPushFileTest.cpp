// Push file behaviour through the facade: writing and reading back, the
// write buffer's splitting of large rows, the section limit, finding
// sections, version choice, argument checks, and the refusals of names,
// tags and buffers that do not fit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CvPushFile_V_1_0.h"
#include "PushFileTestSupport.h"

using namespace PushFile;

namespace {

LONGLONG SizeOnDisk(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<LONGLONG>(st.st_size) : -1;
}

bool WriteRow(ICvPushFile& file, const std::string& data, DWORD type = 5) {
    return file.WriteRowToSection(reinterpret_cast<const unsigned char*>(data.data()), type,
                                  static_cast<DWORD>(data.size())) == 1;
}

class PushFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        path = dir / "push.cpf";
        ClearLastError();
    }

    PushFilePtr OpenWriter() {
        PushFilePtr file = MakePushFile();
        EXPECT_EQ(file->OpenFile(path.c_str(), 1), 1);
        EXPECT_EQ(file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, "SRV", "db", "REPO"), 1);
        return file;
    }

    TempDir dir;
    std::string path;
};

TEST_F(PushFileTest, RowsComeBackAsWrittenSectionBySection) {
    std::vector<FixtureSection> sections = SampleSections();
    sections.push_back({"CSLI", {{9, PatternRow(200000, 5)}, {10, PatternRow(65536, 6)}, {11, "z"}}});
    ASSERT_TRUE(WriteWithLibrary(path, FixtureHeader{}, sections));
    EXPECT_EQ(ReadWholePushFile(path, sections, 200000), ReadOutcome::Complete);

    // Out of order, and the position getters while reading.
    PushFilePtr file = MakePushFile();
    ASSERT_EQ(file->OpenFile(path.c_str(), 0), 1);
    DWORD rows = 0;
    int notFound = 0;
    ASSERT_EQ(file->OpenSection("CSLD", rows, notFound), 1);
    ASSERT_EQ(rows, 3u);
    std::vector<unsigned char> buffer(1000);
    DWORD read = 0, type = 0;
    int end = 0;
    ASSERT_EQ(file->ReadNextRowFromSection(buffer.data(), 1000, read, type, end), 1);
    ASSERT_EQ(file->ReadNextRowFromSection(buffer.data(), 1000, read, type, end), 1);
    EXPECT_EQ(file->GetCurrentSectionRow(), 2u);
    LONGLONG offset = 0, count = 0;
    file->GetCurrentSectionOffset(offset);
    EXPECT_EQ(offset, 512 + (8 + 1) + (8 + 100));
    ASSERT_EQ(file->GetCurrentSectionRowCount(count), 1);
    EXPECT_EQ(count, 3);
}

TEST_F(PushFileTest, EmptySectionEndsOnTheFirstRead) {
    {
        PushFilePtr file = OpenWriter();
        ASSERT_EQ(file->CreateSection("CSET"), 1);
        ASSERT_EQ(file->CloseSection(), 1);
        ASSERT_EQ(file->CloseFile(), 1);
    }
    EXPECT_EQ(SizeOnDisk(path), 2048 + 512);

    PushFilePtr file = MakePushFile();
    ASSERT_EQ(file->OpenFile(path.c_str(), 0), 1);
    DWORD rows = 7;
    int notFound = 1;
    ASSERT_EQ(file->OpenSection("CSET", rows, notFound), 1);
    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(notFound, 0);
    unsigned char buffer[16];
    DWORD read = 9, type = 0;
    int end = 0;
    EXPECT_EQ(file->ReadNextRowFromSection(buffer, sizeof(buffer), read, type, end), 1);
    EXPECT_EQ(end, 1);
    EXPECT_EQ(read, 0u);
}

// The buffer reaches the disk only when full, and rows larger than its
// free part are split: the first part fills it, whole 64 KB runs go out
// straight, the rest stays buffered. The file size shows each step.
TEST_F(PushFileTest, LargeRowsAreSplitAcrossTheWriteBuffer) {
    struct Case {
        const char* name;
        std::vector<size_t> rows;   // row data lengths, written in order
        LONGLONG sizeAfterRows;     // file size before CloseSection
    };
    const Case cases[] = {
        // 10 buffered, then 18 after the prefix: 65,518 bytes fill the buffer, 12 stay.
        {"10 buffered then 65530", {2, 65530}, 2048 + 512 + 65536},
        // 8 buffered: 65,528 fill the buffer, 131,072 go straight, 3,400 stay.
        {"200000 into an empty buffer", {200000}, 2048 + 512 + 65536 + 131072},
        {"exactly the free part stays buffered", {65528}, 2048 + 512},
        {"one byte more flushes", {65529}, 2048 + 512 + 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureSection expected{"CSLD", {}};
        {
            PushFilePtr file = OpenWriter();
            ASSERT_EQ(file->CreateSection("CSLD"), 1);
            unsigned seed = 0;
            for (size_t length : c.rows) {
                expected.rows.push_back({static_cast<uint32_t>(length), PatternRow(length, ++seed)});
                ASSERT_TRUE(WriteRow(*file, expected.rows.back().data, expected.rows.back().type));
            }
            EXPECT_EQ(SizeOnDisk(path), c.sizeAfterRows);
            ASSERT_EQ(file->CloseSection(), 1);
            ASSERT_EQ(file->CloseFile(), 1);
        }
        size_t section = 512;
        for (size_t length : c.rows) section += 8 + length;
        EXPECT_EQ(SizeOnDisk(path), static_cast<LONGLONG>(2048 + RoundUpToBlock(section)));
        EXPECT_EQ(ReadWholePushFile(path, {expected}, 200000), ReadOutcome::Complete);
    }
}

// Rows are read through a window of kReadAheadSize bytes: prefixes and data
// that straddle its end, rows of exactly its size and around it, and rows
// larger than it (read straight into the caller's buffer) all come back
// whole, in order, with their types.
TEST_F(PushFileTest, RowsAroundTheReadWindowComeBackWhole) {
    FixtureSection section{"CSLD", {}};
    unsigned seed = 0;
    auto add = [&](size_t length) {
        ++seed;
        section.rows.push_back({seed, PatternRow(length, seed)});
    };
    // Lengths 1 to 299 move the window's end across every offset of a prefix.
    for (size_t length = 1; length < 300; ++length) add(length);
    for (size_t length : {kReadAheadSize - 9, kReadAheadSize - 8, kReadAheadSize - 1, kReadAheadSize,
                          kReadAheadSize + 1, size_t{3}, 3 * kReadAheadSize + 5, size_t{1}})
        add(length);
    for (size_t length = 1; length < 40; ++length) add(length * 97);
    ASSERT_TRUE(WriteWithLibrary(path, FixtureHeader{}, {section}));
    EXPECT_EQ(ReadWholePushFile(path, {section}, 4 * kReadAheadSize), ReadOutcome::Complete);
}

TEST_F(PushFileTest, TwentySixthSectionIsRefusedAndTheOthersStay) {
    std::vector<FixtureSection> sections;
    {
        PushFilePtr file = OpenWriter();
        for (int i = 0; i < 25; ++i) {
            std::string tag = "S" + std::to_string(i);
            sections.push_back({tag, {{static_cast<uint32_t>(i), PatternRow(i + 1, i)}}});
            ASSERT_EQ(file->CreateSection(tag.c_str()), 1);
            ASSERT_TRUE(WriteRow(*file, sections.back().rows[0].data, i));
            ASSERT_EQ(file->CloseSection(), 1);
        }
        EXPECT_EQ(file->CreateSection("S25"), 0);
        DWORD count = 0;
        ASSERT_EQ(file->GetSectionCount(count), 1);
        EXPECT_EQ(count, 25u);
        ASSERT_EQ(file->CloseFile(), 1);
    }
    EXPECT_EQ(ReadWholePushFile(path, sections), ReadOutcome::Complete);
}

TEST_F(PushFileTest, SectionsAreFoundWithoutRegardToCase) {
    ASSERT_TRUE(WriteWithLibrary(path, FixtureHeader{}, SampleSections()));
    PushFilePtr file = MakePushFile();
    ASSERT_EQ(file->OpenFile(path.c_str(), 0), 1);
    DWORD rows = 0;
    int notFound = 1;
    ASSERT_EQ(file->OpenSection("csld", rows, notFound), 1);
    EXPECT_EQ(notFound, 0);
    EXPECT_EQ(rows, 3u);

    // A missing tag leaves the current section as it was.
    ASSERT_EQ(file->OpenSection("CSSO", rows, notFound), 1);
    EXPECT_EQ(notFound, 1);
    EXPECT_EQ(rows, 0u);
    char tag[8];
    ASSERT_EQ(file->GetCurrentSectionTag(tag, sizeof(tag)), 1);
    EXPECT_STREQ(tag, "CSLD");
    unsigned char buffer[8];
    DWORD read = 0, type = 0;
    int end = 0;
    ASSERT_EQ(file->ReadNextRowFromSection(buffer, sizeof(buffer), read, type, end), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read), "a");
}

TEST_F(PushFileTest, VersionIsChosenByTheFirstBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        int opens;
        const char* message;  // expected in the logged error when it does not open
    };
    std::string v2 = BuildPushFile(FixtureVersion::V2, FixtureHeader{}, SampleSections()).bytes;
    std::string v3 = v2;
    v3[V2::kSchemaVersion] = 3;
    PutU16(v3, V2::kSchemaVersion + 2, 7);
    std::string v1 = BuildPushFile(FixtureVersion::V1, FixtureHeader{}, SampleSections()).bytes;
    const Case cases[] = {
        {"version 2", v2, 1, nullptr},
        {"version 1", v1, 1, nullptr},
        {"schema major 3", v3, 0, "Unsupported CvPF schema version for file'"},
        {"other magic", "XXXX" + v2.substr(4), 0, "Invalid CvPF format, invalid signature, '"},
        {"empty file", "", 0, "Invalid CvPF format, invalid signature, '"},
        {"magic only", "CvPF", 0, "version: 0.0.0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWholeFile(path, c.bytes);
        ClearLastError();
        PushFilePtr file = MakePushFile();
        EXPECT_EQ(file->OpenFile(path.c_str(), 0), c.opens);
        if (c.message) {
            EXPECT_NE(LastError().find(c.message), std::string::npos) << LastError();
        }
    }
    WriteWholeFile(path, v3);
    PushFilePtr file = MakePushFile();
    ClearLastError();
    EXPECT_EQ(file->OpenFile(path.c_str(), 0), 0);
    EXPECT_NE(LastError().find("Unsupported CvPF schema version for file'" + path + "', version: 3.0.7.0.0"),
              std::string::npos)
        << LastError();
}

TEST_F(PushFileTest, MissingFileIsNotCreatedByReading) {
    PushFilePtr file = MakePushFile();
    EXPECT_EQ(file->OpenFile(path.c_str(), 0), 0);
    EXPECT_NE(LastError().find("Failed to open file '" + path + "'"), std::string::npos) << LastError();
    EXPECT_EQ(SizeOnDisk(path), -1);
}

TEST_F(PushFileTest, InitializeCutsAnExistingFile) {
    WriteWholeFile(path, std::string(100000, 'x'));
    PushFilePtr file = MakePushFile();
    ASSERT_EQ(file->OpenFile(path.c_str(), 1), 1);
    EXPECT_EQ(SizeOnDisk(path), 100000) << "nothing changes before Initialize";
    ASSERT_EQ(file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, "SRV", "db", "REPO"), 1);
    EXPECT_EQ(SizeOnDisk(path), 2048);
    ASSERT_EQ(file->CloseFile(), 1);
    std::string bytes = ReadWholeFile(path);
    EXPECT_EQ(bytes.substr(0, 4), "CvPF");
    EXPECT_TRUE(AllZero(bytes, kDirectoryOffset, kFirstSectionOffset));
}

TEST_F(PushFileTest, RowLargerThanTheBufferFails) {
    FixtureSection section{"CSLD", {{1, PatternRow(300, 1)}}};
    ASSERT_TRUE(WriteWithLibrary(path, FixtureHeader{}, {section}));
    PushFilePtr file = MakePushFile();
    ASSERT_EQ(file->OpenFile(path.c_str(), 0), 1);
    DWORD rows = 0;
    int notFound = 0;
    ASSERT_EQ(file->OpenSection("CSLD", rows, notFound), 1);
    std::vector<unsigned char> buffer(300);
    DWORD read = 0, type = 0;
    int end = 0;
    ClearLastError();
    EXPECT_EQ(file->ReadNextRowFromSection(buffer.data(), 299, read, type, end), 0);
    EXPECT_EQ(LastError().rfind("Buffer too small to read row\n", 0), 0u) << LastError();
    EXPECT_EQ(end, 0);
    EXPECT_EQ(read, 0u);

    ASSERT_EQ(file->OpenSection("CSLD", rows, notFound), 1);
    ASSERT_EQ(file->ReadNextRowFromSection(buffer.data(), 300, read, type, end), 1);
    EXPECT_EQ(read, 300u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), read), section.rows[0].data);
}

TEST_F(PushFileTest, NameGettersNeedRoomForTheTerminator) {
    ASSERT_TRUE(WriteWithLibrary(path, FixtureHeader{}, {}));  // server name "AUDITED01", 9 characters
    PushFilePtr file = MakePushFile();
    ASSERT_EQ(file->OpenFile(path.c_str(), 0), 1);
    char buffer[16];
    std::memset(buffer, '#', sizeof(buffer));
    ClearLastError();
    EXPECT_EQ(file->GetSrcServerName(buffer, 9), 0);
    EXPECT_EQ(LastError(), "") << "a name that does not fit is a result, not an error";
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(file->GetSrcServerName(buffer, 10), 1);
    EXPECT_STREQ(buffer, "AUDITED01");
    EXPECT_EQ(file->GetSrcDatabaseName(buffer, 7), 0);  // "Payroll"
    EXPECT_EQ(file->GetSrcDatabaseName(buffer, 8), 1);
    EXPECT_EQ(file->GetDestRepositoryName(buffer, 9), 0);  // "REPO-EAST"
    EXPECT_EQ(file->GetDestRepositoryName(buffer, 10), 1);
}

TEST_F(PushFileTest, DeleteFileReportsWhetherTheFileWentAway) {
    {
        PushFilePtr file = OpenWriter();
        EXPECT_EQ(file->DeleteFile(), 1);
        EXPECT_EQ(SizeOnDisk(path), -1);
        EXPECT_EQ(file->GetFileName(), nullptr) << "no version object after DeleteFile";
        EXPECT_EQ(file->DeleteFile(), 0) << "nothing open";
    }
    {
        // The file is gone behind the writer's back: the deletion fails,
        // and the facade says so.
        PushFilePtr file = OpenWriter();
        ASSERT_EQ(unlink(path.c_str()), 0);
        ClearLastError();
        EXPECT_EQ(file->DeleteFile(), 0);
        EXPECT_NE(LastError().find(path), std::string::npos) << LastError();
        EXPECT_EQ(file->GetPathAndFileName(), nullptr);
    }
}

TEST_F(PushFileTest, WriterDestroyedWithoutCloseFileLeavesNoSections) {
    {
        PushFilePtr file = OpenWriter();
        ASSERT_EQ(file->CreateSection("CSLD"), 1);
        ASSERT_TRUE(WriteRow(*file, "row"));
        ASSERT_EQ(file->CloseSection(), 1);
    }
    std::string bytes = ReadWholeFile(path);
    EXPECT_EQ(U32At(bytes, V2::kSectionCount), 0u);
    EXPECT_EQ(U64At(bytes, V2::kAccumulatedSize), 856u);
    EXPECT_EQ(ReadWholePushFile(path, {{"CSLD", {}}}), ReadOutcome::SectionMissing);
}

TEST_F(PushFileTest, HeaderValuesSetAfterInitializeLastOnlyThroughCloseFile) {
    PushFilePtr file = OpenWriter();
    ASSERT_EQ(file->SetAgentVersion(4, 2, 1000, 2, 3), 1);
    SYSTEMTIME start = MakeTime(2004, 2, 29, 0, 0, 0, 0), end = MakeTime(2004, 3, 1, 23, 59, 59, 999);
    ASSERT_EQ(file->SetTimeRange(start, end), 1);
    ASSERT_EQ(file->SetUniqueIdRange("first", "last"), 1);
    std::string before = ReadWholeFile(path);
    EXPECT_EQ(U16At(before, V2::kStartTime), 0) << "Initialize wrote the header without the range";
    ASSERT_EQ(file->CloseFile(), 1);
    std::string after = ReadWholeFile(path);
    EXPECT_EQ(U16At(after, V2::kStartTime), 2004);
    EXPECT_EQ(U16At(after, V2::kEndTime + 14), 999);
    EXPECT_EQ(after.substr(V2::kSourceVersion, 8), std::string("\x04\x02\xE8\x03\x02\x00\x03\x00", 8));
    EXPECT_EQ(TextAt(after, V2::kFirstUniqueId, kUniqueIdSize), "first");
    EXPECT_EQ(TextAt(after, V2::kLastUniqueId, kUniqueIdSize), "last");
}

TEST_F(PushFileTest, FileNamesAreKept) {
    PushFilePtr file = OpenWriter();
    EXPECT_STREQ(file->GetPathAndFileName(), path.c_str());
    EXPECT_STREQ(file->GetFileName(), "push.cpf");
    int fd = -1;
    EXPECT_EQ(file->GetFileHandle(fd), 1);
    EXPECT_GE(fd, 0);
    LONGLONG size = 0;
    EXPECT_EQ(file->GetFileSize(size), 1);
    EXPECT_EQ(size, 2048);
}

// An archive or queue directory of the settings names its machine's disk
// with a drive letter: a push file there is written and read through that
// path as the file of the machine's disk.
TEST_F(PushFileTest, APathWithADriveLetterIsAFileOfTheMachinesDisk) {
    const std::string root = dir / "machine";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/drives").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/drives/C").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/drives/C/Archive").c_str(), 0700), 0);
    ScopedEnv machine("VANTREL_MACHINE_ROOT", root);
    const std::vector<FixtureSection> sections = SampleSections();
    ASSERT_TRUE(WriteWithLibrary("C:\\Archive\\push.cpf", FixtureHeader{}, sections));
    const std::string disk = root + "/drives/C/Archive/push.cpf";
    EXPECT_GT(SizeOnDisk(disk), 0);
    EXPECT_EQ(ReadWholePushFile("C:\\Archive\\push.cpf", sections, 1000), ReadOutcome::Complete);
    PushFilePtr file = MakePushFile();
    ASSERT_EQ(file->OpenFile("C:\\Archive\\push.cpf", 0), 1);
    EXPECT_STREQ(file->GetPathAndFileName(), disk.c_str());
    EXPECT_EQ(file->CloseFile(), 1);
}

// Each facade argument check logs "Invalid parameter(s)" and returns 0.
TEST_F(PushFileTest, FacadeRefusesBadArguments) {
    PushFilePtr file = OpenWriter();
    char buffer[64];
    unsigned char row[4] = {1, 2, 3, 4};
    DWORD count = 0, read = 0, type = 0;
    int flag = 0;
    const std::string tag32(32, 'T'), tag63(63, 'T');
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"OpenFile null", [&] { return file->OpenFile(nullptr, 0); }},
        {"OpenFile empty", [&] { return file->OpenFile("", 1); }},
        {"Initialize null server", [&] { return file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, nullptr, "d", "r"); }},
        {"Initialize null database", [&] { return file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, "s", nullptr, "r"); }},
        {"Initialize null repository", [&] { return file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, "s", "d", nullptr); }},
        {"SetUniqueIdRange null", [&] { return file->SetUniqueIdRange("a", nullptr); }},
        {"CreateSection null", [&] { return file->CreateSection(nullptr); }},
        {"CreateSection empty", [&] { return file->CreateSection(""); }},
        {"CreateSection 32 characters", [&] { return file->CreateSection(tag32.c_str()); }},
        {"CreateSection 63 characters", [&] { return file->CreateSection(tag63.c_str()); }},
        {"WriteRowToSection null", [&] { return file->WriteRowToSection(nullptr, 1, 4); }},
        {"WriteRowToSection empty", [&] { return file->WriteRowToSection(row, 1, 0); }},
        {"GetUniqueIdRange size 0", [&] { return file->GetUniqueIdRange(buffer, 0, buffer, 64); }},
        {"GetUniqueIdRange null", [&] { return file->GetUniqueIdRange(buffer, 64, nullptr, 64); }},
        {"GetSrcServerName size 0", [&] { return file->GetSrcServerName(buffer, 0); }},
        {"GetSrcDatabaseName null", [&] { return file->GetSrcDatabaseName(nullptr, 64); }},
        {"GetDestRepositoryName size 0", [&] { return file->GetDestRepositoryName(buffer, 0); }},
        {"OpenSection null", [&] { return file->OpenSection(nullptr, count, flag); }},
        {"ReadNextRowFromSection null", [&] { return file->ReadNextRowFromSection(nullptr, 4, read, type, flag); }},
        {"ReadNextRowFromSection size 0", [&] { return file->ReadNextRowFromSection(row, 0, read, type, flag); }},
        {"GetCurrentSectionTag size 0", [&] { return file->GetCurrentSectionTag(buffer, 0); }},
    };
    for (const Case& c : cases) {
        ClearLastError();
        EXPECT_EQ(c.call(), 0) << c.name;
        EXPECT_EQ(LastError().rfind("Invalid parameter(s)", 0), 0u) << c.name << ": " << LastError();
    }

    // The longest tag that fits the directory is written and found again.
    const std::string tag31(31, 'T');
    ASSERT_EQ(file->CreateSection(tag31.c_str()), 1);
    ASSERT_EQ(file->WriteRowToSection(row, 1, 4), 1);
    ASSERT_EQ(file->CloseSection(), 1);
    ASSERT_EQ(file->CloseFile(), 1);
    EXPECT_EQ(ReadWholePushFile(path, {{tag31, {{1, std::string("\x01\x02\x03\x04", 4)}}}}), ReadOutcome::Complete);
}

TEST_F(PushFileTest, NothingWorksWithoutAnOpenFile) {
    PushFilePtr file = MakePushFile();
    BYTE b = 0;
    WORD w = 0;
    DWORD d = 0;
    int i = 0;
    LONGLONG size = 5;
    char text[8];
    unsigned char row[1] = {0};
    SYSTEMTIME t{};
    EXPECT_EQ(file->CloseFile(), 0);
    EXPECT_EQ(file->DeleteFile(), 0);
    EXPECT_EQ(file->GetFileName(), nullptr);
    EXPECT_EQ(file->GetPathAndFileName(), nullptr);
    EXPECT_EQ(file->GetFileSize(size), 0);
    EXPECT_EQ(file->GetFileHandle(i), 0);
    EXPECT_EQ(file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, "s", "d", "r"), 0);
    EXPECT_EQ(file->SetAgentVersion(1, 1, 1, 1, 1), 0);
    EXPECT_EQ(file->SetTimeRange(t, t), 0);
    EXPECT_EQ(file->CreateSection("CSLD"), 0);
    EXPECT_EQ(file->WriteRowToSection(row, 1, 1), 0);
    EXPECT_EQ(file->CloseSection(), 0);
    EXPECT_EQ(file->GetSchemaVersion(b, b, w, w, w), 0);
    EXPECT_EQ(file->GetSectionCount(d), 0);
    EXPECT_EQ(file->GetSrcServerName(text, sizeof(text)), 0);
    EXPECT_EQ(file->OpenSection("CSLD", d, i), 0);
    EXPECT_EQ(file->ReadNextRowFromSection(row, 1, d, d, i), 0);
    EXPECT_EQ(file->GetCurrentSectionRow(), 0u);
    file->GetCurrentSectionOffset(size);
    EXPECT_EQ(size, 0);
}

// Names, identifiers and buffers that do not fit their fields are refused
// with a logged error instead of being copied past the field.
TEST_F(PushFileTest, TextThatDoesNotFitItsFieldIsRefused) {
    struct Case {
        const char* name;
        std::string server, database, repository;
        int result;
    };
    const Case cases[] = {
        {"longest names", std::string(259, 's'), std::string(127, 'd'), std::string(259, 'r'), 1},
        {"server of 260", std::string(260, 's'), "d", "r", 0},
        {"database of 128", "s", std::string(128, 'd'), "r", 0},
        {"repository of 260", "s", "d", std::string(260, 'r'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PushFilePtr file = MakePushFile();
        ASSERT_EQ(file->OpenFile(path.c_str(), 1), 1);
        ClearLastError();
        EXPECT_EQ(file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, c.server.c_str(),
                                   c.database.c_str(), c.repository.c_str()),
                  c.result);
        if (c.result) {
            EXPECT_EQ(LastError(), "");
            ASSERT_EQ(file->CloseFile(), 1);
            std::string bytes = ReadWholeFile(path);
            EXPECT_EQ(TextAt(bytes, V2::kSrcServer, kServerNameSize), c.server);
            EXPECT_EQ(TextAt(bytes, V2::kSrcDatabase, kDatabaseNameSize), c.database);
            EXPECT_EQ(TextAt(bytes, V2::kDestRepository, kRepositoryNameSize), c.repository);
        } else {
            EXPECT_NE(LastError().find("does not fit its field"), std::string::npos) << LastError();
        }
    }

    PushFilePtr file = OpenWriter();
    ClearLastError();
    EXPECT_EQ(file->SetUniqueIdRange(std::string(64, 'i').c_str(), "last"), 0);
    EXPECT_NE(LastError().find("does not fit its field"), std::string::npos);
    ASSERT_EQ(file->SetUniqueIdRange(std::string(63, 'i').c_str(), "last"), 1);
    char first[64], last[8];
    ClearLastError();
    EXPECT_EQ(file->GetUniqueIdRange(first, 63, last, sizeof(last)), 0);
    EXPECT_NE(LastError().find("Buffer too small"), std::string::npos) << LastError();
    EXPECT_EQ(file->GetUniqueIdRange(first, 64, last, 4), 0) << "\"last\" needs 5 bytes";
    ASSERT_EQ(file->GetUniqueIdRange(first, 64, last, 5), 1);
    EXPECT_EQ(std::string(first), std::string(63, 'i'));
    EXPECT_STREQ(last, "last");
}

// Calls out of order would put a section header among buffered rows or
// over the file header; they are refused.
TEST_F(PushFileTest, SectionCallsOutOfOrderAreRefused) {
    PushFilePtr file = OpenWriter();
    EXPECT_FALSE(WriteRow(*file, "orphan")) << "no section open";
    EXPECT_EQ(file->CloseSection(), 0) << "no section open";
    ASSERT_EQ(file->CreateSection("CSLD"), 1);
    ASSERT_TRUE(WriteRow(*file, "one"));
    EXPECT_EQ(file->CreateSection("CSLI"), 0) << "CSLD still open";
    ASSERT_EQ(file->CloseSection(), 1);
    EXPECT_EQ(file->CloseSection(), 0);
    ASSERT_EQ(file->CloseFile(), 1);
    EXPECT_EQ(ReadWholePushFile(path, {{"CSLD", {{5, "one"}}}}), ReadOutcome::Complete);
    std::string bytes = ReadWholeFile(path);
    EXPECT_EQ(U32At(bytes, V2::kSectionCount), 1u);
}

TEST_F(PushFileTest, ReaderWritesNothing) {
    ASSERT_TRUE(WriteWithLibrary(path, FixtureHeader{}, SampleSections()));
    std::string before = ReadWholeFile(path);
    PushFilePtr file = MakePushFile();
    ASSERT_EQ(file->OpenFile(path.c_str(), 0), 1);
    EXPECT_EQ(file->SetAgentVersion(9, 9, 9, 9, 9), 0) << "not open for writing";
    EXPECT_EQ(file->CreateSection("CSSO"), 0);
    EXPECT_EQ(file->CloseFile(), 1);
    EXPECT_EQ(ReadWholeFile(path), before);
}

TEST_F(PushFileTest, VersionOneIsOnlyRead) {
    FixtureFile v1 = BuildPushFile(FixtureVersion::V1, FixtureHeader{}, SampleSections());
    WriteWholeFile(path, v1.bytes);
    {
        CvPushFile_V_1_0 direct;
        EXPECT_EQ(direct.OpenFile(path.c_str(), 1), 0);
        EXPECT_NE(LastError().find("read only"), std::string::npos) << LastError();
    }
    PushFilePtr file = MakePushFile();
    ASSERT_EQ(file->OpenFile(path.c_str(), 0), 1);
    EXPECT_EQ(file->SetAgentVersion(9, 9, 9, 9, 9), 1) << "version 1 stores no source version";
    BYTE major = 0, minor = 0;
    WORD b1 = 0, b2 = 0, b3 = 0;
    ASSERT_EQ(file->GetSourceVersion(major, minor, b1, b2, b3), 1);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(file->CloseFile(), 1);
    EXPECT_EQ(ReadWholeFile(path), v1.bytes);
}

TEST_F(PushFileTest, PathLongerThanItsFieldIsRefused) {
    // A cut path would make DeleteFile remove another file.
    std::string deep = dir / std::string(120, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    deep += "/" + std::string(120, 'e');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    std::string longPath = deep + "/push.cpf";  // every component fits; the whole is over 259
    ASSERT_GE(longPath.size(), 260u);
    PushFilePtr file = MakePushFile();
    EXPECT_EQ(file->OpenFile(longPath.c_str(), 1), 0);
    EXPECT_NE(LastError().find("CreateFile() failed"), std::string::npos) << LastError();
    EXPECT_NE(LastError().find("Error 206"), std::string::npos) << LastError();
    EXPECT_EQ(SizeOnDisk(longPath), -1);
}

}  // namespace
