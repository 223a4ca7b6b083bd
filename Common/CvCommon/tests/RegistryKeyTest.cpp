/*
 * Tests RegistryKey against a registry kept below a temporary directory, which the fixture makes
 * known through environment variables. The fixture creates SOFTWARE\\Test and holds it open in
 * `test`; the tests add keys and values below it and read them back through the same or other
 * keys. Display names are compared as closely as data, because the error messages are built from
 * them. Thrown catches a failure and gives its code and text, which are compared with the
 * constants and with Expected. One test runs the vantrel-reg tool to restrict a key, and another
 * maps a second machine to a directory of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>
#include <sys/wait.h>

#include "CodePage.h"
#include "CvException.h"
#include "Logger.h"
#include "TestSupport.h"
#include "Win32/RegistryKey.h"
#include "Win32Error.h"

using Win32::RegistryKey;

namespace {

// The two literals are joined at compile time, so VANTREL_BIN_DIR has to be a macro that expands
// to a string literal.
const std::string kTool = VANTREL_BIN_DIR "/vantrel-reg";

// Every test has a machine of its own, HOSTA, with a fresh registry.
class RegistryKeyTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration: machine exists before root takes its
    // path. They are destroyed in reverse, so the key in `test` goes before the variables and the
    // directory.
    RegistryKeyTest() : root("VANTREL_MACHINE_ROOT", machine.path()), name("VANTREL_MACHINE_NAME", "HOSTA") {}
    void SetUp() override {
        test.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    }
    TempDir machine;
    ScopedEnv root;
    ScopedEnv name;
    RegistryKey test;
};

// Builds the complete message, ending for code 2 in "(error #2)". The bare numbers passed by the
// tests are the decimal values of the ERROR_ constants compared beside them.
std::string Expected(const std::string& operation, DWORD code) {
    return "The following error occurred while attempting to " + operation + ": " + GetErrorString(code) +
           " (error #" + std::to_string(code) + ")";
}

// Runs a callable that must throw Win32::Exception; gives its code and text.
template <typename F>
std::pair<DWORD, std::string> Thrown(F&& f) {
    try {
        f();
    } catch (const Win32::Exception& e) {
        return {e.GetCode(), e.GetMessage()};
    }
    // Code 0 makes a comparison with the expected error fail when the call did not throw.
    return {0, "nothing thrown"};
}

// The command goes through the shell, so key paths are passed in single quotes to keep their
// backslashes. -1 stands for a command that did not exit normally.
int RunTool(const std::string& args) {
    int status = std::system((kTool + " " + args).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(RegistryKeyTest, DisplayNamesOfRootsAndSubkeys) {
    const struct {
        HKEY root;
        const char16_t* name;
    } roots[] = {
        {HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT"},
        {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER"},
        {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE"},
        {HKEY_USERS, u"HKEY_USERS"},
        {HKEY_PERFORMANCE_DATA, u"HKEY_PERFORMANCE_DATA"},
        {HKEY_CURRENT_CONFIG, u"HKEY_CURRENT_CONFIG"},
        {HKEY_DYN_DATA, u"HKEY_DYN_DATA"},
        {HKEY_PERFORMANCE_TEXT, u"HKEY_PERFORMANCE_TEXT"},
        {HKEY_PERFORMANCE_NLSTEXT, u"HKEY_PERFORMANCE_NLSTEXT"},
        {reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000007u)), u"(unknown)"},
    };
    for (const auto& r : roots) EXPECT_EQ(RegistryKey(r.root).GetName(), r.name);
    // A key that holds nothing has an empty name, unlike a root handle without a known name, which
    // gives "(unknown)".
    EXPECT_TRUE(RegistryKey().GetName().empty());
    EXPECT_EQ(RegistryKey().GetHandle(), nullptr);

    RegistryKey x;
    x.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    // x is parent and target at once, so its old handle and name have to serve the call before
    // they are replaced. Opening Y below `opened` further down shows that it was created in the
    // right place.
    x.Create(x, u"Y", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    RegistryKey opened;
    opened.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", KEY_READ);
    EXPECT_EQ(opened.GetName(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\X");
    RegistryKey y;
    y.Open(opened, u"Y", KEY_READ);
    EXPECT_EQ(y.GetName(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\Y");
    RegistryKey duplicate;
    // A null subkey opens the same key once more: nothing is added to the name, but the handle is
    // a new one.
    duplicate.Open(y, nullptr, KEY_READ);
    EXPECT_EQ(duplicate.GetName(), y.GetName());
    EXPECT_NE(duplicate.GetHandle(), y.GetHandle());
    // A key reopened from itself takes its own old name as the parent's.
    opened.Open(opened, u"Y", KEY_READ);
    EXPECT_EQ(opened.GetName(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\Y");

    RegistryKey local;
    // A null machine name stands for the local machine. The name still gets the prefix
    // \\\\(local), and keys opened from this one inherit it, though they are the keys created
    // above.
    local.Connect(nullptr, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(local.GetName(), u"\\\\(local)\\HKEY_LOCAL_MACHINE");
    RegistryKey viaLocal;
    EXPECT_TRUE(viaLocal.OpenIfExists(local, u"SOFTWARE\\X\\Y", KEY_READ));
    EXPECT_EQ(viaLocal.GetName(), u"\\\\(local)\\HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\Y");
}

TEST_F(RegistryKeyTest, FailedOpenLeavesTheKeyAsItWas) {
    test.SetDWord("N", 42);
    RegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", KEY_READ);
    HKEY before = key.GetHandle();
    // The key is its own parent here, so Open may not close the old handle before the new one has
    // been obtained. Handle, name and a value read through the key are checked afterwards.
    auto [code, text] = Thrown([&] { key.Open(key, u"Missing", KEY_READ); });
    EXPECT_EQ(code, ERROR_FILE_NOT_FOUND);
    // The message names the path that was asked for, parent's name plus subkey, although the key
    // itself keeps its old name.
    EXPECT_EQ(text, Expected("open registry key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Missing\"", 2));
    EXPECT_EQ(key.GetHandle(), before);
    EXPECT_EQ(key.GetName(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test");
    EXPECT_EQ(key.QueryDWord(u"N"), 42u);

    EXPECT_FALSE(key.OpenIfExists(key, u"Missing", KEY_READ));
    EXPECT_EQ(key.GetHandle(), before);

    // A key that exists but refuses the access asked.
    RegistryKey locked;
    locked.Create(test, u"Locked", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    ASSERT_EQ(RunTool("protect 'HKLM\\SOFTWARE\\Test\\Locked' 0x2"), 0);
    // OpenIfExists gives false for a missing key only. Answering false here would make a refused
    // key look like an absent one.
    std::tie(code, text) = Thrown([&] { key.OpenIfExists(test, u"Locked", KEY_ALL_ACCESS); });
    EXPECT_EQ(code, ERROR_ACCESS_DENIED);
    EXPECT_EQ(text, Expected("open registry key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Locked\"", 5));
    EXPECT_EQ(key.GetName(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test");
    // With fewer rights asked the same key opens, so the failure above came from the access
    // requested.
    EXPECT_TRUE(key.OpenIfExists(test, u"Locked", KEY_QUERY_VALUE));

    // Create refuses a null subkey, which Open accepts as the parent itself.
    std::tie(code, text) = Thrown([&] { key.Create(test, nullptr, 0, KEY_ALL_ACCESS); });
    EXPECT_EQ(code, ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryKeyTest, CreateTellsNewFromExisting) {
    RegistryKey key;
    EXPECT_TRUE(key.Create(test, u"New", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS));
    EXPECT_EQ(key.GetName(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\New");
    key.SetDWord("V", 1);
    RegistryKey again;
    // Create opens a key that already exists and returns false. The value stored before must still
    // be readable, so the key is not emptied.
    EXPECT_FALSE(again.Create(test, u"New", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS));
    EXPECT_EQ(again.QueryDWord("V"), 1u);
}

TEST_F(RegistryKeyTest, QueryStringOfStoredForms) {
    // The stored length decides where the text ends, not a search for a NUL, and at most one
    // terminator is taken off. "ab" with two NULs is stored as four units and comes back as three,
    // the last one a NUL.
    const struct {
        const char* what;
        std::u16string stored;  // UTF-16 units exactly as stored
        DWORD extraByte;        // 1: one odd byte after the units
        std::u16string expected;
    } cases[] = {
        {"text with its terminator", std::u16string(u"abc\0", 4), 0, u"abc"},
        // The last character is dropped only when it is the terminator.
        {"text without a terminator", u"abc", 0, u"abc"},
        {"empty value", u"", 0, u""},
        {"only the terminator", std::u16string(1, u'\0'), 0, u""},
        {"odd byte after the terminator", std::u16string(u"ab\0", 3), 1, u"ab"},
        {"two terminators keep one", std::u16string(u"ab\0\0", 4), 0, std::u16string(u"ab\0", 3)},
        {"non-ASCII text", std::u16string(u"\u00e9t\u00e9\0", 4), 0, u"\u00e9t\u00e9"},
    };
    for (const auto& c : cases) {
        // Raw bytes allow forms that a string setter would not store. "ab" with its NUL takes 6
        // bytes, and the extra byte makes 7: the half unit is ignored, and the terminator before
        // it is still recognised and dropped.
        std::string bytes(reinterpret_cast<const char*>(c.stored.data()), c.stored.size() * 2);
        bytes.append(c.extraByte, 'x');
        test.SetValue(u"S", REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
        // Starts with other text, so a result of "" shows that the output was really assigned.
        std::u16string wide = u"untouched";
        EXPECT_TRUE(test.QueryString(u"S", &wide, true)) << c.what;
        EXPECT_EQ(wide, c.expected) << c.what;
        std::string narrow;
        EXPECT_TRUE(test.QueryString("S", &narrow, true)) << c.what;
        EXPECT_EQ(narrow, Utf16ToAnsi(c.expected)) << c.what;
    }
    // The narrow setters store the text with its terminator.
    test.SetString("Narrow", "xyz");
    DWORD type = 0, size = 0;
    // A null data pointer asks for type and size alone. Three characters and the terminator make
    // four units of two bytes, hence 8.
    EXPECT_TRUE(test.QueryValue(u"Narrow", &type, nullptr, &size));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(test.QueryString(u"Narrow", false), u"xyz");
    EXPECT_EQ(test.QueryString("Narrow", false), "xyz");
}

TEST_F(RegistryKeyTest, QueryStringOfOtherTypesAndMissingValues) {
    test.SetDWord("Number", 7);
    // The value exists but is not a string, so the code is ERROR_INVALID_DATA and not the one for
    // a missing value.
    auto [code, text] = Thrown([&] { test.QueryString(u"Number", true); });
    EXPECT_EQ(code, ERROR_INVALID_DATA);
    EXPECT_EQ(text, Expected("query the \"Number\" value in the registry key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\"", 13));
    std::tie(code, text) = Thrown([&] { test.QueryString("Number", true); });
    EXPECT_EQ(code, ERROR_INVALID_DATA);

    std::u16string wide = u"untouched";
    std::string narrow = "untouched";
    // The forms with an output argument answer false for a missing value and leave the output
    // alone, so a caller can set a default beforehand. The forms that return the value have no
    // such answer and throw, as the table below checks.
    EXPECT_FALSE(test.QueryString(u"Missing", &wide, true));
    EXPECT_FALSE(test.QueryString("Missing", &narrow, true));
    EXPECT_EQ(wide, u"untouched");
    EXPECT_EQ(narrow, "untouched");
    DWORD value = 99;
    EXPECT_FALSE(test.QueryDWord(u"Missing", &value));
    EXPECT_FALSE(test.QueryDWord("Missing", &value));
    EXPECT_EQ(value, 99u);

    // A null name means the key's default value, which the message shows as "(default)". The cast
    // in that case selects the narrow overload; a bare nullptr would fit the wide one equally
    // well.
    const struct {
        const char* what;
        std::function<void()> call;
        std::string operation;
    } missing[] = {
        {"wide string", [&] { test.QueryString(u"Missing", true); },
         "query the string value \"Missing\" in the registry key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\""},
        {"narrow string", [&] { test.QueryString("Missing", true); },
         "query the string value \"Missing\" in the registry key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\""},
        {"wide DWORD", [&] { test.QueryDWord(u"Missing"); },
         "query the DWORD value \"Missing\" in the registry key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\""},
        {"default DWORD", [&] { test.QueryDWord(static_cast<const char*>(nullptr)); },
         "query the DWORD value \"(default)\" in the registry key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\""},
    };
    for (const auto& m : missing) {
        auto [c, t] = Thrown(m.call);
        EXPECT_EQ(c, ERROR_FILE_NOT_FOUND) << m.what;
        EXPECT_EQ(t, Expected(m.operation, 2)) << m.what;
    }
}

TEST_F(RegistryKeyTest, ExpandStringResolvesReferencesOnlyWhenAsked) {
    ScopedEnv dir("VANTREL_TEST_DIR", "/opt/vantrel");
    ScopedEnv longValue("VANTREL_TEST_LONG", std::string(2000, 'L'));
    // The second variable is not set by this test. A reference that cannot be resolved has to stay
    // in the text as written, percent signs included.
    test.SetExpandString("Path", "%VANTREL_TEST_DIR%\\bin;%VANTREL_TEST_UNSET%");
    test.SetString("Plain", "%VANTREL_TEST_DIR%");
    // The stored text has 21 characters and expands to 2002.
    test.SetExpandString("Long", "<%VANTREL_TEST_LONG%>");
    EXPECT_EQ(test.QueryString(u"Path", true), u"/opt/vantrel\\bin;%VANTREL_TEST_UNSET%");
    EXPECT_EQ(test.QueryString("Path", true), "/opt/vantrel\\bin;%VANTREL_TEST_UNSET%");
    EXPECT_EQ(test.QueryString(u"Path", false), u"%VANTREL_TEST_DIR%\\bin;%VANTREL_TEST_UNSET%");
    // The flag has no effect on a plain string: the text is expanded only if the value was stored
    // as an expandable string.
    EXPECT_EQ(test.QueryString(u"Plain", true), u"%VANTREL_TEST_DIR%");
    // Longer than the first buffer (text + 512): the buffer grows.
    EXPECT_EQ(test.QueryString("Long", true), "<" + std::string(2000, 'L') + ">");
}

TEST_F(RegistryKeyTest, QueryDWordChecksSizeAndType) {
    test.SetDWord("N", 0x12345678);
    DWORD value = 0;
    EXPECT_TRUE(test.QueryDWord(u"N", &value));
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(test.QueryDWord("N"), 0x12345678u);

    test.SetString("Text", "ab");  // 6 bytes: more than the 4-byte field
    // This value is wrong in both size and type, and the code shows that size is reported first.
    auto [code, text] = Thrown([&] { test.QueryDWord(u"Text"); });
    EXPECT_EQ(code, ERROR_MORE_DATA);
    EXPECT_EQ(text, Expected("query the DWORD value \"Text\" in the registry key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\"",
                             234));
    // Four bytes fit the field, so here the type alone has to cause the refusal.
    DWORD four = 4;
    test.SetValue(u"Binary", REG_BINARY, &four, sizeof four);
    std::tie(code, text) = Thrown([&] { test.QueryDWord("Binary"); });
    EXPECT_EQ(code, ERROR_INVALID_DATA);
}

TEST_F(RegistryKeyTest, EnumerationOfValuesAndSubkeys) {
    RegistryKey values;
    values.Create(test, u"Values", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    // 63 characters still fit the name that EnumValue can return; the name of 64 added further
    // down does not.
    std::u16string longest(63, u'n');
    // The data are simply the first four bytes of the string object. Their content does not
    // matter, as name, type and size are what is compared.
    values.SetValue(longest.c_str(), REG_DWORD, &longest, 4);
    values.SetString("Second", "two");
    values.SetDWord("Third", 3);
    DWORD four = 4;
    values.SetValue(u"Four", REG_BINARY, &four, sizeof four);
    std::vector<std::u16string> names;
    std::vector<DWORD> types, sizes;
    std::u16string name;
    DWORD type = 0, size = 0;
    // EnumValue returns false past the last index, which ends the loop. The values come back in
    // the order in which they were written.
    for (DWORD i = 0; values.EnumValue(i, &name, &type, &size); ++i) {
        names.push_back(name);
        types.push_back(type);
        sizes.push_back(size);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{longest, u"Second", u"Third", u"Four"}));
    EXPECT_EQ(types, (std::vector<DWORD>{REG_DWORD, REG_SZ, REG_DWORD, REG_BINARY}));
    EXPECT_EQ(sizes, (std::vector<DWORD>{4, 8, 4, 4}));
    // Each output may be null when the caller does not need it.
    EXPECT_TRUE(values.EnumValue(0, nullptr, nullptr, nullptr));
    EXPECT_EQ(values.EnumDWord(2), 3u);

    // Index 4 is one past the four values. EnumDWord returns the number itself and cannot signal
    // the end as EnumValue does, so it throws.
    auto [code, text] = Thrown([&] { values.EnumDWord(4); });
    EXPECT_EQ(code, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(text, Expected("enumerate DWORD value #4 in registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Values", 259));
    // Four bytes of another type, and data larger than four bytes.
    std::tie(code, text) = Thrown([&] { values.EnumDWord(3); });
    EXPECT_EQ(code, ERROR_INVALID_DATA);
    std::tie(code, text) = Thrown([&] { values.EnumDWord(1); });
    EXPECT_EQ(code, ERROR_MORE_DATA);

    std::u16string tooLong(64, u'm');
    values.SetValue(tooLong.c_str(), REG_DWORD, &longest, 4);
    // The long name is the fifth value, at index 4. It is neither cut short nor skipped, so a loop
    // like the one above would leave with an exception here.
    std::tie(code, text) = Thrown([&] { values.EnumValue(4, &name, nullptr, nullptr); });
    EXPECT_EQ(code, ERROR_MORE_DATA);
    EXPECT_EQ(text, Expected("enumerate value #4 in registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Values", 234));

    // Created as b and then a, but enumerated below as a and then b: subkeys come in order of
    // name, unlike the values.
    for (const char16_t* sub : {u"b", u"a"}) {
        RegistryKey k;
        k.Create(values, sub, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    }
    std::string narrowName;
    // Starts at zero, so a non-zero upper half shows that the time was filled in.
    FILETIME written{0, 0};
    EXPECT_TRUE(values.EnumKey(0, &narrowName, &written));
    EXPECT_EQ(narrowName, "a");
    EXPECT_NE(written.dwHighDateTime, 0u);
    EXPECT_TRUE(values.EnumKey(1, &name, nullptr));
    EXPECT_EQ(name, u"b");
    EXPECT_FALSE(values.EnumKey(2, &name, nullptr));
    EXPECT_FALSE(values.EnumKey(2, &narrowName, nullptr));

    RegistryKey queryOnly;
    // This access does not include the right to list subkeys. EnumKey has to throw, since false
    // would mean that the key has none.
    queryOnly.Open(test, u"Values", KEY_QUERY_VALUE);
    std::tie(code, text) = Thrown([&] { queryOnly.EnumKey(0, &name, nullptr); });
    EXPECT_EQ(code, ERROR_ACCESS_DENIED);
    EXPECT_EQ(text, Expected("enumerate subkey #0 of registry key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Values\"", 5));
}

TEST_F(RegistryKeyTest, DeleteRefusesKeysWithSubkeys) {
    RegistryKey parent, child, valuesOnly;
    parent.Create(test, u"Parent", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    child.Create(parent, u"Child", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    valuesOnly.Create(test, u"ValuesOnly", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    valuesOnly.SetDWord("V", 1);

    // Delete does not descend. A key with a subkey is refused, and Child is opened afterwards to
    // show that nothing below was removed.
    auto [code, text] = Thrown([&] { test.Delete(u"Parent"); });
    EXPECT_EQ(code, ERROR_FILE_EXISTS);
    EXPECT_EQ(text, Expected("delete registry key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Parent\"", 80));
    std::tie(code, text) = Thrown([&] { test.Delete("Parent"); });
    EXPECT_EQ(code, ERROR_FILE_EXISTS);
    RegistryKey still;
    EXPECT_TRUE(still.OpenIfExists(test, u"Parent\\Child", KEY_READ));

    // Values do not stand in the way of deletion as subkeys do. A missing key gives false and no
    // exception.
    EXPECT_TRUE(test.Delete("ValuesOnly"));
    EXPECT_FALSE(still.OpenIfExists(test, u"ValuesOnly", KEY_READ));
    EXPECT_FALSE(test.Delete(u"Missing"));
    EXPECT_FALSE(test.Delete("Missing"));
    // A null name is an error and is not treated as a missing key. The cast selects the wide
    // overload.
    std::tie(code, text) = Thrown([&] { test.Delete(static_cast<const char16_t*>(nullptr)); });
    EXPECT_EQ(code, ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryKeyTest, DeleteTreeRemovesEverythingBelow) {
    // The tree has depth (A, B, C) and a second branch (Side). These keys stay open during the
    // deletion, so open handles must not prevent it.
    RegistryKey a, b, c, side;
    a.Create(test, u"A", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    b.Create(a, u"B", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    c.Create(b, u"C", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    side.Create(a, u"Side", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    c.SetDWord("Deep", 1);
    EXPECT_TRUE(test.DeleteTree(u"A"));
    RegistryKey check;
    EXPECT_FALSE(check.OpenIfExists(test, u"A", KEY_READ));
    EXPECT_FALSE(test.DeleteTree(u"A"));
}

TEST_F(RegistryKeyTest, RemoteKeyThroughTheMachineMap) {
    TempDir other;
    {
        // The block closes the stream, so the map is on disk before Connect looks for HOSTB.
        std::ofstream map(machine / "machines.map");
        map << "HOSTB 192.0.2.9 " << other.path() << "\n";
    }
    RegistryKey remote;
    remote.Connect(u"HOSTB", HKEY_LOCAL_MACHINE);
    EXPECT_EQ(remote.GetName(), u"\\\\HOSTB\\HKEY_LOCAL_MACHINE");
    RegistryKey corvane;
    EXPECT_TRUE(corvane.Create(remote, u"SOFTWARE\\Corvane", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS));
    EXPECT_EQ(corvane.GetName(), u"\\\\HOSTB\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane");
    corvane.SetString("Trace", "*");
    RegistryKey local;
    // HOSTA has no such key, so the creation above went to the other machine's registry.
    EXPECT_FALSE(local.OpenIfExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane", KEY_READ));
    {
        // Within this block the process uses HOSTB's directory as its own root, and so reads as a
        // local key what was written through the remote one.
        ScopedEnv asHostB("VANTREL_MACHINE_ROOT", other.path());
        RegistryKey there;
        there.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane", KEY_READ);
        EXPECT_EQ(there.QueryString("Trace", false), "*");
    }
    RegistryKey unknown;
    // HOSTX is not in the map. A failed Connect leaves the key without a handle.
    auto [code, text] = Thrown([&] { unknown.Connect(u"HOSTX", HKEY_LOCAL_MACHINE); });
    EXPECT_EQ(code, ERROR_BAD_NETPATH);
    EXPECT_EQ(text, Expected("connect to key HKEY_LOCAL_MACHINE in remote registry on \"HOSTX\"", 53));
    EXPECT_EQ(unknown.GetHandle(), nullptr);
}

TEST_F(RegistryKeyTest, NarrowFormsUseTheAnsiCodePage) {
    unsigned previous = GetACP();
    // The tests that follow need the previous code page, so this part only collects results, and
    // the checks wait until it has been restored.
    SetAnsiCodePage(1252);
    test.SetString("Caf\xe9", "cr\xe8me");  // Windows-1252 bytes
    std::string narrow;
    bool found = test.QueryString("Caf\xe9", &narrow, false);
    std::u16string wide;
    // e9 in code page 1252 is U+00E9, so the value written under the narrow name must be found
    // under this wide one.
    bool foundWide = test.QueryString(u"Caf\u00e9", &wide, false);
    DWORD type = 0, size = 0;
    test.QueryValue("Caf\xe9", &type, nullptr, &size);
    RegistryKey sub;
    sub.Create(test, u"Sub\u00e9", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    std::string subName;
    test.EnumKey(0, &subName, nullptr);
    bool deleted = test.Delete("Sub\xe9");
    SetAnsiCodePage(previous);

    EXPECT_TRUE(found);
    EXPECT_EQ(narrow, "cr\xe8me");
    EXPECT_TRUE(foundWide);
    EXPECT_EQ(wide, u"cr\u00e8me");
    // The narrow size counts narrow bytes: five characters and the NUL.
    EXPECT_EQ(type, REG_SZ);
    // In UTF-16 the same value takes 12 bytes, so the narrow form has to convert the size as well
    // as the text.
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(subName, "Sub\xe9");
    EXPECT_TRUE(deleted);
}
