#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
