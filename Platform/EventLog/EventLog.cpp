/*
 * Turns events into tab-separated lines of a machine's log file and reads them back. Register
 * resolves the machine and creates its log directory, and the Source it returns is passed to
 * Report until Deregister frees it. Report appends one escaped line and then sends a short form to
 * syslog. On the reading side ReadAll feeds each line to ParseLine, and FormatMessage and TypeName
 * make the resulting Record readable. Writer and reader share the field order and the escaping, so
 * a change to one needs the same change in the other.
 */
#include "EventLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "Machine.h"

namespace Platform {
namespace EventLog {

// Holds the root and name found at registration, so later reports do not look the machine up
// again.
struct Source {
    std::string root;
    std::string machine;
    std::string name;
};

namespace {

// The backslash must be escaped as well: otherwise a text holding a backslash followed by t would
// come back as a tab.
std::string Escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string Unescape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is kept as it stands.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out.push_back(s[i]);
            continue;
        }
        char c = s[++i];
        // An unlisted escape yields its second character, which also covers the doubled backslash.
        out.push_back(c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c);
    }
    return out;
}

int SyslogPriority(uint16_t type) {
    switch (type) {
        case 0x0001: return LOG_ERR;
        case 0x0002: return LOG_WARNING;
        case 0x0010: return LOG_NOTICE;
        // Also taken by 0x0004, 0x0000 and 0x0008.
        default: return LOG_INFO;
    }
}

}  // namespace

std::string LogPath(const std::string& machineRoot) { return machineRoot + "/EventLog/Application.log"; }

Source* Register(const char* server, const char* source) {
    if (!source || !*source) {
        errno = EINVAL;
        return nullptr;
    }
    // This machine, or another one found by name in the machine map.
    Machine::MachineEntry machine;
    if (!Machine::FindMachine(server, machine)) return nullptr;
    if (!Machine::MakeDirectories(machine.root + "/EventLog", 0700)) return nullptr;
    return new Source{machine.root, machine.name, source};
}

bool Report(Source* source, uint16_t type, uint16_t category, uint32_t eventId,
            const std::vector<std::string>& strings) {
    if (!source) {
        errno = EINVAL;
        return false;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    gmtime_r(&ts.tv_sec, &t);
    char head[160];
    // The division cuts nanoseconds to milliseconds without rounding: 987654321 gives 987.
    std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
    std::string line = head;
    line += '\t' + Escape(source->machine) + '\t' + Escape(source->name);
    char nums[64];
    // Type 1, category 0 and id 0xCFFF0003 become the fields 1, 0 and 0xCFFF0003; ParseLine reads
    // them back in base 10, 10 and 16.
    std::snprintf(nums, sizeof nums, "\t%u\t%u\t0x%08X", type, category, eventId);
    line += nums;
    for (const std::string& s : strings) line += '\t' + Escape(s);
    line += '\n';

    int fd = open(LogPath(source->root).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // One write per record under an exclusive lock, so records of several
    // processes never interleave.
    flock(fd, LOCK_EX);
    const char* p = line.data();
    size_t left = line.size();
    bool ok = true;
    // The lock is held across the whole loop, so a record finished by a second write after a short
    // one still stays in one piece.
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    // Unlocking and closing may change errno, and the caller needs the value left by the failed
    // write.
    int saved = errno;
    flock(fd, LOCK_UN);
    close(fd);
    errno = saved;

    // Only the first string goes to syslog, and the return value speaks for the file alone.
    std::string text = strings.empty() ? std::string() : strings.front();
    syslog(LOG_USER | SyslogPriority(type), "%s: %s", source->name.c_str(), text.c_str());
    return ok;
}

void Deregister(Source* source) { delete source; }

bool ParseLine(const std::string& line, Record& record) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        // Empty fields are kept, so an empty insertion string, written as a bare trailing tab,
        // survives the round trip.
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    // Six fields are fixed; a record without strings has exactly six, and the strings start at
    // index 6.
    if (fields.size() < 6) return false;
    char* end = nullptr;
    unsigned long type = std::strtoul(fields[3].c_str(), &end, 10);
    // A character left after the number, as in "12x", rejects the line. The range check comes
    // before the cast, which would otherwise turn 70000 into 4464.
    if (!end || *end || type > 0xFFFF) return false;
    unsigned long category = std::strtoul(fields[4].c_str(), &end, 10);
    if (!end || *end || category > 0xFFFF) return false;
    unsigned long id = std::strtoul(fields[5].c_str(), &end, 16);
    if (!end || *end || id > 0xFFFFFFFFul) return false;
    // The record is changed only from here on, after the checks have passed, so a rejected line
    // leaves it as it was.
    record.time = fields[0];
    record.machine = Unescape(fields[1]);
    record.source = Unescape(fields[2]);
    record.type = static_cast<uint16_t>(type);
    record.category = static_cast<uint16_t>(category);
    record.eventId = static_cast<uint32_t>(id);
    record.strings.clear();
    for (size_t i = 6; i < fields.size(); ++i) record.strings.push_back(Unescape(fields[i]));
    return true;
}

bool ReadAll(const std::string& machineRoot, std::vector<Record>& records) {
    records.clear();
    std::ifstream in(LogPath(machineRoot));
    // A log that does not exist yet counts as read, with the records already cleared above.
    if (!in) return errno == ENOENT;
    std::string line;
    while (std::getline(in, line)) {
        Record r;
        if (ParseLine(line, r)) records.push_back(std::move(r));
    }
    return true;
}

std::string FormatMessage(const Record& record) {
    // The message catalog: the programs' message file carries one message
    // per severity class, each showing its single insertion string.
    switch (record.eventId) {
        case 0x4FFF0001u:
        case 0x8FFF0002u:
        case 0xCFFF0003u:
            return record.strings.empty() ? std::string() : record.strings.front();
        default: {
            char head[160];
            // Shows the low 16 bits of the id in decimal, so 0x40000123 appears as 291.
            std::snprintf(head, sizeof head, "The description for Event ID ( %u ) in Source ( %s ) cannot be found.",
                          record.eventId & 0xFFFF, record.source.c_str());
            std::string text = head;
            if (!record.strings.empty()) {
                text += " The following information is part of the event:";
                for (size_t i = 0; i < record.strings.size(); ++i) text += (i ? ", " : " ") + record.strings[i];
            }
            return text;
        }
    }
}

const char* TypeName(uint16_t type) {
    // Matches whole values, not bits: 0x0003 is "Unknown".
    switch (type) {
        case 0x0000: return "Success";
        case 0x0001: return "Error";
        case 0x0002: return "Warning";
        case 0x0004: return "Information";
        case 0x0008: return "Audit Success";
        case 0x0010: return "Audit Failure";
        default: return "Unknown";
    }
}

}  // namespace EventLog
}  // namespace Platform
