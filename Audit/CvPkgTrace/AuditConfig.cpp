#include "AuditConfig.h"

#include "CvException.h"
#include "CvFormat.h"
#include "Logger.h"
#include "ODBC.h"
#include "StringUtil.h"

const char16_t* const g_configDatabase = u"corvane";

namespace {

// A wide text column read into a fixed buffer; `bytes` as the driver is
// told, so a longer value is cut to it.
std::u16string BoundText(const char16_t* buffer, SQLLEN indicator, size_t bytes) {
    if (indicator == SQL_NULL_DATA) return std::u16string();
    size_t chars = bytes / sizeof(char16_t) - 1;
    size_t length = 0;
    while (length < chars && buffer[length] != 0) ++length;
    return std::u16string(buffer, length);
}

// A collation name goes into a statement after COLLATE: only the letters,
// digits and underscores that SQL Server's names are made of.
const std::u16string& CheckedCollationName(const std::u16string& name) {
    bool plain = !name.empty();
    for (char16_t c : name)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_'))
            plain = false;
    if (!plain) throw CvAppException(CvFormat("Unrecognized collation: %ls", name.c_str()));
    return name;
}

}  // namespace

CAuditConfig::CAuditConfig(const char16_t* instanceName) {
    CV_ASSERT(instanceName != NULL);
    SetInstanceName(instanceName);
}

std::u16string CAuditConfig::ConnectionString(const std::u16string& instanceName) {
    // The braces hold the instance name whole; a "}" inside is doubled so
    // that the name cannot end its attribute.
    std::u16string braced;
    for (char16_t c : instanceName) {
        braced += c;
        if (c == u'}') braced += c;
    }
    return u"DRIVER=SQL Server;SERVER={" + braced + u"};Trusted_Connection=yes";
}

void CAuditConfig::Load() {
    ODBC::Connection connection(ConnectionString(GetInstanceName()).c_str());
    std::u16string serverCollation = LoadServerCollation(connection);
    LoadDatabases(connection, serverCollation);
    // The list is copied: LoadTables adds objects, never databases, but the
    // loop should not depend on that.
    std::vector<AuditedDatabase*> databases = DatabasesByName();
    for (const AuditedDatabase* db : databases) LoadTables(connection, db->productId, db->name);
    LoadProcedures(connection);
    LoadDataFileDirectory(connection);
}

std::u16string CAuditConfig::LoadServerCollation(ODBC::Connection& connection) {
    ODBC::Statement statement(connection);
    char16_t name[256] = {};
    SQLLEN indicator = 0;
    ODBC::ColumnBindings columns(statement);
    statement.ExecDirect(u"SELECT SERVERPROPERTY('Collation')");
    columns.Bind(1, SQL_C_WCHAR, name, sizeof name, &indicator);
    ODBC::ResultSet rs(statement);
    CV_ASSERT(rs.Fetch());
    std::u16string text = BoundText(name, indicator, sizeof name);
    SetServerCollation(GetMssqlCollation(text));
    return text;
}

void CAuditConfig::LoadDatabases(ODBC::Connection& connection, const std::u16string& serverCollation) {
    ODBC::Statement statement(connection);
    std::u16string sql = u"SELECT MDB.dbid, EDB.databaseid, EDB.databasename, DATABASEPROPERTYEX(EDB.databasename, "
                         u"'Collation') FROM " +
                         QuoteIdentifier(g_configDatabase, u'[', u']') +
                         u"..corvAuditCollectDatabases EDB, master..sysdatabases MDB WHERE MDB.name = EDB.databasename "
                         u"COLLATE " +
                         CheckedCollationName(serverCollation) + u" AND EDB.auditon = 1";
    statement.ExecDirect(sql.c_str());
    uint32_t dbid = 0, productId = 0;
    char16_t name[256] = {}, collation[256] = {};
    SQLLEN dbidIndicator = 0, productIndicator = 0, nameIndicator = 0, collationIndicator = 0;
    ODBC::ColumnBindings columns(statement);
    columns.Bind(1, SQL_C_ULONG, &dbid, sizeof dbid, &dbidIndicator);
    columns.Bind(2, SQL_C_ULONG, &productId, sizeof productId, &productIndicator);
    columns.Bind(3, SQL_C_WCHAR, name, sizeof name, &nameIndicator);
    columns.Bind(4, SQL_C_WCHAR, collation, sizeof collation, &collationIndicator);
    ODBC::ResultSet rs(statement);
    while (rs.Fetch()) {
        MssqlCollation dbCollation = collationIndicator == SQL_NULL_DATA
                                         ? GetServerCollation()
                                         : GetMssqlCollation(BoundText(collation, collationIndicator, sizeof collation));
        AddDatabase(productId, static_cast<int16_t>(dbid), BoundText(name, nameIndicator, sizeof name), dbCollation);
    }
}

void CAuditConfig::LoadTables(ODBC::Connection& connection, uint32_t productId, const std::u16string& database) {
    const std::u16string quoted = QuoteIdentifier(database);
    std::u16string catalogCollation;
    {
        ODBC::Statement statement(connection);
        std::u16string sql = u"SELECT C.collation FROM " + quoted + u"..syscolumns C, " + quoted +
                             u"..sysobjects Obj WHERE C.id = Obj.id AND Obj.name = N'sysobjects' AND C.name = N'name'";
        statement.ExecDirect(sql.c_str());
        ODBC::ResultSet rs(statement);
        if (!rs.Fetch())
            throw CvAppException(
                "Unexpected result from SQL Server.  Unable to fetch collation for sysobjects.name column.");
        char16_t collation[260] = {};
        SQLLEN indicator = 0;
        rs.GetData(1, SQL_C_WCHAR, collation, sizeof collation, &indicator);
        catalogCollation = BoundText(collation, indicator, sizeof collation);
    }
    CheckedCollationName(catalogCollation);

    ODBC::Statement statement(connection);
    std::u16string sql = u"SELECT Obj.id, U.name, Obj.name, T.opfilter FROM " + quoted + u"..sysobjects Obj LEFT JOIN " +
                         quoted + u"..sysusers U ON Obj.uid = U.uid, " + QuoteIdentifier(g_configDatabase, u'[', u']') +
                         u"..corvAuditCollectTables T WHERE T.databaseid = " +
                         TStringToWideString(std::to_string(productId)) + u" AND T.tablename COLLATE " +
                         catalogCollation + u" = (U.name + '.' + Obj.name) COLLATE " + catalogCollation;
    statement.ExecDirect(sql.c_str());
    uint32_t objectId = 0;
    char16_t owner[260] = {}, name[260] = {}, filter[260] = {};
    SQLLEN idIndicator = 0, ownerIndicator = 0, nameIndicator = 0, filterIndicator = 0;
    ODBC::ColumnBindings columns(statement);
    columns.Bind(1, SQL_C_ULONG, &objectId, sizeof objectId, &idIndicator);
    columns.Bind(2, SQL_C_WCHAR, owner, sizeof owner, &ownerIndicator);
    columns.Bind(3, SQL_C_WCHAR, name, sizeof name, &nameIndicator);
    columns.Bind(4, SQL_C_WCHAR, filter, sizeof filter, &filterIndicator);
    ODBC::ResultSet rs(statement);
    while (rs.Fetch())
        AddObject(database, objectId, BoundText(owner, ownerIndicator, sizeof owner),
                  BoundText(name, nameIndicator, sizeof name), BoundText(filter, filterIndicator, sizeof filter));
}

void CAuditConfig::LoadProcedures(ODBC::Connection& connection) {
    ODBC::Statement statement(connection);
    std::u16string sql = u"SELECT databasename, procedurename, isaudited FROM " +
                         QuoteIdentifier(g_configDatabase, u'[', u']') + u"..corvAuditCollectProcedures";
    statement.ExecDirect(sql.c_str());
    char16_t database[260] = {}, procedure[260] = {};
    int32_t audited = 0;
    SQLLEN databaseIndicator = 0, procedureIndicator = 0, auditedIndicator = 0;
    ODBC::ColumnBindings columns(statement);
    columns.Bind(1, SQL_C_WCHAR, database, sizeof database, &databaseIndicator);
    columns.Bind(2, SQL_C_WCHAR, procedure, sizeof procedure, &procedureIndicator);
    columns.Bind(3, SQL_C_SLONG, &audited, sizeof audited, &auditedIndicator);
    ODBC::ResultSet rs(statement);
    while (rs.Fetch())
        AddProcedure(BoundText(database, databaseIndicator, sizeof database),
                     BoundText(procedure, procedureIndicator, sizeof procedure),
                     auditedIndicator != SQL_NULL_DATA && audited != 0);
}

void CAuditConfig::LoadDataFileDirectory(ODBC::Connection& connection) {
    ODBC::Statement statement(connection);
    std::u16string sql = u"SELECT value FROM " + QuoteIdentifier(g_configDatabase, u'[', u']') +
                         u"..corvAuditCollectConfigVars WHERE optionname = 'DataFileDirectory'";
    statement.ExecDirect(sql.c_str());
    char16_t value[512] = {};
    SQLLEN indicator = 0;
    ODBC::ColumnBindings columns(statement);
    columns.Bind(1, SQL_C_WCHAR, value, sizeof value, &indicator);
    ODBC::ResultSet rs(statement);
    if (rs.Fetch()) {
        SetDataFileDirectory(Path(BoundText(value, indicator, sizeof value)));
    } else {
        CvWarning("Configuration database does not contain a 'DataFileDirectory' configvar.  Using the current "
                  "directory.");
        SetDataFileDirectory(Path("."));
    }
}
