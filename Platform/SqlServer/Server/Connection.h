// One client connection: the login, then requests answered one by one
// through the connection's engine session, until the client closes, the
// connection breaks or a fault switch drops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace SqlStandin {
namespace Server {

// What every connection of the instance shares.
struct ServerContext {
    std::string instanceDir;            // absolute
    std::atomic<int32_t> nextSpid{51};  // SQL Server's user spids start at 51
};

// Serves the connection on `fd` (the caller closes it). `local` is true
// for the Unix socket, the only transport that carries integrated security.
void ServeConnection(int fd, bool local, ServerContext& ctx);

}  // namespace Server
}  // namespace SqlStandin
