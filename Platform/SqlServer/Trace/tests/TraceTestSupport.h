// Helpers of the trace tests: a temporary directory and the system's
// trcdump run over a file, as a program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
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

}  // namespace Testing
}  // namespace Trace
}  // namespace SqlStandin
