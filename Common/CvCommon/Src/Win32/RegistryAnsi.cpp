/*
 * Converts registry string data between the ANSI code page and stored UTF-16 bytes, so that narrow
 * callers see narrow text and narrow sizes. A query first asks for the type and size, hands
 * non-string data straight to the caller's buffer, and otherwise reads the whole value into a
 * buffer of its own, converts it and only then measures it against the caller's. A set converts
 * string data the other way before storing it. Value names are converted on both paths.
 */
#include "RegistryAnsi.h"

#include <vector>

#include "CodePage.h"
#include "Win32Error.h"
#include "WinRegistry.h"

namespace Reg = Platform::Registry;

namespace {

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Narrow names in the ANSI code page; null stays null.
struct WideName {
    explicit WideName(const char* name) : isNull(name == nullptr) {
        if (name) text = AnsiToUtf16(name, std::char_traits<char>::length(name));
    }
    const char16_t* get() const { return isNull ? nullptr : text.c_str(); }
    bool isNull;
    std::u16string text;
};

// Low byte first, the mirror of RegistryUnits: 'A' (0x0041) becomes the bytes 41 00.
std::string BytesOf(const std::u16string& units) {
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t c : units) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

}  // namespace

std::u16string RegistryUnits(const BYTE* bytes, DWORD size) {
    // An odd last byte is dropped: 5 bytes give 2 units.
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return units;
}

LONG RegQueryValueAnsi(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* dataSize) {
    WideName wide(name);
    DWORD storedType = 0, size = 0;
    LONG error = Reg::RegQueryValueExW(key, wide.get(), nullptr, &storedType, nullptr, &size);
    if (error) return error;
    if (!IsStringType(storedType)) return Reg::RegQueryValueExW(key, wide.get(), nullptr, type, data, dataSize);
    std::vector<BYTE> bytes;
    // The value may grow between the two calls; ask again until it fits.
    do {
        bytes.resize(size);
        error = Reg::RegQueryValueExW(key, wide.get(), nullptr, &storedType, bytes.data(), &size);
    } while (error == ERROR_MORE_DATA);
    if (error) return error;
    std::u16string units = RegistryUnits(bytes.data(), size);
    std::string narrow = Utf16ToAnsi(units.data(), units.size());
    if (type) *type = storedType;
    // The size is known only after the conversion: "ab" with its NUL takes 6 bytes in the registry
    // but 3 here.
    DWORD needed = static_cast<DWORD>(narrow.size());
    if (data) {
        if (*dataSize < needed) {
            *dataSize = needed;
            return ERROR_MORE_DATA;
        }
        narrow.copy(reinterpret_cast<char*>(data), narrow.size());
    }
    if (dataSize) *dataSize = needed;
    return ERROR_SUCCESS;
}

LONG RegSetValueAnsi(HKEY key, const char* name, DWORD type, const void* data, DWORD dataSize) {
    WideName wide(name);
    // Null data goes through unconverted whatever its type, since there is no text to convert.
    if (!IsStringType(type) || !data)
        return Reg::RegSetValueExW(key, wide.get(), 0, type, static_cast<const BYTE*>(data), dataSize);
    std::string bytes = BytesOf(AnsiToUtf16(static_cast<const char*>(data), dataSize));
    return Reg::RegSetValueExW(key, wide.get(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                               static_cast<DWORD>(bytes.size()));
}
