// A CvFTP peer for tests across processes.
//
//   cvftp-peer serve --dir DIR --port PORT [--max-file-size BYTES]
//       Receives files into DIR on 127.0.0.1. The port actually used is the
//       first line of standard output (PORT 0 lets the system choose). Each
//       end of a transfer is reported as a line "complete FLAG CODE NAME".
//       --max-file-size limits the size of the files this process may write,
//       so that a write fails as on a full disk. Runs until SIGTERM or
//       SIGINT.
//   cvftp-peer put FILE HOST PORT MODE
//       Sends FILE; exit status 0 only when the receiver verified it.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>

#include "CvFTP.h"
#include "Logger.h"

namespace {

class PrintingCallback : public ICvFTPServerParentCallback {
public:
    DWORD RRQCallback(CvFTPSession*, char*, char*) override { return 0; }
    DWORD WRQCallback(CvFTPSession*, char*, char*) override { return 0; }
    DWORD ReceiveCompleteCallback(CvFTPSession* session, char* fileName, DWORD flag) override {
        std::lock_guard<std::mutex> hold(m_lock);
        std::printf("complete %u %u %s\n", static_cast<unsigned>(flag), static_cast<unsigned>(session->GetLastError()),
                    fileName);
        std::fflush(stdout);
        return 0;
    }
    DWORD SendCompleteCallback(CvFTPSession*, char*, DWORD) override { return 0; }

private:
    std::mutex m_lock;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: cvftp-peer serve --dir DIR --port PORT [--max-file-size BYTES]\n"
                 "       cvftp-peer put FILE HOST PORT MODE\n");
    return 2;
}

bool ParsePort(const char* text, unsigned short& port) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno || !end || *end || value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

int Serve(int argc, char** argv) {
    const char* directory = nullptr;
    const char* portText = nullptr;
    const char* maxFileSize = nullptr;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--dir") == 0) directory = argv[i + 1];
        else if (std::strcmp(argv[i], "--port") == 0) portText = argv[i + 1];
        else if (std::strcmp(argv[i], "--max-file-size") == 0) maxFileSize = argv[i + 1];
        else return Usage();
    }
    unsigned short port = 0;
    if (!directory || !portText || !ParsePort(portText, port)) return Usage();
    if (maxFileSize) {
        // A write past the limit fails with EFBIG instead of raising SIGXFSZ.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = std::strtoull(maxFileSize, nullptr, 10);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            std::perror("setrlimit");
            return 1;
        }
    }

    // The stop signals are taken by sigwait below, in this thread only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    PrintingCallback callback;
    CvFTPServer server(port, htonl(INADDR_LOOPBACK), directory, &callback);
    if (!server.Initialize()) {
        std::fprintf(stderr, "cvftp-peer: the server could not start on port %u\n", static_cast<unsigned>(port));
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

int Put(int argc, char** argv) {
    if (argc != 6) return Usage();
    unsigned short port = 0;
    if (!ParsePort(argv[4], port)) return Usage();
    CvFTPSession session;
    if (!session.HasBuffers()) {
        std::fprintf(stderr, "cvftp-peer: no memory for the file buffers\n");
        return 1;
    }
    session.Initialize(static_cast<unsigned short>(0));
    if (!session.Connect(argv[3], port)) {
        std::fprintf(stderr, "cvftp-peer: cannot connect to %s:%u\n", argv[3], static_cast<unsigned>(port));
        return 1;
    }
    int sent = session.Put(argv[2], argv[5], nullptr);
    session.Stop();
    if (!sent) {
        std::fprintf(stderr, "cvftp-peer: transfer failed, error %u: %s\n", static_cast<unsigned>(session.GetLastError()),
                     session.GetLastMessage());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Warnings and errors only, on standard error, unless asked for more.
    const char* debug = std::getenv("CVFTP_PEER_DEBUG");
    logger.SetDebugOutputThreshold(debug ? LogDebugInfo : LogOff);
    logger.SetStderrThreshold(debug ? LogDebugInfo : LogWarning);
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return Serve(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "put") == 0) return Put(argc, argv);
    return Usage();
}
