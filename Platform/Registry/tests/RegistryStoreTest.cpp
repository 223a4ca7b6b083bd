/*
 * Tests a registry kept in files under a machine's root directory, both through Windows-style Reg
 * calls and by reading and writing the files directly. A test first makes a temporary root, which
 * is passed on in environment variables, so the command-line tool and the writer program started
 * by a test work on the same files. Small helpers then create keys and move values as raw bytes,
 * and expectations compare bytes and Win32 error numbers. Later tests kill writers, alter hive and
 * journal bytes, and build an old-format file by hand to check what is recovered, refused or
 * rewritten. The root has to be declared before the handles, so that they are closed before its
 * directory is removed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "HiveFormat.h"
#include "Machine.h"
#include "RegistryStore.h"
#include "WinRegistry.h"

using namespace Platform::Registry;

namespace {

// A fresh machine root, made the local machine for the test's life.
class MachineRoot {
public:
    // The constructor changes the environment of the whole process, so of several local roots the
    // one made last is in force. With makeLocal false it just makes the directory. The variables
    // stay set after destruction, until another root replaces them.
    MachineRoot(const char* name = "HOSTA", bool makeLocal = true) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-reg-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the writable buffer of
        // pattern and not a constant string.
        m_path = mkdtemp(pattern.data());
        if (makeLocal) {
            setenv("VANTREL_MACHINE_ROOT", m_path.c_str(), 1);
            setenv("VANTREL_MACHINE_NAME", name, 1);
        }
    }
    ~MachineRoot() {
        // With an error_code, remove_all reports a failed removal there and does not throw, which
        // a destructor must not do.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Closes a handle at the end of a scope.
struct Handle {
    // Tests pass the address of this member as the out parameter of an open or create call. It
    // stays null when a test stops before that call, and the destructor then closes nothing.
    HKEY key = nullptr;
    ~Handle() {
        if (key) RegCloseKey(key);
    }
};

// Gives the UTF-16 bytes low byte first, whatever the byte order of the host: "a" becomes 61 00,
// and with withNul 61 00 00 00. Zeros inside the text are kept, which the multi-string case relies
// on.
std::string Utf16Bytes(const std::u16string& text, bool withNul) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    if (withNul) out.append(2, '\0');
    return out;
}

// Asks for full access, so the handle can write and make subkeys. Missing keys along the path are
// made too, so one call can build several levels.
int32_t Create(HKEY parent, const char16_t* path, HKEY* key, uint32_t* disposition = nullptr) {
    return RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key,
                           disposition);
}

// The length passed is the byte count of data as it stands. No terminator is added, so a test
// decides for itself whether a string is stored with its NUL.
int32_t Set(HKEY key, const char16_t* name, uint32_t type, const std::string& data) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const uint8_t*>(data.data()),
                          static_cast<uint32_t>(data.size()));
}

// Asks twice: first with a null buffer to learn the size, then with a buffer of that size. A
// missing value already fails in the first call, and data is then left as the caller had it.
int32_t Get(HKEY key, const char16_t* name, uint32_t& type, std::string& data) {
    uint32_t size = 0;
    int32_t error = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (error) return error;
    data.assign(size, '\0');
    error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(data.data()), &size);
    data.resize(size);
    return error;
}

// Runs the command through the shell, so arguments with spaces or backslashes need quotes. Returns
// the exit code, or -1 if the pipe could not be opened or the command did not exit normally. Only
// standard output is captured; callers that want error text add 2>&1.
int RunCommand(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // The output has been read to its end before this wait; a command still writing into a full
    // pipe would otherwise block and pclose would not return.
    int status = pclose(pipe);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// CRC-32 (the reflected 0xEDB88320 polynomial), as the hive files use it.
uint32_t Crc32Of(const std::string& bytes) {
    // Starting from all ones and inverting at the end are both part of the checksum. Empty input
    // therefore gives 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

// VANTREL_BIN_DIR has to be a string literal, because the compiler joins it with the literal
// behind it. Both programs must be built there before the tests run.
const std::string kTool = VANTREL_BIN_DIR "/vantrel-reg";
const std::string kWriter = VANTREL_BIN_DIR "/registry-writer";

}  // namespace

// Stores one value of each type and reads them back through a second handle. The unusual cases are
// a string without terminator, an empty one, a list with inner NULs and bytes with zeros: a store
// that treated data as text would shorten or extend them.
TEST(RegistryStoreTest, EveryValueTypeKeepsItsExactBytes) {
    MachineRoot root;
    Handle key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\Types", &key.key), 0);
    const struct {
        const char16_t* name;
        uint32_t type;
        std::string data;
    } cases[] = {
        {u"Text", REG_SZ, Utf16Bytes(u"abc", true)},
        {u"NoTerminator", REG_SZ, Utf16Bytes(u"abc", false)},
        {u"Empty", REG_SZ, std::string()},
        {u"Path", REG_EXPAND_SZ, Utf16Bytes(u"%TEMP%\\x", true)},
        {u"List", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"a\0bc\0", 5), true)},
        {u"Number", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
        {u"Big", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {u"Bytes", REG_BINARY, std::string("\0\xff\0", 3)},
        {nullptr, REG_SZ, Utf16Bytes(u"default", true)},
    };
    // All values are written before the first is read, so a value that overwrote another would
    // show up below.
    for (const auto& c : cases) ASSERT_EQ(Set(key.key, c.name, c.type, c.data), 0);
    Handle again;
    // The path differs in case from the one used to create the key, so this open succeeds only if
    // names are compared without regard to case.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\CORVANE\\types", 0, KEY_READ, &again.key), 0);
    for (const auto& c : cases) {
        uint32_t type = 0;
        std::string data;
        ASSERT_EQ(Get(again.key, c.name, type, data), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
    }
    // The default value is the value with the empty name.
    uint32_t type;
    std::string data;
    ASSERT_EQ(Get(again.key, u"", type, data), 0);
    EXPECT_EQ(data, Utf16Bytes(u"default", true));
}

// Checks how sizes go in and come out of the calls: the caller gives the room it has and gets back
// the length used or needed. The numbers are Win32 codes: 234 more data, 87 invalid parameter, 2
// not found, 259 no more items.
TEST(RegistryStoreTest, BufferContractOfQueryAndEnumeration) {
    MachineRoot root;
    Handle key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", &key.key), 0);
    ASSERT_EQ(Set(key.key, u"V", REG_BINARY, "12345"), 0);
    uint8_t buf[8] = {0};
    uint32_t size = 4, type = 0;
    // Four bytes of room for a value of five: the call fails, but size is set to 5 so that the
    // caller can try again with enough room.
    EXPECT_EQ(RegQueryValueExW(key.key, u"V", nullptr, &type, buf, &size), 234);
    EXPECT_EQ(size, 5u);
    size = 5;
    EXPECT_EQ(RegQueryValueExW(key.key, u"V", nullptr, &type, buf, &size), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), "12345");
    // A buffer without a size pointer is refused, since the call could not know how much fits.
    EXPECT_EQ(RegQueryValueExW(key.key, u"V", nullptr, &type, buf, nullptr), 87);
    EXPECT_EQ(RegQueryValueExW(key.key, u"Missing", nullptr, &type, nullptr, &size), 2);

    // Value names: a buffer of 64 takes 63 characters, not 64.
    Handle names;
    ASSERT_EQ(Create(key.key, u"Names", &names.key), 0);
    // The 63-character name comes first both by time of writing and by name, so index 0 below
    // means this value under either order.
    ASSERT_EQ(Set(names.key, std::u16string(63, u'a').c_str(), REG_DWORD, std::string(4, '\0')), 0);
    ASSERT_EQ(Set(names.key, std::u16string(64, u'b').c_str(), REG_DWORD, std::string(4, '\0')), 0);
    char16_t name[64];
    // On input the length counts the room including the NUL; on output it counts the characters
    // without it. So 64 goes in and 63 comes out.
    uint32_t length = 64;
    EXPECT_EQ(RegEnumValueW(names.key, 0, name, &length, nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(length, 63u);
    EXPECT_EQ(size, 4u);
    // The previous call overwrote length with its result, so the full room has to be stated again
    // before each call.
    length = 64;
    EXPECT_EQ(RegEnumValueW(names.key, 1, name, &length, nullptr, &type, nullptr, &size), 234);
    length = 64;
    EXPECT_EQ(RegEnumValueW(names.key, 2, name, &length, nullptr, &type, nullptr, &size), 259);

    // Subkeys come in the order of their names, without regard to case.
    for (const char16_t* sub : {u"b", u"C", u"a"}) {
        Handle h;
        ASSERT_EQ(Create(key.key, sub, &h.key), 0);
    }
    std::u16string order;
    // The loop has no count of its own: 259 marks the end, and another error stops the test. Names
    // of 256 characters are refused by the store, so a buffer of 260 has room for the longest name
    // and its NUL.
    for (uint32_t i = 0;; ++i) {
        char16_t n[260];
        uint32_t len = 260;
        FILETIME written{0, 0};
        int32_t error = RegEnumKeyExW(key.key, i, n, &len, nullptr, nullptr, nullptr, &written);
        if (error == 259) break;
        ASSERT_EQ(error, 0);
        // A FILETIME counts 100-nanosecond steps from 1601, and its high half goes up about every
        // seven minutes. For a present-day time it is therefore far from zero, and zero means that
        // no time was set.
        EXPECT_NE(written.dwHighDateTime, 0u);
        order += std::u16string(n, len) + u",";
    }
    // A comparison by character code would put capitals first and give "C,Names,a,b,". "Names" is
    // the key made above for the value names.
    EXPECT_EQ(order, u"a,b,C,Names,");
}

// Counts and longest lengths describe the key as it is now; a handle
// without the query right is refused.
TEST(RegistryStoreTest, KeyInformationCountsAndLongestLengths) {
    MachineRoot root;
    Handle key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Info", &key.key), 0);
    for (const char16_t* sub : {u"ab", u"abcde"}) {
        Handle h;
        ASSERT_EQ(Create(key.key, sub, &h.key), 0);
    }
    ASSERT_EQ(Set(key.key, u"Short", REG_BINARY, "123"), 0);
    ASSERT_EQ(Set(key.key, u"LongerName", REG_BINARY, "1234567"), 0);
    // The 9s are wrong for each result, so a field that the call left alone would fail the checks,
    // also where 0 is expected.
    uint32_t subKeys = 9, maxSub = 9, maxClass = 9, values = 9, maxName = 9, maxData = 9, security = 9, classLength = 8;
    char16_t className[8] = {u'x'};
    FILETIME written{0, 0};
    ASSERT_EQ(RegQueryInfoKeyW(key.key, className, &classLength, nullptr, &subKeys, &maxSub, &maxClass, &values,
                               &maxName, &maxData, &security, &written),
              0);
    EXPECT_EQ(className[0], u'\0');
    EXPECT_EQ(classLength, 0u);
    EXPECT_EQ(subKeys, 2u);
    // Lengths of names are in characters without a NUL: 5 for "abcde" and 10 for "LongerName". The
    // longest data is in bytes, 7 for "1234567".
    EXPECT_EQ(maxSub, 5u);
    EXPECT_EQ(maxClass, 0u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 10u);
    EXPECT_EQ(maxData, 7u);
    EXPECT_EQ(security, 0u);
    EXPECT_NE(written.dwHighDateTime, 0u);

    Handle writeOnly;
    // The key exists and may be opened; the right to set values alone just does not cover the
    // query below, which gives 5, access denied.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Info", 0, KEY_SET_VALUE, &writeOnly.key), 0);
    EXPECT_EQ(RegQueryInfoKeyW(writeOnly.key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              5);
}

// Goes through the failures in an order that matters: the refusal to delete "Child" needs its
// subkey, deleting that subkey makes the stale handle, and "Child" itself must survive for the
// closed-handle check.
TEST(RegistryStoreTest, ErrorCodesOfTheKeyOperations) {
    MachineRoot root;
    Handle parent, child, reader;
    uint32_t disposition = 0;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", &parent.key, &disposition), 0);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // Makes both levels in one call. The handle child is on Grandchild, the last key of the path,
    // and not on Child.
    ASSERT_EQ(Create(parent.key, u"Child\\Grandchild", &child.key), 0);
    Handle again;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", &again.key, &disposition), 0);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // A null path opens the same key again, here with read access, so the key gets a second handle
    // with fewer rights.
    ASSERT_EQ(RegOpenKeyExW(parent.key, nullptr, 0, KEY_READ, &reader.key), 0);

    HKEY out = nullptr;
    EXPECT_EQ(RegOpenKeyExW(parent.key, u"Nothing", 0, KEY_READ, &out), 2);
    // 161 is Win32's bad path name. A leading backslash and an empty part between two backslashes
    // are errors of form, told apart from 2 for a well-formed name that is not there.
    EXPECT_EQ(RegOpenKeyExW(parent.key, u"\\Child", 0, KEY_READ, &out), 161);
    EXPECT_EQ(RegOpenKeyExW(parent.key, u"Child\\\\Grandchild", 0, KEY_READ, &out), 161);
    // A name of 256 characters is one more than the 255 that Windows allows for a key name.
    EXPECT_EQ(RegOpenKeyExW(parent.key, std::u16string(256, u'k').c_str(), 0, KEY_READ, &out), 87);
    EXPECT_EQ(RegOpenKeyExW(HKEY_PERFORMANCE_DATA, u"X", 0, KEY_READ, &out), 6);
    // A key with a subkey is not deleted; a missing one is not found.
    EXPECT_EQ(RegDeleteKeyW(parent.key, u"Child"), 5);
    EXPECT_EQ(RegDeleteKeyW(parent.key, u"Nothing"), 2);
    EXPECT_EQ(RegDeleteValueW(parent.key, u"Nothing"), 2);
    // A handle opened for reading may not write.
    EXPECT_EQ(Set(reader.key, u"V", REG_DWORD, std::string(4, '\0')), 5);
    // A key deleted under an open handle.
    EXPECT_EQ(RegDeleteKeyW(parent.key, u"Child\\Grandchild"), 0);
    // The handle is still open on Grandchild, which was just deleted. The write must report 1018,
    // key marked for deletion, and not bring the key back.
    EXPECT_EQ(Set(child.key, u"V", REG_DWORD, std::string(4, '\0')), 1018);
    // A closed handle.
    HKEY closed = nullptr;
    // A plain HKEY, because the test closes it by hand and a Handle would close it again at the
    // end of the scope.
    ASSERT_EQ(RegOpenKeyExW(parent.key, u"Child", 0, KEY_READ, &closed), 0);
    ASSERT_EQ(RegCloseKey(closed), 0);
    EXPECT_EQ(RegCloseKey(closed), 6);
    uint32_t size;
    EXPECT_EQ(RegQueryValueExW(closed, u"V", nullptr, nullptr, nullptr, &size), 6);
}

// The denied rights belong to the key and are weighed against what an open asks for. Full access
// includes the two denied rights and fails with 5, while a request for the query right alone
// succeeds.
TEST(RegistryStoreTest, DeniedAccessRefusesTheOpen) {
    MachineRoot root;
    Handle key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", &key.key), 0);
    ASSERT_EQ(SetKeyDeniedAccess(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", KEY_SET_VALUE | DELETE), 0);
    HKEY out = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", 0, KEY_ALL_ACCESS, &out), 5);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", 0, KEY_QUERY_VALUE, &out), 0);
    RegCloseKey(out);
    // The key has no subkeys, so this 5 comes from the denied DELETE right and not from the rule
    // that a key with subkeys stays.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked"), 5);
}

TEST(RegistryStoreTest, NewMachineHasTheStandardKeysAndOwnerOnlyFiles) {
    MachineRoot root;
    Handle app;
    // Opens without creating, on a root where the test has made no key. The path must therefore
    // come from the store's own setup of a new machine.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                            KEY_ALL_ACCESS, &app.key),
              0);
    Handle key;
    // A change makes sure that the hive file has been written before its mode is looked at.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane", &key.key), 0);
    struct stat st;
    ASSERT_EQ(stat(StoreDirectory(root.path()).c_str(), &st), 0);
    // The mask drops the file-type bits, which st_mode also holds, and leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(HivePath(root.path(), Hive::LocalMachine).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(HivePath(root.path(), Hive::LocalMachine) + ".tmp"));
}

// Feeds broken files to the parser directly, then puts one in place as a machine's hive to see
// that the registry calls pass the refusal on. The cases fall into two groups: damage that the
// header or checksum shows, and bodies with a correct checksum whose records break a rule.
TEST(RegistryStoreTest, DamagedHiveFilesAreRefused) {
    Key root;
    Key* sub = root.AddSubkey(u"SOFTWARE", 1);
    sub->values.push_back(Value{u"V", REG_DWORD, std::string(4, '\x01')});
    sub->AddSubkey(u"A", 2);
    sub->AddSubkey(u"B", 3);
    const std::string good = Serialize(root);
    Key parsed;
    ASSERT_TRUE(Parse(good, parsed));
    // Writing the parsed tree again gives the same bytes, so nothing was lost or reordered on the
    // way in.
    EXPECT_EQ(Serialize(parsed), good);

    // Rewrites the body and fixes the checksum, so that the parser's own
    // checks of the records are what refuses the file.
    auto withBody = [&](std::string body) {
        // The rest of the header stays as in the good file. Length and checksum are stored low
        // byte first, and the checksum covers the body alone.
        std::string file = good.substr(0, HiveFormat::kHeaderSize) + body;
        uint64_t length = body.size();
        for (int i = 0; i < 8; ++i) file[HiveFormat::kBodyLengthOffset + i] = static_cast<char>(length >> (8 * i));
        const uint32_t crc = Crc32Of(body);
        for (int i = 0; i < 4; ++i) file[HiveFormat::kCrcOffset + i] = static_cast<char>(crc >> (8 * i));
        return file;
    };
    std::string body = good.substr(HiveFormat::kHeaderSize);
    ASSERT_TRUE(Parse(withBody(body), parsed));  // the helper itself is right

    std::string swapped = body;  // subkeys "A" and "B" exchanged: out of order
    // Looks for a whole name field: a 4-byte length of 1, then the letter in UTF-16. The letter is
    // at offset 4 of the match, and swapping the two letters leaves the lengths as they are.
    size_t a = swapped.find(std::string("\x01\0\0\0A\0", 6));
    size_t b = swapped.find(std::string("\x01\0\0\0B\0", 6));
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    swapped[a + 4] = 'B';
    swapped[b + 4] = 'A';
    std::string hugeCount = body;
    // 4 + 0 + 8 + 4 = 16, so bytes 16 to 19 of the body hold the root's value count. Set to
    // 0xFFFFFFFF, it promises far more values than the body has bytes, which the parser must
    // notice without trying to make room for them.
    size_t valueCount = 4 + 0 + 8 + 4;  // root: name length, empty name, time, denied
    for (int i = 0; i < 4; ++i) hugeCount[valueCount + i] = '\xff';
    std::string namedRoot = body;
    // The first body byte is the low byte of the root's name length. Changing 0 to 1 gives the
    // root a name, which it must not have.
    namedRoot[0] = '\x01';

    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"header only", good.substr(0, HiveFormat::kHeaderSize)},
        {"truncated", good.substr(0, good.size() - 1)},
        {"trailing byte", good + "x"},
        {"bad magic", "X" + good.substr(1)},
        {"bad version", [&] { std::string s = good; s[HiveFormat::kVersionOffset] = 9; return s; }()},
        {"flipped body bit", [&] { std::string s = good; s.back() ^= 1; return s; }()},
        {"subkeys out of order", withBody(swapped)},
        {"count beyond the file", withBody(hugeCount)},
        {"root with a name", withBody(namedRoot)},
        {"body cut inside a record", withBody(body.substr(0, body.size() - 3))},
    };
    for (const auto& c : cases) EXPECT_FALSE(Parse(c.bytes, parsed)) << c.what;

    MachineRoot machine;
    // No registry call has run on this root yet, so the store's directory has to be made before a
    // file can be put in it.
    ASSERT_TRUE(Platform::Machine::MakeDirectories(StoreDirectory(machine.path()), 0700));
    {
        // The inner scope closes the stream, so the bytes have reached the file before the first
        // call reads it.
        std::ofstream out(HivePath(machine.path(), Hive::LocalMachine), std::ios::binary);
        out << good.substr(0, good.size() - 5);
    }
    HKEY out = nullptr;
    // 1015 is Win32's code for a corrupt registry. The create call below must give it as well,
    // rather than start a new hive over the damaged one.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &out), 1015);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out,
                              nullptr),
              1015);
}

TEST(RegistryStoreTest, DeepNestingIsRefusedNotOverflowed) {
    Key root;
    Key* k = &root;
    // The loop runs kMaxDepth + 1 times, because it includes the limit itself, so the innermost
    // key is one level deeper below the root than the limit's number.
    for (uint32_t i = 0; i <= HiveFormat::kMaxDepth; ++i) k = k->AddSubkey(u"k", 0);
    Key parsed;
    EXPECT_FALSE(Parse(Serialize(root), parsed));
}

TEST(RegistryStoreTest, RemoteKeyThroughTheMachineMap) {
    // The remote root has to be made first: both constructors set the environment, and the second
    // one must win so that HOSTA is the local machine.
    MachineRoot remote("HOSTB");
    MachineRoot local("HOSTA");
    {
        // The map lies in the local root. Each entry gives a name, an address and the root
        // directory that stands for that machine; a line starting with # is a comment. HOSTC is
        // listed with a directory that does not exist.
        std::ofstream map(Platform::Machine::MapPath(local.path()));
        map << "# machines of the test\n"
            << "HOSTB 192.0.2.7 " << remote.path() << "\n"
            << "HOSTC 192.0.2.8 " << local.path() << "/no-such-root\n";
    }
    Handle hostB;
    // The name matches in spite of its lower case and the two leading backslashes.
    ASSERT_EQ(RegConnectRegistryW(u"\\\\hostb", HKEY_LOCAL_MACHINE, &hostB.key), 0);
    Handle key;
    ASSERT_EQ(Create(hostB.key, u"SOFTWARE\\Corvane", &key.key), 0);
    ASSERT_EQ(Set(key.key, u"Where", REG_SZ, Utf16Bytes(u"B", true)), 0);
    EXPECT_TRUE(std::filesystem::exists(HivePath(remote.path(), Hive::LocalMachine)));
    EXPECT_FALSE(std::filesystem::exists(HivePath(local.path(), Hive::LocalMachine)));

    HKEY out = nullptr;
    // The same path is missing locally, so the key went to HOSTB's hive alone.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane", 0, KEY_READ, &out), 2);
    // The local machine by name, by null and by "."; unknown machines.
    for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"", u".", u"HOSTA", u"\\\\hosta"}) {
        Handle h;
        EXPECT_EQ(RegConnectRegistryW(name, HKEY_LOCAL_MACHINE, &h.key), 0);
        // Error 2 is the proof of locality here: the key exists on HOSTB, so a connection that
        // went there by mistake would find it.
        EXPECT_EQ(RegOpenKeyExW(h.key, u"SOFTWARE\\Corvane", 0, KEY_READ, &out), 2);
    }
    // 53 is Win32's network path not found. It is given both for a name that the map does not list
    // and for a listed machine whose root is missing.
    EXPECT_EQ(RegConnectRegistryW(u"HOSTX", HKEY_LOCAL_MACHINE, &out), 53);
    EXPECT_EQ(RegConnectRegistryW(u"HOSTC", HKEY_LOCAL_MACHINE, &out), 53);
    EXPECT_EQ(RegConnectRegistryW(u"HOSTB", HKEY_CURRENT_USER, &out), 6);
    Handle byAddress;
    // The address in the second column of the map works as a name too, and leads to the value
    // written through the host name.
    ASSERT_EQ(RegConnectRegistryW(u"192.0.2.7", HKEY_LOCAL_MACHINE, &byAddress.key), 0);
    Handle read;
    ASSERT_EQ(RegOpenKeyExW(byAddress.key, u"SOFTWARE\\Corvane", 0, KEY_READ, &read.key), 0);
    uint32_t type;
    std::string data;
    ASSERT_EQ(Get(read.key, u"Where", type, data), 0);
    EXPECT_EQ(data, Utf16Bytes(u"B", true));
}

// Runs the command-line tool as its own process for each step, so what one step stores must be in
// the files for the next to find it.
TEST(RegistryStoreTest, ToolSetsQueriesExportsAndDeletesEachType) {
    MachineRoot root;
    const std::string key = "HKLM\\SOFTWARE\\Corvane\\Tool";
    // The data column is shell text with its quotes; the shown column is what a query prints, less
    // the final newline. A list takes one argument per string and prints one per line, and a DWORD
    // given in hex comes back in decimal: 0x12345678 is 305419896.
    const struct {
        const char* name;
        const char* type;
        const char* data;
        const char* shown;
    } cases[] = {
        {"Text", "REG_SZ", "'a b \"c\"'", "a b \"c\""},
        {"Path", "REG_EXPAND_SZ", "'%HOME%/x'", "%HOME%/x"},
        {"List", "REG_MULTI_SZ", "one two", "one\ntwo"},
        {"Number", "REG_DWORD", "0x12345678", "305419896"},
        {"Big", "REG_QWORD", "18446744073709551615", "18446744073709551615"},
        {"Bytes", "REG_BINARY", "00ff10", "00ff10"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(RunCommand(kTool + " set '" + key + "' " + c.name + " " + c.type + " " + c.data), 0) << c.name;
        std::string out;
        ASSERT_EQ(RunCommand(kTool + " query '" + key + "' " + c.name, &out), 0) << c.name;
        EXPECT_EQ(out, std::string(c.shown) + "\n") << c.name;
    }
    // The tool's REG_SZ is UTF-16 with its NUL, as a program stores it.
    Handle h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\Tool", 0, KEY_READ, &h.key), 0);
    uint32_t type;
    std::string data;
    ASSERT_EQ(Get(h.key, u"Text", type, data), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, Utf16Bytes(u"a b \"c\"", true));

    std::string out;
    ASSERT_EQ(RunCommand(kTool + " export 'HKLM\\SOFTWARE\\Corvane'", &out), 0);
    // The export puts a backslash before each quote inside a string, so a b "c" is written as a b
    // \"c\" between its own quotes.
    EXPECT_NE(out.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Tool]\n\"Text\"=\"a b \\\"c\\\"\"\n"), std::string::npos)
        << out;
    // In an export a DWORD is shown in hex, unlike in a query, which prints the same value in
    // decimal.
    EXPECT_NE(out.find("\"Number\"=dword:12345678\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"Bytes\"=hex:00,ff,10\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"Big\"=hex(b):ff,ff,ff,ff,ff,ff,ff,ff\n"), std::string::npos) << out;

    // Exit code 2 stands for a type or root word the tool does not know; 1 is for unusable data
    // and for things not found. 4294967296 is 2^32, one more than a DWORD holds, and abc has an
    // odd number of hex digits.
    const struct {
        const char* what;
        std::string args;
        int code;
    } refused[] = {
        {"DWORD too large", "set '" + key + "' N REG_DWORD 4294967296", 1},
        {"DWORD not a number", "set '" + key + "' N REG_DWORD 12x", 1},
        {"odd hex", "set '" + key + "' N REG_BINARY abc", 1},
        {"unknown type", "set '" + key + "' N REG_FOO 1", 2},
        {"unknown root", "query 'HKXX\\SOFTWARE'", 2},
        {"missing value", "query '" + key + "' Nothing", 1},
        {"missing key", "query 'HKLM\\SOFTWARE\\Nothing'", 1},
        {"unknown machine", "query '\\\\HOSTX\\HKLM\\SOFTWARE'", 1},
    };
    for (const auto& r : refused) EXPECT_EQ(RunCommand(kTool + " " + r.args + " 2>/dev/null"), r.code) << r.what;

    ASSERT_EQ(RunCommand(kTool + " delete '" + key + "' Text"), 0);
    EXPECT_EQ(RunCommand(kTool + " query '" + key + "' Text 2>/dev/null"), 1);
    ASSERT_EQ(RunCommand(kTool + " set '" + key + "\\Deeper\\Still' X REG_SZ x"), 0);
    // The tool's delete removes a key with all that is below it, here down to Still, whereas
    // RegDeleteKeyW refuses a key that has subkeys.
    ASSERT_EQ(RunCommand(kTool + " delete 'HKLM\\SOFTWARE\\Corvane'"), 0);
    EXPECT_EQ(RunCommand(kTool + " query 'HKLM\\SOFTWARE\\Corvane' 2>/dev/null"), 1);
    EXPECT_EQ(RunCommand(kTool + " query 'HKLM\\SOFTWARE'"), 0);
}

// Two writer processes add 1000 values each to one key at the same time. If one wrote back a state
// it had read before the other's change, values would be missing afterwards.
TEST(RegistryStoreTest, TwoProcessesWritingOneKeyLoseNothing) {
    MachineRoot root;
    const int kCount = 1000;
    std::vector<pid_t> writers;
    // Both writers are started before either is waited for, so that their changes overlap.
    for (const char* prefix : {"first", "second"}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child either becomes the writer or leaves at once with 127. It must not return into
        // the test, where it would run the remaining checks and remove the root directory that the
        // parent still uses.
        if (pid == 0) {
            execl(kWriter.c_str(), kWriter.c_str(), "values", "SOFTWARE\\Shared", prefix,
                  std::to_string(kCount).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    Handle key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, KEY_READ, &key.key), 0);
    int found = 0;
    for (const char* prefix : {"first", "second"}) {
        for (uint32_t i = 0; i < kCount; ++i) {
            std::u16string name = Platform::Machine::Utf8ToUtf16(prefix + std::to_string(i));
            // The start value ~0u is no valid result, since i stays below 1000, so a call that
            // succeeded without filling the buffer would be noticed.
            uint32_t value = ~0u, size = 4, type = 0;
            ASSERT_EQ(RegQueryValueExW(key.key, name.c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(&value),
                                       &size),
                      0)
                << prefix << i;
            EXPECT_EQ(value, i);
            ++found;
        }
    }
    EXPECT_EQ(found, 2 * kCount);
    char16_t name[64];
    uint32_t length = 64, size;
    // Index 2000 is one past the last of the 2 * 1000 values, so the key holds these values and no
    // others.
    EXPECT_EQ(RegEnumValueW(key.key, 2 * kCount, name, &length, nullptr, nullptr, nullptr, &size), 259);
}

// Kills a writer in each of eight rounds and then reads the key through a handle opened before.
// The large value must be entirely the old or the new one, and a value that the writer does not
// touch must survive.
TEST(RegistryStoreTest, WriterKilledInTheMiddleLeavesOldOrNewValue) {
    MachineRoot root;
    const size_t kSize = 4 << 20;  // large enough that most of the time goes into writing the hive
    Handle key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Flip", &key.key), 0);
    ASSERT_EQ(Set(key.key, u"Other", REG_SZ, Utf16Bytes(u"kept", true)), 0);
    const std::string temporary = HivePath(root.path(), Hive::LocalMachine) + ".tmp";
    int killedWhileWriting = 0;
    for (int round = 0; round < 8; ++round) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(kWriter.c_str(), kWriter.c_str(), "flip", "SOFTWARE\\Flip", "Data", std::to_string(kSize).c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent's copy of the write end has to be closed, or the read below would wait for
        // ever if the writer died without sending anything.
        close(out[1]);
        char ready[6] = {0};
        // Waits for five bytes from the writer before the kill is timed. Data is expected to exist
        // even after round 0, so the writer must have stored it once before it sends them.
        ASSERT_EQ(read(out[0], ready, 5), 5);
        close(out[0]);
        // Even rounds wait for the temporary file, polling with 20 microsecond pauses up to a
        // limit. Odd rounds sleep for a time that varies with the round: the product is taken
        // before the remainder, so round 1 gives 3000 + 7919 = 10919 microseconds and round 7
        // gives 3000 + 15433 = 18433.
        if (round % 2 == 0) {
            // Killed while the new hive is being written beside the old one.
            struct stat st;
            for (int polls = 0; polls < 2000000 && stat(temporary.c_str(), &st) != 0; ++polls) usleep(20);
        } else {
            // Killed anywhere in a change: reading, changing or writing.
            usleep(static_cast<useconds_t>(3000 + 7919 * round % 40000));
        }
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The writer must have died from the signal. One that had ended by itself would make the
        // round meaningless.
        ASSERT_TRUE(WIFSIGNALED(status));
        // A temporary file that is still there means that the writer was stopped before the new
        // hive took the place of the old.
        if (std::filesystem::exists(temporary)) ++killedWhileWriting;

        uint32_t type = 0;
        std::string data;
        ASSERT_EQ(Get(key.key, u"Data", type, data), 0) << "round " << round;
        ASSERT_EQ(data.size(), kSize);
        // The strings are compared outside the macro, so a failure does not print 4 MB of text.
        EXPECT_TRUE(data == std::string(kSize, 'A') || data == std::string(kSize, 'B')) << "round " << round;
        ASSERT_EQ(Get(key.key, u"Other", type, data), 0);
        EXPECT_EQ(data, Utf16Bytes(u"kept", true));
    }
    // The rounds did kill writers half-way through writing a hive.
    EXPECT_GT(killedWhileWriting, 0);
    // A temporary file left by a killed writer does not hinder the next one.
    ASSERT_EQ(Set(key.key, u"After", REG_DWORD, std::string(4, '\x07')), 0);
    uint32_t type;
    std::string data;
    ASSERT_EQ(Get(key.key, u"After", type, data), 0);
}

namespace {

// A file that is missing or cannot be opened gives an empty string and no error, so callers find
// out from the size or content.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The stream is closed on return, so a tool started next sees all the
// bytes.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Needs four bytes from at onwards. Going through unsigned char matters where char is signed: a
// byte FF would otherwise widen to FFFFFFFF and spoil the higher bytes.
uint32_t LittleEndian32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

}  // namespace

// Draws the line between two states of a journal. An entry cut short at the end is what a killed
// writer leaves, and the state before it counts; a complete entry or header that does not check
// out is damage and gives 1015.
TEST(RegistryStoreTest, JournalDamageIsRefusedAndUnfinishedEntriesArePassedOver) {
    MachineRoot root;
    Handle key;
    // The first change writes the hive file; the next ones are journal entries.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\J", &key.key), 0);
    ASSERT_EQ(Set(key.key, u"V", REG_DWORD, std::string("\x01\0\0\0", 4)), 0);
    ASSERT_EQ(Set(key.key, u"V", REG_DWORD, std::string("\x02\0\0\0", 4)), 0);
    const std::string hivePath = HivePath(root.path(), Hive::LocalMachine);
    const std::string journalPath = JournalPath(root.path(), Hive::LocalMachine);
    const std::string hive = ReadFile(hivePath);
    const std::string journal = ReadFile(journalPath);
    Key parsed;
    uint64_t generation = 0;
    ASSERT_TRUE(Parse(hive, parsed, &generation));
    // The hive file holds the key but not V, so both values of V, first 1 and then 2, can come
    // from the journal alone.
    ASSERT_EQ(parsed.FindSubkey(u"SOFTWARE")->FindSubkey(u"J")->values.size(), 0u);
    const size_t firstEntry = HiveFormat::kJournalHeaderSize;
    // An entry is a fixed header and a payload whose length the header states, so the second entry
    // starts right after the first one's payload.
    const size_t secondEntry =
        firstEntry + HiveFormat::kEntryHeaderSize + LittleEndian32(journal, firstEntry + HiveFormat::kEntryLengthOffset);
    ASSERT_LT(secondEntry, journal.size());

    // The hive file a compaction writes: one generation on, holding a value
    // that the journal never held, so that replaying the journal would show.
    Key compacted;
    ASSERT_TRUE(Parse(hive, compacted));
    compacted.FindSubkey(u"SOFTWARE")->FindSubkey(u"J")->values.push_back(Value{u"V", REG_DWORD, "\x07\0\0\0"});
    const std::string nextGeneration = Serialize(compacted, generation + 1);
    // One generation back, so that the journal seems to belong to a hive file newer than the one
    // found.
    const std::string olderGeneration = Serialize(parsed, generation - 1);
    // Flips one bit of one byte. In the second byte of an entry's length this changes the length
    // by 0x10 * 256 = 4096. An entry that claims to run past the end of the file resembles an
    // unfinished one, yet the test expects it to be reported as damage.
    auto flipped = [&](size_t at) {
        std::string s = journal;
        s[at] ^= 0x10;
        return s;
    };

    const struct {
        const char* what;
        std::string hive;
        std::string journal;
        // Matched as a part of the output, as the tool puts more text around an error number.
        // "error 2 " for the bare header means that the value is not found, since the hive alone
        // has no V.
        const char* shown;  // the tool's output for V
    } cases[] = {
        {"as written", hive, journal, "2\n"},
        {"last entry cut short", hive, journal.substr(0, journal.size() - 3), "1\n"},
        {"last entry's header cut short", hive, journal.substr(0, secondEntry + 5), "1\n"},
        {"only the header", hive, journal.substr(0, firstEntry), "error 2 "},
        {"journal of an older generation", nextGeneration, journal, "7\n"},
        {"flipped bit in an entry's data", hive, flipped(journal.size() - 1), "error 1015 "},
        {"flipped bit in an entry's length", hive, flipped(secondEntry + HiveFormat::kEntryLengthOffset + 1),
         "error 1015 "},
        {"flipped bit in the journal's generation", hive, flipped(HiveFormat::kJournalGenerationOffset),
         "error 1015 "},
        {"journal shorter than its header", hive, journal.substr(0, firstEntry - 1), "error 1015 "},
        {"journal of a newer generation", olderGeneration, journal, "error 1015 "},
        {"journal without its hive file", "", journal, "error 1015 "},
    };
    // Both files are written again for each case, so no case depends on what the one before it
    // left behind.
    for (const auto& c : cases) {
        // An empty hive text means that there is to be no hive file at all, not an empty one.
        if (c.hive.empty())
            std::filesystem::remove(hivePath);
        else
            WriteFile(hivePath, c.hive);
        WriteFile(journalPath, c.journal);
        std::string out;
        // The exit code is ignored because many cases must fail; the output tells them apart. A
        // new process has to read both files from disk.
        RunCommand(kTool + " query 'HKLM\\SOFTWARE\\J' V 2>&1", &out);
        EXPECT_NE(out.find(c.shown), std::string::npos) << c.what << ": " << out;
    }

    // A writer after one that died cuts the unfinished entry off first.
    WriteFile(hivePath, hive);
    WriteFile(journalPath, journal.substr(0, journal.size() - 3));
    ASSERT_EQ(RunCommand(kTool + " set 'HKLM\\SOFTWARE\\J' W REG_DWORD 9"), 0);
    std::string out;
    ASSERT_EQ(RunCommand(kTool + " query 'HKLM\\SOFTWARE\\J' V", &out), 0);
    EXPECT_EQ(out, "1\n");
    ASSERT_EQ(RunCommand(kTool + " query 'HKLM\\SOFTWARE\\J' W", &out), 0);
    EXPECT_EQ(out, "9\n");
    // Header and first entry are unchanged byte for byte, so the writer shortened the journal and
    // added to it instead of writing it anew.
    EXPECT_EQ(ReadFile(journalPath).substr(0, secondEntry), journal.substr(0, secondEntry));
}

// Writes more data than a journal may hold and checks from three sides that it was folded: the
// hive's generation went up, the journal stayed shorter than the data, and the hive file itself
// holds values. All the values must still be readable afterwards.
TEST(RegistryStoreTest, CompactionFoldsTheJournalIntoTheHiveFile) {
    MachineRoot root;
    Handle key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Big", &key.key), 0);
    const std::string hivePath = HivePath(root.path(), Hive::LocalMachine);
    const std::string journalPath = JournalPath(root.path(), Hive::LocalMachine);
    const int kValues = 48;
    // 48 values of 65536 bytes are 3145728 bytes.
    const size_t kSize = 64 << 10;  // 3 MB in all: more than a journal holds before compaction
    uintmax_t longestJournal = 0;
    for (int i = 0; i < kValues; ++i) {
        // The fill letter follows from the index and starts again after 26: value 0 is all 'a',
        // value 25 'z', value 26 'a' again. Value 47 gives 47 % 26 = 21, which is 'v'.
        std::string data(kSize, static_cast<char>('a' + i % 26));
        ASSERT_EQ(Set(key.key, Platform::Machine::Utf8ToUtf16("v" + std::to_string(i)).c_str(), REG_BINARY, data), 0);
        // Measured after each write, because a compaction shortens the journal and the final size
        // alone would not show its peak.
        longestJournal = std::max(longestJournal, std::filesystem::file_size(journalPath));
    }
    Key parsed;
    uint64_t generation = 0;
    ASSERT_TRUE(Parse(ReadFile(hivePath), parsed, &generation));
    EXPECT_GT(generation, 2u);  // compacted more than once after the first write
    EXPECT_LT(longestJournal, kValues * kSize);
    EXPECT_GT(parsed.FindSubkey(u"SOFTWARE")->FindSubkey(u"Big")->values.size(), 0u);
    // Every value, in this process and in a fresh one.
    for (int i = 0; i < kValues; ++i) {
        uint32_t type;
        std::string data;
        ASSERT_EQ(Get(key.key, Platform::Machine::Utf8ToUtf16("v" + std::to_string(i)).c_str(), type, data), 0);
        EXPECT_EQ(data, std::string(kSize, static_cast<char>('a' + i % 26))) << i;
    }
    // The tool shows REG_BINARY as hex digits: 'a' is 61, 'v' is 76.
    auto hex = [&](const char* pair) {
        std::string text;
        for (size_t i = 0; i < kSize; ++i) text += pair;
        return text + "\n";
    };
    std::string out;
    ASSERT_EQ(RunCommand(kTool + " query 'HKLM\\SOFTWARE\\Big' v0", &out), 0);
    EXPECT_EQ(out, hex("61"));
    ASSERT_EQ(RunCommand(kTool + " query 'HKLM\\SOFTWARE\\Big' v" + std::to_string(kValues - 1), &out), 0);
    EXPECT_EQ(out, hex("76"));
}

namespace {

// Appends the lowest bytes of v and drops the rest, so 7 with a width of 4 gives 07 00 00 00.
void PutLittleEndian(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The length counts UTF-16 units, not bytes, and no NUL follows: "Old" is stored as the number 3
// and then six bytes.
void PutOldName(std::string& out, const std::u16string& name) {
    PutLittleEndian(out, name.size(), 4);
    out += Utf16Bytes(name, false);
}

}  // namespace

// Builds an old file byte by byte, so that the test does not depend on today's writer. Reading
// must leave its values intact, and the first change must move it to the current version with a
// journal of its own.
TEST(RegistryStoreTest, HiveFileOfVersionOneIsReadAndRewrittenByTheNextChange) {
    // The hive file as the writer before the journal wrote it: the header of
    // version 1, then the root key record as the whole body.
    std::string body;
    // A key record is its name, last write, denied access, the count of values with the values,
    // then the count of subkeys with their records. The subkeys are nested, so the record of
    // SOFTWARE starts inside the root's.
    PutOldName(body, u"");
    PutLittleEndian(body, 0x01D0000000000001ull, 8);  // last write
    PutLittleEndian(body, 0, 4);                       // denied access
    PutLittleEndian(body, 0, 4);                       // values
    PutLittleEndian(body, 1, 4);                       // subkeys
    PutOldName(body, u"SOFTWARE");
    PutLittleEndian(body, 0x01D0000000000002ull, 8);
    PutLittleEndian(body, 0, 4);
    PutLittleEndian(body, 0, 4);
    PutLittleEndian(body, 1, 4);
    PutOldName(body, u"Old");
    PutLittleEndian(body, 0x01D0000000000003ull, 8);
    PutLittleEndian(body, 0, 4);
    // The two values follow at once, each as name, type, data length and data. The subkey count of
    // this key comes after them.
    PutLittleEndian(body, 2, 4);
    PutOldName(body, u"Name");
    PutLittleEndian(body, REG_SZ, 4);
    const std::string text = Utf16Bytes(u"abc", true);
    PutLittleEndian(body, text.size(), 4);
    body += text;
    PutOldName(body, u"Count");
    PutLittleEndian(body, REG_DWORD, 4);
    PutLittleEndian(body, 4, 4);
    PutLittleEndian(body, 7, 4);
    PutLittleEndian(body, 0, 4);  // subkeys of Old
    // The header is the magic, the version, the checksum of the body and the body's length in 8
    // bytes. It is worked out afresh for each body, so a changed body is refused for its content
    // and not for its checksum.
    auto versionOneFile = [](const std::string& fileBody) {
        std::string file(HiveFormat::kMagic, sizeof HiveFormat::kMagic);
        PutLittleEndian(file, 1, 4);
        PutLittleEndian(file, Crc32Of(fileBody), 4);
        PutLittleEndian(file, fileBody.size(), 8);
        return file + fileBody;
    };
    const std::string hive = versionOneFile(body);

    Key parsed;
    // The start values 99 and 0 differ from the results expected, which shows that Parse sets
    // both. A file without a generation counts as generation 0.
    uint64_t generation = 99;
    uint32_t version = 0;
    ASSERT_TRUE(Parse(hive, parsed, &generation, &version));
    EXPECT_EQ(generation, 0u);
    EXPECT_EQ(version, 1u);
    EXPECT_FALSE(Parse(hive.substr(0, hive.size() - 1), parsed));
    // A version-1 body followed by a generation is damage.
    EXPECT_FALSE(Parse(versionOneFile(body + std::string(8, '\0')), parsed));

    MachineRoot root;
    const std::string hivePath = HivePath(root.path(), Hive::LocalMachine);
    const std::string journalPath = JournalPath(root.path(), Hive::LocalMachine);
    ASSERT_TRUE(Platform::Machine::MakeDirectories(StoreDirectory(root.path()), 0700));
    WriteFile(hivePath, hive);

    // Checks the values in this process and in a new one. An ASSERT that fails in here leaves just
    // this lambda, and the test goes on; the text in when tells which stage failed.
    auto expectValues = [&](const char* when, bool withNew) {
        Handle key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old", 0, KEY_READ, &key.key), 0) << when;
        uint32_t type = 0;
        std::string data;
        ASSERT_EQ(Get(key.key, u"Name", type, data), 0) << when;
        EXPECT_EQ(type, static_cast<uint32_t>(REG_SZ)) << when;
        EXPECT_EQ(data, text) << when;
        ASSERT_EQ(Get(key.key, u"Count", type, data), 0) << when;
        EXPECT_EQ(type, static_cast<uint32_t>(REG_DWORD)) << when;
        EXPECT_EQ(data, std::string("\x07\0\0\0", 4)) << when;
        EXPECT_EQ(Get(key.key, u"New", type, data), withNew ? 0 : 2) << when;
        if (withNew) {
            EXPECT_EQ(data, std::string("\x09\0\0\0", 4)) << when;
        }
        // A process that has not read the hive before.
        std::string out;
        EXPECT_EQ(RunCommand(kTool + " query 'HKLM\\SOFTWARE\\Old' Count 2>&1", &out), 0) << when << ": " << out;
        EXPECT_EQ(out, "7\n") << when;
    };
    expectValues("as written", false);

    // A journal that a later writer left beside it continues another hive
    // file: its entries are none of this hive's.
    std::string journal(HiveFormat::kJournalMagic, sizeof HiveFormat::kJournalMagic);
    // Generation 3 is ahead of the hive's 0. Beside a hive of the current version a newer journal
    // is refused as damage, but a version 1 hive has no journal, so this one is passed over.
    PutLittleEndian(journal, 3, 8);
    // The checksum is worked out before anything is appended, so it covers the magic and the
    // generation but not itself.
    PutLittleEndian(journal, Crc32Of(journal), 4);
    WriteFile(journalPath, journal);
    expectValues("with a journal of another hive file", false);

    // The first change writes the hive file anew, of the current version and
    // the next generation, with its own journal; the next goes to the journal.
    ASSERT_EQ(RunCommand(kTool + " set 'HKLM\\SOFTWARE\\Old' New REG_DWORD 8"), 0);
    ASSERT_TRUE(Parse(ReadFile(hivePath), parsed, &generation, &version));
    EXPECT_EQ(version, HiveFormat::kVersion);
    EXPECT_EQ(generation, 1u);
    const std::string newJournal = ReadFile(journalPath);
    // The journal is its header and nothing more, so the new value went into the hive file itself.
    ASSERT_EQ(newJournal.size(), HiveFormat::kJournalHeaderSize);
    // The generation is stored in 8 bytes, low byte first; for so small a number the lower four
    // are enough to compare.
    EXPECT_EQ(LittleEndian32(newJournal, HiveFormat::kJournalGenerationOffset), 1u);
    {
        Handle key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old", 0, KEY_SET_VALUE, &key.key), 0);
        // Changes New from 8 to 9. The hive file keeps the 8, so the 9 that is read below shows
        // that the journal entry is applied on top of it.
        ASSERT_EQ(Set(key.key, u"New", REG_DWORD, std::string("\x09\0\0\0", 4)), 0);
    }
    EXPECT_GT(ReadFile(journalPath).size(), HiveFormat::kJournalHeaderSize);
    expectValues("after two changes", true);
}
