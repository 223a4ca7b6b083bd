#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Machine.h"

using namespace Platform::Machine;

namespace {
class LocalMachine {
public:
    LocalMachine() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-machine-XXXXXX").string();
        m_path = mkdtemp(pattern.data());
        setenv("VANTREL_MACHINE_ROOT", m_path.c_str(), 1);
        setenv("VANTREL_MACHINE_NAME", "HOSTA", 1);
    }
    ~LocalMachine() { std::filesystem::remove_all(m_path); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};
}  // namespace

TEST(MachineTest, MapLinesAndLookups) {
    LocalMachine local;
    {
        std::ofstream map(MapPath(local.path()));
        map << "# NAME ADDRESS ROOTDIR\n"
            << "\n"
            << "   \t\n"
            << "HOSTB 192.0.2.2 /srv/machines/host b  \r\n"
            << "HOSTC\t192.0.2.3\tmachines/c\n"
            << "BROKEN 192.0.2.4\n"
            << "  HOSTD 192.0.2.5 /srv/d\n";
    }
    std::vector<MachineEntry> entries;
    ASSERT_TRUE(ReadMap(local.path(), entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].root, "/srv/machines/host b");
    EXPECT_EQ(entries[1].root, local.path() + "/machines/c");
    EXPECT_EQ(entries[2].name, "HOSTD");

    const struct {
        const char* name;
        bool found;
        std::string root;
        const char* canonical;
    } cases[] = {
        {nullptr, true, local.path(), "HOSTA"},
        {"", true, local.path(), "HOSTA"},
        {".", true, local.path(), "HOSTA"},
        {"\\\\HOSTA", true, local.path(), "HOSTA"},
        {"hostb", true, "/srv/machines/host b", "HOSTB"},
        {"\\\\HostC", true, local.path() + "/machines/c", "HOSTC"},
        {"//HOSTD", true, "/srv/d", "HOSTD"},
        {"192.0.2.3", true, local.path() + "/machines/c", "HOSTC"},
        {"BROKEN", false, "", ""},
        {"HOSTX", false, "", ""},
    };
    for (const auto& c : cases) {
        MachineEntry machine;
        errno = 0;
        bool found = FindMachine(c.name, machine);
        EXPECT_EQ(found, c.found) << (c.name ? c.name : "(null)");
        if (found) {
            EXPECT_EQ(machine.root, c.root) << c.name;
            EXPECT_EQ(machine.name, c.canonical) << c.name;
        } else {
            EXPECT_EQ(errno, ENOENT);
        }
    }
    std::filesystem::remove(MapPath(local.path()));
    std::string root;
    EXPECT_FALSE(FindRoot("HOSTB", root));
    EXPECT_TRUE(FindRoot(nullptr, root));
    EXPECT_EQ(root, local.path());
}

TEST(MachineTest, EnvironmentExpansion) {
    setenv("VANTREL_X", "/opt/x", 1);
    setenv("VANTREL_EMPTY", "", 1);
    unsetenv("VANTREL_UNSET");
    const struct {
        std::u16string text;
        std::u16string expanded;
    } cases[] = {
        {u"%VANTREL_X%\\bin", u"/opt/x\\bin"},
        {u"a%VANTREL_X%b%VANTREL_X%c", u"a/opt/xb/opt/xc"},
        {u"%VANTREL_UNSET%", u"%VANTREL_UNSET%"},
        {u"%VANTREL_UNSET%VANTREL_X%", u"%VANTREL_UNSET/opt/x"},
        {u"[%VANTREL_EMPTY%]", u"[]"},
        {u"100%", u"100%"},
        {u"%%", u"%%"},
        {u"% %", u"% %"},
        {u"", u""},
    };
    for (const auto& c : cases) {
        char16_t buffer[64];
        uint32_t needed = ExpandEnvironmentStringsW(c.text.c_str(), buffer, 64);
        EXPECT_EQ(needed, c.expanded.size() + 1);
        EXPECT_EQ(std::u16string(buffer), c.expanded);
    }
    // Too small a buffer: the size needed, nothing written past the buffer.
    char16_t small[4] = {u'z', u'z', u'z', u'z'};
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%VANTREL_X%", small, 3), 7u);
    EXPECT_EQ(ExpandEnvironmentStringsW(u"x", nullptr, 0), 2u);
    errno = 0;
    EXPECT_EQ(ExpandEnvironmentStringsW(nullptr, small, 4), 0u);
    EXPECT_EQ(errno, EINVAL);
}

TEST(MachineTest, Utf8AndUtf16) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"abc", u"abc"},
        {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
    }
    const struct {
        const char* what;
        std::string bytes;
        std::u16string decoded;
    } damaged[] = {
        {"lone continuation", "\x80x", u"\ufffdx"},
        {"cut sequence", "\xe2\x82", u"\ufffd\ufffd"},
        {"overlong slash", "\xc0\xaf", u"\ufffd\ufffd"},
        {"surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
    };
    for (const auto& d : damaged) EXPECT_EQ(Utf8ToUtf16(d.bytes), d.decoded) << d.what;
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xd800')), "\xef\xbf\xbd");
}

// Names below a machine's drive are found as its file system finds them:
// an exact name first, else one that differs in case, else as given.
TEST(MachineTest, NamesAreFoundWithoutRegardToCase) {
    LocalMachine local;
    const std::string base = local.path() + "/drives/C";
    ASSERT_TRUE(MakeDirectories(base + "/Program Files/Corvane", 0700));
    ASSERT_TRUE(MakeDirectories(base + "/program files", 0700));
    std::ofstream(base + "/Program Files/Corvane/CvAudit.exe") << "x";
    const struct {
        const char* relative;
        std::string resolved;
    } cases[] = {
        {"/Program Files/Corvane/CvAudit.exe", "/Program Files/Corvane/CvAudit.exe"},
        {"/program files", "/program files"},
        {"/PROGRAM FILES/corvane/cvaudit.EXE", "/Program Files/Corvane/CvAudit.exe"},
        {"/PROGRAM FILES/CORVANE/New/Deeper", "/Program Files/Corvane/New/Deeper"},
        {"/Missing/PROGRAM FILES", "/Missing/PROGRAM FILES"},
        {"/PROGRAM FILES/corvane/", "/Program Files/Corvane/"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolveIgnoringCase(base, c.relative), base + c.resolved) << c.relative;
}

TEST(MachineTest, ComputerNameAndLocalNames) {
    LocalMachine local;
    setenv("VANTREL_MACHINE_NAME", "audit-host-number-one.example.com", 1);
    EXPECT_EQ(ComputerName(), "AUDIT-HOST-NUMB");
    EXPECT_TRUE(IsLocal("audit-host-numb"));
    EXPECT_TRUE(IsLocal("audit-host-number-one.example.com"));
    EXPECT_FALSE(IsLocal("AUDIT-HOST"));
    setenv("VANTREL_MACHINE_NAME", "HOSTA", 1);
}

// A file that a process holds open is in use (32); the machine's in-use
// list marks others with its own code; a file nobody holds is free.
TEST(MachineTest, FilesInUse) {
    LocalMachine local;
    std::string held = local.path() + "/held.dll";
    std::string marked = local.path() + "/marked.exe";
    std::string free = local.path() + "/free.txt";
    for (const std::string& f : {held, marked, free}) std::ofstream(f) << "x";
    EXPECT_EQ(FileInUseError(local.path(), free), 0u);
    // Opened by this process only: not in use by another.
    {
        std::ifstream mine(held);
        EXPECT_EQ(FileInUseError(local.path(), held), 0u);
    }
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(held.c_str(), O_RDONLY);
        char c = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(FileInUseError(local.path(), held), 32u);
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(FileInUseError(local.path(), held), 0u);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

    std::ofstream(InUseListPath(local.path())) << "# marks\n170 " << marked << "\nbad line\n0 " << free << "\n";
    EXPECT_EQ(FileInUseError(local.path(), marked), 170u);
    EXPECT_EQ(FileInUseError(local.path(), free), 0u);
}

TEST(MachineTest, ReadOnlySharesAndDeletesAtRestart) {
    LocalMachine local;
    EXPECT_FALSE(IsReadOnlyShare(local.path(), 'C'));
    std::ofstream(ReadOnlySharesPath(local.path())) << "# shares\n  d\nE\n";
    EXPECT_FALSE(IsReadOnlyShare(local.path(), 'C'));
    EXPECT_TRUE(IsReadOnlyShare(local.path(), 'D'));
    EXPECT_TRUE(IsReadOnlyShare(local.path(), 'e'));
    ASSERT_TRUE(ScheduleDeleteAtRestart(local.path(), "/a/b"));
    ASSERT_TRUE(ScheduleDeleteAtRestart(local.path(), "/c"));
    std::ifstream in(DeleteAtRestartPath(local.path()));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "/a/b\n/c\n");
}
