// The command link as the repository agent serves it: a command session
// reads the input as what a console or maintenance library sent over a
// socket, frame after frame, with every command's payload parsed and passed
// to a target that takes every request. The peer's end reads the replies,
// so that the session's sends never wait for room.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "CommandCOMM.h"
#include "QuietLogger.h"
#include "RepositoryCommandSet.h"

namespace {

class TakeEverything : public IRepositoryCommandTarget {
public:
    bool IsManagerUp() override { return true; }
    bool HasSettings() override { return true; }
    AddRepositoryResult AddRepository(const std::string&, const std::string&) override {
        return AddRepositoryResult::Added;
    }
    AddServerResult AddRepositoryServer(const std::string&) override { return AddServerResult::Added; }
    int RemoveRepository(const std::string&, std::string& refusal) override {
        refusal = "refused";
        return 0;
    }
    int RemoveRepositoryServer(const std::string&) override { return 1; }
    bool IsAllowedRestoreDestination(const std::string& server) override { return !server.empty(); }
    int RestoreFromArchive(const std::string&, const SYSTEMTIME&, const SYSTEMTIME&, const std::string&,
                           const std::string&, const std::string&, const std::string&) override {
        return 1;
    }
    int TruncateRepository(const std::string&, const SYSTEMTIME&) override { return 0; }
    int ListArchiveFiles(const std::string& repository, const SYSTEMTIME&, const SYSTEMTIME&,
                         std::vector<std::string>& present, std::vector<std::string>& missing) override {
        present = {repository, "present.tmp"};
        missing = {"missing.tmp"};
        return 1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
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
        TakeEverything target;
        CommandCOMMServer server(0, htonl(INADDR_LOOPBACK), RepositoryCommandAllocateObject, &target);
        RepositoryCommandSession session;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        session.SetServer(&server);
        session.Initialize(pair[0], peer);
        if (session.PreStart()) session.Start();
        session.Stop();
    }
    sender.join();
    close(pair[1]);
    return 0;
}
