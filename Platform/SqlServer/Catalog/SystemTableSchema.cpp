#include "SystemTableSchema.h"

#include <strings.h>

namespace SqlStandin {
namespace Catalog {
namespace {

constexpr ValueType I = ValueType::Int;
constexpr ValueType T = ValueType::Text;
constexpr ValueType F = ValueType::FixedText;
constexpr ValueType B = ValueType::Binary;
constexpr ValueType D = ValueType::DateTime;
constexpr ValueType N = ValueType::Decimal;

// ODBC SQL types (sql.h / sqlext.h values), for DescribeColumn.
constexpr int16_t kSqlChar = 1, kSqlNumeric = 2, kSqlInteger = 4, kSqlSmallint = 5, kSqlVarchar = 12,
                  kSqlTimestamp = 93, kSqlBigint = -5, kSqlTinyint = -6, kSqlBit = -7, kSqlBinary = -2,
                  kSqlVarbinary = -3, kSqlLongVarbinary = -4, kSqlWChar = -8, kSqlWVarchar = -9, kSqlGuid = -11;

std::vector<SystemTable> MakeTables() {
    std::vector<SystemTable> t;
    // Object ids of the system tables as this stand-in numbers them; user
    // objects get ids far above them (RegisterObject).
    t.push_back({"sysobjects", DatabaseKind::Every, 1, {
        {"name", "sysname", 128, T, false, false},
        {"id", "int", 0, I, false, false},
        {"xtype", "char", 2, F, false, false},
        {"uid", "smallint", 0, I, false, false},
        {"info", "smallint", 0, I, false, false},
        {"status", "int", 0, I, false, false},
        {"base_schema_ver", "int", 0, I, false, false},
        {"replinfo", "int", 0, I, false, false},
        {"parent_obj", "int", 0, I, false, false},
        {"crdate", "datetime", 0, D, false, false},
        {"ftcatid", "smallint", 0, I, false, false},
        {"schema_ver", "int", 0, I, false, false},
        {"stats_schema_ver", "int", 0, I, false, false},
        {"type", "char", 2, F, false, false},
        {"userstat", "smallint", 0, I, false, false},
        {"sysstat", "smallint", 0, I, false, false},
        {"indexdel", "smallint", 0, I, false, false},
        {"refdate", "datetime", 0, D, false, false},
        {"version", "int", 0, I, false, false},
        {"deltrig", "int", 0, I, false, false},
        {"instrig", "int", 0, I, false, false},
        {"updtrig", "int", 0, I, false, false},
        {"seltrig", "int", 0, I, false, false},
        {"category", "int", 0, I, false, false},
        {"cache", "smallint", 0, I, false, false},
    }});
    t.push_back({"sysindexes", DatabaseKind::Every, 2, {
        {"id", "int", 0, I, false, false},
        {"status", "int", 0, I, false, false},
        {"first", "binary", 6, B, true, false},
        {"indid", "smallint", 0, I, false, false},
        {"root", "binary", 6, B, true, false},
        {"minlen", "smallint", 0, I, false, false},
        {"keycnt", "smallint", 0, I, false, false},
        {"groupid", "smallint", 0, I, false, false},
        {"dpages", "int", 0, I, false, false},
        {"reserved", "int", 0, I, false, false},
        {"used", "int", 0, I, false, false},
        {"rowcnt", "bigint", 0, I, false, false},
        {"rowmodctr", "int", 0, I, false, false},
        {"xmaxlen", "smallint", 0, I, false, false},
        {"maxirow", "smallint", 0, I, false, false},
        {"OrigFillFactor", "tinyint", 0, I, false, false},
        {"StatVersion", "tinyint", 0, I, false, false},
        {"FirstIAM", "binary", 6, B, true, false},
        {"impid", "smallint", 0, I, false, false},
        {"lockflags", "smallint", 0, I, false, false},
        {"pgmodctr", "int", 0, I, false, false},
        {"keys", "varbinary", 1088, B, true, false},
        {"name", "sysname", 128, T, true, false},
        {"statblob", "image", 0, B, true, false},
        {"maxlen", "int", 0, I, false, false},
        {"rows", "int", 0, I, false, false},
    }});
    t.push_back({"syscolumns", DatabaseKind::Every, 3, {
        {"name", "sysname", 128, T, true, false},
        {"id", "int", 0, I, false, false},
        {"xtype", "tinyint", 0, I, false, false},
        {"typestat", "tinyint", 0, I, false, false},
        {"xusertype", "smallint", 0, I, false, false},
        {"length", "smallint", 0, I, false, false},
        {"xprec", "tinyint", 0, I, false, false},
        {"xscale", "tinyint", 0, I, false, false},
        {"colid", "smallint", 0, I, false, false},
        {"xoffset", "smallint", 0, I, false, false},
        {"bitpos", "tinyint", 0, I, false, false},
        {"reserved", "tinyint", 0, I, false, false},
        {"colstat", "smallint", 0, I, false, false},
        {"cdefault", "int", 0, I, false, false},
        {"domain", "int", 0, I, false, false},
        {"number", "smallint", 0, I, false, false},
        {"colorder", "smallint", 0, I, false, false},
        {"autoval", "varbinary", 255, B, true, false},
        {"offset", "smallint", 0, I, false, false},
        {"collationid", "int", 0, I, true, false},
        {"language", "int", 0, I, true, false},
        {"status", "tinyint", 0, I, false, false},
        {"type", "tinyint", 0, I, false, false},
        {"usertype", "smallint", 0, I, false, false},
        {"printfmt", "varchar", 255, T, true, false},
        {"prec", "smallint", 0, I, true, false},
        {"scale", "int", 0, I, true, false},
        {"iscomputed", "int", 0, I, false, false},
        {"isoutparam", "int", 0, I, false, false},
        {"isnullable", "int", 0, I, false, false},
        {"collation", "sysname", 128, T, true, false},
        {"tdscollation", "binary", 5, B, true, false},
    }});
    t.push_back({"sysusers", DatabaseKind::Every, 10, {
        {"uid", "smallint", 0, I, false, false},
        {"status", "smallint", 0, I, false, false},
        {"name", "sysname", 128, T, false, false},
        {"sid", "varbinary", 85, B, true, false},
        {"roles", "varbinary", 2048, B, true, false},
        {"createdate", "datetime", 0, D, false, false},
        {"updatedate", "datetime", 0, D, false, false},
        {"altuid", "smallint", 0, I, true, false},
        {"password", "varbinary", 256, B, true, false},
        {"gid", "smallint", 0, I, false, false},
        {"environ", "varchar", 255, T, true, false},
        {"hasdbaccess", "int", 0, I, false, false},
        {"islogin", "int", 0, I, false, false},
        {"isntname", "int", 0, I, false, false},
        {"isntgroup", "int", 0, I, false, false},
        {"isntuser", "int", 0, I, false, false},
        {"issqluser", "int", 0, I, false, false},
        {"isaliased", "int", 0, I, false, false},
        {"issqlrole", "int", 0, I, false, false},
        {"isapprole", "int", 0, I, false, false},
    }});
    t.push_back({"sysindexkeys", DatabaseKind::Every, 20, {
        {"id", "int", 0, I, false, false},
        {"indid", "smallint", 0, I, false, false},
        {"colid", "smallint", 0, I, false, false},
        {"keyno", "smallint", 0, I, false, false},
    }});
    // SQL Server 2000's stored columns (the computed ones, such as
    // syscomments.text, are left out).
    t.push_back({"syscomments", DatabaseKind::Every, 6, {
        {"id", "int", 0, I, false, false},
        {"number", "smallint", 0, I, false, false},
        {"colid", "smallint", 0, I, false, false},
        {"status", "smallint", 0, I, false, false},
        {"ctext", "varbinary", 8000, B, false, false},
    }});
    // What each view and procedure references: a row for each column it
    // reads or changes of a table or view of its database (depnumber the
    // column's colid), or for the object itself (depnumber 0; a called
    // procedure's number).
    t.push_back({"sysdepends", DatabaseKind::Every, 4, {
        {"id", "int", 0, I, false, false},
        {"depid", "int", 0, I, false, false},
        {"number", "smallint", 0, I, false, false},
        {"depnumber", "smallint", 0, I, false, false},
        {"status", "smallint", 0, I, false, false},
        {"deptype", "tinyint", 0, I, false, false},
        {"depdbid", "smallint", 0, I, false, false},
        {"depsiteid", "smallint", 0, I, false, false},
        {"selall", "bit", 0, I, false, false},
        {"resultobj", "bit", 0, I, false, false},
        {"readobj", "bit", 0, I, false, false},
    }});
    // A FOREIGN KEY constraint's columns (colids) and the columns they
    // reference, with the referenced table's unique index that holds them.
    t.push_back({"sysreferences", DatabaseKind::Every, 14, {
        {"constid", "int", 0, I, false, false},
        {"fkeyid", "int", 0, I, false, false},
        {"rkeyid", "int", 0, I, false, false},
        {"rkeyindid", "smallint", 0, I, false, false},
        {"keycnt", "smallint", 0, I, false, false},
        {"forkeys", "varbinary", 32, B, false, false},
        {"refkeys", "varbinary", 32, B, false, false},
        {"fkeydbid", "smallint", 0, I, false, false},
        {"rkeydbid", "smallint", 0, I, false, false},
        {"fkey1", "smallint", 0, I, false, false},
        {"fkey2", "smallint", 0, I, false, false},
        {"fkey3", "smallint", 0, I, false, false},
        {"fkey4", "smallint", 0, I, false, false},
        {"fkey5", "smallint", 0, I, false, false},
        {"fkey6", "smallint", 0, I, false, false},
        {"fkey7", "smallint", 0, I, false, false},
        {"fkey8", "smallint", 0, I, false, false},
        {"fkey9", "smallint", 0, I, false, false},
        {"fkey10", "smallint", 0, I, false, false},
        {"fkey11", "smallint", 0, I, false, false},
        {"fkey12", "smallint", 0, I, false, false},
        {"fkey13", "smallint", 0, I, false, false},
        {"fkey14", "smallint", 0, I, false, false},
        {"fkey15", "smallint", 0, I, false, false},
        {"fkey16", "smallint", 0, I, false, false},
        {"rkey1", "smallint", 0, I, false, false},
        {"rkey2", "smallint", 0, I, false, false},
        {"rkey3", "smallint", 0, I, false, false},
        {"rkey4", "smallint", 0, I, false, false},
        {"rkey5", "smallint", 0, I, false, false},
        {"rkey6", "smallint", 0, I, false, false},
        {"rkey7", "smallint", 0, I, false, false},
        {"rkey8", "smallint", 0, I, false, false},
        {"rkey9", "smallint", 0, I, false, false},
        {"rkey10", "smallint", 0, I, false, false},
        {"rkey11", "smallint", 0, I, false, false},
        {"rkey12", "smallint", 0, I, false, false},
        {"rkey13", "smallint", 0, I, false, false},
        {"rkey14", "smallint", 0, I, false, false},
        {"rkey15", "smallint", 0, I, false, false},
        {"rkey16", "smallint", 0, I, false, false},
    }});
    t.push_back({"syspermissions", DatabaseKind::Every, 9, {
        {"id", "int", 0, I, false, false},
        {"grantee", "smallint", 0, I, false, false},
        {"grantor", "smallint", 0, I, false, false},
        {"actadd", "smallint", 0, I, false, false},
        {"actmod", "smallint", 0, I, false, false},
        {"seladd", "varbinary", 4000, B, true, false},
        {"selmod", "varbinary", 4000, B, true, false},
        {"updadd", "varbinary", 4000, B, true, false},
        {"updmod", "varbinary", 4000, B, true, false},
        {"refadd", "varbinary", 4000, B, true, false},
        {"refmod", "varbinary", 4000, B, true, false},
    }});
    t.push_back({"sysmembers", DatabaseKind::Every, 22, {
        {"memberuid", "smallint", 0, I, false, false},
        {"groupuid", "smallint", 0, I, false, false},
    }});
    t.push_back({"sysprotects", DatabaseKind::Every, 23, {
        {"id", "int", 0, I, false, false},
        {"uid", "smallint", 0, I, false, false},
        {"action", "tinyint", 0, I, false, false},
        {"protecttype", "tinyint", 0, I, false, false},
        {"columns", "varbinary", 4000, B, true, false},
        {"grantor", "smallint", 0, I, false, false},
    }});
    t.push_back({"sysfilegroups", DatabaseKind::Every, 96, {
        {"groupid", "smallint", 0, I, false, false},
        {"allocpolicy", "smallint", 0, I, false, false},
        {"status", "int", 0, I, false, false},
        {"groupname", "sysname", 128, T, false, false},
    }});
    t.push_back({"sysfiles", DatabaseKind::Every, 97, {
        {"fileid", "smallint", 0, I, false, false},
        {"groupid", "smallint", 0, I, false, false},
        {"size", "int", 0, I, false, false},
        {"maxsize", "int", 0, I, false, false},
        {"growth", "int", 0, I, false, false},
        {"status", "int", 0, I, false, false},
        {"perf", "int", 0, I, false, false},
        {"name", "nchar", 128, F, false, false},
        {"filename", "nchar", 260, F, false, false},
    }});
    t.push_back({"sysdatabases", DatabaseKind::Master, 30, {
        {"name", "sysname", 128, T, false, false},
        {"dbid", "smallint", 0, I, false, false},
        {"sid", "varbinary", 85, B, true, false},
        {"mode", "smallint", 0, I, false, false},
        {"status", "int", 0, I, false, false},
        {"status2", "int", 0, I, false, false},
        {"crdate", "datetime", 0, D, false, false},
        {"reserved", "datetime", 0, D, false, false},
        {"category", "int", 0, I, false, false},
        {"cmptlevel", "tinyint", 0, I, false, false},
        {"filename", "nvarchar", 260, T, true, false},
        {"version", "smallint", 0, I, true, false},
    }});
    // The password column holds the salted PBKDF2 hash of a SQL login (see
    // Instance.cpp), never the password; NULL for a Windows login.
    t.push_back({"syslogins", DatabaseKind::Master, 89, {
        {"sid", "varbinary", 85, B, true, false},
        {"status", "smallint", 0, I, false, false},
        {"createdate", "datetime", 0, D, false, false},
        {"updatedate", "datetime", 0, D, false, false},
        {"accdate", "datetime", 0, D, false, false},
        {"totcpu", "int", 0, I, false, false},
        {"totio", "int", 0, I, false, false},
        {"spacelimit", "int", 0, I, false, false},
        {"timelimit", "int", 0, I, false, false},
        {"resultlimit", "int", 0, I, false, false},
        {"name", "sysname", 128, T, false, false},
        {"dbname", "sysname", 128, T, true, false},
        {"password", "varbinary", 256, B, true, true},
        {"language", "sysname", 128, T, true, false},
        {"denylogin", "int", 0, I, false, false},
        {"hasaccess", "int", 0, I, false, false},
        {"isntname", "int", 0, I, false, false},
        {"isntgroup", "int", 0, I, false, false},
        {"isntuser", "int", 0, I, false, false},
        {"sysadmin", "int", 0, I, false, false},
        {"securityadmin", "int", 0, I, false, false},
        {"serveradmin", "int", 0, I, false, false},
        {"setupadmin", "int", 0, I, false, false},
        {"processadmin", "int", 0, I, false, false},
        {"diskadmin", "int", 0, I, false, false},
        {"dbcreator", "int", 0, I, false, false},
        {"bulkadmin", "int", 0, I, false, false},
        {"loginname", "sysname", 128, T, false, false},
    }});
    // The logins as SQL Server 2000 stores them; the password column holds
    // what the image gives, never a password in the clear.
    t.push_back({"sysxlogins", DatabaseKind::Master, 33, {
        {"srvid", "smallint", 0, I, true, false},
        {"sid", "varbinary", 85, B, true, false},
        {"xstatus", "smallint", 0, I, false, false},
        {"xdate1", "datetime", 0, D, false, false},
        {"xdate2", "datetime", 0, D, false, false},
        {"name", "sysname", 128, T, true, false},
        {"password", "varbinary", 256, B, true, true},
        {"dbid", "smallint", 0, I, false, false},
        {"language", "sysname", 128, T, true, false},
    }});
    // One row per live session of the instance, the server's own system
    // processes (spids below 50) first; the server lists and unlists the
    // rows as its sessions come and go (Processes.h).
    t.push_back({"sysprocesses", DatabaseKind::Master, -1073624922, {
        {"spid", "smallint", 0, I, false, false},
        {"kpid", "smallint", 0, I, false, false},
        {"blocked", "smallint", 0, I, false, false},
        {"waittime", "int", 0, I, false, false},
        {"dbid", "smallint", 0, I, false, false},
        {"uid", "smallint", 0, I, false, false},
        {"cpu", "int", 0, I, false, false},
        {"physical_io", "bigint", 0, I, false, false},
        {"memusage", "int", 0, I, false, false},
        {"login_time", "datetime", 0, D, false, false},
        {"last_batch", "datetime", 0, D, false, false},
        {"ecid", "smallint", 0, I, false, false},
        {"open_tran", "smallint", 0, I, false, false},
        {"status", "nchar", 30, F, false, false},
        {"sid", "binary", 86, B, false, false},
        {"hostname", "nchar", 128, F, false, false},
        {"program_name", "nchar", 128, F, false, false},
        {"hostprocess", "nchar", 8, F, false, false},
        {"cmd", "nchar", 16, F, false, false},
        {"nt_domain", "nchar", 128, F, false, false},
        {"nt_username", "nchar", 128, F, false, false},
        {"net_address", "nchar", 12, F, false, false},
        {"net_library", "nchar", 12, F, false, false},
        {"loginame", "nchar", 128, F, false, false},
    }});
    t.push_back({"backupset", DatabaseKind::Msdb, 1001, {
        {"backup_set_id", "int", 0, I, false, false},
        {"backup_set_uuid", "uniqueidentifier", 36, T, false, false},
        {"media_set_id", "int", 0, I, false, false},
        {"first_family_number", "tinyint", 0, I, true, false},
        {"first_media_number", "smallint", 0, I, true, false},
        {"last_family_number", "tinyint", 0, I, true, false},
        {"last_media_number", "smallint", 0, I, true, false},
        {"catalog_family_number", "tinyint", 0, I, true, false},
        {"catalog_media_number", "smallint", 0, I, true, false},
        {"position", "int", 0, I, true, false},
        {"expiration_date", "datetime", 0, D, true, false},
        {"software_vendor_id", "int", 0, I, true, false},
        {"name", "nvarchar", 128, T, true, false},
        {"description", "nvarchar", 255, T, true, false},
        {"user_name", "nvarchar", 128, T, true, false},
        {"software_major_version", "tinyint", 0, I, true, false},
        {"software_minor_version", "tinyint", 0, I, true, false},
        {"software_build_version", "smallint", 0, I, true, false},
        {"time_zone", "smallint", 0, I, true, false},
        {"mtf_minor_version", "tinyint", 0, I, true, false},
        {"first_lsn", "numeric", 25, N, true, false},
        {"last_lsn", "numeric", 25, N, true, false},
        {"checkpoint_lsn", "numeric", 25, N, true, false},
        {"database_backup_lsn", "numeric", 25, N, true, false},
        {"database_creation_date", "datetime", 0, D, true, false},
        {"backup_start_date", "datetime", 0, D, true, false},
        {"backup_finish_date", "datetime", 0, D, true, false},
        {"type", "char", 1, F, true, false},
        {"sort_order", "smallint", 0, I, true, false},
        {"code_page", "smallint", 0, I, true, false},
        {"compatibility_level", "tinyint", 0, I, true, false},
        {"database_version", "int", 0, I, true, false},
        {"backup_size", "numeric", 20, N, true, false},
        {"database_name", "nvarchar", 128, T, true, false},
        {"server_name", "nvarchar", 128, T, true, false},
        {"machine_name", "nvarchar", 128, T, true, false},
        {"flags", "int", 0, I, true, false},
        {"unicode_locale", "int", 0, I, true, false},
        {"unicode_compare_style", "int", 0, I, true, false},
        {"collation_name", "nvarchar", 128, T, true, false},
    }});
    return t;
}

}  // namespace

const std::vector<SystemTable>& SystemTables() {
    static const std::vector<SystemTable> tables = MakeTables();
    return tables;
}

const SystemTable* FindSystemTable(std::string_view name) {
    for (const SystemTable& t : SystemTables()) {
        if (name.size() == std::char_traits<char>::length(t.name) &&
            strncasecmp(name.data(), t.name, name.size()) == 0)
            return &t;
    }
    return nullptr;
}

const SystemColumn* FindColumn(const SystemTable& table, std::string_view name) {
    for (const SystemColumn& c : table.columns) {
        if (name.size() == std::char_traits<char>::length(c.name) &&
            strncasecmp(name.data(), c.name, name.size()) == 0)
            return &c;
    }
    return nullptr;
}

bool IntegerInRange(const SystemColumn& column, int64_t value) {
    std::string_view type = column.typeName;
    if (type == "tinyint") return value >= 0 && value <= 255;
    if (type == "smallint") return value >= INT16_MIN && value <= INT16_MAX;
    if (type == "int") return value >= INT32_MIN && value <= INT32_MAX;
    if (type == "bit") return value == 0 || value == 1;
    return true;  // bigint
}

Wire::Column DescribeColumn(const SystemTable& table, const SystemColumn& column) {
    Wire::Column c;
    c.name = column.name;
    c.typeName = column.typeName;
    c.nullable = column.nullable;
    c.table = table.name;
    std::string_view type = column.typeName;
    if (type == "int") { c.sqlType = kSqlInteger; c.size = 10; }
    else if (type == "smallint") { c.sqlType = kSqlSmallint; c.size = 5; }
    else if (type == "tinyint") { c.sqlType = kSqlTinyint; c.size = 3; }
    else if (type == "bigint") { c.sqlType = kSqlBigint; c.size = 19; }
    else if (type == "bit") { c.sqlType = kSqlBit; c.size = 1; }
    else if (type == "sysname" || type == "nvarchar") { c.sqlType = kSqlWVarchar; c.size = column.size; }
    else if (type == "nchar") { c.sqlType = kSqlWChar; c.size = column.size; }
    else if (type == "varchar") { c.sqlType = kSqlVarchar; c.size = column.size; }
    else if (type == "char") { c.sqlType = kSqlChar; c.size = column.size; }
    else if (type == "binary") { c.sqlType = kSqlBinary; c.size = column.size; }
    else if (type == "varbinary") { c.sqlType = kSqlVarbinary; c.size = column.size; }
    else if (type == "image") { c.sqlType = kSqlLongVarbinary; c.size = 2147483647u; }
    else if (type == "datetime") { c.sqlType = kSqlTimestamp; c.size = 23; c.digits = 3; }
    else if (type == "numeric") { c.sqlType = kSqlNumeric; c.size = column.size; c.digits = 0; }
    else if (type == "uniqueidentifier") { c.sqlType = kSqlGuid; c.size = 36; }
    return c;
}

}  // namespace Catalog
}  // namespace SqlStandin
