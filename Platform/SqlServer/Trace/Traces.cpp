#include "Traces.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace SqlStandin {
namespace Trace {

namespace {

// SQL Server's compare of two integers or two texts by operator; false for
// an operator the type does not take.
bool Compare(const TraceValue& have, const TraceValue& want, int32_t comparison) {
    if (have.type == ColumnType::Text) {
        switch (comparison) {
        case kEqual: return EqualNoCase(have.bytes, want.bytes);
        case kNotEqual: return !EqualNoCase(have.bytes, want.bytes);
        case kLike: return Like(have.bytes, want.bytes);
        case kNotLike: return !Like(have.bytes, want.bytes);
        default: return false;
        }
    }
    if (have.type == ColumnType::Time) {
        int c = CompareTime(have.time, want.time);
        switch (comparison) {
        case kEqual: return c == 0;
        case kNotEqual: return c != 0;
        case kGreater: return c > 0;
        case kLess: return c < 0;
        case kGreaterEqual: return c >= 0;
        case kLessEqual: return c <= 0;
        default: return false;
        }
    }
    if (have.type == ColumnType::Bytes) {
        switch (comparison) {
        case kEqual: return have.bytes == want.bytes;
        case kNotEqual: return have.bytes != want.bytes;
        default: return false;
        }
    }
    // Int columns compare as SQL Server's int; BigInt as bigint.
    int64_t a = have.integer, b = want.integer;
    if (have.type == ColumnType::Int) {
        a = static_cast<int32_t>(static_cast<uint32_t>(a));
        b = static_cast<int32_t>(static_cast<uint32_t>(b));
    }
    switch (comparison) {
    case kEqual: return a == b;
    case kNotEqual: return a != b;
    case kGreater: return a > b;
    case kLess: return a < b;
    case kGreaterEqual: return a >= b;
    case kLessEqual: return a <= b;
    default: return false;
    }
}

// Milliseconds since 1970 of a local time; a time far ahead stays far
// ahead (no clock type overflows on SQL Server's year 9999).
int64_t ToMillis(const TraceTime& t) {
    tm when{};
    when.tm_year = t.year - 1900;
    when.tm_mon = t.month - 1;
    when.tm_mday = t.day;
    when.tm_hour = t.hour;
    when.tm_min = t.minute;
    when.tm_sec = t.second;
    when.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&when)) * 1000 + t.milliseconds;
}

int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TraceEvent ClientEvent(uint16_t eventClass, const ClientContext& client) {
    TraceEvent e;
    e.eventClass = eventClass;
    e.SetInt(Col::EventClass, eventClass);
    e.SetInt(Col::SPID, client.spid);
    e.SetTime(Col::StartTime, Now());
    if (!client.login.empty()) e.SetText(Col::SQLSecurityLoginName, client.login);
    if (!client.ntUser.empty()) e.SetText(Col::NTUserName, client.ntUser);
    if (!client.ntDomain.empty()) e.SetText(Col::NTDomainName, client.ntDomain);
    if (!client.host.empty()) e.SetText(Col::ClientHostName, client.host);
    e.SetText(Col::ApplicationName, client.application);
    if (client.clientProcessId) e.SetInt(Col::ClientProcessID, client.clientProcessId);
    if (!client.serverName.empty()) e.SetText(Col::ServerName, client.serverName);
    if (!client.loginSid.empty()) e.SetBytes(Col::LoginSID, client.loginSid);
    return e;
}

TraceServer& TraceServer::For(const std::string& instanceDir) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<TraceServer>> servers;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<TraceServer>& s = servers[instanceDir];
    if (!s) s.reset(new TraceServer());
    return *s;
}

TraceServer::~TraceServer() {
    Shutdown();
    if (m_stopTimes.joinable()) m_stopTimes.join();
}

bool TraceServer::Wants(uint16_t eventClass) const {
    if (!AnyRunning()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [id, t] : m_traces)
        if (t->running && t->events.count(eventClass)) return true;
    return false;
}

void TraceServer::CountRunning() {
    int n = 0;
    for (const auto& [id, t] : m_traces) n += t->running;
    m_running.store(n, std::memory_order_relaxed);
}

int32_t TraceServer::Create(int32_t options, const std::optional<std::string>& file,
                            const std::optional<int64_t>& maxMb, const std::optional<TraceTime>& stopTime,
                            const std::string& serverName, int32_t& traceId) {
    traceId = 0;
    if (options & ~(kOptionRowset | kOptionFileRollover | kOptionShutdownOnError)) return Rc::BadOptions;
    const bool rowset = (options & kOptionRowset) != 0;
    // A rowset trace has no file; a file trace needs one; rollover is for
    // files alone.
    if (rowset && file) return Rc::BadOptions;
    if (!rowset && (!file || file->empty())) return Rc::BadParameters;
    if (rowset && (options & kOptionFileRollover)) return Rc::BadOptions;
    if (maxMb && *maxMb < 1) return Rc::BadParameters;
    if (stopTime && ToMillis(*stopTime) <= NowMillis()) return Rc::BadStopTime;
    auto t = std::make_unique<TraceState>();
    t->options = options;
    t->stopTime = stopTime;
    if (!rowset) {
        t->maxMb = maxMb ? *maxMb : kDefaultMaxFileMb;
        t->fileBase = *file;
        t->file = std::make_unique<TraceFile>(*file, static_cast<uint64_t>(*t->maxMb) * 1024 * 1024,
                                              (options & kOptionFileRollover) != 0, options, serverName);
        std::string err;
        if (!t->file->Open(err)) return Rc::FileNotCreated;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutDown) return Rc::Unknown;
    t->id = m_nextId++;
    traceId = t->id;
    m_traces[t->id] = std::move(t);
    if (stopTime && !m_stopTimes.joinable()) m_stopTimes = std::thread([this] { StopTimesLoop(); });
    m_changed.notify_all();
    return Rc::Ok;
}

int32_t TraceServer::SetEvent(int32_t traceId, int32_t eventClass, int32_t column, bool on, bool whileRunning) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_traces.find(traceId);
    if (it == m_traces.end()) return Rc::BadHandle;
    TraceState& t = *it->second;
    if (t.running && !whileRunning) return Rc::TraceRunning;
    if (eventClass < kMinEvent || eventClass > kMaxEvent) return Rc::BadEvent;
    if (column < 1 || column > kMaxColumn) return Rc::BadColumn;
    const uint16_t e = static_cast<uint16_t>(eventClass), c = static_cast<uint16_t>(column);
    if (on) {
        t.events[e].insert(c);
    } else if (auto ev = t.events.find(e); ev != t.events.end()) {
        ev->second.erase(c);
        if (ev->second.empty()) t.events.erase(ev);
    }
    return Rc::Ok;
}

int32_t TraceServer::SetFilter(int32_t traceId, int32_t column, int32_t logical, int32_t comparison,
                               const FilterArgument& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_traces.find(traceId);
    if (it == m_traces.end()) return Rc::BadHandle;
    TraceState& t = *it->second;
    if (t.running) return Rc::TraceRunning;
    if (column < 1 || column > kMaxColumn) return Rc::BadColumn;
    const ColumnType type = TypeOf(static_cast<uint16_t>(column));
    if (column == Col::EventClass || type == ColumnType::Bytes) return Rc::ColumnNotFilterable;
    if (logical != kLogicalAnd && logical != kLogicalOr) return Rc::BadLogical;
    if (comparison < kEqual || comparison > kNotLike) return Rc::BadComparison;
    const bool text = type == ColumnType::Text;
    // Texts take =, <>, LIKE and NOT LIKE; numbers and times the orderings.
    if (text != (comparison == kLike || comparison == kNotLike) && !(text && comparison <= kNotEqual))
        return Rc::BadComparison;
    TraceFilter f;
    f.column = static_cast<uint16_t>(column);
    f.logical = logical;
    f.comparison = comparison;
    if (value.kind != FilterArgument::Kind::Null) {
        TraceValue v;
        v.type = type;
        if (text) {
            if (value.kind != FilterArgument::Kind::Text) return Rc::BadParameters;
            v.bytes = value.text;
        } else if (type == ColumnType::Time) {
            if (value.kind != FilterArgument::Kind::Text || !ParseTime(value.text, v.time)) return Rc::BadParameters;
        } else if (value.kind == FilterArgument::Kind::Integer) {
            v.integer = value.integer;
        } else {
            return Rc::BadParameters;
        }
        f.value = v;
    }
    t.filters.push_back(std::move(f));
    return Rc::Ok;
}

int32_t TraceServer::SetStatus(int32_t traceId, int32_t status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_traces.find(traceId);
    if (it == m_traces.end()) return Rc::BadHandle;
    TraceState& t = *it->second;
    switch (status) {
    case kStatusStart:
        if (t.running) return Rc::Ok;
        if (t.events.empty()) return Rc::Unknown;  // nothing to trace
        if (t.file) {
            std::string err;
            if (!t.file->Resume(err)) return Rc::FileNotCreated;
        }
        t.running = true;
        break;
    case kStatusStop: StopLocked(t); break;
    case kStatusClose: CloseLocked(traceId); break;
    default: return Rc::BadStatus;
    }
    CountRunning();
    m_changed.notify_all();
    return Rc::Ok;
}

void TraceServer::StopLocked(TraceState& t) {
    if (!t.running) return;
    t.running = false;
    if (t.file) {
        std::string err;
        t.file->Stop(err);
    }
    RowsetItem end;
    end.stopped = true;
    if (t.options & kOptionRowset) t.rowset.push_back(std::move(end));
}

void TraceServer::CloseLocked(int32_t traceId) {
    auto it = m_traces.find(traceId);
    if (it == m_traces.end()) return;
    StopLocked(*it->second);
    if (it->second->file) it->second->file->Close();
    m_traces.erase(it);
}

void TraceServer::SetQueueMask(int32_t traceId, uint32_t mask) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_traces.find(traceId);
    if (it != m_traces.end()) it->second->queueMask = mask;
}

uint32_t TraceServer::QueueMask(int32_t traceId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_traces.find(traceId);
    return it == m_traces.end() ? 0 : it->second->queueMask;
}

bool TraceServer::Exists(int32_t traceId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_traces.count(traceId) != 0;
}

bool TraceServer::IsRunning(int32_t traceId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_traces.find(traceId);
    return it != m_traces.end() && it->second->running;
}

std::vector<TraceInfoRow> TraceServer::Info(int32_t traceId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<TraceInfoRow> rows;
    auto Row = [](int32_t id, int32_t property) {
        TraceInfoRow row;
        row.traceId = id;
        row.property = property;
        return row;
    };
    for (const auto& [id, t] : m_traces) {
        if (traceId != 0 && id != traceId) continue;
        TraceInfoRow r;
        r.traceId = id;
        r.property = Property::Options;
        r.kind = TraceInfoRow::Kind::Integer;
        r.integer = t->options;
        rows.push_back(r);
        r = Row(id, Property::FileName);
        if (t->file) {
            r.kind = TraceInfoRow::Kind::Text;
            r.text = t->file->CurrentBase();
        }
        rows.push_back(r);
        r = Row(id, Property::MaxSize);
        if (t->maxMb) {
            r.kind = TraceInfoRow::Kind::BigInt;
            r.integer = *t->maxMb;
        }
        rows.push_back(r);
        r = Row(id, Property::StopTime);
        if (t->stopTime) {
            r.kind = TraceInfoRow::Kind::Time;
            r.time = *t->stopTime;
        }
        rows.push_back(r);
        r = Row(id, Property::Status);
        r.kind = TraceInfoRow::Kind::Integer;
        r.integer = t->running ? 1 : 0;
        rows.push_back(r);
    }
    return rows;
}

bool TraceServer::Passes(const TraceState& t, const TraceEvent& event) const {
    // Filters on one column combine by their logical operators, in the
    // order they were set; filters on different columns must all hold. An
    // event without the column is not filtered by it (unless the filter
    // asks for a value to be there: <> NULL).
    std::map<uint16_t, bool> byColumn;
    for (const TraceFilter& f : t.filters) {
        const TraceValue* have = event.Find(f.column);
        bool holds;
        if (!f.value) holds = f.comparison == kNotEqual || f.comparison == kNotLike ? have != nullptr : have == nullptr;
        else holds = !have || Compare(*have, *f.value, f.comparison);
        auto [it, first] = byColumn.emplace(f.column, holds);
        if (!first) it->second = f.logical == kLogicalOr ? (it->second || holds) : (it->second && holds);
    }
    for (const auto& [column, holds] : byColumn)
        if (!holds) return false;
    return true;
}

void TraceServer::Raise(const TraceEvent& event) {
    if (!AnyRunning()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<int32_t> full;
    bool grew = false;
    for (auto& [id, t] : m_traces) {
        if (!t->running) continue;
        auto selected = t->events.find(event.eventClass);
        if (selected == t->events.end() || !Passes(*t, event)) continue;
        TraceEvent out;
        out.eventClass = event.eventClass;
        for (uint16_t column : selected->second)
            if (const TraceValue* v = event.Find(column)) out.columns[column] = *v;
        if (t->file) {
            std::string err;
            // A file trace without rollover ends at its maximum size: its
            // file is left as it is and the trace goes away.
            if (!t->file->Write(out, err)) full.push_back(id);
        } else {
            t->rowset.push_back(RowsetItem{false, std::move(out)});
            grew = true;
        }
    }
    for (int32_t id : full) {
        auto it = m_traces.find(id);
        it->second->running = false;
        it->second->file->Close();
        m_traces.erase(it);
    }
    if (!full.empty()) CountRunning();
    if (grew || !full.empty()) m_changed.notify_all();
}

bool TraceServer::OpenReader(int32_t traceId, Reader& reader) {
    reader.Done();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_traces.find(traceId);
    if (m_shutDown || it == m_traces.end() || !(it->second->options & kOptionRowset)) return false;
    reader.m_server = this;
    reader.m_traceId = traceId;
    ++m_readers;
    return true;
}

void TraceServer::Reader::Done() {
    if (!m_server) return;
    {
        std::lock_guard<std::mutex> lock(m_server->m_mutex);
        --m_server->m_readers;
    }
    m_server->m_changed.notify_all();
    m_server = nullptr;
}

bool TraceServer::Reader::Next(RowsetItem& item, const std::atomic<bool>& cancelled) {
    return Next(item, std::function<bool()>([&] { return cancelled.load(); }));
}

bool TraceServer::Reader::TryNext(RowsetItem& item) {
    if (!m_server) return false;
    std::lock_guard<std::mutex> lock(m_server->m_mutex);
    auto it = m_server->m_traces.find(m_traceId);
    if (it == m_server->m_traces.end() || it->second->rowset.empty()) return false;
    item = std::move(it->second->rowset.front());
    it->second->rowset.pop_front();
    return true;
}

bool TraceServer::Reader::Next(RowsetItem& item, const std::function<bool()>& interrupted) {
    if (!m_server) {
        item = RowsetItem{true, {}};
        return true;
    }
    TraceServer& s = *m_server;
    std::unique_lock<std::mutex> lock(s.m_mutex);
    for (;;) {
        auto it = s.m_traces.find(m_traceId);
        if (s.m_shutDown || it == s.m_traces.end()) {
            // Closed (or the server ends): the rowset ends.
            item = RowsetItem{true, {}};
            return true;
        }
        if (!it->second->rowset.empty()) {
            item = std::move(it->second->rowset.front());
            it->second->rowset.pop_front();
            return true;
        }
        lock.unlock();
        if (interrupted()) return false;
        lock.lock();
        s.m_changed.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void TraceServer::Shutdown() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_shutDown = true;
    for (auto& [id, t] : m_traces) StopLocked(*t);
    m_traces.clear();
    CountRunning();
    m_changed.notify_all();
    // The readers of rowsets give their clients the end of the rows before
    // the connections go, as long as they are quick about it.
    m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_readers == 0; });
}

void TraceServer::StopTimesLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_shutDown) {
        const int64_t now = NowMillis();
        int64_t wait = 1000;
        std::vector<int32_t> due;
        for (auto& [id, t] : m_traces) {
            if (!t->stopTime) continue;
            const int64_t at = ToMillis(*t->stopTime);
            if (at <= now) due.push_back(id);
            else wait = std::min(wait, at - now);
        }
        // At its stop time a trace stops and is closed, its file whole.
        for (int32_t id : due) CloseLocked(id);
        if (!due.empty()) {
            CountRunning();
            m_changed.notify_all();
        }
        m_changed.wait_for(lock, std::chrono::milliseconds(wait));
    }
}

}  // namespace Trace
}  // namespace SqlStandin
