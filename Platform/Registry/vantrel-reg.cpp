// Reads and writes the registry of a simulated machine, for scripts and
// tests. The key names a root and a path, optionally on another machine
// of the machine map: [\\MACHINE\]ROOT[\PATH], ROOT being HKLM, HKCU, HKCR,
// HKU, HKCC or the full root name. Text on the command line and in the
// output is UTF-8.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "Machine.h"
#include "WinRegistry.h"

using namespace Platform::Registry;
using Platform::Machine::Utf16ToUtf8;
using Platform::Machine::Utf8ToUtf16;

namespace {

// Turns one command line into registry API calls and an exit code: 0 for success, 1 for a failed
// operation, 2 for a command line it cannot use. main splits the key text into a KeyName and hands
// it to the code for the command, which opens the root and then the key through Handle objects
// that close them on return. Value data travels as raw bytes in a std::string, with 16-bit text
// stored low byte first; Set builds such bytes, while DataText and Export turn them back into
// text. Functions returning int32_t pass a registry error code up to a caller that reports it.
const char kUsage[] =
    "usage: vantrel-reg query KEY [NAME]          the key's values and subkeys, or one value's data\n"
    "       vantrel-reg set KEY NAME TYPE [DATA...] TYPE: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (one DATA a\n"
    "                                             string), REG_DWORD, REG_QWORD (decimal or 0x...),\n"
    "                                             REG_BINARY (hex digits); the key is created\n"
    "       vantrel-reg delete KEY [NAME]         a value, or the key with everything below it\n"
    "       vantrel-reg export KEY                the key and everything below it, in .reg form\n"
    "       vantrel-reg protect KEY MASK          the access rights that opening the key refuses\n"
    "KEY is [\\\\MACHINE\\]ROOT[\\PATH]; NAME \"\" is the key's default value.\n";

// The parts of a KEY argument, as ParseKeyName fills them in. The path has no leading backslash,
// because it is opened relative to the root.
struct KeyName {
    std::u16string machine;  // empty: this machine
    HKEY root = nullptr;
    // The full name even when the short one was typed, since export prints it in its section
    // headings.
    std::u16string rootName;
    std::u16string path;  // below the root; may be empty
};

// Splits from the left: machine, then root, then whatever remains as the path. For
// \\BOX\HKLM\Software\App the machine is BOX, the root HKEY_LOCAL_MACHINE and the path
// Software\App. Returns false for an unknown root or an incomplete machine part; the machine and
// path may already be filled in by then, so the key is not to be used after a failure.
bool ParseKeyName(const std::string& text, KeyName& key) {
    std::string rest = text;
    // Forward slashes count as separators too, which spares shell users from escaping backslashes:
    // //BOX/HKLM/Software works as well.
    for (char& c : rest)
        if (c == '/') c = '\\';
    if (rest.rfind("\\\\", 0) == 0) {
        size_t slash = rest.find('\\', 2);
        // Refuses \\BOX, which has no root after the machine, and \\\HKLM, where the machine name
        // is empty.
        if (slash == std::string::npos || slash == 2) return false;
        key.machine = Utf8ToUtf16(rest.substr(2, slash - 2));
        rest = rest.substr(slash + 1);
    }
    size_t slash = rest.find('\\');
    std::string root = rest.substr(0, slash);
    key.path = slash == std::string::npos ? u"" : Utf8ToUtf16(rest.substr(slash + 1));
    static const struct {
        const char* shortName;
        const char* name;
        HKEY handle;
    } roots[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {"HKU", "HKEY_USERS", HKEY_USERS},
        {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    };
    for (const auto& r : roots) {
        if (strcasecmp(root.c_str(), r.shortName) == 0 || strcasecmp(root.c_str(), r.name) == 0) {
            key.root = r.handle;
            key.rootName = Utf8ToUtf16(r.name);
            return true;
        }
    }
    return false;
}

// Words for the Win32 error codes a user is likely to meet; Fail prints the number beside them, so
// a code without a text of its own can still be told apart.
const char* ErrorName(int32_t code) {
    switch (code) {
        case 2: return "not found";
        case 5: return "access denied";
        case 6: return "invalid handle";
        case 53: return "machine not found";
        case 87: return "invalid parameter";
        case 161: return "bad key path";
        case 234: return "more data";
        case 1015: return "registry damaged";
        case 1018: return "key deleted";
        default: return "failed";
    }
}

// Reports on stderr, which keeps stdout for data that scripts read. It returns the exit code 1, so
// that callers can report and leave in one statement.
int Fail(const char* what, const std::string& object, int32_t code) {
    std::fprintf(stderr, "vantrel-reg: cannot %s %s: error %d (%s)\n", what, object.c_str(), code, ErrorName(code));
    return 1;
}

// Closes the handles it holds.
class Handle {
public:
    Handle() = default;
    ~Handle() {
        if (m_key) RegCloseKey(m_key);
    }
    // A copy would close the same key a second time in its destructor.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // For the API calls that store a new key through a pointer. It does not close a key already
    // held, so use each Handle for one open only.
    HKEY* Out() { return &m_key; }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// A null machine name means the local registry, so an empty name is turned into null here and not
// passed on as an empty string.
int32_t OpenRoot(const KeyName& name, Handle& root) {
    return RegConnectRegistryW(name.machine.empty() ? nullptr : name.machine.c_str(), name.root, root.Out());
}

// Opens the root and then the path below it. Both handles belong to the caller, and root may be
// open even when an error comes back. With create set, a missing key is made; without it, a
// missing key is an error.
int32_t OpenKey(const KeyName& name, REGSAM access, bool create, Handle& root, Handle& key) {
    int32_t error = OpenRoot(name, root);
    if (error) return error;
    if (create)
        return RegCreateKeyExW(root.Get(), name.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                               key.Out(), nullptr);
    return RegOpenKeyExW(root.Get(), name.path.c_str(), 0, access, key.Out());
}

const char* TypeName(uint32_t type) {
    switch (type) {
        case REG_NONE: return "REG_NONE";
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_QWORD: return "REG_QWORD";
        default: return "REG_UNKNOWN";
    }
}

// Joins byte pairs into UTF-16 units, low byte first: 41 00 becomes 0x0041, the letter A. A last
// odd byte is dropped. The casts to unsigned char stop bytes from 0x80 up from being sign-extended
// into the other half.
std::u16string Units(const std::string& data) {
    std::u16string units(data.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                         (static_cast<unsigned char>(data[2 * i + 1]) << 8));
    return units;
}

// Two lower-case digits a byte, with the separator between bytes but not at the ends: the bytes 0a
// ff with "," give 0a,ff.
std::string Hex(const std::string& data, const char* separator) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < data.size(); ++i) {
        if (i) out += separator;
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(data[i]));
        out += b;
    }
    return out;
}

// Reads up to eight bytes as a little-endian number, so 10 00 00 00 gives 16. Callers check the
// size first, as shorter data would be taken for a smaller number.
uint64_t Number(const std::string& data) {
    uint64_t v = 0;
    for (size_t i = 0; i < data.size() && i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    return v;
}

// The strings of a REG_MULTI_SZ, without the empty one that ends the list.
std::vector<std::string> MultiStrings(const std::string& data) {
    std::u16string units = Units(data);
    std::vector<std::string> strings;
    size_t start = 0;
    // For the units a, NUL, b, NUL, NUL the first round takes a, the second takes b, and the third
    // finds a NUL right at start and ends. Data that lacks its closing NULs still yields its last
    // string.
    while (start < units.size()) {
        size_t nul = units.find(u'\0', start);
        if (nul == start) break;
        strings.push_back(Utf16ToUtf8(units.substr(start, nul == std::u16string::npos ? std::u16string::npos : nul - start)));
        if (nul == std::u16string::npos) break;
        start = nul + 1;
    }
    return strings;
}

// The text up to the first NUL, or the whole data when there is none, because stored strings need
// not be terminated.
std::string TextOf(const std::string& data) {
    std::u16string units = Units(data);
    size_t nul = units.find(u'\0');
    if (nul != std::u16string::npos) units.resize(nul);
    return Utf16ToUtf8(units);
}

// One value's data for reading by a script.
std::string DataText(uint32_t type, const std::string& data, const char* listSeparator) {
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: return TextOf(data);
        case REG_MULTI_SZ: {
            std::string out;
            for (const std::string& s : MultiStrings(data)) {
                // The caller picks the separator: a line break when one value is printed alone,
                // and a backslash with a zero in a listing, where the value has to stay on its
                // line.
                if (!out.empty()) out += listSeparator;
                out += s;
            }
            return out;
        }
        case REG_DWORD:
        case REG_QWORD:
            // A number type whose data has the wrong size is shown as hex, so a three-byte
            // REG_DWORD is not passed off as a number.
            if (data.size() == (type == REG_DWORD ? 4u : 8u)) return std::to_string(Number(data));
            return Hex(data, "");
        default: return Hex(data, "");
    }
}

struct ValueRecord {
    std::u16string name;
    uint32_t type;
    std::string data;
};

// Appends the key's values in enumeration order. The enumeration supplies the name, type and size,
// and a second call by name fetches the data into a buffer of that size. An error stops the
// reading and leaves the values gathered so far in the vector.
int32_t ReadValues(HKEY key, std::vector<ValueRecord>& values) {
    for (uint32_t i = 0;; ++i) {
        std::vector<char16_t> name(16384);
        // The call replaces the buffer's capacity with the length of the name, so it is set afresh
        // for each value.
        uint32_t nameLength = static_cast<uint32_t>(name.size());
        uint32_t type = 0, size = 0;
        int32_t error = RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, nullptr, &size);
        // 259 is ERROR_NO_MORE_ITEMS, the normal end of the enumeration and not a failure.
        if (error == 259) return 0;
        if (error) return error;
        std::u16string valueName(name.data(), nameLength);
        std::string data(size, '\0');
        error = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(data.data()), &size);
        if (error) return error;
        // The second call stores the number of bytes it delivered in size, so the string is cut to
        // what was really read.
        data.resize(size);
        values.push_back({valueName, type, data});
    }
}

int32_t ReadSubkeys(HKEY key, std::vector<std::u16string>& names) {
    for (uint32_t i = 0;; ++i) {
        // Key names have at most 255 characters, which leaves room for the terminating NUL.
        char16_t name[256];
        uint32_t length = 256;
        int32_t error = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (error == 259) return 0;
        if (error) return error;
        names.emplace_back(name, length);
    }
}

// With a value name, prints that value's data alone, so that a script can capture it. Without one,
// prints a tab-separated line for each value and then the subkeys. An empty value name is not the
// same as a null one: it asks for the default value.
int Query(const KeyName& name, const std::string& text, const char* valueName) {
    Handle root, key;
    int32_t error = OpenKey(name, KEY_READ, false, root, key);
    if (error) return Fail("open", text, error);
    if (valueName) {
        std::u16string wide = Utf8ToUtf16(valueName);
        uint32_t type = 0, size = 0;
        error = RegQueryValueExW(key.Get(), wide.c_str(), nullptr, &type, nullptr, &size);
        std::string data(size, '\0');
        if (!error)
            error = RegQueryValueExW(key.Get(), wide.c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(data.data()),
                                     &size);
        if (error) return Fail("query", text + " value \"" + valueName + "\"", error);
        data.resize(size);
        std::printf("%s\n", DataText(type, data, "\n").c_str());
        return 0;
    }
    std::vector<ValueRecord> values;
    std::vector<std::u16string> subkeys;
    // Both lists are complete before anything is printed, so a failed read leaves no partial
    // listing on stdout.
    if ((error = ReadValues(key.Get(), values)) || (error = ReadSubkeys(key.Get(), subkeys)))
        return Fail("read", text, error);
    for (const ValueRecord& v : values)
        std::printf("%s\t%s\t%s\n", v.name.empty() ? "(default)" : Utf16ToUtf8(v.name).c_str(), TypeName(v.type),
                    DataText(v.type, v.data, "\\0").c_str());
    // The backslash at the end tells a subkey from a value line.
    for (const std::u16string& s : subkeys) std::printf("%s\\\n", Utf16ToUtf8(s).c_str());
    return 0;
}

// The reverse of Units: low byte first, with no NUL added. Callers append the terminators that the
// type needs.
void AppendUnits(std::string& data, const std::u16string& units) {
    for (char16_t c : units) {
        data.push_back(static_cast<char>(c & 0xFF));
        data.push_back(static_cast<char>(c >> 8));
    }
}

// Accepts a whole string that is a number no greater than maximum, with base 0 letting 0x10 mean
// 16. The value is written only on success.
bool ParseNumber(const char* text, uint64_t maximum, uint64_t& value) {
    // strtoull would read an empty string as 0, and would wrap -1 round to the largest 64-bit
    // number, which passes the limit for a REG_QWORD.
    if (!*text || *text == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno || !end || *end || v > maximum) return false;
    value = v;
    return true;
}

// Checks and encodes the data before it opens the key. Since opening also creates the key, bad
// data would otherwise leave a new empty key behind.
int Set(const KeyName& name, const std::string& text, const char* valueName, const char* typeText, int count,
        char** items) {
    uint32_t type;
    std::string data;
    if (strcasecmp(typeText, "REG_SZ") == 0 || strcasecmp(typeText, "REG_EXPAND_SZ") == 0) {
        if (count > 1) return Fail("set", text, 87);
        type = strcasecmp(typeText, "REG_SZ") == 0 ? REG_SZ : REG_EXPAND_SZ;
        AppendUnits(data, Utf8ToUtf16(count ? items[0] : ""));
        // The terminating NUL is part of the stored data, so the text AB takes six bytes.
        AppendUnits(data, std::u16string(1, u'\0'));
    } else if (strcasecmp(typeText, "REG_MULTI_SZ") == 0) {
        type = REG_MULTI_SZ;
        for (int i = 0; i < count; ++i) {
            // An empty string inside the list would look like its end, and the strings after it
            // would be lost to readers.
            if (!*items[i]) return Fail("set", text + " (an empty string cannot be in a REG_MULTI_SZ)", 87);
            AppendUnits(data, Utf8ToUtf16(items[i]));
            AppendUnits(data, std::u16string(1, u'\0'));
        }
        // The extra NUL ends the list. With no items it is the whole data, which MultiStrings
        // reads back as an empty list.
        AppendUnits(data, std::u16string(1, u'\0'));
    } else if (strcasecmp(typeText, "REG_DWORD") == 0 || strcasecmp(typeText, "REG_QWORD") == 0) {
        bool dword = strcasecmp(typeText, "REG_DWORD") == 0;
        type = dword ? REG_DWORD : REG_QWORD;
        uint64_t v;
        if (count != 1 || !ParseNumber(items[0], dword ? 0xFFFFFFFFull : ~0ull, v))
            return Fail("set", text + " (the number is not valid)", 87);
        // Low byte first, as Number expects: 0x1234 as a REG_DWORD is stored as 34 12 00 00.
        for (int i = 0; i < (dword ? 4 : 8); ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    } else if (strcasecmp(typeText, "REG_BINARY") == 0) {
        type = REG_BINARY;
        std::string hex;
        // The arguments are joined before pairing, so de ad and dead give the same two bytes.
        for (int i = 0; i < count; ++i) hex += items[i];
        if (hex.size() % 2) return Fail("set", text + " (odd number of hex digits)", 87);
        for (size_t i = 0; i < hex.size(); i += 2) {
            char pair[3] = {hex[i], hex[i + 1], 0};
            char* end = nullptr;
            unsigned long b = std::strtoul(pair, &end, 16);
            // strtoul also accepts a leading space or sign, so the first character is tested on
            // its own; without that, +5 would pass as the byte 05. The end pointer catches a bad
            // second character.
            if (!end || *end || !std::isxdigit(static_cast<unsigned char>(pair[0])))
                return Fail("set", text + " (not hex digits)", 87);
            data.push_back(static_cast<char>(b));
        }
    } else {
        std::fprintf(stderr, "vantrel-reg: unknown type %s\n%s", typeText, kUsage);
        return 2;
    }
    Handle root, key;
    int32_t error = OpenKey(name, KEY_SET_VALUE, true, root, key);
    if (error) return Fail("create or open", text, error);
    std::u16string wide = Utf8ToUtf16(valueName);
    error = RegSetValueExW(key.Get(), wide.c_str(), 0, type, reinterpret_cast<const uint8_t*>(data.data()),
                           static_cast<uint32_t>(data.size()));
    if (error) return Fail("set", text + " value \"" + valueName + "\"", error);
    return 0;
}

// Removes the subkeys depth first, since RegDeleteKeyW refuses a key that still has some. An error
// stops the work at once, and subkeys deleted before it stay deleted.
int32_t DeleteTree(HKEY parent, const std::u16string& subKey) {
    Handle key;
    int32_t error = RegOpenKeyExW(parent, subKey.c_str(), 0, KEY_ALL_ACCESS, key.Out());
    if (error) return error;
    while (true) {
        char16_t name[256];
        uint32_t length = 256;
        // The index stays 0 because each round deletes the subkey found there and the next one
        // moves up. Counting upwards would skip subkeys.
        error = RegEnumKeyExW(key.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (error == 259) break;
        if (error) return error;
        if ((error = DeleteTree(key.Get(), std::u16string(name, length)))) return error;
    }
    return RegDeleteKeyW(parent, subKey.c_str());
}

int Delete(const KeyName& name, const std::string& text, const char* valueName) {
    Handle root;
    int32_t error = OpenRoot(name, root);
    if (error) return Fail("open", text, error);
    if (valueName) {
        Handle key;
        error = RegOpenKeyExW(root.Get(), name.path.c_str(), 0, KEY_SET_VALUE, key.Out());
        if (!error) error = RegDeleteValueW(key.Get(), Utf8ToUtf16(valueName).c_str());
        if (error) return Fail("delete", text + " value \"" + valueName + "\"", error);
        return 0;
    }
    // An empty path would otherwise start DeleteTree on the root and empty it.
    if (name.path.empty()) return Fail("delete", text + " (a root cannot be deleted)", 87);
    if ((error = DeleteTree(root.Get(), name.path))) return Fail("delete", text, error);
    return 0;
}

// Puts a backslash before backslashes and quotes, as the .reg form requires: C:\a becomes "C:\\a".
std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Prints the section for this key, then those of its subkeys by recursion, with fullName growing
// by one part a level. Output appears as the walk goes on, so an error deep in the tree comes
// after earlier sections were printed.
int32_t Export(HKEY key, const std::u16string& fullName) {
    std::vector<ValueRecord> values;
    std::vector<std::u16string> subkeys;
    int32_t error;
    if ((error = ReadValues(key, values)) || (error = ReadSubkeys(key, subkeys))) return error;
    std::printf("[%s]\n", Utf16ToUtf8(fullName).c_str());
    for (const ValueRecord& v : values) {
        std::string line = v.name.empty() ? "@" : Quoted(Utf16ToUtf8(v.name));
        line += "=";
        // The longest forms, dword: with eight digits and hex(ffffffff): with its colon, take 14
        // characters and the NUL.
        char number[16];
        // A REG_SZ in quotes only when it is one text with its NUL at the end;
        // anything else keeps its exact bytes.
        if (v.type == REG_SZ && v.data.size() % 2 == 0 && v.data.size() >= 2 &&
            Units(v.data).find(u'\0') == v.data.size() / 2 - 1) {
            line += Quoted(TextOf(v.data));
        } else if (v.type == REG_DWORD && v.data.size() == 4) {
            std::snprintf(number, sizeof number, "dword:%08x", static_cast<uint32_t>(Number(v.data)));
            line += number;
        } else if (v.type == REG_BINARY) {
            line += "hex:" + Hex(v.data, ",");
        } else {
            // The type number goes in the brackets in hex, so a REG_MULTI_SZ, type 7, is written
            // as hex(7): and its bytes.
            std::snprintf(number, sizeof number, "hex(%x):", v.type);
            line += number + Hex(v.data, ",");
        }
        std::printf("%s\n", line.c_str());
    }
    std::printf("\n");
    for (const std::u16string& s : subkeys) {
        Handle sub;
        if ((error = RegOpenKeyExW(key, s.c_str(), 0, KEY_READ, sub.Out()))) return error;
        if ((error = Export(sub.Get(), fullName + u"\\" + s))) return error;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string command = argv[1];
    std::string text = argv[2];
    KeyName name;
    if (!ParseKeyName(text, name)) {
        std::fprintf(stderr, "vantrel-reg: not a key: %s\n%s", text.c_str(), kUsage);
        return 2;
    }
    // A known command with the wrong number of arguments matches none of these tests and ends at
    // the usage text with exit code 2.
    if (command == "query" && argc <= 4) return Query(name, text, argc == 4 ? argv[3] : nullptr);
    // The data items start at argv[5]; their count is 0 when none follow the type.
    if (command == "set" && argc >= 5) return Set(name, text, argv[3], argv[4], argc - 5, argv + 5);
    if (command == "delete" && argc <= 4) return Delete(name, text, argc == 4 ? argv[3] : nullptr);
    if (command == "export" && argc == 3) {
        std::printf("Windows Registry Editor Version 5.00\n\n");
        Handle root, key;
        int32_t error = OpenKey(name, KEY_READ, false, root, key);
        if (error) return Fail("open", text, error);
        // Rebuilds the key's name with the root in full, so HKLM/Software heads its section as
        // HKEY_LOCAL_MACHINE\Software.
        std::u16string full = (name.machine.empty() ? u"" : u"\\\\" + name.machine + u"\\") + name.rootName;
        if (!name.path.empty()) full += u"\\" + name.path;
        if ((error = Export(key.Get(), full))) return Fail("export", text, error);
        return 0;
    }
    if (command == "protect" && argc == 4) {
        uint64_t mask;
        if (!ParseNumber(argv[3], 0xFFFFFFFFull, mask)) return Fail("protect", text + " (the mask is not valid)", 87);
        Handle root;
        int32_t error = OpenRoot(name, root);
        if (!error) error = SetKeyDeniedAccess(root.Get(), name.path.c_str(), static_cast<REGSAM>(mask));
        if (error) return Fail("protect", text, error);
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
