// Helpers of the import tests: a repository double with in-memory id
// generators and session ranges, one stand-in server for the suite, a fresh
// repository database made by the repository script, rows built from their
// fields, and readers of the tables as text.
#pragma once

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "DB.h"
#include "Logger.h"
#include "ImportRepository.h"
#include "ODBC.h"
#include "OdbcTestSupport.h"
#include "StandinProcess.h"
#include "TimeUtil.h"

// The repository's id generators and session-range record, in memory.
class TestRepository final : public IImportRepository {
public:
    // The tid sequence starts at firstTid while the other generators start at 1, so a test can
    // work out beforehand which ids its rows will get.
    TestRepository(std::string database, uint64_t firstTid = 100) : m_database(std::move(database)), m_tid(firstTid) {}
    uint32_t AddRef() override { return ++m_refs; }
    // Only counts. Reaching zero destroys nothing, so the test keeps ownership and can compare
    // References() before and after an import.
    uint32_t Release() override { return --m_refs; }
    // Post-increment hands out the current value: with firstTid at 100 the first call gives 100,
    // and NextTid() then reports 101 without using it up.
    int GetNextTid(uint64_t& tid) override { tid = m_tid++; return 1; }
    int GetNextUserId(uint32_t& id) override { id = m_user++; return 1; }
    int GetNextLoginId(uint32_t& id) override { id = m_login++; return 1; }
    int GetNextDomainId(uint32_t& id) override { id = m_domain++; return 1; }
    int GetNextHostId(uint32_t& id) override { id = m_host++; return 1; }
    int GetNextAppId(uint32_t& id) override { id = m_app++; return 1; }
    int GetNextOwnerId(uint32_t& id) override { id = m_owner++; return 1; }
    int GetNextSessionId(uint64_t& id) override { id = m_session++; return 1; }
    // Points into m_database, so the pointer holds only while this object lives.
    const char* GetDatabase() override { return m_database.c_str(); }
    int GetServerLogin(std::string& server, std::string& login, std::string& password) override {
        server = "(local)";
        login = "sa";
        password = "secret";
        return 1;
    }
    // A range matches when it has the same key and encloses the whole span, ends included: a
    // recorded 10:00 to 11:00 covers 10:15 to 11:00 but not 10:30 to 11:30. Ranges are tested one
    // by one and not joined, so two adjacent ones do not cover a span that crosses from one into
    // the other.
    int CheckSessionRange(uint32_t key, const SYSTEMTIME& start, const SYSTEMTIME& end) override {
        for (const Range& r : m_ranges)
            if (r.key == key && CompareTime(&r.start, &start) <= 0 && CompareTime(&end, &r.end) <= 0) return 1;
        return 0;
    }
    void AddRange(uint32_t key, const SYSTEMTIME& start, const SYSTEMTIME& end) { m_ranges.push_back({key, start, end}); }
    uint32_t References() const { return m_refs; }
    uint64_t NextTid() const { return m_tid; }

private:
    struct Range {
        uint32_t key;
        SYSTEMTIME start, end;
    };
    std::string m_database;
    std::atomic<uint32_t> m_refs{0};
    uint64_t m_tid;
    uint32_t m_user = 1, m_login = 1, m_domain = 1, m_host = 1, m_app = 1, m_owner = 1;
    uint64_t m_session = 1;
    std::vector<Range> m_ranges;
};

inline SYSTEMTIME Time(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    // Zero initialisation leaves wDayOfWeek at 0, and it is not derived from the date.
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(y);
    t.wMonth = static_cast<WORD>(mo);
    t.wDay = static_cast<WORD>(d);
    t.wHour = static_cast<WORD>(h);
    t.wMinute = static_cast<WORD>(mi);
    t.wSecond = static_cast<WORD>(s);
    t.wMilliseconds = static_cast<WORD>(ms);
    return t;
}

// A text row: every field with its NUL.
inline std::string TextRow(const std::vector<std::string>& fields) {
    std::string row;
    for (const std::string& f : fields) {
        row += f;
        // An empty field still takes its one byte, which keeps later fields in position: {"a", ""}
        // becomes three bytes, a NUL NUL. The result has NULs inside, so its length must come from
        // size(), not from strlen.
        row += '\0';
    }
    return row;
}

// One stand-in server for a test program, in a machine root of its own.
class StandinServer {
public:
    static StandinServer& Get() {
        // Built on the first call and kept until the program exits, so tests in one program share
        // the server and must give their databases different names.
        static StandinServer server;
        return server;
    }
    bool Started() const { return m_started; }
    std::string Error() { return m_process.Error(); }
    const std::string& MachineRoot() const { return m_machine; }

private:
    // The start script must be on disk before Start is given its path. The environment variable
    // and both driver names must be set before a test opens its first connection, so tests go
    // through Get() first. The login written here has to agree with the one in
    // TestRepository::GetServerLogin and RepositoryDatabase.
    StandinServer() {
        UseProjectOdbcIni();
        m_machine = m_dir / "machine";
        ::mkdir(m_machine.c_str(), 0700);
        std::string script = m_dir / "init.txt";
        SqlStandin::Testing::WriteFile(script, "version 8\nlogin sa secret\n");
        m_started = m_process.Start(m_dir / "inst", m_machine, script);
        setenv("VANTREL_MACHINE_ROOT", m_machine.c_str(), 1);
        DB::SetOdbcDriver("SQL Server");
        ODBC::Connection::SetDefaultSqlServerOdbcDriver("SQL Server");
    }
    // Declared ahead of m_process, so it is destroyed after it and the directory outlasts the
    // server working inside it.
    TempDir m_dir;
    std::string m_machine;
    SqlStandin::Testing::StandinProcess m_process;
    bool m_started = false;
};

// Runs a text on handle 1; 1 or 0 as DB reports it.
inline int RunSql(DB& db, const std::string& text) {
    SQLHSTMT h = db.hstmt[1];
    SQLRETURN rc = SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS);
    // SQL_NO_DATA counts as success because ODBC returns it for an update or delete that touches
    // no row.
    int ok = rc == SQL_NO_DATA || db.SQLSuccess(rc, h);
    // Steps through the remaining results of a batch, since a batch can hold several statements
    // and its handle is needed again.
    while (ok && SQLMoreResults(h) == SQL_SUCCESS) {
    }
    // Closes the cursor but keeps the handle, which Rows() also uses; an open cursor would make
    // the next execution fail.
    SQLFreeStmt(h, SQL_CLOSE);
    return ok;
}

// Every row of a query, its columns joined by '|', NULL as "NULL".
inline std::vector<std::string> Rows(DB& db, const std::string& text) {
    std::vector<std::string> rows;
    SQLHSTMT h = db.hstmt[1];
    if (!db.SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h)) {
        // A failed query comes back as a single row with the error text, so a comparison in a test
        // shows the reason when it fails.
        rows.push_back("ERROR " + std::string(db.GetSTMTError()));
        return rows;
    }
    SQLSMALLINT columns = 0;
    SQLNumResultCols(h, &columns);
    while (SQLFetch(h) == SQL_SUCCESS) {
        std::string row;
        for (SQLSMALLINT c = 1; c <= columns; ++c) {
            // Zero-filled for each column, and bounds a value at 69999 characters plus the
            // terminator.
            std::vector<char> buf(70000);
            SQLLEN ind = 0;
            SQLGetData(h, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
            if (c > 1) row += "|";
            // The indicator, not the buffer, tells NULL from an empty text. A column holding the
            // word NULL reads the same as a real NULL.
            row += ind == SQL_NULL_DATA ? "NULL" : std::string(buf.data());
        }
        rows.push_back(row);
    }
    SQLFreeStmt(h, SQL_CLOSE);
    return rows;
}

inline std::string Scalar(DB& db, const std::string& text) {
    std::vector<std::string> rows = Rows(db, text);
    // Gives the first row only, with its columns still joined by '|'. An error row from Rows()
    // passes through as it is.
    return rows.empty() ? "<none>" : rows[0];
}

// A new repository database made by the repository script. The batches
// that fail are kept (their first lines) for the test to look at.
struct RepositoryDatabase {
    std::string name;
    std::vector<std::string> failedBatches;
    std::unique_ptr<DB> db;

    explicit RepositoryDatabase(const std::string& databaseName, const char* server = "(local)") : name(databaseName) {
        {
            // The inner scope ends this connection before the new database is opened through its
            // own.
            DB master(server, "master", "sa", "secret", nullptr);
            RunSql(master, "create database [" + name + "]");
        }
        db = std::make_unique<DB>(server, name.c_str(), "sa", "secret", nullptr);
        std::ifstream in(VANTREL_REPOSITORY_SCRIPT);
        std::string line, batch;
        // Blank batches are skipped, and a failure does not stop the script. A batch "create table
        // t\n(id int)\n" that fails is kept as "create table t: " and the error text.
        auto flush = [&] {
            size_t start = batch.find_first_not_of(" \n\t");
            if (start != std::string::npos && !RunSql(*db, batch))
                failedBatches.push_back(batch.substr(start, batch.find('\n', start) - start) + ": " +
                                        db->GetSTMTError());
            batch.clear();
        };
        while (std::getline(in, line)) {
            // Tests the prefix only: any line starting with capital GO ends the batch and is
            // dropped, whatever follows. Comment lines are dropped when the dashes are in the
            // first column; indented ones stay in the batch.
            if (line.rfind("GO", 0) == 0) flush();
            else if (line.rfind("--", 0) != 0) batch += line + "\n";
        }
        // Runs what follows the last GO; after a closing GO the batch is empty and nothing is
        // sent.
        flush();
    }
};

// The messages the process logs while the object lives, from a log file.
class LogCapture {
public:
    // Works on the process-wide logger, whose file the destructor closes, so captures must not
    // overlap.
    LogCapture() : m_path(m_dir / "import.log") { logger.OpenLogFile(m_path.c_str(), 2); }
    ~LogCapture() { logger.CloseLogFile(); }
    std::string Text() const { return ReadWholeFile(m_path); }
    size_t Count(const std::string& what) const {
        std::string text = Text();
        size_t n = 0;
        // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

private:
    TempDir m_dir;
    std::string m_path;
};
