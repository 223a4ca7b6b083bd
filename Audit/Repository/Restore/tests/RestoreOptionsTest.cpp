// CvRestore's command line: what each mode needs, the two forms of a value,
// and the messages of each refusal.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "RestoreOptions.h"

namespace {

// argv as the program gets it: writable texts.
class Arguments {
public:
    // The braces of a test go through the vector constructor, so the texts and pointers are built
    // in one place only.
    Arguments(std::initializer_list<std::string> texts) : Arguments(std::vector<std::string>(texts)) {}
    explicit Arguments(const std::vector<std::string>& texts) {
        for (const std::string& text : texts) m_storage.emplace_back(text.begin(), text.end());
        for (auto& text : m_storage) {
            // The zero is appended before data() is taken, because push_back may reallocate the
            // text and leave an earlier pointer dangling.
            text.push_back('\0');
            m_argv.push_back(text.data());
        }
    }
    // Counts the program name too. The pointer array has no closing null entry, so this count is
    // the only mark of its end.
    int argc() const { return static_cast<int>(m_argv.size()); }
    char** argv() { return m_argv.data(); }
    // Indexes are those of argv, with 0 for the program name. The text stops at the first zero, so
    // a wiped argument reads as empty whatever follows; Raw gives every byte, terminator included.
    std::string At(size_t i) const { return std::string(m_storage[i].data()); }
    const std::vector<char>& Raw(size_t i) const { return m_storage[i]; }

private:
    // m_argv points into these texts, so they must not grow or be replaced after construction. The
    // object is passed by reference for the same reason: the pointers of a copy would still lead
    // to the original's texts.
    std::vector<std::vector<char>> m_storage;
    std::vector<char*> m_argv;
};

// What the parser printed on standard output, and its result.
struct Parsed {
    bool ok;
    std::string printed;
};

// Takes the arguments by plain reference because the parser may overwrite them. The first flush
// keeps text buffered earlier out of the capture, the second brings the parser's own buffered
// output into it. Each capture must be ended by GetCapturedStdout before another one starts.
Parsed Parse(Arguments& arguments, RestoreOptions& options) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    bool ok = ParseRestoreOptions(arguments.argc(), arguments.argv(), options);
    std::fflush(stdout);
    return {ok, testing::internal::GetCapturedStdout()};
}

const char* kUsageStart = "Usage: cvrestore.exe [/List|/Restore]";

// Every value is an argument of its own here. The start is a date alone and the end carries a
// time, so both shapes are accepted, and a line that parses prints nothing.
TEST(RestoreOptions, ListNeedsTheSourceOptionsOnly) {
    Arguments arguments{"cvrestore", "/List", "/SrcRepServer", "SRV\\I", "/SrcRepDB", "db1", "/StartTime",
                        "2004-01-01", "/EndTime", "2004-02-01 00:00:00"};
    RestoreOptions options;
    Parsed parsed = Parse(arguments, options);
    // Stops the test here, since the fields checked below mean nothing after a refusal; the
    // printed text then tells why.
    ASSERT_TRUE(parsed.ok) << parsed.printed;
    EXPECT_EQ(parsed.printed, "");
    EXPECT_TRUE(options.list);
    EXPECT_FALSE(options.restore);
    EXPECT_EQ(options.srcServer, "SRV\\I");
    EXPECT_EQ(options.srcDatabase, "db1");
    EXPECT_EQ(options.start.wYear, 2004);
    EXPECT_EQ(options.start.wMonth, 1);
    EXPECT_EQ(options.end.wMonth, 2);
    EXPECT_EQ(options.end.wHour, 0);
}

// A complete command line with every value attached has fewer arguments
// than the old count asked for; it is complete all the same.
TEST(RestoreOptions, AttachedValuesInAnyLetterCaseAreAccepted) {
    // Six arguments stand for what takes ten with separate values. One value follows its option
    // after a blank inside the same argument, and the blank must not become part of it: "/SRCREPDB
    // db1" gives "db1".
    Arguments arguments{"cvrestore", "/list", "/srcrepserverSRV", "/SRCREPDB db1", "/starttime2004-01-31",
                        "/EndTime2004-02-01 10:11:12.345"};
    RestoreOptions options;
    Parsed parsed = Parse(arguments, options);
    ASSERT_TRUE(parsed.ok) << parsed.printed;
    EXPECT_EQ(options.srcServer, "SRV");
    EXPECT_EQ(options.srcDatabase, "db1");
    EXPECT_EQ(options.start.wDay, 31);
    EXPECT_EQ(options.end.wHour, 10);
    EXPECT_EQ(options.end.wMinute, 11);
    EXPECT_EQ(options.end.wSecond, 12);
    // The fraction is read as milliseconds: ".345" gives 345.
    EXPECT_EQ(options.end.wMilliseconds, 345);
}

// Uses a password with a blank inside, which must arrive whole as "pa ss" and set the flag that it
// came from the command line.
TEST(RestoreOptions, RestoreAlsoNeedsTheDestinationAndTakesLoginAndPassword) {
    Arguments arguments{"cvrestore", "/Restore", "/SrcRepServer", "SRV", "/SrcRepDB", "db1", "/StartTime",
                        "2004-01-01", "/EndTime", "2004-02-01", "/DestServer", "DST\\I", "/DestDB", "ghost",
                        "/DestLogin", "sa", "/DestPwd", "pa ss"};
    RestoreOptions options;
    Parsed parsed = Parse(arguments, options);
    ASSERT_TRUE(parsed.ok) << parsed.printed;
    EXPECT_TRUE(options.restore);
    EXPECT_EQ(options.destServer, "DST\\I");
    EXPECT_EQ(options.destDatabase, "ghost");
    EXPECT_EQ(options.destLogin, "sa");
    EXPECT_EQ(options.destPassword, "pa ss");
    EXPECT_TRUE(options.passwordOnCommandLine);
}

// Login and password are optional even for a restore: the line is accepted, both stay empty and
// the flag for a password on the command line stays false.
TEST(RestoreOptions, MissingLoginAndPasswordAreEmpty) {
    Arguments arguments{"cvrestore", "/Restore", "/SrcRepServer", "SRV", "/SrcRepDB", "db1", "/StartTime",
                        "2004-01-01", "/EndTime", "2004-02-01", "/DestServer", "DST", "/DestDB", "ghost"};
    RestoreOptions options;
    ASSERT_TRUE(Parse(arguments, options).ok);
    EXPECT_EQ(options.destLogin, "");
    EXPECT_EQ(options.destPassword, "");
    EXPECT_FALSE(options.passwordOnCommandLine);
}

// The password is overwritten where the process list shows it, in both
// forms, whether or not the rest of the line is right.
TEST(RestoreOptions, ThePasswordIsWipedFromTheArguments) {
    {
        // The source options are missing, so the parse fails, and the wipe has to happen on that
        // path too. The password is argument 3, after the program name, the mode and the option.
        Arguments arguments{"cvrestore", "/Restore", "/DestPwd", "hunter2"};
        RestoreOptions options;
        EXPECT_FALSE(Parse(arguments, options).ok);
        EXPECT_EQ(arguments.At(3), "");
        // The check above would pass with just the first byte cleared, leaving "unter2" behind it.
        // This one looks at all eight bytes, the seven of the password and the terminator.
        for (char c : arguments.Raw(3)) EXPECT_EQ(c, '\0');
    }
    {
        // In the attached form only the part after the option's name is cleared, so
        // "/DestPwdhunter2" still reads as "/DestPwd". The parse result is not looked at.
        Arguments arguments{"cvrestore", "/List", "/DestPwdhunter2"};
        RestoreOptions options;
        Parse(arguments, options);
        EXPECT_EQ(arguments.At(2), "/DestPwd");
    }
}

TEST(RestoreOptions, RefusalsPrintTheirMessageAndTheUsage) {
    // Holds neither program name nor mode, so that the cases can put either mode, or none, in
    // front.
    const std::vector<std::string> source = {"/SrcRepServer", "SRV", "/SrcRepDB", "db1", "/StartTime", "2004-01-01",
                                             "/EndTime", "2004-02-01"};
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* message;
    };
    // Builds a whole command line: the program name, then head, then tail. With listAll as head
    // and "/Restore" as tail that makes 1 + 9 + 1 = 11 arguments.
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
        std::vector<std::string> all = {"cvrestore"};
        all.insert(all.end(), head.begin(), head.end());
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    std::vector<std::string> listAll = source;
    // Makes a complete list command. Cases that append "/Restore" to it therefore carry both
    // modes, and what is left to refuse is the destination.
    listAll.insert(listAll.begin(), "/List");
    // The cases also fix the order of the checks: "/List" alone lacks four options, yet the server
    // must be the one reported. An option without a usable value is "Invalid", not "Missing", and
    // a following text that starts with a slash, such as "/x", does not count as a value.
    const std::vector<Case> cases = {
        {"no mode", with(source), "/List or /Restore must be chosen\n"},
        {"list alone", with({"/List"}), "Missing the /SrcRepServer parameter\n"},
        {"server that is an option", with({"/List", "/SrcRepServer", "/SrcRepDB", "db1"}),
         "Invalid /SrcRepServer parameter\n"},
        {"server last without value", with({"/List", "/SrcRepServer"}), "Invalid /SrcRepServer parameter\n"},
        {"no database", with({"/List", "/SrcRepServer", "SRV"}), "Missing the /SrcRepDB parameter\n"},
        {"database that is an option", with({"/List", "/SrcRepServer", "SRV", "/SrcRepDB", "/x"}),
         "Invalid /SrcRepDB parameter\n"},
        {"repository name", with(listAll, {"/SrcRepName", "x"}), "The /SrcRepName parameter is no longer supported.\n"},
        {"no start", with({"/List", "/SrcRepServer", "SRV", "/SrcRepDB", "db1"}), "Missing the /StartTime parameter\n"},
        {"start not a digit", with({"/List", "/SrcRepServer", "SRV", "/SrcRepDB", "db1", "/StartTime", "x2004-01-01"}),
         "Invalid /StartTime parameter\n"},
        {"start not a date", with({"/List", "/SrcRepServer", "SRV", "/SrcRepDB", "db1", "/StartTime", "2004"}),
         "Invalid /StartTime parameter\n"},
        {"no end", with({"/List", "/SrcRepServer", "SRV", "/SrcRepDB", "db1", "/StartTime", "2004-01-01"}),
         "Missing the /EndTime parameter\n"},
        {"end with a bad time", with({"/List", "/SrcRepServer", "SRV", "/SrcRepDB", "db1", "/StartTime", "2004-01-01",
                                      "/EndTime", "2004-01-02 10"}),
         "Invalid /EndTime parameter\n"},
        {"list and restore need the destination", with(listAll, {"/Restore"}), "Missing the /DestServer parameter\n"},
        {"destination server an option", with(listAll, {"/Restore", "/DestServer", "/DestDB", "x"}),
         "Invalid /DestServer parameter\n"},
        {"no destination database", with(listAll, {"/Restore", "/DestServer", "DST"}),
         "Missing the /DestDB parameter\n"},
        {"destination database an option", with(listAll, {"/Restore", "/DestServer", "DST", "/DestDB", "/y"}),
         "Invalid /DestDB parameter\n"},
        {"destination repository name", with(listAll, {"/Restore", "/DestServer", "DST", "/DestDB", "g", "/DestRepName", "r"}),
         "The /DestRepName parameter is no longer supported.\n"},
    };
    for (const Case& c : cases) {
        // Each case gets fresh arguments and options, so nothing the parser writes reaches the
        // table or the next case.
        Arguments arguments(c.arguments);
        RestoreOptions options;
        Parsed parsed = Parse(arguments, options);
        const bool ok = parsed.ok;
        const std::string& printed = parsed.printed;
        EXPECT_FALSE(ok) << c.name;
        // rfind with position 0 can match only at the start, so this is a prefix test: the message
        // must come before anything else printed. The usage may then stand anywhere in the output.
        EXPECT_EQ(printed.rfind(c.message, 0), 0u) << c.name << ": " << printed;
        EXPECT_NE(printed.find(kUsageStart), std::string::npos) << c.name;
    }
}

// With the program name alone the usage must be at the very start, so no refusal message comes
// before it, and the result is still false.
TEST(RestoreOptions, NoArgumentsPrintTheUsageOnly) {
    Arguments arguments{"cvrestore"};
    RestoreOptions options;
    Parsed parsed = Parse(arguments, options);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.printed.rfind(kUsageStart, 0), 0u) << parsed.printed;
}

}  // namespace
