// The cost of server-side traces on the SQL Server stand-in's statements:
// single-row SELECTs by key through an engine session, with no trace, with
// the alerts trace (a rowset trace of logins, schema and security events
// that a SELECT does not raise, drained by a reader), and with the SELECT
// auditing file trace (a statement start and a permission check written to
// its file for every SELECT). The reference is the untraced run in the same
// binary: quote each traced figure against it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "Instance.h"
#include "Session.h"
#include "Traces.h"

namespace {

using namespace SqlStandin;

constexpr int kRows = 1000;

struct Server {
    std::string dir;
    Catalog::InstanceConfig config;
    std::unique_ptr<Engine::Session> session;
    Server() {
        dir = BenchSupport::TempDirectory().string() + "/standin-trace";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::string err;
        Catalog::CreateInstance(dir, config, err);
        Wire::Diag d;
        Catalog::CreateDatabase(dir, "shop", d);
        Catalog::AddLogin(dir, "sa", "secret", "", err);
        session = std::make_unique<Engine::Session>(dir, config, 51, "sa", "shop");
        Run("create table orders (id int NOT NULL PRIMARY KEY, amount int NULL)");
        std::string batch = "begin tran\n";
        for (int i = 1; i <= kRows; ++i) batch += "insert into orders values (" + std::to_string(i) + ", 1)\n";
        Run(batch + "commit tran");
        // Warm: the first runs of a statement fill SQLite's caches, which
        // would otherwise fall to whichever benchmark runs first.
        for (int i = 1; i <= 2 * kRows; ++i) Run("select amount from orders where id = " + std::to_string(i % kRows + 1));
    }
    Wire::BatchReply Run(const std::string& sql) {
        Wire::ExecRequest req;
        req.sql = sql;
        return session->Execute(req);
    }
    // A stopped trace of the events and columns; its id.
    int32_t StartTrace(int32_t options, const std::string& file, std::initializer_list<int> events,
                  std::initializer_list<int> columns) {
        Trace::TraceServer& traces = Trace::TraceServer::For(dir);
        int32_t id = 0;
        std::optional<std::string> name;
        if (!file.empty()) name = file;
        traces.Create(options, name, file.empty() ? std::nullopt : std::optional<int64_t>(1024), std::nullopt, "HOST", id);
        for (int e : events)
            for (int c : columns) traces.SetEvent(id, e, c, true);
        traces.SetStatus(id, 1);
        return id;
    }
};

Server& TheServer() {
    static Server server;
    return server;
}

void Selects(benchmark::State& state) {
    Server& s = TheServer();
    int key = 0;
    for (auto _ : state) {
        key = key % kRows + 1;
        benchmark::DoNotOptimize(s.Run("select amount from orders where id = " + std::to_string(key)));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SelectNoTrace(benchmark::State& state) { Selects(state); }

void BM_SelectAlertsTrace(benchmark::State& state) {
    Server& s = TheServer();
    int32_t id = s.StartTrace(Trace::kOptionRowset, "", {14, 15, 17, 20, 22, 25, 46, 47, 50, 102, 103, 104, 105, 106, 107, 108,
                                                    109, 110, 111, 112, 113, 116},
                         {21, 14, 15, 1, 23, 8, 10, 6, 7, 11, 12, 3, 35, 22, 28, 34, 37, 19, 38, 42, 39});
    Trace::TraceServer::Reader reader;
    Trace::TraceServer::For(s.dir).OpenReader(id, reader);
    std::atomic<bool> done{false};
    std::thread drain([&] {
        Trace::RowsetItem item;
        while (reader.Next(item, done) && !item.stopped) {
        }
    });
    Selects(state);
    done = true;
    drain.join();
    Trace::TraceServer::For(s.dir).SetStatus(id, 2);
}

void BM_SelectFileTrace(benchmark::State& state) {
    Server& s = TheServer();
    static int run = 0;
    std::string file = s.dir + "/select" + std::to_string(++run);
    int32_t id = s.StartTrace(0, file, {33, 40, 44, 114, 117}, {21, 14, 1, 19, 12, 10, 3, 35, 22, 34, 28, 37, 23});
    Selects(state);
    Trace::TraceServer::For(s.dir).SetStatus(id, 2);
    std::filesystem::remove(file + ".trc");
}

BENCHMARK(BM_SelectNoTrace);
BENCHMARK(BM_SelectAlertsTrace);
BENCHMARK(BM_SelectFileTrace);

}  // namespace
