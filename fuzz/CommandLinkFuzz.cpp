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

#include "CommandCOMM.h"
#include "FuzzSupport.h"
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
    Fuzz::PeerStream peer(data, size);
    TakeEverything target;
    CommandCOMMServer server(0, htonl(INADDR_LOOPBACK), RepositoryCommandAllocateObject, &target);
    RepositoryCommandSession session;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    session.SetServer(&server);
    // The session closes the receiving end when it stops.
    session.Initialize(peer.ReceivingEnd(), address);
    if (session.PreStart()) session.Start();
    session.Stop();
    return 0;
}
