// Helpers of the trace tests: a temporary directory and the system's
// trcdump run over a file, as a program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace SqlStandin {
namespace Trace {
namespace Testing {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/standin-trace-XXXXXX";
        if (char* made = mkdtemp(pattern)) m_path = made;
    }
    ~TempDir() {
        if (!m_path.empty()) {
            std::string cmd = "rm -rf '" + m_path + "'";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", m_path.c_str());
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// trcdump's output for `file` and its exit status.
inline std::string TrcDump(const std::string& file, int& status) {
    std::string cmd = std::string(VANTREL_BIN_DIR) + "/trcdump '" + file + "' 2>&1";
    std::string out;
    status = -1;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    int rc = pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// One event of trcdump's output: its class and its columns by name.
struct DumpedEvent {
    int eventClass = 0;
    std::map<std::string, std::string> columns;
    std::string Column(const std::string& name) const {
        auto it = columns.find(name);
        return it == columns.end() ? std::string("<none>") : it->second;
    }
};
struct Dump {
    std::vector<DumpedEvent> events;
    std::string end;  // "stopped", "full", ... of trcdump's last line
    std::string text;
    int status = -1;
};

// trcdump's output for `file`, read into its events.
inline Dump ReadDump(const std::string& file) {
    Dump d;
    d.text = TrcDump(file, d.status);
    std::istringstream in(d.text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("event ", 0) == 0) {
            DumpedEvent e;
            size_t at = line.find(" class ");
            if (at != std::string::npos) e.eventClass = std::atoi(line.c_str() + at + 7);
            d.events.push_back(e);
        } else if (line.rfind("  ", 0) == 0 && !d.events.empty()) {
            size_t space = line.find(' ', 2);
            std::string name = line.substr(2, space == std::string::npos ? std::string::npos : space - 2);
            d.events.back().columns[name] = space == std::string::npos ? "" : line.substr(space + 1);
        } else if (line.rfind("end ", 0) == 0) {
            d.end = line.substr(4, line.find(' ', 4) - 4);
        }
    }
    return d;
}

}  // namespace Testing
}  // namespace Trace
}  // namespace SqlStandin
