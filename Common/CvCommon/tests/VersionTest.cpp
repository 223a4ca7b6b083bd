#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../../../Platform/Version/VersionRecord.h"
#include "CvException.h"
#include "Logger.h"
#include "StringUtil.h"
#include "TestSupport.h"
#include "Version.h"
#include "Win32Error.h"

using Corvane::Version;

namespace {

const std::string kVersionInfo = std::string(VANTREL_BIN_DIR) + "/versioninfo";

std::string Narrow(const std::u16string& text) { return WideStringToTString(text); }
std::u16string Wide(const std::string& text) { return TStringToWideString(text); }

std::string Parts(const Version& v) {
    return std::to_string(v.GetMajor()) + "." + std::to_string(v.GetMinor()) + "." + std::to_string(v.GetBuild1()) +
           "." + std::to_string(v.GetBuild2()) + "." + std::to_string(v.GetBuild3());
}

Version Parsed(const char* text) {
    Version v;
    v.Set(text);
    return v;
}

std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void Patch(std::string& bytes, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<char>(value >> (8 * i));
}

// The failures quieten the debugger output that Win32::HandleError writes.
class VersionFileTest : public ::testing::Test {
protected:
    void SetUp() override { logger.SetDebugOutputThreshold(LogOff); }
    void TearDown() override { logger.SetDebugOutputThreshold(LogDebugInfo); }
    TempDir dir;
};

}  // namespace

TEST(VersionTest, ParsesDottedText) {
    struct Case {
        std::string text;
        const char* parts;  // null: the text is refused
    };
    const Case cases[] = {
        {"2.3.0.0.0", "2.3.0.0.0"},
        {"1.2.3.4", nullptr},
        {"1.2.3.4.5.6", "1.2.3.4.5"},
        {"256.1.0.0.0", "0.1.0.0.0"},
        {"1.2.70000.0.0", "1.2.4464.0.0"},
        {"1.2.3.4." + std::string(54, '0') + "5", "1.2.3.4.5"},     // 63 characters
        {"1.2.3.4." + std::string(55, '0') + "5", nullptr},         // 64 characters
        {" 7.+8.\t9x.-1.12abc", "7.8.9.65535.12"},
        {"-1.-1.0.0.0", "255.255.0.0.0"},
        {"99999999999.0.0.0.99999999999", "255.0.0.0.65535"},  // the runtime stops at INT_MAX
        {"-99999999999.0.0.0.0", "0.0.0.0.0"},                 // and at INT_MIN
        {"....", "0.0.0.0.0"},
        {"a.b.c.d.e", "0.0.0.0.0"},
        {"", nullptr},
        {"1..2", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        for (bool wide : {true, false}) {
            Version v;
            v.Set(9, 9, 9, 9, 9);
            auto set = [&] {
                if (wide) v.Set(Wide(c.text).c_str());
                else v.Set(c.text.c_str());
            };
            if (!c.parts) {
                EXPECT_THROW(set(), CvAppException);
                EXPECT_EQ(Parts(v), "9.9.9.9.9") << "the old value stays";
            } else {
                EXPECT_NO_THROW(set());
                EXPECT_EQ(Parts(v), c.parts);
            }
        }
    }
}

TEST(VersionTest, RefusedTextIsNamedInTheMessage) {
    Version v;
    try {
        v.Set(u"1.2.3.4");
        FAIL() << "no exception";
    } catch (const CvAppException& e) {
        EXPECT_STREQ(e.GetMessage(), "Invalid version string,'1.2.3.4'.");
        EXPECT_NE(std::string(e.GetFile()).find("Version.cpp"), std::string::npos);
        EXPECT_GT(e.GetLine(), 0);
    }
    // A narrow text that is too long is refused before it is widened.
    const std::string longText(70, '1');
    try {
        v.Set(longText.c_str());
        FAIL() << "no exception";
    } catch (const CvAppException& e) {
        EXPECT_EQ(std::string(e.GetMessage()), "Invalid version string,'" + longText + "'.");
    }
}

TEST(VersionTest, PacksThePartsIntoOneNumber) {
    Version v;
    v.Set(0x12, 0x34, 0x5678, 0x9abc, 0xdef0);
    EXPECT_EQ(v.GetValue(), 0x123456789abcdef0ull);
    EXPECT_EQ(v.GetMajor(), 0x12);
    EXPECT_EQ(v.GetMinor(), 0x34);
    EXPECT_EQ(v.GetBuild1(), 0x5678);
    EXPECT_EQ(v.GetBuild2(), 0x9abc);
    EXPECT_EQ(v.GetBuild3(), 0xdef0);
    EXPECT_EQ(Parsed("2.3.0.0.0").GetValue(), 0x0203000000000000ull);

    Version back;
    back.Set(v.ToString().c_str());
    EXPECT_EQ(back, v);
}

TEST(VersionTest, TextForms) {
    struct Case {
        unsigned char major, minor;
        unsigned short build1, build2, build3;
        const char *text, *protocol, *build;
    };
    const Case cases[] = {
        {2, 3, 0, 0, 0, "2.3.0.0.0", "2.3", "0"},
        {1, 2, 12, 34, 56, "1.2.12.34.56", "1.2", "12.34.56"},
        {1, 2, 12, 34, 0, "1.2.12.34.0", "1.2", "12.34"},
        {1, 2, 12, 0, 0, "1.2.12.0.0", "1.2", "12"},
        {1, 2, 12, 0, 56, "1.2.12.0.56", "1.2", "12.0.56"},
        {255, 255, 65535, 65535, 65535, "255.255.65535.65535.65535", "255.255", "65535.65535.65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Version v;
        v.Set(c.major, c.minor, c.build1, c.build2, c.build3);
        EXPECT_EQ(Narrow(v.ToString()), c.text);
        EXPECT_EQ(Narrow(v.GetProtocolVersion()), c.protocol);
        EXPECT_EQ(Narrow(v.GetBuildNumber()), c.build);
    }
}

TEST(VersionTest, NewerVersionsAreGreater) {
    struct Case {
        const char *older, *newer;
    };
    const Case cases[] = {
        {"2.3.0.0.1", "2.3.0.1.0"},
        {"1.255.65535.65535.65535", "2.0.0.0.0"},
        {"2.3.9.9.9", "2.4.0.0.0"},
        {"0.0.0.65535.65535", "0.0.1.0.0"},
        {"0.0.0.0.0", "0.0.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.older) + " < " + c.newer);
        Version older = Parsed(c.older), newer = Parsed(c.newer);
        EXPECT_LT(older.GetValue(), newer.GetValue());
        EXPECT_TRUE(older < newer);
        EXPECT_FALSE(newer < older);
        EXPECT_NE(older, newer);
    }
    EXPECT_EQ(Parsed("2.3.0.0.0"), Parsed("2.3.0.0.0"));
}

TEST_F(VersionFileTest, ReadsTheVersionOfABuiltProgram) {
    std::string embedded = RunCommand(kVersionInfo + " --embedded");
    ASSERT_FALSE(embedded.empty()) << "run " << kVersionInfo;
    Version v;
    v.FromFile(Wide(kVersionInfo).c_str());
    EXPECT_EQ(Narrow(v.ToString()) + "\n", embedded);

    // Backslashes reach the disk as slashes.
    std::string backslashed = kVersionInfo;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    Version same;
    same.FromFile(Wide(backslashed).c_str());
    EXPECT_EQ(same, v);
}

TEST_F(VersionFileTest, FilesWithoutAVersionThrow) {
    const std::string program = ReadWholeFile(kVersionInfo);
    ASSERT_GT(program.size(), sizeof(Elf64_Ehdr));
    std::istringstream located(RunCommand(kVersionInfo + " --locate " + kVersionInfo));
    size_t recordOffset = 0, recordSize = 0;
    ASSERT_TRUE(located >> recordOffset >> recordSize);
    ASSERT_GE(recordSize, sizeof(VantrelVersionRecord));

    std::string noNames = program;
    Patch(noNames, offsetof(Elf64_Ehdr, e_shstrndx), SHN_UNDEF, 2);
    std::string badMagic = program;
    badMagic.at(recordOffset + 1) ^= 0x20;
    std::string shortRecord = program;
    Patch(shortRecord, recordOffset + offsetof(VantrelVersionRecord, recordSize), 16, 4);
    std::string cut = program.substr(0, program.size() / 2);
    WriteBytes(dir / "no-names", noNames);
    WriteBytes(dir / "bad-magic", badMagic);
    WriteBytes(dir / "short-record", shortRecord);
    WriteBytes(dir / "cut", cut);
    WriteBytes(dir / "text", "not a program\n");
    WriteBytes(dir / "empty", "");

    struct Case {
        std::string path;
        DWORD code;  // 0: CvAppException
    };
    const Case cases[] = {
        {dir / "missing", ERROR_FILE_NOT_FOUND},
        {dir.path(), ERROR_ACCESS_DENIED},
        {dir / "text", 193},
        {dir / "empty", 193},
        {dir / "cut", 193},
        {dir / "no-names", 1813},
        {dir / "bad-magic", ERROR_INVALID_DATA},
        {dir / "short-record", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Version v;
        v.Set(9, 9, 9, 9, 9);
        if (c.code == 0) {
            try {
                v.FromFile(Wide(c.path).c_str());
                ADD_FAILURE() << "no exception";
            } catch (const CvAppException& e) {
                EXPECT_STREQ(e.GetMessage(), "Version information not available in file");
            }
        } else {
            try {
                v.FromFile(Wide(c.path).c_str());
                ADD_FAILURE() << "no exception";
            } catch (const Win32::Exception& e) {
                EXPECT_EQ(e.GetCode(), c.code);
                EXPECT_EQ(GetLastError(), c.code);
            }
        }
        EXPECT_EQ(Parts(v), "9.9.9.9.9") << "the old value stays";
    }
}

TEST_F(VersionFileTest, ModulesAreReadFromTheirFiles) {
    // The program itself, whether or not its build gave it a record.
    Version fromModule, fromFile;
    DWORD moduleCode = 0, fileCode = 0;
    try {
        fromModule.FromModule(nullptr);
    } catch (const Win32::Exception& e) {
        moduleCode = e.GetCode();
    }
    try {
        fromFile.FromFile(Wide(std::filesystem::read_symlink("/proc/self/exe").string()).c_str());
    } catch (const Win32::Exception& e) {
        fileCode = e.GetCode();
    }
    EXPECT_EQ(moduleCode, fileCode);
    EXPECT_EQ(fromModule, fromFile);

    int onStack = 0;
    Version v;
    try {
        v.FromModule(&onStack);
        ADD_FAILURE() << "no exception";
    } catch (const Win32::Exception& e) {
        EXPECT_EQ(e.GetCode(), ERROR_MOD_NOT_FOUND);
    }
}
