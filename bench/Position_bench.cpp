// Positioning a browsing handle by time in a log backup of about 200 MB
// that the SQL Server stand-in's image builder writes, against the forward
// walk that reaches the same record from the start of the log: the time
// search bisects the VLFs by byte offset, the walk reads every record
// before the target. The target is the record at three quarters of the
// log's time span.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "CSorbex.h"
#include "ImageBuilder.h"
#include "Logger.h"
#include "log/SorbexFrame.h"
#include "TimeUtil.h"
#include "log/vlog.h"

namespace {

struct Backup {
    std::u16string path;
    std::string error;
};

const Backup& TheBackup() {
    static const Backup backup = [] {
        Backup b;
        logger.SetStdoutThreshold(LogOff);
        logger.SetStderrThreshold(LogOff);
        logger.SetDebugOutputThreshold(LogOff);
        const std::string script =
            "database Ledger\nvlf size=8MB count=27\ntime 2026-03-01T10:00:00\n"
            "bulk until=200MB rows=20 bodysize=100\nbackup log big.trn\n";
        SqlStandin::Image::BuildOptions options;
        options.outputDir = (BenchSupport::TempDirectory() / "position").string();
        options.writeManifest = false;
        SqlStandin::Image::ImageManifest manifest;
        if (!SqlStandin::Image::BuildImage(script, options, manifest, b.error)) return b;
        b.path = std::filesystem::path(manifest.backups.at(0).path).u16string();
        return b;
    }();
    return backup;
}

// A handle over the backup, and the time and the record to reach.
struct Target {
    std::unique_ptr<CSorbex> handle;
    SYSTEMTIME time{};
    LSN lsn{};
};

Target Open(benchmark::State& state) {
    Target t;
    const Backup& b = TheBackup();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return t;
    }
    auto vlog = std::make_unique<CVlog>();
    const char16_t* names[] = {b.path.c_str()};
    if (!vlog->AttachBackups("Ledger", 1, names)) {
        state.SkipWithError(SbxGetLastErrorMsg().c_str());
        return t;
    }
    const int64_t first = SYSTEMTIMEToTicks(vlog->GetStartTime());
    const int64_t last = SYSTEMTIMEToTicks(vlog->GetEndTime());
    t.handle = std::make_unique<CSorbex>();
    if (!t.handle->AttachBrowsing(std::move(vlog))) {
        state.SkipWithError(SbxGetLastErrorMsg().c_str());
        t.handle.reset();
        return t;
    }
    TicksToSYSTEMTIME(first + (last - first) * 3 / 4, t.time);
    LOGREC_HDR record;
    int eof = 0;
    if (!t.handle->SetLogTimePosition(t.time) || !t.handle->GetNextLogRecord(&record, 1, &eof) || eof) {
        state.SkipWithError("no record at the target time");
        t.handle.reset();
        return t;
    }
    t.lsn = record.lsn;
    return t;
}

void BM_PositionByTime(benchmark::State& state) {
    Target t = Open(state);
    if (!t.handle) return;
    for (auto _ : state) {
        LOGREC_HDR record;
        int eof = 0;
        if (!t.handle->SetLogTimePosition(t.time) || !t.handle->GetNextLogRecord(&record, 1, &eof) ||
            CompareLsn(record.lsn, t.lsn) != 0) {
            state.SkipWithError("the time search ended elsewhere");
            break;
        }
    }
    t.handle->DetachBrowsing();
}

// The reference: the forward walk from the start of the log to the record.
void BM_ForwardWalkToTheSameRecord(benchmark::State& state) {
    Target t = Open(state);
    if (!t.handle) return;
    CVlog* vlog = t.handle->GetCurrentVlog();
    uint64_t walked = 0;
    for (auto _ : state) {
        vlog->Rewind();
        for (;;) {
            const uint8_t* r = nullptr;
            LSN lsn{};
            if (!vlog->GetNextRecord(&r, &lsn) || r == nullptr) {
                state.SkipWithError("the walk did not reach the record");
                break;
            }
            ++walked;
            if (CompareLsn(lsn, t.lsn) == 0) break;
        }
    }
    state.counters["records"] = static_cast<double>(walked / (state.iterations() ? state.iterations() : 1));
    t.handle->DetachBrowsing();
}

BENCHMARK(BM_PositionByTime)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ForwardWalkToTheSameRecord)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
