#include "Instance.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Bytes.h"
#include "CatalogSql.h"
#include "Machine.h"
#include "SystemTables.h"

namespace SqlStandin {
namespace Catalog {
namespace {

using Sql::Statement;
using DbHandle = std::unique_ptr<sqlite3, DatabaseCloser>;

// The password record in syslogins.password: a format byte, the PBKDF2
// iteration count (32-bit little-endian), the salt and the derived key.
constexpr uint8_t kPasswordFormat = 1;
constexpr uint32_t kIterations = 20000;
constexpr size_t kSaltSize = 16;
constexpr size_t kHashSize = 32;
constexpr size_t kRecordSize = 1 + 4 + kSaltSize + kHashSize;

struct SystemDatabase {
    const char* name;
    int32_t dbid;
    DatabaseKind kind;
    int32_t status;
};
const SystemDatabase kSystemDatabases[] = {
    {"master", 1, DatabaseKind::Master, 24},
    {"tempdb", 2, DatabaseKind::Every, 8},
    {"model", 3, DatabaseKind::Every, 16},
    {"msdb", 4, DatabaseKind::Msdb, 24},
};
constexpr int32_t kFirstUserDbid = 5;
constexpr int32_t kMaxDbid = 32767;

Wire::Diag MakeDiag(int32_t native, const std::string& sqlState, const std::string& message) {
    Wire::Diag d;
    d.native = native;
    d.sqlState = sqlState;
    d.severity = 16;
    d.message = message;
    return d;
}

bool ValidName(const std::string& name, size_t maxChars) {
    if (name.empty()) return false;
    size_t chars = 0;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return false;
        if ((c & 0xC0) != 0x80) ++chars;
    }
    return chars <= maxChars;
}

bool ValidInstanceName(const std::string& name) {
    if (name.empty() || name.size() > 16) return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') return false;
    return true;
}

std::string DataDir(const std::string& dir) { return dir + "/data"; }

// A database's file name: ASCII letters (folded to lower case, as names
// compare without regard to case), digits, '_' and '-' as they are, every
// other byte as %XX, so no name reaches outside the data directory.
std::string FileNameOf(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (isalnum(c) || c == '_' || c == '-') {
            out += static_cast<char>(tolower(c));
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out + ".sqlite";
}

std::string PathOf(const std::string& dir, const std::string& name) { return DataDir(dir) + "/" + FileNameOf(name); }

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void RemoveDatabaseFiles(const std::string& path) {
    unlink(path.c_str());
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
}

DbHandle OpenMaster(const std::string& dir, std::string& err) {
    std::string path = PathOf(dir, "master");
    if (!FileExists(path)) {
        err = "no instance in " + dir + " (" + path + " is missing)";
        return nullptr;
    }
    return DbHandle(OpenDatabaseFile(path, false, err));
}

bool ParseNonNegative(const std::string& s, int maxValue, int& v) {
    if (s.empty() || s.size() > 10) return false;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > maxValue) return false;
    v = static_cast<int>(n);
    return true;
}

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

std::string SysdatabasesInsertSql() {
    return std::string("INSERT INTO sysdatabases (name, dbid, sid, mode, status, status2, crdate, reserved, category,"
                       " cmptlevel, filename, version) VALUES (?, ?, x'01', 0, ?, 0, ") +
           Sql::kNow + ", '1900-01-01 00:00:00.000', 0, ?, ?, ?)";
}

bool InsertSysdatabasesRow(sqlite3* master, const std::string& name, int32_t dbid, int32_t status, int version,
                           std::string& err) {
    Statement add(master, SysdatabasesInsertSql());
    if (!add.Ok()) return err = add.Error(), false;
    add.Bind(1, name);
    add.Bind(2, static_cast<int64_t>(dbid));
    add.Bind(3, static_cast<int64_t>(status));
    // The compatibility level and the internal database version each
    // version gives a new database.
    add.Bind(4, static_cast<int64_t>(version == 6 ? 65 : version == 7 ? 70 : 80));
    add.Bind(5, std::string(version == 7 ? "C:\\MSSQL7\\data\\" : "C:\\Program Files\\Microsoft SQL Server\\MSSQL\\data\\") +
                    name + ".mdf");
    add.Bind(6, static_cast<int64_t>(version == 6 ? 408 : version == 7 ? 515 : 539));
    if (add.Step() != SQLITE_DONE) return err = add.Error(), false;
    return true;
}

bool FindDatabaseIn(sqlite3* master, const std::string& name, std::string& canonical, int32_t& dbid) {
    Statement find(master, "SELECT name, dbid FROM sysdatabases WHERE name = ? ORDER BY dbid LIMIT 1");
    if (!find.Ok()) return false;
    find.Bind(1, name);
    if (find.Step() != SQLITE_ROW) return false;
    canonical = find.Text(0);
    dbid = static_cast<int32_t>(find.Int(1));
    return true;
}

bool DbidUsed(sqlite3* master, int32_t dbid, bool& used, std::string& err) {
    Statement find(master, "SELECT 1 FROM sysdatabases WHERE dbid = ?");
    if (!find.Ok()) return err = find.Error(), false;
    find.Bind(1, static_cast<int64_t>(dbid));
    int rc = find.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return err = find.Error(), false;
    used = rc == SQLITE_ROW;
    return true;
}

DatabaseKind KindOf(const std::string& name) {
    if (strcasecmp(name.c_str(), "master") == 0) return DatabaseKind::Master;
    if (strcasecmp(name.c_str(), "msdb") == 0) return DatabaseKind::Msdb;
    return DatabaseKind::Every;
}

int32_t SystemDbid(const std::string& name) {
    for (const SystemDatabase& s : kSystemDatabases)
        if (strcasecmp(name.c_str(), s.name) == 0) return s.dbid;
    return 0;
}

bool Pbkdf2(const std::string& password, const unsigned char* salt, uint32_t iterations, unsigned char* out) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(kSaltSize),
                             static_cast<int>(iterations), EVP_sha256(), static_cast<int>(kHashSize), out) == 1;
}

bool MakePasswordRecord(const std::string& password, std::string& record) {
    unsigned char buf[kRecordSize];
    buf[0] = kPasswordFormat;
    for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<unsigned char>(kIterations >> (8 * i));
    if (RAND_bytes(buf + 5, static_cast<int>(kSaltSize)) != 1) return false;
    if (!Pbkdf2(password, buf + 5, kIterations, buf + 5 + kSaltSize)) return false;
    record.assign(reinterpret_cast<char*>(buf), kRecordSize);
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
}

// Checks a password against a record in constant time for records of the
// right form; a malformed record never matches.
bool PasswordMatches(const std::string& password, const std::string& record) {
    unsigned char derived[kHashSize];
    static const unsigned char kDummySalt[kSaltSize] = {};
    bool wellFormed = record.size() == kRecordSize && static_cast<uint8_t>(record[0]) == kPasswordFormat;
    uint32_t iterations = kIterations;
    const unsigned char* salt = kDummySalt;
    if (wellFormed) {
        iterations = 0;
        for (int i = 0; i < 4; ++i) iterations |= static_cast<uint32_t>(static_cast<unsigned char>(record[1 + i])) << (8 * i);
        salt = reinterpret_cast<const unsigned char*>(record.data() + 5);
        if (iterations == 0 || iterations > 10000000) wellFormed = false, iterations = kIterations, salt = kDummySalt;
    }
    if (!Pbkdf2(password, salt, iterations, derived)) return false;
    bool same = wellFormed && CRYPTO_memcmp(derived, record.data() + 5 + kSaltSize, kHashSize) == 0;
    OPENSSL_cleanse(derived, sizeof derived);
    return same;
}

bool AddLoginRow(const std::string& dir, const std::string& name, const std::string* password,
                 const std::string& defaultDb, std::string& err) {
    if (!ValidName(name, 128)) {
        err = "invalid login name";
        return false;
    }
    if (password && !ValidName("x" + *password, 129)) {
        err = "a password must be at most 128 characters without control characters";
        return false;
    }
    DbHandle master = OpenMaster(dir, err);
    if (!master) return false;
    std::string database = defaultDb.empty() ? "master" : defaultDb;
    std::string canonical;
    int32_t dbid;
    if (!FindDatabaseIn(master.get(), database, canonical, dbid)) {
        err = "The database '" + database + "' does not exist.";
        return false;
    }
    std::string record;
    if (password && !MakePasswordRecord(*password, record)) {
        err = "cannot derive the password hash";
        return false;
    }
    bool sa = strcasecmp(name.c_str(), "sa") == 0;
    std::string sid;
    if (sa) {
        sid.assign("\x01", 1);
    } else {
        unsigned char random[16];
        if (RAND_bytes(random, sizeof random) != 1) {
            err = "cannot make a login sid";
            return false;
        }
        sid.assign(reinterpret_cast<char*>(random), sizeof random);
    }
    Sql::Transaction tx(master.get());
    if (!tx.Begin(err)) return false;
    Statement find(master.get(), "SELECT 1 FROM syslogins WHERE name = ?");
    if (!find.Ok()) return err = find.Error(), false;
    find.Bind(1, name);
    int rc = find.Step();
    if (rc == SQLITE_ROW) {
        err = "The login '" + name + "' already exists.";
        return false;
    }
    if (rc != SQLITE_DONE) return err = find.Error(), false;
    Statement add(master.get(), std::string("INSERT INTO syslogins (sid, status, createdate, updatedate, accdate, name,"
                                            " dbname, password, language, hasaccess, isntname, isntuser, sysadmin,"
                                            " loginname) VALUES (?, ?, ") +
                                    Sql::kNow + ", " + Sql::kNow + ", " + Sql::kNow +
                                    ", ?, ?, ?, 'us_english', 1, ?, ?, ?, ?)");
    if (!add.Ok()) return err = add.Error(), false;
    add.BindBlob(1, sid);
    add.Bind(2, static_cast<int64_t>(password ? 9 : 10));
    add.Bind(3, name);
    add.Bind(4, canonical);
    if (password) add.BindBlob(5, record);
    else add.BindNull(5);
    add.Bind(6, static_cast<int64_t>(password ? 0 : 1));
    add.Bind(7, static_cast<int64_t>(password ? 0 : 1));
    add.Bind(8, static_cast<int64_t>(sa ? 1 : 0));
    add.Bind(9, name);
    int step = add.Step();
    OPENSSL_cleanse(record.data(), record.size());
    if (step != SQLITE_DONE) return err = add.Error(), false;
    return tx.Commit(err);
}

bool LoginRow(const std::string& dir, const std::string& name, LoginInfo& info, std::string* record) {
    std::string err;
    DbHandle master = OpenMaster(dir, err);
    if (!master) return false;
    Statement find(master.get(), "SELECT name, dbname, isntname, denylogin, hasaccess, password, sid, sysadmin"
                                 " FROM syslogins WHERE name = ? LIMIT 1");
    if (!find.Ok()) return false;
    find.Bind(1, name);
    if (find.Step() != SQLITE_ROW) return false;
    info.name = find.Text(0);
    info.defaultDatabase = find.IsNull(1) ? "master" : find.Text(1);
    info.windows = find.Int(2) != 0;
    info.denied = find.Int(3) != 0 || find.Int(4) == 0;
    if (record) *record = find.IsNull(5) ? std::string() : find.Blob(5);
    info.sid = find.IsNull(6) ? std::string() : find.Blob(6);
    info.sysadmin = find.Int(7) != 0;
    return true;
}

// Replaces the rows of the per-database tables a description names.
bool ReplaceTables(sqlite3* db, const DatabaseDescription& d, std::string& err) {
    return ReplaceSystemRows(db, "main", d, {}, err);
}

// Whether a user column of that type compares as character data: SQL
// Server's default sort order, case and trailing blanks not counting.
bool CharacterColumn(const UserColumn& c) {
    Wire::ValueKind kind = Wire::ValueKind::Text;
    UserValueKind(c.type, kind);
    return kind == Wire::ValueKind::Text &&
           (c.type.find("char") != std::string::npos || c.type == "text" || c.type == "ntext");
}

// SQLite indexes over the key columns of each index sysindexes and
// sysindexkeys give the user table `t` (its rows are in place), so that a
// statement by key finds its rows through an index as SQL Server does: a
// character column in the server's sort order (standin_ci), which is what
// the stand-in's comparisons of it name. A unique index (status 0x2) is a
// unique one of SQLite's, so a statement that would duplicate its key is
// refused as SQL Server refuses it (the engine names it by its sysindexes
// row); an image whose own rows break it keeps them, its index not unique.
bool IndexUserTable(sqlite3* db, const UserTable& t, std::string& err) {
    Statement keys(db, "SELECT k.indid, c.name, i.status FROM main.sysindexkeys k"
                       " JOIN main.syscolumns c ON c.id = k.id AND c.colid = k.colid"
                       " LEFT JOIN main.sysindexes i ON i.id = k.id AND i.indid = k.indid"
                       " WHERE k.id = (SELECT id FROM main.sysobjects WHERE name = ?1 COLLATE NOCASE AND rtrim(xtype) = 'U')"
                       " AND k.indid BETWEEN 1 AND 250 ORDER BY k.indid, k.keyno");
    if (!keys.Ok()) return err = keys.Error(), false;
    keys.Bind(1, t.name);
    struct Key {
        std::string columns;
        bool unique = false;
    };
    std::map<int64_t, Key> indexes;
    while (keys.Step() == SQLITE_ROW) {
        const std::string name = keys.Text(1);
        bool character = false;
        for (const UserColumn& c : t.columns)
            if (strcasecmp(c.name.c_str(), name.c_str()) == 0) character = CharacterColumn(c);
        Key& key = indexes[keys.Int(0)];
        key.columns += (key.columns.empty() ? "" : ", ") + Sql::Quote(name) + (character ? " COLLATE standin_ci" : "");
        key.unique = !keys.IsNull(2) && (keys.Int(2) & 0x2) != 0;
    }
    for (const auto& [indid, key] : indexes) {
        const std::string index = "INDEX main." + Sql::Quote("standin$key" + std::to_string(indid) + "$" + t.name) +
                                  " ON " + Sql::Quote(t.name) + " (" + key.columns + ")";
        if (key.unique && Sql::Exec(db, "CREATE UNIQUE " + index, err)) continue;
        if (key.unique && (sqlite3_errcode(db) & 0xff) != SQLITE_CONSTRAINT) return false;
        if (!Sql::Exec(db, "CREATE " + index, err)) return false;
    }
    return true;
}

// Makes each user table of the description anew with its rows; the other
// user tables of the database stay.
bool ReplaceUserTables(sqlite3* db, const DatabaseDescription& d, std::string& err) {
    for (const UserTable& t : d.userTables) {
        const std::string name = "main." + Sql::Quote(t.name);
        std::string ddl = "CREATE TABLE " + name + " (";
        std::string marks;
        for (size_t i = 0; i < t.columns.size(); ++i) {
            const UserColumn& c = t.columns[i];
            // Character columns compare as SQL Server's default sort order does.
            ddl += (i ? ", " : "") + Sql::Quote(c.name) + " " + StoredDeclaration(c.type) + (c.nullable ? "" : " NOT NULL") +
                   (CharacterColumn(c) ? " COLLATE NOCASE" : "");
            marks += i ? ", ?" : "?";
        }
        if (!Sql::Exec(db, "DROP TABLE IF EXISTS " + name, err) || !Sql::Exec(db, ddl + ")", err)) return false;
        Statement add(db, "INSERT INTO " + name + " VALUES (" + marks + ")");
        if (!add.Ok()) return err = add.Error(), false;
        for (const std::vector<Wire::Value>& row : t.rows) {
            add.Reset();
            for (size_t i = 0; i < row.size(); ++i)
                add.Bind(static_cast<int>(i + 1), IsExactNumericType(t.columns[i].type) && row[i].kind == Wire::ValueKind::Text
                                                      ? ExactStoredValue(row[i].bytes)
                                                      : row[i]);
            if (add.Step() != SQLITE_DONE) return err = t.name + ": " + add.Error(), false;
        }
        if (!IndexUserTable(db, t, err)) return false;
    }
    return true;
}

int ColumnIndex(const TableRows& t, const char* name) {
    for (size_t i = 0; i < t.columns.size(); ++i)
        if (strcasecmp(t.columns[i].c_str(), name) == 0) return static_cast<int>(i);
    return -1;
}

// sysxlogins rows replace the rows of the same login name.
bool ReplaceLoginRows(sqlite3* master, const TableRows& t, std::string& err) {
    if (!Sql::Exec(master, SystemTableDdl(*FindSystemTable("sysxlogins"), "main"), err)) return false;
    const size_t name = static_cast<size_t>(ColumnIndex(t, "name"));
    std::string sql = "INSERT INTO sysxlogins (", marks;
    for (size_t i = 0; i < t.columns.size(); ++i) {
        sql += (i ? ", " : "") + Sql::Quote(t.columns[i]);
        marks += i ? ", ?" : "?";
    }
    Statement clear(master, "DELETE FROM sysxlogins WHERE name = ?");
    Statement add(master, sql + ") VALUES (" + marks + ")");
    if (!clear.Ok() || !add.Ok()) return err = clear.Ok() ? add.Error() : clear.Error(), false;
    for (const std::vector<Wire::Value>& row : t.rows) {
        clear.Reset();
        clear.Bind(1, row[name]);
        if (clear.Step() != SQLITE_DONE) return err = clear.Error(), false;
    }
    for (const std::vector<Wire::Value>& row : t.rows) {
        add.Reset();
        for (size_t i = 0; i < row.size(); ++i) add.Bind(static_cast<int>(i + 1), row[i]);
        if (add.Step() != SQLITE_DONE) return err = "sysxlogins: " + add.Error(), false;
    }
    return true;
}

// Applies the description's master-side rows (sysdatabases, syslogins,
// sysxlogins).
bool ApplyMasterRows(sqlite3* master, const DatabaseDescription& d, const std::string& canonical, std::string& err) {
    for (const TableRows& t : d.tables) {
        const SystemTable* table = FindSystemTable(t.table);
        if (!table || table->where != DatabaseKind::Master) continue;
        bool databases = std::string(table->name) == "sysdatabases";
        if (std::string(table->name) == "sysxlogins") {
            if (!ReplaceLoginRows(master, t, err)) return false;
            continue;
        }
        for (const std::vector<Wire::Value>& row : t.rows) {
            std::string sql = std::string("UPDATE ") + table->name + " SET ";
            std::vector<Wire::Value> values;
            for (size_t i = 0; i < t.columns.size(); ++i) {
                const SystemColumn* c = FindColumn(*table, t.columns[i]);
                if (!c || strcasecmp(c->name, "name") == 0 || (databases && strcasecmp(c->name, "dbid") == 0)) continue;
                Wire::Value v = row[i];
                if (v.kind == Wire::ValueKind::Text) v.bytes = PadFixed(*c, v.bytes);
                sql += (values.empty() ? "" : ", ") + Sql::Quote(c->name) + " = ?";
                values.push_back(v);
            }
            std::string key = canonical;
            if (!databases) {
                int n = ColumnIndex(t, "name");
                key = row[static_cast<size_t>(n)].bytes;
                Statement find(master, "SELECT 1 FROM syslogins WHERE name = ?");
                if (!find.Ok()) return err = find.Error(), false;
                find.Bind(1, key);
                int rc = find.Step();
                if (rc != SQLITE_ROW && rc != SQLITE_DONE) return err = find.Error(), false;
                if (rc == SQLITE_DONE) {
                    unsigned char random[16];
                    if (RAND_bytes(random, sizeof random) != 1) return err = "cannot make a login sid", false;
                    Statement add(master, "INSERT INTO syslogins (sid, name, loginname, hasaccess, dbname) VALUES (?, ?, ?, 1, 'master')");
                    if (!add.Ok()) return err = add.Error(), false;
                    add.BindBlob(1, std::string(reinterpret_cast<char*>(random), sizeof random));
                    add.Bind(2, key);
                    add.Bind(3, key);
                    if (add.Step() != SQLITE_DONE) return err = add.Error(), false;
                }
            }
            if (values.empty()) continue;
            Statement update(master, sql + " WHERE name = ?");
            if (!update.Ok()) return err = update.Error(), false;
            for (size_t i = 0; i < values.size(); ++i) update.Bind(static_cast<int>(i + 1), values[i]);
            update.Bind(static_cast<int>(values.size() + 1), key);
            if (update.Step() != SQLITE_DONE) return err = update.Error(), false;
        }
    }
    return true;
}

// Replaces the database's backup history in msdb with the description's.
bool ApplyMsdbRows(sqlite3* msdb, const DatabaseDescription& d, const std::string& canonical, std::string& err) {
    bool any = false;
    for (const TableRows& t : d.tables) any = any || FindSystemTable(t.table)->where == DatabaseKind::Msdb;
    if (!any) return true;
    Statement clear(msdb, "DELETE FROM backupset WHERE database_name = ?");
    if (!clear.Ok()) return err = clear.Error(), false;
    clear.Bind(1, canonical);
    if (clear.Step() != SQLITE_DONE) return err = clear.Error(), false;
    for (const TableRows& t : d.tables) {
        const SystemTable* table = FindSystemTable(t.table);
        if (table->where != DatabaseKind::Msdb) continue;
        int idIndex = ColumnIndex(t, "backup_set_id");
        int nameIndex = ColumnIndex(t, "database_name");
        for (const std::vector<Wire::Value>& row : t.rows) {
            int64_t id;
            if (idIndex >= 0) {
                id = row[static_cast<size_t>(idIndex)].i;
                Statement used(msdb, "SELECT 1 FROM backupset WHERE backup_set_id = ?");
                if (!used.Ok()) return err = used.Error(), false;
                used.Bind(1, id);
                if (used.Step() == SQLITE_ROW)
                    return err = "backup_set_id " + std::to_string(id) + " is used by another database's backup", false;
            } else {
                Statement top(msdb, "SELECT coalesce(max(backup_set_id), 0) + 1 FROM backupset");
                if (!top.Ok() || top.Step() != SQLITE_ROW) return err = top.Error(), false;
                id = top.Int(0);
            }
            std::string sql = "INSERT INTO backupset (backup_set_id, database_name";
            std::string marks = "?, ?";
            std::vector<Wire::Value> values;
            for (size_t i = 0; i < t.columns.size(); ++i) {
                if (static_cast<int>(i) == idIndex || static_cast<int>(i) == nameIndex) continue;
                const SystemColumn* c = FindColumn(*table, t.columns[i]);
                Wire::Value v = row[i];
                if (v.kind == Wire::ValueKind::Text) v.bytes = PadFixed(*c, v.bytes);
                sql += ", " + Sql::Quote(c->name);
                marks += ", ?";
                values.push_back(v);
            }
            Statement add(msdb, sql + ") VALUES (" + marks + ")");
            if (!add.Ok()) return err = add.Error(), false;
            add.Bind(1, id);
            add.Bind(2, canonical);
            for (size_t i = 0; i < values.size(); ++i) add.Bind(static_cast<int>(i + 3), values[i]);
            if (add.Step() != SQLITE_DONE) return err = "backupset: " + add.Error(), false;
        }
    }
    return true;
}

// Checks the rows that go outside the database's own file before anything
// is written: they may only describe the database itself.
bool CheckOutsideRows(const DatabaseDescription& d, std::string& err) {
    for (const TableRows& t : d.tables) {
        const SystemTable* table = FindSystemTable(t.table);
        if (!table) return err = "unknown system table " + t.table, false;
        std::string name = table->name;
        if (name == "sysdatabases") {
            if (t.rows.size() > 1) return err = "sysdatabases may hold only the database's own row", false;
            int n = ColumnIndex(t, "name"), id = ColumnIndex(t, "dbid");
            for (const std::vector<Wire::Value>& row : t.rows) {
                if (n >= 0 && strcasecmp(row[static_cast<size_t>(n)].bytes.c_str(), d.name.c_str()) != 0)
                    return err = "sysdatabases row names another database", false;
                if (id >= 0 && row[static_cast<size_t>(id)].i != d.dbid)
                    return err = "sysdatabases row gives another dbid", false;
            }
        } else if (name == "syslogins" || name == "sysxlogins") {
            int n = ColumnIndex(t, "name");
            if (n < 0) return err = name + " rows need a name", false;
        } else if (name == "backupset") {
            int n = ColumnIndex(t, "database_name");
            for (const std::vector<Wire::Value>& row : t.rows)
                if (n >= 0 && row[static_cast<size_t>(n)].kind != Wire::ValueKind::Null &&
                    strcasecmp(row[static_cast<size_t>(n)].bytes.c_str(), d.name.c_str()) != 0)
                    return err = "backupset row of another database '" + row[static_cast<size_t>(n)].bytes + "'", false;
        }
    }
    return true;
}

}  // namespace

bool ReplaceSystemRows(sqlite3* db, const std::string& schema, const DatabaseDescription& d,
                       const std::vector<std::string>& tables, std::string& err) {
    auto chosen = [&](const std::string& name) {
        if (tables.empty()) return true;
        for (const std::string& t : tables)
            if (t == name) return true;
        return false;
    };
    const std::string prefix = Sql::Quote(schema) + ".";
    std::vector<std::string> cleared;
    auto clear = [&](const std::string& name) {
        for (const std::string& c : cleared)
            if (c == name) return true;
        cleared.push_back(name);
        return Sql::Exec(db, "DELETE FROM " + prefix + name, err);
    };
    for (const std::string& t : tables) {
        const SystemTable* table = FindSystemTable(t);
        if (table && table->where == DatabaseKind::Every && !clear(table->name)) return false;
    }
    for (const TableRows& t : d.tables) {
        const SystemTable* table = FindSystemTable(t.table);
        if (!table || table->where != DatabaseKind::Every || !chosen(table->name)) continue;
        if (!clear(table->name)) return false;
    }
    for (const TableRows& t : d.tables) {
        const SystemTable* table = FindSystemTable(t.table);
        if (!table || table->where != DatabaseKind::Every || !chosen(table->name)) continue;
        std::vector<const SystemColumn*> cols;
        std::string sql = "INSERT INTO " + prefix + table->name + " (";
        std::string marks;
        for (size_t i = 0; i < t.columns.size(); ++i) {
            const SystemColumn* c = FindColumn(*table, t.columns[i]);
            if (!c) return err = "unknown column " + t.columns[i], false;
            cols.push_back(c);
            sql += (i ? ", " : "") + Sql::Quote(c->name);
            marks += i ? ", ?" : "?";
        }
        Sql::Statement add(db, sql + ") VALUES (" + marks + ")");
        if (!add.Ok()) return err = add.Error(), false;
        for (const std::vector<Wire::Value>& row : t.rows) {
            add.Reset();
            for (size_t i = 0; i < row.size() && i < cols.size(); ++i) {
                Wire::Value v = row[i];
                if (v.kind == Wire::ValueKind::Text) v.bytes = PadFixed(*cols[i], v.bytes);
                add.Bind(static_cast<int>(i + 1), v);
            }
            if (add.Step() != SQLITE_DONE) return err = table->name + std::string(": ") + add.Error(), false;
        }
    }
    return true;
}

std::string InstanceConfigPath(const std::string& dir) { return dir + "/instance.conf"; }

bool LoadInstanceConfig(const std::string& dir, InstanceConfig& config, std::string& err) {
    std::string path = InstanceConfigPath(dir);
    std::ifstream in(path);
    if (!in) {
        err = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    InstanceConfig c;
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string& why) {
        err = path + ": line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) return fail("expected key=value");
        std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
        if (key == "name") {
            if (!ValidInstanceName(value)) return fail("instance name must be 1 to 16 letters, digits, '_' or '$'");
            c.name = value;
        } else if (key == "servername") {
            if (!ValidName(value, 128)) return fail("bad servername");
            c.serverName = value;
        } else if (key == "version") {
            if (value != "6" && value != "7" && value != "8")
                return fail("version must be 7 or 8, or 6 (SQL Server 6.5)");
            c.version = value[0] - '0';
        } else if (key == "port") {
            if (!ParseNonNegative(value, 65535, c.port)) return fail("port must be 0 to 65535");
        } else if (key == "collation") {
            if (!ValidCollationName(value)) return fail("bad collation name");
            c.collation = value;
        } else if (key == "os") {
            if (value != "nt" && value != "win98") return fail("os must be nt or win98");
            c.windows98 = value == "win98";
        } else if (key == "fault.refuse_logins") {
            if (value != "0" && value != "1") return fail("fault.refuse_logins must be 0 or 1");
            c.faultRefuseLogins = value == "1";
        } else if (key == "fault.drop_after") {
            if (!ParseNonNegative(value, 1000000000, c.faultDropAfter)) return fail("fault.drop_after must be a count");
        } else if (key == "fault.fail_family") {
            c.faultFailFamilies.clear();
            std::stringstream list(value);
            std::string family;
            while (std::getline(list, family, ',')) {
                family = Trim(family);
                if (!family.empty()) c.faultFailFamilies.push_back(family);
            }
        } else {
            return fail("unknown key '" + key + "'");
        }
    }
    if (c.version == 6 && c.windows98)
        return fail("SQL Server 6.5 does not run on Windows 98: version=6 cannot take os=win98");
    config = c;
    return true;
}

bool SaveInstanceConfig(const std::string& dir, const InstanceConfig& config, std::string& err) {
    if (!ValidInstanceName(config.name)) {
        err = "instance name must be 1 to 16 letters, digits, '_' or '$'";
        return false;
    }
    if (config.version != 6 && config.version != 7 && config.version != 8) {
        err = "version must be 7 or 8, or 6 (SQL Server 6.5)";
        return false;
    }
    if (config.version == 6 && config.windows98) {
        err = "SQL Server 6.5 does not run on Windows 98: version=6 cannot take os=win98";
        return false;
    }
    if (config.port < 0 || config.port > 65535 || config.faultDropAfter < 0) {
        err = "port or fault.drop_after out of range";
        return false;
    }
    if (!config.serverName.empty() && !ValidName(config.serverName, 128)) {
        err = "bad servername";
        return false;
    }
    std::string text = "name=" + config.name + "\n";
    if (!config.serverName.empty()) text += "servername=" + config.serverName + "\n";
    text += "version=" + std::to_string(config.version) + "\n";
    text += "port=" + std::to_string(config.port) + "\n";
    if (!ValidCollationName(config.collation)) {
        err = "bad collation name";
        return false;
    }
    text += "collation=" + config.collation + "\n";
    if (config.windows98) text += "os=win98\n";
    text += std::string("fault.refuse_logins=") + (config.faultRefuseLogins ? "1" : "0") + "\n";
    text += "fault.drop_after=" + std::to_string(config.faultDropAfter) + "\n";
    std::string families;
    for (const std::string& f : config.faultFailFamilies) {
        if (f.find_first_of(",\n") != std::string::npos) {
            err = "bad statement family name";
            return false;
        }
        families += (families.empty() ? "" : ",") + f;
    }
    if (!families.empty()) text += "fault.fail_family=" + families + "\n";
    return Standin::ReplaceFile(InstanceConfigPath(dir), text, 0600, err);
}

std::string ServiceName(const InstanceConfig& config) { return config.name.empty() ? "MSSQLSERVER" : config.name; }

std::string ServerName(const InstanceConfig& config) {
    if (!config.serverName.empty()) return config.serverName;
    std::string machine = Platform::Machine::LocalName();
    for (char& c : machine) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (strcasecmp(ServiceName(config).c_str(), "MSSQLSERVER") == 0) return machine;
    return machine + "\\" + config.name;
}

std::string VersionString(const InstanceConfig& config) {
    // SQL Server 6.5 (Service Pack 5a) names no edition and no Windows.
    if (config.version == 6)
        return "Microsoft SQL Server  6.50 - 6.50.416 (Intel X86) \n\tJan 23 1999 14:10:24 \n\t"
               "Copyright (c) 1988-1997 Microsoft Corporation\n";
    if (config.windows98 && config.version == 7)
        return "Microsoft SQL Server  7.00 - 7.00.623 (Intel X86) \n\tNov 27 1998 22:20:07 \n\t"
               "Copyright (c) 1988-1998 Microsoft Corporation\n\tDesktop Edition on Windows 4.10 (Build 1998: )\n";
    if (config.windows98)
        return "Microsoft SQL Server  2000 - 8.00.194 (Intel X86) \n\tAug  6 2000 00:57:48 \n\t"
               "Copyright (c) 1988-2000 Microsoft Corporation\n\tPersonal Edition on Windows 4.10 (Build 2222: A )\n";
    if (config.version == 7)
        return "Microsoft SQL Server  7.00 - 7.00.623 (Intel X86) \n\tNov 27 1998 22:20:07 \n\t"
               "Copyright (c) 1988-1998 Microsoft Corporation\n\tStandard Edition on Windows NT 4.0 "
               "(Build 1381: Service Pack 4)\n";
    return "Microsoft SQL Server  2000 - 8.00.194 (Intel X86) \n\tAug  6 2000 00:57:48 \n\t"
           "Copyright (c) 1988-2000 Microsoft Corporation\n\tStandard Edition on Windows NT 5.0 "
           "(Build 2195: Service Pack 4)\n";
}

std::string ProductVersion(const InstanceConfig& config) {
    return config.version == 6 ? "6.50.416" : config.version == 7 ? "7.00.623" : "8.00.194";
}

std::string DbmsVersion(const InstanceConfig& config) {
    return config.version == 6 ? "06.50.0416" : config.version == 7 ? "07.00.0623" : "08.00.0194";
}

bool CreateInstance(const std::string& dir, const InstanceConfig& config, std::string& err) {
    if (!Platform::Machine::MakeDirectories(DataDir(dir), 0700)) {
        err = "cannot create " + DataDir(dir) + ": " + strerror(errno);
        return false;
    }
    if (!SaveInstanceConfig(dir, config, err)) return false;
    std::string masterPath = PathOf(dir, "master");
    DbHandle master(OpenDatabaseFile(masterPath, true, err));
    if (!master) return false;
    for (const SystemDatabase& s : kSystemDatabases) {
        DbHandle own;
        sqlite3* db = master.get();
        if (s.kind != DatabaseKind::Master) {
            own.reset(OpenDatabaseFile(PathOf(dir, s.name), true, err));
            if (!own) return false;
            db = own.get();
        }
        Sql::Transaction tx(db);
        if (!tx.Begin(err) || !EnsureSystemTables(db, "main", s.kind, s.name, config.version, err) ||
            !tx.Commit(err))
            return false;
    }
    Sql::Transaction tx(master.get());
    if (!tx.Begin(err)) return false;
    for (const SystemDatabase& s : kSystemDatabases) {
        std::string canonical;
        int32_t dbid;
        if (FindDatabaseIn(master.get(), s.name, canonical, dbid)) continue;
        if (!InsertSysdatabasesRow(master.get(), s.name, s.dbid, s.status, config.version, err)) return false;
    }
    return tx.Commit(err);
}

bool FindDatabase(const std::string& dir, const std::string& name, DatabaseEntry& entry) {
    std::string err;
    DbHandle master = OpenMaster(dir, err);
    if (!master) return false;
    std::string canonical;
    int32_t dbid;
    if (!FindDatabaseIn(master.get(), name, canonical, dbid)) return false;
    std::string path = PathOf(dir, canonical);
    if (!FileExists(path)) return false;
    entry.name = canonical;
    entry.dbid = dbid;
    entry.path = path;
    return true;
}

std::string DatabaseFile(const std::string& dir, const std::string& name) {
    DatabaseEntry entry;
    return FindDatabase(dir, name, entry) ? entry.path : std::string();
}

bool DatabaseOwnerSid(const std::string& dir, const std::string& name, std::string& sid) {
    std::string err;
    DbHandle master = OpenMaster(dir, err);
    if (!master) return false;
    Statement find(master.get(), "SELECT sid FROM sysdatabases WHERE name = ? ORDER BY dbid LIMIT 1");
    if (!find.Ok()) return false;
    find.Bind(1, name);
    if (find.Step() != SQLITE_ROW) return false;
    sid = find.IsNull(0) ? std::string() : find.Blob(0);
    return true;
}

bool FindDatabaseCollation(const std::string& dir, const std::string& name, std::string& collation) {
    DatabaseEntry entry;
    if (!FindDatabase(dir, name, entry)) return false;
    std::string err;
    DbHandle db(OpenDatabaseFile(entry.path, false, err));
    if (!db) return false;
    collation = DatabaseCollation(db.get(), "main");
    return true;
}

bool ListDatabases(const std::string& dir, std::vector<DatabaseEntry>& entries, std::string& err) {
    entries.clear();
    DbHandle master = OpenMaster(dir, err);
    if (!master) return false;
    Statement list(master.get(), "SELECT name, dbid FROM sysdatabases ORDER BY dbid");
    if (!list.Ok()) return err = list.Error(), false;
    int rc;
    while ((rc = list.Step()) == SQLITE_ROW) {
        DatabaseEntry e;
        e.name = list.Text(0);
        e.dbid = static_cast<int32_t>(list.Int(1));
        e.path = PathOf(dir, e.name);
        entries.push_back(e);
    }
    if (rc != SQLITE_DONE) return err = list.Error(), false;
    return true;
}

bool CreateDatabase(const std::string& dir, const std::string& name, Wire::Diag& diag) {
    return CreateDatabase(dir, name, 0, 0, diag);
}

bool ValidCollationName(const std::string& name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto has = [&](const char* part) {
        size_t at = upper.find(part);
        size_t len = std::strlen(part);
        return at != std::string::npos && at > 0 && (at + len == upper.size() || upper[at + len] == '_');
    };
    return has("_CI") || has("_CS") || has("_BIN") || has("_BIN2");
}

bool CreateDatabase(const std::string& dir, const std::string& name, int32_t dbid, int version, Wire::Diag& diag,
                    const std::string& collation) {
    if (!ValidName(name, 128)) {
        diag = MakeDiag(102, "42000", "Incorrect syntax near '" + name + "'.");
        return false;
    }
    std::string err;
    InstanceConfig config;
    if (!LoadInstanceConfig(dir, config, err)) {
        diag = MakeDiag(0, "HY000", err);
        return false;
    }
    if (version == 0) version = config.version;
    const std::string dbCollation = collation.empty() ? config.collation : collation;
    if (!ValidCollationName(dbCollation)) {
        diag = MakeDiag(448, "42000", "Invalid collation '" + dbCollation + "'.");
        return false;
    }
    DbHandle master = OpenMaster(dir, err);
    if (!master) {
        diag = MakeDiag(0, "HY000", err);
        return false;
    }
    Sql::Transaction tx(master.get());
    if (!tx.Begin(err)) {
        diag = MakeDiag(0, "HY000", err);
        return false;
    }
    std::string canonical;
    int32_t existing;
    if (FindDatabaseIn(master.get(), name, canonical, existing)) {
        diag = MakeDiag(1801, "42000", "Database '" + name + "' already exists.");
        return false;
    }
    if (dbid == 0) {
        for (int32_t id = kFirstUserDbid; id <= kMaxDbid && dbid == 0; ++id) {
            bool used;
            if (!DbidUsed(master.get(), id, used, err)) {
                diag = MakeDiag(0, "HY000", err);
                return false;
            }
            if (!used) dbid = id;
        }
        if (dbid == 0) {
            diag = MakeDiag(1807, "42000", "Could not obtain a free database id for '" + name + "'.");
            return false;
        }
    } else {
        bool used;
        if (dbid < 1 || dbid > kMaxDbid || !DbidUsed(master.get(), dbid, used, err) || used) {
            diag = MakeDiag(0, "HY000", "dbid " + std::to_string(dbid) + " is in use or out of range");
            return false;
        }
    }
    // A file without a sysdatabases row is left over from a failed create.
    std::string path = PathOf(dir, name);
    RemoveDatabaseFiles(path);
    {
        DbHandle db(OpenDatabaseFile(path, true, err));
        Sql::Transaction dtx(db.get());
        if (!db || !dtx.Begin(err) || !EnsureSystemTables(db.get(), "main", KindOf(name), name, version, err) ||
            !SetDatabaseCollation(db.get(), "main", dbCollation, err) || !dtx.Commit(err)) {
            diag = MakeDiag(0, "HY000", "cannot create database '" + name + "': " + err);
            db.reset();
            RemoveDatabaseFiles(path);
            return false;
        }
    }
    if (!InsertSysdatabasesRow(master.get(), name, dbid, 16, version, err) || !tx.Commit(err)) {
        diag = MakeDiag(0, "HY000", "cannot create database '" + name + "': " + err);
        RemoveDatabaseFiles(path);
        return false;
    }
    return true;
}

bool LoadDescription(const std::string& dir, const std::string& descriptionFile, Wire::Diag& diag) {
    DatabaseDescription d;
    std::string err;
    if (!ReadDescription(descriptionFile, d, err)) {
        diag = MakeDiag(0, "HY000", err);
        return false;
    }
    return LoadDescription(dir, d, diag);
}

bool LoadDescription(const std::string& dir, const DatabaseDescription& d, Wire::Diag& diag) {
    std::string err;
    auto fail = [&](const std::string& why) {
        diag = MakeDiag(0, "HY000", "database description of '" + d.name + "': " + why);
        return false;
    };
    // The description's own checks, for one built in memory.
    std::string text;
    if (!FormatDescription(d, text, err)) return fail(err);
    if (!CheckOutsideRows(d, err)) return fail(err);
    // A described database is a SQL Server 7.0 or 2000 database, with
    // files in their format: SQL Server 6.5 can neither hold nor read it.
    InstanceConfig config;
    if (!LoadInstanceConfig(dir, config, err)) return fail(err);
    if (config.version < 7)
        return fail("the database is a SQL Server " + std::string(d.version == 7 ? "7.0" : "2000") +
                    " database, which an instance of version 6 (SQL Server 6.5) cannot hold");
    int32_t fixed = SystemDbid(d.name);
    if ((fixed != 0 && fixed != d.dbid) || (fixed == 0 && d.dbid < kFirstUserDbid))
        return fail("dbid " + std::to_string(d.dbid) + " belongs to a system database");
    DatabaseEntry entry;
    if (FindDatabase(dir, d.name, entry)) {
        if (entry.dbid != d.dbid)
            return fail("the database exists with dbid " + std::to_string(entry.dbid) + ", the description gives " +
                        std::to_string(d.dbid));
    } else {
        Wire::Diag created;
        if (!CreateDatabase(dir, d.name, d.dbid, d.version, created)) return fail(created.message);
        if (!FindDatabase(dir, d.name, entry)) return fail("the database was not created");
    }
    {
        DbHandle db(OpenDatabaseFile(entry.path, false, err));
        if (!db) return fail(err);
        Sql::Transaction tx(db.get());
        // The system tables first (a database made before the catalogue
        // knew a table lacks it), then the description's rows, then the
        // base rows again where the description keeps them.
        if (!tx.Begin(err) || !EnsureSystemTables(db.get(), "main", DatabaseKind::Every, entry.name, d.version, err) ||
            !ReplaceTables(db.get(), d, err) ||
            (d.keepBaseRows && !EnsureSystemTables(db.get(), "main", DatabaseKind::Every, entry.name, d.version, err)) ||
            !ReplaceUserTables(db.get(), d, err) || !tx.Commit(err))
            return fail(err);
    }
    {
        DbHandle master = OpenMaster(dir, err);
        if (!master) return fail(err);
        Sql::Transaction tx(master.get());
        if (!tx.Begin(err) || !ApplyMasterRows(master.get(), d, entry.name, err) || !tx.Commit(err)) return fail(err);
    }
    {
        DbHandle msdb(OpenDatabaseFile(PathOf(dir, "msdb"), false, err));
        if (!msdb) return fail(err);
        Sql::Transaction tx(msdb.get());
        if (!tx.Begin(err) || !ApplyMsdbRows(msdb.get(), d, entry.name, err) || !tx.Commit(err)) return fail(err);
    }
    return true;
}

bool AddLogin(const std::string& dir, const std::string& name, const std::string& password,
              const std::string& defaultDb, std::string& err) {
    return AddLoginRow(dir, name, &password, defaultDb, err);
}

bool DropLogin(const std::string& dir, const std::string& name, std::string& err) {
    DbHandle master = OpenMaster(dir, err);
    if (!master) return false;
    Sql::Statement drop(master.get(), "DELETE FROM syslogins WHERE name = ?");
    if (!drop.Ok()) return err = drop.Error(), false;
    drop.Bind(1, name);
    if (drop.Step() != SQLITE_DONE) return err = drop.Error(), false;
    if (sqlite3_changes(master.get()) == 0) return err = "There is no login '" + name + "'.", false;
    return true;
}

bool AddWindowsLogin(const std::string& dir, const std::string& name, const std::string& defaultDb, std::string& err) {
    return AddLoginRow(dir, name, nullptr, defaultDb, err);
}

bool GrantSysadmin(const std::string& dir, const std::string& name, std::string& err) {
    DbHandle master = OpenMaster(dir, err);
    if (!master) return false;
    Statement grant(master.get(), "UPDATE syslogins SET sysadmin = 1 WHERE name = ?");
    if (!grant.Ok()) return err = grant.Error(), false;
    grant.Bind(1, name);
    if (grant.Step() != SQLITE_DONE) return err = grant.Error(), false;
    if (sqlite3_changes(master.get()) != 1) return err = "The login '" + name + "' does not exist.", false;
    return true;
}

bool IsSysadmin(const std::string& dir, const std::string& name) {
    std::string err;
    DbHandle master = OpenMaster(dir, err);
    if (!master) return false;
    Statement find(master.get(), "SELECT sysadmin FROM syslogins WHERE name = ? LIMIT 1");
    if (!find.Ok()) return false;
    find.Bind(1, name);
    return find.Step() == SQLITE_ROW && find.Int(0) != 0;
}

bool FindLogin(const std::string& dir, const std::string& name, LoginInfo& info) {
    return LoginRow(dir, name, info, nullptr);
}

bool VerifyLogin(const std::string& dir, const std::string& name, const std::string& password, LoginInfo& info) {
    LoginInfo found;
    std::string record;
    bool known = LoginRow(dir, name, found, &record);
    // The hash runs whether or not the login exists, so the time taken
    // does not tell which names are logins.
    bool matches = PasswordMatches(password, known ? record : std::string());
    if (!known || found.windows || found.denied || !matches) return false;
    info = found;
    return true;
}

std::string StoredPasswordRecord(const std::string& dir, const std::string& name) {
    LoginInfo info;
    std::string record;
    return LoginRow(dir, name, info, &record) ? record : std::string();
}

}  // namespace Catalog
}  // namespace SqlStandin
