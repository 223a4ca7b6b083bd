#include "TraceTable.h"

#include <cstring>
#include <deque>

#include "Alert.h"
#include "AlertGenerator.h"
#include "CodePage.h"
#include "DB.h"
#include "ODBC.h"
#include "StringUtil.h"
#include "TraceColumns.h"
#include "TraceEvent.h"

namespace CvS2 {

namespace {

bool IsRegular(const std::u16string& name) {
    auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    if (name.empty() || !(letter(name[0]) || name[0] == u'_' || name[0] == u'#')) return false;
    for (char16_t c : name)
        if (!(letter(c) || (c >= u'0' && c <= u'9') || c == u'_' || c == u'#')) return false;
    return true;
}

std::u16string LowerName(const char* name) {
    std::u16string out;
    for (const char* p = name; *p; ++p) out += static_cast<char16_t>(std::tolower(static_cast<unsigned char>(*p)));
    return out;
}

constexpr WORD kEndTime = 15;
constexpr WORD kObjectType = 28;

}  // namespace

std::u16string TraceTableIdentifier(const std::u16string& name) {
    if (IsRegular(name)) return name;
    // A "]" in the name is doubled, so that the brackets hold all of it.
    return TStringToWideString(QuoteName(StrEncode(name, CP_UTF8)));
}

TraceTable::TraceTable(ODBC::Connection& connection, const std::u16string& database, const std::u16string& table,
                       const std::vector<int>& columns)
    : m_connection(connection), m_database(database), m_table(table), m_columns(columns) {
    m_insert = u"INSERT INTO " + TraceTableIdentifier(m_database) + u".." + TraceTableIdentifier(m_table) +
               u"(eventtime, eventclass, alerttypeid";
    for (int column : m_columns) m_insert += u", " + LowerName(GetTraceColumnInfo(column)->Name);
    m_insert += u") VALUES(?, ?, ?";
    for (size_t i = 0; i < m_columns.size(); ++i) m_insert += u", ?";
    m_insert += u")";
}

void TraceTable::Create() {
    {
        ODBC::Statement statement(m_connection);
        statement.Tables(m_database.c_str(), nullptr, m_table.c_str(), u"TABLE");
        ODBC::ResultSet rows(statement);
        if (rows.Fetch()) return;
    }
    ODBC::Statement statement(m_connection);
    statement.ExecDirect((u"USE " + TraceTableIdentifier(m_database)).c_str());
    std::u16string sql = u"CREATE TABLE " + TraceTableIdentifier(m_table) +
                         u" (seqnum INTEGER IDENTITY(1,1), eventtime DATETIME, eventclass INTEGER NOT NULL, "
                         u"alerttypeid INTEGER";
    for (int column : m_columns) {
        const TraceColumnInfo* info = GetTraceColumnInfo(column);
        sql += u", " + LowerName(info->Name) + u" " + TStringToWideString(info->pType->SqlTypeText) + u" NULL";
    }
    sql += u")";
    statement.ExecDirect(sql.c_str());
}

void TraceTable::Insert(const TraceEvent& event, const Alert* alert) {
    ODBC::Statement statement(m_connection);
    ODBC::Parameters params(statement);
    const size_t count = 3 + m_columns.size();
    std::vector<SQLLEN> indicators(count, 0);
    std::deque<std::u16string> texts;  // keeps bound texts alive
    std::vector<SQLINTEGER> integers(count, 0);
    TIMESTAMP_STRUCT eventTime{};

    // eventtime
    const TraceColumnValue* time = event.Find(kEndTime);
    if (!time) time = event.Find(TRACE_COL_STARTTIME);
    if (time) std::memcpy(&eventTime, time->Bound, sizeof eventTime);
    indicators[0] = time ? static_cast<SQLLEN>(sizeof eventTime) : SQL_NULL_DATA;
    params.Bind(1, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &eventTime, sizeof eventTime,
                &indicators[0]);
    // eventclass, widened without sign
    integers[1] = static_cast<SQLINTEGER>(static_cast<uint32_t>(event.GetEventClass()));
    params.Bind(2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &integers[1], 0, &indicators[1]);
    integers[2] = alert ? alert->GetType() : 0;
    params.Bind(3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &integers[2], 0, &indicators[2]);

    const int type = alert ? alert->GetType() : 0;
    for (size_t i = 0; i < m_columns.size(); ++i) {
        const size_t at = 3 + i;
        const SQLUSMALLINT number = static_cast<SQLUSMALLINT>(at + 1);
        const int column = m_columns[i];
        const TraceColumnInfo* info = GetTraceColumnInfo(column);
        const TraceOdbcType& sqlType = info->pType->Column;
        auto bindNull = [&] {
            indicators[at] = SQL_NULL_DATA;
            SQLSMALLINT cType = info->pType->TypeCode == TRACE_COLTYPE_WSTRING ? SQL_C_WCHAR
                                : info->pType->TypeCode == TRACE_COLTYPE_TIMESTAMP ? SQL_C_TYPE_TIMESTAMP
                                : info->pType->TypeCode == TRACE_COLTYPE_BLOB ? SQL_C_BINARY
                                                                               : SQL_C_SLONG;
            params.Bind(number, SQL_PARAM_INPUT, cType, sqlType.SqlType, sqlType.ColumnSize, sqlType.DecimalDigits,
                        &integers[at], 0, &indicators[at]);
        };
        auto bindInt = [&](int64_t value) {
            integers[at] = static_cast<SQLINTEGER>(value);
            params.Bind(number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &integers[at], 0, &indicators[at]);
        };
        auto bindText = [&](std::u16string text) {
            texts.push_back(std::move(text));
            std::u16string& t = texts.back();
            indicators[at] = static_cast<SQLLEN>(t.size() * sizeof(char16_t));
            params.Bind(number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR,
                        std::max<SQLULEN>(t.size(), 1), 0, t.data(), indicators[at], &indicators[at]);
        };
        const TraceColumnValue* value = event.Find(static_cast<WORD>(column));
        if (column == TRACE_COL_DATABASEID) {
            if (!alert || alert->GetDatabaseId() == -1) bindNull();
            else bindInt(alert->GetDatabaseId());
        } else if (column == kObjectType) {
            if (event.GetEventClass() == 113) {
                const TraceColumnValue* permissions = event.Find(TRACE_COL_PERMISSIONS);
                int mapped = permissions ? PermissionObjectType(permissions->IntegerLow) : 0;
                if (mapped) bindInt(mapped);
                else bindNull();
            } else if (value) {
                bindInt(static_cast<int32_t>(value->IntegerLow));
            } else {
                bindNull();
            }
        } else if (column == TRACE_COL_TEXTDATA) {
            if (type == 1001 || type == 1201 || (type >= 1701 && type <= 1704)) bindNull();
            else if (!value && alert && !(type >= 200 && type <= 299) && !(type >= 1000 && type <= 1299) &&
                     alert->GetStrings().size() > 4)
                bindText(alert->BodyText(0));
            else if (value)
                bindText(value->GetWString());
            else
                bindNull();
        } else if (!value) {
            bindNull();
        } else {
            indicators[at] = value->ByteLength;
            params.Bind(number, SQL_PARAM_INPUT, value->CType, sqlType.SqlType, sqlType.ColumnSize,
                        sqlType.DecimalDigits, const_cast<void*>(value->BindAddress()), value->ByteLength,
                        &indicators[at]);
        }
    }
    statement.ExecDirect(m_insert.c_str());
}

}  // namespace CvS2
