/*
 * Checks Path in two ways: as pure text, and against real files and directories made in temporary
 * places. The text tests run tables of inputs through the constructors, the join operators and the
 * queries for name, parent and absoluteness. A second group follows a Windows-style path to its
 * place on disk through LocalDiskPath, with the machine root and machine name supplied by
 * environment variables. The fixture tests prepare a directory, call one Path method and compare
 * its result. Where a failure is expected, Win32Failure turns the exception into a code, and the
 * start of the message is compared as well.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "CvException.h"
#include "Logger.h"
#include "Machine.h"
#include "Path.h"
#include "StringUtil.h"
#include "TestSupport.h"
#include "Win32Error.h"

namespace {

// The case tables hold narrow literals. W turns them into UTF-16 for Path, and N and Text bring
// results back to narrow strings, which gtest prints legibly on a mismatch.
std::u16string W(const std::string& utf8) { return TStringToWideString(utf8); }
std::string N(const std::u16string& text) { return WideStringToTString(text); }
std::string Text(const Path& p) { return N(std::u16string(p)); }

// Binary mode and truncation make the file hold exactly the bytes given, so a test can reuse one
// file name for case after case. The stream is closed when the function returns, before a Path
// reads the file.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The thrown Win32::Exception's code and message; 0 when nothing is thrown.
DWORD Win32Failure(const std::function<void()>& call, std::string* message = nullptr) {
    // Exceptions of other types are not caught here and reach the test. The message is left as it
    // was when nothing is thrown.
    try {
        call();
    } catch (const Win32::Exception& e) {
        if (message) *message = e.GetMessage();
        return e.GetCode();
    }
    return 0;
}

// Gives the start of a message only. The tests compare it with rfind(text, 0) == 0, which can
// match at position 0 alone, and so leave the error text that follows unchecked.
std::string Expected(const std::string& operation, const std::string& path) {
    return "The following error occurred while attempting to " + operation + " '" + path + "'";
}

// File-system tests work in a fresh directory and keep the debugger output
// that Win32::HandleError writes for each expected failure quiet.
class PathFileTest : public ::testing::Test {
protected:
    void SetUp() override { logger.SetDebugOutputThreshold(LogOff); }
    // Sets a fixed threshold and does not remember an earlier one, so the logger leaves each of
    // these tests at LogDebugInfo whatever it had before.
    void TearDown() override { logger.SetDebugOutputThreshold(LogDebugInfo); }
    // The text passes through Path's constructor, which trims trailing separators: In("sub/") and
    // In("sub") hold the same text.
    Path In(const std::string& relative) const { return Path(dir / relative); }
    TempDir dir;
};

}  // namespace

// A run of trailing separators is trimmed as a whole, mixed or not, but a root keeps the first one
// of the run. So "C:\\dir\\/\\" loses all three, "C:\\/" ends as "C:\\", and "C:/" keeps its
// slash. Without the exception for roots, "C:\\" would become "C:", which is a different text to
// LocalDiskPath.
TEST(PathTest, ConstructionNormalises) {
    struct Case {
        const char* text;
        const char* normalised;
    };
    const Case cases[] = {
        {"C:\\", "C:\\"},
        {"C:\\\\", "C:\\"},
        {"C:/", "C:/"},
        {"C:\\/", "C:\\"},
        {"C:", "C:"},
        {"C:\\dir\\", "C:\\dir"},
        {"C:\\dir\\/\\", "C:\\dir"},
        {"\\\\", "\\"},
        {"//", "/"},
        {"/", "/"},
        {"dir//", "dir"},
        {"", ""},
        {"/var/lib/", "/var/lib"},
        {"\\\\srv\\share\\", "\\\\srv\\share"},
        {"a\\.\\..\\B", "a\\.\\..\\B"},  // no resolution, no case change
        {"x:\\", "x:\\"},
        {"ab:\\", "ab:"},                  // the colon is not at index 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The same text goes through four constructors, wide and narrow, pointer and string, which
        // must agree.
        EXPECT_EQ(Text(Path(W(c.text).c_str())), c.normalised);
        EXPECT_EQ(Text(Path(W(c.text))), c.normalised);
        EXPECT_EQ(Text(Path(c.text)), c.normalised);
        EXPECT_EQ(Text(Path(std::string(c.text))), c.normalised);
    }
    // Copies keep the text as it stands.
    Path unnormalised = Path(u"C:\\a") / u"b\\";
    // The source ends in a backslash because operator/ does not trim. A copy that normalised again
    // would give "C:\\a\\b" and fail below.
    Path copy(unnormalised);
    Path assigned;
    assigned = unnormalised;
    EXPECT_EQ(Text(copy), "C:\\a\\b\\");
    EXPECT_EQ(Text(assigned), "C:\\a\\b\\");
}

// Both forms put one backslash between parent and name and replace a separator the parent already
// ends with; an empty parent still gets the backslash. They differ in what follows: the
// constructor trims the joined text, operator/ leaves it. "dir" with an empty name first becomes
// "dir\\", which the constructor trims back to "dir".
TEST(PathTest, JoiningConstructorNormalisesAndSlashDoesNot) {
    struct Case {
        const char *parent, *name, *constructed, *slashed;
    };
    const Case cases[] = {
        {"C:\\a", "b\\", "C:\\a\\b", "C:\\a\\b\\"},
        {"", "x", "\\x", "\\x"},
        {"C:\\", "x", "C:\\x", "C:\\x"},
        {"C:/", "x", "C:\\x", "C:\\x"},  // the trailing slash becomes the backslash
        {"/", "etc", "\\etc", "\\etc"},
        {"dir", "", "dir", "dir\\"},
        {"a", "b/c", "a\\b/c", "a\\b/c"},
        {"C:\\a", "b//", "C:\\a\\b", "C:\\a\\b//"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.parent) + " + " + c.name);
        const Path parent(c.parent);
        EXPECT_EQ(Text(Path(parent, W(c.name).c_str())), c.constructed);
        EXPECT_EQ(Text(Path(parent, W(c.name))), c.constructed);
        EXPECT_EQ(Text(parent / W(c.name).c_str()), c.slashed);
        EXPECT_EQ(Text(parent / W(c.name)), c.slashed);
    }
    // The first /= leaves "dir\\sub/" with its slash. The second join turns that trailing slash
    // into its own backslash, so the result has one separator there and not two.
    Path chained(u"dir");
    Path& result = (chained /= u"sub/");
    // The returned reference must be the object itself, so that joins can be chained on it.
    EXPECT_EQ(&result, &chained);
    chained /= std::u16string(u"file");
    EXPECT_EQ(Text(chained), "dir\\sub\\file");
}

// The last separator of either kind divides the text: GetName gives what follows it, GetParent
// what precedes it. A root keeps its separator as a parent, so "C:\\dir" leads to "C:\\" and not
// to "C:". "C:\\" and "/" are their own parents, and the empty path stays empty, so a loop that
// climbs parents has to stop when the text no longer changes.
TEST(PathTest, NamesAndParents) {
    struct Case {
        Path path;
        const char *name, *parent;
    };
    const Case cases[] = {
        {Path(u"C:\\"), "", "C:\\"},
        {Path(u"C:\\dir"), "dir", "C:\\"},
        {Path(u"C:\\dir\\f.txt"), "f.txt", "C:\\dir"},
        {Path(u"file.txt"), "file.txt", ""},
        {Path(u"\\\\srv\\share"), "share", "\\\\srv"},
        {Path(u"\\\\srv"), "srv", "\\"},
        {Path(u"/var/lib/x"), "x", "/var/lib"},
        {Path(u"/var"), "var", "/"},
        {Path(u"/"), "", "/"},
        {Path(u"a\\b/c"), "c", "a\\b"},
        {Path(u"a") / u"b\\", "", "a\\b"},
        {Path(), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.path));
        EXPECT_EQ(N(c.path.GetName()), c.name);
        EXPECT_EQ(Text(c.path.GetParent()), c.parent);
    }
}

// The cases draw the line at an ASCII letter with a colon, or two equal separators followed by
// something. "C:dir" therefore counts as absolute, although Windows resolves it against the
// current directory of the drive. A single leading separator, a mixed pair such as "\\/s" and a
// non-ASCII letter before the colon do not count.
TEST(PathTest, AbsolutePaths) {
    struct Case {
        Path path;
        bool absolute;
    };
    const Case cases[] = {
        {Path(u"C:"), true},      {Path(u"C:dir"), true},         {Path(u"z:\\x"), true},
        {Path(u"\\dir"), false},  {Path(u"\\\\s"), true},         {Path(u"//s"), true},
        {Path() / u"\\", false},  // the two-character text of two backslashes
        {Path(u"1:\\"), false},   {Path(u"\u00e9:\\"), false},    {Path(u"dir"), false},
        {Path(), false},          {Path(u"\\/s"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.path));
        EXPECT_EQ(c.path.IsAbsolute(), c.absolute);
    }
}

TEST(PathTest, NarrowTextIsTheAnsiCodePage) {
    // Relies on UTF-8 being the ANSI code page during the test: the bytes c3 bc become the one
    // unit U+00FC, e2 82 ac becomes U+20AC, and converting back must restore the same bytes.
    const std::string utf8 = "C:\\D\xc3\xbcsseldorf\\\xe2\x82\xac.txt";
    Path p(utf8);
    EXPECT_EQ(std::u16string(p), u"C:\\D\u00fcsseldorf\\\u20ac.txt");
    EXPECT_EQ(std::string(p), utf8);
    EXPECT_EQ(LocalDiskPath(p), Platform::Machine::LocalRoot() + "/drives/C/D\xc3\xbcsseldorf/\xe2\x82\xac.txt");
}

// Drive letters and administrative shares are directories of a machine
// root; other paths keep their text with slashes.
TEST(PathTest, DrivesAndSharesMapToMachineRoots) {
    TempDir roots;
    // Makes this process the machine AUDITSRV with its root below roots. Locals are destroyed in
    // reverse order, so both ScopedEnv objects go before the directory they refer to.
    ScopedEnv root("VANTREL_MACHINE_ROOT", roots / "local");
    ScopedEnv name("VANTREL_MACHINE_NAME", "AUDITSRV");
    // The directory has to exist before machines.map is written into it, since an ofstream creates
    // no directories.
    ASSERT_EQ(mkdir((roots / "local").c_str(), 0700), 0);
    // A line of the map holds a machine name, an address and that machine's root directory. The
    // unnamed stream is destroyed at the end of the statement, so the file is complete before the
    // first lookup.
    std::ofstream(roots / "local/machines.map") << "REPOSRV 127.0.0.2 " << (roots / "repo") << "\n";
    struct Case {
        std::u16string path;
        std::string disk;
    } cases[] = {
        {u"C:\\Program Files\\Vantrel\\x.log", roots / "local/drives/C/Program Files/Vantrel/x.log"},
        {u"d:/data", roots / "local/drives/D/data"},
        {u"\\\\REPOSRV\\E$\\archive\\f.tmp", roots / "repo/drives/E/archive/f.tmp"},
        {u"\\\\auditsrv\\C$", roots / "local/drives/C"},
        {u"\\\\NOSUCH\\C$\\x", "//NOSUCH/C$/x"},
        {u"\\\\REPOSRV\\share\\x", "//REPOSRV/share/x"},
        {u"/var/tmp/a\\b", "/var/tmp/a/b"},
        {u"relative\\name", "relative/name"},
        {u"C:", "C:"},
    };
    // "d:/data" shows the drive letter turned to upper case, and E$ on REPOSRV becomes drives/E
    // below the root the map gives for it. The process's own name, in lower case here, leads back
    // to the local root. An unknown machine, a share that is not a drive's, and a bare "C:" match
    // no root and keep their text, with slashes for backslashes.
    for (const Case& c : cases) EXPECT_EQ(LocalDiskPath(c.path), c.disk) << c.disk;
}

// Below the drive, a machine's names are found without regard to case, as
// the system's file system finds them; new names keep the case given.
TEST(PathTest, DriveAndShareNamesAreFoundWithoutRegardToCase) {
    TempDir roots;
    ScopedEnv root("VANTREL_MACHINE_ROOT", roots / "local");
    ScopedEnv name("VANTREL_MACHINE_NAME", "AUDITSRV");
    ASSERT_EQ(mkdir((roots / "local").c_str(), 0700), 0);
    std::ofstream(roots / "local/machines.map") << "REPOSRV 127.0.0.2 " << (roots / "repo") << "\n";
    // These spellings on disk are the ones the lookups have to return. In the first case "PROGRAM
    // FILES\\corvane" is found as "Program Files/Corvane", while New.log does not exist and keeps
    // its own case.
    std::filesystem::create_directories(roots / "local/drives/C/Program Files/Corvane");
    std::filesystem::create_directories(roots / "repo/drives/C/WINNT/System32");
    // The last case runs out of existing names half-way: WinNT is found as WINNT, but there is no
    // Temp below it, so Temp and A are taken over as given.
    struct Case {
        std::u16string path;
        std::string disk;
    } cases[] = {
        {u"c:\\PROGRAM FILES\\corvane\\New.log", roots / "local/drives/C/Program Files/Corvane/New.log"},
        {u"\\\\reposrv\\c$\\winnt\\system32", roots / "repo/drives/C/WINNT/System32"},
        {u"\\\\REPOSRV\\C$\\WinNT\\Temp\\A", roots / "repo/drives/C/WINNT/Temp/A"},
    };
    for (const Case& c : cases) EXPECT_EQ(LocalDiskPath(c.path), c.disk) << c.disk;
}

TEST_F(PathFileTest, ExistenceTests) {
    WriteBytes(dir / "file.txt", "x");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    std::string backslashed = dir / "sub";
    // Replaces the separators of the whole path, including those of the temporary directory, so
    // the conversion back to slashes is tested at each level.
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    struct Case {
        Path path;
        bool exists, isFile, isDir;
    };
    // A missing parent and a file standing where a directory is needed ("file.txt/below") count as
    // absence and give false, not an exception.
    const Case cases[] = {
        {In("file.txt"), true, true, false},
        {In("sub"), true, false, true},
        {In("sub/"), true, false, true},
        {Path(backslashed), true, false, true},
        {Path(backslashed) / u"..\\file.txt", true, true, false},
        {In("missing"), false, false, false},
        {In("missing/deeper"), false, false, false},
        {In("file.txt/below"), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.path));
        EXPECT_EQ(c.path.Exists(), c.exists);
        EXPECT_EQ(c.path.IsFile(), c.isFile);
        EXPECT_EQ(c.path.IsDir(), c.isDir);
    }
}

TEST_F(PathFileTest, AttributeErrorsThrow) {
    // Two links that point at each other can never be resolved, and the system reports ELOOP for
    // them.
    ASSERT_EQ(symlink((dir / "loop-b").c_str(), (dir / "loop-a").c_str()), 0);
    ASSERT_EQ(symlink((dir / "loop-a").c_str(), (dir / "loop-b").c_str()), 0);
    struct Case {
        Path path;
        DWORD code;
    };
    // The 300-character name exceeds the 255 bytes that common Linux file systems allow for one
    // name. Neither failure tells whether the file exists, so the three queries have to throw:
    // answering false would pass an error off as absence.
    const Case cases[] = {
        {In(std::string(300, 'n')), ERROR_FILENAME_EXCED_RANGE},
        {In("loop-a"), Win32ErrorFromErrno(ELOOP)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.path));
        std::string message;
        EXPECT_EQ(Win32Failure([&] { c.path.IsFile(); }, &message), c.code);
        EXPECT_EQ(message.rfind(Expected("read file or directory attributes for", Text(c.path)), 0), 0u) << message;
        EXPECT_EQ(Win32Failure([&] { c.path.IsDir(); }), c.code);
        EXPECT_EQ(Win32Failure([&] { c.path.Exists(); }), c.code);
    }
}

TEST_F(PathFileTest, Sizes) {
    WriteBytes(dir / "five", "12345");
    WriteBytes(dir / "empty", "");
    {
        int fd = open((dir / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so the file takes hardly any disk space. 5 * 2^30
        // does not fit in 32 bits; a size cut to its lower half would come out as 1 * 2^30.
        ASSERT_EQ(ftruncate(fd, 5LL << 30), 0);
        close(fd);
    }
    EXPECT_EQ(In("five").GetSize(), 5u);
    EXPECT_EQ(In("empty").GetSize(), 0u);
    // A directory is reported with size 0 and is not an error.
    EXPECT_EQ(Path(dir.path()).GetSize(), 0u);
    EXPECT_EQ(In("sparse").GetSize(), 5ull << 30);

    std::string message;
    EXPECT_EQ(Win32Failure([&] { In("missing").GetSize(); }, &message), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(message.rfind(Expected("get size of file", dir / "missing"), 0), 0u) << message;
    // The system gives ENOENT both for a missing file and for a missing directory on the way to
    // it, so errno alone cannot separate this code from the one above.
    EXPECT_EQ(Win32Failure([&] { In("missing-dir/file").GetSize(); }), ERROR_PATH_NOT_FOUND);
}

TEST_F(PathFileTest, RemovingFiles) {
    WriteBytes(dir / "doomed", "x");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    // The result tells whether a file was deleted. A missing file, or a missing directory above
    // it, gives false; other failures throw.
    EXPECT_TRUE(In("doomed").RemoveFile());
    EXPECT_FALSE(In("doomed").Exists());
    EXPECT_FALSE(In("doomed").RemoveFile());
    EXPECT_FALSE(In("missing-dir/file").RemoveFile());
    std::string message;
    // A directory is refused with the code Win32's DeleteFile gives for one, and must still be
    // there afterwards.
    EXPECT_EQ(Win32Failure([&] { In("sub").RemoveFile(); }, &message), ERROR_ACCESS_DENIED);
    EXPECT_EQ(message.rfind(Expected("delete file", dir / "sub"), 0), 0u) << message;
    EXPECT_TRUE(In("sub").IsDir());
}

TEST_F(PathFileTest, CreatingDirectories) {
    WriteBytes(dir / "file", "x");
    EXPECT_TRUE(In("new").CreateDir());
    EXPECT_TRUE(In("new").IsDir());

    // The planted 99 makes the zero below meaningful: CreateDir itself has to clear the last error
    // when the directory already exists.
    SetLastError(99);
    EXPECT_FALSE(In("new").CreateDir());
    EXPECT_EQ(GetLastError(), 0u);

    std::string message;
    // An existing directory gives false, but a file of that name throws, because the caller would
    // not have a directory to use. The code also stays in GetLastError after the exception has
    // been caught.
    EXPECT_EQ(Win32Failure([&] { In("file").CreateDir(); }, &message), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(message.rfind(Expected("create directory", dir / "file"), 0), 0u) << message;
    // CreateDir makes a single level. Creating missing parents is left to EnsureDirExists.
    EXPECT_EQ(Win32Failure([&] { In("missing/new").CreateDir(); }), ERROR_PATH_NOT_FOUND);
}

TEST_F(PathFileTest, EnsuringDirectoriesCreatesMissingParents) {
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0700), 0);
    WriteBytes(dir / "file", "x");
    // Written the Windows way: the separators reach the disk as slashes.
    std::string backslashed = dir / "a\\b\\c";
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    Path deep(backslashed);
    // Only a exists at this point, so creation has to start in the middle of the path. The result
    // tells whether the directory had to be made: true now, false on the second call.
    EXPECT_TRUE(deep.EnsureDirExists());
    EXPECT_TRUE(In("a/b").IsDir());
    EXPECT_TRUE(In("a/b/c").IsDir());
    EXPECT_FALSE(deep.EnsureDirExists());

    std::string message;
    EXPECT_EQ(Win32Failure([&] { In("file").EnsureDirExists(); }, &message), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(message.rfind(Expected("create directory", dir / "file"), 0), 0u) << message;
    // A file on the way is met when its directory is to be created.
    EXPECT_EQ(Win32Failure([&] { In("file/sub").EnsureDirExists(); }), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(In("file/sub").Exists());
}

TEST_F(PathFileTest, EnsuringARelativeDirectory) {
    // The current directory belongs to the whole process and has to be restored for the tests that
    // follow. With these arguments getcwd allocates the buffer itself, hence the free below.
    char* previous = getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    bool single = false, nested = false;
    // The results are kept in variables and the exception is turned into a code, so a Win32
    // failure cannot skip the chdir back.
    DWORD code = Win32Failure([&] {
        single = Path(u"logs").EnsureDirExists();
        nested = Path(u"data\\x\\y").EnsureDirExists();
    });
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(single);
    EXPECT_TRUE(nested);
    // The directories must lie in dir, which was current during the calls, and not in the
    // directory restored since.
    EXPECT_TRUE(In("logs").IsDir());
    EXPECT_TRUE(In("data/x/y").IsDir());
    // The empty path is never a directory that can be made.
    EXPECT_EQ(Win32Failure([] { Path().EnsureDirExists(); }), ERROR_PATH_NOT_FOUND);
}

TEST_F(PathFileTest, ReadingBytes) {
    std::string withNuls(3000, '\0');
    // 7 and 256 share no factor, so the 3000 bytes run through all 256 values. A stop at a NUL or
    // a translation of CR and LF would change the result.
    for (size_t i = 0; i < withNuls.size(); ++i) withNuls[i] = static_cast<char>(i * 7);
    // The lengths cover nothing at all, exactly 1024 bytes and one more, where a loop that fills a
    // buffer can easily go wrong, and a file that is much larger.
    const std::string cases[] = {"", "abc", withNuls, std::string(1024, 'k'), std::string(1025, 'l'),
                                 std::string(200000, 'm')};
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        WriteBytes(dir / "bytes", bytes);
        EXPECT_EQ(In("bytes").ReadBytes(), bytes);
    }
    std::string message;
    EXPECT_EQ(Win32Failure([&] { In("missing").ReadBytes(); }, &message), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(message.rfind(Expected("read bytes from file", dir / "missing"), 0), 0u) << message;
    EXPECT_EQ(Win32Failure([&] { In("missing-dir/f").ReadText(0); }), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Win32Failure([&] { Path(dir.path()).ReadBytes(); }), ERROR_ACCESS_DENIED);
}

TEST_F(PathFileTest, ReadingText) {
    struct Case {
        const char* name;
        // Texts with NUL bytes are built with an explicit length, because a plain literal would
        // end at the first NUL.
        std::string bytes;
        // 0 lets a byte order mark choose the encoding, and falls back to the ANSI code page
        // without one. A given code page is used as it is, and a mark is then decoded like other
        // text: ef bb bf gives three characters in 1252.
        unsigned codePage;
        std::u16string text;
    };
    // A byte left over at the end of UTF-16 text becomes "?": ff fe 41 00 42 is the mark, the unit
    // 0041 and a lone 42, hence "A?". A big-endian mark reverses the pairs, so 20 ac is read as
    // U+20AC.
    const Case cases[] = {
        {"UTF-16LE mark and an odd byte", std::string("\xff\xfe\x41\x00\x42", 5), 0, u"A?"},
        {"UTF-16LE mark alone", "\xff\xfe", 0, u""},
        {"UTF-16LE text", std::string("\xff\xfe\xac\x20\x0a\x00", 6), 0, u"\u20ac\n"},
        {"UTF-16BE text", std::string("\xfe\xff\x20\xac\x00\x41", 6), 0, u"\u20acA"},
        {"UTF-16BE mark and an odd byte", std::string("\xfe\xff\x00\x41\x00", 5), 0, u"A?"},
        {"UTF-8 mark alone", "\xef\xbb\xbf", 0, u""},
        {"UTF-8 mark and text", "\xef\xbb\xbf\xc3\xa9t\xc3\xa9", 0, u"\u00e9t\u00e9"},
        {"UTF-8 mark read in code page 1252", "\xef\xbb\xbfx", 1252, u"\u00ef\u00bb\u00bfx"},
        {"UTF-8 mark read in code page 65001", "\xef\xbb\xbfx", 65001, u"\ufeffx"},
        {"UTF-16 mark read in code page 1252", "\xff\xfe", 1252, u"\u00ff\u00fe"},
        {"no mark, ANSI code page", "caf\xc3\xa9", 0, u"caf\u00e9"},
        {"no mark, code page 1252", "caf\xe9", 1252, u"caf\u00e9"},
        {"one byte", "A", 0, u"A"},
        {"two bytes of a UTF-8 mark", "\xef\xbb", 1252, u"\u00ef\u00bb"},
        {"empty", "", 0, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir / "text", c.bytes);
        EXPECT_EQ(In("text").ReadText(c.codePage), c.text);
    }
}

TEST_F(PathFileTest, ReadingLines) {
    using Lines = std::vector<std::u16string>;
    struct Case {
        const char* name;
        // Some literals are split before "b" because b is a hex digit and would otherwise be taken
        // into the escape in front of it.
        std::string bytes;  // UTF-8
        Lines lines, withEnds;
    };
    // CR, LF, U+0085 and U+2028 end a line, and an LF directly after an end belongs to that same
    // end. "a\n\nb" is thus two lines with no blank one between, while "a\n\rb" has an empty line.
    // Text after the last end counts as a line only if there is some, so "a\r\nb\n" gives two
    // lines and not three.
    const Case cases[] = {
        {"CR LF and LF", "a\r\nb\n", {u"a", u"b"}, {u"a\r\n", u"b\n"}},
        {"LF LF is one line end", "a\n\nb", {u"a", u"b"}, {u"a\n\n", u"b"}},
        {"LF CR is two", "a\n\rb", {u"a", u"", u"b"}, {u"a\n", u"\r", u"b"}},
        {"CR CR is two", "a\r\rb", {u"a", u"", u"b"}, {u"a\r", u"\r", u"b"}},
        {"empty file", "", {}, {}},
        {"one line end", "\n", {u""}, {u"\n"}},
        {"no line end", "last", {u"last"}, {u"last"}},
        {"an ellipsis is text", "wait\xe2\x80\xa6go\n", {u"wait\u2026go"}, {u"wait\u2026go\n"}},
        {"CR then an ellipsis", "a\r\xe2\x80\xa6" "b", {u"a", u"\u2026b"}, {u"a\r", u"\u2026b"}},
        {"line separator", "a\xe2\x80\xa8" "b", {u"a", u"b"}, {u"a\u2028", u"b"}},
        {"next line", "a\xc2\x85" "b", {u"a", u"b"}, {u"a\u0085", u"b"}},
        {"next line then LF", "a\xc2\x85\nb", {u"a", u"b"}, {u"a\u0085\n", u"b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir / "lines", c.bytes);
        // The stale entry shows that ReadLines replaces the contents and does not append, even
        // when the file is empty.
        Lines lines = {u"stale"};
        In("lines").ReadLines(lines, 0, false);
        EXPECT_EQ(lines, c.lines);
        lines = {u"stale"};
        In("lines").ReadLines(lines, 0, true);
        EXPECT_EQ(lines, c.withEnds);
    }
    // Lines of a UTF-16 file.
    WriteBytes(dir / "wide", std::string("\xff\xfex\0\r\0\n\0y\0", 10));
    Lines lines;
    // Line ends are looked for in the decoded text: the bytes 0d 00 0a 00 are two units that form
    // one line end.
    In("wide").ReadLines(lines, 0, false);
    EXPECT_EQ(lines, (Lines{u"x", u"y"}));
}

TEST_F(PathFileTest, UniqueFileNames) {
    struct Case {
        const char* name;
        std::vector<std::string> present;
        std::vector<std::string> presentDirs;
        const char* request;
        const char* created;
    };
    // The new name is the stem, a hyphen, the number with at least four digits, and the extension.
    // The number is one above the highest present: 7 and 42 give "report-0043.txt". Four digits
    // are a minimum, so 12345 is followed by 12346. A request without an extension also counts
    // names that have one, so "log-0009.txt" leads to "log-0010".
    const Case cases[] = {
        {"empty directory", {}, {}, "report.txt", "report-0001.txt"},
        {"one above the highest", {"report-0007.txt", "report-0042.txt"}, {}, "report.txt", "report-0043.txt"},
        {"no digits count as 0", {"report-x.txt"}, {}, "report.txt", "report-0001.txt"},
        {"five digits", {"report-12345.txt"}, {}, "report.txt", "report-12346.txt"},
        {"no extension", {}, {}, "log", "log-0001"},
        {"no extension matches any", {"log-0003", "log-0009.txt"}, {}, "log", "log-0010"},
        {"other names do not count", {"other-0009.txt", "report-0002.dat", "report.txt", "xreport-0005.txt"}, {},
         "report.txt", "report-0001.txt"},
        {"the last dot splits", {"archive.tar-0004.gz"}, {}, "archive.tar.gz", "archive.tar-0005.gz"},
        {"a directory counts", {}, {"report-0005.txt"}, "report.txt", "report-0006.txt"},
        // The highest number overflows to 0, which exists: the next attempt
        // moves on to 1.
        {"an existing name is skipped", {"report-4294967295.txt", "report-0000.txt"}, {}, "report.txt",
         "report-0001.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files left by an earlier case would raise the highest number, so each case has a
        // directory of its own.
        TempDir where;
        for (const std::string& f : c.present) WriteBytes(where / f, "old");
        for (const std::string& d : c.presentDirs) ASSERT_EQ(mkdir((where / d).c_str(), 0700), 0);
        Path directory(where.path());
        Path created = directory.GenerateUniqueFilename(W(c.request));
        EXPECT_EQ(Text(created), Text(directory / W(c.created)));
        // The call creates the file and does not just work out a name, so the name is taken from
        // then on.
        EXPECT_TRUE(created.IsFile());
        EXPECT_EQ(created.GetSize(), 0u);
        // The old contents show that no attempt opened an existing file for writing.
        for (const std::string& f : c.present) EXPECT_EQ(ReadWholeFile(where / f), "old") << f;
    }
}

TEST_F(PathFileTest, UniqueFileNameFailures) {
    // Every one of the 1000 attempts meets an existing name.
    WriteBytes(dir / "report-4294967295.txt", "");
    // With 4294967295 present the next number wraps to 0, so the attempts run from 0 to 999 and
    // meet these files one by one. report-1000.txt would be free; the check further down shows
    // that it was not reached.
    for (int i = 0; i < 1000; ++i) {
        char name[32];
        snprintf(name, sizeof name, "report-%04d.txt", i);
        WriteBytes(dir / name, "");
    }
    Path directory(dir.path());
    try {
        directory.GenerateUniqueFilename(u"report.txt");
        ADD_FAILURE() << "no exception";
    } catch (const CvAppException& e) {
        // The name in the message is joined as Path joins it, with a backslash after the
        // directory's text.
        EXPECT_EQ(std::string(e.GetMessage()), "failed to generate unique filename like '" + dir.path() +
                                                   "\\report.txt':  every attempted filename already existed");
    }
    EXPECT_FALSE(In("report-1000.txt").Exists());

    std::string message;
    EXPECT_EQ(Win32Failure([&] { In("missing").GenerateUniqueFilename(u"report.txt"); }, &message),
              ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(message.rfind(Expected("generate unique filename like", dir / "missing\\report.txt"), 0), 0u)
        << message;
}

TEST_F(PathFileTest, TwoProcessesNeverReceiveOneName) {
    constexpr int kEach = 300;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Milliseconds since the epoch, 300 ahead of now. Both commands receive the same moment, which
    // lets the processes begin together; run one after the other, they would hardly compete for a
    // name.
    const long long start = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + 300;
    const std::string command = std::string(VANTREL_BIN_DIR) + "/unique-names '" + dir.path() + "' " +
                                std::to_string(kEach) + " trace.trc " + std::to_string(start);
    FILE* first = popen(command.c_str(), "r");
    FILE* second = popen(command.c_str(), "r");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::vector<std::string> names;
    for (FILE* pipe : {first, second}) {
        char line[4096];
        while (fgets(line, sizeof line, pipe)) {
            std::string name(line);
            if (!name.empty() && name.back() == '\n') name.pop_back();
            names.push_back(name);
        }
    }
    // pclose waits for the process to end. 0 means that it exited normally with status 0, so the
    // directory is complete when it is read below.
    EXPECT_EQ(pclose(first), 0);
    EXPECT_EQ(pclose(second), 0);

    ASSERT_EQ(names.size(), 2u * kEach);
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size()) << "a name was handed out twice";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // The names printed carry a backslash after the directory, so the entry's name is put
        // together in the same way before the lookup.
        EXPECT_TRUE(distinct.count(dir.path() + "\\" + entry.path().filename().string())) << entry.path();
        ++files;
    }
    // Each file was found among the names, and there are as many files as distinct names, so each
    // name handed out also has its file.
    EXPECT_EQ(files, 2u * kEach);
}
