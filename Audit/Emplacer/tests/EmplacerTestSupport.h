// Fixtures of the deployment library's tests: a fresh simulated machine
// made this computer for the test's life, other machines in its machine
// map, the installation's key file, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include "Services.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace EmplacerTest {

// Sets an environment variable and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_had) setenv(m_name.c_str(), m_old.c_str(), 1);
        else unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name, m_old;
    bool m_had = false;
};

inline std::string MakeTempDir(const char* tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    char* made = mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    return made;
}

// unixODBC reads its settings once per process: the build's odbcinst.ini
// (the stand-in's driver as "SQL Server") and an empty odbc.ini.
inline void UseProjectOdbcIni() {
    static std::string home;
    if (!home.empty()) return;
    home = MakeTempDir("emplacer-odbc");
    std::ofstream(home + "/odbc.ini").flush();
    setenv("ODBCSYSINI", VANTREL_BIN_DIR "/../etc", 1);
    setenv("ODBCINI", (home + "/odbc.ini").c_str(), 1);
}

// This computer: HOSTA with its root in a fresh directory, and its key file
// at keys in that directory.
class Machines {
public:
    Machines()
        : m_base(MakeTempDir("vantrel-emplacer")),
          m_root(m_base + "/hosta"),
          m_rootEnv("VANTREL_MACHINE_ROOT", m_root),
          m_nameEnv("VANTREL_MACHINE_NAME", "HOSTA"),
          m_keyEnv("VANTREL_KEY_FILE", m_base + "/keys") {
        mkdir(m_root.c_str(), 0700);
    }
    ~Machines() {
        std::error_code ec;
        std::filesystem::remove_all(m_base, ec);
    }
    const std::string& Base() const { return m_base; }
    const std::string& Root() const { return m_root; }
    std::string KeyFile() const { return m_base + "/keys"; }

    // Another machine in this computer's machine map; returns its root.
    std::string AddMachine(const std::string& name) {
        std::string root = m_base + "/" + name;
        mkdir(root.c_str(), 0700);
        std::ofstream(m_root + "/machines.map", std::ios::app) << name << " 127.0.0.9 " << root << "\n";
        return root;
    }

    void WriteKeys(const std::string& login, const std::string& password) {
        std::string path = KeyFile();
        {
            std::ofstream out(path, std::ios::trunc);
            out << "login=" << login << "\npassword=" << password << "\n";
        }
        chmod(path.c_str(), 0600);
    }

private:
    std::string m_base, m_root;
    ScopedEnv m_rootEnv, m_nameEnv, m_keyEnv;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs a program of the build with its arguments and returns its standard
// output; the exit status goes to *status.
inline std::string RunTool(const std::string& tool, const std::vector<std::string>& args, int* status,
                           const std::string& input = std::string()) {
    std::string command = std::string(VANTREL_BIN_DIR) + "/" + tool;
    auto quote = [](const std::string& a) {
        std::string q = "'";
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    for (const std::string& a : args) command += " " + quote(a);
    std::string inputFile;
    if (!input.empty()) {
        inputFile = MakeTempDir("vantrel-emplacer-input") + "/in";
        std::ofstream(inputFile, std::ios::binary) << input;
        command += " < " + quote(inputFile);
    }
    command += " 2>/dev/null";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int rc = pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    if (!inputFile.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(inputFile).parent_path(), ec);
    }
    return out;
}

// The value of "KEY: " lines of emplacer-call's output, in order.
inline std::vector<std::string> Field(const std::string& output, const std::string& key) {
    std::vector<std::string> values;
    size_t p = 0;
    std::string prefix = key + ": ";
    while (p < output.size()) {
        size_t end = output.find('\n', p);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(p, end - p);
        if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
        p = end + 1;
    }
    return values;
}

// The last value of "KEY: " lines, "(none)" without one.
inline std::string LastField(const std::string& output, const std::string& key) {
    std::vector<std::string> values = Field(output, key);
    return values.empty() ? std::string("(none)") : values.back();
}

// Runs emplacer-call with the calls given; it must end normally.
inline std::string CallExports(const std::vector<std::string>& args, const std::string& input = std::string()) {
    int status = -1;
    std::string out = RunTool("emplacer-call", args, &status, input);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// True while the process runs (a process that has ended but is not yet
// reaped does not).
inline bool ProcessRunning(int pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The service's status once it reports that it runs, or as it stands after
// two minutes of waiting: a started service is start pending until its
// program says it is ready, and takes no stop control till then.
inline Platform::Services::ServiceStatus WaitUntilRunning(Platform::Services::ServiceManager& scm, const char* name) {
    Platform::Services::ServiceStatus state;
    for (int i = 0; i < 1200 && scm.Query(name, state) == 0 && state.state != Platform::Services::kRunning; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return state;
}

}  // namespace EmplacerTest
