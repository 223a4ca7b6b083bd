// The SQL Server stand-in's image builder writing typed rows: one image of
// 1,000,000 inserts of a 10-column row into a heap, in one transaction
// (INSERT_ROWS records, the data pages and their slot arrays, the
// manifest kept in memory), against write() of the same bytes (the data
// file and the log file the builder wrote) in 1 MB pieces in the same run.
// The figure to quote is rows per second of each, and their ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ImageBuilder.h"

namespace {

constexpr uint64_t kRows = 1000000;

const std::string& Script() {
    static const std::string script =
        "database Bench torn=off\nvlf size=64MB count=4\ndatafile pages=16\n"
        "table t\ncolumn t id int identity=1,1\ncolumn t qty int\ncolumn t total bigint\ncolumn t code smallint\n"
        "column t sold datetime\ncolumn t price money\ncolumn t tag char(10)\ncolumn t name varchar(20)\n"
        "column t note nvarchar(10) null\ncolumn t flag bit\n"
        "begin T\n"
        "row insert T t count=" + std::to_string(kRows) +
        " qty=42 total=123456789012 code=7 sold=\"2000-01-02 03:04:05.678\" price=19.99 tag=ABC name=\"row name\" "
        "note=abc flag=1\n"
        "commit T\n";
    return script;
}

void BM_BuilderInserts(benchmark::State& state) {
    const std::filesystem::path dir = BenchSupport::TempDirectory() / "builder";
    uint64_t bytes = 0;
    for (auto _ : state) {
        SqlStandin::Image::BuildOptions options;
        options.outputDir = dir.string();
        options.writeManifest = false;
        SqlStandin::Image::ImageManifest manifest;
        std::string err;
        if (!SqlStandin::Image::BuildImage(Script(), options, manifest, err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        if (manifest.rowOps.size() != kRows) {
            state.SkipWithError("the image does not hold every row");
            return;
        }
        bytes = std::filesystem::file_size(manifest.dataPath) + std::filesystem::file_size(manifest.logPath);
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_BuilderInserts)->Unit(benchmark::kMillisecond)->Iterations(2);

// The reference: the bytes of the builder's files written with write().
void BM_WriteSameBytes(benchmark::State& state) {
    const std::filesystem::path dir = BenchSupport::TempDirectory() / "reference";
    std::vector<char> data;
    {
        SqlStandin::Image::BuildOptions options;
        options.outputDir = (BenchSupport::TempDirectory() / "source").string();
        options.writeManifest = false;
        SqlStandin::Image::ImageManifest manifest;
        std::string err;
        if (!SqlStandin::Image::BuildImage(Script(), options, manifest, err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        for (const std::string& path : {manifest.dataPath, manifest.logPath}) {
            std::ifstream in(path, std::ios::binary);
            data.insert(data.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    std::filesystem::create_directories(dir);
    const std::string out = (dir / "copy").string();
    for (auto _ : state) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            state.SkipWithError("cannot create the copy");
            return;
        }
        for (size_t at = 0; at < data.size();) {
            const ssize_t n = ::write(fd, data.data() + at, std::min<size_t>(1 << 20, data.size() - at));
            if (n <= 0) {
                state.SkipWithError("write failed");
                ::close(fd);
                return;
            }
            at += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<int64_t>(data.size() * state.iterations()));
}
BENCHMARK(BM_WriteSameBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
