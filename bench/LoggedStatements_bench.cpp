// Single-row statements by key through ODBC into the SQL Server stand-in, on
// tables of 1,000, 10,000 and 100,000 rows: INSERT, a SELECT, an UPDATE and
// a DELETE of one row by its key, each a statement of its own (outside a
// transaction). On a table of a live image each change is a transaction
// written to the image's log and pages, whole on disk before it is done;
// the reference is the same statement on a table of a plain database of
// the same server in the same run, with the same key and rows. Compare each
// logged figure with the plain one of the same size, and each size's figure
// with the 1,000-row one of its kind. A plain table keyed by a character
// column (its keys named in another case than they were stored, as the
// server's default collation lets them) takes the same SELECT, UPDATE and
// DELETE by key.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "BenchSupport.h"
#include "LiveImage.h"
#include "ODBC.h"
#include "StandinProcess.h"

namespace {

constexpr int kSizes[] = {1000, 10000, 100000};
// Statements a timed run makes; each iteration runs this many.
constexpr int kStatements = 200;

// A live image whose table holds `rows` rows with keys 1..rows, made by the
// image's own script (one transaction of inserts).
std::string ImageScript(const std::string& database, int dbid, int rows) {
    // About 100 bytes of log a row, and room for the runs' changes.
    const int vlfMb = std::max(1, rows / 40000 + 1);
    return "database " + database + " dbid=" + std::to_string(dbid) + "\n" +
           "datafile pages=256\n"
           "vlf size=" + std::to_string(vlfMb) + "MB count=8\n"
           "table notes clustered=id unique=1\n"
           "column notes id int identity=1,1 notnull\n"
           "column notes memo varchar(40) null\n"
           "begin T1 name=load\n"
           "row insert T1 notes memo=row count=" + std::to_string(rows) + "\n"
           "commit T1\n";
}

struct Standin {
    SqlStandin::Testing::StandinProcess server;
    bool started = false;
    std::string error;
    Standin() {
        char exe[PATH_MAX] = {};
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::filesystem::path bin = std::filesystem::path(std::string(exe, n > 0 ? static_cast<size_t>(n) : 0)).parent_path();
        const std::string dir = BenchSupport::TempDirectory().string() + "/statements";
        std::filesystem::create_directories(dir + "/m");
        std::ofstream(dir + "/odbc.ini").flush();
        setenv("ODBCSYSINI", (bin.parent_path() / "etc").c_str(), 1);
        setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
        setenv("VANTREL_STANDIN_BIN", (bin / "sqlserver-standin").c_str(), 1);
        setenv("VANTREL_MACHINE_ROOT", (dir + "/m").c_str(), 1);
        std::string init = "login sa secret\n";
        int dbid = 9;
        for (int rows : kSizes) {
            const std::string name = "live" + std::to_string(rows);
            SqlStandin::Image::BuildOptions options;
            options.outputDir = dir + "/" + name;
            SqlStandin::Image::ImageManifest manifest;
            if (!SqlStandin::Image::BuildLiveImage(ImageScript(name, dbid++, rows), options, manifest, error)) return;
            init += "description " + manifest.descriptionPath + "\n";
            init += "database plain" + std::to_string(rows) + "\n";
        }
        SqlStandin::Testing::WriteFile(dir + "/init.txt", init);
        started = server.Start(dir + "/i", dir + "/m", dir + "/init.txt");
        if (!started) error = server.Error();
    }
    ~Standin() { server.Stop(); }
};

Standin& TheStandin() {
    static Standin standin;
    return standin;
}

std::string Connect(const std::string& database) {
    return "DRIVER={SQL Server};SERVER=(local);UID=sa;PWD=secret;DATABASE=" + database;
}

// The plain database of that size: the same table, made with its rows the
// first time (doubling them with INSERT ... SELECT).
bool MakePlain(int rows, std::string& error) {
    static std::map<int, bool> made;
    if (made[rows]) return true;
    ODBC::Connection connection(Connect("plain" + std::to_string(rows)).c_str());
    ODBC::Statement s(connection);
    if (!s.ExecDirect("create table notes (id int identity(1,1) not null primary key clustered, memo varchar(40) null)"))
        return error = "cannot make the plain table", false;
    if (!s.ExecDirect("insert notes (memo) values ('row')")) return error = "cannot fill the plain table", false;
    for (int have = 1; have < rows;) {
        const int more = std::min(have, rows - have);
        const std::string sql = "insert notes (memo) select top " + std::to_string(more) + " memo from notes";
        if (!s.ExecDirect(sql.c_str())) return error = "cannot fill the plain table", false;
        have += more;
    }
    // The character-keyed table of the same rows, 'Key1' .. 'Key<rows>'.
    if (!s.ExecDirect("create table codes (code varchar(20) not null primary key, memo varchar(40) null)") ||
        !s.ExecDirect("insert codes (code, memo) select 'Key' + convert(varchar(10), id), memo from notes"))
        return error = "cannot make the character-keyed table", false;
    made[rows] = true;
    return true;
}

enum class Kind { Insert, Select, Update, Delete };

// The table of the numbered keys, or the one of the character keys.
enum class Key { Number, Text };

// The WHERE of the statement by key `n` of that kind of key.
std::string ByKey(Key by, int n) {
    return by == Key::Number ? " where id = " + std::to_string(n) : " where code = 'KEY" + std::to_string(n) + "'";
}

void Statements(benchmark::State& state, Kind kind, bool logged, Key by = Key::Number) {
    const int rows = static_cast<int>(state.range(0));
    Standin& standin = TheStandin();
    if (!standin.started) {
        state.SkipWithError(("the stand-in did not start: " + standin.error).c_str());
        return;
    }
    std::string error;
    if (!logged && !MakePlain(rows, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string database = (logged ? "live" : "plain") + std::to_string(rows);
    ODBC::Connection connection(Connect(database).c_str());
    ODBC::Statement statement(connection);
    // Each (database, kind) goes on with keys where its last run stopped:
    // updates walk the table from its first key, deletes from its last
    // down, so a key deleted is never updated or selected again.
    static std::map<std::string, int> next;
    const std::string table = by == Key::Number ? "notes" : "codes";
    int& key = next[database + table + std::to_string(static_cast<int>(kind))];
    if (key == 0) key = kind == Kind::Delete ? rows : 1;
    for (auto _ : state) {
        for (int i = 0; i < kStatements; ++i) {
            std::string sql;
            switch (kind) {
            case Kind::Insert: sql = "insert notes (memo) values ('new')"; break;
            case Kind::Select: sql = "select memo from " + table + ByKey(by, key++ % (rows / 2) + 1); break;
            case Kind::Update: {
                // Each pass over the keys sets the other value, so that every
                // update changes its row (one that sets what is there logs
                // nothing).
                const int k = key++;
                const std::string value = k / (rows / 2) % 2 ? "'changed'" : "'altered'";
                sql = "update " + table + " set memo = " + value + ByKey(by, k % (rows / 2) + 1);
                break;
            }
            case Kind::Delete: sql = "delete from " + table + ByKey(by, key--); break;
            }
            if (!statement.ExecDirect(sql.c_str())) {
                state.SkipWithError(("a statement failed: " + sql).c_str());
                return;
            }
            if (kind == Kind::Update || kind == Kind::Delete) {
                ODBC::ResultSet result(statement);
                if (result.GetAffectedRowCount() != 1) {
                    state.SkipWithError(("not one row: " + sql).c_str());
                    return;
                }
            }
            if (kind == Kind::Select) {
                ODBC::ResultSet result(statement);
                if (!result.Fetch()) {
                    state.SkipWithError(("no row: " + sql).c_str());
                    return;
                }
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kStatements);
    state.counters["per_statement"] = benchmark::Counter(static_cast<double>(state.iterations() * kStatements),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PlainInsert(benchmark::State& state) { Statements(state, Kind::Insert, false); }
void BM_LoggedInsert(benchmark::State& state) { Statements(state, Kind::Insert, true); }
void BM_PlainSelect(benchmark::State& state) { Statements(state, Kind::Select, false); }
void BM_LiveSelect(benchmark::State& state) { Statements(state, Kind::Select, true); }
void BM_PlainUpdate(benchmark::State& state) { Statements(state, Kind::Update, false); }
void BM_LoggedUpdate(benchmark::State& state) { Statements(state, Kind::Update, true); }
void BM_PlainDelete(benchmark::State& state) { Statements(state, Kind::Delete, false); }
void BM_LoggedDelete(benchmark::State& state) { Statements(state, Kind::Delete, true); }
void BM_PlainCodeSelect(benchmark::State& state) { Statements(state, Kind::Select, false, Key::Text); }
void BM_PlainCodeUpdate(benchmark::State& state) { Statements(state, Kind::Update, false, Key::Text); }
void BM_PlainCodeDelete(benchmark::State& state) { Statements(state, Kind::Delete, false, Key::Text); }

#define SIZES(b) BENCHMARK(b)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMicrosecond)
SIZES(BM_PlainInsert);
SIZES(BM_LoggedInsert);
SIZES(BM_PlainSelect);
SIZES(BM_LiveSelect);
SIZES(BM_PlainUpdate);
SIZES(BM_LoggedUpdate);
SIZES(BM_PlainDelete);
SIZES(BM_LoggedDelete);
SIZES(BM_PlainCodeSelect);
SIZES(BM_PlainCodeUpdate);
SIZES(BM_PlainCodeDelete);

}  // namespace
