// Push file writing and reading against plain buffered stdio of the same
// bytes (each row's 8-byte prefix and its data), for rows of 64 B, 1 KB and
// 64 KB. Each iteration writes or reads one file of about 16 MB of rows in
// the temporary directory; the figures to compare are rows/s and bytes/s of
// a push file benchmark against its stdio twin.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ICvPushFile.h"
#include "Logger.h"

namespace {

constexpr size_t kBytesPerFile = 16 << 20;

struct Releaser {
    void operator()(ICvPushFile* file) const { file->Release(); }
};
using PushFilePtr = std::unique_ptr<ICvPushFile, Releaser>;

PushFilePtr MakePushFile() {
    ICvPushFile* file = nullptr;
    _AllocationCvPFInterface(&file);
    return PushFilePtr(file);
}

const std::string& BenchDirectory() {
    static const std::string dir = BenchSupport::TempDirectory().string();
    return dir;
}

size_t RowsFor(size_t rowSize) { return kBytesPerFile / (rowSize + 8); }

std::vector<unsigned char> RowData(size_t rowSize) {
    std::vector<unsigned char> row(rowSize);
    for (size_t i = 0; i < rowSize; ++i) row[i] = static_cast<unsigned char>(i * 131 + 7);
    return row;
}

bool WritePushFile(const std::string& path, const std::vector<unsigned char>& row, size_t rows) {
    PushFilePtr file = MakePushFile();
    if (!file || !file->OpenFile(path.c_str(), 1)) return false;
    if (!file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, "BENCH", "db", "REPO")) return false;
    if (!file->CreateSection("CSLD")) return false;
    for (size_t i = 0; i < rows; ++i)
        if (!file->WriteRowToSection(row.data(), static_cast<DWORD>(i), static_cast<DWORD>(row.size())))
            return false;
    return file->CloseSection() && file->CloseFile();
}

bool WriteStdio(const std::string& path, const std::vector<unsigned char>& row, size_t rows) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    for (size_t i = 0; i < rows && ok; ++i) {
        uint32_t prefix[2] = {static_cast<uint32_t>(i), static_cast<uint32_t>(row.size())};
        ok = std::fwrite(prefix, sizeof(prefix), 1, f) == 1 && std::fwrite(row.data(), row.size(), 1, f) == 1;
    }
    return std::fclose(f) == 0 && ok;
}

void Report(benchmark::State& state, size_t rows, size_t rowSize) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows * (rowSize + 8)));
}

// Each write starts from no file: rewriting a file cut to zero would make
// some file systems flush it at close, which is not what is measured.
void RemoveUntimed(benchmark::State& state, const std::string& path) {
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
}

void BM_PushFileWrite(benchmark::State& state) {
    size_t rowSize = static_cast<size_t>(state.range(0));
    size_t rows = RowsFor(rowSize);
    std::vector<unsigned char> row = RowData(rowSize);
    std::string path = BenchDirectory() + "/write.cpf";
    for (auto _ : state) {
        RemoveUntimed(state, path);
        if (!WritePushFile(path, row, rows)) state.SkipWithError("push file write failed");
    }
    Report(state, rows, rowSize);
}

void BM_StdioWrite(benchmark::State& state) {
    size_t rowSize = static_cast<size_t>(state.range(0));
    size_t rows = RowsFor(rowSize);
    std::vector<unsigned char> row = RowData(rowSize);
    std::string path = BenchDirectory() + "/write.raw";
    for (auto _ : state) {
        RemoveUntimed(state, path);
        if (!WriteStdio(path, row, rows)) state.SkipWithError("stdio write failed");
    }
    Report(state, rows, rowSize);
}

// One file per row size and kind, written on first use.
const std::string& InputFile(size_t rowSize, bool push) {
    static std::map<std::pair<size_t, bool>, std::string> files;
    auto key = std::make_pair(rowSize, push);
    auto it = files.find(key);
    if (it != files.end()) return it->second;
    std::string path = BenchDirectory() + "/input-" + std::to_string(rowSize) + (push ? ".cpf" : ".raw");
    std::vector<unsigned char> row = RowData(rowSize);
    bool ok = push ? WritePushFile(path, row, RowsFor(rowSize)) : WriteStdio(path, row, RowsFor(rowSize));
    if (!ok) std::abort();
    return files.emplace(key, path).first->second;
}

void BM_PushFileRead(benchmark::State& state) {
    size_t rowSize = static_cast<size_t>(state.range(0));
    size_t rows = RowsFor(rowSize);
    const std::string& path = InputFile(rowSize, true);
    std::vector<unsigned char> buffer(rowSize);
    for (auto _ : state) {
        PushFilePtr file = MakePushFile();
        DWORD rowCount = 0;
        int notFound = 0;
        if (!file->OpenFile(path.c_str(), 0) || !file->OpenSection("CSLD", rowCount, notFound) || notFound) {
            state.SkipWithError("push file open failed");
            break;
        }
        size_t got = 0;
        for (;;) {
            DWORD bytesRead = 0, type = 0;
            int end = 0;
            if (!file->ReadNextRowFromSection(buffer.data(), static_cast<DWORD>(buffer.size()), bytesRead, type,
                                              end)) {
                state.SkipWithError("push file read failed");
                break;
            }
            if (end) break;
            benchmark::DoNotOptimize(buffer.data());
            ++got;
        }
        file->CloseFile();
        if (got != rows) state.SkipWithError("wrong row count");
    }
    Report(state, rows, rowSize);
}

void BM_StdioRead(benchmark::State& state) {
    size_t rowSize = static_cast<size_t>(state.range(0));
    size_t rows = RowsFor(rowSize);
    const std::string& path = InputFile(rowSize, false);
    std::vector<unsigned char> buffer(rowSize);
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) {
            state.SkipWithError("stdio open failed");
            break;
        }
        size_t got = 0;
        uint32_t prefix[2];
        while (std::fread(prefix, sizeof(prefix), 1, f) == 1) {
            if (prefix[1] > buffer.size() || std::fread(buffer.data(), prefix[1], 1, f) != 1) break;
            benchmark::DoNotOptimize(buffer.data());
            ++got;
        }
        std::fclose(f);
        if (got != rows) state.SkipWithError("wrong row count");
    }
    Report(state, rows, rowSize);
}

BENCHMARK(BM_PushFileWrite)->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdioWrite)->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PushFileRead)->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdioRead)->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
