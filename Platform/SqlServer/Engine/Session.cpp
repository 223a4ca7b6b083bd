#include "Session.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "EngineSql.h"
#include "LogInfo.h"
#include "Procedures.h"
#include "SystemTables.h"
#include "Tokenizer.h"
#include "TypeMap.h"

namespace SqlStandin {
namespace Engine {
namespace {

constexpr int kBusyTimeoutMs = 30000;
// The first row version a database hands out (SQL Server's @@DBTS starts
// well above zero too).
constexpr int64_t kFirstRowVersion = 2000;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void BindText(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void BindValue(sqlite3_stmt* s, int i, const Wire::Value& v) {
    switch (v.kind) {
    case Wire::ValueKind::Null: sqlite3_bind_null(s, i); break;
    case Wire::ValueKind::Int: sqlite3_bind_int64(s, i, v.i); break;
    case Wire::ValueKind::Real: sqlite3_bind_double(s, i, v.r); break;
    case Wire::ValueKind::Text: BindText(s, i, v.bytes); break;
    case Wire::ValueKind::Blob:
        sqlite3_bind_blob(s, i, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
        break;
    }
}

Wire::Value ColumnValue(sqlite3_stmt* s, int i) {
    Wire::Value v;
    switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
        v.kind = Wire::ValueKind::Int;
        v.i = sqlite3_column_int64(s, i);
        break;
    case SQLITE_FLOAT:
        v.kind = Wire::ValueKind::Real;
        v.r = sqlite3_column_double(s, i);
        break;
    case SQLITE_TEXT: {
        v.kind = Wire::ValueKind::Text;
        const unsigned char* p = sqlite3_column_text(s, i);
        v.bytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)));
        break;
    }
    case SQLITE_BLOB: {
        v.kind = Wire::ValueKind::Blob;
        const void* p = sqlite3_column_blob(s, i);
        if (p) v.bytes.assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)));
        break;
    }
    default: break;
    }
    return v;
}

std::string ColumnText(sqlite3_stmt* s, int i) {
    const unsigned char* p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
}

Wire::Diag Info(int32_t native, const std::string& message) {
    Wire::Diag d = MakeDiag(native, "01000", message);
    d.severity = 10;
    return d;
}

// The schema an attached database gets: its name, marked so it never
// collides with "main" or "temp".
std::string AttachSchema(const std::string& db) { return "$" + Lower(db); }

std::string SchemaKey(const std::string& schema, const std::string& table) {
    return Lower(schema) + "\t" + Lower(table);
}

// "YYYY-MM-DD hh:mm:ss.fff" from the text forms SQL Server accepts for a
// datetime ("YYYY-MM-DD", "YYYYMMDD", with or without a time); empty when
// the text is not one of them.
std::string NormalizeDateTime(const std::string& in) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    const char* p = in.c_str();
    while (*p == ' ') ++p;
    int n = 0;
    if (std::sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3 || std::sscanf(p, "%4d/%2d/%2d%n", &y, &mo, &d, &n) == 3) {
        p += n;
    } else if (std::strlen(p) >= 8 && std::isdigit(static_cast<unsigned char>(p[7])) &&
               std::sscanf(p, "%4d%2d%2d%n", &y, &mo, &d, &n) == 3) {
        p += n;
    } else {
        return "";
    }
    if (*p == ' ' || *p == 'T') {
        ++p;
        n = 0;
        if (std::sscanf(p, "%2d:%2d%n", &h, &mi, &n) == 2) {
            p += n;
            if (*p == ':') {
                ++p;
                n = 0;
                if (std::sscanf(p, "%2d%n", &s, &n) == 1) p += n;
                if (*p == '.') {
                    ++p;
                    int digits = 0;
                    ms = 0;
                    while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 3) {
                        ms = ms * 10 + (*p - '0');
                        ++p;
                        ++digits;
                    }
                    while (digits++ < 3) ms *= 10;
                    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
                }
            }
        }
    }
    while (*p == ' ') ++p;
    if (*p || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return "";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
    return buf;
}

}  // namespace

Session::Session(const std::string& instanceDir, const Catalog::InstanceConfig& config, int spid, std::string login,
                 std::string database)
    : dir_(instanceDir), config_(config), spid_(spid), login_(std::move(login)) {
    if (database.empty()) database = "master";
    if (!Open(database, openError_)) Close();
}

Session::~Session() {
    if (!db_) return;
    std::string ignored;
    if (InTransaction()) ExecSql("ROLLBACK", ignored);
    // A global temporary table goes with the session that made it.
    if (!globalTemps_.empty()) {
        std::string schema;
        Wire::Diag err;
        if (Schema("tempdb", schema, err)) {
            for (const std::string& t : globalTemps_) {
                if (!TableExists(schema, t)) continue;
                int32_t id = Catalog::ObjectId(db_, t, schema);
                if (id) Catalog::UnregisterObject(db_, schema, id, ignored);
                ExecSql("DROP TABLE " + QuoteIdent(schema) + "." + QuoteIdent(t), ignored);
            }
        }
    }
    Close();
}

void Session::Close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    attached_.clear();
}

bool Session::Open(const std::string& database, std::string& err) {
    Catalog::DatabaseEntry entry;
    if (!Catalog::FindDatabase(dir_, database, entry)) {
        err = "Could not locate entry in sysdatabases for database '" + database + "'.";
        return false;
    }
    // "main" is a private in-memory database that holds nothing; every
    // database is attached under a schema of its own, so the connection
    // and its temp schema (the session's #tables) live as long as the
    // session, whatever USE does.
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        err = std::string("cannot open a connection: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return false;
    }
    Close();
    db_ = db;
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    // Every identifier goes to SQLite in double quotes; a misspelt column
    // must be an error, never SQLite's fallback to a string literal.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    RegisterFunctions();
    std::string schema;
    Wire::Diag attachError;
    if (!Schema(entry.name, schema, attachError)) {
        err = attachError.message;
        Close();
        return false;
    }
    currentDb_ = entry.name;
    return true;
}

void Session::DetachOthers() {
    if (!db_ || InTransaction()) return;
    for (auto it = attached_.begin(); it != attached_.end();) {
        std::string ignored;
        if (it->first != Lower(currentDb_) && ExecSql("DETACH DATABASE " + QuoteIdent(it->second), ignored))
            it = attached_.erase(it);
        else
            ++it;
    }
}

void Session::RegisterFunctions() {
    const int flags = SQLITE_UTF8 | SQLITE_INNOCUOUS;
    sqlite3_create_function(db_, "standin_add", 2, flags | SQLITE_DETERMINISTIC, this, AddFunction, nullptr, nullptr);
    sqlite3_create_function(db_, "standin_getdate", 0, flags, this, GetDateFunction, nullptr, nullptr);
    sqlite3_create_function(db_, "standin_datalength", 1, flags | SQLITE_DETERMINISTIC, this, DataLengthFunction,
                            nullptr, nullptr);
    sqlite3_create_function(db_, "standin_object_id", 1, flags, this, ObjectIdFunction, nullptr, nullptr);
    sqlite3_create_function(db_, "standin_rowversion", 1, flags | SQLITE_DETERMINISTIC, this, RowVersionFunction,
                            nullptr, nullptr);
    sqlite3_create_function(db_, "standin_datetime", 1, flags | SQLITE_DETERMINISTIC, this, DateTimeFunction,
                            nullptr, nullptr);
    sqlite3_create_function(db_, "standin_datestyle", 2, flags | SQLITE_DETERMINISTIC, this, DateStyleFunction,
                            nullptr, nullptr);
    sqlite3_create_function(db_, "standin_dupignored", 0, flags, this, DupIgnoredFunction, nullptr, nullptr);
    sqlite3_create_collation(db_, "standin_ci", SQLITE_UTF8, nullptr, CompareCaseInsensitive);
}

// ---- SQL functions ----

// SQL Server's +: concatenation when either side is a character string,
// arithmetic otherwise; NULL on either side gives NULL.
void Session::AddFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    int ta = sqlite3_value_type(argv[0]), tb = sqlite3_value_type(argv[1]);
    if (ta == SQLITE_NULL || tb == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    if (ta == SQLITE_TEXT || tb == SQLITE_TEXT) {
        std::string s(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                      static_cast<size_t>(sqlite3_value_bytes(argv[0])));
        s.append(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])),
                 static_cast<size_t>(sqlite3_value_bytes(argv[1])));
        sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return;
    }
    if (ta == SQLITE_BLOB && tb == SQLITE_BLOB) {
        std::string s;
        if (const void* p = sqlite3_value_blob(argv[0]))
            s.append(static_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(argv[0])));
        if (const void* p = sqlite3_value_blob(argv[1]))
            s.append(static_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(argv[1])));
        sqlite3_result_blob(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return;
    }
    if (ta == SQLITE_INTEGER && tb == SQLITE_INTEGER) {
        int64_t r;
        if (!__builtin_add_overflow(sqlite3_value_int64(argv[0]), sqlite3_value_int64(argv[1]), &r)) {
            sqlite3_result_int64(ctx, r);
            return;
        }
        sqlite3_result_error(ctx, "Arithmetic overflow error converting expression to data type int.", -1);
        return;
    }
    sqlite3_result_double(ctx, sqlite3_value_double(argv[0]) + sqlite3_value_double(argv[1]));
}

void Session::GetDateFunction(sqlite3_context* ctx, int, sqlite3_value**) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
    sqlite3_result_text(ctx, buf, -1, SQLITE_TRANSIENT);
}

// datalength(): the bytes a value holds; NULL for NULL.
void Session::DataLengthFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL: sqlite3_result_null(ctx); break;
    case SQLITE_INTEGER: sqlite3_result_int(ctx, 4); break;
    case SQLITE_FLOAT: sqlite3_result_int(ctx, 8); break;
    default: sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0])); break;
    }
}

// object_id('name'): the sysobjects id, NULL when there is no such object.
void Session::ObjectIdFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Session* self = static_cast<Session*>(sqlite3_user_data(ctx));
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    std::string name(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                     static_cast<size_t>(sqlite3_value_bytes(argv[0])));
    std::vector<std::string> parts;
    if (!Catalog::SplitObjectName(name, parts) || parts.empty()) {
        sqlite3_result_null(ctx);
        return;
    }
    std::string db = parts.size() == 3 ? parts[0] : "";
    if (parts.back().rfind("##", 0) == 0) db = "tempdb";
    std::string objectName = parts.size() >= 2 && !parts[parts.size() - 2].empty()
                                 ? parts[parts.size() - 2] + "." + parts.back()
                                 : parts.back();
    std::string schema;
    int32_t id = 0;
    if (db.empty() || Lower(db) == Lower(self->currentDb_)) {
        Wire::Diag ignored;
        if (self->Schema("", schema, ignored)) id = Catalog::ObjectId(self->db_, objectName, schema);
    } else {
        // Nothing can be attached while a statement runs: a database not
        // attached already is looked into through a connection of its own.
        Catalog::DatabaseEntry entry;
        if (Catalog::FindDatabase(self->dir_, db, entry)) {
            auto it = self->attached_.find(Lower(entry.name));
            if (it != self->attached_.end()) {
                id = Catalog::ObjectId(self->db_, objectName, it->second);
            } else {
                std::string err;
                std::unique_ptr<sqlite3, Catalog::DatabaseCloser> other(
                    Catalog::OpenDatabaseFile(entry.path, false, err));
                if (other) id = Catalog::ObjectId(other.get(), objectName, "main");
            }
        }
    }
    if (id) sqlite3_result_int(ctx, id);
    else sqlite3_result_null(ctx);
}

// Counts a row the IGNORE_DUP_KEY trigger leaves out.
void Session::DupIgnoredFunction(sqlite3_context* ctx, int, sqlite3_value**) {
    auto* self = static_cast<Session*>(sqlite3_user_data(ctx));
    ++self->dupsIgnored_;
    sqlite3_result_null(ctx);
}

// A timestamp column's value: the database's row version as 8 bytes, most
// significant first, as SQL Server shows it.
void Session::RowVersionFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    uint64_t v = static_cast<uint64_t>(sqlite3_value_int64(argv[0]));
    unsigned char b[8];
    for (int i = 7; i >= 0; --i) {
        b[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
    sqlite3_result_blob(ctx, b, 8, SQLITE_TRANSIENT);
}

void Session::DateTimeFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    std::string in(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                   static_cast<size_t>(sqlite3_value_bytes(argv[0])));
    std::string out = NormalizeDateTime(in);
    if (out.empty()) {
        sqlite3_result_error(ctx, "Syntax error converting datetime from character string.", -1);
        return;
    }
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// convert(varchar, datetime, style) for the styles 120/20 (ODBC
// canonical), 121/21/126 (with milliseconds), 112 (yyyymmdd), 108
// (hh:mi:ss), 101 (mm/dd/yyyy) and 103 (dd/mm/yyyy); other values pass.
void Session::DateStyleFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    std::string in(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                   static_cast<size_t>(sqlite3_value_bytes(argv[0])));
    std::string dt = NormalizeDateTime(in);
    if (dt.empty()) {
        sqlite3_result_text(ctx, in.data(), static_cast<int>(in.size()), SQLITE_TRANSIENT);
        return;
    }
    int style = sqlite3_value_int(argv[1]);
    std::string out;
    switch (style) {
    case 20: case 120: out = dt.substr(0, 19); break;
    case 21: case 121: out = dt; break;
    case 126: out = dt.substr(0, 10) + "T" + dt.substr(11); break;
    case 112: out = dt.substr(0, 4) + dt.substr(5, 2) + dt.substr(8, 2); break;
    case 108: case 8: out = dt.substr(11, 8); break;
    case 101: out = dt.substr(5, 2) + "/" + dt.substr(8, 2) + "/" + dt.substr(0, 4); break;
    case 103: out = dt.substr(8, 2) + "/" + dt.substr(5, 2) + "/" + dt.substr(0, 4); break;
    default: out = dt; break;
    }
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// The server's default sort order: letters compare without regard to case
// and trailing blanks do not count ('U' = 'u ').
int Session::CompareCaseInsensitive(void*, int la, const void* a, int lb, const void* b) {
    const unsigned char* pa = static_cast<const unsigned char*>(a);
    const unsigned char* pb = static_cast<const unsigned char*>(b);
    while (la > 0 && pa[la - 1] == ' ') --la;
    while (lb > 0 && pb[lb - 1] == ' ') --lb;
    int n = la < lb ? la : lb;
    for (int i = 0; i < n; ++i) {
        int ca = std::tolower(pa[i]), cb = std::tolower(pb[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

// ---- resolver ----

bool Session::Schema(const std::string& db, std::string& schema, Wire::Diag& error) {
    std::string name = db.empty() ? currentDb_ : db;
    auto it = attached_.find(Lower(name));
    if (it != attached_.end()) {
        schema = it->second;
        return true;
    }
    Catalog::DatabaseEntry entry;
    if (!Catalog::FindDatabase(dir_, name, entry)) {
        error = MakeDiag(911, "08004", "Could not locate entry in sysdatabases for database '" + name +
                                           "'. No entry found with that name. Make sure that the name is entered "
                                           "correctly.");
        return false;
    }
    it = attached_.find(Lower(entry.name));
    if (it != attached_.end()) {
        schema = it->second;
        return true;
    }
    std::string alias = AttachSchema(entry.name);
    StmtPtr s = PrepareRaw(db_, "ATTACH DATABASE ?1 AS " + QuoteIdent(alias));
    if (!s) {
        error = MakeDiag(945, "42000", "Database '" + entry.name + "' cannot be opened: " + sqlite3_errmsg(db_));
        return false;
    }
    BindText(s.get(), 1, entry.path);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = MakeDiag(945, "42000", "Database '" + entry.name + "' cannot be opened: " + sqlite3_errmsg(db_));
        return false;
    }
    std::string ignored;
    ExecSql("PRAGMA " + QuoteIdent(alias) + ".synchronous=FULL", ignored);
    attached_[Lower(entry.name)] = alias;
    schema = alias;
    return true;
}

bool Session::TableExists(const std::string& schema, const std::string& table) {
    StmtPtr s = PrepareRaw(db_, "SELECT 1 FROM " + QuoteIdent(schema) +
                                    ".sqlite_master WHERE type IN ('table','view') AND name = ?1 COLLATE NOCASE");
    if (!s) return false;
    BindText(s.get(), 1, table);
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

std::string Session::IdentityColumn(const std::string& schema, const std::string& table) {
    StmtPtr s = PrepareRaw(db_, "SELECT col FROM " + QuoteIdent(schema) + ".\"standin$identity\" WHERE tbl = ?1");
    if (!s) return "";
    BindText(s.get(), 1, table);
    return sqlite3_step(s.get()) == SQLITE_ROW ? ColumnText(s.get(), 0) : "";
}

std::vector<ColumnInfo> Session::Columns(const std::string& schema, const std::string& table) {
    std::vector<ColumnInfo> out;
    StmtPtr s = PrepareRaw(db_, "PRAGMA " + QuoteIdent(schema) + ".table_info(" + QuoteString(table) + ")");
    if (!s) return out;
    const Catalog::SystemTable* sys = Catalog::FindSystemTable(table);
    std::string identity = IdentityColumn(schema, table);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        ColumnInfo c;
        c.name = ColumnText(s.get(), 1);
        c.typeName = Lower(ColumnText(s.get(), 2));
        if (sys) {
            const Catalog::SystemColumn* col = Catalog::FindColumn(*sys, c.name);
            c.hidden = col && col->hidden;
        }
        c.identity = !identity.empty() && strcasecmp(identity.c_str(), c.name.c_str()) == 0;
        out.push_back(c);
    }
    return out;
}

bool Session::SystemVariable(const std::string& name, Wire::Value& v) {
    v = Wire::Value();
    auto text = [&](const std::string& s) {
        v.kind = Wire::ValueKind::Text;
        v.bytes = s;
    };
    auto integer = [&](int64_t i) {
        v.kind = Wire::ValueKind::Int;
        v.i = i;
    };
    if (name == "SPID") integer(spid_);
    else if (name == "VERSION") text(Catalog::VersionString(config_));
    else if (name == "SERVICENAME") text(Catalog::ServiceName(config_));
    else if (name == "SERVERNAME") text(Catalog::ServerName(config_));
    else if (name == "IDENTITY") v = identity_;
    else if (name == "ROWCOUNT") integer(rowcount_);
    else if (name == "TRANCOUNT") integer(trancount_);
    else if (name == "ERROR") integer(lastError_);
    else if (name == "LANGUAGE") text("us_english");
    else if (name == "LANGID") integer(0);
    else if (name == "MAX_PRECISION") integer(38);
    else if (name == "NESTLEVEL" || name == "PROCID") integer(0);
    else return false;
    return true;
}

// ---- helpers ----

bool Session::ExecSql(const std::string& sql, std::string& err) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        err = msg ? msg : sqlite3_errmsg(db_);
        sqlite3_free(msg);
        return false;
    }
    return true;
}

bool Session::Faulted(const Translated& st, Wire::Diag& error) const {
    for (const std::string& f : config_.faultFailFamilies) {
        if (strcasecmp(f.c_str(), st.family.c_str()) == 0) {
            error = MakeDiag(50000, "42000", "Statement family '" + st.family + "' fails by the instance's fault switch.",
                             st.line);
            return true;
        }
    }
    return false;
}

bool Session::BeginWrite(bool& own, Wire::Diag& error) {
    own = false;
    if (InTransaction()) {
        // A read transaction of manual-commit mode turns into a write one
        // at its first write; should another session have written
        // meanwhile, that write fails as SQL Server's deadlock victim does.
        writeTxn_ = true;
        return true;
    }
    std::string err;
    if (!ExecSql("BEGIN IMMEDIATE", err)) {
        error = MakeDiag(1222, "HYT00", "Lock request time out period exceeded.");
        return false;
    }
    writeTxn_ = true;
    if (implicit_) {
        trancount_ = 1;
    } else {
        own = true;
    }
    return true;
}

bool Session::EndOwn(bool own, bool commit, Wire::Diag& error) {
    if (!own) return true;
    return FinishTransaction(commit, error);
}

bool Session::BeginDdl(DdlStep& step, Wire::Diag& error, std::string& err) {
    step = DdlStep();
    if (!BeginWrite(step.own, error)) return false;
    step.savepoint = ExecSql("SAVEPOINT standin_ddl", err);
    return true;
}

void Session::AbandonDdl(const DdlStep& step) {
    std::string ignoredErr;
    if (step.savepoint) ExecSql("ROLLBACK TO standin_ddl; RELEASE standin_ddl", ignoredErr);
    Wire::Diag ignored;
    EndOwn(step.own, false, ignored);
}

bool Session::CommitDdl(const DdlStep& step, Wire::Diag& error) {
    std::string ignoredErr;
    if (step.savepoint) ExecSql("RELEASE standin_ddl", ignoredErr);
    return EndOwn(step.own, true, error);
}

bool Session::FinishTransaction(bool commit, Wire::Diag& error) {
    bool ok = true;
    if (InTransaction()) {
        std::string err;
        if (!ExecSql(commit ? "COMMIT" : "ROLLBACK", err)) {
            error = MakeDiag(3930, "25000", "The current transaction cannot be committed: " + err);
            std::string ignored;
            ExecSql("ROLLBACK", ignored);
            ok = false;
        }
    }
    writeTxn_ = false;
    return ok;
}

Wire::Diag Session::MapError(int rc, const Translated& st, bool* ignoreDup) {
    std::string msg = sqlite3_errmsg(db_);
    int primary = rc & 0xFF;
    if (ignoreDup) *ignoreDup = false;
    auto after = [&](const char* prefix) {
        size_t at = msg.find(prefix);
        return at == std::string::npos ? std::string() : msg.substr(at + std::strlen(prefix));
    };
    if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
        // "UNIQUE constraint failed: t.a, t.b": find the index by its columns.
        std::string cols = after("failed: ");
        std::vector<std::string> names;
        size_t pos = 0;
        while (pos < cols.size()) {
            size_t comma = cols.find(", ", pos);
            std::string c = cols.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            size_t dot = c.find('.');
            names.push_back(Lower(dot == std::string::npos ? c : c.substr(dot + 1)));
            pos = comma == std::string::npos ? cols.size() : comma + 2;
        }
        std::string schema = st.target.schema, table = st.target.table;
        std::string indexName = "PK_" + table, kind = rc == SQLITE_CONSTRAINT_PRIMARYKEY ? "pk" : "ix";
        StmtPtr s = PrepareRaw(db_, "SELECT sqlname, name, kind, ignoredup FROM " + QuoteIdent(schema) +
                                        ".\"standin$index\" WHERE tbl = ?1");
        if (s) {
            BindText(s.get(), 1, table);
            while (sqlite3_step(s.get()) == SQLITE_ROW) {
                std::string sqlname = ColumnText(s.get(), 0), k = ColumnText(s.get(), 2);
                bool match = false;
                if (k == "pk") {
                    match = rc == SQLITE_CONSTRAINT_PRIMARYKEY;
                } else if (rc == SQLITE_CONSTRAINT_UNIQUE) {
                    StmtPtr info = PrepareRaw(db_, "PRAGMA " + QuoteIdent(schema) + ".index_info(" +
                                                       QuoteString(sqlname) + ")");
                    std::vector<std::string> icols;
                    while (info && sqlite3_step(info.get()) == SQLITE_ROW) icols.push_back(Lower(ColumnText(info.get(), 2)));
                    match = icols == names;
                }
                if (match) {
                    indexName = ColumnText(s.get(), 1);
                    kind = k;
                    if (ignoreDup) *ignoreDup = sqlite3_column_int(s.get(), 3) != 0;
                    break;
                }
            }
        }
        if (kind == "pk")
            return MakeDiag(2627, "23000", "Violation of PRIMARY KEY constraint '" + indexName +
                                               "'. Cannot insert duplicate key in object '" + table + "'.", st.line);
        if (kind == "uq")
            return MakeDiag(2627, "23000", "Violation of UNIQUE KEY constraint '" + indexName +
                                               "'. Cannot insert duplicate key in object '" + table + "'.", st.line);
        return MakeDiag(2601, "23000", "Cannot insert duplicate key row in object '" + table +
                                           "' with unique index '" + indexName + "'.", st.line);
    }
    if (rc == SQLITE_CONSTRAINT_NOTNULL) {
        std::string c = after("failed: ");
        size_t dot = c.find('.');
        std::string table = dot == std::string::npos ? st.target.table : c.substr(0, dot);
        std::string col = dot == std::string::npos ? c : c.substr(dot + 1);
        return MakeDiag(515, "23000", "Cannot insert the value NULL into column '" + col + "', table '" + table +
                                          "'; column does not allow nulls. " +
                                          (st.kind == StmtKind::Update ? "UPDATE" : "INSERT") + " fails.", st.line);
    }
    if (rc == SQLITE_BUSY_SNAPSHOT) {
        return MakeDiag(1205, "40001",
                        "Transaction (Process ID " + std::to_string(spid_) +
                            ") was deadlocked on lock resources with another process and has been chosen as the "
                            "deadlock victim. Rerun the transaction.",
                        st.line);
    }
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        return MakeDiag(1222, "HYT00", "Lock request time out period exceeded.", st.line);
    if (msg.rfind("no such column: ", 0) == 0) {
        std::string c = msg.substr(16);
        size_t dot = c.rfind('.');
        if (dot != std::string::npos) c = c.substr(dot + 1);
        return MakeDiag(207, "42S22", "Invalid column name '" + c + "'.", st.line);
    }
    if (msg.rfind("ambiguous column name: ", 0) == 0) {
        std::string c = msg.substr(23);
        size_t dot = c.rfind('.');
        if (dot != std::string::npos) c = c.substr(dot + 1);
        return MakeDiag(209, "42000", "Ambiguous column name '" + c + "'.", st.line);
    }
    if (msg.rfind("no such table: ", 0) == 0) {
        std::string t = msg.substr(15);
        size_t dot = t.rfind('.');
        if (dot != std::string::npos) t = t.substr(dot + 1);
        return MakeDiag(208, "42S02", "Invalid object name '" + t + "'.", st.line);
    }
    if (msg.find("values for") != std::string::npos || msg.find("values were supplied") != std::string::npos)
        return MakeDiag(213, "21S01",
                        "Insert Error: Column name or number of supplied values does not match table definition.",
                        st.line);
    if (msg.find("converting datetime") != std::string::npos) return MakeDiag(241, "22007", msg, st.line);
    if (msg.find("Arithmetic overflow") != std::string::npos) return MakeDiag(8115, "22003", msg, st.line);
    if (msg.find("syntax error") != std::string::npos) {
        std::string near = after("near \"");
        size_t q = near.find('"');
        return SyntaxError(q == std::string::npos ? near : near.substr(0, q), st.line);
    }
    return MakeDiag(50000, "HY000", msg, st.line);
}

bool Session::Prepare(const Translated& st, const std::vector<Wire::Param>& params, sqlite3_stmt*& stmt,
                      Wire::Diag& error) {
    stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, st.sql.c_str(), static_cast<int>(st.sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        error = MapError(sqlite3_extended_errcode(db_), st);
        sqlite3_finalize(stmt);
        stmt = nullptr;
        return false;
    }
    for (size_t i = 0; i < st.params.size(); ++i) {
        size_t index = static_cast<size_t>(st.params[i]);
        if (index < params.size()) BindValue(stmt, static_cast<int>(i + 1), params[index].value);
        else sqlite3_bind_null(stmt, static_cast<int>(i + 1));
    }
    return true;
}

void Session::DescribeColumns(sqlite3_stmt* stmt, std::vector<Wire::Column>& columns) {
    int n = sqlite3_column_count(stmt);
    columns.clear();
    std::map<std::string, std::string> identities;  // schema\ttable -> identity column
    for (int i = 0; i < n; ++i) {
        Wire::Column c;
        const char* name = sqlite3_column_name(stmt, i);
        c.name = name ? name : "";
        const char* origin = sqlite3_column_origin_name(stmt, i);
        const char* table = sqlite3_column_table_name(stmt, i);
        const char* schema = sqlite3_column_database_name(stmt, i);
        bool done = false;
        if (origin && table && schema) {
            c.table = table;
            const Catalog::SystemTable* sys = Catalog::FindSystemTable(table);
            const Catalog::SystemColumn* col = sys ? Catalog::FindColumn(*sys, origin) : nullptr;
            if (col) {
                std::string alias = c.name;
                c = Catalog::DescribeColumn(*sys, *col);
                c.name = alias;
                done = true;
            } else {
                const char* decl = sqlite3_column_decltype(stmt, i);
                if (decl && DescribeDeclaredType(decl, c)) {
                    int notNull = 0, pk = 0, autoinc = 0;
                    sqlite3_table_column_metadata(db_, schema, table, origin, nullptr, nullptr, &notNull, &pk,
                                                  &autoinc);
                    c.nullable = !notNull;
                    std::string key = SchemaKey(schema, table);
                    if (!identities.count(key)) identities[key] = IdentityColumn(schema, table);
                    if (strcasecmp(identities[key].c_str(), origin) == 0) {
                        c.autoIncrement = true;
                        c.nullable = false;
                    }
                    if (c.typeName == "timestamp") c.nullable = false;
                    done = true;
                }
            }
        }
        if (!done) {
            c.table.clear();
            DescribeValueType(Wire::ValueKind::Null, 255, c);
            c.size = 0;  // typed from the values once they are known
        }
        columns.push_back(c);
    }
}

// ---- requests ----

Wire::BatchReply Session::Execute(const Wire::ExecRequest& request) {
    Wire::BatchReply reply;
    if (!db_) {
        reply.failed = true;
        reply.diags.push_back(MakeDiag(4060, "42000", openError_));
        return reply;
    }
    DetachOthers();
    RunBatch(request.sql, request.params, reply);
    reply.database = currentDb_;
    return reply;
}

void Session::RunBatch(const std::string& sql, const std::vector<Wire::Param>& params, Wire::BatchReply& reply) {
    std::vector<Token> tokens;
    TokenizeError terr;
    if (!Tokenize(sql, tokens, terr)) {
        reply.failed = true;
        if (terr.native == 105)
            reply.diags.push_back(MakeDiag(105, "42000",
                                           "Unclosed quotation mark before the character string '" + terr.near + "'.",
                                           terr.line));
        else if (terr.native == 113)
            reply.diags.push_back(MakeDiag(113, "42000", "Missing end comment mark '*/'.", terr.line));
        else
            reply.diags.push_back(SyntaxError(terr.near, terr.line));
        return;
    }
    std::vector<StatementRange> ranges = SplitBatch(tokens);
    size_t markers = 0;
    for (const Token& t : tokens) markers += t.kind == TokKind::Param;
    if (markers > params.size()) {
        reply.failed = true;
        reply.diags.push_back(MakeDiag(0, "07002", "COUNT field incorrect or syntax error"));
        return;
    }
    // The whole batch is checked before any of it runs.
    for (size_t i = 0; i < ranges.size(); ++i) {
        Translated st;
        Wire::Diag err;
        if (!TranslateStatement(tokens, ranges[i], i == 0, nullptr, st, err)) {
            reply.failed = true;
            reply.diags.push_back(err);
            return;
        }
    }
    for (size_t i = 0; i < ranges.size(); ++i) {
        Translated st;
        Wire::Diag err;
        if (!TranslateStatement(tokens, ranges[i], i == 0, this, st, err)) {
            lastError_ = err.native;
            Wire::Result r;
            r.error = true;
            r.diags.push_back(err);
            reply.results.push_back(std::move(r));
            reply.failed = true;
            break;
        }
        if (Faulted(st, err)) {
            lastError_ = err.native;
            Wire::Result r;
            r.error = true;
            r.diags.push_back(err);
            reply.results.push_back(std::move(r));
            reply.failed = true;
            break;
        }
        if (!Run(st, params, reply)) {
            reply.failed = true;
            break;
        }
    }
}

bool Session::Run(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply) {
    std::vector<Wire::Diag> diags;
    bool ok = true;
    bool makesResult = false;
    lastError_ = 0;
    switch (st.kind) {
    case StmtKind::Select: return RunQuery(st, params, reply);
    case StmtKind::Insert:
    case StmtKind::Update:
    case StmtKind::Delete: return RunWrite(st, params, reply);
    case StmtKind::Exec: return RunExec(st, params, reply);
    case StmtKind::ExecString: return RunExecString(st, reply);
    case StmtKind::DbccLogInfo: return RunLogInfo(st, reply);
    case StmtKind::Use: return RunUse(st, reply);
    case StmtKind::CreateTable: ok = RunCreateTable(st, diags); break;
    case StmtKind::CreateIndex: ok = RunCreateIndex(st, diags); break;
    case StmtKind::DropTable: ok = RunDropTable(st, diags); break;
    case StmtKind::DropIndex: ok = RunDropIndex(st, diags); break;
    case StmtKind::CreateDatabase: {
        if (InTransaction()) {
            diags.push_back(MakeDiag(226, "25000",
                                     "CREATE DATABASE statement not allowed within multi-statement transaction.",
                                     st.line));
            ok = false;
            break;
        }
        Wire::Diag d;
        if (!Catalog::CreateDatabase(dir_, st.database, d)) {
            d.line = st.line;
            diags.push_back(d);
            ok = false;
        }
        break;
    }
    case StmtKind::Set: RunSet(st); break;
    case StmtKind::BeginTran:
    case StmtKind::CommitTran:
    case StmtKind::RollbackTran: ok = RunTran(st, diags); break;
    case StmtKind::Checkpoint: {
        std::string ignored;
        std::string schema;
        Wire::Diag ignoredDiag;
        if (!InTransaction() && Schema("", schema, ignoredDiag))
            ExecSql("PRAGMA " + QuoteIdent(schema) + ".wal_checkpoint(PASSIVE)", ignored);
        break;
    }
    }
    if (!ok) {
        lastError_ = diags.empty() ? 0 : diags.front().native;
        makesResult = true;
    }
    if (makesResult) {
        Wire::Result r;
        r.error = true;
        r.diags = std::move(diags);
        reply.results.push_back(std::move(r));
    } else {
        for (Wire::Diag& d : diags) reply.diags.push_back(std::move(d));
    }
    rowcount_ = 0;
    return true;
}

bool Session::RunQuery(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply) {
    Wire::Result r;
    Wire::Diag err;
    // In manual-commit mode a SELECT before the first write reads committed
    // data and holds nothing, as SQL Server's shared locks end with the
    // statement; the implicit transaction starts with the first write.
    sqlite3_stmt* raw = nullptr;
    if (!Prepare(st, params, raw, err)) {
        lastError_ = err.native;
        r.error = true;
        r.diags.push_back(err);
        reply.results.push_back(std::move(r));
        return false;
    }
    StmtPtr stmt(raw);
    r.hasRows = true;
    DescribeColumns(stmt.get(), r.columns);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        std::vector<Wire::Value> row;
        int n = sqlite3_column_count(stmt.get());
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) row.push_back(ColumnValue(stmt.get(), i));
        r.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        err = MapError(sqlite3_extended_errcode(db_), st);
        lastError_ = err.native;
        r.error = true;
        r.diags.push_back(err);
    }
    // Columns of expressions are typed from their values.
    for (size_t c = 0; c < r.columns.size(); ++c) {
        Wire::Column& col = r.columns[c];
        if (col.size != 0) continue;
        Wire::ValueKind kind = Wire::ValueKind::Null;
        uint32_t maxLength = 0;
        for (const auto& row : r.rows) {
            if (row[c].kind == Wire::ValueKind::Null) continue;
            if (kind == Wire::ValueKind::Null || kind == Wire::ValueKind::Int) kind = row[c].kind;
            maxLength = std::max<uint32_t>(maxLength, static_cast<uint32_t>(row[c].bytes.size()));
        }
        std::string name = col.name;
        DescribeValueType(kind, maxLength, col);
        col.name = name;
    }
    // A result set counts no rows for SQLRowCount (-1), as SQL Server's
    // driver reports it; @@ROWCOUNT still has them.
    r.rowCount = -1;
    rowcount_ = static_cast<int64_t>(r.rows.size());
    reply.results.push_back(std::move(r));
    return true;
}

bool Session::RunWrite(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply) {
    Wire::Result r;
    Wire::Diag err;
    auto fail = [&](const Wire::Diag& d) {
        lastError_ = d.native;
        r.error = true;
        r.diags.push_back(d);
        reply.results.push_back(std::move(r));
    };
    if (st.kind == StmtKind::Insert && st.namesIdentity &&
        !identityInsert_.count(SchemaKey(st.target.schema, st.target.table))) {
        fail(MakeDiag(544, "23000", "Cannot insert explicit value for identity column in table '" + st.target.table +
                                        "' when IDENTITY_INSERT is set to OFF.", st.line));
        return true;
    }
    bool own = false;
    if (!BeginWrite(own, err)) {
        err.line = st.line;
        fail(err);
        return true;
    }
    sqlite3_stmt* raw = nullptr;
    if (!Prepare(st, params, raw, err)) {
        Wire::Diag ignored;
        EndOwn(own, false, ignored);
        fail(err);
        return false;
    }
    StmtPtr stmt(raw);
    int rc = sqlite3_step(stmt.get());
    int64_t changes = 0;
    std::vector<Wire::Diag> diags;
    bool ok = rc == SQLITE_DONE;
    if (ok) {
        changes = sqlite3_changes(db_);
    } else {
        bool ignoreDup = false;
        err = MapError(sqlite3_extended_errcode(db_), st, &ignoreDup);
        stmt.reset();
        bool failed = true;
        // The failed statement changed nothing. When it broke an index made
        // WITH IGNORE_DUP_KEY it runs again with a trigger that leaves out
        // the rows duplicating such an index's key (of the table or of an
        // earlier row of the statement); any other constraint a row breaks
        // still fails the whole statement with its own error.
        if (ignoreDup && st.kind == StmtKind::Insert && ArmIgnoreDupKey(st.target.schema, st.target.table)) {
            dupsIgnored_ = 0;
            sqlite3_stmt* retry = nullptr;
            if (Prepare(st, params, retry, err)) {
                StmtPtr retryStmt(retry);
                if (sqlite3_step(retryStmt.get()) == SQLITE_DONE) {
                    changes = sqlite3_changes(db_);
                    failed = dupsIgnored_ > 0;
                    if (failed) err = MakeDiag(3604, "23000", "Duplicate key was ignored.", st.line);
                } else {
                    err = MapError(sqlite3_extended_errcode(db_), st);
                }
            }
            DisarmIgnoreDupKey();
        }
        if (failed) diags.push_back(err);
    }
    if (st.kind == StmtKind::Insert && changes > 0) {
        std::string col = IdentityColumn(st.target.schema, st.target.table);
        if (!col.empty()) {
            StmtPtr s = PrepareRaw(db_, "SELECT cur FROM " + QuoteIdent(st.target.schema) +
                                            ".\"standin$identity\" WHERE tbl = ?1");
            if (s) {
                BindText(s.get(), 1, st.target.table);
                if (sqlite3_step(s.get()) == SQLITE_ROW) identity_ = ColumnValue(s.get(), 0);
            }
        }
    }
    if (!diags.empty() && diags.front().native == 1205) {
        // The deadlock victim's transaction is rolled back whole.
        Wire::Diag ignored;
        FinishTransaction(false, ignored);
        trancount_ = 0;
        own = false;
        changes = 0;
    }
    Wire::Diag endErr;
    if (!EndOwn(own, true, endErr)) {
        diags.push_back(endErr);
        changes = 0;
    }
    rowcount_ = changes;
    lastError_ = diags.empty() ? 0 : diags.front().native;
    if (!diags.empty()) {
        r.error = true;
        r.diags = std::move(diags);
        r.rowCount = changes;
        reply.results.push_back(std::move(r));
    } else if (!nocount_) {
        r.rowCount = changes;
        reply.results.push_back(std::move(r));
    }
    return true;
}

bool Session::ArmIgnoreDupKey(const std::string& schema, const std::string& table) {
    std::string q = QuoteIdent(schema) + ".";
    std::vector<std::string> sqlnames;
    {
        StmtPtr s = PrepareRaw(db_, "SELECT sqlname FROM " + q + "\"standin$index\" WHERE tbl = ?1 AND ignoredup = 1");
        if (!s) return false;
        BindText(s.get(), 1, table);
        while (sqlite3_step(s.get()) == SQLITE_ROW) sqlnames.push_back(ColumnText(s.get(), 0));
    }
    // A row duplicates an index's key when a stored row equals it in every
    // key column under the index's collation; as in the index, a NULL
    // equals nothing.
    std::string when;
    for (const std::string& sqlname : sqlnames) {
        StmtPtr info = PrepareRaw(db_, "PRAGMA " + q + "index_xinfo(" + QuoteString(sqlname) + ")");
        if (!info) return false;
        std::string match;
        while (sqlite3_step(info.get()) == SQLITE_ROW) {
            if (sqlite3_column_int(info.get(), 5) == 0) continue;  // the rowid the index adds
            if (sqlite3_column_int(info.get(), 1) < 0) return false;  // not a plain column
            std::string col = QuoteIdent(ColumnText(info.get(), 2));
            match += (match.empty() ? "" : " AND ") + col + " = NEW." + col + " COLLATE " +
                     QuoteIdent(ColumnText(info.get(), 4));
        }
        if (match.empty()) return false;
        when += (when.empty() ? "" : " OR ") + std::string("EXISTS (SELECT 1 FROM ") + q + QuoteIdent(table) +
                " WHERE " + match + ")";
    }
    if (when.empty()) return false;
    // A TEMP trigger belongs to this connection alone and may read the
    // table of any attached database; it lives only for the statement.
    std::string err;
    return ExecSql("DROP TRIGGER IF EXISTS temp.\"standin$dupkey\"; CREATE TEMP TRIGGER \"standin$dupkey\" "
                   "BEFORE INSERT ON " + q + QuoteIdent(table) + " FOR EACH ROW WHEN " + when +
                       " BEGIN SELECT standin_dupignored(); SELECT RAISE(IGNORE); END",
                   err);
}

void Session::DisarmIgnoreDupKey() {
    std::string ignored;
    ExecSql("DROP TRIGGER IF EXISTS temp.\"standin$dupkey\"", ignored);
}

bool Session::RunExec(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply) {
    Catalog::ProcContext ctx;
    ctx.db = db_;
    Wire::Diag schemaError;
    if (!Schema("", ctx.schema, schemaError)) {
        Wire::Result r;
        r.error = true;
        schemaError.line = st.line;
        r.diags.push_back(schemaError);
        lastError_ = schemaError.native;
        reply.results.push_back(std::move(r));
        return true;
    }
    ctx.instanceDir = dir_;
    ctx.config = config_;
    ctx.spid = spid_;
    ctx.database = currentDb_;
    ctx.login = login_;
    std::vector<Wire::Param> args;
    for (const ExecArg& a : st.args) {
        Wire::Param p;
        if (a.param >= 0 && static_cast<size_t>(a.param) < params.size()) p = params[static_cast<size_t>(a.param)];
        else p.value = a.value;
        p.output = a.output;
        args.push_back(std::move(p));
    }
    Wire::BatchReply out;
    if (!Catalog::RunProcedure(ctx, st.procName, args, out)) {
        Wire::Result r;
        r.error = true;
        r.diags.push_back(MakeDiag(2812, "42000", "Could not find stored procedure '" + st.procWritten + "'.",
                                   st.line));
        lastError_ = 2812;
        reply.results.push_back(std::move(r));
        return true;
    }
    for (Wire::Result& r : out.results) {
        if (r.error && !r.diags.empty()) lastError_ = r.diags.front().native;
        if (r.hasRows) r.rowCount = -1;
        reply.results.push_back(std::move(r));
    }
    for (Wire::Diag& d : out.diags) reply.diags.push_back(std::move(d));
    if (st.returnParam >= 0) {
        reply.hasReturnValue = true;
        reply.returnValue.kind = Wire::ValueKind::Int;
        reply.returnValue.i = ctx.returnStatus;
        reply.outputs[static_cast<uint32_t>(st.returnParam) + 1] = reply.returnValue;
    }
    rowcount_ = 0;
    return true;
}

bool Session::RunUse(const Translated& st, Wire::BatchReply& reply) {
    std::string schema;
    Wire::Diag err;
    auto fail = [&] {
        err.line = st.line;
        lastError_ = err.native;
        Wire::Result r;
        r.error = true;
        r.diags.push_back(err);
        reply.results.push_back(std::move(r));
        return false;
    };
    Catalog::DatabaseEntry entry;
    if (!Catalog::FindDatabase(dir_, st.database, entry)) {
        Schema(st.database, schema, err);
        return fail();
    }
    // The connection stays: the database is attached (when it is not
    // already) and unqualified names resolve in it from now on.
    if (!Schema(entry.name, schema, err)) return fail();
    currentDb_ = entry.name;
    Wire::Diag info = Info(5701, "Changed database context to '" + entry.name + "'.");
    info.line = st.line;
    reply.diags.push_back(info);
    rowcount_ = 0;
    return true;
}

// EXEC ('...'): the string runs as a batch of its own. Its errors end it,
// not the batch around it; a USE inside it holds only while it runs.
bool Session::RunExecString(const Translated& st, Wire::BatchReply& reply) {
    // No depth guard: each level of EXEC ('...') doubles the quotes of the
    // levels inside it, so a batch within the wire's frame limit nests
    // fewer than 30 levels deep.
    const std::string outer = currentDb_;
    Wire::BatchReply inner;
    RunBatch(st.batchText, {}, inner);
    for (Wire::Result& r : inner.results) reply.results.push_back(std::move(r));
    // Errors that belong to no result (the string did not compile) become
    // the EXEC's own failed result, in their place.
    Wire::Result errors;
    errors.error = true;
    for (Wire::Diag& d : inner.diags) {
        if (d.severity > 10) errors.diags.push_back(std::move(d));
        else reply.diags.push_back(std::move(d));
    }
    if (!errors.diags.empty()) {
        lastError_ = errors.diags.front().native;
        reply.results.push_back(std::move(errors));
    }
    // The database the string left is still attached (nothing is detached
    // within a batch), so the way back cannot fail.
    currentDb_ = outer;
    return true;
}

// DBCC LOGINFO: one row a VLF of the database's log files (sysfiles rows
// with status 0x40), in file order, read from the VLF headers on disk.
bool Session::RunLogInfo(const Translated& st, Wire::BatchReply& reply) {
    auto fail = [&](Wire::Diag d) {
        d.line = st.line;
        lastError_ = d.native;
        Wire::Result r;
        r.error = true;
        r.diags.push_back(std::move(d));
        reply.results.push_back(std::move(r));
        return true;
    };
    Catalog::DatabaseEntry entry;
    bool found = false;
    std::string written = st.database;
    if (st.dbid != 0) {
        std::vector<Catalog::DatabaseEntry> all;
        std::string err;
        if (Catalog::ListDatabases(dir_, all, err))
            for (const Catalog::DatabaseEntry& e : all)
                if (e.dbid == st.dbid) {
                    entry = e;
                    found = true;
                }
        written = std::to_string(st.dbid);
    } else {
        if (written.empty()) written = currentDb_;
        found = Catalog::FindDatabase(dir_, written, entry);
    }
    if (!found)
        return fail(MakeDiag(2520, "42000",
                             "Could not find database '" + written +
                                 "'. The database either does not exist, or was dropped before a statement tried to "
                                 "use it. Verify if the database exists by querying the sysdatabases table."));
    std::string schema;
    Wire::Diag err;
    if (!Schema(entry.name, schema, err)) return fail(err);
    std::vector<std::pair<int64_t, std::string>> files;
    {
        StmtPtr s = PrepareRaw(db_, "SELECT fileid, filename FROM " + QuoteIdent(schema) +
                                        ".sysfiles WHERE (status & 64) <> 0 ORDER BY fileid");
        if (!s) return fail(MakeDiag(50000, "HY000", sqlite3_errmsg(db_)));
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            std::string path = ColumnText(s.get(), 1);
            while (!path.empty() && path.back() == ' ') path.pop_back();
            files.emplace_back(sqlite3_column_int64(s.get(), 0), path);
        }
    }
    Wire::Result r;
    r.hasRows = true;
    auto column = [&](const char* name, const char* type, uint32_t size) {
        Wire::Column c;
        DescribeType(type, size, 0, c);
        c.name = name;
        c.nullable = false;
        r.columns.push_back(c);
    };
    column("FileId", "int", 0);
    column("FileSize", "numeric", 20);
    column("StartOffset", "numeric", 20);
    column("FSeqNo", "int", 0);
    column("Status", "int", 0);
    column("Parity", "tinyint", 0);
    column("CreateLSN", "numeric", 25);
    for (const auto& [fileId, path] : files) {
        std::vector<VlfInfo> vlfs;
        std::string what;
        switch (ReadLogInfo(path, vlfs, what)) {
        case LogInfoFault::None: break;
        case LogInfoFault::Unreadable:
            return fail(MakeDiag(5105, "42000",
                                 "Device activation error. The physical file name '" + path + "' may be incorrect."));
        case LogInfoFault::Damaged:
            return fail(MakeDiag(9004, "42000",
                                 "An error occurred while processing the log for database '" + entry.name + "'."));
        }
        for (const VlfInfo& v : vlfs) {
            // Every VLF the image holds was laid out with the file, which
            // SQL Server shows as a CreateLSN of 0.
            r.rows.push_back({Wire::IntValue(fileId), Wire::IntValue(static_cast<int64_t>(v.fileSize)),
                              Wire::IntValue(static_cast<int64_t>(v.startOffset)), Wire::IntValue(v.sequence),
                              Wire::IntValue(v.status), Wire::IntValue(v.parity), Wire::IntValue(0)});
        }
    }
    bool quiet = false;
    for (const std::string& o : st.options) quiet = quiet || o == "NO_INFOMSGS";
    if (!quiet)
        r.diags.push_back(Info(2528, "DBCC execution completed. If DBCC printed error messages, contact your system "
                                     "administrator."));
    rowcount_ = static_cast<int64_t>(r.rows.size());
    reply.results.push_back(std::move(r));
    return true;
}

void Session::RunSet(const Translated& st) {
    for (const std::string& opt : st.options) {
        if (opt == "NOCOUNT") nocount_ = st.value == "ON";
        else if (opt == "IMPLICIT_TRANSACTIONS") implicit_ = st.value == "ON";
        else if (opt == "IDENTITY_INSERT") {
            std::string key = SchemaKey(st.target.schema, st.target.table);
            if (st.value == "ON") {
                identityInsert_.clear();  // one table per session at a time
                identityInsert_.insert(key);
            } else {
                identityInsert_.erase(key);
            }
        }
    }
}

bool Session::RunTran(const Translated& st, std::vector<Wire::Diag>& diags) {
    Wire::Diag err;
    if (st.kind == StmtKind::BeginTran) {
        if (!InTransaction()) {
            std::string e;
            if (!ExecSql("BEGIN IMMEDIATE", e)) {
                diags.push_back(MakeDiag(1222, "HYT00", "Lock request time out period exceeded.", st.line));
                return false;
            }
            writeTxn_ = true;
            trancount_ = 0;
        }
        ++trancount_;
        return true;
    }
    if (trancount_ == 0 || !InTransaction()) {
        trancount_ = 0;
        if (st.kind == StmtKind::CommitTran)
            diags.push_back(MakeDiag(3902, "25000",
                                     "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.", st.line));
        else
            diags.push_back(MakeDiag(3903, "25000",
                                     "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.",
                                     st.line));
        return false;
    }
    if (st.kind == StmtKind::CommitTran) {
        if (--trancount_ > 0) return true;
        if (!FinishTransaction(true, err)) {
            err.line = st.line;
            diags.push_back(err);
            return false;
        }
        return true;
    }
    trancount_ = 0;
    FinishTransaction(false, err);
    return true;
}

bool Session::EnsureMetadata(const std::string& schema, std::string& err) {
    std::string s = QuoteIdent(schema) + ".";
    return ExecSql("CREATE TABLE IF NOT EXISTS " + s +
                       "\"standin$identity\"(tbl TEXT PRIMARY KEY COLLATE NOCASE, col TEXT, seed INTEGER, "
                       "inc INTEGER, cur INTEGER);"
                       "CREATE TABLE IF NOT EXISTS " + s + "\"standin$dbts\"(v INTEGER);"
                       "CREATE TABLE IF NOT EXISTS " + s +
                       "\"standin$index\"(tbl TEXT COLLATE NOCASE, sqlname TEXT, name TEXT COLLATE NOCASE, "
                       "kind TEXT, ignoredup INTEGER);"
                       "INSERT INTO " + s + "\"standin$dbts\"(v) SELECT " + std::to_string(kFirstRowVersion) +
                       " WHERE NOT EXISTS (SELECT 1 FROM " + s + "\"standin$dbts\")",
                   err);
}

bool Session::RunCreateTable(const Translated& st, std::vector<Wire::Diag>& diags) {
    const std::string& schema = st.target.schema;
    const std::string& table = st.target.table;
    std::string q = QuoteIdent(schema) + ".";
    std::string ddl = "CREATE TABLE " + q + QuoteIdent(table) + " (";
    std::string identity, stamp;
    int64_t seed = 1, inc = 1;
    for (size_t i = 0; i < st.columns.size(); ++i) {
        const ColumnDef& c = st.columns[i];
        if (i) ddl += ", ";
        std::string type = c.typeName;
        bool text = type == "char" || type == "varchar" || type == "nchar" || type == "nvarchar" || type == "text" ||
                    type == "ntext" || type == "sysname";
        if ((type == "char" || type == "varchar" || type == "nchar" || type == "nvarchar" || type == "binary" ||
             type == "varbinary") )
            type += "(" + std::to_string(c.size) + ")";
        else if ((type == "decimal" || type == "numeric"))
            type += "(" + std::to_string(c.size) + "," + std::to_string(c.scale) + ")";
        ddl += QuoteIdent(c.name) + " " + type;
        if (text) ddl += " COLLATE NOCASE";
        // The identity and timestamp columns are filled by triggers just
        // after the row is in, so SQLite must accept the row without them.
        if (c.identity) {
            identity = c.name;
            seed = c.seed;
            inc = c.increment;
        } else if (c.timestamp) {
            stamp = c.name;
        } else if (!c.nullable) {
            ddl += " NOT NULL";
        }
        if (!c.defaultSql.empty()) ddl += " DEFAULT (" + c.defaultSql + ")";
    }
    std::vector<std::string> extra;
    for (const IndexDef& idx : st.indexes) {
        std::string cols;
        for (const std::string& c : idx.columns) cols += (cols.empty() ? "" : ", ") + QuoteIdent(c);
        if (idx.primaryKey) {
            ddl += ", PRIMARY KEY (" + cols + ")";
        } else {
            std::string name = idx.name.empty() ? "UQ_" + table + "_" + std::to_string(extra.size() + 1) : idx.name;
            extra.push_back("CREATE UNIQUE INDEX " + q + QuoteIdent(table + "$" + name) + " ON " + QuoteIdent(table) +
                            " (" + cols + ")");
        }
    }
    ddl += ")";
    // The table, its triggers and its catalogue rows go together or not at
    // all.
    DdlStep step;
    Wire::Diag err;
    std::string e;
    if (!BeginDdl(step, err, e)) {
        err.line = st.line;
        diags.push_back(err);
        return false;
    }
    bool ok = step.savepoint && EnsureMetadata(schema, e) && ExecSql(ddl, e);
    for (size_t i = 0; ok && i < extra.size(); ++i) ok = ExecSql(extra[i], e);
    std::string tbl = QuoteString(table);
    for (const IndexDef& idx : st.indexes) {
        if (!ok) break;
        std::string name = idx.name.empty() ? (idx.primaryKey ? "PK_" + table : "") : idx.name;
        StmtPtr s = PrepareRaw(db_, "INSERT INTO " + q + "\"standin$index\" VALUES (?1, ?2, ?3, ?4, 0)");
        if (!s) { ok = false; e = sqlite3_errmsg(db_); break; }
        BindText(s.get(), 1, table);
        BindText(s.get(), 2, idx.primaryKey ? "" : table + "$" + (idx.name.empty() ? name : idx.name));
        BindText(s.get(), 3, name);
        BindText(s.get(), 4, idx.primaryKey ? "pk" : "uq");
        if (sqlite3_step(s.get()) != SQLITE_DONE) { ok = false; e = sqlite3_errmsg(db_); }
    }
    if (ok && !identity.empty()) {
        StmtPtr s = PrepareRaw(db_, "INSERT INTO " + q + "\"standin$identity\" VALUES (?1, ?2, ?3, ?4, ?5)");
        if (s) {
            BindText(s.get(), 1, table);
            BindText(s.get(), 2, identity);
            sqlite3_bind_int64(s.get(), 3, seed);
            sqlite3_bind_int64(s.get(), 4, inc);
            sqlite3_bind_int64(s.get(), 5, seed - inc);
            ok = sqlite3_step(s.get()) == SQLITE_DONE;
        } else {
            ok = false;
        }
        if (!ok) e = sqlite3_errmsg(db_);
        std::string col = QuoteIdent(identity);
        ok = ok &&
             ExecSql("CREATE TRIGGER " + q + QuoteIdent("standin$ident$" + table) + " AFTER INSERT ON " +
                         QuoteIdent(table) + " FOR EACH ROW WHEN NEW." + col +
                         " IS NULL BEGIN UPDATE \"standin$identity\" SET cur = cur + inc WHERE tbl = " + tbl +
                         "; UPDATE " + QuoteIdent(table) + " SET " + col +
                         " = (SELECT cur FROM \"standin$identity\" WHERE tbl = " + tbl +
                         ") WHERE rowid = NEW.rowid; END;"
                         "CREATE TRIGGER " + q + QuoteIdent("standin$identx$" + table) + " AFTER INSERT ON " +
                         QuoteIdent(table) + " FOR EACH ROW WHEN NEW." + col +
                         " IS NOT NULL BEGIN UPDATE \"standin$identity\" SET cur = NEW." + col + " WHERE tbl = " +
                         tbl + " AND ((inc > 0 AND NEW." + col + " > cur) OR (inc < 0 AND NEW." + col +
                         " < cur)); END",
                     e);
    }
    if (ok && !stamp.empty()) {
        std::string body = " FOR EACH ROW BEGIN UPDATE \"standin$dbts\" SET v = v + 1; UPDATE " + QuoteIdent(table) +
                           " SET " + QuoteIdent(stamp) +
                           " = standin_rowversion((SELECT v FROM \"standin$dbts\")) WHERE rowid = NEW.rowid; END";
        ok = ExecSql("CREATE TRIGGER " + q + QuoteIdent("standin$tsi$" + table) + " AFTER INSERT ON " +
                         QuoteIdent(table) + body + ";CREATE TRIGGER " + q + QuoteIdent("standin$tsu$" + table) +
                         " AFTER UPDATE ON " + QuoteIdent(table) + body,
                     e);
    }
    // The catalogue rows: sysobjects, syscolumns, sysindexes (not for the
    // connection's own #tables, which no catalogue lists).
    if (ok && schema != "temp") {
        int32_t id = Catalog::RegisterObject(db_, schema, table, "U", 1, 0, e);
        ok = id != 0;
        std::vector<Catalog::ColumnDefinition> defs;
        for (const ColumnDef& c : st.columns) {
            Catalog::ColumnDefinition d;
            d.name = c.name;
            d.typeName = c.typeName;
            if (c.typeName == "decimal" || c.typeName == "numeric") {
                d.precision = static_cast<uint8_t>(c.size);
                d.scale = static_cast<uint8_t>(c.scale);
            } else if (c.typeName != "float") {
                d.length = static_cast<int32_t>(c.size);
            }
            d.nullable = c.nullable;
            d.identity = c.identity;
            defs.push_back(d);
        }
        ok = ok && Catalog::RegisterColumns(db_, schema, id, defs, e);
        int16_t nextIndid = 2;
        for (const IndexDef& idx : st.indexes) {
            if (!ok) break;
            std::string name = idx.name.empty() ? (idx.primaryKey ? "PK_" + table : "UQ_" + table) : idx.name;
            int32_t kid = Catalog::RegisterObject(db_, schema, name, idx.primaryKey ? "K" : "UQ", 1, id, e);
            std::vector<int16_t> colids;
            for (const std::string& c : idx.columns)
                for (size_t i = 0; i < st.columns.size(); ++i)
                    if (strcasecmp(st.columns[i].name.c_str(), c.c_str()) == 0)
                        colids.push_back(static_cast<int16_t>(i + 1));
            int32_t status = 0x2 | (idx.primaryKey ? 0x800 : 0x1000) | (idx.clustered ? 0x10 : 0);
            int16_t indid = idx.clustered ? 1 : nextIndid++;
            ok = kid != 0 && Catalog::RegisterIndex(db_, schema, id, indid, name, status, colids, e);
        }
    }
    if (!ok) {
        AbandonDdl(step);
        diags.push_back(MakeDiag(50000, "HY000", "Could not create table '" + table + "': " + e, st.line));
        return false;
    }
    if (!CommitDdl(step, err)) {
        diags.push_back(err);
        return false;
    }
    if (st.target.globalTemp) globalTemps_.push_back(table);
    return true;
}

bool Session::RunCreateIndex(const Translated& st, std::vector<Wire::Diag>& diags) {
    const IndexDef& idx = st.indexes.front();
    const std::string& schema = st.target.schema;
    const std::string& table = st.target.table;
    std::string q = QuoteIdent(schema) + ".";
    std::vector<ColumnInfo> tableCols = Columns(schema, table);
    std::string cols;
    std::vector<int16_t> colids;
    for (const std::string& c : idx.columns) {
        bool found = false;
        for (size_t i = 0; i < tableCols.size(); ++i)
            if (strcasecmp(tableCols[i].name.c_str(), c.c_str()) == 0) {
                found = true;
                colids.push_back(static_cast<int16_t>(i + 1));
            }
        if (!found) {
            diags.push_back(MakeDiag(1911, "42000", "Column name '" + c + "' does not exist in the target table.",
                                     st.line));
            return false;
        }
        cols += (cols.empty() ? "" : ", ") + QuoteIdent(c);
    }
    std::string sqlname = table + "$" + idx.name;
    DdlStep step;
    Wire::Diag err;
    std::string e;
    if (!BeginDdl(step, err, e)) {
        err.line = st.line;
        diags.push_back(err);
        return false;
    }
    bool ok = step.savepoint && EnsureMetadata(schema, e);
    {
        StmtPtr s = PrepareRaw(db_, "SELECT 1 FROM " + q + "sqlite_master WHERE type = 'index' AND name = ?1 COLLATE NOCASE");
        if (s) {
            BindText(s.get(), 1, sqlname);
            if (sqlite3_step(s.get()) == SQLITE_ROW) {
                AbandonDdl(step);
                diags.push_back(MakeDiag(1913, "42S11", "There is already an index on table '" + table +
                                                            "' named '" + idx.name + "'.", st.line));
                return false;
            }
        }
    }
    ok = ok && ExecSql(std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") + "INDEX " + q + QuoteIdent(sqlname) +
                           " ON " + QuoteIdent(table) + " (" + cols + ")",
                       e);
    bool duplicate = !ok && (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE);
    if (ok) {
        StmtPtr s = PrepareRaw(db_, "INSERT INTO " + q + "\"standin$index\" VALUES (?1, ?2, ?3, 'ix', ?4)");
        ok = s != nullptr;
        if (s) {
            BindText(s.get(), 1, table);
            BindText(s.get(), 2, sqlname);
            BindText(s.get(), 3, idx.name);
            sqlite3_bind_int(s.get(), 4, idx.ignoreDupKey ? 1 : 0);
            ok = sqlite3_step(s.get()) == SQLITE_DONE;
        }
        if (!ok) e = sqlite3_errmsg(db_);
    }
    if (ok && schema != "temp") {
        int32_t id = Catalog::ObjectId(db_, table, schema);
        int16_t indid = 1;
        if (!idx.clustered) {
            StmtPtr s = PrepareRaw(db_, "SELECT coalesce(max(indid), 1) + 1 FROM " + q +
                                            "sysindexes WHERE id = ?1 AND indid BETWEEN 2 AND 250");
            if (s) {
                sqlite3_bind_int(s.get(), 1, id);
                if (sqlite3_step(s.get()) == SQLITE_ROW) indid = static_cast<int16_t>(sqlite3_column_int(s.get(), 0));
            }
        }
        int32_t status = (idx.unique ? 0x2 : 0) | (idx.clustered ? 0x10 : 0) | (idx.ignoreDupKey ? 0x1 : 0);
        if (id) ok = Catalog::RegisterIndex(db_, schema, id, indid, idx.name, status, colids, e);
    }
    if (!ok) {
        AbandonDdl(step);
        if (duplicate)
            diags.push_back(MakeDiag(1505, "23000", "CREATE UNIQUE INDEX terminated because a duplicate key was found "
                                                    "for index '" + idx.name + "'.", st.line));
        else
            diags.push_back(MakeDiag(50000, "HY000", "Could not create index '" + idx.name + "': " + e, st.line));
        return false;
    }
    return CommitDdl(step, err) || (diags.push_back(err), false);
}

bool Session::RunDropTable(const Translated& st, std::vector<Wire::Diag>& diags) {
    bool all = true;
    for (const TableRef& t : st.dropTargets) {
        if (!TableExists(t.schema, t.table)) {
            diags.push_back(MakeDiag(3701, "42S02", "Cannot drop the table '" + t.written +
                                                        "', because it does not exist in the system catalog.",
                                     st.line));
            all = false;
            continue;
        }
        DdlStep step;
        Wire::Diag err;
        std::string e, q = QuoteIdent(t.schema) + ".";
        if (!BeginDdl(step, err, e)) {
            diags.push_back(err);
            return false;
        }
        bool ok = step.savepoint;
        if (ok && t.schema != "temp") {
            int32_t id = Catalog::ObjectId(db_, t.table, t.schema);
            if (id) ok = Catalog::UnregisterObject(db_, t.schema, id, e);
        }
        if (ok && TableExists(t.schema, "standin$identity")) {
            StmtPtr a = PrepareRaw(db_, "DELETE FROM " + q + "\"standin$identity\" WHERE tbl = ?1");
            StmtPtr b = PrepareRaw(db_, "DELETE FROM " + q + "\"standin$index\" WHERE tbl = ?1");
            for (sqlite3_stmt* s : {a.get(), b.get()}) {
                if (!s) continue;
                BindText(s, 1, t.table);
                sqlite3_step(s);
            }
        }
        ok = ok && ExecSql("DROP TABLE " + q + QuoteIdent(t.table), e);
        if (!ok) {
            AbandonDdl(step);
            diags.push_back(MakeDiag(3701, "42S02", "Cannot drop the table '" + t.written + "': " + e, st.line));
            all = false;
            continue;
        }
        if (!CommitDdl(step, err)) {
            diags.push_back(err);
            all = false;
        }
    }
    return all;
}

bool Session::RunDropIndex(const Translated& st, std::vector<Wire::Diag>& diags) {
    const std::string& schema = st.target.schema;
    const std::string& table = st.target.table;
    const std::string& name = st.indexes.front().name;
    std::string q = QuoteIdent(schema) + ".";
    std::string sqlname = table + "$" + name;
    StmtPtr s = PrepareRaw(db_, "SELECT name FROM " + q + "sqlite_master WHERE type = 'index' AND name = ?1 COLLATE NOCASE");
    bool exists = false;
    if (s) {
        BindText(s.get(), 1, sqlname);
        if (sqlite3_step(s.get()) == SQLITE_ROW) {
            exists = true;
            sqlname = ColumnText(s.get(), 0);
        }
    }
    s.reset();
    if (!exists) {
        diags.push_back(MakeDiag(3703, "42S12", "Cannot drop the index '" + table + "." + name +
                                                    "', because it does not exist in the system catalog.", st.line));
        return false;
    }
    bool own = false;
    Wire::Diag err;
    if (!BeginWrite(own, err)) {
        diags.push_back(err);
        return false;
    }
    std::string e;
    bool ok = ExecSql("DROP INDEX " + q + QuoteIdent(sqlname), e);
    if (ok) {
        StmtPtr d = PrepareRaw(db_, "DELETE FROM " + q + "\"standin$index\" WHERE sqlname = ?1");
        if (d) {
            BindText(d.get(), 1, sqlname);
            sqlite3_step(d.get());
        }
        if (schema != "temp") {
            int32_t id = Catalog::ObjectId(db_, table, schema);
            StmtPtr k = PrepareRaw(db_, "DELETE FROM " + q + "sysindexkeys WHERE id = ?1 AND indid IN (SELECT indid FROM " +
                                            q + "sysindexes WHERE id = ?1 AND name = ?2)");
            StmtPtr x = PrepareRaw(db_, "DELETE FROM " + q + "sysindexes WHERE id = ?1 AND name = ?2");
            for (sqlite3_stmt* p : {k.get(), x.get()}) {
                if (!p) continue;
                sqlite3_bind_int(p, 1, id);
                BindText(p, 2, name);
                sqlite3_step(p);
            }
        }
    }
    if (!ok) {
        Wire::Diag ig;
        EndOwn(own, false, ig);
        diags.push_back(MakeDiag(3703, "42S12", "Cannot drop the index '" + table + "." + name + "': " + e, st.line));
        return false;
    }
    return EndOwn(own, true, err) || (diags.push_back(err), false);
}

Wire::DescribeReply Session::Describe(const Wire::PrepareRequest& request) {
    Wire::DescribeReply reply;
    if (!db_) {
        reply.diags.push_back(MakeDiag(4060, "42000", openError_));
        return reply;
    }
    std::vector<Token> tokens;
    TokenizeError terr;
    if (!Tokenize(request.sql, tokens, terr)) {
        if (terr.native == 105)
            reply.diags.push_back(MakeDiag(105, "42000",
                                           "Unclosed quotation mark before the character string '" + terr.near + "'.",
                                           terr.line));
        else if (terr.native == 113)
            reply.diags.push_back(MakeDiag(113, "42000", "Missing end comment mark '*/'.", terr.line));
        else
            reply.diags.push_back(SyntaxError(terr.near, terr.line));
        return reply;
    }
    for (const Token& t : tokens) reply.paramCount += t.kind == TokKind::Param;
    std::vector<StatementRange> ranges = SplitBatch(tokens);
    for (size_t i = 0; i < ranges.size(); ++i) {
        Translated st;
        Wire::Diag err;
        if (!TranslateStatement(tokens, ranges[i], i == 0, nullptr, st, err)) {
            reply.diags.push_back(err);
            return reply;
        }
    }
    // The first SELECT gives the columns; statements before it that change
    // nothing the SELECT sees (SET) are passed over. A USE or a procedure
    // first leaves the columns to the execution.
    for (size_t i = 0; i < ranges.size(); ++i) {
        Translated st;
        Wire::Diag err;
        if (!TranslateStatement(tokens, ranges[i], i == 0, this, st, err)) {
            reply.diags.push_back(err);
            return reply;
        }
        if (st.kind == StmtKind::Set) continue;
        if (st.kind != StmtKind::Select) break;
        sqlite3_stmt* raw = nullptr;
        std::vector<Wire::Param> none;
        if (!Prepare(st, none, raw, err)) {
            reply.diags.push_back(err);
            return reply;
        }
        StmtPtr stmt(raw);
        DescribeColumns(stmt.get(), reply.columns);
        // Expression columns are typed from a first row when one comes
        // without parameters (a SELECT changes nothing).
        bool needRow = false;
        for (const Wire::Column& c : reply.columns) needRow = needRow || c.size == 0;
        if (needRow && st.params.empty() && sqlite3_step(stmt.get()) == SQLITE_ROW) {
            for (size_t c = 0; c < reply.columns.size(); ++c) {
                if (reply.columns[c].size != 0) continue;
                Wire::Value v = ColumnValue(stmt.get(), static_cast<int>(c));
                std::string name = reply.columns[c].name;
                DescribeValueType(v.kind, static_cast<uint32_t>(v.bytes.size()), reply.columns[c]);
                reply.columns[c].name = name;
            }
        }
        for (Wire::Column& c : reply.columns) {
            if (c.size == 0) {
                std::string name = c.name;
                DescribeType("varchar", 255, 0, c);
                c.name = name;
            }
        }
        break;
    }
    reply.ok = true;
    return reply;
}

Wire::StatusReply Session::SetAutocommit(bool on) {
    Wire::StatusReply reply;
    if (on && InTransaction()) {
        // ODBC commits the open transaction when autocommit comes back on.
        Wire::Diag err;
        if (!FinishTransaction(true, err)) {
            reply.ok = false;
            reply.diags.push_back(err);
        }
        trancount_ = 0;
    }
    implicit_ = !on;
    return reply;
}

Wire::StatusReply Session::EndTran(bool commit) {
    Wire::StatusReply reply;
    Wire::Diag err;
    if (!db_) return reply;
    if (!FinishTransaction(commit, err)) {
        reply.ok = false;
        reply.diags.push_back(err);
    }
    trancount_ = 0;
    return reply;
}

}  // namespace Engine
}  // namespace SqlStandin
