// Push files received and imported by the repository manager: a file of N
// push-file rows (N/2 transactions, each a key part and a log record) sent
// over CvFTP on 127.0.0.1 to the manager, which archives it, makes its
// history row and imports it on its pool; timed from the start of the send
// to the verified history row (files per minute), and from the end of the
// transfer to the verified row (rows per second of the reception's own
// import). The reference, in the same program and run against the same
// stand-in: the same file's rows imported alone, section by section
// through the import schema, as the import benchmark does.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "CvFTP.h"
#include "ImportHistoryStatus.h"
#include "RepositoryAgentConfig.h"
#include "RepositoryImportTarget.h"
#include "RepositoryMgr.h"
#include "RepositoryMgrTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

void PeakMemory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

Sections FileOf(int64_t rows) {
    return {{"CSSO", {{ImportRow::kSchemaObject, TextRow({"dbo.orders", "1001", "TABL", "0"})}}},
            {"CSLD", MgrTesting::LogRecords(static_cast<int>(rows / 2))}};
}

// The manager, started once from the agent's settings.
struct Receiver {
    std::unique_ptr<CAuditRepositoryAgentConfig> settings;
    CAuditRepositoryMgr manager;
    std::unique_ptr<DB> config;
    unsigned short port = 0;
    std::string error;

    static Receiver& Get() {
        static Receiver receiver;
        return receiver;
    }
    Receiver() {
        logger.SetStdoutThreshold(LogOff);
        logger.SetStderrThreshold(LogOff);
        logger.SetDebugOutputThreshold(LogOff);
        MgrTesting::Environment& env = MgrTesting::Environment::Get();
        error = env.Error();
        if (!error.empty()) return;
        env.WriteSettings();
        settings = std::make_unique<CAuditRepositoryAgentConfig>();
        if (!manager.Initialize(settings.get())) {
            error = "the manager did not start";
            return;
        }
        port = manager.ListeningPort();
        config = env.Server().Connect();
    }
    // The final status of the file's history row: waits while it is 2.
    int Wait(const std::string& name) {
        for (;;) {
            std::string status = Scalar(*config, "select status from corvAuditRepHistory where pushfilename like '%" +
                                                     name + "'");
            if (status != "<none>" && status != "2") return std::atoi(status.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

void BM_ReceiveAndImport(benchmark::State& state) {
    Receiver& r = Receiver::Get();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    TempDir outbox;
    static int serial = 0;
    double total = 0, afterTransfer = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "bench_" + std::to_string(state.range(0)) + "_" + std::to_string(++serial) + ".tmp";
        const std::string path = outbox / name;
        MgrTesting::WriteFileFor(path, MgrTesting::kRepo, FileOf(state.range(0)));
        state.ResumeTiming();
        const auto start = Clock::now();
        CvFTPSession session;
        session.Initialize(static_cast<unsigned short>(1));
        if (!session.Connect("127.0.0.1", r.port) || !session.Put(path.c_str(), MgrTesting::kRepo, nullptr)) {
            state.SkipWithError("the transfer failed");
            return;
        }
        const auto transferred = Clock::now();
        if (r.Wait(name) != IMPORT_COMPLETE_ARCHIVED) {
            state.SkipWithError("the import did not verify");
            return;
        }
        const auto verified = Clock::now();
        total += std::chrono::duration<double>(verified - start).count();
        afterTransfer += std::chrono::duration<double>(verified - transferred).count();
    }
    const double files = static_cast<double>(state.iterations());
    state.counters["files_per_minute"] = total > 0 ? files * 60.0 / total : 0;
    state.counters["rows_per_s_after_transfer"] =
        afterTransfer > 0 ? files * static_cast<double>(state.range(0)) / afterTransfer : 0;
    PeakMemory(state);
}

void BM_ImportAlone(benchmark::State& state) {
    Receiver& r = Receiver::Get();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    TempDir dir;
    const std::string path = dir / "alone.tmp";
    MgrTesting::WriteFileFor(path, MgrTesting::kRepo, FileOf(state.range(0)));
    static int serial = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RepositoryDatabase repo("benchalone" + std::to_string(++serial), RepAgentTesting::kServer);
        CSrvObj* server = new CSrvObj(RepAgentTesting::kServer, "sa", "secret", "corvane", "SQL");
        CRepository* repository = new CRepository(("(local)\\REPO:" + repo.name).c_str(), 30, 99, "", server, 1);
        server->Release();
        int refused = 0;
        {
            RepositoryImportTarget target(repository);
            state.ResumeTiming();
            const auto start = Clock::now();
            {
                CvExportSchema schema;
                refused = ImportPushFile(path, target, schema);
            }
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
            state.PauseTiming();
        }
        repository->Release();
        state.ResumeTiming();
        if (refused != 0) {
            state.SkipWithError("the import refused rows");
            return;
        }
    }
    state.counters["rows_per_s"] =
        seconds > 0 ? static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)) / seconds : 0;
    PeakMemory(state);
}

BENCHMARK(BM_ReceiveAndImport)->ArgName("rows")->Arg(1000)->Arg(100000)->Arg(1000000)->Iterations(1)
    ->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ImportAlone)->ArgName("rows")->Arg(1000)->Arg(100000)->Arg(1000000)->Iterations(1)
    ->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
