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
#include "FuzzSupport.h"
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
    {
        Fuzz::PeerStream peer(data, size);
        Owner owner;
        CvFTPSession session;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        session.Initialize(g_receiveDirectory.c_str(), 0, &owner);
        session.Initialize(peer.ReceivingEnd(), address);
        if (session.HasBuffers() && session.PreStart()) session.Start();
        session.Stop();
    }
    EmptyReceiveDirectory();
    return 0;
}
