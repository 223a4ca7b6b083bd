/*
 * Works out how to reach a SQL Server instance and reads the settings that go with it. A
 * DatabaseInstance keeps the computer and the instance as optional parts, and its constructors and
 * Set finish with Rebuild, so the connection string matches them. Config::Load copies such an
 * instance and adds the install directory from the registry, while GetConfigVar reads single
 * settings through a statement the caller supplies. The computer's own name is shared by all
 * threads behind a mutex.
 */
#include "Config.h"

#include <mutex>

#include "CvException.h"
#include "Machine.h"
#include "ODBC.h"
#include "StringUtil.h"

namespace ServerComponents {

namespace {

// Folds only A to Z, so the result does not depend on the locale; other letters must match
// exactly. The sizes are compared first, which keeps bs[i] in range. b must not be null.
bool EqualsNoCase(const std::u16string& a, const char16_t* b) {
    std::u16string bs(b);
    if (a.size() != bs.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = bs[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

bool IsLocalName(const std::u16string& name) { return EqualsNoCase(name, u"(local)") || name == u"."; }

std::mutex g_nameLock;
std::u16string g_computerName;  // guarded by g_nameLock; empty until found

}  // namespace

std::u16string ComputerName() {
    std::lock_guard<std::mutex> hold(g_nameLock);
    if (g_computerName.empty()) {
        std::u16string name = TStringToWideString(Platform::Machine::LocalName());
        // A failure is not stored: g_computerName stays empty, so the next call asks the system
        // again.
        if (name.empty()) return u"(local)";
        if (name.size() > 15) name.resize(15);
        g_computerName = name;
    }
    return g_computerName;
}

DatabaseInstance::DatabaseInstance() { Rebuild(); }

DatabaseInstance::DatabaseInstance(const std::u16string& fullName) {
    // The first backslash splits the name: "SRV1\SALES" gives computer SRV1 and instance SALES,
    // while ".\SALES" leaves the computer absent, which means local.
    size_t slash = fullName.find(u'\\');
    if (slash == std::u16string::npos) {
        if (!fullName.empty() && !IsLocalName(fullName)) m_computer = fullName;
    } else {
        std::u16string computer = fullName.substr(0, slash);
        if (!computer.empty() && !IsLocalName(computer)) m_computer = computer;
        m_instance = fullName.substr(slash + 1);
    }
    Rebuild();
}

DatabaseInstance::DatabaseInstance(const char16_t* computer, const char16_t* instance) { Set(computer, instance); }

void DatabaseInstance::Set(const char16_t* computer, const char16_t* instance) {
    // Both parts are cleared first, so a null or empty argument resets its part instead of keeping
    // the old value.
    m_computer.reset();
    m_instance.reset();
    try {
        if (computer && *computer) m_computer = computer;
        if (instance && *instance && !EqualsNoCase(instance, u"MSSQLServer")) m_instance = instance;
    } catch (const std::bad_alloc&) {
        throw CvOutOfMemoryException(__FILE__, __LINE__);
    }
    Rebuild();
}

std::u16string DatabaseInstance::GetFullName() const {
    std::u16string name = m_computer.value_or(u"(local)");
    if (m_instance) name += u"\\" + *m_instance;
    return name;
}

std::u16string DatabaseInstance::GetFullNameExpanded() const {
    std::u16string name = m_computer ? *m_computer : ComputerName();
    if (m_instance) name += u"\\" + *m_instance;
    return name;
}

void DatabaseInstance::Rebuild() {
    m_connectionString =
        u"DRIVER=SQL Server;SERVER={" + GetFullName() + u"};Trusted_Connection=yes;APP=Corvane Server Components";
}

void DatabaseInstance::OpenKey(Win32::RegistryKey& key, REGSAM access) const {
    Win32::RegistryKey instances;
    instances.Open(HKEY_LOCAL_MACHINE, (std::u16string(kServerComponentsKey) + u"\\Instances").c_str(), access);
    // The default instance is stored as an absent name, so its subkey name has to be supplied
    // here.
    key.Open(instances, m_instance ? m_instance->c_str() : u"MSSQLServer", access);
}

void Config::Load(const DatabaseInstance& instance) {
    m_instance = instance;
    m_productDatabase = u"corvane";
    Win32::RegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, kServerComponentsKey, KEY_READ);
    m_installDirectory = Path(key.QueryString(kInstallDirectoryValue, false));
}

int GetConfigVar(ODBC::Statement& statement, const char16_t* database, const char16_t* name, char16_t* value) {
    value[0] = 0;
    // A parameter marker cannot stand for a database name, so that is quoted into the text; the
    // option name is bound as a parameter.
    std::u16string sql =
        u"SELECT value FROM " + ODBC::QuoteIdentifier(database) + u"..corvAuditCollectConfigVars WHERE optionname = ?";
    char16_t option[256] = {};
    StrCopy(option, 256, name);
    SQLLEN optionLength = SQL_NTS;
    ODBC::Parameters params(statement);
    // ODBC reads bound buffers when the statement executes, so option and optionLength must stay
    // alive and unchanged until ExecDirect returns.
    params.Bind(1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 255, 0, option, sizeof option, &optionLength);
    statement.ExecDirect(sql.c_str());
    ODBC::ResultSet rows(statement);
    if (!rows.Fetch()) return 0;
    char16_t buffer[256] = {};
    SQLLEN indicator = 0;
    rows.GetData(1, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
    if (indicator == SQL_NULL_DATA) return -1;
    StrCopy(value, 256, buffer);
    return 1;
}

bool ParseIPAddress(const char* text, DWORD* address) {
    if (!text) return false;
    DWORD result = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return false;
            ++p;
        }
        if (*p < '0' || *p > '9') return false;
        unsigned value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            // Tested after each digit, so value stays below 2560 and cannot overflow however many
            // digits follow.
            if (value > 255) return false;
            ++p;
        }
        result |= static_cast<DWORD>(value) << (8 * part);
    }
    if (*p != 0) return false;
    *address = result;
    return true;
}

bool ContainsSelect(const char16_t* list) {
    if (!list) return false;
    for (const std::u16string& element : ParseString(std::u16string(list), std::u16string(u";")))
        if (EqualsNoCase(element, u"select")) return true;
    return false;
}

}  // namespace ServerComponents
