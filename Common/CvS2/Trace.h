// Server-side traces of SQL Server 7.0 (event queues run by extended
// procedures) and SQL Server 2000 (traces run by system procedures) behind
// one interface: create, start, stop, destroy, and a monitor that reads the
// events of a trace whose rows come back to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CvTypes.h"
#include "SqlTypes.h"
#include "TraceEvent.h"

namespace ODBC {
class Statement;
}

namespace CvS2 {

struct TraceFilter {
    TraceValue value;         // the column and the value compared with
    int logicalOperator = 0;  // 0 AND, 1 OR
    int comparisonOperator = 0;
};

struct TraceDefinition {
    uint32_t options = 0;
    std::optional<std::u16string> fileName;  // without ".trc"; none: the rows are read back
    uint64_t maxFileSize = 0;                // megabytes, with a file name only
    bool hasStopTime = false;
    TIMESTAMP_STRUCT stopTime{};
    std::vector<int> events;
    std::vector<int> columns;
    std::vector<TraceFilter> filters;
};

enum ServerVersionKind { kNotSqlServer = 0, kSqlServer2000 = 1, kSqlServer70 = 2, kOtherSqlServer = 3 };

class ITraceMonitor {
public:
    virtual ~ITraceMonitor() = default;
    // The next event of the trace; false once the trace has ended.
    virtual bool ReadEvent(TraceEvent& event) = 0;
};

class ITrace {
public:
    virtual ~ITrace() = default;
    // 1 SQL Server 2000, 2 SQL Server 7.0.
    virtual int GetServerKind() const = 0;
    virtual uint32_t GetTraceId() const = 0;
    virtual void SetTraceId(uint32_t id) = 0;
    // Creates the trace, stopped, with its events and filters; a trace that
    // could not be set up completely is dropped.
    virtual void Create(ODBC::Statement& statement, const TraceDefinition& definition) = 0;
    virtual void Destroy(ODBC::Statement& statement) = 0;
    virtual void Start(ODBC::Statement& statement) = 0;
    virtual void Stop(ODBC::Statement& statement) = 0;
    virtual std::unique_ptr<ITraceMonitor> CreateMonitor(ODBC::Statement& statement) = 0;
};

// The kind of a @@VERSION text.
ServerVersionKind ServerVersionKindOf(const std::string& versionText);
// SELECT @@VERSION on the statement; kNotSqlServer when the query fails.
ServerVersionKind GetServerVersionKind(ODBC::Statement& statement);
// A trace object for the server's version; CvAppException for a server
// that is neither (or not 2000 when 2000 is required).
std::unique_ptr<ITrace> CreateTraceObject(ODBC::Statement& statement, bool requireSql2000);
std::unique_ptr<ITrace> CreateTraceObjectForKind(ServerVersionKind kind, bool requireSql2000);

// SQL Server 2000. The server calls are virtual so that a test can stand in
// for a server that lacks them; each returns the procedure's status.
class Sql80Trace : public ITrace {
public:
    int GetServerKind() const override { return kSqlServer2000; }
    uint32_t GetTraceId() const override { return m_traceId; }
    void SetTraceId(uint32_t id) override { m_traceId = id; }
    void Create(ODBC::Statement& statement, const TraceDefinition& definition) override;
    void Destroy(ODBC::Statement& statement) override { SetStatus(statement, 2); }
    void Start(ODBC::Statement& statement) override { SetStatus(statement, 1); }
    void Stop(ODBC::Statement& statement) override { SetStatus(statement, 0); }
    std::unique_ptr<ITraceMonitor> CreateMonitor(ODBC::Statement& statement) override;

protected:
    virtual int CallCreate(ODBC::Statement& statement, const TraceDefinition& definition, int& traceId);
    virtual int CallSetEvent(ODBC::Statement& statement, int traceId, int event, int column);
    virtual int CallSetFilter(ODBC::Statement& statement, int traceId, const TraceFilter& filter);
    virtual int CallSetStatus(ODBC::Statement& statement, int traceId, int status);

private:
    void SetStatus(ODBC::Statement& statement, int status);
    uint32_t m_traceId = 0;
};

// SQL Server 7.0: an event queue; file name, size, stop time, options and
// filters of the definition are not used.
class Sql70Trace : public ITrace {
public:
    static constexpr int kMaxEvent = 86;

    int GetServerKind() const override { return kSqlServer70; }
    uint32_t GetTraceId() const override { return m_traceId; }
    void SetTraceId(uint32_t id) override { m_traceId = id; }
    void Create(ODBC::Statement& statement, const TraceDefinition& definition) override;
    void Destroy(ODBC::Statement& statement) override { Queue(statement, u"destroy"); }
    void Start(ODBC::Statement& statement) override { Queue(statement, u"restart"); }
    void Stop(ODBC::Statement& statement) override { Queue(statement, u"pause"); }
    std::unique_ptr<ITraceMonitor> CreateMonitor(ODBC::Statement& statement) override;
    DWORD GetColumnMask() const { return m_columnMask; }

    // The 7.0 mask of the definition's columns, with the event class's bit.
    static DWORD ColumnMask(const std::vector<int>& columns);

protected:
    // The queue handle, or nothing for a null handle.
    virtual int CallAddQueue(ODBC::Statement& statement, DWORD columnMask, std::optional<int>& handle);
    virtual int CallSetEventRequired(ODBC::Statement& statement, int handle, int event);
    virtual int CallQueue(ODBC::Statement& statement, const char16_t* word, int handle);

private:
    void Queue(ODBC::Statement& statement, const char16_t* word);
    uint32_t m_traceId = 0;
    DWORD m_columnMask = 0;
};

// One field of a SQL Server 2000 trace rowset.
struct TraceField {
    int64_t columnId = 0;
    int64_t length = 0;  // the data length the row gives
    bool isNull = false;
    std::string bytes;   // the data; integers little-endian
};

constexpr int kTraceEventBegin = 0xFFF6;

// Reads sp_trace_getdata's rows as events. The rows come from NextField,
// which the ODBC monitor fetches and a test may script.
class Sql80TraceMonitorBase : public ITraceMonitor {
public:
    bool ReadEvent(TraceEvent& event) override;

protected:
    // The next field; false at the end of the rows.
    virtual bool NextField(TraceField& field) = 0;
};

// SQL Server 7.0's object events in the form of 2000 (object type, name,
// database name) and a login name made of the Windows domain and user.
void NormalizeSql70Event(TraceEvent& event);

}  // namespace CvS2
