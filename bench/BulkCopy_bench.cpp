// Rows per second into one table: through blkStatement (each batch one
// parameter-array insert in its own transaction) into SQLite over its ODBC
// driver and into the SQL Server stand-in over its driver, every import of
// the system's path; against the references, a prepared insert executed row
// by row in one transaction, over the SQLite ODBC driver and with SQLite's
// own interface.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

#include "BenchSupport.h"
#include "ODBC.h"
#include "BulkCopy.h"
#include "StandinProcess.h"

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

// One stand-in server for the program, on an instance in the scratch
// directory; its driver is the project's "SQL Server" (odbcinst.ini in
// <build>/etc) and "(local)" finds the server through the machine root.
struct Standin {
    SqlStandin::Testing::StandinProcess server;
    bool started = false;
    std::string error;
    Standin() {
        TheDatabase();  // ODBCSYSINI and ODBCINI
        char exe[PATH_MAX] = {};
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::filesystem::path bin = std::filesystem::path(std::string(exe, n > 0 ? static_cast<size_t>(n) : 0)).parent_path();
        setenv("VANTREL_STANDIN_BIN", (bin / "sqlserver-standin").c_str(), 1);
        std::string dir = BenchSupport::TempDirectory().string() + "/s";
        std::filesystem::create_directories(dir + "/m");
        setenv("VANTREL_MACHINE_ROOT", (dir + "/m").c_str(), 1);
        SqlStandin::Testing::WriteFile(dir + "/init.txt", "login sa secret\ndatabase bench\n");
        started = server.Start(dir + "/i", dir + "/m", dir + "/init.txt");
        if (!started) error = server.Error();
    }
    ~Standin() { server.Stop(); }
    static std::string ConnectionString() { return "DRIVER={SQL Server};SERVER=(local);UID=sa;PWD=secret;DATABASE=bench"; }
};

Standin& TheStandin() {
    static Standin standin;
    return standin;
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

void BM_BlkStatementStandin(benchmark::State& state) {
    Standin& standin = TheStandin();
    if (!standin.started) {
        state.SkipWithError(("the stand-in did not start: " + standin.error).c_str());
        return;
    }
    ODBC::blkConnection connection(Standin::ConnectionString().c_str());
    ODBC::Statement setup(connection);
    // The benchmark runs more than once per argument; the table is made at
    // the first run.
    static std::set<int64_t> made;
    const std::string table = "viastandin" + std::to_string(state.range(0));
    if (made.insert(state.range(0)).second)
        setup.ExecDirect(("create table " + table + " (ID int NULL, NAME varchar(30) NULL)").c_str());
    ODBC::blkStatement copy(connection, "bench", table.c_str(), static_cast<unsigned short>(state.range(0)));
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
        setup.ExecDirect(("delete from " + table).c_str());
        state.ResumeTiming();
    }
    copy.Done();
    state.SetItemsProcessed(state.iterations() * kRowsPerIteration);
}

// The reference for the stand-in: SQLite's own prepared insert, row by row,
// into a database file kept as the stand-in keeps its databases (write-ahead
// log, full synchronisation), committing every range(0) rows as a copy with
// that batch size commits, so both make the same number of durable commits.
void BM_SqliteInsertLoop(benchmark::State& state) {
    sqlite3* raw = nullptr;
    std::string path = TheDatabase().dir + "/direct.db";
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
        state.SkipWithError("cannot open the SQLite database");
        sqlite3_close(raw);
        return;
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    sqlite3_exec(db.get(),
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE IF NOT EXISTS direct (ID integer, NAME text)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db.get(), "INSERT INTO direct (ID, NAME) VALUES (?1, ?2)", -1, &insert, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(insert, sqlite3_finalize);
    Cell name;
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < kRowsPerIteration; ++i) {
            if (i % batch == 0) sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
            Fill(name, i);
            sqlite3_bind_int(insert, 1, i);
            sqlite3_bind_text(insert, 2, name.text, name.length, SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db.get()));
            sqlite3_reset(insert);
            if ((i + 1) % batch == 0 || i + 1 == kRowsPerIteration) sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
        }
        state.PauseTiming();
        sqlite3_exec(db.get(), "DELETE FROM direct", nullptr, nullptr, nullptr);
        state.ResumeTiming();
    }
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
// iteration; the stand-in's figure for each batch size is compared with the
// SQLite reference of the same argument, which commits as often.
BENCHMARK(BM_BlkStatement)->Arg(500)->Arg(kRowsPerIteration)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreparedInsertLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlkStatementStandin)->Arg(500)->Arg(kRowsPerIteration)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteInsertLoop)->Arg(500)->Arg(kRowsPerIteration)->Unit(benchmark::kMillisecond)->UseRealTime();
