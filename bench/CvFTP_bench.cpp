// CvFTP on loopback against a plain TCP copy of the same bytes. Both read
// the source file, carry it over a loopback connection and write it to a
// file that is flushed to disk at the end; CvFTP adds its stop-and-wait
// exchange of 8192-byte blocks, the verification and the end of transfer.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "CvFTP.h"
#include "Logger.h"

namespace {

const DWORD kLoopback = htonl(INADDR_LOOPBACK);

class NoOwner : public ICvFTPServerParentCallback {
public:
    DWORD RRQCallback(CvFTPSession*, char*, char*) override { return 0; }
    DWORD WRQCallback(CvFTPSession*, char*, char*) override { return 0; }
    DWORD ReceiveCompleteCallback(CvFTPSession*, char*, DWORD) override { return 0; }
    DWORD SendCompleteCallback(CvFTPSession*, char*, DWORD) override { return 0; }
};

// The scratch directory with a source file of each benchmarked size.
class Scratch {
public:
    Scratch() {
        m_root = BenchSupport::TempDirectory().string();
        m_receive = m_root + "/recv";
        mkdir(m_receive.c_str(), 0700);
        logger.SetDebugOutputThreshold(LogOff);
        logger.SetStderrThreshold(LogWarning);
    }
    const std::string& Source(size_t size) {
        for (auto& entry : m_sources)
            if (entry.first == size) return entry.second;
        std::string path = m_root + "/source-" + std::to_string(size) + ".bin";
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (size_t done = 0; done < size;) {
            size_t piece = size - done < block.size() ? size - done : block.size();
            if (write(fd, block.data(), piece) != static_cast<ssize_t>(piece)) break;
            done += piece;
        }
        close(fd);
        m_sources.emplace_back(size, path);
        return m_sources.back().second;
    }
    const std::string& Receive() const { return m_receive; }

private:
    std::string m_root;
    std::string m_receive;
    std::vector<std::pair<size_t, std::string>> m_sources;
};

Scratch& TheScratch() {
    static Scratch scratch;
    return scratch;
}

void BM_CvFTPPut(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    Scratch& scratch = TheScratch();
    const std::string& source = scratch.Source(size);
    std::string received = scratch.Receive() + "/" + source.substr(source.rfind('/') + 1);
    NoOwner owner;
    CvFTPServer server(0, kLoopback, scratch.Receive().c_str(), &owner);
    if (!server.Initialize()) {
        state.SkipWithError("the server did not start");
        return;
    }
    unsigned short port = 0;
    server.getAddress(nullptr, &port);
    for (auto _ : state) {
        CvFTPSession session;
        session.Initialize(static_cast<unsigned short>(0));
        if (!session.Connect(kLoopback, port) || !session.Put(source.c_str(), "bench", nullptr)) {
            state.SkipWithError("transfer failed");
            break;
        }
        session.Stop();
        state.PauseTiming();
        unlink(received.c_str());  // a file that exists would be refused
        state.ResumeTiming();
    }
    server.Shutdown(1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The reference: read, send, receive and write the same bytes over one
// loopback connection, then flush the copy to disk.
void BM_PlainTcpCopy(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    Scratch& scratch = TheScratch();
    const std::string& source = scratch.Source(size);
    std::string copy = scratch.Receive() + "/plain-copy.bin";

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 4);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    std::vector<char> sendBuffer(65536);
    for (auto _ : state) {
        std::thread receiver([&] {
            int connection = accept(listener, nullptr, nullptr);
            int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::vector<char> buffer(65536);
            for (;;) {
                ssize_t got = recv(connection, buffer.data(), buffer.size(), 0);
                if (got <= 0) break;
                if (write(out, buffer.data(), static_cast<size_t>(got)) != got) break;
            }
            fsync(out);
            close(out);
            send(connection, "k", 1, MSG_NOSIGNAL);  // the copy is on disk
            close(connection);
        });
        int connection = socket(AF_INET, SOCK_STREAM, 0);
        connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int in = open(source.c_str(), O_RDONLY);
        for (;;) {
            ssize_t got = read(in, sendBuffer.data(), sendBuffer.size());
            if (got <= 0) break;
            if (send(connection, sendBuffer.data(), static_cast<size_t>(got), MSG_NOSIGNAL) != got) break;
        }
        close(in);
        shutdown(connection, SHUT_WR);
        char done;
        if (recv(connection, &done, 1, 0) != 1) state.SkipWithError("copy failed");
        close(connection);
        receiver.join();
    }
    close(listener);
    unlink(copy.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

}  // namespace

BENCHMARK(BM_CvFTPPut)->Arg(1000000)->Arg(100000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTcpCopy)->Arg(1000000)->Arg(100000000)->Unit(benchmark::kMillisecond)->UseRealTime();
