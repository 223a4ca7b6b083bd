#include "FbtConfig.h"

#include "ConnectionPool.h"
#include "CvException.h"
#include "CvFormat.h"
#include "Logger.h"
#include "ODBC.h"
#include "OperationFilter.h"
#include "PooledConnection.h"
#include "StringUtil.h"
#include "TraceColumns.h"

namespace CvS2 {

namespace {

constexpr int kTraceLike = 6;
constexpr int kTraceEqual = 0;
constexpr int kTraceOr = 1;
constexpr DWORD kPermissionSelect = 1;
constexpr DWORD kPermissionExecute = 32;

// Reads one wide text column of at most 511 characters.
std::u16string WideColumn(ODBC::ResultSet& rows, SQLUSMALLINT column) {
    char16_t buffer[512] = {};
    SQLLEN indicator = 0;
    rows.GetData(column, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
    return indicator == SQL_NULL_DATA ? std::u16string() : std::u16string(buffer);
}

// The count of audited procedure rows whose column is "*": any database or
// any procedure.
bool CountsAll(ODBC::Connection& connection, const char16_t* column) {
    ODBC::Statement statement(connection);
    statement.ExecDirect(CvFormat(u"SELECT COUNT(*) FROM corvane..%ls WHERE isaudited = 1 AND %ls = N'*'",
                                  u"corvAuditCollectProcedures", column)
                             .c_str());
    ODBC::ResultSet rows(statement);
    CV_ASSERT(rows.Fetch());
    SQLINTEGER count = 0;
    SQLLEN indicator = 0;
    rows.GetData(1, SQL_C_SLONG, &count, 0, &indicator);
    return indicator != SQL_NULL_DATA && count != 0;
}

void ReadNames(ODBC::Connection& connection, const char16_t* column, std::set<std::u16string>& names) {
    ODBC::Statement statement(connection);
    statement.ExecDirect(CvFormat(u"SELECT DISTINCT %ls FROM corvane..%ls WHERE isaudited = 1", column,
                                  u"corvAuditCollectProcedures")
                             .c_str());
    ODBC::ResultSet rows(statement);
    while (rows.Fetch()) {
        std::u16string name = WideColumn(rows, 1);
        if (!name.empty()) names.insert(name);
    }
}

TraceFilter TextFilter(WORD column, const std::u16string& pattern) {
    TraceFilter filter;
    filter.value.SetWString(column, pattern);
    filter.logicalOperator = kTraceOr;
    filter.comparisonOperator = kTraceLike;
    return filter;
}

TraceFilter PermissionFilter(DWORD permission) {
    TraceFilter filter;
    filter.value.SetInteger(TRACE_COL_PERMISSIONS, permission);
    filter.logicalOperator = kTraceOr;
    filter.comparisonOperator = kTraceEqual;
    return filter;
}

}  // namespace

const std::vector<int>& FbtTraceEvents() {
    // Exception, SQL:StmtStarting, SP:StmtStarting, Audit Object Permission
    // Event, Audit Change Audit.
    static const std::vector<int> events = {33, 40, 44, 114, 117};
    return events;
}

const std::vector<int>& FbtTraceColumns() {
    static const std::vector<int> columns = {21, 14, 1, 19, 12, 10, 3, 35, 22, 34, 28, 37, 23};
    return columns;
}

std::u16string TableNamePart(const std::u16string& name) {
    size_t dot = name.rfind(u'.');
    return dot == std::u16string::npos ? name : name.substr(dot + 1);
}

std::u16string TraceLikeLiteral(const std::u16string& name) {
    std::u16string pattern;
    pattern.reserve(name.size());
    for (char16_t c : name) {
        if (c == u'[' || c == u'%' || c == u'_') {
            pattern += u'[';
            pattern += c;
            pattern += u']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void FbtConfig::load(ODBC::ConnectionPool& pool, bool extendedAuditing) {
    PooledConnection connection(pool);
    load(*connection, extendedAuditing);
}

void FbtConfig::load(ODBC::Connection& connection, bool extendedAuditing) {
    CvDebug("FbtConfig::load()");
    m_databases.clear();
    m_objects.clear();
    m_allDatabases = CountsAll(connection, u"databasename");
    if (!m_allDatabases) ReadNames(connection, u"databasename", m_databases);
    m_allObjects = CountsAll(connection, u"procedurename");
    if (!m_allObjects) ReadNames(connection, u"procedurename", m_objects);

    if (!m_allDatabases || !m_allObjects) {
        ODBC::Statement statement(connection);
        statement.ExecDirect(CvFormat("SELECT T.tablename, D.databasename, T.opfilter FROM corvane..%s T,      "
                                      "corvane..%s D WHERE T.databaseid = D.databaseid AND D.auditon <> 0",
                                      "corvAuditCollectTables", "corvAuditCollectDatabases")
                                 .c_str());
        ODBC::ResultSet rows(statement);
        while (rows.Fetch()) {
            std::u16string table = WideColumn(rows, 1);
            std::u16string database = WideColumn(rows, 2);
            std::u16string opfilter = WideColumn(rows, 3);
            if (!OperationFilterHasSelect(opfilter)) continue;
            if (!m_allObjects) {
                std::u16string name = TableNamePart(table);
                if (!name.empty()) m_objects.insert(name);
            }
            if (!m_allDatabases && !database.empty()) m_databases.insert(database);
        }
    }

    m_enabled = extendedAuditing ||
                ((m_allObjects || !m_objects.empty()) && (m_allDatabases || !m_databases.empty()));
    if (!m_enabled) {
        m_databases.clear();
        m_objects.clear();
        m_allDatabases = m_allObjects = false;
    }
    m_watchSelect = m_watchExecute = m_enabled;
}

TraceDefinition FbtConfig::BuildDefinition(const Path& file, DWORD dataFileMax, bool shutdownServerOnError) const {
    std::u16string name = file;
    CV_ASSERT(StrEndsWith(name, u".trc"));
    TraceDefinition definition;
    definition.options = shutdownServerOnError ? 4 : 0;
    definition.fileName = name.substr(0, name.size() - 4);
    definition.maxFileSize = dataFileMax;
    definition.events = FbtTraceEvents();
    definition.columns = FbtTraceColumns();
    if (!m_allDatabases)
        for (const std::u16string& database : m_databases)
            definition.filters.push_back(TextFilter(TRACE_COL_DATABASENAME, TraceLikeLiteral(database)));
    if (!m_allObjects)
        for (const std::u16string& object : m_objects)
            definition.filters.push_back(TextFilter(TRACE_COL_OBJECTNAME, TraceLikeLiteral(object)));
    if (m_watchSelect) definition.filters.push_back(PermissionFilter(kPermissionSelect));
    if (m_watchExecute) definition.filters.push_back(PermissionFilter(kPermissionExecute));
    return definition;
}

void FbtConfig::DefineTrace(ITrace& trace, ODBC::Statement& statement, const Path& file, DWORD dataFileMax,
                            bool shutdownServerOnError) const {
    TraceDefinition definition = BuildDefinition(file, dataFileMax, shutdownServerOnError);
    try {
        file.RemoveFile();
        trace.Create(statement, definition);
    } catch (const CvException& e) {
        throw CvAppException(
            CvFormat("Could not create trace for Selects and/or Stored Procedure auditing:  %s", e.GetMessage()));
    }
}

}  // namespace CvS2
