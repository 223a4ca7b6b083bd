// The CvFTP receiver's packet handling: a receiving session, as CvFTPServer
// runs it for an accepted connection, reads the input as what a sender sent
// over a socket pair, into a scratch receive directory that every file
// accepted is removed from again. The peer's end reads whatever the session
// answers, so that its sends never wait for room.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "CvFTP.h"
#include "QuietLogger.h"

namespace {

// Takes every write request, as an owner that puts files in the directory
// the session was given.
class Owner : public ICvFTPServerParentCallback {
public:
    DWORD RRQCallback(CvFTPSession*, char*, char*) override { return 0; }
    DWORD WRQCallback(CvFTPSession*, char*, char*) override { return 0; }
    DWORD ReceiveCompleteCallback(CvFTPSession*, char*, DWORD) override { return 0; }
    DWORD SendCompleteCallback(CvFTPSession*, char*, DWORD) override { return 0; }
};

std::string g_receiveDirectory;

void RemoveReceiveDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(g_receiveDirectory, ec);
}

void EmptyReceiveDirectory() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(g_receiveDirectory, ec))
        std::filesystem::remove_all(entry.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    std::string pattern = (std::filesystem::temp_directory_path() / "cvftp-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    g_receiveDirectory = pattern;
    std::atexit(RemoveReceiveDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    // The sender: writes the input, ends its half of the stream and reads
    // the answers until the session closes.
    std::thread sender([&] {
        for (size_t done = 0; done < size;) {
            ssize_t n = send(pair[1], data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        shutdown(pair[1], SHUT_WR);
        char answer[4096];
        while (recv(pair[1], answer, sizeof answer, 0) > 0) {
        }
    });
    {
        Owner owner;
        CvFTPSession session;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        session.Initialize(g_receiveDirectory.c_str(), 0, &owner);
        session.Initialize(pair[0], peer);
        if (session.HasBuffers() && session.PreStart()) session.Start();
        session.Stop();
    }
    sender.join();
    close(pair[1]);
    EmptyReceiveDirectory();
    return 0;
}
