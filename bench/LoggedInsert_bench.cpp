// Single-row inserts per second through ODBC into the SQL Server stand-in:
// into a table of a live image (each insert a transaction written to the
// image's log and pages, whole on disk before it is done), against the
// reference, the same inserts into a table of a plain database of the same
// server in the same run.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include "BenchSupport.h"
#include "LiveImage.h"
#include "ODBC.h"
#include "StandinProcess.h"

namespace {

// Each insert of a live image runs only its own lines through the image's
// builder, but the files, manifest and description it then publishes grow
// with the image: runs of 200 and then 2,000 more inserts show whether the
// rate holds as the log grows.

const char* const kImageScript =
    "database shop dbid=9\n"
    "datafile pages=256\n"
    "vlf size=256KB count=4\n"
    "table notes\n"
    "column notes id int notnull\n"
    "column notes memo varchar(40) null\n";

struct Standin {
    SqlStandin::Testing::StandinProcess server;
    bool started = false;
    std::string error;
    Standin() {
        char exe[PATH_MAX] = {};
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::filesystem::path bin = std::filesystem::path(std::string(exe, n > 0 ? static_cast<size_t>(n) : 0)).parent_path();
        const std::string dir = BenchSupport::TempDirectory().string() + "/logged";
        std::filesystem::create_directories(dir + "/m");
        std::ofstream(dir + "/odbc.ini").flush();
        setenv("ODBCSYSINI", (bin.parent_path() / "etc").c_str(), 1);
        setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
        setenv("VANTREL_STANDIN_BIN", (bin / "sqlserver-standin").c_str(), 1);
        setenv("VANTREL_MACHINE_ROOT", (dir + "/m").c_str(), 1);
        SqlStandin::Image::BuildOptions options;
        options.outputDir = dir + "/image";
        SqlStandin::Image::ImageManifest manifest;
        if (!SqlStandin::Image::BuildLiveImage(kImageScript, options, manifest, error)) return;
        SqlStandin::Testing::WriteFile(dir + "/init.txt", "login sa secret\ndatabase plain\ndescription " +
                                                              manifest.descriptionPath + "\n");
        started = server.Start(dir + "/i", dir + "/m", dir + "/init.txt");
        if (!started) error = server.Error();
    }
    ~Standin() { server.Stop(); }
};

Standin& TheStandin() {
    static Standin standin;
    return standin;
}

void Inserts(benchmark::State& state, const char* database, bool createTable) {
    const int inserts = static_cast<int>(state.range(0));
    Standin& standin = TheStandin();
    if (!standin.started) {
        state.SkipWithError(("the stand-in did not start: " + standin.error).c_str());
        return;
    }
    const std::string connect =
        std::string("DRIVER={SQL Server};SERVER=(local);UID=sa;PWD=secret;DATABASE=") + database;
    ODBC::Connection connection(connect.c_str());
    ODBC::Statement statement(connection);
    // The first run makes the plain table; later runs find it there.
    static bool created = false;
    if (createTable && !created) statement.ExecDirect("create table notes (id int not null, memo varchar(40) null)");
    created = created || createTable;
    static int id = 0;
    for (auto _ : state) {
        for (int i = 0; i < inserts; ++i) {
            ++id;
            const std::string sql = "insert notes values (" + std::to_string(id) + ", 'row " + std::to_string(id) + "')";
            if (!statement.ExecDirect(sql.c_str())) {
                state.SkipWithError("an insert failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * inserts);
}

void BM_LoggedInsert(benchmark::State& state) { Inserts(state, "shop", false); }
void BM_PlainInsert(benchmark::State& state) { Inserts(state, "plain", true); }

BENCHMARK(BM_PlainInsert)->Arg(200)->Arg(2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoggedInsert)->Arg(200)->Arg(2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Changes that fill the log, applied to a live image directly (no server):
// each change of 300 inserts writes more log than a VLF holds, so the log
// is full at each and grows by a VLF of the last one's size, on an image
// whose table holds 1,000 or 20,000 rows. The reference is the same
// changes on an image of the same rows whose log has room for them all,
// in the same run. A change that fills the log should cost what the same
// change costs where it fits, whatever the image holds.

constexpr int kChanges = 20;
constexpr int kChangeRows = 300;

std::string GrowthScript(int rows, bool roomy) {
    // About 100 bytes of log a row: VLFs of 64 KB enough for the rows and
    // a little more; the roomy log has two more for each change.
    const int vlfs = rows * 100 / 65536 + 2 + (roomy ? 2 * kChanges : 0);
    return "database grow dbid=9\n"
           "datafile pages=256\n"
           "vlf size=64KB count=" + std::to_string(vlfs) + "\n" +
           "table notes clustered=id unique=1\n"
           "column notes id int identity=1,1 notnull\n"
           "column notes memo varchar(200) null\n"
           "begin T1 name=load\n"
           "row insert T1 notes memo=row count=" + std::to_string(rows) + "\n"
           "commit T1\n";
}

void FillingChanges(benchmark::State& state, bool roomy) {
    const int rows = static_cast<int>(state.range(0));
    const std::string dir = BenchSupport::TempDirectory().string() + "/growth-" + std::to_string(rows) +
                            (roomy ? "-roomy" : "-full");
    std::filesystem::remove_all(dir);
    SqlStandin::Image::BuildOptions options;
    options.outputDir = dir;
    SqlStandin::Image::ImageManifest manifest;
    std::string err;
    if (!SqlStandin::Image::BuildLiveImage(GrowthScript(rows, roomy), options, manifest, err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    std::unique_ptr<SqlStandin::Image::LiveImage> live = SqlStandin::Image::LiveImage::Open(manifest.dataPath, "grow", err);
    if (!live) {
        state.SkipWithError(err.c_str());
        return;
    }
    live->WriteManifestAtCheckpoints();
    const size_t vlfs = live->Manifest().vlfs.size();
    int x = 0;
    for (auto _ : state) {
        for (int i = 0; i < kChanges; ++i) {
            const std::string label = std::to_string(++x);
            std::vector<std::string> lines = {"begin x" + label};
            for (int r = 0; r < kChangeRows; ++r) {
                std::string line = "row insert x";
                line.append(label).append(" notes memo=").append(150, static_cast<char>('a' + r % 26));
                lines.push_back(std::move(line));
            }
            lines.push_back("commit x" + label);
            if (!live->Apply(lines, {}, err)) {
                state.SkipWithError(err.c_str());
                return;
            }
        }
    }
    const size_t grown = live->Manifest().vlfs.size() - vlfs;
    if (roomy != (grown == 0)) {
        state.SkipWithError(roomy ? "the roomy log grew" : "the log did not grow");
        return;
    }
    state.counters["vlfs_added"] = static_cast<double>(grown);
    state.counters["per_change"] = benchmark::Counter(static_cast<double>(state.iterations() * kChanges),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LiveChangeFillingTheLog(benchmark::State& state) { FillingChanges(state, false); }
void BM_LiveChangeWithRoom(benchmark::State& state) { FillingChanges(state, true); }

BENCHMARK(BM_LiveChangeWithRoom)->Arg(1000)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveChangeFillingTheLog)->Arg(1000)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
