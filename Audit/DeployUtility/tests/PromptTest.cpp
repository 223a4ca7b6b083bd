// --prompt on a terminal: the login is echoed as it is typed, the password
// is not, and the terminal's echo is back on afterwards.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "EmplacerTestSupport.h"

namespace {

// Reads from the terminal until `wanted` has come (or a generous time-out).
bool ReadUntil(int fd, const std::string& wanted, std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (seen.find(wanted) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        char buffer[512];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

TEST(PromptTest, PasswordIsNotEchoed) {
    EmplacerTest::Machines machines;
    const std::string cwd = machines.Base() + "/work";
    std::filesystem::create_directories(cwd);
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        const std::string program = std::string(VANTREL_BIN_DIR) + "/cvdeploy";
        execl(program.c_str(), program.c_str(), "--target", "HOSTA", "--server", "NOSUCH", "--components", "--prompt",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    ASSERT_TRUE(ReadUntil(terminal, "Login: ", seen)) << seen;
    ASSERT_EQ(write(terminal, "operator\n", 9), 9);
    ASSERT_TRUE(ReadUntil(terminal, "Password: ", seen)) << seen;
    // Echo is off once the prompt shows, so an answer typed at once is
    // neither echoed nor dropped by the switch to no echo.
    termios modes{};
    ASSERT_EQ(tcgetattr(terminal, &modes), 0);
    EXPECT_EQ(modes.c_lflag & ECHO, 0u) << "echo still on when the password prompt showed";
    ASSERT_EQ(write(terminal, "Hidden-Pw-7\n", 12), 12);
    ReadUntil(terminal, "failed to deploy a server components", seen);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(terminal);
    EXPECT_NE(seen.find("Login to server 'NOSUCH'"), std::string::npos) << seen;
    EXPECT_NE(seen.find("operator"), std::string::npos) << "the login was not echoed: " << seen;
    EXPECT_EQ(seen.find("Hidden-Pw-7"), std::string::npos) << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << seen;
}

}  // namespace
