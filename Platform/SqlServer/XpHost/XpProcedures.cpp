/*
 * Keeps the register of extended procedures in master's SQLite file and runs the registered ones
 * through one library host shared by the process. RunProcedure first answers the system procedures
 * that edit the register; for another name it looks up the registration, converts the wire
 * parameters to Arguments, makes the call and converts the messages and result sets back. Failures
 * are added to the reply as error results, with a status of 1. The DBCC unload and the startup run
 * use the same host, so they share the libraries that ordinary calls have loaded.
 */
#include "XpProcedures.h"

#include <sqlite3.h>

#include <cctype>
#include <climits>
#include <strings.h>
#include <vector>
#include <cstring>
#include <memory>
#include <optional>

#include "CatalogSql.h"
#include "Instance.h"
#include "Machine.h"
#include "Text.h"
#include "WinRegistry.h"

namespace SqlStandin {
namespace Xp {

namespace {

using Catalog::Sql::Statement;

// One row per registered extended procedure. The name is joined into the SQL text because SQLite
// cannot bind a table name; the values that callers supply are bound.
constexpr char kTable[] = "standin_xprocs";
// The T-SQL procedures of master that sp_procoption marked for startup.
constexpr char kStartupTable[] = "standin_startup_procs";
// ODBC SQL type codes of the result columns.
constexpr int16_t kSqlInteger = 4, kSqlVarchar = 12, kSqlVarbinary = -3, kSqlWVarchar = -9, kSqlWChar = -8,
                  kSqlWLongVarchar = -10;

// sqlite3_close refuses a connection that still has open statements, so a Statement must be gone
// before its DbHandle closes. Declaring the handle first gives that order, as locals are destroyed
// in reverse.
struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DbHandle = std::unique_ptr<sqlite3, Closer>;

// Gives a connection on which both tables exist, or null with the reason in `err`. Creating them
// here on demand lets the other functions query them without checking first.
DbHandle OpenMaster(const std::string& dir, std::string& err) {
    std::string path = Catalog::DatabaseFile(dir, "master");
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, rather than a new empty master.
    if (path.empty() || sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // A failed open can still hand back a connection. Its message has to be copied before the
        // close that frees it, and closing a null handle does nothing.
        err = db ? sqlite3_errmsg(db) : "master is missing";
        sqlite3_close(db);
        return nullptr;
    }
    // Waits up to 10 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 10000);
    // Owned from here on, so the early return below closes the connection.
    DbHandle h(db);
    if (!Catalog::Sql::Exec(db,
                            std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
                                " (name TEXT PRIMARY KEY COLLATE NOCASE, dll TEXT NOT NULL,"
                                " startup INTEGER NOT NULL DEFAULT 0)",
                            err) ||
        !Catalog::Sql::Exec(db,
                            std::string("CREATE TABLE IF NOT EXISTS ") + kStartupTable +
                                " (name TEXT PRIMARY KEY COLLATE NOCASE)",
                            err))
        return nullptr;
    return h;
}

struct Registration {
    std::string name;
    std::string dll;
    bool startup = false;
};

// The name column's NOCASE collation makes the match ignore case, and r.name receives the
// registered spelling. That matters because the symbol lookup in the library is case-sensitive: a
// call of XP_HELLO still finds the export xp_hello if it was registered so. When the result is
// false, `r` is unchanged.
bool Find(sqlite3* master, const std::string& name, Registration& r) {
    Statement find(master, std::string("SELECT name, dll, startup FROM ") + kTable + " WHERE name = ?");
    find.Bind(1, name);
    if (!find.Ok() || find.Step() != SQLITE_ROW) return false;
    r.name = find.Text(0);
    r.dll = find.Text(1);
    r.startup = find.Int(2) != 0;
    return true;
}

// Severities up to 10 are informational and get the warning state 01000; from 11 on the state is
// 42000.
Wire::Diag Diag(int32_t native, int32_t severity, int32_t state, const std::string& message) {
    Wire::Diag d;
    d.sqlState = severity > 10 ? "42000" : "01000";
    d.native = native;
    d.severity = severity;
    d.state = state;
    d.message = message;
    return d;
}

// Adds to the reply and leaves earlier results in place. It does not stop the caller, which has to
// return after it.
void Fail(Wire::BatchReply& out, int32_t& status, int32_t native, const std::string& message) {
    Wire::Result r;
    r.error = true;
    r.diags.push_back(Diag(native, 16, 1, message));
    out.results.push_back(std::move(r));
    status = 1;
}

// True only for a non-empty text: a missing, null, numeric or empty argument all give false, so
// callers report them alike as not supplied.
bool ArgText(const std::vector<Wire::Param>& args, size_t i, std::string& text) {
    if (i >= args.size() || args[i].value.kind != Wire::ValueKind::Text) return false;
    text = args[i].value.bytes;
    return !text.empty();
}

// A REG_SZ value of the registry of the machine the server runs on; empty
// when the key or the value is missing or of another type.
std::string MachineRegistryText(const std::string& key, const std::string& value) {
    namespace Reg = Platform::Registry;
    Reg::HKEY opened = nullptr;
    std::u16string wideKey = Platform::Machine::Utf8ToUtf16(key), wideValue = Platform::Machine::Utf8ToUtf16(value);
    if (Reg::RegOpenKeyExW(Reg::HKEY_LOCAL_MACHINE, wideKey.c_str(), 0, Reg::KEY_READ, &opened) != 0) return "";
    std::string text;
    uint32_t type = 0, size = 0;
    // The first query asks only for the type and the size in bytes. An expandable string is
    // accepted too, but no %variables% are expanded here.
    if (Reg::RegQueryValueExW(opened, wideValue.c_str(), nullptr, &type, nullptr, &size) == 0 &&
        (type == Reg::REG_SZ || type == Reg::REG_EXPAND_SZ)) {
        // The two spare bytes keep the buffer non-empty even for a value of size 0.
        std::vector<uint8_t> bytes(size + 2);
        if (Reg::RegQueryValueExW(opened, wideValue.c_str(), nullptr, &type, bytes.data(), &size) == 0) {
            std::u16string wide;
            // Joins byte pairs, low byte first, and ends at the first NUL, so a stored terminator
            // does not become part of the path. An odd last byte is ignored.
            for (uint32_t i = 0; i + 1 < size; i += 2) {
                char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
                if (c == 0) break;
                wide += c;
            }
            text = Platform::Machine::Utf16ToUtf8(wide);
        }
    }
    Reg::RegCloseKey(opened);
    return text;
}

// SQL Server loads a library named without a path from its Binn folder,
// where sqlservr.exe lies: the instance's SQLPath (set up in the registry
// of its machine) with "\BINN", a drive-letter path on the machine's
// drives. An instance without a SQLPath keeps its libraries in DIR/Binn.
std::string LibraryPath(const std::string& instanceDir, const std::string& dll) {
    // A path from the root of the host's file system is used as it stands, without a look at the
    // configuration.
    if (!dll.empty() && dll[0] == '/') return dll;
    Catalog::InstanceConfig config;
    std::string err;
    std::string sqlPath;
    if (Catalog::LoadInstanceConfig(instanceDir, config, err)) {
        std::string service = Catalog::ServiceName(config);
        sqlPath = strcasecmp(service.c_str(), "MSSQLSERVER") == 0
                      ? MachineRegistryText("SOFTWARE\\Microsoft\\MSSQLServer\\Setup", "SQLPath")
                      : MachineRegistryText("SOFTWARE\\Microsoft\\Microsoft SQL Server\\" + service + "\\Setup",
                                            "SQLPath");
    }
    // Needs a drive letter, a colon and a slash. An empty value or a bare "C:" goes on to the Binn
    // folder of the instance directory.
    if (sqlPath.size() >= 3 && std::isalpha(static_cast<unsigned char>(sqlPath[0])) && sqlPath[1] == ':' &&
        (sqlPath[2] == '\\' || sqlPath[2] == '/')) {
        // With SQLPath "C:\MSSQL7" and "xp_hello.dll", `rest` becomes "/MSSQL7/BINN/xp_hello.dll"
        // and is looked up under drives/C of the machine's root. Backslashes inside `dll` are
        // turned as well.
        std::string rest = sqlPath.substr(2) + "/BINN/" + dll;
        for (char& c : rest)
            if (c == '\\') c = '/';
        char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(sqlPath[0])));
        return Platform::Machine::ResolveIgnoringCase(Platform::Machine::LocalRoot() + "/drives/" + drive, rest);
    }
    return instanceDir + "/Binn/" + dll;
}

// The casts to uint8_t stop sign extension: where char is signed, the bytes E9 00 would otherwise
// give FFE9 instead of 00E9. An odd last byte is dropped.
std::string Utf16LeToUtf8(const std::string& bytes) {
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    return Platform::Machine::Utf16ToUtf8(text);
}

// Writes the low byte first whatever the machine's order, so "A" becomes 41 00.
std::string Utf8ToUtf16Le(const std::string& text) {
    std::string out;
    for (char16_t c : Platform::Machine::Utf8ToUtf16(text)) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

bool IsNational(int16_t sqlType) {
    return sqlType == kSqlWVarchar || sqlType == kSqlWChar || sqlType == kSqlWLongVarchar;
}

// Translates the type code given to srv_describe into the ODBC type, size and name the client
// sees. A code not listed is shown as varchar, and ValueOf falls back to text in the same way, so
// the two switches must be kept in step.
Wire::Column ColumnOf(const Column& c) {
    Wire::Column w;
    w.name = c.name;
    switch (c.type) {
        case SRVINT4:
        case SRVINTN:
            w.sqlType = kSqlInteger;
            w.size = 10;
            w.typeName = "int";
            break;
        case SRVBIGVARBINARY:
            w.sqlType = kSqlVarbinary;
            w.size = static_cast<uint32_t>(c.maxLength);
            w.typeName = "varbinary";
            break;
        case SRVNVARCHAR:
            w.sqlType = kSqlWVarchar;
            // The described length is in bytes and the wire size in characters: 8000 becomes 4000.
            w.size = static_cast<uint32_t>(c.maxLength) / 2;
            w.typeName = "nvarchar";
            break;
        default:
            w.sqlType = kSqlVarchar;
            w.size = static_cast<uint32_t>(c.maxLength);
            w.typeName = "varchar";
            break;
    }
    return w;
}

Wire::Value ValueOf(const Column& c, const std::optional<std::string>& v) {
    if (!v) return Wire::NullValue();
    switch (c.type) {
        case SRVINT4:
        case SRVINTN: {
            int32_t i = 0;
            // Copies at most four bytes, in the machine's order, so a longer value cannot overrun
            // `i`. Bytes that a shorter value lacks stay zero, and an empty value reads as 0.
            std::memcpy(&i, v->data(), v->size() < 4 ? v->size() : 4);
            return Wire::IntValue(i);
        }
        case SRVBIGVARBINARY:
            return Wire::BlobValue(*v);
        case SRVNVARCHAR:
            return Wire::TextValue(Utf16LeToUtf8(*v));
        default:
            return Wire::TextValue(*v);
    }
}

// Registering and dropping a library, and freeing one, are for sysadmin
// only: a library runs inside the server with its rights.
bool RefusedToNonSysadmin(const ExecContext& ctx, Wire::BatchReply& out, int32_t& status) {
    if (Catalog::IsSysadmin(ctx.instanceDir, ctx.login)) return false;
    Fail(out, status, 15247, "User does not have permission to perform this action.");
    return true;
}

// Records the name and the library without loading it, so a wrong path or a missing export shows
// up at the first call.
void SpAddExtendedProc(const ExecContext& ctx, const std::vector<Wire::Param>& args, Wire::BatchReply& out,
                       int32_t& status) {
    std::string name, dll;
    if (!ArgText(args, 0, name) || !ArgText(args, 1, dll))
        return Fail(out, status, 201,
                    "Procedure 'sp_addextendedproc' expects parameter '@functname', which was not supplied.");
    if (RefusedToNonSysadmin(ctx, out, status)) return;
    if (Standin::Lower(ctx.database) != "master")
        return Fail(out, status, 15247, "sp_addextendedproc can only be executed in the master database.");
    std::string err;
    DbHandle master = OpenMaster(ctx.instanceDir, err);
    if (!master) return Fail(out, status, 50000, err);
    Registration existing;
    // The lookup ignores case, so XP_A clashes with xp_a. Should another connection insert the
    // name after this check, the primary key makes the INSERT fail and error 50000 is reported.
    if (Find(master.get(), name, existing))
        return Fail(out, status, 2714, "There is already an object named '" + name + "' in the database.");
    Statement add(master.get(), std::string("INSERT INTO ") + kTable + " (name, dll) VALUES (?, ?)");
    add.Bind(1, name);
    add.Bind(2, dll);
    if (add.Step() != SQLITE_DONE) return Fail(out, status, 50000, add.Error());
    status = 0;
}

// Removes the registration, and with it the startup mark held in the same row. A library already
// loaded stays loaded until it is freed.
void SpDropExtendedProc(const ExecContext& ctx, const std::vector<Wire::Param>& args, Wire::BatchReply& out,
                        int32_t& status) {
    std::string name;
    if (!ArgText(args, 0, name))
        return Fail(out, status, 201,
                    "Procedure 'sp_dropextendedproc' expects parameter '@functname', which was not supplied.");
    if (RefusedToNonSysadmin(ctx, out, status)) return;
    std::string err;
    DbHandle master = OpenMaster(ctx.instanceDir, err);
    if (!master) return Fail(out, status, 50000, err);
    Statement drop(master.get(), std::string("DELETE FROM ") + kTable + " WHERE name = ?");
    drop.Bind(1, name);
    if (drop.Step() != SQLITE_DONE) return Fail(out, status, 50000, drop.Error());
    // The DELETE succeeds even when no row matches, so the count of changed rows shows whether the
    // name was registered.
    if (sqlite3_changes(master.get()) == 0)
        return Fail(out, status, 15021, "The procedure '" + name + "' does not exist.");
    status = 0;
}

// Tries the name as an extended procedure first and, if none is registered, as a T-SQL procedure
// of master. The former keeps its mark in its own row, the latter in a separate table.
void SpProcOption(const ExecContext& ctx, const std::vector<Wire::Param>& args, Wire::BatchReply& out,
                  int32_t& status) {
    std::string name, option, value;
    if (!ArgText(args, 0, name) || !ArgText(args, 1, option) || !ArgText(args, 2, value))
        return Fail(out, status, 201,
                    "Procedure 'sp_procoption' expects parameter '@OptionValue', which was not "
                    "supplied.");
    if (Standin::Lower(option) != "startup")
        return Fail(out, status, 15600, "An invalid parameter or option was specified for procedure 'sp_procoption'.");
    std::string v = Standin::Lower(value);
    // Accepts true/on and false/off in any case; another word is refused before anything is
    // written.
    bool on = v == "true" || v == "on";
    if (!on && v != "false" && v != "off")
        return Fail(out, status, 15600, "An invalid parameter or option was specified for procedure 'sp_procoption'.");
    // Setting startup runs code at every start of the server: sysadmin only.
    if (RefusedToNonSysadmin(ctx, out, status)) return;
    std::string err;
    DbHandle master = OpenMaster(ctx.instanceDir, err);
    if (!master) return Fail(out, status, 50000, err);
    Statement set(master.get(), std::string("UPDATE ") + kTable + " SET startup = ? WHERE name = ?");
    set.Bind(1, on ? 1 : 0);
    set.Bind(2, name);
    if (set.Step() != SQLITE_DONE) return Fail(out, status, 50000, set.Error());
    // SQLite counts matched rows even when the value stays the same, so setting startup twice does
    // not look like an unknown name.
    if (sqlite3_changes(master.get()) == 0) {
        // A T-SQL procedure of master.
        Statement find(master.get(), "SELECT name FROM sysobjects WHERE name = ? COLLATE NOCASE AND xtype = 'P '");
        find.Bind(1, name);
        if (!find.Ok() || find.Step() != SQLITE_ROW)
            return Fail(out, status, 15009, "The object '" + name + "' does not exist in database 'master'.");
        // The mark is stored in the spelling of sysobjects, not the caller's.
        const std::string spelled = find.Text(0);
        // Repeating a setting is harmless: a second INSERT is ignored, and deleting an absent mark
        // changes nothing.
        Statement mark(master.get(), on ? std::string("INSERT OR IGNORE INTO ") + kStartupTable + " (name) VALUES (?)"
                                        : std::string("DELETE FROM ") + kStartupTable + " WHERE name = ?");
        mark.Bind(1, spelled);
        if (mark.Step() != SQLITE_DONE) return Fail(out, status, 50000, mark.Error());
    }
    status = 0;
}

// True means that the procedure ran, even if it sent errors or returned a failure status. False
// means that the library or the function could not be reached, and the reply already says why.
bool CallRegistered(const std::string& instanceDir, const Registration& r, const std::vector<Argument>& args,
                    Wire::BatchReply& out, int32_t& status) {
    CallResult result;
    std::string error;
    int32_t number = 0;
    if (!ServerHost().Call(LibraryPath(instanceDir, r.dll), r.name, args, result, error, number)) {
        Fail(out, status, number, error);
        return false;
    }
    AppendCallResult(result, out);
    status = result.returnStatus;
    return true;
}

}  // namespace

// Built on first use, which the language makes thread-safe. All callers must go through this one
// host, or a DBCC unload would miss libraries loaded elsewhere.
Host& ServerHost() {
    static Host host;
    return host;
}

// The value's kind decides the argument type; the declared SQL type matters only for choosing
// between national and plain forms of text and bytes. A null loses its declared type and arrives
// as a plain null.
Argument ToArgument(const Wire::Param& p) {
    const Wire::Value& v = p.value;
    switch (v.kind) {
        case Wire::ValueKind::Null:
            return NullArg();
        case Wire::ValueKind::Int:
            // A constant beyond int is numeric in SQL Server; the procedure
            // sees text, which no integer reader accepts.
            if (v.i < INT32_MIN || v.i > INT32_MAX) return VarCharArg(std::to_string(v.i));
            return IntArg(static_cast<int32_t>(v.i));
        case Wire::ValueKind::Real:
            // Fixed notation with six decimals: 1.5 reaches the procedure as "1.500000".
            return VarCharArg(std::to_string(v.r));
        case Wire::ValueKind::Blob:
            // Bytes bound to an nvarchar parameter arrive as they were sent,
            // an odd count included.
            if (IsNational(p.sqlType)) return NVarCharArg(v.bytes);
            return VarBinaryArg(v.bytes);
        case Wire::ValueKind::Text:
            // The text is UTF-8 here and must become UTF-16LE for a national parameter, so "Ab"
            // arrives as 41 00 62 00.
            if (IsNational(p.sqlType)) return NVarCharArg(Utf8ToUtf16Le(v.bytes));
            return VarCharArg(v.bytes);
    }
    return NullArg();
}

// Restores the order in which the procedure sent things. With one result set and messages of index
// 0, 1 and 1, the reply holds a message, the rows, then two messages. The done records are not
// read here.
void AppendCallResult(const CallResult& result, Wire::BatchReply& out) {
    size_t next = 0;
    // `next` is kept between calls, so a message is added once. Stopping at the first higher index
    // relies on indexes that never fall, which holds because srv_sendmsg takes them from a growing
    // list.
    auto messagesUpTo = [&](size_t resultIndex) {
        for (; next < result.messages.size() && result.messages[next].resultIndex <= resultIndex; ++next) {
            const Message& m = result.messages[next];
            Wire::Result r;
            // A message sent as an error but with severity 10 or less is passed on as information.
            r.error = m.error && m.severity > 10;
            r.diags.push_back(Diag(m.number, m.severity, m.state, m.text));
            out.results.push_back(std::move(r));
        }
    };
    for (size_t i = 0; i < result.results.size(); ++i) {
        messagesUpTo(i);
        const ResultSet& rs = result.results[i];
        Wire::Result r;
        r.hasRows = true;
        for (const Column& c : rs.columns) r.columns.push_back(ColumnOf(c));
        for (const auto& row : rs.rows) {
            std::vector<Wire::Value> values;
            for (size_t k = 0; k < rs.columns.size() && k < row.size(); ++k)
                values.push_back(ValueOf(rs.columns[k], row[k]));
            r.rows.push_back(std::move(values));
        }
        out.results.push_back(std::move(r));
    }
    // Adds the messages sent after the last result set began, or the whole list when there were no
    // rows.
    messagesUpTo(result.results.size());
}

// True means that the name was handled here, whether it succeeded or failed; false leaves it to
// the caller to look elsewhere. The system procedure names are compared exactly, so they must
// arrive in lower case, while registered names match in any case.
bool RunProcedure(const ExecContext& ctx, const std::string& name, const std::vector<Wire::Param>& args,
                  Wire::BatchReply& out, int32_t& returnStatus) {
    if (name == "sp_addextendedproc") return SpAddExtendedProc(ctx, args, out, returnStatus), true;
    if (name == "sp_dropextendedproc") return SpDropExtendedProc(ctx, args, out, returnStatus), true;
    if (name == "sp_procoption") return SpProcOption(ctx, args, out, returnStatus), true;
    // An extended procedure lives in master; another database reaches it
    // by the master.. name.
    if (!ctx.masterQualified && Standin::Lower(ctx.database) != "master") return false;
    std::string err;
    DbHandle master = OpenMaster(ctx.instanceDir, err);
    Registration r;
    if (!master || !Find(master.get(), name, r)) return false;
    // Closes master first, so no connection stays open while the library's code runs for an
    // unknown time.
    master.reset();
    std::vector<Argument> xargs;
    for (const Wire::Param& p : args) xargs.push_back(ToArgument(p));
    // The result can be ignored, since a failure is already in the reply and the status.
    CallRegistered(ctx.instanceDir, r, xargs, out, returnStatus);
    return true;
}

// Waits for the library's calls in flight, because Free does. The completion message follows
// whether or not a library of that name was loaded.
void FreeLibrary(const ExecContext& ctx, const std::string& name, Wire::BatchReply& out) {
    if (!Catalog::IsSysadmin(ctx.instanceDir, ctx.login)) {
        // Fail needs somewhere to put a status, and this function has none to return.
        int32_t ignored = 0;
        Fail(out, ignored, 2571, "User '" + ctx.login + "' does not have permission to run DBCC " + name + ".");
        return;
    }
    ServerHost().Free(name);
    Wire::Result r;
    r.diags.push_back(Diag(2528, 0, 1,
                           "DBCC execution completed. If DBCC printed error messages, contact your system "
                           "administrator."));
    out.results.push_back(std::move(r));
}

// Runs the marked procedures one after another, in name order, and adds a line to `report` for
// each. A failed one does not stop those after it.
void RunStartupProcedures(const std::string& instanceDir, std::vector<std::string>& report,
                          const TsqlRunner& runTsql) {
    std::string err;
    DbHandle master = OpenMaster(instanceDir, err);
    if (!master) {
        report.push_back("startup procedures not run: " + err);
        return;
    }
    struct Startup {
        Registration xp;
        bool tsql = false;
    };
    std::vector<Startup> startup;
    {
        // The third column tells the two kinds apart: 0 for an extended procedure, 1 for T-SQL.
        // The join leaves out marks whose procedure no longer exists in master. The enclosing
        // block ends the statement before the connection is closed.
        Statement list(master.get(),
                       std::string("SELECT name, dll, 0 FROM ") + kTable + " WHERE startup <> 0 UNION ALL SELECT s.name, '', 1 FROM " +
                           kStartupTable + " s JOIN sysobjects o ON o.name = s.name COLLATE NOCASE AND o.xtype = 'P ' ORDER BY 1");
        while (list.Ok() && list.Step() == SQLITE_ROW)
            startup.push_back({{list.Text(0), list.Text(1), true}, list.Int(2) != 0});
        if (!list.Ok()) report.push_back("startup procedures not run: " + list.Error());
    }
    // The list is complete in memory, so the procedures run without this connection being held
    // open.
    master.reset();
    for (const Startup& s : startup) {
        const Registration& r = s.xp;
        std::string line;
        if (s.tsql) {
            int32_t status = 0;
            std::string messages;
            // An empty runner counts as a failure. The messages are appended without a separator,
            // so the runner has to supply its own.
            bool ran = runTsql && runTsql(r.name, status, messages);
            line = "startup procedure " + r.name + (ran ? " returned " + std::to_string(status) : " failed") + messages;
        } else {
            Wire::BatchReply out;
            int32_t status = 0;
            // Called without arguments, so srv_rpcparams gives -1 to the procedure.
            bool called = CallRegistered(instanceDir, r, {}, out, status);
            line = "startup procedure " + r.name + (called ? " returned " + std::to_string(status) : " failed");
            // There is no client at startup, so the messages go into the report line, as in
            // "startup procedure xp_hello returned 0; 50001: ready". Rows are not reported.
            for (const Wire::Result& res : out.results)
                for (const Wire::Diag& d : res.diags) line += "; " + std::to_string(d.native) + ": " + d.message;
        }
        report.push_back(line);
    }
}

}  // namespace Xp
}  // namespace SqlStandin
