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
#include <string>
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

}  // namespace
