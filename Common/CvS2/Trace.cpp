#include "Trace.h"

#include <cstdlib>
#include <cstring>

#include "CvException.h"
#include "CvFormat.h"
#include "Logger.h"
#include "ODBC.h"
#include "StringUtil.h"
#include "TraceColumns.h"

namespace CvS2 {

namespace {

// A statement's cursor closed and its bindings dropped when the scope ends.
struct StatementReset {
    ODBC::Statement& statement;
    ~StatementReset() {
        SQLFreeStmt(statement.GetHandle(), SQL_CLOSE);
        SQLFreeStmt(statement.GetHandle(), SQL_UNBIND);
        SQLFreeStmt(statement.GetHandle(), SQL_RESET_PARAMS);
    }
};

void BindReturn(ODBC::Parameters& params, SQLINTEGER& status, SQLLEN& indicator) {
    indicator = 0;
    params.Bind(1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &status, 0, &indicator);
}

void BindInt(ODBC::Parameters& params, SQLUSMALLINT number, SQLINTEGER& value, SQLLEN& indicator,
             SQLSMALLINT io = SQL_PARAM_INPUT) {
    indicator = 0;
    params.Bind(number, io, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, &indicator);
}

// Drains the results a procedure call leaves, so its output parameters are set.
void Finish(ODBC::Statement& statement) {
    while (SQL_SUCCEEDED(SQLMoreResults(statement.GetHandle()))) {
    }
}

// Calls a procedure whose arguments are all int inputs; its status.
int CallWithIntegers(ODBC::Statement& statement, const std::u16string& sql, std::vector<SQLINTEGER> inputs) {
    StatementReset reset{statement};
    ODBC::Parameters params(statement);
    SQLINTEGER status = 0;
    SQLLEN statusInd = 0;
    std::vector<SQLLEN> indicators(inputs.size());
    BindReturn(params, status, statusInd);
    for (size_t i = 0; i < inputs.size(); ++i)
        BindInt(params, static_cast<SQLUSMALLINT>(i + 2), inputs[i], indicators[i]);
    statement.ExecDirect(sql.c_str());
    Finish(statement);
    return status;
}

uint64_t LittleEndian(const std::string& bytes) {
    uint64_t v = 0;
    for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return v;
}

}  // namespace

ServerVersionKind ServerVersionKindOf(const std::string& versionText) {
    std::string text = versionText.substr(0, 255);
    if (text.rfind("Microsoft SQL Server", 0) != 0) return kNotSqlServer;
    if (text.find(" 8.0") != std::string::npos) return kSqlServer2000;
    if (text.find(" 7.0") != std::string::npos) return kSqlServer70;
    return kOtherSqlServer;
}

ServerVersionKind GetServerVersionKind(ODBC::Statement& statement) {
    try {
        StatementReset reset{statement};
        statement.ExecDirect("SELECT @@VERSION");
        ODBC::ResultSet rows(statement);
        if (!rows.Fetch()) return kNotSqlServer;
        char buffer[256] = {};
        SQLLEN indicator = 0;
        rows.GetData(1, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
        if (indicator == SQL_NULL_DATA) return kNotSqlServer;
        return ServerVersionKindOf(buffer);
    } catch (const ODBC::Exception&) {
        return kNotSqlServer;
    }
}

std::unique_ptr<ITrace> CreateTraceObjectForKind(ServerVersionKind kind, bool requireSql2000) {
    if (kind == kSqlServer2000) return std::make_unique<Sql80Trace>();
    if (kind == kSqlServer70 && !requireSql2000) return std::make_unique<Sql70Trace>();
    throw CvAppException(requireSql2000 ? "CreateTraceObject(): server isn't SQL Server 2000"
                                        : "CreateTraceObject(): server isn't SQL Server 7.0 or 2000");
}

std::unique_ptr<ITrace> CreateTraceObject(ODBC::Statement& statement, bool requireSql2000) {
    return CreateTraceObjectForKind(GetServerVersionKind(statement), requireSql2000);
}

// ---- SQL Server 2000 ----

void Sql80Trace::Create(ODBC::Statement& statement, const TraceDefinition& definition) {
    m_traceId = 0;
    int id = 0;
    int status = CallCreate(statement, definition, id);
    if (status != 0)
        throw CvAppException(
            CvFormat("Error creating trace in SQL Server 2000: sp_trace_create() returned %d", status));
    m_traceId = static_cast<uint32_t>(id);
    try {
        for (int event : definition.events)
            for (int column : definition.columns) {
                int rc = CallSetEvent(statement, id, event, column);
                if (rc != 0)
                    throw CvAppException(CvFormat(
                        "Error setting up trace in SQL Server 2000: sp_trace_setevent(%d, %d, %d, 1) returned %d", id,
                        event, column, rc));
            }
        for (const TraceFilter& filter : definition.filters) {
            if (!GetTraceColumnInfo(filter.value.GetColumn())) {
                CvWarning(
                    "An error occurred while setting up filters for a trace.  A filter was defined on unknown trace "
                    "column: #%d; skipping.",
                    static_cast<int>(filter.value.GetColumn()));
                continue;
            }
            int rc = CallSetFilter(statement, id, filter);
            if (rc != 0)
                throw CvAppException(
                    CvFormat("Error setting filters for SQL Server 2000 trace: sp_trace_setfilter() returned %d", rc));
        }
    } catch (const CvException&) {
        try {
            Destroy(statement);
        } catch (const CvException& e) {
            CvDebug("Sql80Trace::Create(): While dropping trace (after previous error): %s", e.GetMessage());
        }
        throw;
    }
}

void Sql80Trace::SetStatus(ODBC::Statement& statement, int status) {
    int rc = CallSetStatus(statement, static_cast<int>(m_traceId), status);
    if (rc != 0)
        throw CvAppException(CvFormat(
            "Error changing trace status on SQL Server 2000: sp_trace_setstatus(%d, %d) returned %d",
            static_cast<int>(m_traceId), status, rc));
}

int Sql80Trace::CallCreate(ODBC::Statement& statement, const TraceDefinition& definition, int& traceId) {
    StatementReset reset{statement};
    ODBC::Parameters params(statement);
    SQLINTEGER status = 0, id = 0, options = static_cast<SQLINTEGER>(definition.options);
    SQLLEN statusInd, idInd, optionsInd, fileInd, sizeInd, stopInd;
    BindReturn(params, status, statusInd);
    BindInt(params, 2, id, idInd, SQL_PARAM_INPUT_OUTPUT);
    BindInt(params, 3, options, optionsInd);
    std::u16string file = definition.fileName.value_or(u"").substr(0, 245);
    fileInd = definition.fileName ? static_cast<SQLLEN>(file.size() * sizeof(char16_t)) : SQL_NULL_DATA;
    params.Bind(4, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 245, 0, file.data(),
                static_cast<SQLLEN>(file.size() * sizeof(char16_t)), &fileInd);
    SQLBIGINT size = static_cast<SQLBIGINT>(definition.maxFileSize);
    sizeInd = definition.fileName ? 0 : SQL_NULL_DATA;
    params.Bind(5, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &size, 0, &sizeInd);
    TIMESTAMP_STRUCT stop = definition.stopTime;
    stopInd = definition.hasStopTime ? static_cast<SQLLEN>(sizeof stop) : SQL_NULL_DATA;
    params.Bind(6, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &stop, sizeof stop, &stopInd);
    statement.ExecDirect(u"{? = CALL master..sp_trace_create(?, ?, ?, ?, ?)}");
    Finish(statement);
    traceId = id;
    return status;
}

int Sql80Trace::CallSetEvent(ODBC::Statement& statement, int traceId, int event, int column) {
    StatementReset reset{statement};
    ODBC::Parameters params(statement);
    SQLINTEGER status = 0, id = traceId, ev = event, col = column;
    unsigned char on = 1;
    SQLLEN statusInd, idInd, evInd, colInd, onInd = 0;
    BindReturn(params, status, statusInd);
    BindInt(params, 2, id, idInd);
    BindInt(params, 3, ev, evInd);
    BindInt(params, 4, col, colInd);
    params.Bind(5, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 0, 0, &on, 0, &onInd);
    statement.ExecDirect(u"{? = CALL master..sp_trace_setevent(?, ?, ?, ?)}");
    Finish(statement);
    return status;
}

int Sql80Trace::CallSetFilter(ODBC::Statement& statement, int traceId, const TraceFilter& filter) {
    StatementReset reset{statement};
    ODBC::Parameters params(statement);
    SQLINTEGER status = 0, id = traceId, column = filter.value.GetColumn(), logical = filter.logicalOperator,
               comparison = filter.comparisonOperator;
    SQLLEN statusInd, idInd, columnInd, logicalInd, comparisonInd;
    BindReturn(params, status, statusInd);
    BindInt(params, 2, id, idInd);
    BindInt(params, 3, column, columnInd);
    BindInt(params, 4, logical, logicalInd);
    BindInt(params, 5, comparison, comparisonInd);
    const TraceColumnInfo* info = GetTraceColumnInfo(column);
    TraceValue::Binding binding = filter.value.GetBinding();
    SQLLEN valueInd = binding.ByteLength < 0 ? SQL_NULL_DATA : binding.ByteLength;
    params.Bind(6, SQL_PARAM_INPUT, binding.CType, info->pType->Parameter.SqlType, info->pType->Parameter.ColumnSize,
                info->pType->Parameter.DecimalDigits, const_cast<void*>(binding.Address),
                binding.ByteLength < 0 ? 0 : binding.ByteLength, &valueInd);
    statement.ExecDirect(u"{? = CALL master..sp_trace_setfilter(?, ?, ?, ?, ?)}");
    Finish(statement);
    return status;
}

int Sql80Trace::CallSetStatus(ODBC::Statement& statement, int traceId, int statusValue) {
    return CallWithIntegers(statement, u"{? = CALL master..sp_trace_setstatus(?, ?)}", {traceId, statusValue});
}

namespace {

class Sql80TraceMonitor : public Sql80TraceMonitorBase {
public:
    Sql80TraceMonitor(ODBC::Statement& statement, uint32_t traceId) : m_statement(statement), m_rows(statement) {
        statement.ExecDirect(CvFormat(u"{CALL master..sp_trace_getdata(%d, 0)}", static_cast<int>(traceId)).c_str());
    }
    ~Sql80TraceMonitor() override {
        SQLFreeStmt(m_statement.GetHandle(), SQL_CLOSE);
        SQLFreeStmt(m_statement.GetHandle(), SQL_UNBIND);
    }

protected:
    bool NextField(TraceField& field) override {
        if (!m_rows.Fetch()) return false;
        SQLINTEGER column = 0, length = 0;
        SQLLEN a = 0, b = 0;
        m_rows.GetData(1, SQL_C_SLONG, &column, 0, &a);
        m_rows.GetData(2, SQL_C_SLONG, &length, 0, &b);
        field.columnId = column;
        field.length = length;
        field.bytes.assign(length > 0 ? static_cast<size_t>(length) : 0, '\0');
        SQLLEN indicator = 0;
        m_rows.GetData(3, SQL_C_BINARY, field.bytes.data(), static_cast<SQLLEN>(field.bytes.size()), &indicator);
        field.isNull = indicator == SQL_NULL_DATA;
        if (!field.isNull && indicator >= 0 && static_cast<size_t>(indicator) < field.bytes.size())
            field.bytes.resize(static_cast<size_t>(indicator));
        return true;
    }

private:
    ODBC::Statement& m_statement;
    ODBC::ResultSet m_rows;
};

}  // namespace

std::unique_ptr<ITraceMonitor> Sql80Trace::CreateMonitor(ODBC::Statement& statement) {
    return std::make_unique<Sql80TraceMonitor>(statement, m_traceId);
}

bool Sql80TraceMonitorBase::ReadEvent(TraceEvent& event) {
    TraceField field;
    auto typeOf = [](int column) {
        if (column == kTraceEventBegin) return TRACE_COLTYPE_UINT32;
        const TraceColumnInfo* info = GetTraceColumnInfo(column);
        return info ? info->pType->TypeCode : TRACE_COLTYPE_BLOB;
    };
    // Reads a field and checks it against the column table.
    auto next = [&](TraceField& f) {
        if (!NextField(f)) return false;
        if (f.columnId < 0 || f.columnId > 65535)
            throw CvAppException(CvFormat("Column id %d (0x%08x) does not fit in 16 bits", static_cast<int>(f.columnId),
                                          static_cast<unsigned>(f.columnId)));
        int column = static_cast<int>(f.columnId);
        const TraceColumnInfo* info = GetTraceColumnInfo(column);
        const char* name = info ? info->Name : "unknown";
        if (f.isNull) {
            CvWarning("Sql80TraceMonitor: Unexpected null data in column %d; setting to -1 (or buffer to NULL)", column);
            return true;
        }
        TRACE_COLTYPE type = typeOf(column);
        if (type == TRACE_COLTYPE_UINT32 && f.length != 4)
            throw CvAppException(CvFormat("UINT32 column #%d (%s) contains %u bytes of data; expected 4", column, name,
                                          static_cast<unsigned>(f.length)));
        if (type == TRACE_COLTYPE_UINT64 && f.length != 8)
            throw CvAppException(CvFormat("UINT64 column #%d (%s) contains %u bytes of data; expected 8", column, name,
                                          static_cast<unsigned>(f.length)));
        return true;
    };
    for (;;) {
        if (!next(field)) return false;
        int column = static_cast<int>(field.columnId);
        if (column == 0xFFF2 || column == 0xFFF7 || column == 0xFFFA) continue;
        if (column == 0xFFF9) return false;
        if (column != kTraceEventBegin) {
            CvWarning("Sql80TraceMonitor::ReadEvent():  Field %04x found instead of expected EVENT_BEGIN; skipping",
                      static_cast<unsigned>(column));
            continue;
        }
        uint32_t begin = field.isNull ? 0xFFFFFFFFu : static_cast<uint32_t>(LittleEndian(field.bytes));
        event.Clear(static_cast<WORD>(begin & 0xFFFF));
        unsigned count = begin >> 16;
        for (unsigned i = 0; i < count; ++i) {
            TraceField f;
            if (!next(f)) break;
            int c = static_cast<int>(f.columnId);
            if (c == kTraceEventBegin || c == 0xFFF2)
                throw CvAppException(
                    "Sql80TraceMonitor::ReadEvent():  Unexpected signal field in the middle of an event rowset; "
                    "bailing out");
            TRACE_COLTYPE type = typeOf(c);
            if (type == TRACE_COLTYPE_UINT32) {
                event.AddUInt32(static_cast<WORD>(c), f.isNull ? 0xFFFFFFFFu : static_cast<DWORD>(LittleEndian(f.bytes)));
            } else if (type == TRACE_COLTYPE_UINT64) {
                event.AddUInt64(static_cast<WORD>(c), f.isNull ? ~uint64_t{0} : LittleEndian(f.bytes));
            } else if (!f.isNull) {
                void* buffer = std::malloc(f.bytes.size() + 2);
                if (!buffer) throw CvOutOfMemoryException(__FILE__, __LINE__);
                std::memcpy(buffer, f.bytes.data(), f.bytes.size());
                static_cast<char*>(buffer)[f.bytes.size()] = 0;
                static_cast<char*>(buffer)[f.bytes.size() + 1] = 0;
                event.AddData(static_cast<WORD>(c), GetTraceColumnInfo(c) ? type : TRACE_COLTYPE_BLOB, buffer,
                              static_cast<uint32_t>(f.bytes.size()));
            }
        }
        return true;
    }
}

// ---- SQL Server 7.0 ----

DWORD Sql70Trace::ColumnMask(const std::vector<int>& columns) {
    DWORD mask = GetTraceColumnInfo(TRACE_COL_EVENTCLASS)->Sql70Bit;
    for (int column : columns)
        if (const TraceColumnInfo* info = GetTraceColumnInfo(column)) mask |= info->Sql70Bit;
    return mask;
}

void Sql70Trace::Create(ODBC::Statement& statement, const TraceDefinition& definition) {
    m_columnMask = ColumnMask(definition.columns);
    std::optional<int> handle;
    int status = CallAddQueue(statement, m_columnMask, handle);
    if (status != 0)
        throw CvAppException(
            CvFormat("Error creating trace for SQL Server 7.0:  return code %d from xp_trace_addnewqueue()", status));
    if (!handle) CvAssertFailed("iTraceIdInd != SQL_NULL_DATA", __FILE__, __LINE__);
    m_traceId = static_cast<uint32_t>(*handle);
    try {
        for (int event : definition.events) {
            if (event > kMaxEvent) continue;
            int rc = CallSetEventRequired(statement, *handle, event);
            if (rc != 0)
                throw CvAppException(CvFormat(
                    "Error creating trace for SQL Server 7.0:  return code %d from xp_trace_seteventclassrequired(%d, "
                    "%d, 1)",
                    rc, *handle, event));
        }
    } catch (const CvException&) {
        try {
            CallQueue(statement, u"destroy", *handle);
        } catch (const CvException&) {
            // The queue is gone with its connection at the latest.
        }
        throw;
    }
    Stop(statement);
}

void Sql70Trace::Queue(ODBC::Statement& statement, const char16_t* word) {
    int rc = CallQueue(statement, word, static_cast<int>(m_traceId));
    if (rc != 0)
        throw CvAppException(WideStringToTString(CvFormat(u"Error changing status of SQL Server 7.0 trace:  return code "
                                                          u"%d from xp_trace_%lsqueue(%d)",
                                                          rc, word, static_cast<int>(m_traceId))));
}

int Sql70Trace::CallAddQueue(ODBC::Statement& statement, DWORD columnMask, std::optional<int>& handle) {
    StatementReset reset{statement};
    ODBC::Parameters params(statement);
    SQLINTEGER status = 0, mask = static_cast<SQLINTEGER>(columnMask), queue = 0;
    SQLLEN statusInd, maskInd, queueInd;
    BindReturn(params, status, statusInd);
    BindInt(params, 2, mask, maskInd);
    BindInt(params, 3, queue, queueInd, SQL_PARAM_OUTPUT);
    statement.ExecDirect(u"{? = CALL master..xp_trace_addnewqueue(1000, 10, 95, 90, ?, ?)}");
    Finish(statement);
    if (queueInd != SQL_NULL_DATA) handle = queue;
    return status;
}

int Sql70Trace::CallSetEventRequired(ODBC::Statement& statement, int handle, int event) {
    return CallWithIntegers(statement, u"{? = CALL master..xp_trace_seteventclassrequired(?, ?, 1)}", {handle, event});
}

int Sql70Trace::CallQueue(ODBC::Statement& statement, const char16_t* word, int handle) {
    return CallWithIntegers(statement, CvFormat(u"{? = CALL master..xp_trace_%lsqueue(?)}", word), {handle});
}

namespace {

// The columns of a 7.0 event row, in the order the queue returns them.
const WORD kSql70ColumnOrder[] = {21, 25, 26, 1, 2, 20, 3, 22, 24, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};

class Sql70TraceMonitor : public ITraceMonitor {
public:
    Sql70TraceMonitor(ODBC::Statement& statement, uint32_t handle, DWORD mask)
        : m_statement(statement), m_rows(statement), m_mask(mask) {
        SQLINTEGER queue = static_cast<SQLINTEGER>(handle);
        m_handle = queue;
        ODBC::Parameters params(statement);
        SQLLEN indicator = 0;
        params.Bind(1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &m_handle, 0, &indicator);
        statement.ExecDirect(u"{CALL master..xp_trace_getevents(?, 1, 1)}");
    }
    ~Sql70TraceMonitor() override {
        SQLFreeStmt(m_statement.GetHandle(), SQL_CLOSE);
        SQLFreeStmt(m_statement.GetHandle(), SQL_RESET_PARAMS);
    }

    bool ReadEvent(TraceEvent& event) override {
        SQLINTEGER eventClass = 0;
        SQLLEN indicator = SQL_NULL_DATA;
        do {
            if (!m_rows.Fetch()) return false;
            m_rows.GetData(1, SQL_C_SLONG, &eventClass, 0, &indicator);
        } while (indicator == SQL_NULL_DATA);
        event.Clear(static_cast<WORD>(eventClass));
        SQLUSMALLINT result = 2;
        for (WORD column : kSql70ColumnOrder) {
            const TraceColumnInfo* info = GetTraceColumnInfo(column);
            if (!info || !(m_mask & info->Sql70Bit)) continue;
            SQLUSMALLINT at = result++;
            switch (info->pType->TypeCode) {
                case TRACE_COLTYPE_UINT32: {
                    SQLUINTEGER v = 0;
                    m_rows.GetData(at, SQL_C_ULONG, &v, 0, &indicator);
                    if (indicator != SQL_NULL_DATA) event.AddUInt32(column, v);
                    break;
                }
                case TRACE_COLTYPE_TIMESTAMP: {
                    TIMESTAMP_STRUCT t{};
                    m_rows.GetData(at, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &indicator);
                    if (indicator != SQL_NULL_DATA) event.AddTimestamp(column, t);
                    break;
                }
                case TRACE_COLTYPE_UINT64: {
                    CvWarning("Untested 64-bit code in Sql70TraceMonitor::ReadNativeEvent()");
                    unsigned char bytes[8] = {};
                    m_rows.GetData(at, SQL_C_BINARY, bytes, sizeof bytes, &indicator);
                    if (indicator != SQL_NULL_DATA) {
                        uint64_t v = 0;
                        std::memcpy(&v, bytes, sizeof v);
                        event.AddUInt64(column, v);
                    }
                    break;
                }
                case TRACE_COLTYPE_WSTRING: {
                    char16_t text[4097] = {};
                    m_rows.GetData(at, SQL_C_WCHAR, text, sizeof text, &indicator);
                    if (indicator != SQL_NULL_DATA) event.AddWString(column, text);
                    break;
                }
                default: {
                    std::string bytes(8192, '\0');
                    m_rows.GetData(at, SQL_C_BINARY, bytes.data(), static_cast<SQLLEN>(bytes.size()), &indicator);
                    if (indicator == SQL_NULL_DATA) break;
                    size_t n = indicator < 0 || indicator > 8192 ? 8192 : static_cast<size_t>(indicator);
                    void* buffer = std::malloc(n + 2);
                    if (!buffer) throw CvOutOfMemoryException(__FILE__, __LINE__);
                    std::memcpy(buffer, bytes.data(), n);
                    static_cast<char*>(buffer)[n] = 0;
                    static_cast<char*>(buffer)[n + 1] = 0;
                    event.AddData(column, TRACE_COLTYPE_BLOB, buffer, static_cast<uint32_t>(n));
                    break;
                }
            }
        }
        NormalizeSql70Event(event);
        return true;
    }

private:
    ODBC::Statement& m_statement;
    ODBC::ResultSet m_rows;
    DWORD m_mask;
    SQLINTEGER m_handle = 0;
};

}  // namespace

std::unique_ptr<ITraceMonitor> Sql70Trace::CreateMonitor(ODBC::Statement& statement) {
    return std::make_unique<Sql70TraceMonitor>(statement, m_traceId, m_columnMask);
}

void NormalizeSql70Event(TraceEvent& event) {
    constexpr WORD kObjectType = 28;
    WORD cls = event.GetEventClass();
    if (cls == 46 || cls == 47) {
        static const struct {
            DWORD from, to;
        } kObjectTypes[] = {{0, 1}, {1, 2}, {8272, 8}, {8277, 17}, {8278, 18}, {8280, 19}, {18002, 8}, {21076, 13}};
        if (event.Find(TRACE_COL_EVENTSUBCLASS)) {
            DWORD sub = event.GetEventSubClass();
            for (const auto& m : kObjectTypes)
                if (m.from == sub) {
                    event.AddUInt32(kObjectType, m.to);
                    break;
                }
        }
        if (event.Find(TRACE_COL_TEXTDATA)) {
            std::u16string name = event.GetWString(TRACE_COL_TEXTDATA);
            event.AddWString(TRACE_COL_OBJECTNAME, name);
            const TraceColumnValue* type = event.Find(kObjectType);
            if (type && type->IntegerLow == 2) event.AddWString(TRACE_COL_DATABASENAME, name);
            event.Remove(TRACE_COL_TEXTDATA);
        }
    }
    constexpr WORD kNtDomainName = 7;
    if (!event.Find(TRACE_COL_LOGINNAME) && event.Find(TRACE_COL_NTUSERNAME) && event.Find(kNtDomainName))
        event.AddWString(TRACE_COL_LOGINNAME,
                         event.GetWString(kNtDomainName) + u"\\" + event.GetWString(TRACE_COL_NTUSERNAME));
}

}  // namespace CvS2
