// notify-service [--ready-gate FILE] [--stop-gate FILE] [--ignore-stop] [--fail]
//
// A service program for the control manager's tests: writes what it was
// started with (process id, machine root and name, working directory) to
// notify-service.out in its machine root, reports READY=1 on the notify
// socket once the ready gate file exists (at once without one), and on
// SIGTERM reports STOPPING=1 and ends once the stop gate file exists. The
// value "Probe" of HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\Vantrel in the
// registry of the machine it runs on goes to the output as well. With
// --fail it ends at once with exit code 3. The options may also stand in
// the file PROGRAM.options beside the program, as a service's program path
// carries no arguments here.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "WinRegistry.h"

using namespace Platform::Registry;

namespace {

volatile sig_atomic_t g_stop = 0;

void OnTerm(int) { g_stop = 1; }

void Notify(const char* text) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || !*name) return;
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t n = std::strlen(name);
    if (n >= sizeof address.sun_path) n = sizeof address.sun_path - 1;
    std::memcpy(address.sun_path, name, n);
    if (name[0] == '@') address.sun_path[0] = '\0';
    sendto(sock, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (name[0] == '@' ? 0 : 1)));
    close(sock);
}

void WaitFor(const std::string& gate) {
    while (!gate.empty() && access(gate.c_str(), F_OK) != 0) usleep(50000);
}

}  // namespace

int main(int argc, char** argv) {
    std::string readyGate, stopGate;
    bool fail = false;
    std::vector<std::string> words(argv + 1, argv + argc);
    std::ifstream options(std::string(argv[0]) + ".options");
    for (std::string word; options >> word;) words.push_back(word);
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--ready-gate" && i + 1 < words.size()) readyGate = words[++i];
        else if (words[i] == "--stop-gate" && i + 1 < words.size()) stopGate = words[++i];
        else if (words[i] == "--fail") fail = true;
    }
    struct sigaction action{};
    action.sa_handler = OnTerm;
    sigaction(SIGTERM, &action, nullptr);
    sigset_t block, wait;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &wait);
    sigdelset(&wait, SIGTERM);
    const char* root = std::getenv("VANTREL_MACHINE_ROOT");
    const char* machine = std::getenv("VANTREL_MACHINE_NAME");
    char cwd[4096] = {0};
    if (!getcwd(cwd, sizeof cwd - 1)) cwd[0] = '\0';
    if (root) {
        std::ofstream out(std::string(root) + "/notify-service.out", std::ios::app);
        out << "pid " << getpid() << "\nroot " << root << "\nname " << (machine ? machine : "") << "\ncwd " << cwd
            << "\n";
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\Vantrel", 0, KEY_READ, &key) == 0) {
            char16_t value[256] = {0};
            uint32_t type = 0, size = sizeof value - sizeof(char16_t);
            if (RegQueryValueExW(key, u"Probe", nullptr, &type, reinterpret_cast<uint8_t*>(value), &size) == 0) {
                out << "registry ";
                for (const char16_t* c = value; *c; ++c) out << static_cast<char>(*c < 0x80 ? *c : '?');
                out << "\n";
            }
            RegCloseKey(key);
        }
    }
    if (fail) return 3;
    WaitFor(readyGate);
    Notify("READY=1\nSTATUS=running");
    while (!g_stop) sigsuspend(&wait);
    Notify("STOPPING=1");
    WaitFor(stopGate);
    return 0;
}
