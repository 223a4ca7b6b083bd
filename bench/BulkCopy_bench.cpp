// Rows per second into one SQLite table: through blkStatement (each batch one
// parameter-array insert in its own transaction) against the reference, a
// plain prepared insert executed row by row in one transaction.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "BenchSupport.h"
#include "ODBC.h"
#include "BulkCopy.h"

namespace {

constexpr int kRowsPerIteration = 10000;

// The project's odbcinst.ini lies in <build>/etc beside <build>/bin, and a
// fresh database file in the scratch directory.
struct Database {
    std::string dir;
    std::string path;
    Database() {
        char exe[PATH_MAX] = {};
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::filesystem::path bin = n > 0 ? std::filesystem::path(std::string(exe, static_cast<size_t>(n))).parent_path()
                                          : std::filesystem::current_path();
        dir = BenchSupport::TempDirectory().string();
        std::ofstream(dir + "/odbc.ini").flush();
        setenv("ODBCSYSINI", (bin.parent_path() / "etc").c_str(), 1);
        setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
        path = dir + "/bench.db";
    }
    std::string ConnectionString() const { return "DRIVER={SQLite3};DATABASE=" + path; }
};

Database& TheDatabase() {
    static Database db;
    return db;
}

struct Cell {
    int32_t length;
    char text[32];
};

void Fill(Cell& cell, int i) {
    cell.length = std::snprintf(cell.text, sizeof cell.text, "activity %010d", i);
}

void BM_BlkStatement(benchmark::State& state) {
    ODBC::blkConnection connection(TheDatabase().ConnectionString().c_str());
    ODBC::Statement setup(connection);
    setup.ExecDirect("create table if not exists viabcp (ID integer, NAME text)");
    ODBC::blkStatement copy(connection, "main", "viabcp", static_cast<unsigned short>(state.range(0)));
    int32_t id = 0;
    Cell name;
    copy.Bind("ID", SQLINT4, &id, 4, 0, nullptr, 0);
    copy.Bind("NAME", SQLCHARACTER, &name, SQL_VARLEN_DATA, 4, nullptr, 0);
    for (auto _ : state) {
        for (int i = 0; i < kRowsPerIteration; ++i) {
            id = i;
            Fill(name, i);
            copy.Execute();
        }
        copy.Batch();
        state.PauseTiming();
        setup.ExecDirect("delete from viabcp");
        state.ResumeTiming();
    }
    copy.Done();
    state.SetItemsProcessed(state.iterations() * kRowsPerIteration);
}

void BM_PreparedInsertLoop(benchmark::State& state) {
    ODBC::Connection connection(TheDatabase().ConnectionString().c_str());
    ODBC::Statement statement(connection);
    statement.ExecDirect("create table if not exists viainsert (ID integer, NAME text)");
    int32_t id = 0;
    Cell name;
    SQLLEN idLength = sizeof id;
    SQLLEN nameLength = 0;
    statement.Prepare("insert into viainsert (ID, NAME) values (?, ?)");
    ODBC::Parameters parameters(statement);
    parameters.Bind(1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, sizeof id, &idLength);
    parameters.Bind(2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, sizeof name.text, 0, name.text, sizeof name.text,
                    &nameLength);
    ODBC::Statement cleanup(connection);
    for (auto _ : state) {
        connection.SetAttr(SQL_ATTR_AUTOCOMMIT, reinterpret_cast<void*>(static_cast<uintptr_t>(SQL_AUTOCOMMIT_OFF)),
                           SQL_IS_UINTEGER);
        for (int i = 0; i < kRowsPerIteration; ++i) {
            id = i;
            Fill(name, i);
            nameLength = name.length;
            statement.Execute();
        }
        connection.Commit();
        connection.SetAttr(SQL_ATTR_AUTOCOMMIT, reinterpret_cast<void*>(static_cast<uintptr_t>(SQL_AUTOCOMMIT_ON)),
                           SQL_IS_UINTEGER);
        state.PauseTiming();
        cleanup.ExecDirect("delete from viainsert");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRowsPerIteration);
}

}  // namespace

// Batches of 500 as the import uses them, and one batch of all the rows of an
// iteration, which commits as often as the reference does.
BENCHMARK(BM_BlkStatement)->Arg(500)->Arg(kRowsPerIteration)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreparedInsertLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
