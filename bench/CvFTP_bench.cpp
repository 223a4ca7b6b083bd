// CvFTP on loopback against two references. Each reads the source file,
// carries it over a new loopback connection to a new thread and writes it to
// a new file that is flushed to disk before the sender hears that it is done.
//   - BM_StopAndWaitCopy, the bound CvFTP is held to: the same exchange of
//     8192-byte DATA packets, each acknowledged before the next is sent, over
//     sockets with CvFTP's 8192-byte buffers, with nothing else around it.
//   - BM_PlainTcpCopy: the same bytes as one stream, without stop-and-wait.
// CvFTP adds its write request, verification and end of transfer, and the
// rename of the received file.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "ByteIo.h"
#include "CvFTP.h"
#include "CvFTPProtocol.h"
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

// CvFTP's socket set-up: 8192-byte send and receive buffers (set before
// the connection, so that they bound its window) and no delay.
void UseCvFTPSocketOptions(int socket) {
    int size = 8192;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listening socket on a loopback port the system chooses; its address.
int LoopbackListener(sockaddr_in& address, bool cvftpOptions) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (cvftpOptions) UseCvFTPSocketOptions(listener);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 4);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    return listener;
}

constexpr size_t kFileBufferSize = 65536;

using namespace CvFTPProtocol;

// One DATA packet into `packet`, from whatever each recv brings, until the
// header and the length it gives have come. The data length, or -1.
long ReceiveDataPacket(int socket, char* packet) {
    size_t have = 0;
    size_t want = kDataHeaderSize;
    while (have < want) {
        ssize_t got = recv(socket, packet + have, kDataHeaderSize + kMaxBlockLength - have, 0);
        if (got <= 0) return -1;
        have += static_cast<size_t>(got);
        if (want == kDataHeaderSize && have >= kDataHeaderSize) {
            size_t length = ByteIo::GetU16(packet + kDataLengthOffset);
            if (ByteIo::GetU16(packet + kOpcodeOffset) != kOpDATA || length > kMaxBlockLength) return -1;
            want = kDataHeaderSize + length;
        }
    }
    return static_cast<long>(want - kDataHeaderSize);
}

// The receiving end of the stop-and-wait reference: blocks gathered into
// 64 KB writes, each acknowledged; the copy is on disk before the last
// acknowledgement leaves.
void StopAndWaitReceive(int connection, const std::string& copy) {
    int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> gathered(kFileBufferSize);
    std::vector<char> packet(kDataHeaderSize + kMaxBlockLength);
    size_t used = 0;
    for (;;) {
        long length = ReceiveDataPacket(connection, packet.data());
        if (length < 0) break;
        bool last = ByteIo::GetU16(packet.data() + kDataLastFlagOffset) != 0;
        std::memcpy(gathered.data() + used, packet.data() + kDataHeaderSize, static_cast<size_t>(length));
        used += static_cast<size_t>(length);
        if (used == gathered.size() || last) {
            if (write(out, gathered.data(), used) != static_cast<ssize_t>(used)) break;
            used = 0;
        }
        if (last) {
            bool stored = fsync(out) == 0;
            close(out);
            out = -1;
            if (!stored) break;
        }
        char ack[kShortPacketSize];
        ByteIo::PutU16(ack + kOpcodeOffset, kOpACK);
        ByteIo::PutU16(ack + kShortPacketValueOffset, ByteIo::GetU16(packet.data() + kDataBlockNumberOffset));
        if (send(connection, ack, sizeof ack, MSG_NOSIGNAL) != sizeof ack || last) break;
    }
    if (out >= 0) close(out);
    close(connection);
}

// The sending end: the file read 64 KB at a time, each 8192-byte block sent
// behind its header in one call, then its acknowledgement awaited. False
// when the exchange broke off.
bool StopAndWaitSend(int connection, const std::string& source, std::vector<char>& fileBuffer) {
    int in = open(source.c_str(), O_RDONLY);
    if (in < 0) return false;
    uint32_t block = 0;
    bool sent = true;
    for (bool endOfFile = false; !endOfFile && sent;) {
        ssize_t got = read(in, fileBuffer.data(), fileBuffer.size());
        if (got < 0) {
            sent = false;
            break;
        }
        size_t filled = static_cast<size_t>(got);
        endOfFile = filled < fileBuffer.size();
        size_t offset = 0;
        do {
            size_t length = filled - offset < kMaxBlockLength ? filled - offset : kMaxBlockLength;
            char header[kDataHeaderSize];
            ByteIo::PutU16(header + kOpcodeOffset, kOpDATA);
            ByteIo::PutU32(header + kDataBlockNumberOffset, block);
            ByteIo::PutU16(header + kDataLastFlagOffset, endOfFile && offset + length == filled ? 1 : 0);
            ByteIo::PutU16(header + kDataLengthOffset, static_cast<uint16_t>(length));
            iovec packet[] = {{header, sizeof header}, {fileBuffer.data() + offset, length}};
            char ack[kShortPacketSize];
            if (writev(connection, packet, 2) != static_cast<ssize_t>(sizeof header + length) ||
                recv(connection, ack, sizeof ack, MSG_WAITALL) != static_cast<ssize_t>(sizeof ack) ||
                ByteIo::GetU16(ack + kOpcodeOffset) != kOpACK ||
                ByteIo::GetU16(ack + kShortPacketValueOffset) != static_cast<uint16_t>(block)) {
                sent = false;
                break;
            }
            ++block;
            offset += length;
        } while (offset < filled);
    }
    close(in);
    return sent;
}

void BM_StopAndWaitCopy(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    Scratch& scratch = TheScratch();
    const std::string& source = scratch.Source(size);
    std::string copy = scratch.Receive() + "/stop-and-wait-copy.bin";
    sockaddr_in address;
    int listener = LoopbackListener(address, true);
    std::vector<char> fileBuffer(kFileBufferSize);
    for (auto _ : state) {
        std::thread receiver([&] { StopAndWaitReceive(accept(listener, nullptr, nullptr), copy); });
        int connection = socket(AF_INET, SOCK_STREAM, 0);
        UseCvFTPSocketOptions(connection);
        bool sent = connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    StopAndWaitSend(connection, source, fileBuffer);
        close(connection);
        receiver.join();
        if (!sent) {
            state.SkipWithError("stop-and-wait copy failed");
            break;
        }
        state.PauseTiming();
        unlink(copy.c_str());  // each copy is a new file, as CvFTP's are
        state.ResumeTiming();
    }
    close(listener);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The stream reference: read, send, receive and write the same bytes over
// one loopback connection, then flush the copy to disk.
void BM_PlainTcpCopy(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    Scratch& scratch = TheScratch();
    const std::string& source = scratch.Source(size);
    std::string copy = scratch.Receive() + "/plain-copy.bin";
    sockaddr_in address;
    int listener = LoopbackListener(address, false);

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
        state.PauseTiming();
        unlink(copy.c_str());
        state.ResumeTiming();
    }
    close(listener);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

}  // namespace

BENCHMARK(BM_CvFTPPut)->Arg(1000000)->Arg(100000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StopAndWaitCopy)->Arg(1000000)->Arg(100000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTcpCopy)->Arg(1000000)->Arg(100000000)->Unit(benchmark::kMillisecond)->UseRealTime();
