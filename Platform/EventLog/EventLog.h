// The event log of a simulated machine: an append-only file under the
// machine root, one record a line, each record also sent to syslog.
//
// A line holds tab-separated fields: UTC time (YYYY-MM-DD hh:mm:ss.mmm),
// machine, source, event type (decimal), category, event id (hex, 0x...),
// then one field per insertion string. Backslash, tab, CR and LF inside a
// field are written as \\, \t, \r and \n.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {
namespace EventLog {

struct Source;

// Opens the event log of the named machine (null or local name: this
// machine; another name: the machine of that name in the machine map) for
// a source. Null on failure, with errno set (ENOENT for a machine that is
// not known here).
Source* Register(const char* server, const char* source);
// Appends one record. False with errno set when it could not be written.
bool Report(Source* source, uint16_t type, uint16_t category, uint32_t eventId,
            const std::vector<std::string>& strings);
void Deregister(Source* source);

struct Record {
    std::string time;
    std::string machine;
    std::string source;
    uint16_t type = 0;
    uint16_t category = 0;
    uint32_t eventId = 0;
    std::vector<std::string> strings;
};

// The log file of a machine root.
std::string LogPath(const std::string& machineRoot);
// Reads every record of a machine root's log; false when it cannot be read
// (a missing log is an empty one). Damaged lines are skipped.
bool ReadAll(const std::string& machineRoot, std::vector<Record>& records);
// Parses one line; false when it is not a record.
bool ParseLine(const std::string& line, Record& record);
// The message text of a record, from the message catalog.
std::string FormatMessage(const Record& record);
// The name of an event type ("Error", "Warning", "Information", ...).
const char* TypeName(uint16_t type);

}  // namespace EventLog
}  // namespace Platform
