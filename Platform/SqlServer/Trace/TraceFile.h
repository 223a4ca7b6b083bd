// Writes one trace's events into SQL Server 2000 trace files (TraceFormat.h):
// NAME.trc, and when the trace rolls over NAME_1.trc, NAME_2.trc, ...
// No file grows past the maximum size; an event that would make it do so
// goes to the next file (rollover) or ends the trace's writing (full).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "TraceEvent.h"

namespace SqlStandin {
namespace Trace {

class TraceFile {
public:
    // `base`: the file name without ".trc", as sp_trace_create takes it.
    TraceFile(std::string base, uint64_t maxBytes, bool rollover, int32_t options, std::string serverName);
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Creates the first file; false (err set) when it exists already or
    // cannot be made.
    bool Open(std::string& err);
    // Appends the event. false when the file is full and the trace does not
    // roll over (nothing is written then; the file stays as it is, whole),
    // or when writing failed (err set).
    bool Write(const TraceEvent& event, std::string& err);
    // Writes the trace stop record and closes the file: the file is whole
    // on disk. A later Resume writes into the next file.
    bool Stop(std::string& err);
    bool Resume(std::string& err);
    // Closes the file as it is (no stop record).
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // The file being written, without ".trc" (as fn_trace_getinfo shows it).
    std::string CurrentBase() const;
    static std::string FileName(const std::string& base, int sequence);

private:
    bool OpenNext(std::string& err);
    bool Append(const std::string& bytes, std::string& err);
    std::string EncodeEvent(const TraceEvent& event);

    std::string m_base;
    uint64_t m_maxBytes;
    bool m_rollover;
    int32_t m_options;
    std::string m_serverName;
    int m_sequence = -1;  // the number of the file being written (0: NAME.trc)
    int m_fd = -1;
    uint64_t m_size = 0;
    // The columns of each SPID's last event in the current file, for the
    // repeated-columns record.
    std::map<int64_t, std::map<uint16_t, std::string>> m_previous;
};

// One column record: id, length, data.
std::string ColumnRecord(uint16_t id, const std::string& data);

}  // namespace Trace
}  // namespace SqlStandin
