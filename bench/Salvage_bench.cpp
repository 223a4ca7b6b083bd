// Salvage of a table from a full database backup that the image builder
// writes: the data set built, the table found and every row written as an
// INSERT statement, in rows per second, against its floor in the same run:
// reading the same backup file sequentially in 64 KB reads and writing the
// same script the salvage writes, in 64 KB writes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ImageBuilder.h"
#include "log/SorbexFrame.h"
#include "SystemSchema.h"
#include "rows/column.h"
#include "rows/dbobject.h"
#include "scripts/salvage.h"

namespace {

namespace fs = std::filesystem;

// Rows of some 7,700 bytes, one a data page: 25,600 rows make a full backup
// of some 200 MB while the builder writes only as many rows as a 5 MB backup
// of short rows would hold, so the backup is built once in a few seconds.
constexpr int kRows = 25600;
constexpr size_t kNoteBytes = 7600;

struct Fixture {
    std::string error;
    std::string backup;
    std::string script;
    std::string referenceScript;  // where the reference writes the script's bytes
    std::string scriptText;       // the script one salvage writes
    uint64_t backupBytes = 0;
    std::unique_ptr<CDBObject> dictionary;
    std::unique_ptr<CColDescHash> columns;
};

Fixture& TheFixture() {
    static Fixture f = [] {
        Fixture f;
        const fs::path dir = BenchSupport::TempDirectory();
        std::string script =
            "database T\nvlf size=64MB count=5\ndatafile pages=16\n"
            "table t\ncolumn t id int\ncolumn t amount money\ncolumn t note varchar(7700)\ncolumn t code char(20)\n"
            "begin A\n";
        const std::string note(kNoteBytes, 'n');
        for (int i = 1; i <= kRows; ++i)
            script += "row insert A t id=" + std::to_string(i) + " amount=" + std::to_string(i % 997) +
                      ".25 note=" + note + " code=c" + std::to_string(i % 100) + "\n";
        script += "commit A\nbackup database full.bak\n";
        SqlStandin::Image::BuildOptions options;
        options.outputDir = dir.string();
        options.writeManifest = false;
        SqlStandin::Image::ImageManifest manifest;
        if (!SqlStandin::Image::BuildImage(script, options, manifest, f.error)) return f;
        f.backup = (dir / "full.bak").string();
        f.script = (dir / "salvage.sql").string();
        f.backupBytes = fs::file_size(f.backup);
        const fs::path schema = dir / "system.cvs";
        if (!SorbexTesting::WriteSystemTablesSchema(schema, f.error)) return f;
        f.dictionary = std::make_unique<CDBObject>(schema.u16string());
        if (!f.dictionary->Load("T")) f.error = SbxGetLastErrorMsg();
        f.columns = std::make_unique<CColDescHash>(schema.u16string(), "T", f.dictionary.get());
        f.referenceScript = (dir / "reference.sql").string();
        return f;
    }();
    return f;
}

void BM_SalvageFromFullBackup(benchmark::State& state) {
    Fixture& f = TheFixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    int64_t rows = 0;
    for (auto _ : state) {
        const char* names[] = {f.backup.c_str()};
        CSalvage salvage("T", names, 1, f.dictionary.get(), f.columns.get());
        int32_t written = 0;
        if (!salvage.SalvageFromDataSet(f.script.c_str(), u"t", 1, 0, &written) || written != kRows) {
            state.SkipWithError(SbxGetLastErrorMsg().c_str());
            return;
        }
        rows += written;
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
    state.counters["backup MB"] = static_cast<double>(f.backupBytes) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<int64_t>(f.backupBytes) * state.iterations());
}
BENCHMARK(BM_SalvageFromFullBackup)->Unit(benchmark::kMillisecond);

// The script one salvage of the fixture writes, kept for the reference.
bool SalvagedScript(Fixture& f, std::string& error) {
    if (!f.scriptText.empty()) return true;
    const char* names[] = {f.backup.c_str()};
    CSalvage salvage("T", names, 1, f.dictionary.get(), f.columns.get());
    int32_t written = 0;
    if (!salvage.SalvageFromDataSet(f.script.c_str(), u"t", 1, 0, &written) || written != kRows) {
        error = SbxGetLastErrorMsg();
        return false;
    }
    std::error_code ec;
    const uintmax_t size = fs::file_size(f.script, ec);
    if (ec || size == 0) {
        error = "the salvage wrote no script";
        return false;
    }
    f.scriptText.resize(static_cast<size_t>(size));
    const int fd = ::open(f.script.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the salvage's script";
        return false;
    }
    size_t at = 0;
    for (ssize_t n; at < f.scriptText.size() && (n = ::read(fd, f.scriptText.data() + at, f.scriptText.size() - at)) > 0;)
        at += static_cast<size_t>(n);
    ::close(fd);
    if (at != f.scriptText.size()) {
        error = "cannot read the salvage's script";
        return false;
    }
    return true;
}

// The reference: the backup read from start to end and the salvage's script
// written to a new file, once per iteration, with the rate expressed in
// the same rows.
void BM_ReadBackupAndWriteScript(benchmark::State& state) {
    Fixture& f = TheFixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    std::string error;
    if (!SalvagedScript(f, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        const int fd = ::open(f.backup.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("cannot open the backup");
            return;
        }
        uint64_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<uint64_t>(n);
        ::close(fd);
        benchmark::DoNotOptimize(total);
        const int out = ::open(f.referenceScript.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) {
            state.SkipWithError("cannot create the reference script");
            return;
        }
        for (size_t at = 0; at < f.scriptText.size();) {
            const size_t chunk = std::min(buffer.size(), f.scriptText.size() - at);
            const ssize_t n = ::write(out, f.scriptText.data() + at, chunk);
            if (n <= 0) {
                ::close(out);
                state.SkipWithError("cannot write the reference script");
                return;
            }
            at += static_cast<size_t>(n);
        }
        ::close(out);
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["script MB"] = static_cast<double>(f.scriptText.size()) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<int64_t>(f.backupBytes) * state.iterations());
}
BENCHMARK(BM_ReadBackupAndWriteScript)->Unit(benchmark::kMillisecond);

}  // namespace
