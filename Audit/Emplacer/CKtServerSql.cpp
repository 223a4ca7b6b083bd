#include "CKtServerSql.h"

#include <chrono>
#include <strings.h>
#include <cstring>
#include <thread>
#include <vector>

#include "CErrorMsg.h"
#include "CKnRegistry.h"
#include "CKtFiles.h"
#include "CKtInstallDir.h"
#include "CKtdbConnect.h"
#include "CvFormat.h"
#include "Path.h"
#include "Win32Error.h"

namespace {

constexpr uint32_t kFailure = 0xC0000000;
// CvServer's own error number.
constexpr int32_t kCvServerError = 20001;

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

}  // namespace

bool CKtServerSql::CheckSqlServerPlatform(const char* server, const char* login, const char* password,
                                          std::string& binn) {
    binn.clear();
    CKtServerDirs dirs;
    dirs.SetServer(server);
    CKtdbConnect db(server, "master", login, password);
    if (!db.IsConnected()) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Failed to connect master database on server(%s) using account %s.\n\n%s", server,
                                 login, db.GetErrorText().c_str());
        return false;
    }
    if (!OdbcSucceeded(db.ExecDirect("select @@version"))) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Failed to get version information from server(%s) using account %s.\n\n%s", server,
                                 login, db.GetErrorText().c_str());
        return false;
    }
    char version[513] = {};
    SQLLEN indicator = 0;
    if (!OdbcSucceeded(SQLBindCol(db.Statement(), 1, SQL_C_CHAR, version, sizeof version, &indicator))) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Failed to bind to version results on server(%s) using account %s.\n\n%s", server,
                                 login, db.GetErrorText().c_str());
        return false;
    }
    if (!OdbcSucceeded(SQLFetch(db.Statement()))) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Failed to fetch version results on server(%s) using account %s.\n\n%s", server,
                                 login, db.GetErrorText().c_str());
        return false;
    }
    if (indicator == SQL_NULL_DATA || std::strstr(version, "Windows NT") == nullptr) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Failed precondition check. Server(%s) is not an appropriate version of SQL "
                                 "Server.\nThe version info check returned \"%s\".  We are looking for \"Windows NT\"",
                                 server, version);
        return false;
    }
    db.ResetStatement();
    bool named = !dirs.Instance().empty() && dirs.Instance() != "MSSQLServer";
    std::string key = named ? CvFormat("SOFTWARE\\Microsoft\\Microsoft SQL Server\\%s\\Setup", dirs.Instance().c_str())
                            : std::string("SOFTWARE\\Microsoft\\MSSQLServer\\Setup");
    std::string sqlPath;
    if (!XpRegRead(db, key.c_str(), "SQLPath", sqlPath)) return false;
    std::string folder;
    TargetPath(dirs.Machine(), sqlPath, folder);
    binn = folder + "\\BINN";
    if (sqlPath.empty() || !Path(binn + "\\sqlservr.exe").IsFile()) {
        m_recorder.RecordMessage(kFailure, SeverityError, "Failed precondition check. Sqlserver.exe for %s is not in \"%s\".",
                                 server, binn.c_str());
        binn.clear();
        return false;
    }
    return true;
}

bool CKtServerSql::XpRegRead(CKtdbConnect& connection, const char* key, const char* value, std::string& text) {
    text.clear();
    connection.ResetStatement();
    SQLHSTMT h = connection.Statement();
    SQLLEN keyLength = static_cast<SQLLEN>(std::strlen(key)), valueLength = static_cast<SQLLEN>(std::strlen(value));
    char name[257] = {}, data[257] = {};
    SQLLEN nameIndicator = 0, dataIndicator = 0;
    bool ok = OdbcSucceeded(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                             keyLength > 0 ? keyLength : 1, 0, const_cast<char*>(key), keyLength,
                                             &keyLength)) &&
              OdbcSucceeded(SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                             valueLength > 0 ? valueLength : 1, 0, const_cast<char*>(value),
                                             valueLength, &valueLength)) &&
              OdbcSucceeded(connection.ExecDirect("EXEC master..xp_regread 'HKEY_LOCAL_MACHINE', ?, ?")) &&
              OdbcSucceeded(SQLBindCol(h, 1, SQL_C_CHAR, name, sizeof name, &nameIndicator)) &&
              OdbcSucceeded(SQLBindCol(h, 2, SQL_C_CHAR, data, sizeof data, &dataIndicator));
    if (!ok) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Failed to have SQL Server fetch information from the registry on server(%s).\n\n%s",
                                 connection.Server().c_str(), connection.GetErrorText().c_str());
        connection.ResetStatement();
        return false;
    }
    SQLRETURN rc = SQLFetch(h);
    if (OdbcSucceeded(rc) && dataIndicator != SQL_NULL_DATA) text = data;
    connection.ResetStatement();
    return true;
}

bool CKtServerSql::GetInstalledCvServerVersion(const char* server, const char* database, const char* login,
                                               const char* password) {
    CKtdbConnect db(server, database, login, password);
    if (!db.IsConnected() || !OdbcSucceeded(db.ExecDirect("EXEC sp_CvServer_Version"))) return false;
    char a[129] = {}, b[129] = {}, c[65] = {};
    SQLLEN ia = SQL_NULL_DATA, ib = SQL_NULL_DATA, ic = SQL_NULL_DATA;
    SQLHSTMT h = db.Statement();
    if (!OdbcSucceeded(SQLBindCol(h, 1, SQL_C_CHAR, a, sizeof a, &ia)) ||
        !OdbcSucceeded(SQLBindCol(h, 2, SQL_C_CHAR, b, sizeof b, &ib)) ||
        !OdbcSucceeded(SQLBindCol(h, 3, SQL_C_CHAR, c, sizeof c, &ic)) || !OdbcSucceeded(SQLFetch(h)))
        return false;
    return ia != SQL_NULL_DATA && ib != SQL_NULL_DATA && ic != SQL_NULL_DATA;
}

bool CKtServerSql::UnloadCvServer(CKtdbConnect& connection, bool& notLoaded) {
    notLoaded = true;
    connection.ResetStatement();
    SQLINTEGER status = 0;
    SQLLEN indicator = 0;
    if (!OdbcSucceeded(SQLBindParameter(connection.Statement(), 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                        &status, 0, &indicator))) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Failed to bind parameter, server(%s) during UnloadCvServer.\n\n%s",
                                 connection.Server().c_str(), connection.GetErrorText().c_str());
        return false;
    }
    SQLRETURN rc = connection.ExecDirect("{? = call master..xp_CvServer_Load ( 0 )}");
    if (!OdbcSucceeded(rc) && rc != SQL_NO_DATA) {
        connection.GetErrorText();
        if (connection.LastNativeError() != kCvServerError) {
            connection.ResetStatement();
            return true;
        }
    } else {
        while (OdbcSucceeded(SQLMoreResults(connection.Statement()))) {
        }
    }
    notLoaded = false;
    if (status != 0 && status != -110) {
        m_recorder.RecordMessage(kFailure, SeverityError, "xp_CvServer_Load on server(%s) returned an error (%d).",
                                 connection.Server().c_str(), static_cast<int>(status));
        connection.ResetStatement();
        return false;
    }
    Pause();
    connection.ResetStatement();
    connection.ExecDirect("DBCC CvServer(FREE)");
    connection.ResetStatement();
    Pause();
    return true;
}

bool CKtServerSql::RunIniSqlCommands(const char* list, const char* server, const char* database, const char* login,
                                     const char* password) {
    CKtdbConnect db(server, database, login, password);
    if (!db.IsConnected()) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Unable to connect to server. Server:\"%s\" Database:\"%s\" UserID:\"%s\".\n\n%s",
                                 server, database, login, db.GetErrorText().c_str());
        return false;
    }
    std::vector<std::string> commands;
    if (!m_files.LoadCmdList(list, commands)) return false;
    for (const std::string& command : commands) {
        db.ResetStatement();
        SQLRETURN rc = db.ExecDirect(command);
        while (OdbcSucceeded(rc)) rc = SQLMoreResults(db.Statement());
        if (rc == SQL_NO_DATA) continue;
        std::string error = db.GetErrorText();
        int32_t native = db.LastNativeError();
        if (native == 0 || native == 2729 || native == 3701) continue;
        m_recorder.RecordMessage(static_cast<uint32_t>(native), SeverityError,
                                 "Unable to execute SQL command \"%s\" on server \"%s\".  %s", command.c_str(), server,
                                 error.c_str());
        return false;
    }
    return true;
}

namespace {

const char kLogReaderKey[] = "SOFTWARE\\LOG$READER_INSTALL";

// An item of the driver's users that stands for the entry.
bool MatchesEntry(const std::string& item, const std::string& entry) {
    if (strcasecmp(item.c_str(), entry.c_str()) == 0) return true;
    return strncasecmp(entry.c_str(), "used by ", 8) == 0 && strncasecmp(item.c_str(), entry.c_str(), entry.size()) == 0;
}

const char* ComputerOf(const char* machine) {
    return machine && *machine && IsRemoteMachine(machine) ? machine : nullptr;
}

}  // namespace

bool CKtServerSql::RegisterLogReaderServer(const char* machine, const char* entry, bool add) {
    const char* m = machine ? machine : "";
    CKnRegistry reg;
    if (!reg.Connect(HKEY_LOCAL_MACHINE, ComputerOf(machine), true)) {
        m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError,
                                 "Could not complete Vantrel server registration.  Error connecting to registry on "
                                 "machine \"%s\".",
                                 m);
        return false;
    }
    if (add && !reg.CreateKey(kLogReaderKey, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr)) {
        m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError,
                                 "Could not complete Vantrel server registration.  Error creating key \"%s\" for %s on "
                                 "server \"%s\".",
                                 "LOG$READER_INSTALL", entry, m);
        return false;
    }
    if (!reg.OpenKey(kLogReaderKey, KEY_ALL_ACCESS)) {
        if (!add && reg.LastError() == ERROR_FILE_NOT_FOUND) return true;
        m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError,
                                 "Could not complete Vantrel server registration.  Error opening key \"%s\" for %s on "
                                 "server \"%s\".",
                                 "LOG$READER_INSTALL", entry, m);
        return false;
    }
    std::vector<std::string> items;
    reg.QueryMultiString("Servers", items);
    std::vector<std::string> kept;
    bool found = false;
    for (const std::string& item : items) {
        if (item.empty()) continue;
        bool match = MatchesEntry(item, entry);
        found = found || match;
        if (add || !match) kept.push_back(item);
    }
    if (add && !found) kept.push_back(entry);
    if (!kept.empty()) {
        if (!reg.SetMultiString("Servers", kept)) {
            m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError,
                                     "Could not update server list for Vantrel server component on server(%s).", m);
            return false;
        }
        return true;
    }
    if (!reg.DeleteValue("Servers") && reg.LastError() != ERROR_FILE_NOT_FOUND) {
        m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError,
                                 "Could not remove log reader component key on server(%s)", m);
        return false;
    }
    reg.Close();
    CKnRegistry root;
    if (!root.Connect(HKEY_LOCAL_MACHINE, ComputerOf(machine), true) || !root.DeleteKey(kLogReaderKey, false)) {
        m_recorder.RecordMessage(static_cast<uint32_t>(root.LastError()), SeverityError,
                                 "Could not remove log reader component key on server(%s).", m);
        return false;
    }
    return true;
}

bool CKtServerSql::CreateInstanceRegKeys(const char* maker, const char* part, const char* version, const char* node,
                                         const char* instance, const char* product, bool previous) {
    CKnRegistry reg;
    if (!reg.Connect(HKEY_LOCAL_MACHINE, ComputerOf(node), true)) {
        m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError,
                                 "Could not connect to registry on remote server \"%s\"", node);
        return false;
    }
    std::string key = CvFormat("SOFTWARE\\%s\\%s\\1.0\\Instances\\%s", maker, part, instance);
    if (!reg.CreateKey(key.c_str(), nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr)) {
        m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError,
                                 "Could not create CvServer instance registry key (\"%s\") on remote server \"%s\"",
                                 key.c_str(), node);
        return false;
    }
    auto failed = [&](uint32_t code) {
        m_recorder.RecordMessage(code, SeverityError,
                                 "Could not create instance registry key for %s %s %s, instance \"%s\" on server \"%s\".",
                                 maker, part, version, instance, node);
        return false;
    };
    std::string usedBy = key + "\\" + CvFormat("%s\\%s", "Used By", product);
    CKnRegistry user;
    if (!user.Connect(HKEY_LOCAL_MACHINE, ComputerOf(node), true) ||
        !user.CreateKey(usedBy.c_str(), nullptr, 0, KEY_SET_VALUE, nullptr, nullptr))
        return failed(static_cast<uint32_t>(user.LastError()));
    user.Close();
    if (previous) return true;
    DWORD port = 16389, zero = 0;
    if (!reg.SetString("Version", version) ||
        !reg.SetValue("TCPPort", REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port) ||
        !reg.SetValue("Capture", REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero) ||
        !reg.SetValue("Retain", REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero) ||
        !reg.SetString("ProfDB", ""))
        return failed(static_cast<uint32_t>(reg.LastError()));
    std::string entry = CvFormat("used by %s %s", maker, part);
    if (!RegisterLogReaderServer(node, entry.c_str(), true)) return failed(m_recorder.ErrorCode());
    return true;
}

namespace {

// Deletes the sub key `name` of the open key with all its sub keys; a
// missing one is no failure. Then, in `empty`, whether the key has no sub
// key left. The Win32 error, or 0.
LONG DeleteChild(CKnRegistry& reg, const std::string& name, bool& empty) {
    if (!reg.DeleteKey(name.c_str(), true) && reg.LastError() != ERROR_FILE_NOT_FOUND) return reg.LastError();
    if (!reg.QueryInfo()) return reg.LastError();
    empty = reg.SubKeyCount() == 0;
    return 0;
}

}  // namespace

bool CKtServerSql::RemoveUsedByEntry(const char* machine, const char* maker, const char* part, const char* instance,
                                     const char* product, bool& noUserLeft) {
    noUserLeft = false;
    CKnRegistry reg;
    LONG error = 0;
    std::string key = CvFormat("SOFTWARE\\%s\\%s\\1.0\\Instances\\%s\\Used By", maker, part, instance);
    if (!reg.Connect(HKEY_LOCAL_MACHINE, ComputerOf(machine), true)) {
        error = reg.LastError();
    } else if (!reg.OpenKey(key.c_str(), KEY_ALL_ACCESS)) {
        if (reg.LastError() == ERROR_FILE_NOT_FOUND) {
            noUserLeft = true;
            return true;
        }
        error = reg.LastError();
    } else {
        error = DeleteChild(reg, product, noUserLeft);
    }
    if (error == 0) return true;
    m_recorder.RecordMessage(static_cast<uint32_t>(error), SeverityError,
                             "Could not remove CvServer registry key for %s %s %s for SQL Server instance \"%s\" used "
                             "by \"%s\" on remote server \"%s\"",
                             maker, part, "1.0", instance, product, machine);
    noUserLeft = false;
    return false;
}

bool CKtServerSql::RemoveInstanceKey(const char* node, const char* maker, const char* part, const char* instance,
                                     bool& noInstanceLeft) {
    noInstanceLeft = false;
    CKnRegistry reg;
    LONG error = 0;
    std::string key = CvFormat("SOFTWARE\\%s\\%s\\1.0\\Instances", maker, part);
    if (!reg.Connect(HKEY_LOCAL_MACHINE, ComputerOf(node), true)) {
        error = reg.LastError();
    } else if (!reg.OpenKey(key.c_str(), KEY_ALL_ACCESS)) {
        if (reg.LastError() == ERROR_FILE_NOT_FOUND) {
            noInstanceLeft = true;
            return true;
        }
        error = reg.LastError();
    } else {
        error = DeleteChild(reg, instance, noInstanceLeft);
    }
    if (error == 0) return true;
    m_recorder.RecordMessage(static_cast<uint32_t>(error), SeverityError,
                             "Could not remove CvServer registry key for %s %s %s for SQL Server instance \"%s\"on "
                             "remote server \"%s\"",
                             maker, part, "1.0", instance, node);
    noInstanceLeft = false;
    return false;
}

bool CKtServerSql::RegisterAlertsEventSource(const char* maker, const char* part, const char* version,
                                             const char* node, const char* folder) {
    auto failed = [&](uint32_t code) {
        m_recorder.RecordMessage(code ? code : kFailure, SeverityError,
                                 "An error occurred while creating common registry keys for %s %s %s on the computer "
                                 "\"%s\".",
                                 maker, part, version, node);
        return false;
    };
    CKnRegistry reg;
    if (!reg.Connect(HKEY_LOCAL_MACHINE, ComputerOf(node), true)) return failed(static_cast<uint32_t>(reg.LastError()));
    std::string key = CvFormat("SOFTWARE\\%s\\%s\\1.0", maker, part);
    if (!reg.CreateKey(key.c_str(), nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr) ||
        !reg.SetString("InstallDirectory", folder) ||
        !reg.CreateKey((key + "\\Instances").c_str(), nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr))
        return failed(static_cast<uint32_t>(reg.LastError()));
    struct Source {
        const char* name;
        DWORD types;
        const char* file;
        bool categories;
    } sources[] = {{"Corvane Vantrel Alerts", 31, "CvAlertMsg.dll", true},
                   {"Corvane Server Components", 7, "Notelib.dll", false}};
    for (const Source& s : sources) {
        std::string sourceKey = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + s.name;
        std::string file = std::string(folder) + "\\" + s.file;
        DWORD one = 1;
        bool ok = reg.CreateKey(sourceKey.c_str(), nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr) &&
                  reg.SetValue("TypesSupported", REG_DWORD, reinterpret_cast<const BYTE*>(&s.types), sizeof s.types) &&
                  reg.SetString("EventMessageFile", file.c_str());
        if (ok && s.categories)
            ok = reg.SetValue("CategoryCount", REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one) &&
                 reg.SetString("CategoryMessageFile", file.c_str());
        if (!ok) {
            uint32_t code = static_cast<uint32_t>(reg.LastError());
            m_recorder.RecordMessage(code, SeverityError,
                                     "Failed to create event source registry entries on server \"%s\"", node);
            return failed(code);
        }
    }
    return true;
}
