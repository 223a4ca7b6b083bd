#include "SectionExports.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "AuditJobConfiguration.h"
#include "ConfigStatement.h"
#include "CvExportFormat.h"
#include "CvFormat.h"
#include "ICvPushFile.h"
#include "Logger.h"
#include "SelectRows.h"
#include "SessionFilter.h"
#include "StrPool.h"
#include "TimeUtil.h"

namespace {

constexpr uint32_t kRowBufferSize = 65536;
constexpr SQLLEN kNameField = 260;
constexpr SQLLEN kEventNameField = 257;
constexpr SQLLEN kEventTextSize = 65536;

SYSTEMTIME ToSystemTime(const TIMESTAMP_STRUCT& t, SQLLEN indicator) {
    SYSTEMTIME s{};
    if (indicator == SQL_NULL_DATA) return s;
    SqlToSysTime(&s, &t);
    s.wDayOfWeek = 0;
    return s;
}

// The row buffer of one section; false when it cannot be had.
bool TakeBuffer(std::vector<char>& buffer, SQLLEN size) {
    try {
        buffer.assign(static_cast<size_t>(size), '\0');
        return true;
    } catch (const std::bad_alloc&) {
        CvError("Allocation failure\n");
        return false;
    }
}

bool Write(ICvPushFile* pushFile, const std::vector<char>& row, uint32_t type, uint32_t length, const char* what) {
    if (pushFile->WriteRowToSection(reinterpret_cast<const unsigned char*>(row.data()), type, length)) return true;
    CvError("%s", what);
    return false;
}

}  // namespace

uint32_t SessionRowType(int32_t alertType) {
    switch (alertType) {
        case kAlertLogin: return kRowLogin;
        case kAlertFailedLogin: return kRowFailedLogin;
        case kAlertLogout: return kRowLogout;
        case kAlertTraceStarted: return kRowTraceStart;
        case kAlertTraceStopped:
        case kAlertTraceStopped2:
        case kAlertTraceStopped3: return kRowTraceStop;
        default: return 0;
    }
}

std::string WindowText(const SYSTEMTIME& t, bool isStart) {
    if (isStart && t.wYear < 1900) return "1900-01-01 01:00:00.000";
    return CvFormat("%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                    t.wMilliseconds);
}

std::string SessionEventQuery(const std::string& start, const std::string& end) {
    return CvFormat("select [alerttypeid],[starttime],[endtime],rtrim([clienthostname]),rtrim([applicationname]),"
                    "rtrim([ntusername]),rtrim([ntdomainname]),rtrim([sqlsecurityloginname]),[spid] from [%s] "
                    "(nolock) where (([alerttypeid] = %d) OR ([alerttypeid] = %d) OR ([alerttypeid] = %d) OR "
                    "([alerttypeid] = %d) OR ([alerttypeid] = %d) OR ([alerttypeid] = %d) OR ([alerttypeid] = %d)) "
                    "AND (([eventtime] > {ts '%s'} AND [eventtime] <= {ts '%s'}))ORDER BY [seqnum],[alerttypeid]",
                    kEventDataTable, kAlertLogin, kAlertLogout, kAlertFailedLogin, kAlertTraceStarted,
                    kAlertTraceStopped, kAlertTraceStopped2, kAlertTraceStopped3, start.c_str(), end.c_str());
}

std::string OpenSessionQuery(const std::string& start, int majorVersion) {
    const char* head =
        "select spid,login_time,rtrim(hostname),rtrim(program_name),rtrim(nt_domain),rtrim(nt_username),"
        "rtrim(loginame) from master..sysprocesses where login_time < {ts '%s'}";
    std::string sql = CvFormat(head, start.c_str());
    // SQL Server 2000 lists its own system processes below spid 50.
    if (majorVersion >= 8) sql += " and spid >= 50";
    return sql;
}

std::string CollationQuery(const std::string& database) {
    const std::string db = QuoteName(database);
    return CvFormat("select c.collation from %s..syscolumns c, %s..sysobjects obj where c.id = obj.id and obj.name = "
                    "N'sysobjects' and c.name = N'name'",
                    db.c_str(), db.c_str());
}

std::string SchemaObjectQuery(const std::string& database, const std::string& configDb, uint32_t databaseId,
                              const std::string& collation) {
    const std::string db = QuoteName(database), config = QuoteName(configDb);
    // Entries of other databases in the same configuration database name
    // their own tables: only this database's entries are joined.
    if (!collation.empty())
        return CvFormat("select id,u.name,o.name,type from %s..[sysobjects] as o join %s..[sysusers] as u on u.uid = "
                        "o.uid join %s..[%s] as corvTab on corvTab.databaseid = %u and corvTab.tablename collate %s = "
                        "(u.name+'.'+o.name) collate %s where type='V' OR type='U' OR type='S'",
                        db.c_str(), db.c_str(), config.c_str(), kTablesTable, databaseId, collation.c_str(),
                        collation.c_str());
    return CvFormat("select id,u.name,o.name,type from %s..[sysobjects] as o join %s..[sysusers] as u on u.uid = "
                    "o.uid join %s..[%s] as corvTab on corvTab.databaseid = %u and corvTab.tablename=u.name+'.'+o.name "
                    "where type='V' OR type='U' OR type='S'",
                    db.c_str(), db.c_str(), config.c_str(), kTablesTable, databaseId);
}

std::string EventQuery(uint32_t databaseId, const std::string& start, const std::string& end, int repositoryFirst) {
    const char* columns =
        "select [eventclass],[alerttypeid],[eventsubclass],[eventtime],[eventtime],[textdata],[success],[spid],"
        "[databaseid],[databasename],[objectid],[objecttype],rtrim([objectname]),rtrim([objectowner]),"
        "rtrim([targetrolename]),rtrim([targetloginname]),rtrim([targetusername]) from [%s](nolock) where ";
    std::string sql = CvFormat(columns, kEventDataTable);
    sql += CvFormat(repositoryFirst ? "([databaseid]= %u OR [databaseid] is NULL) AND " : "[databaseid]= %u AND ",
                    databaseId);
    sql += CvFormat("[eventtime] > {ts '%s'} AND [eventtime] <= {ts '%s'} AND (([alerttypeid] != %d) AND "
                    "([alerttypeid] != %d) AND ([alerttypeid] != %d))order by [eventtime],[seqnum]",
                    start.c_str(), end.c_str(), kAlertLogin, kAlertLogout, kAlertStatement);
    return sql;
}

int DoSessionDataExport(ICvPushFile* pushFile, const SYSTEMTIME& windowStart, const SYSTEMTIME& windowEnd,
                        DB* connection) {
    const std::string start = WindowText(windowStart, true), end = WindowText(windowEnd, false);
    CvExportFormat format(windowStart, windowEnd);
    std::vector<char> row;
    if (!TakeBuffer(row, kRowBufferSize)) return 0;

    int32_t alertType = 0, spid = 0;
    TIMESTAMP_STRUCT startTime{}, endTime{};
    char host[kNameField], application[kNameField], user[kNameField], domain[kNameField], login[kNameField];
    SQLLEN ind[10]{};
    {
        Statement s(connection, true);
        if (!s.Exec(SessionEventQuery(start, end)) || !s.BindColumn(1, SQL_C_LONG, &alertType, 0, &ind[1]) ||
            !s.BindColumn(2, SQL_C_TYPE_TIMESTAMP, &startTime, sizeof startTime, &ind[2]) ||
            !s.BindColumn(3, SQL_C_TYPE_TIMESTAMP, &endTime, sizeof endTime, &ind[3]) ||
            !s.BindColumn(4, SQL_C_CHAR, host, kNameField, &ind[4]) ||
            !s.BindColumn(5, SQL_C_CHAR, application, kNameField, &ind[5]) ||
            !s.BindColumn(6, SQL_C_CHAR, user, kNameField, &ind[6]) ||
            !s.BindColumn(7, SQL_C_CHAR, domain, kNameField, &ind[7]) ||
            !s.BindColumn(8, SQL_C_CHAR, login, kNameField, &ind[8]) ||
            !s.BindColumn(9, SQL_C_LONG, &spid, 0, &ind[9]))
            return 0;
        if (!pushFile->CreateSection("CSLI")) return 0;
        for (;;) {
            alertType = spid = 0;
            startTime = endTime = TIMESTAMP_STRUCT{};
            host[0] = application[0] = user[0] = domain[0] = login[0] = '\0';
            const int fetched = s.Fetch();
            if (fetched < 0) return 0;
            if (fetched == 0) break;
            const uint32_t type = SessionRowType(alertType);
            if (type == 0) continue;
            const uint32_t sessionId = static_cast<uint32_t>(spid);
            uint32_t length = kRowBufferSize;
            if (!format.MSSQLSessionToSchemaRow(ToSystemTime(endTime, ind[3]), ToSystemTime(startTime, ind[2]),
                                                sessionId, login, application, 0, host, domain, user, row.data(),
                                                length)) {
                CvError("cvSchema.MSSQLSessionToSchemaRow() failed\n");
                return 0;
            }
            if (!Write(pushFile, row, type, length, "CvPushFile->WriteRowToSection() failed\n")) return 0;
        }
    }
    {
        Statement s(connection, true);
        TIMESTAMP_STRUCT loginTime{};
        if (!s.Exec(OpenSessionQuery(start, GetInstanceMajorVer(connection))) ||
            !s.BindColumn(1, SQL_C_LONG, &spid, 0, &ind[1]) ||
            !s.BindColumn(2, SQL_C_TYPE_TIMESTAMP, &loginTime, sizeof loginTime, &ind[2]) ||
            !s.BindColumn(3, SQL_C_CHAR, host, kNameField, &ind[3]) ||
            !s.BindColumn(4, SQL_C_CHAR, application, kNameField, &ind[4]) ||
            !s.BindColumn(5, SQL_C_CHAR, domain, kNameField, &ind[5]) ||
            !s.BindColumn(6, SQL_C_CHAR, user, kNameField, &ind[6]) ||
            !s.BindColumn(7, SQL_C_CHAR, login, kNameField, &ind[7]))
            return 0;
        for (;;) {
            spid = 0;
            loginTime = TIMESTAMP_STRUCT{};
            host[0] = application[0] = user[0] = domain[0] = login[0] = '\0';
            const int fetched = s.Fetch();
            if (fetched < 0) return 0;
            if (fetched == 0) break;
            const uint32_t sessionId = static_cast<uint32_t>(spid);
            uint32_t length = kRowBufferSize;
            if (!format.MSSQLSessionToSchemaRow(SYSTEMTIME{}, ToSystemTime(loginTime, ind[2]), sessionId, login,
                                                application, 0, host, domain, user, row.data(), length)) {
                CvError("cvSchema.MSSQLSessionToSchemaRow() failed\n");
                return 0;
            }
            if (!Write(pushFile, row, kRowOpenSession, length, "CvPushFile->WriteRowToSection() failed\n")) return 0;
        }
    }
    if (!pushFile->CloseSection()) {
        CvError("CvPushFile->CloseSection() failed\n");
        return 0;
    }
    return 1;
}

int DoSchemaExport(ICvPushFile* pushFile, DB* connection, const char* database, uint32_t databaseId,
                   const SYSTEMTIME& windowStart, const SYSTEMTIME& windowEnd) {
    CvExportFormat format(windowStart, windowEnd);
    std::vector<char> row;
    if (!TakeBuffer(row, kRowBufferSize)) return 0;
    if (!pushFile->CreateSection("CSSO")) {
        CvError("pICvpf->CreatSection(CVSCH_SEGMENT_TABLEOBJECTS) failed\n");
        return 0;
    }
    std::string collation;
    if (GetInstanceMajorVer(connection) >= 8) {
        Statement s(connection, true);
        char value[256] = {};
        SQLLEN ind = 0;
        if (!s.Exec(CollationQuery(database)) || !s.BindColumn(1, SQL_C_CHAR, value, sizeof value, &ind)) return 0;
        const int fetched = s.Fetch();
        if (fetched < 0) return 0;
        if (fetched == 0 || ind == SQL_NULL_DATA || !value[0]) {
            CvError("Unable to get collation of sysobjects.name column.");
            return 0;
        }
        collation = value;
        // The collation goes into the statement as a name: only its own characters.
        for (char c : collation)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
                CvError("Unable to get collation of sysobjects.name column.");
                return 0;
            }
    }
    Statement s(connection, true);
    int32_t objectId = 0;
    char owner[256], name[256], type[3];
    SQLLEN ind[5]{};
    if (!s.Exec(SchemaObjectQuery(database, connection->GetDatabaseName(), databaseId, collation)) ||
        !s.BindColumn(1, SQL_C_LONG, &objectId, 0, &ind[1]) || !s.BindColumn(2, SQL_C_CHAR, owner, sizeof owner, &ind[2]) ||
        !s.BindColumn(3, SQL_C_CHAR, name, sizeof name, &ind[3]) || !s.BindColumn(4, SQL_C_CHAR, type, sizeof type, &ind[4]))
        return 0;
    for (;;) {
        objectId = 0;
        owner[0] = name[0] = type[0] = '\0';
        const int fetched = s.Fetch();
        if (fetched < 0) return 0;
        if (fetched == 0) break;
        const char kind = type[0];
        const std::string fullName = std::string(owner) + "." + name;
        uint32_t length = kRowBufferSize;
        if (!format.MSSQLSchemaObjectToSchemaRow(fullName.c_str(), kind == 'V' ? "VIEW" : "TABL",
                                                 static_cast<uint32_t>(objectId), kind == 'S' ? 1 : 0, row.data(),
                                                 length)) {
            CvError("cvSchema.MSSQLSchemaObjectToSchemaRow() failed\n");
            return 0;
        }
        if (!Write(pushFile, row, kRowSchemaObject, length, "pICvpf->WriteRowToSection() failed\n")) return 0;
    }
    if (!pushFile->CloseSection()) {
        CvError("pICvpf->CloseSection() failed\n");
        return 0;
    }
    return 1;
}

int DoEventTraceExport(ICvPushFile* pushFile, uint32_t databaseId, const SYSTEMTIME& windowStart,
                       const SYSTEMTIME& windowEnd, DB* connection, int repositoryFirst) {
    CvExportFormat format(windowStart, windowEnd);
    const std::string start = WindowText(windowStart, true), end = WindowText(windowEnd, false);
    Statement s(connection, true);
    if (!s.Exec(EventQuery(databaseId, start, end, repositoryFirst))) return 0;
    std::vector<char> text, names, row;
    if (!TakeBuffer(text, kEventTextSize) || !TakeBuffer(names, 6 * kEventNameField)) return 0;
    int32_t eventClass = 0, alertType = 0, subclass = 0, success = 0, spid = 0, dbid = 0, objectId = 0, objectType = 0;
    TIMESTAMP_STRUCT time1{}, time2{};
    char* name[6];
    for (int i = 0; i < 6; ++i) name[i] = names.data() + i * kEventNameField;
    SQLLEN ind[18]{};
    bool bound = s.BindColumn(1, SQL_C_LONG, &eventClass, 0, &ind[1]) &&
                 s.BindColumn(2, SQL_C_LONG, &alertType, 0, &ind[2]) &&
                 s.BindColumn(3, SQL_C_LONG, &subclass, 0, &ind[3]) &&
                 s.BindColumn(4, SQL_C_TYPE_TIMESTAMP, &time1, sizeof time1, &ind[4]) &&
                 s.BindColumn(5, SQL_C_TYPE_TIMESTAMP, &time2, sizeof time2, &ind[5]) &&
                 s.BindColumn(6, SQL_C_CHAR, text.data(), kEventTextSize, &ind[6]) &&
                 s.BindColumn(7, SQL_C_LONG, &success, 0, &ind[7]) && s.BindColumn(8, SQL_C_LONG, &spid, 0, &ind[8]) &&
                 s.BindColumn(9, SQL_C_LONG, &dbid, 0, &ind[9]) &&
                 s.BindColumn(10, SQL_C_CHAR, name[0], kEventNameField, &ind[10]) &&
                 s.BindColumn(11, SQL_C_LONG, &objectId, 0, &ind[11]) &&
                 s.BindColumn(12, SQL_C_LONG, &objectType, 0, &ind[12]);
    for (int i = 1; bound && i < 6; ++i)
        bound = s.BindColumn(static_cast<SQLUSMALLINT>(12 + i), SQL_C_CHAR, name[i], kEventNameField, &ind[12 + i]);
    if (!bound) return 0;
    if (!pushFile->CreateSection("CSET")) {
        CvError("CreateSection() failed\n");
        return 0;
    }
    if (!TakeBuffer(row, kRowBufferSize)) return 0;
    for (;;) {
        eventClass = alertType = subclass = success = spid = dbid = objectId = objectType = 0;
        time1 = time2 = TIMESTAMP_STRUCT{};
        text[0] = '\0';
        for (char* n : name) n[0] = '\0';
        const int fetched = s.Fetch();
        if (fetched < 0) return 0;
        if (fetched == 0) break;
        // An event without a success column counts as a success.
        if (ind[7] == SQL_NULL_DATA || ind[7] == 0) success = 1;
        uint32_t length = kRowBufferSize;
        if (!format.MSSQLTraceEventToSchemaRow(eventClass, alertType, subclass, time1, time2, text.data(), success, spid,
                                               dbid, name[0], objectId, objectType, name[1], name[2], name[3], name[4],
                                               name[5], row.data(), length)) {
            CvError("MSSQLTraceEventToSchemaRow() failed\n");
            return 0;
        }
        if (!Write(pushFile, row, kRowTraceEvent, length, "WriteRowToSection() failed\n")) return 0;
    }
    if (!pushFile->CloseSection()) {
        CvError("CloseSection() failed\n");
        return 0;
    }
    return 1;
}

int DoSelectExport(ICvPushFile* pushFile, uint32_t databaseId, ULONGLONG& traceCutoffKey,
                   CAuditJobConfiguration* jobConfig, sessFilter& filter, int repositoryFirst) {
    if (!pushFile->CreateSection("CSSE")) {
        CvError("pICvpf->CreatSection(CVSCH_SEGMENT_SELECTS) failed\n");
        return 0;
    }
    IStringList* list = nullptr;
    struct Release {
        IStringList*& list;
        ~Release() {
            if (list) list->Release();
        }
    } release{list};
    if (!jobConfig->GetTraceFileList(databaseId, repositoryFirst, traceCutoffKey, list)) {
        CvError("Failed to acquire trace file list");
        return 0;
    }
    const DWORD count = list ? list->count() : 0;
    for (DWORD i = 0; i < count; ++i) {
        const char* path = list->at(i);
        if (!ProcessTraceEAD(path, pushFile, filter)) {
            CvError("Error processing trace file, '%s'", path);
            return 0;
        }
    }
    if (!pushFile->CloseSection()) {
        CvError("CloseSection() failed\n");
        return 0;
    }
    return 1;
}
