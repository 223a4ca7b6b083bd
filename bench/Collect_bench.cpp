// One collection run over a large log: a live image of a million inserts
// into one audited table (built by the image builder, served by the SQL
// Server stand-in with CvServer loaded), collected by cvexport in the
// collection agent's form into a push file. Counted in changes per second
// of the whole run (start to exit, the changes read back from the push
// file's CSLD section). The reference, in the same program and against the
// same log: the audit path alone, the log reader session the run uses
// (attach, table filter, every change read with its key and its columns)
// with nothing formatted or written; the counter collect/audit is the
// ratio of the two rates. The run's peak resident size is reported beside
// the log reader cache it is given. VANTREL_COLLECT_CHANGES sets another
// count of changes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CollectionTestSupport.h"
#include "ICvPushFile.h"
#include "LiveImage.h"
#include "LogReader.h"
#include "Logger.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultChanges = 1000000;
constexpr int kChangesPerTransaction = 10000;
constexpr uint64_t kCacheBytes = 64ull << 20;

int Changes() {
    const char* text = std::getenv("VANTREL_COLLECT_CHANGES");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : kDefaultChanges;
}

// Inserts a transaction's worth to a line (count=), as the audit benchmark
// writes its logs; the rows are the table's only changes.
std::string Script(int changes) {
    std::string s =
        "database Bench dbid=7\nvlf size=64MB count=4\ntime 2026-12-15T09:00:00\n"
        "table t clustered=id\ncolumn t id int identity=1\ncolumn t qty int null\n"
        "column t name varchar(30) null\ncolumn t city varchar(20) null\n";
    int transaction = 0;
    for (int done = 0; done < changes; ++transaction) {
        const int n = std::min(kChangesPerTransaction, changes - done);
        const std::string label = std::to_string(transaction);
        // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) on a
        // literal added to a temporary string.
        s.append("begin T").append(label).append(" uid=1 spid=51\nrow insert T").append(label);
        s.append(" t count=").append(std::to_string(n)).append(" qty=").append(std::to_string(done % 1000));
        s.append(" name=name").append(std::to_string(done)).append(" city=Oslo\ncommit T").append(label).append("\n");
        done += n;
    }
    return s;
}

// The CSLD section's log-record rows of insert changes.
int64_t CollectedInserts(const std::string& path, std::string& error) {
    ICvPushFile* raw = nullptr;
    if (!_AllocationCvPFInterface(&raw) || !raw) return error = "no push-file reader", -1;
    struct Release {
        void operator()(ICvPushFile* f) const { f->Release(); }
    };
    std::unique_ptr<ICvPushFile, Release> reader(raw);
    if (!reader->OpenFile(path.c_str(), 0)) return error = "cannot open " + path, -1;
    DWORD count = 0;
    int notFound = 0;
    if (!reader->OpenSection("CSLD", count, notFound) || notFound) return error = "no CSLD section", -1;
    std::vector<unsigned char> buffer(512 * 1024);
    int64_t inserts = 0;
    for (;;) {
        DWORD length = 0, type = 0;
        int end = 0;
        if (!reader->ReadNextRowFromSection(buffer.data(), static_cast<DWORD>(buffer.size()), length, type, end))
            return error = "cannot read CSLD", -1;
        if (end) break;
        if (type != 1) continue;
        // The fifth field is the operation.
        std::string row(reinterpret_cast<char*>(buffer.data()), length);
        size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field) {
            at = row.find('\0', at);
            if (at != std::string::npos) ++at;
        }
        if (at != std::string::npos && row.compare(at, 7, "INSERT\0", 7) == 0) ++inserts;
    }
    return inserts;
}

struct Setup {
    AuditedServer server;
    std::string error;
    std::string queue, pool;
    int64_t changes = 0;
    double buildSeconds = 0;

    static Setup& Get() {
        static Setup setup;
        return setup;
    }
    Setup() {
        logger.SetStdoutThreshold(LogOff);
        logger.SetStderrThreshold(LogOff);
        logger.SetDebugOutputThreshold(LogOff);
        changes = Changes();
        SqlStandin::Image::BuildOptions options;
        options.outputDir = server.Machine().root() + "/image";
        SqlStandin::Image::ImageManifest manifest;
        const auto start = Clock::now();
        if (!SqlStandin::Image::BuildLiveImage(Script(static_cast<int>(changes)), options, manifest, error)) return;
        buildSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!server.Start("description " + manifest.descriptionPath + "\n", 15 * 60 * 1000)) {
            error = server.Error();
            return;
        }
        pool = server.Machine().root() + "/pool";
        queue = server.Machine().root() + "/queue";
        const std::string share = server.Machine().root() + "/share";
        fs::create_directories(pool);
        fs::create_directories(share);
        for (const std::string& sql :
             {std::string("insert into corvane..corvAuditCollectConfigVars values (N'AgentMachine', N'TESTHOST')"),
              "insert into corvane..corvAuditCollectConfigVars values (N'DataFileShare', N'" + share + "')",
              "insert into corvane..corvAuditCollectDatabases (databasename, databaselogbackuppool, backupppid, "
              "globalrepositoryname, auditon, mode) values (N'Bench', N'" + pool + "', 0, N'R:1', '1', 'basetable')",
              std::string("insert into corvane..corvAuditCollectTables (databaseid, tablename, logicalkey) values "
                          "(1, N'dbo.t', N'id')")})
            if (!server.Exec(sql)) {
                error = server.Error();
                return;
            }
        WriteAgentServerEntry(kTestServer, "sa", kAdminPassword);
        Sbx_Initialize("CORVANE", "VANTREL", 0, kCacheBytes, 1ull << 30, 0);
    }
};

// The audit path alone: the run's log reader session over the same log,
// every change of the audited table read with its key and its columns.
bool AuditAlone(int64_t& changes, double& seconds, std::string& error) {
    CLogReader reader("mssql");
    if (!reader.Connect(kTestServer, "sa", kAdminPassword)) return error = reader.GetErrorText(), false;
    const auto start = Clock::now();
    long internal = 0;
    int flag = 0;
    if (!reader.Attach("Bench", 1, 1, 0, nullptr, internal, flag, kCollectBasetable, 0))
        return error = std::string("attach: ") + reader.GetErrorText(), false;
    if (!reader.FilterTable("dbo.t", "id", "", "")) return error = "the table filter refused dbo.t", false;
    SYSTEMTIME end{};
    char endLsn[64] = {};
    if (!reader.GetCheckPoint(end, endLsn)) return error = "no checkpoint", false;
    reader.SetLogAddressRange(nullptr, endLsn);
    if (!reader.SetLogPosition(endLsn) && !reader.RewindLog()) return error = "cannot position the log", false;
    changes = 0;
    for (;;) {
        LOGREC_HDR record{};
        int eof = 0;
        if (!reader.GetNextRecord(&record, 0, eof)) return error = reader.GetErrorText(), false;
        if (eof) break;
        if (!CLogReader::IsDML(record) || reader.IsAbortedTransaction(&record)) continue;
        ++changes;
        if (reader.DecodeKey(&record))
            for (;;) {
                char* name = nullptr;
                uint8_t* value = nullptr;
                int keysEnd = 0;
                if (!reader.GetNextKeyData(name, value, keysEnd) || keysEnd) break;
            }
        if (!record.isUserRow || !reader.DecodeData(&record)) continue;
        for (;;) {
            char* name = nullptr;
            uint8_t *after = nullptr, *before = nullptr;
            uint32_t zero = 0;
            int columnsEnd = 0;
            if (!reader.GetNextColumnData(name, after, before, zero, columnsEnd) || columnsEnd) break;
        }
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return true;
}

void BM_CollectionRun(benchmark::State& state) {
    Setup& setup = Setup::Get();
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    double collectSeconds = 0, auditSeconds = 0, peakMiB = 0;
    int64_t collected = 0, audited = 0;
    std::string error;
    for (auto _ : state) {
        // A fresh history each time: every run collects the whole log.
        setup.server.Exec("delete corvane..corvAuditCollectHistory");
        fs::remove_all(setup.queue);
        TaskRun run = RunCvExport({kTestServer, "corvane", kTestServer, "SQL Server", setup.queue,
                               std::to_string(kCacheBytes), ""},
                              setup.server.Machine().root() + "/cvexport.err");
        if (run.exitCode != 0) {
            state.SkipWithError(("cvexport exited with " + std::to_string(run.exitCode) + ": " + run.err).c_str());
            return;
        }
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(setup.queue))
            if (e.path().extension() == ".tmp") files.push_back(e.path().string());
        if (files.size() != 1) {
            state.SkipWithError("the run left no single push file");
            return;
        }
        const int64_t inserts = CollectedInserts(files[0], error);
        if (inserts != setup.changes) {
            state.SkipWithError(("the push file holds " + std::to_string(inserts) + " inserts " + error).c_str());
            return;
        }
        collected += inserts;
        collectSeconds += run.seconds;
        peakMiB = std::max(peakMiB, run.peakMiB);
        int64_t n = 0;
        double seconds = 0;
        if (!AuditAlone(n, seconds, error)) {
            state.SkipWithError(("audit path: " + error).c_str());
            return;
        }
        if (n != setup.changes) {
            state.SkipWithError(("the audit path read " + std::to_string(n) + " changes").c_str());
            return;
        }
        audited += n;
        auditSeconds += seconds;
        state.SetIterationTime(run.seconds);
    }
    const double collectRate = collectSeconds > 0 ? static_cast<double>(collected) / collectSeconds : 0;
    const double auditRate = auditSeconds > 0 ? static_cast<double>(audited) / auditSeconds : 0;
    state.counters["changes"] = static_cast<double>(setup.changes);
    state.counters["collected/s"] = collectRate;
    state.counters["audit path/s"] = auditRate;
    state.counters["collect/audit"] = auditRate > 0 ? collectRate / auditRate : 0;
    state.counters["run peak RSS MiB"] = peakMiB;
    state.counters["cache MiB"] = static_cast<double>(kCacheBytes) / (1 << 20);
    state.counters["build s"] = setup.buildSeconds;
}

BENCHMARK(BM_CollectionRun)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
