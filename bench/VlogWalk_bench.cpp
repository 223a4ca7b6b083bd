// The virtual log over log backups that the SQL Server stand-in's image
// builder writes:
//   - a forward walk of every record of a ~200 MB log backup with
//     CVlog::GetNextRecord, against read() of the same file in the reader's
//     chunk size (64 KB);
//   - attaching a log backup of 5,000 VLFs (from the image builder) and one
//     of 50,000 (one block each, from the tape-format writer), against a
//     pread() of the first block header of each of its VLFs (the least I/O
//     an attach can do).
// The backups are built once, in the scratch directory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ByteIo.h"
#include "ImageBuilder.h"
#include "log/LogFormat.h"
#include "Logger.h"
#include "MtfWriter.h"
#include "log/SorbexFrame.h"
#include "log/logblock.h"
#include "log/vlog.h"

namespace {

constexpr uint32_t kManyVlfs = 5000;
constexpr uint32_t kVeryManyVlfs = 50000;

struct Image {
    std::string database;
    std::string backup;
    uint64_t backupBytes = 0;
    uint64_t records = 0;                     // as the builder wrote them
    std::vector<uint64_t> vlfPayloadOffsets;  // where each VLF's blocks lie in the backup
    std::string error;
};

Image BuildBackup(const std::filesystem::path& dir, const std::string& script) {
    Image image;
    SqlStandin::Image::BuildOptions options;
    options.outputDir = dir.string();
    options.writeManifest = false;
    SqlStandin::Image::ImageManifest manifest;
    if (!SqlStandin::Image::BuildImage(script, options, manifest, image.error)) return image;
    if (manifest.backups.size() != 1) {
        image.error = "the script writes one backup";
        return image;
    }
    image.database = manifest.database;
    image.backup = manifest.backups[0].path;
    image.backupBytes = manifest.backups[0].mtf.fileSize;
    image.records = manifest.records.size();
    for (const auto& set : manifest.backups[0].mtf.sets)
        for (const auto& vlf : set.vlfs) image.vlfPayloadOffsets.push_back(vlf.payloadPosition);
    return image;
}

// A log backup of `count` VLFs written with the tape-format writer: each
// holds one block with one timed BEGIN_XACT record.
Image WriteBackupOfOneBlockVlfs(const std::filesystem::path& dir, uint32_t count) {
    Image image;
    image.database = "VeryMany";
    image.backup = (dir / "verymany.trn").string();
    constexpr uint32_t kFirstSeq = 100;
    constexpr uint32_t kRecordLength = 48;
    constexpr uint32_t kSlotArrayEnd = kPackageFirstRecordOffset + kRecordLength + kSlotEntrySize;
    SqlServerImage::MtfWriter writer;
    SqlServerImage::MtfSetInfo info;
    info.backupType = 'L';
    info.databaseName = u"VeryMany";
    info.lsnA = {kFirstSeq, 16, 1};
    info.lsnB = {kFirstSeq + count - 1, 16, 1};
    info.lsnC = info.lsnA;
    bool ok = writer.Create(image.backup) && writer.BeginSet(info);
    uint8_t block[kLogSectorSize];
    for (uint32_t v = 0; ok && v < count; ++v) {
        std::memset(block, 0, sizeof block);
        ByteIo::PutU16(block + offsetof(PACKAGE_HDR, NumOfRecs), 1);
        ByteIo::PutU16(block + offsetof(PACKAGE_HDR, offsetToSlotArray), kSlotArrayEnd);
        ByteIo::PutU16(block + offsetof(PACKAGE_HDR, offsetToNext), kLogSectorSize);
        ByteIo::PutU16(block + offsetof(PACKAGE_HDR, status), 1);
        ByteIo::PutLsn(block + offsetof(PACKAGE_HDR, lsn), LSN{kFirstSeq + v, 16, 1});
        uint8_t* record = block + kPackageFirstRecordOffset;
        ByteIo::PutU16(record + kLogRecordLengthOffset, kRecordLength);
        record[kLogRecordOpcodeOffset] = LOP_BEGIN_XACT;
        ByteIo::PutU32(record + kLogRecordXactOffset, v + 1);
        ByteIo::PutU32(record + kBeginXactTimeOffset + 4, 37815);  // the day; its ticks stay 0
        ByteIo::PutU16(block + kSlotArrayEnd - kSlotEntrySize, kPackageFirstRecordOffset);
        // The first byte (the version's low byte, 4) moves to the block's end
        // under the parity byte.
        block[kLogSectorSize - 1] = 0x04;
        block[0] = 0x40 | kFirstSectorParityBit | kLastSectorParityBit;
        ok = writer.AddLogVlf(kFirstVlfOffset + static_cast<uint64_t>(v) * 16384u, block, sizeof block);
    }
    ok = ok && writer.EndSet() && writer.Finish();
    if (!ok) {
        image.error = "cannot write the backup: " + writer.Error();
        return image;
    }
    image.backupBytes = writer.Manifest().fileSize;
    image.records = count;
    for (const auto& vlf : writer.Manifest().sets[0].vlfs) image.vlfPayloadOffsets.push_back(vlf.payloadPosition);
    return image;
}

struct Images {
    std::filesystem::path dir;
    Image big;       // ~200 MB of log in 8 MB VLFs
    Image many;      // 5,000 VLFs of 16 KB, 8 KB of blocks each
    Image veryMany;  // 50,000 VLFs of one block each
    Images() {
        // The reader's debug lines (one per VLF end) would be timed with it.
        logger.SetStdoutThreshold(LogOff);
        logger.SetStderrThreshold(LogOff);
        logger.SetDebugOutputThreshold(LogOff);
        dir = BenchSupport::TempDirectory();
        big = BuildBackup(dir / "big",
                          "database Big dbid=9\nvlf size=8MB count=27\n"
                          "bulk until=200MB rows=20 bodysize=100\nbackup log big.trn\n");
        // The bulk stops one block short of the last VLF's end, so every
        // VLF holds blocks and goes into the backup.
        many = BuildBackup(dir / "many", "database Many dbid=9\nvlf size=16KB count=" + std::to_string(kManyVlfs) +
                                             "\nbulk until=" + std::to_string(kManyVlfs * 8192u - 512u) +
                                             " rows=4 bodysize=100\nbackup log many.trn\n");
        std::filesystem::create_directories(dir / "verymany");
        veryMany = WriteBackupOfOneBlockVlfs(dir / "verymany", kVeryManyVlfs);
        for (const Image* image : {&big, &many, &veryMany})
            if (!image->error.empty()) std::fprintf(stderr, "cannot build the image: %s\n", image->error.c_str());
    }
};

const Images& TheImages() {
    static Images images;
    return images;
}

// Attaches one backup; the proxies go with the object.
struct AttachedLog {
    CVlog vlog;
    bool ok = false;
    explicit AttachedLog(const Image& image) {
        const std::u16string name = std::filesystem::path(image.backup).u16string();
        const char16_t* names[] = {name.c_str()};
        ok = vlog.AttachBackups(image.database.c_str(), 1, names) == 1;
    }
    ~AttachedLog() { vlog.ReleaseBackupProxies(); }
};

void BM_VlogForwardWalk(benchmark::State& state) {
    const Image& image = TheImages().big;
    if (!image.error.empty()) return state.SkipWithError(image.error.c_str());
    AttachedLog log(image);
    if (!log.ok) return state.SkipWithError(SbxGetLastErrorMsg().c_str());
    uint64_t records = 0, recordBytes = 0;
    for (auto _ : state) {
        if (!log.vlog.Rewind()) return state.SkipWithError(SbxGetLastErrorMsg().c_str());
        records = recordBytes = 0;
        for (;;) {
            const uint8_t* record = nullptr;
            LSN lsn{};
            if (!log.vlog.GetNextRecord(&record, &lsn)) return state.SkipWithError(SbxGetLastErrorMsg().c_str());
            if (record == nullptr) break;
            ++records;
            recordBytes += RecordLength(record);
            benchmark::DoNotOptimize(RecordOpcode(record));
        }
        if (records != image.records) return state.SkipWithError("the walk does not return every record written");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.backupBytes));
    state.counters["records"] = static_cast<double>(records);
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(records) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["record_MB"] = static_cast<double>(recordBytes) / (1024.0 * 1024.0);
}

// Reference: read() of the whole backup in LOG_CHUNK_SIZE pieces.
void BM_SequentialReadOfTheBackup(benchmark::State& state) {
    const Image& image = TheImages().big;
    if (!image.error.empty()) return state.SkipWithError(image.error.c_str());
    std::vector<uint8_t> buffer(LOG_CHUNK_SIZE);
    for (auto _ : state) {
        int fd = ::open(image.backup.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return state.SkipWithError("cannot open the backup");
        uint64_t total = 0;
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            total += static_cast<uint64_t>(n);
            benchmark::DoNotOptimize(buffer[0]);
        }
        ::close(fd);
        if (total != image.backupBytes) return state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.backupBytes));
}

// Attaching the backup of an image; the VLF count must come out as written.
void AttachBackup(benchmark::State& state, const Image& image, uint32_t expected) {
    if (!image.error.empty()) return state.SkipWithError(image.error.c_str());
    uint32_t vlfs = 0;
    for (auto _ : state) {
        AttachedLog log(image);
        if (!log.ok) return state.SkipWithError(SbxGetLastErrorMsg().c_str());
        vlfs = log.vlog.GetVlfCount();
    }
    if (vlfs != expected) return state.SkipWithError("the backup does not hold the VLFs written");
    state.counters["vlfs"] = vlfs;
    state.counters["vlfs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * vlfs, benchmark::Counter::kIsRate);
}

// Reference: open the backup and pread() the first block header of every VLF.
void PreadVlfHeaders(benchmark::State& state, const Image& image, uint32_t expected) {
    if (!image.error.empty()) return state.SkipWithError(image.error.c_str());
    if (image.vlfPayloadOffsets.size() != expected) return state.SkipWithError("the backup does not hold the VLFs written");
    PACKAGE_HDR header;
    for (auto _ : state) {
        int fd = ::open(image.backup.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return state.SkipWithError("cannot open the backup");
        for (uint64_t offset : image.vlfPayloadOffsets) {
            if (::pread(fd, &header, sizeof header, static_cast<off_t>(offset)) != sizeof header)
                return state.SkipWithError("short read");
            benchmark::DoNotOptimize(header.lsn.vlfNum);
        }
        ::close(fd);
    }
    state.counters["vlfs"] = static_cast<double>(image.vlfPayloadOffsets.size());
    state.counters["vlfs/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(image.vlfPayloadOffsets.size()),
        benchmark::Counter::kIsRate);
}

void BM_AttachBackupOf5000Vlfs(benchmark::State& state) { AttachBackup(state, TheImages().many, kManyVlfs); }
void BM_PreadVlfHeadersOf5000Vlfs(benchmark::State& state) { PreadVlfHeaders(state, TheImages().many, kManyVlfs); }
void BM_AttachBackupOf50000Vlfs(benchmark::State& state) { AttachBackup(state, TheImages().veryMany, kVeryManyVlfs); }
void BM_PreadVlfHeadersOf50000Vlfs(benchmark::State& state) {
    PreadVlfHeaders(state, TheImages().veryMany, kVeryManyVlfs);
}

}  // namespace

BENCHMARK(BM_VlogForwardWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialReadOfTheBackup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachBackupOf5000Vlfs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreadVlfHeadersOf5000Vlfs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachBackupOf50000Vlfs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreadVlfHeadersOf50000Vlfs)->Unit(benchmark::kMillisecond);
