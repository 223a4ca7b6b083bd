// A repository agent's CvFTP reception for transfer tests, on 127.0.0.1:
//
//   cvftp-receiver --dir DIR [--port PORT] [--wrq-answer CODE] [--complete-answer CODE]
//
// The port in use is the first line of standard output (PORT 0 or none lets
// the system choose). Each write request is reported as "wrq NAME MODE";
// --wrq-answer refuses every request with CODE (183: the file is already
// held). Each file that arrived whole is reported as "received NAME", and
// --complete-answer answers it with CODE instead of 0. Runs until SIGTERM.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "CvFTP.h"
#include "Logger.h"

namespace {

class Reception : public ICvFTPServerParentCallback {
public:
    Reception(DWORD wrqAnswer, DWORD completeAnswer) : m_wrqAnswer(wrqAnswer), m_completeAnswer(completeAnswer) {}
    DWORD RRQCallback(CvFTPSession*, char*, char*) override { return 0; }
    DWORD WRQCallback(CvFTPSession*, char* name, char* mode) override {
        Print("wrq %s %s\n", name, mode);
        return m_wrqAnswer;
    }
    DWORD ReceiveCompleteCallback(CvFTPSession*, char* name, DWORD flag) override {
        if (flag) Print("received %s\n", name);
        return flag ? m_completeAnswer : 0;
    }
    DWORD SendCompleteCallback(CvFTPSession*, char*, DWORD) override { return 0; }

private:
    void Print(const char* format, const char* a, const char* b = "") {
        std::lock_guard<std::mutex> hold(m_lock);
        std::printf(format, a, b);
        std::fflush(stdout);
    }
    DWORD m_wrqAnswer;
    DWORD m_completeAnswer;
    std::mutex m_lock;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: cvftp-receiver --dir DIR [--port PORT] [--wrq-answer CODE] [--complete-answer CODE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    logger.SetDebugOutputThreshold(LogOff);
    logger.SetStderrThreshold(LogWarning);
    const char* directory = nullptr;
    unsigned long port = 0, wrqAnswer = 0, completeAnswer = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        char* end = nullptr;
        if (std::strcmp(argv[i], "--dir") == 0) {
            directory = argv[i + 1];
            continue;
        }
        unsigned long value = std::strtoul(argv[i + 1], &end, 10);
        if (!end || *end) return Usage();
        if (std::strcmp(argv[i], "--port") == 0 && value <= 65535) port = value;
        else if (std::strcmp(argv[i], "--wrq-answer") == 0) wrqAnswer = value;
        else if (std::strcmp(argv[i], "--complete-answer") == 0) completeAnswer = value;
        else return Usage();
    }
    if (!directory || argc % 2 == 0) return Usage();

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Reception reception(static_cast<DWORD>(wrqAnswer), static_cast<DWORD>(completeAnswer));
    CvFTPServer server(static_cast<unsigned short>(port), htonl(INADDR_LOOPBACK), directory, &reception);
    if (!server.Initialize()) {
        std::fprintf(stderr, "cvftp-receiver: the server could not start on port %lu\n", port);
        return 1;
    }
    unsigned short used = 0;
    server.getAddress(nullptr, &used);
    std::printf("%u\n", static_cast<unsigned>(used));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Shutdown(1);
    return 0;
}
