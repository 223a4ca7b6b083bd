// The server-side traces of one instance: their definitions (events,
// columns, filters), their status, and the delivery of the events the
// server raises to every running trace that selects them, into its file
// (TraceFile.h) or into its rowset for sp_trace_getdata.
//
// One TraceServer per instance directory, shared by every session of the
// process; all its state is guarded by m_mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TraceEvent.h"
#include "TraceFile.h"

namespace SqlStandin {
namespace Trace {

// Who raised an event: the columns every event of a connection carries.
struct ClientContext {
    int32_t spid = 0;
    std::string login;     // SQLSecurityLoginName
    std::string ntUser;    // integrated security only
    std::string ntDomain;
    std::string host;      // the client's WSID
    std::string application;
    int32_t clientProcessId = 0;
    std::string serverName;
    std::string loginSid;  // bytes
};
// The event of class `eventClass` with the connection's columns and the
// start time filled.
TraceEvent ClientEvent(uint16_t eventClass, const ClientContext& client);

struct TraceFilter {
    uint16_t column = 0;
    int32_t logical = kLogicalAnd;
    int32_t comparison = kEqual;
    std::optional<TraceValue> value;  // none: NULL
};

// A filter value as sp_trace_setfilter takes it: an integer, a text or NULL.
struct FilterArgument {
    enum class Kind { Null, Integer, Text } kind = Kind::Null;
    int64_t integer = 0;
    std::string text;
};

// One row of fn_trace_getinfo.
struct TraceInfoRow {
    int32_t traceId = 0;
    int32_t property = 0;
    enum class Kind { Null, Integer, BigInt, Text, Time } kind = Kind::Null;
    int64_t integer = 0;
    std::string text;
    TraceTime time;
};

// What a rowset reader takes from a trace: events, or the end.
struct RowsetItem {
    bool stopped = false;  // the trace stopped or was closed: the rowset ends
    TraceEvent event;
};

class TraceServer {
public:
    // The traces of the instance at `instanceDir` (made on first use).
    static TraceServer& For(const std::string& instanceDir);
    ~TraceServer();

    // True while at least one trace runs: the hooks' cheap test before they
    // build an event.
    bool AnyRunning() const { return m_running.load(std::memory_order_relaxed) > 0; }
    // True while a running trace selects the event class.
    bool Wants(uint16_t eventClass) const;

    // The trace procedures; each answers SQL Server 2000's return code.
    // `file` without ".trc"; `maxMb` and `stopTime` as given (none: NULL).
    int32_t Create(int32_t options, const std::optional<std::string>& file, const std::optional<int64_t>& maxMb,
                   const std::optional<TraceTime>& stopTime, const std::string& serverName, int32_t& traceId);
    // `whileRunning`: SQL Server 7.0's queues take event classes while
    // they run.
    int32_t SetEvent(int32_t traceId, int32_t eventClass, int32_t column, bool on, bool whileRunning = false);
    int32_t SetFilter(int32_t traceId, int32_t column, int32_t logical, int32_t comparison,
                      const FilterArgument& value);
    int32_t SetStatus(int32_t traceId, int32_t status);
    // SQL Server 7.0's column mask of a queue (a rowset trace), 0 for a
    // trace of 2000's procedures.
    void SetQueueMask(int32_t traceId, uint32_t mask);
    uint32_t QueueMask(int32_t traceId) const;
    // The trace exists / runs.
    bool Exists(int32_t traceId) const;
    bool IsRunning(int32_t traceId) const;
    // fn_trace_getinfo: the rows of one trace, or of every trace for 0.
    std::vector<TraceInfoRow> Info(int32_t traceId) const;

    // Hands the event to every running trace that selects its class and
    // whose filters it passes, with the columns the trace selects.
    void Raise(const TraceEvent& event);

    // The rowset of trace `traceId`: Next waits for the next item until the
    // trace ends, `cancelled` turns true (checked every wait) or the server
    // shuts down. False when the trace is no rowset trace.
    class Reader {
    public:
        Reader() = default;
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        ~Reader() { Done(); }
        // The next item; false when the wait ended by `cancelled` (or by
        // `interrupted`, asked every tenth of a second while it waits).
        bool Next(RowsetItem& item, const std::atomic<bool>& cancelled);
        bool Next(RowsetItem& item, const std::function<bool()>& interrupted);
        // The next item if one is there now.
        bool TryNext(RowsetItem& item);
        // The reader has given its last item away (the server's shutdown
        // waits for every reader to be done).
        void Done();
        bool Open() const { return m_server != nullptr; }
        int32_t TraceId() const { return m_traceId; }

    private:
        friend class TraceServer;
        TraceServer* m_server = nullptr;
        int32_t m_traceId = 0;
    };
    bool OpenReader(int32_t traceId, Reader& reader);
    // Ends every trace and wakes every rowset reader (the server shuts down).
    void Shutdown();

private:
    struct TraceState {
        int32_t id = 0;
        int32_t options = 0;
        bool running = false;
        std::optional<int64_t> maxMb;
        std::optional<TraceTime> stopTime;
        std::string fileBase;
        std::unique_ptr<TraceFile> file;  // none for a rowset trace
        std::map<uint16_t, std::set<uint16_t>> events;  // class -> columns
        std::vector<TraceFilter> filters;
        std::deque<RowsetItem> rowset;  // events not yet read by sp_trace_getdata
        bool readerOpen = false;
        uint32_t queueMask = 0;
    };
    TraceServer() = default;
    bool Passes(const TraceState& t, const TraceEvent& event) const;
    void StopLocked(TraceState& t);
    void CloseLocked(int32_t traceId);
    void CountRunning();
    void StopTimesLoop();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;  // a rowset grew, a trace stopped, a stop time came
    std::map<int32_t, std::unique_ptr<TraceState>> m_traces;  // guarded by m_mutex
    int32_t m_nextId = 1;                                      // guarded by m_mutex
    bool m_shutDown = false;                                   // guarded by m_mutex
    int m_readers = 0;                                         // open readers, guarded by m_mutex
    std::atomic<int> m_running{0};
    std::thread m_stopTimes;  // closes traces at their stop times
};

}  // namespace Trace
}  // namespace SqlStandin
