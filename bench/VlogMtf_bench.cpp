// Scanning a 200 MB log backup with the tape-format reader, against reading
// the same file sequentially with read().
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "log/FileProxy.h"
#include "log/LogFormat.h"
#include "MtfWriter.h"
#include "log/vlogmtf.h"

namespace {

constexpr uint32_t kVlfCount = 200;
constexpr uint32_t kVlfBytes = 1024 * 1024;

// The backup is written once, in the scratch directory.
struct Backup {
    std::filesystem::path path;
    uint64_t size = 0;
    Backup() {
        path = BenchSupport::TempDirectory() / "log.trn";
        SqlServerImage::MtfWriter writer;
        SqlServerImage::MtfSetInfo info;
        info.backupType = 'L';
        info.databaseName = u"Ledger";
        info.lsnB = {100 + kVlfCount, 16, 1};
        bool ok = writer.Create(path.string()) && writer.BeginSet(info);
        std::vector<uint8_t> blocks(kVlfBytes);
        for (uint32_t v = 0; ok && v < kVlfCount; ++v) {
            for (uint32_t b = 0; b < kVlfBytes / 512; ++b) {
                uint8_t* p = &blocks[b * 512];
                std::memset(p, static_cast<int>(v + b), 512);
                p[0] = 0x40 | 0x18;
                uint32_t sequence = 100 + v, block = 16 + b;
                std::memcpy(p + 12, &sequence, 4);
                std::memcpy(p + 16, &block, 4);
            }
            ok = writer.AddLogVlf(8192 + static_cast<uint64_t>(v) * (kVlfBytes + 8192), blocks.data(), blocks.size());
        }
        ok = ok && writer.EndSet() && writer.Finish();
        if (!ok) std::fprintf(stderr, "cannot write the backup: %s\n", writer.Error().c_str());
        size = writer.Manifest().fileSize;
    }
};

const Backup& TheBackup() {
    static Backup backup;
    return backup;
}

// The virtual log's way: every VLF from the reader, its blocks read through
// the backup-file proxy in reads of the largest block size.
void BM_VlogMtfScanAndRead(benchmark::State& state) {
    const Backup& backup = TheBackup();
    std::vector<uint8_t> buffer(MAX_PACKAGE_SIZE);
    for (auto _ : state) {
        CBackupFileProxy proxy(backup.path.u16string(), nullptr);
        CVlogMtf reader;
        if (!reader.Open("Ledger", proxy.GetHandle())) state.SkipWithError("open failed");
        uint32_t vlfs = 0;
        for (;;) {
            VLF_ENTRY vlf;
            int end = 0, found = 0;
            if (!reader.NextLogVlf(&vlf, &end, &found)) state.SkipWithError("read failed");
            if (!found) break;
            for (uint32_t done = 0; done < vlf.size;) {
                uint32_t want = std::min<uint32_t>(MAX_PACKAGE_SIZE, vlf.size - done), got = 0;
                proxy.ReadLogFile(1, vlf.fileOffset + done, want, buffer.data(), &got);
                done += got;
                benchmark::DoNotOptimize(buffer[0]);
            }
            ++vlfs;
        }
        if (vlfs != kVlfCount) state.SkipWithError("wrong VLF count");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * backup.size));
}

// The reader alone: headers only, the log data skipped.
void BM_VlogMtfScanHeaders(benchmark::State& state) {
    const Backup& backup = TheBackup();
    for (auto _ : state) {
        int fd = ::open(backup.path.c_str(), O_RDONLY);
        CVlogMtf reader;
        if (!reader.Open("Ledger", fd)) state.SkipWithError("open failed");
        uint32_t vlfs = 0;
        for (;;) {
            VLF_ENTRY vlf;
            int end = 0, found = 0;
            if (!reader.NextLogVlf(&vlf, &end, &found) || !found) break;
            ++vlfs;
        }
        ::close(fd);
        benchmark::DoNotOptimize(vlfs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * backup.size));
}

// Reference: read() of the whole file in 61440-byte pieces.
void BM_SequentialRead(benchmark::State& state) {
    const Backup& backup = TheBackup();
    std::vector<uint8_t> buffer(MAX_PACKAGE_SIZE);
    for (auto _ : state) {
        int fd = ::open(backup.path.c_str(), O_RDONLY);
        uint64_t total = 0;
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            total += static_cast<uint64_t>(n);
            benchmark::DoNotOptimize(buffer[0]);
        }
        ::close(fd);
        if (total != backup.size) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * backup.size));
}

BENCHMARK(BM_VlogMtfScanAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VlogMtfScanHeaders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond);

}  // namespace
