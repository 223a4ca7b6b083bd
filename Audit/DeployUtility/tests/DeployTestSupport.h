// Runs cvdeploy as a process of its own: in a working directory of the
// test's (where it reads Emplacer.ini and writes CvDeploy.log), with its
// standard input from a text and its standard output in a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <utility>
#include <string>
#include <vector>

namespace DeployTest {

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Texts(const char* name) { return ReadText(std::string(DEPLOY_TEXTS_DIR) + "/" + name); }

class Deploy {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // Starts cvdeploy (or another program of the build) with the arguments
    // and the environment's variables changed as given; false when it could
    // not start.
    bool Start(const std::vector<std::string>& args, const std::string& cwd, const std::string& input = "",
               const Environment& environment = {}, const std::string& program = "cvdeploy") {
        m_out = cwd + "/" + program + ".out";
        const std::string in = cwd + "/" + program + ".in";
        std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
        std::vector<std::string> argv = {std::string(VANTREL_BIN_DIR) + "/" + program};
        argv.insert(argv.end(), args.begin(), args.end());
        m_pid = fork();
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            int input_fd = open(in.c_str(), O_RDONLY);
            int out_fd = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err_fd = open((cwd + "/" + program + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (input_fd < 0 || out_fd < 0 || err_fd < 0 || chdir(cwd.c_str()) != 0) _exit(126);
            for (const auto& variable : environment) setenv(variable.first.c_str(), variable.second.c_str(), 1);
            dup2(input_fd, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            std::vector<char*> raw;
            for (std::string& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        return true;
    }
    // Waits for the end; the exit code (-1 when it did not exit normally).
    int Wait() {
        int status = 0;
        if (m_pid <= 0 || waitpid(m_pid, &status, 0) != m_pid) return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Deploy() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Wait();
        }
    }
    pid_t Pid() const { return m_pid; }
    // Asks the program to end (SIGTERM) and waits.
    int Terminate() {
        if (m_pid > 0) kill(m_pid, SIGTERM);
        return Wait();
    }
    std::string Output() const { return ReadText(m_out); }

private:
    pid_t m_pid = -1;
    std::string m_out;
};

struct Result {
    int exitCode;
    std::string out;
};

inline Result RunDeploy(const std::vector<std::string>& args, const std::string& cwd, const std::string& input = "",
                        const Deploy::Environment& environment = {}) {
    Deploy deploy;
    if (!deploy.Start(args, cwd, input, environment)) return {-1, ""};
    int code = deploy.Wait();
    return {code, deploy.Output()};
}

}  // namespace DeployTest
