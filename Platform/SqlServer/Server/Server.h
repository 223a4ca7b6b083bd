// The server of one instance: accepts connections on the instance's Unix
// socket and loopback port and runs each on its own thread (Connection.h)
// until SIGTERM or SIGINT.
#pragma once

#include "Connection.h"
#include "Network.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SqlStandin {
namespace Server {

class StandinServer {
public:
    explicit StandinServer(std::string instanceDir);
    ~StandinServer();

    // Opens DIR/sql.sock and 127.0.0.1:port.
    bool Listen(int port, std::string& err);
    // Writes the instance file at `path` (Wire::InstanceFilePath).
    bool Publish(const std::string& path, std::string& err);
    int Port() const { return m_port; }
    const std::string& SocketPath() const { return m_socketPath; }

    // Accepts connections until `stopFd` (a signalfd or pipe) is readable.
    void Serve(int stopFd);
    // Stops listening, removes the instance file and the socket, ends every
    // connection and waits for its thread.
    void Shutdown();

private:
    struct Conn {
        Fd fd;  // closed by the accept thread after the join
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void Accept(int listenFd, bool local);
    void Reap(bool all);

    ServerContext m_ctx;
    std::string m_socketPath;
    std::string m_instanceFile;
    int m_port = 0;
    Fd m_unix;
    Fd m_tcp;
    std::mutex m_connsMutex;
    std::vector<std::unique_ptr<Conn>> m_conns;  // guarded by m_connsMutex
    bool m_shutDown = false;
};

}  // namespace Server
}  // namespace SqlStandin
