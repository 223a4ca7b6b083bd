#include "TraceFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Bytes.h"

namespace SqlStandin {
namespace Trace {

namespace {

// Columns that the repeated-columns record may stand for: those that stay
// the same from one event of a connection to the next.
bool Repeatable(uint16_t id) {
    switch (id) {
    case Col::NTUserName:
    case Col::NTDomainName:
    case Col::ClientHostName:
    case Col::ClientProcessID:
    case Col::ApplicationName:
    case Col::SQLSecurityLoginName:
    case Col::ServerName:
    case Col::DatabaseID:
    case Col::DatabaseName:
    case Col::LoginSID: return true;
    default: return false;
    }
}

std::string Header(int32_t options, const std::string& serverName) {
    std::string h(kHeaderBytes, '\0');
    Standin::PutU16(h.data(), kUnicodeMarker);
    Standin::PutU32(h.data() + kStreamOffsetAt, static_cast<uint32_t>(kHeaderBytes));
    std::string provider = Utf8ToUtf16Le("Microsoft SQL Server");
    std::memcpy(h.data() + kProviderNameAt, provider.data(), std::min(provider.size(), kNameBytes - 2));
    h[kMajorVersionAt] = static_cast<char>(kMajorVersion);
    h[kMinorVersionAt] = 0;
    Standin::PutU16(h.data() + kBuildAt, kBuild);
    Standin::PutU32(h.data() + kOptionsAt, static_cast<uint32_t>(options));
    std::string server = Utf8ToUtf16Le(serverName);
    std::memcpy(h.data() + kServerNameAt, server.data(), std::min(server.size(), kNameBytes - 2));
    return h;
}

}  // namespace

std::string ColumnRecord(uint16_t id, const std::string& data) {
    std::string r;
    r.resize(data.size() < kLongLength ? kRecordHeadBytes : kLongRecordHeadBytes);
    Standin::PutU16(r.data(), id);
    if (data.size() < kLongLength) {
        r[2] = static_cast<char>(data.size());
    } else {
        r[2] = static_cast<char>(kLongLength);
        Standin::PutU32(r.data() + kRecordHeadBytes, static_cast<uint32_t>(data.size()));
    }
    return r + data;
}

TraceFile::TraceFile(std::string base, uint64_t maxBytes, bool rollover, int32_t options, std::string serverName)
    : m_base(std::move(base)), m_maxBytes(maxBytes), m_rollover(rollover), m_options(options),
      m_serverName(std::move(serverName)) {}

TraceFile::~TraceFile() { Close(); }

std::string TraceFile::FileName(const std::string& base, int sequence) {
    return sequence == 0 ? base + ".trc" : base + "_" + std::to_string(sequence) + ".trc";
}

std::string TraceFile::CurrentBase() const {
    int sequence = m_sequence < 0 ? 0 : m_sequence;
    return sequence == 0 ? m_base : m_base + "_" + std::to_string(sequence);
}

bool TraceFile::Open(std::string& err) { return OpenNext(err); }

bool TraceFile::OpenNext(std::string& err) {
    Close();
    ++m_sequence;
    std::string name = FileName(m_base, m_sequence);
    // A Windows server takes a backslash as a separator as well as a slash;
    // the name stays as given for fn_trace_getinfo.
    std::string disk = name;
    std::replace(disk.begin(), disk.end(), '\\', '/');
    // SQL Server never writes over a file: a name that exists fails.
    m_fd = ::open(disk.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        err = "cannot create the trace file '" + name + "': " + std::strerror(errno);
        return false;
    }
    m_size = 0;
    m_previous.clear();
    return Append(Header(m_options, m_serverName), err);
}

bool TraceFile::Append(const std::string& bytes, std::string& err) {
    if (!Standin::WriteAll(m_fd, bytes.data(), bytes.size())) {
        err = "cannot write the trace file '" + FileName(m_base, m_sequence) + "': " + std::strerror(errno);
        return false;
    }
    m_size += bytes.size();
    return true;
}

std::string TraceFile::EncodeEvent(const TraceEvent& event) {
    int64_t spid = 0;
    if (const TraceValue* v = event.Find(Col::SPID)) spid = v->integer;
    std::map<uint16_t, std::string>& previous = m_previous[spid];
    std::map<uint16_t, std::string> now;
    std::string records;
    std::string repeated;
    uint16_t count = 0;
    for (const auto& [id, value] : event.columns) {
        std::string data = EncodeValue(value);
        now[id] = data;
        // The first event of a connection in a file carries every value;
        // the SPID itself always comes first, before anything repeats.
        auto before = previous.find(id);
        if (spid != 0 && Repeatable(id) && before != previous.end() && before->second == data) {
            std::string one(2, '\0');
            Standin::PutU16(one.data(), id);
            repeated += one;
            continue;
        }
        records += ColumnRecord(id, data);
        ++count;
    }
    if (!repeated.empty()) {
        records += ColumnRecord(kRepeatedColumns, repeated);
        ++count;
    }
    previous = std::move(now);
    std::string begin(4, '\0');
    Standin::PutU16(begin.data(), event.eventClass);
    Standin::PutU16(begin.data() + 2, count);
    return ColumnRecord(kEventBegin, begin) + records;
}

bool TraceFile::Write(const TraceEvent& event, std::string& err) {
    if (m_fd < 0) return false;
    std::map<int64_t, std::map<uint16_t, std::string>> kept = m_previous;
    std::string bytes = EncodeEvent(event);
    // Room is kept for the trace stop record, so a stopped trace's file is
    // within its size too.
    const uint64_t stop = kRecordHeadBytes;
    if (m_size + bytes.size() + stop > m_maxBytes) {
        if (!m_rollover) {
            m_previous = std::move(kept);
            return false;
        }
        if (!OpenNext(err)) return false;
        bytes = EncodeEvent(event);  // the new file carries every value again
    }
    return Append(bytes, err);
}

bool TraceFile::Stop(std::string& err) {
    if (m_fd < 0) return true;
    bool ok = Append(ColumnRecord(kTraceStop, std::string()), err);
    if (ok && ::fsync(m_fd) != 0) {
        err = std::string("cannot flush the trace file: ") + std::strerror(errno);
        ok = false;
    }
    Close();
    return ok;
}

bool TraceFile::Resume(std::string& err) { return m_fd >= 0 || OpenNext(err); }

void TraceFile::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

}  // namespace Trace
}  // namespace SqlStandin
