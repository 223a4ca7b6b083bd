#include "CVantrelVersion.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "CErrorMsg.h"
#include "CKnRegistry.h"
#include "CKtFiles.h"
#include "CKtdbConnect.h"
#include "CRunScript.h"
#include "ODBC.h"
#include "VersionResource.h"
#include "Win32Error.h"

namespace {

const char kOpenFailed[] = "Failed to open registry key on Server:\\%s\\ Key:\\%s\\.";

int ComparePart(uint32_t a, uint32_t b) { return a > b ? 1 : a < b ? -1 : 0; }

bool UseDatabase(CKtdbConnect& connection, const char* database) {
    connection.ResetStatement();
    if (!OdbcSucceeded(connection.ExecDirect("use " + ODBC::QuoteIdentifier(std::string(database))))) {
        connection.ResetStatement();
        return false;
    }
    connection.ResetStatement();
    return true;
}

bool Run(CKtdbConnect& connection, const std::string& sql) {
    connection.ResetStatement();
    SQLRETURN rc = connection.ExecDirect(sql);
    return OdbcSucceeded(rc) || rc == SQL_NO_DATA;
}

// Connects to the machine's registry and opens the agent key of the kind;
// false with the failure recorded.
bool OpenAgentKey(CErrorMsg& recorder, CKnRegistry& registry, int kind, const char* machine, REGSAM access) {
    std::string key = CVantrelVersion::AgentKey(kind);
    if (!registry.Connect(HKEY_LOCAL_MACHINE, machine, true)) {
        recorder.RecordMessage(static_cast<uint32_t>(registry.LastError()), SeverityError, kOpenFailed, machine,
                               "HKLM");
        return false;
    }
    if (key.empty() || !registry.OpenKey(key.c_str(), access)) {
        recorder.RecordMessage(static_cast<uint32_t>(registry.LastError()), SeverityError, kOpenFailed, machine,
                               key.c_str());
        return false;
    }
    return true;
}

}  // namespace

void CVantrelVersion::Parse(const char* text) {
    Reset();
    std::string value = std::string(text ? text : "").substr(0, 63);
    unsigned long parts[5] = {};
    size_t start = 0;
    for (int i = 0; i < 5 && start <= value.size(); ++i) {
        size_t dot = i < 4 ? value.find('.', start) : std::string::npos;
        std::string piece = value.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        char* end = nullptr;
        unsigned long n = std::strtoul(piece.c_str(), &end, 10);
        parts[i] = (piece.empty() || *end != '\0' || piece[0] == '-' || piece[0] == '+') ? 0 : n;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    m_major = static_cast<uint8_t>(parts[0]);
    m_minor = static_cast<uint8_t>(parts[1]);
    m_build = static_cast<uint16_t>(parts[2]);
    m_fourth = static_cast<uint16_t>(parts[3]);
    m_fifth = static_cast<uint16_t>(parts[4]);
}

void CVantrelVersion::FromFileVersion(uint32_t ms, uint32_t ls) {
    m_major = static_cast<uint8_t>(ms >> 24);
    m_minor = static_cast<uint8_t>(ms >> 16);
    m_build = static_cast<uint16_t>(ms);
    m_fourth = static_cast<uint16_t>(ls >> 16);
    m_fifth = static_cast<uint16_t>(ls);
}

int CVantrelVersion::ReadFromFile(CErrorMsg& recorder, const char* path) {
    Reset();
    std::string p = path ? path : "";
    std::string disk = DiskPathOf(p);
    Platform::Version::RecordLocation where;
    int error = 0;
    Platform::Version::Status status = Platform::Version::LocateRecord(disk, where, error);
    if (status != Platform::Version::Status::Ok) {
        // No version information: the system's "resource type not found".
        DWORD code = status == Platform::Version::Status::SystemError ? Win32ErrorFromErrno(error) : 1813;
        recorder.RecordMessage(code, SeverityError,
                               "Cannot retrieve version size information from '%s'. System Error: %x\n", p.c_str(),
                               code);
        return 0;
    }
    std::string block(where.size, '\0');
    status = Platform::Version::ReadRecord(disk, where, block.data(), block.size(), error);
    if (status != Platform::Version::Status::Ok) {
        DWORD code = status == Platform::Version::Status::SystemError ? Win32ErrorFromErrno(error) : 1812;
        recorder.RecordMessage(code, SeverityError,
                               "Cannot retrieve version information from '%s'. System Error: %x\n", p.c_str(), code);
        return 0;
    }
    Platform::Version::FileVersion fv;
    if (Platform::Version::DecodeRecord(block.data(), block.size(), where.bigEndian, fv) !=
        Platform::Version::Status::Ok) {
        DWORD code = 1812;
        recorder.RecordMessage(code, SeverityError, "Cannot query version information from '%s'. System Error: %x\n",
                               p.c_str(), code);
        return 0;
    }
    *this = CVantrelVersion(fv.major, fv.minor, fv.build1, fv.build2, fv.build3);
    return -1;
}

std::string CVantrelVersion::AgentKey(int kind) {
    if (kind == 1) return "Software\\Corvane\\Vantrel\\1.0\\CollectionAgent";
    if (kind == 2) return "Software\\Corvane\\Vantrel\\1.0\\RepositoryAgent";
    return "";
}

const char* CVantrelVersion::ConfigTable(int kind) {
    if (kind == 1) return "corvAuditCollectConfigVars";
    if (kind == 2) return "corvAuditRepConfigVars";
    return nullptr;
}

int CVantrelVersion::ReadFromAgentRegistry(CErrorMsg& recorder, int kind, const char* machine) {
    Reset();
    const char* m = machine ? machine : "";
    CKnRegistry registry;
    if (!OpenAgentKey(recorder, registry, kind, m, KEY_READ)) return 0;
    std::string text;
    if (!registry.QueryString("Version", text)) {
        recorder.RecordMessage(static_cast<uint32_t>(registry.LastError()), SeverityError,
                               "Failed to query registry value on Server:\"%s\" Value:\"%s\".", m, "Version");
        return 0;
    }
    Parse(text.c_str());
    return 1;
}

int CVantrelVersion::WriteToAgentRegistry(CErrorMsg& recorder, int kind, const char* machine) {
    const char* m = machine ? machine : "";
    CKnRegistry registry;
    if (!OpenAgentKey(recorder, registry, kind, m, KEY_ALL_ACCESS)) return 0;
    if (!registry.SetString("Version", ToText().c_str())) {
        recorder.RecordMessage(static_cast<uint32_t>(registry.LastError()), SeverityError,
                               "Failed to set registry value on Server:\"%s\" Value:\"%s\".", m, "Version");
        return 0;
    }
    return 1;
}

int CVantrelVersion::ReadFromScript(const char* path) {
    Reset();
    if (path == nullptr || *path == '\0') return 0;
    FILE* file = std::fopen(DiskPathOf(path).c_str(), "r");
    if (!file) return 0;
    char line[260] = {};
    bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!read) return 0;
    const char* word = std::strstr(line, "CORV_SCHEMA_VERSION");
    if (!word) return 0;
    const char* open = std::strchr(word, '\'');
    if (!open) return 0;
    const char* close = std::strchr(open + 1, '\'');
    if (!close || close == open + 1) return 0;
    Parse(std::string(open + 1, close).c_str());
    return 1;
}

int CVantrelVersion::ReadFromSchema(int kind, CKtdbConnect& connection, const char* database) {
    Reset();
    const char* table = ConfigTable(kind);
    char value[64] = {};
    if (!table || !GetConfigOption(connection, database, table, "SchemaVersion", value, sizeof value)) return 0;
    if (strncasecmp(value, "1.0", 3) == 0) *this = CVantrelVersion(1, 0, 0, 0, 0);
    else Parse(value);
    return 1;
}

bool CVantrelVersion::WriteToSchema(int kind, CKtdbConnect& connection, const char* database) const {
    const char* table = ConfigTable(kind);
    return table && SetConfigOption(connection, database, table, "SchemaVersion", ToText().c_str());
}

int CVantrelVersion::CompareWith(uint32_t major, uint32_t minor, uint32_t build, uint32_t fourth) const {
    if (int c = ComparePart(m_major, major)) return c;
    if (int c = ComparePart(m_minor, minor)) return c;
    if (int c = ComparePart(m_build, build)) return c;
    return ComparePart(m_fourth, fourth);
}

int CVantrelVersion::CompareFirstFour(const CVantrelVersion& o) const {
    return CompareWith(o.m_major, o.m_minor, o.m_build, o.m_fourth);
}

int CVantrelVersion::Compare(const CVantrelVersion& o) const {
    if (int c = CompareFirstFour(o)) return c;
    return ComparePart(m_fifth, o.m_fifth);
}

std::string CVantrelVersion::ToText() const {
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d.%d", m_major, m_minor, m_build, m_fourth, m_fifth);
    return text;
}

bool GetConfigOption(CKtdbConnect& connection, const char* database, const char* table, const char* name,
                     char* buffer, long size) {
    if (!database || !table || !name || !buffer || size <= 0 || !CRunScript::IsIdentifier(table)) return false;
    if (!UseDatabase(connection, database)) return false;
    bool fetched = false;
    SQLLEN lengths[1];
    SQLLEN indicator = 0;
    if (connection.BindTexts({name}, lengths) &&
        OdbcSucceeded(connection.ExecDirect("select value from " + ODBC::QuoteIdentifier(std::string(table)) +
                                            " where optionname = ?")) &&
        OdbcSucceeded(SQLBindCol(connection.Statement(), 1, SQL_C_CHAR, buffer, size, &indicator))) {
        SQLRETURN rc = SQLFetch(connection.Statement());
        connection.SetLastReturn(rc);
        fetched = OdbcSucceeded(rc) && indicator != SQL_NULL_DATA;
    }
    connection.ResetStatement();
    return fetched;
}

bool SetConfigOption(CKtdbConnect& connection, const char* database, const char* table, const char* name,
                     const char* value) {
    if (!database || !table || !name || !value || !CRunScript::IsIdentifier(table)) return false;
    if (!UseDatabase(connection, database)) return false;
    // A transaction that cannot begin would leave the delete committed on
    // its own: nothing is changed then.
    if (!Run(connection, "begin transaction")) {
        connection.ResetStatement();
        return false;
    }
    bool ok = false;
    SQLLEN lengths[2];
    connection.ResetStatement();
    bool deleted = false;
    if (connection.BindTexts({name}, lengths)) {
        SQLRETURN rc = connection.ExecDirect("delete from " + ODBC::QuoteIdentifier(std::string(table)) +
                                             " where optionname = ?");
        deleted = OdbcSucceeded(rc) || rc == SQL_NO_DATA;
    }
    if (deleted) {
        connection.ResetStatement();
        ok = connection.BindTexts({name, value}, lengths) &&
             OdbcSucceeded(connection.ExecDirect("insert into " + ODBC::QuoteIdentifier(std::string(table)) +
                                                 " (optionname, value) values (?, ?)"));
    }
    ok = ok && Run(connection, "commit");
    if (!ok) Run(connection, "rollback");
    connection.ResetStatement();
    return ok;
}
