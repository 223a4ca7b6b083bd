// The log server's page reads: 64 KB requests for the pages of one file,
// each session reading the whole file from its start, over the named pipe
// (a message-mode Unix socket) and over TCP on the loopback, with 1 and 4
// sessions side by side; against pread() of the same file in 64 KB pieces
// by as many threads, and against a plain socket pair of the same transport
// whose server answers every 32-byte request with read() of the file's next
// 64 KB and one write of the header and data (the least a log server's round
// trip costs). The figures to compare are bytes/s of a session against the
// references in the same run, and per_session.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ByteIo.h"
#include "Event.h"
#include "LogServer.h"
#include "LogServerProtocol.h"
#include "Logger.h"
#include "TCPServer.h"

namespace {

namespace P = LogServerProtocol;
using ServerComponents::CLogServer;
using ServerComponents::CTCPLogServer;

constexpr size_t kFileBytes = 32u << 20;
constexpr uint32_t kChunk = 65536;
constexpr uint32_t kKey = 0x6C6F6773;

// The scratch directory is the machine root, so that the pipes lie in it;
// the file is written once.
struct Setup {
    std::string dir, file;
    int fd = -1;
    Setup() {
        logger.SetStdoutThreshold(LogOff);
        logger.SetStderrThreshold(LogOff);
        logger.SetDebugOutputThreshold(LogOff);
        dir = BenchSupport::TempDirectory().string();
        setenv("VANTREL_MACHINE_ROOT", dir.c_str(), 1);
        file = dir + "/db_log.ldf";
        std::vector<uint8_t> bytes(kFileBytes);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 8192);
        int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || !ByteIo::WriteAll(out, bytes.data(), bytes.size())) std::abort();
        close(out);
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
    }
};

const Setup& TheSetup() {
    static Setup setup;
    return setup;
}

std::string Request(uint32_t sequence, uint64_t offset) {
    std::string r(P::kRequestSize, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(r.data());
    ByteIo::PutU32(p + P::kRequestKind, P::kReadLogFile);
    ByteIo::PutU32(p + P::kRequestSequence, sequence);
    ByteIo::PutU32(p + P::kRequestCount, 16);
    ByteIo::PutU32(p + P::kRequestFileId, 1);
    ByteIo::PutU64(p + P::kRequestOffset, offset);
    ByteIo::PutU32(p + P::kRequestLength, kChunk);
    return r;
}

// Exactly `length` bytes: one message of that length (pipe) or the next
// bytes of the stream (TCP).
bool Receive(int fd, bool stream, uint8_t* out, size_t length) {
    size_t have = 0;
    while (have < length) {
        ssize_t n = recv(fd, out + have, length - have, stream ? 0 : MSG_TRUNC);
        if (n <= 0) return false;
        if (!stream) return static_cast<size_t>(n) == length;
        have += static_cast<size_t>(n);
    }
    return true;
}

// One client's read of the whole file; false when a reply is wrong.
bool ReadFile(int fd, bool stream, uint8_t* buffer) {
    uint8_t header[P::kReplyHeaderSize];
    uint32_t sequence = 0;
    for (uint64_t offset = 0; offset < kFileBytes; offset += kChunk) {
        std::string request = Request(++sequence, offset);
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
        if (!Receive(fd, stream, header, sizeof header)) return false;
        if (ByteIo::GetU32(header + P::kReplyError) != P::kAck || ByteIo::GetU32(header + 4) != sequence ||
            ByteIo::GetU32(header + P::kReplyCount) != kChunk)
            return false;
        if (!Receive(fd, stream, buffer, kChunk)) return false;
        benchmark::DoNotOptimize(buffer[0]);
    }
    return true;
}

int ConnectPipe(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int ConnectTcp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

bool SendKey(int fd) {
    uint8_t key[P::kSecretSize];
    ByteIo::PutU32(key, kKey);
    return send(fd, key, sizeof key, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof key);
}

// `sessions` log server sessions of one transport, each with the file as
// log file 1 and a client connected past its key.
class Sessions {
public:
    Sessions(bool tcp, int sessions) : m_tcp(tcp) {
        const Setup& setup = TheSetup();
        if (tcp) {
            m_server = std::make_unique<ServerComponents::TCPServer>(m_shutdown);
            if (!m_server->Start(htonl(INADDR_LOOPBACK), 0)) {
                Fail("the TCP listener did not start");
                return;
            }
            DWORD address = 0;
            m_server->GetAddress(address, m_port);
        }
        for (int i = 0; i < sessions; ++i) {
            int fd = tcp ? OpenTcp(setup.fd) : OpenPipe(setup.fd, i);
            if (fd < 0) return;
            m_clients.push_back(fd);
            // A first read tells that the session serves before the next opens.
            std::vector<uint8_t> buffer(kChunk);
            uint8_t header[P::kReplyHeaderSize];
            std::string request = Request(0, 0);
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
                !Receive(fd, tcp, header, sizeof header) || !Receive(fd, tcp, buffer.data(), kChunk)) {
                Fail("a session does not serve");
                return;
            }
        }
        m_ok = true;
    }
    ~Sessions() {
        for (int fd : m_clients) close(fd);
        if (m_server) m_server->Shutdown(false);
        m_stopFlag = true;
        m_shutdown.Set();
        ServerComponents::ReapSessionThreads(true);
    }
    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }
    const std::vector<int>& Clients() const { return m_clients; }

private:
    void Fail(const char* why) { m_error = why; }
    std::unique_ptr<CLogServer> Configure(std::unique_ptr<CLogServer> s, int fd) {
        if (!s->isObjectReady() || !s->SetFileInfo(fd, 512, 0) || !s->SetFileInfo(fd, 512, 1)) return nullptr;
        return s;
    }
    int OpenPipe(int fd, int number) {
        std::unique_ptr<CLogServer> s = Configure(std::make_unique<CLogServer>(m_shutdown, m_stopFlag, kKey), fd);
        std::string name = "Corvane" + std::to_string(number + 1) + "_bench";
        Win32::Event listening;
        if (!s || !CLogServer::Start(std::move(s), name, &listening) || !listening.Wait(60000)) {
            Fail("a pipe session did not start");
            return -1;
        }
        int client = ConnectPipe(CLogServer::PipeSocketPath(name));
        if (client < 0 || !SendKey(client)) {
            Fail("cannot connect to the pipe");
            if (client >= 0) close(client);
            return -1;
        }
        return client;
    }
    int OpenTcp(int fd) {
        auto s = std::make_unique<CTCPLogServer>(m_shutdown, m_stopFlag, kKey);
        if (!s->isObjectReady() || !s->SetFileInfo(fd, 512, 0) || !s->SetFileInfo(fd, 512, 1) ||
            !m_server->OpenSession(std::move(s), htonl(INADDR_LOOPBACK))) {
            Fail("a TCP session did not open");
            return -1;
        }
        int client = ConnectTcp(static_cast<uint16_t>(m_port));
        if (client < 0 || !SendKey(client)) {
            Fail("cannot connect over TCP");
            if (client >= 0) close(client);
            return -1;
        }
        return client;
    }

    bool m_tcp;
    bool m_ok = false;
    std::string m_error;
    Win32::Event m_shutdown;
    std::atomic<bool> m_stopFlag{false};
    std::unique_ptr<ServerComponents::TCPServer> m_server;
    DWORD m_port = 0;
    std::vector<int> m_clients;
};

// Runs `work(i)` on one thread per session and waits for them all; false
// when one of them failed.
template <class Work>
bool RunSessions(size_t sessions, Work work) {
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (size_t i = 0; i < sessions; ++i)
        threads.emplace_back([&, i] {
            if (!work(i)) ok = false;
        });
    for (std::thread& t : threads) t.join();
    return ok;
}

void Report(benchmark::State& state, size_t sessions) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sessions * kFileBytes));
    state.counters["per_session"] = benchmark::Counter(static_cast<double>(state.iterations() * kFileBytes),
                                                       benchmark::Counter::kIsRate);
}

// Every client reads the whole file in each iteration.
void ReadThroughClients(benchmark::State& state, const std::vector<int>& clients, bool tcp) {
    std::vector<std::vector<uint8_t>> buffers(clients.size(), std::vector<uint8_t>(kChunk));
    for (auto _ : state) {
        if (!RunSessions(clients.size(), [&](size_t i) { return ReadFile(clients[i], tcp, buffers[i].data()); }))
            return state.SkipWithError("a reply is wrong");
    }
    Report(state, clients.size());
}

void LogServerReads(benchmark::State& state, bool tcp) {
    Sessions open(tcp, static_cast<int>(state.range(0)));
    if (!open.Ok()) return state.SkipWithError(open.Error().c_str());
    ReadThroughClients(state, open.Clients(), tcp);
}

void BM_PipeSessionReads(benchmark::State& state) { LogServerReads(state, false); }
void BM_TcpSessionReads(benchmark::State& state) { LogServerReads(state, true); }

// Reference: pread() of the file in 64 KB pieces, one thread per session.
void BM_PreadReads(benchmark::State& state) {
    const size_t sessions = static_cast<size_t>(state.range(0));
    const int fd = TheSetup().fd;
    std::vector<std::vector<uint8_t>> buffers(sessions, std::vector<uint8_t>(kChunk));
    for (auto _ : state) {
        bool ok = RunSessions(sessions, [&](size_t i) {
            for (uint64_t offset = 0; offset < kFileBytes; offset += kChunk) {
                if (pread(fd, buffers[i].data(), kChunk, static_cast<off_t>(offset)) != kChunk) return false;
                benchmark::DoNotOptimize(buffers[i][0]);
            }
            return true;
        });
        if (!ok) return state.SkipWithError("short read");
    }
    Report(state, sessions);
}

// Reference: a plain server of one socket pair per session, no log server
// code: each 32-byte request is answered with read() of the next 64 KB and
// the reply header and data in one write on a stream, or as two messages
// on a message-mode socket, as the protocol has them.
class PlainServers {
public:
    PlainServers(bool tcp, size_t sessions) : m_tcp(tcp) {
        for (size_t i = 0; i < sessions; ++i) {
            int pair[2] = {-1, -1};
            if (tcp ? !TcpPair(pair) : socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
            m_clients.push_back(pair[0]);
            m_threads.emplace_back([this, fd = pair[1]] { Serve(fd); });
        }
        m_ok = true;
    }
    ~PlainServers() {
        for (int fd : m_clients) shutdown(fd, SHUT_RDWR);
        for (std::thread& t : m_threads) t.join();
        for (int fd : m_clients) close(fd);
    }
    bool Ok() const { return m_ok; }
    const std::vector<int>& Clients() const { return m_clients; }

private:
    static bool TcpPair(int pair[2]) {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            if (listener >= 0) close(listener);
            return false;
        }
        pair[0] = ConnectTcp(ntohs(a.sin_port));
        pair[1] = pair[0] < 0 ? -1 : accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        if (pair[1] < 0) {
            if (pair[0] >= 0) close(pair[0]);
            return false;
        }
        int one = 1;
        setsockopt(pair[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(pair[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    void Serve(int fd) {
        int file = open(TheSetup().file.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<uint8_t> data(kChunk);
        uint8_t request[P::kRequestSize];
        uint8_t header[P::kReplyHeaderSize] = {};
        while (file >= 0 && Receive(fd, m_tcp, request, sizeof request)) {
            ssize_t n = read(file, data.data(), kChunk);
            if (n <= 0) {
                lseek(file, 0, SEEK_SET);
                n = read(file, data.data(), kChunk);
            }
            std::memcpy(header, request, 8);
            ByteIo::PutU32(header + P::kReplyCount, static_cast<uint32_t>(n < 0 ? 0 : n));
            iovec parts[2] = {{header, sizeof header}, {data.data(), static_cast<size_t>(n < 0 ? 0 : n)}};
            bool sent = m_tcp ? writev(fd, parts, 2) == static_cast<ssize_t>(sizeof header + parts[1].iov_len)
                              : send(fd, header, sizeof header, MSG_NOSIGNAL) == sizeof header &&
                                    send(fd, data.data(), parts[1].iov_len, MSG_NOSIGNAL) ==
                                        static_cast<ssize_t>(parts[1].iov_len);
            if (!sent) break;
        }
        if (file >= 0) close(file);
        close(fd);
    }

    bool m_tcp;
    bool m_ok = false;
    std::vector<int> m_clients;
    std::vector<std::thread> m_threads;
};

void PlainReads(benchmark::State& state, bool tcp) {
    TheSetup();
    PlainServers servers(tcp, static_cast<size_t>(state.range(0)));
    if (!servers.Ok()) return state.SkipWithError("cannot make the socket pairs");
    ReadThroughClients(state, servers.Clients(), tcp);
}

void BM_PlainPipeReads(benchmark::State& state) { PlainReads(state, false); }
void BM_PlainTcpReads(benchmark::State& state) { PlainReads(state, true); }

}  // namespace

BENCHMARK(BM_PipeSessionReads)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPipeReads)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpSessionReads)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTcpReads)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreadReads)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
