// The collection agent's monitor and its command link.
//
// BM_MonitorPass: one pass of the monitor with all four duties (cycle 0's:
// queued push files, failed transfers, schedules, history truncation) over
// 1, 10 and 100 audited servers, every one an object of its own on one SQL
// Server stand-in instance (the configuration database holds two audited
// databases with transferred history). Counters: the pass and each duty in
// milliseconds per server, and (VANTREL_BENCH_TRIPS=1) the database round
// trips per server and duty, counted from the ODBC driver manager's trace
// of an extra pass.
//
// BM_CommandLink and BM_TcpEcho: requests per second on one connection to
// the agent's command server (a ping and its 12-byte Ack) against a plain
// TCP echo of the same 12 bytes on 127.0.0.1 in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentTestSupport.h"
#include "AgentTimings.h"
#include "AuditCommandSet.h"
#include "CollectionMgr.h"
#include "CommandCOMMProtocol.h"
#include "Logger.h"
#include "OdbcTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using CvAudit::CAuditCollectionMgr;
using CvAudit::CSrvObj;

// The duties of a pass in the order the monitor runs them.
struct DutyEntry {
    const char* name;
    CAuditCollectionMgr::Duty duty;
};
const DutyEntry kDuties[] = {
    {"queued", &CAuditCollectionMgr::CheckOneServerForQueuedPushFile},
    {"failed", &CAuditCollectionMgr::CheckOneServerForTransferFailures},
    {"schedule", &CAuditCollectionMgr::CheckServerSchedule},
    {"truncate", &CAuditCollectionMgr::TruncateConfigDB},
};

// VANTREL_BENCH_TRIPS=1: the driver manager traces every ODBC call into a
// file from the start, and the round trips of each duty are counted from
// it (the trace slows every call: its times are not the agent's).
bool CountingTrips() { return std::getenv("VANTREL_BENCH_TRIPS") != nullptr; }

// The stand-in instance with its configuration database, made once.
struct Instance {
    TempDir files;
    std::string queue = files / "queue";
    std::string traceDir = files / "odbc";
    std::string traceFile = files / "odbc/trace.log";
    std::unique_ptr<AgentTesting::AuditedServer> server;
    std::string error;

    static Instance& Get() {
        static Instance instance;
        return instance;
    }
    Instance() {
        logger.SetStdoutThreshold(LogOff);
        logger.SetStderrThreshold(LogOff);
        logger.SetDebugOutputThreshold(LogOff);
        std::filesystem::create_directories(queue);
        std::filesystem::create_directories(traceDir);
        UseProjectOdbcIni();
        if (CountingTrips()) {
            // The project's drivers with the trace on, before the first
            // ODBC environment is made.
            std::ifstream in(std::string(VANTREL_BIN_DIR) + "/../etc/odbcinst.ini");
            std::string drivers((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::ofstream(traceDir + "/odbcinst.ini") << drivers << "\n[ODBC]\nTrace=Yes\nTraceFile=" << traceFile
                                                      << "\n";
            setenv("ODBCSYSINI", traceDir.c_str(), 1);
        }
        server = std::make_unique<AgentTesting::AuditedServer>();
        error = server->Start();
        if (!error.empty()) return;
        // No pass may start a run: the schedule lies ahead.
        server->SetVar("StartTime", "2099-01-01 00:00:00.000");
        server->SetVar("Frequency", "60");
        for (const char* name : {"Sales", "Orders"}) {
            int id = std::stoi(server->AddDatabase(name, "127.0.0.1", 9, "REPSRV:repo1"));
            for (int i = 0; i < 5; ++i)
                server->AddHistory(id, CvAudit::kTransferred, std::string(name) + std::to_string(i) + ".tmp",
                                   "1:1:" + std::to_string(i + 1));
        }
    }
    uintmax_t TraceSize() {
        std::error_code ec;
        uintmax_t size = std::filesystem::file_size(traceFile, ec);
        return ec ? 0 : size;
    }
    // Calls that reach the server, in the trace after the offset: each
    // shows once on its way in ("Entry:").
    int64_t RoundTrips(uintmax_t offset) {
        std::ifstream in(traceFile);
        in.seekg(static_cast<std::streamoff>(offset));
        std::string line, previous;
        int64_t count = 0;
        while (std::getline(in, line)) {
            if (line.find("Entry:") != std::string::npos)
                for (const char* call : {"SQLExecDirect", "SQLExecute", "SQLDriverConnect", "SQLConnect"})
                    if (previous.find(call) != std::string::npos) {
                        ++count;
                        break;
                    }
            previous = line;
        }
        return count;
    }
};

// A manager with `count` server objects on the one instance, each under a
// name of its own. Its own monitor waits an hour between passes: the
// benchmark runs the passes.
struct Servers {
    CAuditCollectionMgr manager;
    std::string error;

    explicit Servers(int count) {
        Instance& instance = Instance::Get();
        CvAudit::Timings().monitorCycleMs = 3600000;
        CvAudit::CollectionSettings settings;
        settings.queueDirectory = instance.queue;
        settings.installDirectory = instance.files.path();
        settings.transferThreads = 2;
        if (!manager.Initialize(settings)) {
            error = "the manager did not start: " + manager.GetLastErrorText();
            return;
        }
        for (int i = 0; i < count; ++i) {
            auto* object = new CSrvObj(AgentTesting::kServer, AgentTesting::kLogin, AgentTesting::kPassword,
                                       "corvane", "SQL Server", instance.queue.c_str());
            if (!object->Initialize() || !object->IsOnline()) {
                error = "a server object did not come online";
                object->Shutdown();
                delete object;
                return;
            }
            manager.AddServerDescToMap(("BENCH" + std::to_string(i)).c_str(), object);
        }
    }
    ~Servers() { manager.Shutdown(); }
};

void BM_MonitorPass(benchmark::State& state) {
    Instance& instance = Instance::Get();
    if (!instance.error.empty()) {
        state.SkipWithError(instance.error.c_str());
        return;
    }
    const int count = static_cast<int>(state.range(0));
    Servers servers(count);
    if (!servers.error.empty()) {
        state.SkipWithError(servers.error.c_str());
        return;
    }
    // One pass first: the server objects' cursors are open from then on,
    // as in a running agent.
    for (const DutyEntry& entry : kDuties) servers.manager.IterateServers(entry.duty);
    double dutySeconds[std::size(kDuties)] = {};
    double passSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (size_t d = 0; d < std::size(kDuties); ++d) {
            const auto dutyStart = Clock::now();
            servers.manager.IterateServers(kDuties[d].duty);
            dutySeconds[d] += std::chrono::duration<double>(Clock::now() - dutyStart).count();
        }
        passSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double passes = static_cast<double>(state.iterations());
    state.counters["servers"] = count;
    state.counters["pass ms"] = passSeconds * 1000 / passes;
    state.counters["pass ms/server"] = passSeconds * 1000 / passes / count;
    for (size_t d = 0; d < std::size(kDuties); ++d)
        state.counters[std::string(kDuties[d].name) + " ms/server"] = dutySeconds[d] * 1000 / passes / count;
    if (!CountingTrips()) return;
    // One more pass of each duty, counted from the trace.
    for (const DutyEntry& entry : kDuties) {
        const uintmax_t offset = instance.TraceSize();
        servers.manager.IterateServers(entry.duty);
        state.counters[std::string(entry.name) + " trips/server"] =
            static_cast<double>(instance.RoundTrips(offset)) / count;
    }
}

BENCHMARK(BM_MonitorPass)->ArgName("servers")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)->UseRealTime();

// ---- the command link against a plain TCP echo ----

constexpr int kRequestSize = static_cast<int>(kCommandHeaderSize);

int ConnectTo(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Exact(int fd, char* buffer, int size, bool writing) {
    for (int done = 0; done < size;) {
        ssize_t n = writing ? write(fd, buffer + done, static_cast<size_t>(size - done))
                            : read(fd, buffer + done, static_cast<size_t>(size - done));
        if (n <= 0) return false;
        done += static_cast<int>(n);
    }
    return true;
}

// Sends requests one after the other on one connection and reads each
// reply; false when one fails.
bool RoundTrip(benchmark::State& state, int fd) {
    char request[kRequestSize];
    EncodeCommandHeader(request, CMD_PING, 0);
    char reply[kRequestSize];
    for (auto _ : state)
        if (!Exact(fd, request, kRequestSize, true) || !Exact(fd, reply, kRequestSize, false)) return false;
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    return true;
}

void BM_CommandLink(benchmark::State& state) {
    auto manager = std::make_unique<CAuditCollectionMgr>();
    CvAudit::AuditCommandContext context{[&] { return manager.get(); }, nullptr};
    CommandCOMMServer server(0, inet_addr("127.0.0.1"), CvAudit::AuditCommandAllocateObject, &context);
    if (!server.Initialize()) {
        state.SkipWithError("the command server did not start");
        return;
    }
    unsigned short port = 0;
    server.getAddress(nullptr, &port);
    int fd = ConnectTo(port);
    if (fd < 0 || !RoundTrip(state, fd)) state.SkipWithError("a request failed");
    if (fd >= 0) close(fd);
    server.Shutdown(1);
}

// The reference: a thread that echoes every 12 bytes it reads.
void BM_TcpEcho(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no listener");
        if (listener >= 0) close(listener);
        return;
    }
    std::thread echo([listener] {
        int peer = accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        int one = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buffer[kRequestSize];
        while (Exact(peer, buffer, kRequestSize, false) && Exact(peer, buffer, kRequestSize, true)) {
        }
        close(peer);
    });
    int fd = ConnectTo(ntohs(address.sin_port));
    if (fd < 0 || !RoundTrip(state, fd)) state.SkipWithError("an echo failed");
    if (fd >= 0) close(fd);
    // Wakes an echo thread still waiting for its connection.
    shutdown(listener, SHUT_RDWR);
    echo.join();
    close(listener);
}

BENCHMARK(BM_CommandLink)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TcpEcho)->UseRealTime()->MinTime(2.0);

}  // namespace
