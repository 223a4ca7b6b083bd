// A small client of the log server for the tests: connects over the pipe
// (the Unix socket of a pipe name) or TCP, sends the key and requests, and
// reads replies.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "LogServerProtocol.h"

struct LogReply {
    bool ok = false;  // a whole header came
    uint32_t kind = 0, sequence = 0, error = 0, count = 0;
    uint8_t fileId = 0;
    std::string data;
};

class LogServerClient {
public:
    ~LogServerClient() {
        if (m_fd >= 0) close(m_fd);
    }
    bool ConnectPipe(const std::string& socketPath) {
        m_stream = false;
        m_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
        return connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // address: network order.
    bool ConnectTcp(uint16_t port, uint32_t address = htonl(INADDR_LOOPBACK)) {
        m_stream = true;
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = address;
        return connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool Stream() const { return m_stream; }
    bool Send(const void* data, size_t length) {
        return send(m_fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    }
    // Sends the requests `next` makes until the server has taken none for
    // `quietMs` (it reads no more); false when it took all of `most`.
    bool SendUntilRefused(const std::function<std::string()>& next, int most = 100000, int quietMs = 3000) {
        for (int i = 0; i < most; ++i) {
            pollfd p{m_fd, POLLOUT, 0};
            if (poll(&p, 1, quietMs) == 0) return true;
            std::string r = next();
            if (send(m_fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) return false;
        }
        return false;
    }
    bool SendKey(uint32_t key) {
        uint8_t b[LogServerProtocol::kSecretSize];
        ByteIo::PutU32(b, key);
        return Send(b, sizeof b);
    }
    static std::string Request(uint32_t kind, uint32_t sequence, uint32_t fileId, uint64_t offset, uint32_t length) {
        namespace P = LogServerProtocol;
        std::string r(P::kRequestSize, '\0');
        uint8_t* p = reinterpret_cast<uint8_t*>(r.data());
        ByteIo::PutU32(p + P::kRequestKind, kind);
        ByteIo::PutU32(p + P::kRequestSequence, sequence);
        ByteIo::PutU32(p + P::kRequestCount, 16);
        ByteIo::PutU32(p + P::kRequestFileId, fileId);
        ByteIo::PutU64(p + P::kRequestOffset, offset);
        ByteIo::PutU32(p + P::kRequestLength, length);
        return r;
    }
    // Reads one reply and its data; waits at most `ms` for its first byte.
    LogReply Read(int ms = 60000) {
        namespace P = LogServerProtocol;
        LogReply r;
        uint8_t h[P::kReplyHeaderSize + 1];
        if (!Receive(h, P::kReplyHeaderSize, ms)) return r;
        r.ok = true;
        r.kind = ByteIo::GetU32(h);
        r.sequence = ByteIo::GetU32(h + 4);
        r.error = ByteIo::GetU32(h + P::kReplyError);
        r.count = ByteIo::GetU32(h + P::kReplyCount);
        r.fileId = h[P::kReplyFileId];
        if (r.count) {
            r.data.resize(r.count);
            if (!Receive(reinterpret_cast<uint8_t*>(r.data.data()), r.count, ms)) r.ok = false;
        }
        return r;
    }
    // True when the server closed the connection within `ms`.
    bool Closed(int ms = 60000) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char c;
        return recv(m_fd, &c, 1, MSG_DONTWAIT) <= 0;
    }

private:
    // A message of exactly `length` bytes (pipe), or that many bytes (TCP).
    bool Receive(uint8_t* out, size_t length, int ms) {
        size_t have = 0;
        while (have < length) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return false;
            ssize_t n = recv(m_fd, out + have, length - have, m_stream ? 0 : MSG_TRUNC);
            if (n <= 0) return false;
            if (!m_stream) return static_cast<size_t>(n) == length;
            have += static_cast<size_t>(n);
        }
        return true;
    }
    int m_fd = -1;
    bool m_stream = false;
};
