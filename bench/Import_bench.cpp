// Push-file rows imported per second into a repository database on the SQL
// Server stand-in, by section type (log data with details, sessions, SELECT
// activity), with the import cache warm (its keys, tables and names
// already known) and cold (emptied before every pass, keys new). The
// references, in the same program and run: the same rows written into the
// same stand-in tables by prepared parameter-array inserts of 500 rows
// (the floor of what any import through the driver costs), and the same
// rows inserted with SQLite's own interface (the stand-in's own cost). The
// pre-fill of the six name caches from 50,000 rows each is timed per import,
// and every benchmark reports the process's peak memory. The road's shape
// (every change a new key, at growing sizes into a fresh repository) is
// measured against the bulk copy of the same rows that it leaves.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BulkCopy.h"
#include "CvExportSchema.h"
#include "ImportRowFormat.h"
#include "ImportTestSupport.h"
#include "Logger.h"
#include "PushFileImportSupport.h"

namespace {

constexpr int kTransactions = 1000;  // per pass; each with 2 key parts and 2 details
constexpr int kSessions = 1000;      // login and logout pairs per pass
constexpr int kSelects = 2000;       // SELECT records per pass

void PeakMemory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Rows {
    std::vector<std::pair<uint32_t, std::string>> rows;
    void Add(uint32_t type, std::string row) { rows.emplace_back(type, std::move(row)); }
};

// The log data of one pass: keys numbered from `firstKey`.
Rows LogData(int firstKey) {
    Rows r;
    for (int i = 0; i < kTransactions; ++i) {
        char xid[16], lsn[32], key[16];
        std::snprintf(xid, sizeof xid, "0001:%08x", i);
        std::snprintf(lsn, sizeof lsn, "00000010:%08x:0001", i);
        std::snprintf(key, sizeof key, "%d", firstKey + i);
        r.Add(ImportRow::kKeyPart, TextRow({"id", key}));
        r.Add(ImportRow::kKeyPart, TextRow({"part", "a;b"}));
        r.Add(ImportRow::kLogRecord, LogRow("2026-01-05 10:10:00.000", xid, "UPDATE", "1001", "dbo", "51",
                                            "0001.00000010.0002", lsn));
        r.Add(ImportRow::kColumnDetail, TextRow({"qty", "5", "6"}));
        r.Add(ImportRow::kColumnDetail, TextRow({"note", "before text", "after text"}));
    }
    return r;
}

Rows Sessions(int firstName) {
    Rows r;
    for (int i = 0; i < kSessions; ++i) {
        std::string login = "login" + std::to_string(firstName + i % 50);
        r.Add(ImportRow::kLogin, SessionRowText("", "2026-01-05 10:00:00.000", 100 + i, login));
        r.Add(ImportRow::kLogout, SessionRowText("2026-01-05 10:30:00.000", "2026-01-05 10:00:00.000", 100 + i, login));
    }
    return r;
}

Rows Selects() {
    Rows r;
    SYSTEMTIME at = Time(2026, 1, 5, 10, 20, 0);
    for (int i = 0; i < kSelects; ++i)
        r.Add(ImportRow::kSelect, SelectRecord(ImportRow::kSelect, 60, at, false, "select * from orders where id = " +
                                                                                       std::to_string(i), {1001}));
    return r;
}

// One repository database per benchmark run, with the source rows and one
// table known.
struct Target {
    std::unique_ptr<RepositoryDatabase> repo;
    std::unique_ptr<TestRepository> repository;
    CvExportSchema schema;
    uint32_t serverId = 0, databaseId = 0;
    std::string error;

    explicit Target(const std::string& name) {
        if (!StandinServer::Get().Started()) {
            error = "the stand-in did not start";
            return;
        }
        logger.SetStdoutThreshold(LogOff);
        logger.SetStderrThreshold(LogOff);
        static int serial = 0;
        repo = std::make_unique<RepositoryDatabase>(name + std::to_string(++serial));
        repository = std::make_unique<TestRepository>(repo->name);
        // The sessions that the rows' operations belong to, as the sessions
        // section of their file leaves them.
        RunSql(*repo->db, "insert into corvsessions(SESSIONID, SERVERID, SPID, STARTTIME, ENDTIME) values(900001, 1, 51, "
                          "'2026-01-05 10:00:00.000', '2026-01-05 10:30:00.000')");
        RunSql(*repo->db, "insert into corvsessions(SESSIONID, SERVERID, SPID, STARTTIME, ENDTIME) values(900002, 1, 60, "
                          "'2026-01-05 10:00:00.000', '2026-01-05 10:30:00.000')");
        RunSql(*repo->db, "insert into corvtables(DATABASEID, OWNERID, TABLENAME, OBJECTID, IS_SYSTABLE, OBJTYPE) "
                          "values(1, 1, N'dbo.orders', N'1001', '0', 1)");
        if (!schema.Initialize(repository.get(), &kFrom, &kTo, 2, 0, 0, 0, 0) ||
            !schema.InsertSrcServerAndDB("AUDITED", "sales", serverId, databaseId))
            error = "the schema did not initialise";
    }
    bool Insert(const Rows& rows) {
        bool ok = true;
        for (const auto& [type, row] : rows.rows)
            ok = schema.InsertRow(reinterpret_cast<const unsigned char*>(row.data()), type,
                                  static_cast<uint32_t>(row.size()), serverId, databaseId) && ok;
        return ok;
    }
};

// range(0): 1 warm, 0 cold.
void BM_ImportLogData(benchmark::State& state) {
    Target t("benchlog");
    if (!t.error.empty() || !t.schema.Prepare_LogData()) {
        state.SkipWithError(t.error.empty() ? "Prepare_LogData failed" : t.error.c_str());
        return;
    }
    const bool warm = state.range(0) != 0;
    Rows warmRows = LogData(0);
    if (warm) {
        t.Insert(warmRows);  // the keys, the table and the owner become known
        t.schema.Flush();
    }
    int pass = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Rows rows = warm ? Rows{} : LogData(++pass * kTransactions);
        if (!warm) t.schema.CleanCache(t.serverId, t.databaseId);
        state.ResumeTiming();
        if (!t.Insert(warm ? warmRows : rows)) state.SkipWithError("a row was refused");
        t.schema.Flush();
    }
    t.schema.Finalize();
    state.SetItemsProcessed(state.iterations() * kTransactions * 5);
    PeakMemory(state);
}

void BM_ImportSessions(benchmark::State& state) {
    Target t("benchsess");
    if (!t.error.empty() || !t.schema.Prepare_SessionAndTableData()) {
        state.SkipWithError(t.error.empty() ? "Prepare_SessionAndTableData failed" : t.error.c_str());
        return;
    }
    const bool warm = state.range(0) != 0;
    Rows warmRows = Sessions(0);
    if (warm) t.Insert(warmRows);  // the names become known
    int pass = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Rows rows = warm ? Rows{} : Sessions(++pass * 100);
        state.ResumeTiming();
        if (!t.Insert(warm ? warmRows : rows)) state.SkipWithError("a row was refused");
        t.schema.CleanCache(t.serverId, t.databaseId);
    }
    t.schema.UnPrepare_SessionAndTableData();
    state.SetItemsProcessed(state.iterations() * kSessions * 2);
    PeakMemory(state);
}

void BM_ImportSelects(benchmark::State& state) {
    Target t("benchsel");
    if (!t.error.empty() || !t.schema.Prepare_LogData()) {
        state.SkipWithError(t.error.empty() ? "Prepare_LogData failed" : t.error.c_str());
        return;
    }
    const bool warm = state.range(0) != 0;
    Rows rows = Selects();
    if (warm) t.Insert(rows);
    for (auto _ : state) {
        if (!warm) {
            state.PauseTiming();
            t.schema.CleanCache(t.serverId, t.databaseId);
            state.ResumeTiming();
        }
        if (!t.Insert(rows)) state.SkipWithError("a row was refused");
        t.schema.Flush();
    }
    t.schema.Finalize();
    state.SetItemsProcessed(state.iterations() * kSelects);
    PeakMemory(state);
}

// The reference: what the log-data rows of a pass leave in the tables,
// written by prepared inserts of 500-row parameter arrays, each array in a
// transaction of its own, as the bulk-copy layer sends its batches.
struct ArrayInsert {
    DB& db;
    SQLHSTMT h;
    size_t columns;
    std::vector<std::vector<char>> cells;
    std::vector<std::vector<SQLLEN>> lengths;
    static constexpr size_t kWidth = 64, kRows = 500;
    size_t used = 0;

    ArrayInsert(DB& database, int handle, const std::string& table, const std::vector<std::string>& names)
        : db(database), h(database.hstmt[handle]), columns(names.size()), cells(names.size()), lengths(names.size()) {
        std::string sql = "insert into " + table + "(";
        for (size_t c = 0; c < columns; ++c) sql += (c ? "," : "") + names[c];
        sql += ") values(";
        for (size_t c = 0; c < columns; ++c) sql += c ? ",?" : "?";
        sql += ")";
        SQLSetStmtAttr(h, SQL_ATTR_PARAM_BIND_TYPE, SQL_PARAM_BIND_BY_COLUMN, 0);
        SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(kRows), 0);
        SQLPrepare(h, SqlText(sql.c_str()), SQL_NTS);
        for (size_t c = 0; c < columns; ++c) {
            cells[c].assign(kWidth * kRows, 0);
            lengths[c].assign(kRows, SQL_NULL_DATA);
            SQLBindParameter(h, static_cast<SQLUSMALLINT>(c + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, kWidth, 0,
                             cells[c].data(), kWidth, lengths[c].data());
        }
    }
    void Row(const std::vector<const char*>& values) {
        for (size_t c = 0; c < columns; ++c) {
            std::snprintf(&cells[c][used * kWidth], kWidth, "%s", values[c]);
            lengths[c][used] = static_cast<SQLLEN>(std::strlen(values[c]));
        }
        if (++used == kRows) Send();
    }
    bool Send() {
        if (used == 0) return true;
        SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(used), 0);
        db.BeginTransaction();
        bool ok = db.SQLSuccess(SQLExecute(h), h);
        db.EndTransaction(ok);
        used = 0;
        return ok;
    }
};

void BM_DirectArrayInsertLogData(benchmark::State& state) {
    Target t("benchdirect");
    if (!t.error.empty()) {
        state.SkipWithError(t.error.c_str());
        return;
    }
    DB& db = *t.repo->db;
    ArrayInsert tx(db, 2, "corvtransactions",
                   {"ACTIVITYID", "DATABASEID", "SERVERID", "TIME", "OPCODEID", "SESSIONID", "SEQNUM1", "SEQNUM2",
                    "SEQNUM3", "TRANSID2", "TRANSID3", "KEYID", "OWNERID", "ABORTED_OP", "FAILED"});
    ArrayInsert phys(db, 3, "corvphysicalattributes",
                     {"ACTIVITYID", "PHYSADDR1", "PHYSADDR2", "PHYSADDR3", "LOGRECADDR1", "LOGRECADDR2", "LOGRECADDR3",
                      "CONTEXT", "DESCRIPTION"});
    ArrayInsert details(db, 4, "corvdetails", {"ACTIVITYID", "COLNAME", "VAL1", "VAL2", "RECONST"});
    ArrayInsert tables(db, 5, "corvtranstables", {"ACTIVITYID", "TABLEID"});
    uint64_t activity = 1;
    for (auto _ : state) {
        for (int i = 0; i < kTransactions; ++i, ++activity) {
            std::string a = std::to_string(activity), x = std::to_string(i);
            tx.Row({a.c_str(), "1", "1", "2026-01-05 10:10:00.000", "2", "1", "1", x.c_str(), "16", x.c_str(), "1",
                    "1", "1", "0", "0"});
            phys.Row({a.c_str(), "2", "16", "1", "1", x.c_str(), "16", "LCX_HEAP", "user_transaction"});
            details.Row({a.c_str(), "qty", "6", "5", "0"});
            details.Row({a.c_str(), "note", "after text", "before text", "0"});
            tables.Row({a.c_str(), "1"});
        }
        if (!tx.Send() || !phys.Send() || !details.Send() || !tables.Send()) state.SkipWithError(db.GetSTMTError());
    }
    state.SetItemsProcessed(state.iterations() * kTransactions * 5);
    PeakMemory(state);
}

// The stand-in's own cost: the same table rows with SQLite's interface, in
// a file kept as the stand-in keeps its databases, 500 rows a transaction.
void BM_SqliteDirectLogData(benchmark::State& state) {
    TempDir dir;
    sqlite3* raw = nullptr;
    if (sqlite3_open((dir / "direct.db").c_str(), &raw) != SQLITE_OK) {
        state.SkipWithError("cannot open the SQLite database");
        sqlite3_close(raw);
        return;
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    sqlite3_exec(db.get(),
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE tx (ACTIVITYID integer primary key, DATABASEID int, SERVERID int, TIME text, OPCODEID int,"
                 " SESSIONID int, SEQNUM1 int, SEQNUM2 int, SEQNUM3 int, TRANSID2 int, TRANSID3 int, KEYID int,"
                 " OWNERID int, ABORTED_OP text, FAILED text);"
                 "CREATE TABLE phys (ACTIVITYID int, P1 int, P2 int, P3 int, L1 int, L2 int, L3 int, CONTEXT text,"
                 " DESCRIPTION text); CREATE INDEX phys_a ON phys(ACTIVITYID);"
                 "CREATE TABLE details (ACTIVITYID int, COLNAME text, VAL1 text, VAL2 text, RECONST text);"
                 "CREATE INDEX details_a ON details(ACTIVITYID);"
                 "CREATE TABLE tt (ACTIVITYID int, TABLEID int); CREATE INDEX tt_a ON tt(ACTIVITYID);",
                 nullptr, nullptr, nullptr);
    auto prepare = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db.get(), sql, -1, &s, nullptr);
        return std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>(s, sqlite3_finalize);
    };
    auto tx = prepare("INSERT INTO tx VALUES(?1,1,1,'2026-01-05 10:10:00.000',2,1,1,?2,16,?2,1,1,1,'0','0')");
    auto phys = prepare("INSERT INTO phys VALUES(?1,2,16,1,1,?2,16,'LCX_HEAP','user_transaction')");
    auto details = prepare("INSERT INTO details VALUES(?1,?2,?3,?4,'0')");
    auto tt = prepare("INSERT INTO tt VALUES(?1,1)");
    auto step = [&](sqlite3_stmt* s) {
        if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db.get()));
        sqlite3_reset(s);
    };
    int64_t activity = 1;
    for (auto _ : state) {
        for (int i = 0; i < kTransactions; ++i, ++activity) {
            if (i % 100 == 0) sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_bind_int64(tx.get(), 1, activity);
            sqlite3_bind_int(tx.get(), 2, i);
            step(tx.get());
            sqlite3_bind_int64(phys.get(), 1, activity);
            sqlite3_bind_int(phys.get(), 2, i);
            step(phys.get());
            for (const char* const* d : {(const char* const[]){"qty", "6", "5"},
                                         (const char* const[]){"note", "after text", "before text"}}) {
                sqlite3_bind_int64(details.get(), 1, activity);
                for (int c = 0; c < 3; ++c) sqlite3_bind_text(details.get(), 2 + c, d[c], -1, SQLITE_STATIC);
                step(details.get());
            }
            sqlite3_bind_int64(tt.get(), 1, activity);
            step(tt.get());
            // 100 transactions are 500 rows: one commit per 500 rows.
            if ((i + 1) % 100 == 0 || i + 1 == kTransactions) sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    state.SetItemsProcessed(state.iterations() * kTransactions * 5);
    PeakMemory(state);
}

// The road's log data: every change an insert of a new key into one
// audited table (its key part, the log record and three column details),
// `changes` of them into a fresh repository database, as the log-data
// section of one push file arrives. Each change leaves a corvkeys row, a
// transaction row, its physical attributes, three details and its table
// row; the import verifies that every transaction row is there.
Rows NewKeyChanges(int changes) {
    Rows r;
    for (int i = 0; i < changes; ++i) {
        char xid[16], lsn[32];
        std::snprintf(xid, sizeof xid, "0001:%08x", i / 10000);
        std::snprintf(lsn, sizeof lsn, "00000010:%08x:0001", i);
        const std::string key = std::to_string(i + 1);
        r.Add(ImportRow::kKeyPart, TextRow({"id", key}));
        r.Add(ImportRow::kLogRecord, LogRow("2026-01-05 10:10:00.000", xid, "INSERT", "1001", "dbo", "51",
                                            "0001.00000010.0002", lsn));
        r.Add(ImportRow::kColumnDetail, TextRow({"id", "", key}));
        r.Add(ImportRow::kColumnDetail, TextRow({"qty", "", std::to_string(i % 1000)}));
        r.Add(ImportRow::kColumnDetail, TextRow({"name", "", "bulk" + key}));
    }
    return r;
}

// range(0): changes in the section.
void BM_ImportNewKeys(benchmark::State& state) {
    const int changes = static_cast<int>(state.range(0));
    const Rows rows = NewKeyChanges(changes);
    for (auto _ : state) {
        state.PauseTiming();
        Target t("benchnewkeys");
        if (!t.error.empty() || !t.schema.Prepare_LogData()) {
            state.SkipWithError(t.error.empty() ? "Prepare_LogData failed" : t.error.c_str());
            return;
        }
        state.ResumeTiming();
        t.schema.CleanCache(t.serverId, t.databaseId);
        if (!t.Insert(rows)) state.SkipWithError("a row was refused");
        t.schema.CleanCache(t.serverId, t.databaseId);
        t.schema.Flush();
        t.schema.Finalize();
        const uint64_t held = t.schema.getTransTableCount(0, ~0ULL >> 1);
        state.PauseTiming();
        if (held != static_cast<uint64_t>(changes) || t.schema.TransactionRowCount() != held)
            state.SkipWithError("the transaction rows do not verify");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * changes);
    state.counters["changes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * changes),
                                                         benchmark::Counter::kIsRate);
    PeakMemory(state);
}

// The import's reference: the rows that the import of BM_ImportNewKeys
// leaves in the six tables (keys, transactions, physical attributes,
// details, table rows), sent by the bulk-copy layer that the import's data
// rows go through, 500 rows a batch, on one connection per table.
struct Cell {
    int32_t length = -1;
    char text[64] = {};
    void Set(const std::string& v) {
        length = static_cast<int32_t>(std::snprintf(text, sizeof text, "%s", v.c_str()));
    }
};

struct BulkTable {
    std::unique_ptr<ODBC::blkConnection> connection;
    std::unique_ptr<ODBC::blkStatement> copy;
    std::vector<Cell> cells;
    BulkTable(const std::string& database, const char* table, const std::vector<const char*>& columns)
        : cells(columns.size()) {
        DBMSINFO info = {DBMS_SQLSERVER};
        connection = std::make_unique<ODBC::blkConnection>("(local)", database.c_str(), "sa", "secret", "bench", info);
        copy = std::make_unique<ODBC::blkStatement>(*connection, database.c_str(), table, 500);
        for (size_t c = 0; c < columns.size(); ++c)
            copy->Bind(columns[c], SQLCHARACTER, &cells[c], SQL_VARLEN_DATA, 4, nullptr, 0);
    }
};

void BM_BulkCopyNewKeys(benchmark::State& state) {
    const int changes = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Target t("benchbulkkeys");
        if (!t.error.empty()) {
            state.SkipWithError(t.error.c_str());
            return;
        }
        state.ResumeTiming();
        const std::string& db = t.repo->name;
        BulkTable keys(db, "corvkeys", {"TABLEID", "KEYDESCID", "VALUE"});
        BulkTable tx(db, "corvtransactions",
                     {"ACTIVITYID", "DATABASEID", "SERVERID", "TIME", "OPCODEID", "SESSIONID", "SEQNUM1", "SEQNUM2",
                      "SEQNUM3", "TRANSID2", "TRANSID3", "TABLEID", "KEYID", "OWNERID", "ABORTED_OP", "FAILED"});
        BulkTable phys(db, "corvphysicalattributes",
                       {"ACTIVITYID", "PHYSADDR1", "PHYSADDR2", "PHYSADDR3", "LOGRECADDR1", "LOGRECADDR2",
                        "LOGRECADDR3", "CONTEXT", "DESCRIPTION"});
        BulkTable details(db, "corvdetails", {"ACTIVITYID", "COLNAME", "VAL1", "VAL2", "RECONST"});
        BulkTable tables(db, "corvtranstables", {"ACTIVITYID", "TABLEID"});
        auto row = [](BulkTable& b, const std::vector<std::string>& values) {
            for (size_t c = 0; c < values.size(); ++c) b.cells[c].Set(values[c]);
            b.copy->Execute();
        };
        for (int i = 0; i < changes; ++i) {
            const std::string a = std::to_string(100 + i), key = std::to_string(i + 1), x = std::to_string(i);
            row(keys, {"1", "1", key});
            row(tx, {a, "1", "1", "2026-01-05 10:10:00.000", "1", "900001", "1", x, "16", "0", "1", "1", key, "1",
                     "0", "0"});
            row(phys, {a, "2", "16", "1", "1", x, "16", "LCX_HEAP", "user_transaction"});
            row(details, {a, "id", key, "", "0"});
            row(details, {a, "qty", std::to_string(i % 1000), "", "0"});
            row(details, {a, "name", "bulk" + key, "", "0"});
            row(tables, {a, "1"});
        }
        for (BulkTable* b : {&keys, &tx, &phys, &details, &tables}) b->copy->Done();
        state.PauseTiming();
        if (Scalar(*t.repo->db, "select count(*) from corvtransactions") != std::to_string(changes))
            state.SkipWithError("the transaction rows are not all there");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * changes);
    state.counters["changes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * changes),
                                                         benchmark::Counter::kIsRate);
    PeakMemory(state);
}

// The session phase's preparation over six tables of 50,000 names each:
// the six pre-fills of an import.
void BM_PreFillSixCaches(benchmark::State& state) {
    Target t("benchfill");
    if (!t.error.empty()) {
        state.SkipWithError(t.error.c_str());
        return;
    }
    {
        DBMSINFO info = {DBMS_SQLSERVER};
        const char* tables[][3] = {{"corvlogins", "LOGINID", "LOGINNAME"},      {"corvosusers", "OSUSERID", "OSUSERNAME"},
                                   {"corvdomains", "DOMAINID", "DOMAINNAME"},   {"corvhosts", "HOSTID", "HOSTNAME"},
                                   {"corvapplications", "APPLICATIONID", "APPLICATIONNAME"},
                                   {"corvowners", "OWNERID", "OWNERNAME"}};
        for (const auto& table : tables) {
            ODBC::blkConnection connection("(local)", t.repo->name.c_str(), "sa", "secret", "bench", info);
            ODBC::blkStatement copy(connection, t.repo->name.c_str(), table[0], 5000);
            int32_t id = 0;
            struct {
                int32_t length;
                char text[32];
            } name{};
            copy.Bind(table[1], SQLINT4, &id, 4, 0, nullptr, 0);
            copy.Bind(table[2], SQLCHARACTER, &name, SQL_VARLEN_DATA, 4, nullptr, 0);
            for (int i = 0; i < 50000; ++i) {
                id = 1000000 + i;
                name.length = std::snprintf(name.text, sizeof name.text, "name%06d", i);
                copy.Execute();
            }
            copy.Done();
        }
    }
    for (auto _ : state) {
        if (!t.schema.Prepare_SessionAndTableData()) state.SkipWithError("Prepare_SessionAndTableData failed");
        state.PauseTiming();
        t.schema.UnPrepare_SessionAndTableData();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 6 * 50000);
    PeakMemory(state);
}

}  // namespace

BENCHMARK(BM_ImportLogData)->ArgName("warm")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectArrayInsertLogData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteDirectLogData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportSessions)->ArgName("warm")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportSelects)->ArgName("warm")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// The import of new keys against its reference, the bulk copy of the rows it
// leaves; at growing sizes, so that a cost growing with the repository's rows
// shows.
BENCHMARK(BM_ImportNewKeys)->ArgName("changes")->Arg(2000)->Arg(10000)->Arg(50000)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BulkCopyNewKeys)->ArgName("changes")->Arg(2000)->Arg(10000)->Arg(50000)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreFillSixCaches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
