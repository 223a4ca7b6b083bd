// Server-side traces through the driver, as the system's trace monitors
// use them: statements of two logins with a 2000 trace running, read as
// sp_trace_getdata's rowset on a connection of its own and from a file
// trace with trcdump; and the ends of a blocking sp_trace_getdata: SQLCancel
// from another thread, sp_trace_setstatus 0 from another session, and the
// server's shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <thread>

#include "OdbcTestSupport.h"
#include "TraceTestSupport.h"

using namespace SqlStandin::DriverTesting;

namespace {

constexpr const char* kScript =
    "version 8\n"
    "login sa secret\n"
    "login clerk clerkpw\n"
    "database shop\n";

const std::string kSa = "DRIVER={SQL Server};SERVER=(local);UID=sa;PWD=secret;DATABASE=master;APP=Trace Test;WSID=TESTBOX";

// One event of the rowset: its class and its fields' data by column id.
struct RowsetEvent {
    int eventClass = 0;
    std::map<int, std::string> data;
    std::string Text(int column) const {
        auto it = data.find(column);
        if (it == data.end()) return "<none>";
        std::string out;
        for (size_t i = 0; i + 1 < it->second.size(); i += 2) out += it->second[i];  // ASCII texts
        return out;
    }
    long Int(int column) const {
        auto it = data.find(column);
        if (it == data.end() || it->second.size() != 4) return -1;
        uint32_t v;
        std::memcpy(&v, it->second.data(), 4);
        return static_cast<long>(v);
    }
};

bool TraceTypeIsText(int column) {
    return column == 1 || column == 10 || column == 11 || (column >= 34 && column <= 40) || column == 42;
}

// Reads sp_trace_getdata's rowset on its own connection and thread, as the
// trace monitor does, until the rows end or a fetch fails.
class RowsetReader {
public:
    RowsetReader(SQLHENV env, int traceId) {
        SQLAllocHandle(SQL_HANDLE_DBC, env, &m_dbc);
        m_connected = SQL_SUCCEEDED(
            SQLDriverConnect(m_dbc, nullptr, N(kSa), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
        SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &m_stmt);
        m_thread = std::thread([this, traceId] { Run(traceId); });
    }
    ~RowsetReader() {
        if (m_thread.joinable()) m_thread.join();
        SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
        SQLDisconnect(m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    }
    SQLHSTMT Stmt() const { return m_stmt; }
    // Waits (long, on a loaded machine) until `n` events came or reading ended.
    bool WaitForEvents(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(120), [&] { return m_events.size() >= n || m_done; });
    }
    // Waits until an event of the class came (or reading ended).
    bool WaitForClass(int eventClass) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(120), [&] {
            for (const RowsetEvent& e : m_events)
                if (e.eventClass == eventClass) return true;
            return m_done;
        });
    }
    bool WaitForEnd() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(120), [&] { return m_done; });
    }
    std::vector<RowsetEvent> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // How the rows ended: "stop" (the trace stop field, then no data),
    // "nodata", or the SQLSTATE of the failed fetch.
    std::string End() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_end;
    }

private:
    void Run(int traceId) {
        std::string end;
        if (!m_connected) {
            Finish("connect failed");
            return;
        }
        std::string call = "{CALL master..sp_trace_getdata(" + std::to_string(traceId) + ", 0)}";
        if (!SQL_SUCCEEDED(SQLExecDirect(m_stmt, N(call), SQL_NTS))) {
            Finish("exec failed: " + DiagText(SQL_HANDLE_STMT, m_stmt));
            return;
        }
        SQLINTEGER column = 0, length = 0;
        SQLLEN ci = 0, li = 0;
        SQLBindCol(m_stmt, 1, SQL_C_LONG, &column, 0, &ci);
        SQLBindCol(m_stmt, 2, SQL_C_LONG, &length, 0, &li);
        RowsetEvent current;
        int left = 0;
        bool stopSeen = false;
        for (;;) {
            SQLRETURN rc = SQLFetch(m_stmt);
            if (rc == SQL_NO_DATA) {
                end = stopSeen ? "stop" : "nodata";
                break;
            }
            if (!SQL_SUCCEEDED(rc)) {
                std::vector<DiagRec> d = Diags(SQL_HANDLE_STMT, m_stmt);
                end = d.empty() ? "error" : d[0].state;
                break;
            }
            std::string data(static_cast<size_t>(length > 0 ? length : 0), '\0');
            SQLLEN di = 0;
            char empty[1];
            SQLGetData(m_stmt, 3, SQL_C_BINARY, data.empty() ? empty : data.data(), static_cast<SQLLEN>(data.size()), &di);
            if (column == 0xFFF9) {
                stopSeen = true;
                continue;
            }
            if (column == 0xFFF6) {
                uint32_t v = 0;
                std::memcpy(&v, data.data(), 4);
                current = RowsetEvent{};
                current.eventClass = static_cast<int>(v & 0xFFFF);
                left = static_cast<int>(v >> 16);
            } else {
                current.data[column] = data;
                --left;
            }
            if (left == 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_events.push_back(current);
                m_changed.notify_all();
            }
        }
        Finish(end);
    }
    void Finish(const std::string& end) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_end = end;
        m_done = true;
        m_changed.notify_all();
    }

    SQLHDBC m_dbc = SQL_NULL_HDBC;
    SQLHSTMT m_stmt = SQL_NULL_HSTMT;
    bool m_connected = false;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RowsetEvent> m_events;  // guarded by m_mutex
    bool m_done = false;                // guarded by m_mutex
    std::string m_end;                  // guarded by m_mutex
};

// The environment an instance of these tests points at, given back after
// each test: the suites of other files keep one instance for the whole
// suite and find it through the same variables.
class SavedEnvironment {
public:
    SavedEnvironment() {
        for (const char* name : {"VANTREL_MACHINE_ROOT", "ODBCSYSINI", "ODBCINI"}) {
            const char* v = std::getenv(name);
            m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~SavedEnvironment() {
        for (const auto& [name, value] : m_saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

class SqlStandinTraceDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_instance.Start(kScript)) << m_instance.Error();
        ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env)));
        SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        m_dbc = Connect(kSa);
        ASSERT_NE(m_dbc, nullptr);
        SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &m_stmt);
    }
    void TearDown() override {
        if (m_stmt) SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
        for (SQLHDBC dbc : m_dbcs) {
            SQLDisconnect(dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        }
        SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    }
    SQLHDBC Connect(const std::string& text, bool mustSucceed = true) {
        SQLHDBC dbc = SQL_NULL_HDBC;
        SQLAllocHandle(SQL_HANDLE_DBC, m_env, &dbc);
        SQLRETURN rc = SQLDriverConnect(dbc, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        if (mustSucceed) {
            EXPECT_TRUE(SQL_SUCCEEDED(rc)) << DiagText(SQL_HANDLE_DBC, dbc);
        }
        if (!SQL_SUCCEEDED(rc)) {
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            return SQL_NULL_HDBC;
        }
        m_dbcs.push_back(dbc);
        return dbc;
    }
    // Runs a statement; false (quietly) when it fails.
    bool Run(SQLHSTMT stmt, const std::string& sql) {
        SQLRETURN rc = SQLExecDirect(stmt, N(sql), SQL_NTS);
        while (SQL_SUCCEEDED(rc)) {
            while (SQL_SUCCEEDED(SQLFetch(stmt))) {
            }
            rc = SQLMoreResults(stmt);
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
        return rc == SQL_NO_DATA;
    }
    void Ok(const std::string& sql) { EXPECT_TRUE(Run(m_stmt, sql)) << sql << "\n" << DiagText(SQL_HANDLE_STMT, m_stmt); }
    // A trace procedure through {? = CALL ...}: its return status.
    int Call(const std::string& call, int* output = nullptr) {
        SQLINTEGER status = -1, out = 0;
        SQLLEN si = 0, oi = 0;
        SQLBindParameter(m_stmt, 1, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &status, 0, &si);
        if (output) SQLBindParameter(m_stmt, 2, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &out, 0, &oi);
        SQLRETURN rc = SQLExecDirect(m_stmt, N(call), SQL_NTS);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << call << "\n" << DiagText(SQL_HANDLE_STMT, m_stmt);
        while (SQL_SUCCEEDED(SQLMoreResults(m_stmt))) {
        }
        SQLFreeStmt(m_stmt, SQL_CLOSE);
        SQLFreeStmt(m_stmt, SQL_RESET_PARAMS);
        if (output) *output = out;
        return status;
    }
    // A trace of `options` (1: rowset; 0: to `file`) with the events and columns.
    int CreateTrace(int options, const std::string& file, const std::vector<int>& events,
                    const std::vector<int>& columns) {
        int id = 0;
        std::string target = file.empty() ? "NULL, NULL" : "N'" + file + "', 5";
        EXPECT_EQ(Call("{? = CALL master..sp_trace_create(?, " + std::to_string(options) + ", " + target + ", NULL)}",
                       &id),
                  0);
        for (int e : events)
            for (int c : columns)
                EXPECT_EQ(Call("{? = CALL master..sp_trace_setevent(" + std::to_string(id) + ", " + std::to_string(e) +
                               ", " + std::to_string(c) + ", 1)}"),
                          0);
        return id;
    }
    int SetStatus(int id, int status) {
        return Call("{? = CALL master..sp_trace_setstatus(" + std::to_string(id) + ", " + std::to_string(status) + ")}");
    }

    SavedEnvironment m_environment;  // given back after m_instance is gone
    Instance m_instance;
    SQLHENV m_env = SQL_NULL_HENV;
    SQLHDBC m_dbc = SQL_NULL_HDBC;
    SQLHSTMT m_stmt = SQL_NULL_HSTMT;
    std::vector<SQLHDBC> m_dbcs;
};

const std::vector<int> kEvents = {14, 15, 20, 33, 40, 46, 47, 102, 103, 104, 114};
const std::vector<int> kColumns = {1, 3, 10, 11, 12, 19, 21, 22, 23, 28, 31, 34, 35, 37, 39, 42};

TEST_F(SqlStandinTraceDriverTest, StatementsOfTwoLoginsGiveTheirEventsInRowsetAndFile) {
    Ok("use shop");
    Ok("create table orders (id int NOT NULL, amount int NULL)");
    Ok("create table items (id int NOT NULL, name varchar(20) NULL)");
    Ok("create view big_orders as select id from orders where amount > 10");
    Ok("create procedure order_count as select count(*) from orders");
    Ok("use master");
    const std::string file = m_instance.Dir() + "/statements";
    int rowset = CreateTrace(1, "", kEvents, kColumns);
    int filed = CreateTrace(0, file, kEvents, kColumns);
    ASSERT_GT(rowset, 0);
    ASSERT_GT(filed, rowset);
    ASSERT_EQ(SetStatus(rowset, 1), 0);
    ASSERT_EQ(SetStatus(filed, 1), 0);
    RowsetReader reader(m_env, rowset);
    // The reader's own login is the first event of the rowset.
    ASSERT_TRUE(reader.WaitForEvents(1));

    SQLHDBC clerk = Connect("DRIVER={SQL Server};SERVER=(local);UID=clerk;PWD=clerkpw;APP=Clerk App");
    ASSERT_NE(clerk, nullptr);
    EXPECT_EQ(Connect("DRIVER={SQL Server};SERVER=(local);UID=clerk;PWD=wrong;APP=Clerk App", false), nullptr);
    Ok("use shop");
    Ok("select o.id, i.name from orders o, items i where o.id = i.id");
    Ok("select * from big_orders");
    Ok("exec order_count");
    Ok("grant select on orders to public");
    Ok("deny delete on orders to public");
    Ok("exec sp_addlogin 'temp1', 'pw'");
    Ok("exec sp_droplogin 'temp1'");
    Ok("create table scratch (k int)");
    Ok("drop table scratch");
    EXPECT_FALSE(Run(m_stmt, "select * from nosuch"));
    SQLDisconnect(clerk);
    // The logout comes as the server ends the connection.
    ASSERT_TRUE(reader.WaitForClass(15));
    Ok("use master");
    ASSERT_EQ(SetStatus(rowset, 0), 0);
    ASSERT_EQ(SetStatus(filed, 0), 0);
    ASSERT_TRUE(reader.WaitForEnd());
    EXPECT_EQ(reader.End(), "stop");
    ASSERT_EQ(SetStatus(rowset, 2), 0);
    ASSERT_EQ(SetStatus(filed, 2), 0);

    // Each statement's events, found in the rowset in this order.
    struct Expected {
        int eventClass;
        int column;          // a column that tells the event apart
        const char* value;   // its text, or its number as text
    };
    const Expected expected[] = {
        {14, 11, "clerk"},
        {20, 11, "clerk"},
        {40, 1, "use shop"},
        {40, 1, "select o.id, i.name from orders o, items i where o.id = i.id"},
        {114, 34, "orders"},
        {114, 34, "items"},
        {40, 1, "select * from big_orders"},
        {114, 34, "big_orders"},
        {40, 1, "exec order_count"},
        {114, 34, "order_count"},
        {114, 34, "orders"},
        {40, 1, "grant select on orders to public"},
        {103, 34, "orders"},
        {40, 1, "deny delete on orders to public"},
        {103, 21, "3"},
        {104, 42, "temp1"},
        {104, 21, "2"},
        {46, 34, "scratch"},
        {47, 34, "scratch"},
        {33, 31, "208"},
        {15, 11, "clerk"},
    };
    std::vector<RowsetEvent> events = reader.Events();
    size_t at = 0;
    for (const Expected& x : expected) {
        bool found = false;
        for (; at < events.size() && !found; ++at) {
            const RowsetEvent& e = events[at];
            std::string v = TraceTypeIsText(x.column) ? e.Text(x.column) : std::to_string(e.Int(x.column));
            found = e.eventClass == x.eventClass && v == x.value;
        }
        EXPECT_TRUE(found) << "event " << x.eventClass << " with " << x.column << " = " << x.value;
    }
    // The columns SQL Server fills for a permission check and a login.
    for (const RowsetEvent& e : events) {
        if (e.eventClass == 114 && e.Text(34) == "big_orders") {
            EXPECT_EQ(e.Text(35), "shop");
            EXPECT_EQ(e.Text(37), "dbo");
            EXPECT_EQ(e.Int(19), 1);
            EXPECT_EQ(e.Int(23), 1);
            EXPECT_EQ(e.Int(28), 18);
            EXPECT_EQ(e.Text(10), "Trace Test");
        }
        if (e.eventClass == 14 && e.Text(11) == "clerk") {
            EXPECT_EQ(e.Text(10), "Clerk App");
        }
        if (e.eventClass == 20) {
            EXPECT_EQ(e.Int(31), 18456);
        }
    }
    // The file holds the same events, in the same order.
    SqlStandin::Trace::Testing::Dump dump = SqlStandin::Trace::Testing::ReadDump(file + ".trc");
    ASSERT_EQ(dump.status, 0) << dump.text;
    EXPECT_EQ(dump.end, "stopped");
    std::vector<int> fileClasses, rowsetClasses;
    for (const auto& e : dump.events) fileClasses.push_back(e.eventClass);
    for (const RowsetEvent& e : events) rowsetClasses.push_back(e.eventClass);
    EXPECT_EQ(fileClasses, rowsetClasses) << dump.text;
}

// A reader blocked in sp_trace_getdata, and what ends its wait.
class SqlStandinTraceEndTest : public SqlStandinTraceDriverTest {
protected:
    // A running rowset trace of the login event, with one event read, so
    // the reader's next fetch waits.
    int StartBlockedReader(std::unique_ptr<RowsetReader>& reader) {
        int id = CreateTrace(1, "", {14}, {11, 12});
        EXPECT_EQ(SetStatus(id, 1), 0);
        reader = std::make_unique<RowsetReader>(m_env, id);
        EXPECT_TRUE(reader->WaitForEvents(1));  // its own login
        return id;
    }
};

TEST_F(SqlStandinTraceEndTest, CancelFromAnotherThreadEndsTheFetch) {
    std::unique_ptr<RowsetReader> reader;
    int id = StartBlockedReader(reader);
    // The reader's next fetch waits, as nothing more comes; SQLCancel on
    // this thread ends it. (The pause only makes the waiting fetch the
    // likely case; every case is checked below.)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(SQLCancel(reader->Stmt()), SQL_SUCCESS);
    ASSERT_TRUE(reader->WaitForEnd());
    // Canceled while waiting (HY008). Had the cancel come between two
    // fetches, the driver manager closes the cursor as for SQLFreeStmt
    // (the next fetch: HY010), or the server ends the rows (no data).
    std::string end = reader->End();
    EXPECT_TRUE(end == "HY008" || end == "HY010" || end == "nodata") << end;
    // The trace runs on; the connection serves its next statement.
    EXPECT_EQ(SetStatus(id, 0), 0);
    EXPECT_EQ(SetStatus(id, 2), 0);
}

TEST_F(SqlStandinTraceEndTest, StopFromAnotherSessionEndsTheRowsWithTheStopField) {
    std::unique_ptr<RowsetReader> reader;
    int id = StartBlockedReader(reader);
    ASSERT_EQ(SetStatus(id, 0), 0);
    ASSERT_TRUE(reader->WaitForEnd());
    EXPECT_EQ(reader->End(), "stop");
    EXPECT_EQ(SetStatus(id, 2), 0);
}

TEST_F(SqlStandinTraceEndTest, ServerShutdownEndsTheRows) {
    std::unique_ptr<RowsetReader> reader;
    StartBlockedReader(reader);
    EXPECT_EQ(m_instance.Server().Stop(), 0);
    ASSERT_TRUE(reader->WaitForEnd());
    EXPECT_EQ(reader->End(), "stop");
    // The server is gone: a new connection is refused as SQL Server's
    // would be.
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLAllocHandle(SQL_HANDLE_DBC, m_env, &dbc);
    EXPECT_FALSE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, N(kSa), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
    std::vector<DiagRec> d = Diags(SQL_HANDLE_DBC, dbc);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].state, "08001");
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

// A 7.0 instance: its queues deliver the same events as rows of their
// mask's columns through xp_trace_getevents.
class SqlStandinTraceQueueTest : public SqlStandinTraceDriverTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_instance.Start("version 7\nlogin sa secret\nlogin clerk clerkpw\n")) << m_instance.Error();
        ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env)));
        SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        m_dbc = Connect(kSa);
        ASSERT_NE(m_dbc, nullptr);
        SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &m_stmt);
    }
};

TEST_F(SqlStandinTraceQueueTest, QueueDeliversLoginsAsRowsOfItsColumns) {
    // ApplicationName, SQLSecurityLoginName and SPID: the 7.0 bits of 10, 11, 12.
    const int mask = (1 << 9) | (1 << 10) | (1 << 11);
    int handle = 0;
    ASSERT_EQ(Call("{? = CALL master..xp_trace_addnewqueue(1000, 10, 95, 90, " + std::to_string(mask) + ", ?)}", &handle),
              0);
    ASSERT_GT(handle, 0);
    const std::string h = std::to_string(handle);
    for (int e : {14, 15})
        ASSERT_EQ(Call("{? = CALL master..xp_trace_seteventclassrequired(" + h + ", " + std::to_string(e) + ", 1)}"), 0);
    ASSERT_EQ(Call("{? = CALL master..xp_trace_pausequeue(" + h + ")}"), 0);
    ASSERT_EQ(Call("{? = CALL master..xp_trace_restartqueue(" + h + ")}"), 0);
    // The 2000 procedures are not there.
    EXPECT_FALSE(Run(m_stmt, "exec master..sp_trace_setstatus 1, 1"));

    SQLHDBC readerDbc = Connect(kSa);
    SQLHSTMT reader = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, readerDbc, &reader);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> rows;  // guarded by mutex
    bool done = false;                           // guarded by mutex
    std::thread thread([&] {
        std::string call = "{CALL master..xp_trace_getevents(" + h + ", 1, 1)}";
        SQLRETURN rc = SQLExecDirect(reader, N(call), SQL_NTS);
        while (SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(SQLFetch(reader))) {
            std::vector<std::string> row;
            for (SQLUSMALLINT c = 1; c <= 4; ++c) {
                char buf[256] = {};
                SQLLEN ind = 0;
                SQLGetData(reader, c, SQL_C_CHAR, buf, sizeof buf, &ind);
                row.push_back(ind == SQL_NULL_DATA ? "<null>" : buf);
            }
            std::lock_guard<std::mutex> lock(mutex);
            rows.push_back(row);
            changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    });
    SQLHDBC clerk = Connect("DRIVER={SQL Server};SERVER=(local);UID=clerk;PWD=clerkpw;APP=Clerk App");
    ASSERT_NE(clerk, nullptr);
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(120), [&] {
            for (const auto& r : rows)
                if (r[0] == "14" && r[2] == "clerk") return true;
            return done;
        });
    }
    ASSERT_EQ(Call("{? = CALL master..xp_trace_destroyqueue(" + h + ")}"), 0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return done; }));
    }
    thread.join();
    bool found = false;
    for (const auto& r : rows)
        if (r[0] == "14" && r[2] == "clerk") {
            found = true;
            EXPECT_EQ(r[1], "Clerk App");  // the mask's columns in 7.0's order: 10, 11, 12
            EXPECT_GE(std::atoi(r[3].c_str()), 51);
        }
    EXPECT_TRUE(found);
    SQLFreeHandle(SQL_HANDLE_STMT, reader);
}

}  // namespace
