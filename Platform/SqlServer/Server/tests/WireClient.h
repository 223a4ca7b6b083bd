// A small client of the stand-in's wire protocol for tests of the server:
// connects over the Unix socket or loopback TCP, logs in and sends requests
// the way the ODBC driver does, without the driver. Header-only.
#pragma once

#include "Protocol.h"

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace SqlStandin {
namespace Testing {

class WireClient {
public:
    WireClient() = default;
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;
    ~WireClient() { Close(); }

    bool ConnectUnix(const std::string& path) {
        Close();
        sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return false;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && Timeout();
    }

    bool ConnectTcp(int port) {
        Close();
        sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && Timeout();
    }

    // Sends Login and reads LoginReply. False when the exchange itself fails
    // (not when the server refuses the login: see reply.ok).
    bool Login(const std::map<std::string, std::string>& attributes, Wire::LoginReply& reply,
               const std::string& osUser = "") {
        Wire::LoginRequest req;
        req.attributes = attributes;
        req.osUser = osUser;
        return Call(Wire::MessageType::Login, req, Wire::MessageType::LoginReply, reply);
    }

    bool Exec(const std::string& sql, Wire::BatchReply& reply, const std::vector<Wire::Param>& params = {}) {
        Wire::ExecRequest req;
        req.sql = sql;
        req.params = params;
        return Call(Wire::MessageType::ExecDirect, req, Wire::MessageType::BatchReply, reply);
    }

    bool SetAutocommit(bool on, Wire::StatusReply& reply) {
        Wire::SetAutocommitRequest req;
        req.on = on;
        return Call(Wire::MessageType::SetAutocommit, req, Wire::MessageType::StatusReply, reply);
    }

    bool EndTran(bool commit, Wire::StatusReply& reply) {
        Wire::EndTranRequest req;
        req.commit = commit;
        return Call(Wire::MessageType::EndTran, req, Wire::MessageType::StatusReply, reply);
    }

    // One request and its reply, of the reply type expected.
    template <typename Req, typename Rep>
    bool Call(Wire::MessageType type, const Req& req, Wire::MessageType replyType, Rep& reply) {
        Wire::Encoder e;
        Wire::Encode(e, req);
        if (!Wire::SendFrame(m_fd, type, e.Data())) return false;
        Wire::MessageType got;
        std::string payload;
        if (!Wire::RecvFrame(m_fd, got, payload) || got != replyType) return false;
        Wire::Decoder d(payload.data(), payload.size());
        return Wire::Decode(d, reply);
    }

    // True when the server has closed the connection: a read gives the end
    // of the stream (or a reset) rather than data or a timeout.
    bool ServerClosed() {
        char c;
        ssize_t r = ::recv(m_fd, &c, 1, 0);
        return r == 0 || (r < 0 && (errno == ECONNRESET || errno == EPIPE));
    }

    int Fd() const { return m_fd; }

    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    // A server that stops answering fails the test instead of hanging it.
    bool Timeout() {
        timeval tv{};
        tv.tv_sec = 60;
        return ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    }

    int m_fd = -1;
};

}  // namespace Testing
}  // namespace SqlStandin
