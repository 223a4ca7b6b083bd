// Record browsing over a log backup of about 80 MB that the SQL Server
// stand-in's image builder writes: the records per second of a walk that
// keeps one table's user data (the collection task's filter) against the
// unfiltered walk of the same backup, and the virtual log's own record walk
// beneath both. Two tables' transactions alternate through the log.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "CSorbex.h"
#include "ImageBuilder.h"
#include "Logger.h"
#include "log/SorbexFrame.h"
#include "log/vlog.h"

namespace {

constexpr uint32_t kAudited = 0x4E000001;
constexpr uint32_t kOther = 0x4E000002;

struct Backup {
    std::u16string path;
    std::string error;
};

// Two tables' transactions of twelve inserted rows of about 150 bytes each,
// alternating through the log: rows the user-data filter keeps for the
// audited table and passes over for the other.
const Backup& TheBackup() {
    static const Backup backup = [] {
        Backup b;
        std::string script = "database Ledger\nvlf size=4MB count=40\ntime 2026-03-01T10:00:00\n";
        for (const auto& [name, id] : {std::pair<const char*, uint32_t>{"a", kAudited}, {"b", kOther}}) {
            const std::string column = std::string("column ").append(name);
            script.append("table ").append(name).append(" id=").append(std::to_string(id)).append("\n");
            script.append(column).append(" id int\n").append(column).append(" qty int null\n");
            script.append(column).append(" note varchar(130) null\n");
        }
        const std::string note(124, 'n');
        int transaction = 0;
        for (int round = 0; round < 20; ++round)
            for (const char* table : {"a", "b"})
                for (int t = 0; t < 800; ++t, ++transaction) {
                    const std::string name = std::string("T").append(std::to_string(transaction));
                    script.append("begin ").append(name).append(" uid=1 spid=51\n");
                    script.append("row insert ").append(name).append(" ").append(table).append(" count=12 id=");
                    script.append(std::to_string(transaction)).append(" qty=7 note=").append(note).append("\n");
                    script.append("commit ").append(name).append("\n");
                }
        script += "backup log a.trn\n";
        SqlStandin::Image::BuildOptions options;
        options.outputDir = (BenchSupport::TempDirectory() / "browse").string();
        options.writeManifest = false;
        SqlStandin::Image::ImageManifest manifest;
        if (!SqlStandin::Image::BuildImage(script, options, manifest, b.error)) return b;
        b.path = std::filesystem::path(manifest.backups.at(0).path).u16string();
        return b;
    }();
    return backup;
}

std::unique_ptr<CVlog> Attach(benchmark::State& state) {
    const Backup& b = TheBackup();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return nullptr;
    }
    auto vlog = std::make_unique<CVlog>();
    const char16_t* names[] = {b.path.c_str()};
    if (!vlog->AttachBackups("Ledger", 1, names)) {
        state.SkipWithError(SbxGetLastErrorMsg().c_str());
        return nullptr;
    }
    return vlog;
}

void Browse(benchmark::State& state, bool filtered) {
    logger.SetDebugOutputThreshold(255);
    CSorbex handle;
    std::unique_ptr<CVlog> vlog = Attach(state);
    if (!vlog) return;
    if (!handle.AttachBrowsing(std::move(vlog))) {
        state.SkipWithError(SbxGetLastErrorMsg().c_str());
        return;
    }
    uint64_t read = 0, returned = 0;
    for (auto _ : state) {
        state.PauseTiming();
        handle.ResetFilter();
        if (filtered) {
            handle.FilterUserData(1);
            handle.GetFilter()->AddTableId(static_cast<int32_t>(kAudited));
        }
        handle.GetCurrentVlog()->Rewind();
        state.ResumeTiming();
        for (;;) {
            LOGREC_HDR record;
            int eof = 0;
            if (!handle.GetNextLogRecord(&record, 0, &eof)) {
                state.SkipWithError(SbxGetLastErrorMsg().c_str());
                break;
            }
            if (eof) break;
            ++returned;
        }
    }
    // Every record of the log is read in both walks.
    CVlog* current = handle.GetCurrentVlog();
    current->Rewind();
    for (;;) {
        const uint8_t* r = nullptr;
        LSN lsn{};
        if (!current->GetNextRecord(&r, &lsn) || r == nullptr) break;
        ++read;
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(read * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["returned"] = static_cast<double>(returned / (state.iterations() ? state.iterations() : 1));
    handle.DetachBrowsing();
}

void BM_UnfilteredWalk(benchmark::State& state) { Browse(state, false); }
void BM_OneTableUserDataWalk(benchmark::State& state) { Browse(state, true); }

// The virtual log's walk that browsing stands on.
void BM_VlogWalk(benchmark::State& state) {
    std::unique_ptr<CVlog> vlog = Attach(state);
    if (!vlog) return;
    uint64_t read = 0;
    for (auto _ : state) {
        vlog->Rewind();
        for (;;) {
            const uint8_t* r = nullptr;
            LSN lsn{};
            if (!vlog->GetNextRecord(&r, &lsn) || r == nullptr) break;
            ++read;
        }
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
    vlog->ReleaseBackupProxies();
}

BENCHMARK(BM_VlogWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UnfilteredWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OneTableUserDataWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
