// The configuration of the server components: the instance they serve
// (DatabaseInstance), the configuration database's name and the install
// directory (Config), and the small functions of the configuration source.
#pragma once

#include <optional>
#include <string>

#include "CvTypes.h"
#include "Path.h"
#include "Win32/RegistryKey.h"

namespace ODBC {
class Statement;
}

namespace ServerComponents {

// HKLM key of the Server Components and its install directory value.
inline constexpr char16_t kServerComponentsKey[] = u"SOFTWARE\\Corvane\\Server Components\\1.0";
inline constexpr char16_t kInstallDirectoryValue[] = u"InstallDirectory";

// This computer's name (at most 15 characters, kept after the first
// success); "(local)" when the system cannot tell.
std::u16string ComputerName();

class DatabaseInstance {
public:
    DatabaseInstance();  // the default instance of the local computer
    DatabaseInstance(const DatabaseInstance& other) = default;
    DatabaseInstance& operator=(const DatabaseInstance& other) = default;
    // "computer", "computer\instance"; "(local)" and "." (any case) name
    // the local computer.
    explicit DatabaseInstance(const std::u16string& fullName);
    // A null or empty computer is the local one; a null or empty instance,
    // or "MSSQLServer" in any case, the default instance.
    DatabaseInstance(const char16_t* computer, const char16_t* instance);

    void Set(const char16_t* computer, const char16_t* instance);

    // The computer ("(local)" for the local one), then "\instance" when
    // there is one; Expanded puts this computer's name for "(local)".
    std::u16string GetFullName() const;
    std::u16string GetFullNameExpanded() const;
    const std::u16string& GetConnectionString() const { return m_connectionString; }
    bool IsLocal() const { return !m_computer.has_value(); }
    bool IsDefaultInstance() const { return !m_instance.has_value(); }
    std::u16string GetComputer() const { return m_computer.value_or(u""); }
    std::u16string GetInstance() const { return m_instance.value_or(u""); }

    // Opens HKLM\...\Server Components\1.0\Instances\<instance or
    // MSSQLServer> with the access given.
    void OpenKey(Win32::RegistryKey& key, REGSAM access) const;

private:
    void Rebuild();

    std::optional<std::u16string> m_computer;  // absent: the local computer
    std::optional<std::u16string> m_instance;  // absent: the default instance
    std::u16string m_connectionString;
};

class Config {
public:
    // Takes the instance, names the configuration database "corvane" and
    // reads the install directory; the registry's exceptions reach the
    // caller.
    void Load(const DatabaseInstance& instance);

    const DatabaseInstance& GetInstance() const { return m_instance; }
    const std::u16string& GetProductDatabase() const { return m_productDatabase; }
    const Path& GetInstallDirectory() const { return m_installDirectory; }

private:
    DatabaseInstance m_instance;
    std::u16string m_productDatabase;
    Path m_installDirectory;
};

// The value of a configuration variable of the configuration database:
// 1 with the value, -1 with an empty value for NULL, 0 with an empty value
// when no row names it. value holds 256 characters; a longer value is cut
// after 255. ODBC failures throw.
int GetConfigVar(ODBC::Statement& statement, const char16_t* database, const char16_t* name, char16_t* value);

// Exactly four decimal numbers 0 to 255 separated by single dots; the
// first goes to the lowest byte of *address (network order in memory).
// False, *address untouched, for anything else.
bool ParseIPAddress(const char* text, DWORD* address);

// True when an element of the semicolon-separated list is SELECT in any
// case, with nothing else in it.
bool ContainsSelect(const char16_t* list);

}  // namespace ServerComponents
