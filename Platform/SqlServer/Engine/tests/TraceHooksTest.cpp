// Server-side traces from a session's own work: the 2000 trace procedures
// as T-SQL calls them, the events statements raise into a file trace (read
// back with trcdump), fn_trace_getinfo, and the procedures of the other
// version and of a login that is not sysadmin.
#include "EngineFixture.h"
#include "Instance.h"
#include "TraceTestSupport.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

using Trace::Testing::DumpedEvent;
using Trace::Testing::ReadDump;

// The SELECT-auditing trace's events and columns.
const int kEvents[] = {33, 40, 44, 114, 117};
const int kColumns[] = {21, 14, 1, 19, 12, 10, 3, 35, 22, 34, 28, 37, 23};

class SqlStandinEngineTraceHooks : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Trace::ClientContext client;
        client.application = "Query Tool";
        client.host = "WORKSTATION";
        m_session->SetClient(client);
        Ok("use audited");
        Ok("create table orders (id int NOT NULL, amount int NULL)");
        Ok("create table customers (id int NOT NULL, name varchar(40) NULL)");
        Ok("create view big_orders as select id, amount from orders where amount > 100");
        Ok("create procedure order_count as select count(*) from orders");
    }
    // Creates the trace (stopped) and gives its id.
    int32_t CreateTrace(const std::string& file) {
        Wire::BatchReply r = Ok("declare @id int, @rc int\n"
                                "exec @rc = master..sp_trace_create @id output, 0, N'" + file + "', 1\n"
                                "select @id, @rc");
        auto sets = RowSets(r);
        EXPECT_EQ(sets.size(), 1u);
        if (sets.empty() || sets[0]->rows.empty()) return 0;
        EXPECT_EQ(sets[0]->rows[0][1].i, 0);
        int32_t id = static_cast<int32_t>(sets[0]->rows[0][0].i);
        for (int e : kEvents)
            for (int c : kColumns)
                EXPECT_EQ(Status("exec @rc = master..sp_trace_setevent " + std::to_string(id) + ", " +
                                 std::to_string(e) + ", " + std::to_string(c) + ", 1"),
                          0);
        return id;
    }
    // The return status of a call written as "exec @rc = ...".
    int64_t Status(const std::string& call) {
        Wire::BatchReply r = Exec("declare @rc int\n" + call + "\nselect @rc");
        auto sets = RowSets(r);
        if (sets.empty() || sets.back()->rows.empty()) return -999;
        return sets.back()->rows[0][0].i;
    }
    int32_t Dbid(const std::string& name) {
        Catalog::DatabaseEntry entry;
        EXPECT_TRUE(Catalog::FindDatabase(m_dir, name, entry));
        return entry.dbid;
    }
};

TEST_F(SqlStandinEngineTraceHooks, StatementsRaiseTheirEventsIntoTheFile) {
    const std::string file = m_dir + "/select";
    int32_t id = CreateTrace(file);
    ASSERT_GT(id, 0);
    const std::string ids = std::to_string(id);
    ASSERT_EQ(Status("exec @rc = master..sp_trace_setstatus " + ids + ", 1"), 0);
    Ok("select o.id, c.name from orders o, customers c where o.id = c.id");
    Ok("select * from big_orders");
    Ok("exec order_count");
    Ok("insert into orders values (1, 500)");
    Wire::BatchReply failed = Exec("select * from nosuch");
    ASSERT_NE(FirstError(failed), nullptr);
    ASSERT_EQ(Status("exec @rc = master..sp_trace_setstatus " + ids + ", 0"), 0);
    ASSERT_EQ(Status("exec @rc = master..sp_trace_setstatus " + ids + ", 2"), 0);

    Trace::Testing::Dump dump = ReadDump(file + ".trc");
    ASSERT_EQ(dump.status, 0) << dump.text;
    EXPECT_EQ(dump.end, "stopped") << dump.text;
    // Every event in order, with the columns that tell it apart.
    struct Expected {
        int eventClass;
        const char* text;  // TextData, nullptr: not checked
        const char* object;
        const char* permissions;
        const char* objectType;
    };
    const Expected expected[] = {
        {117, "exec @rc = master..sp_trace_setstatus 1, 1", "<none>", "<none>", "<none>"},
        {40, "select @rc", "<none>", "<none>", "<none>"},
        {40, "select o.id, c.name from orders o, customers c where o.id = c.id", "<none>", "<none>", "<none>"},
        {114, "select o.id, c.name from orders o, customers c where o.id = c.id", "orders", "1", "17"},
        {114, "select o.id, c.name from orders o, customers c where o.id = c.id", "customers", "1", "17"},
        {40, "select * from big_orders", "<none>", "<none>", "<none>"},
        {114, "select * from big_orders", "big_orders", "1", "18"},
        {40, "exec order_count", "<none>", "<none>", "<none>"},
        {114, "exec order_count", "order_count", "32", "8"},
        {44, "select count(*) from orders", "<none>", "<none>", "<none>"},
        {114, "select count(*) from orders", "orders", "1", "17"},
        {40, "insert into orders values (1, 500)", "<none>", "<none>", "<none>"},
        {114, "insert into orders values (1, 500)", "orders", "8", "17"},
        {33, nullptr, "<none>", "<none>", "<none>"},
        {40, "exec @rc = master..sp_trace_setstatus 1, 0", "<none>", "<none>", "<none>"},
        {117, "exec @rc = master..sp_trace_setstatus 1, 0", "<none>", "<none>", "<none>"},
    };
    ASSERT_EQ(dump.events.size(), std::size(expected)) << dump.text;
    for (size_t i = 0; i < std::size(expected); ++i) {
        const DumpedEvent& e = dump.events[i];
        const Expected& x = expected[i];
        SCOPED_TRACE("event " + std::to_string(i + 1));
        EXPECT_EQ(e.eventClass, x.eventClass);
        if (x.text) {
            std::string text = x.text;
            size_t at = text.find(" 1, ");
            if (text.find("sp_trace_setstatus") != std::string::npos && at != std::string::npos)
                text.replace(at + 1, 1, ids);
            EXPECT_EQ(e.Column("TextData"), text);
        }
        EXPECT_EQ(e.Column("ObjectName"), x.object);
        EXPECT_EQ(e.Column("Permissions"), x.permissions);
        EXPECT_EQ(e.Column("ObjectType"), x.objectType);
        EXPECT_EQ(e.Column("SPID"), "51");
        EXPECT_EQ(e.Column("ApplicationName"), "Query Tool");
        EXPECT_NE(e.Column("StartTime"), "<none>");
        if (x.eventClass == 114) {
            EXPECT_EQ(e.Column("Success"), "1");
            EXPECT_EQ(e.Column("ObjectOwner"), "dbo");
            EXPECT_EQ(e.Column("DatabaseName"), "audited");
            EXPECT_EQ(e.Column("DatabaseID"), std::to_string(Dbid("audited")));
            EXPECT_NE(e.Column("ObjectID"), "<none>");
        }
        if (x.eventClass == 40) {
            EXPECT_EQ(e.Column("DatabaseID"), std::to_string(Dbid("audited")));
        }
        if (x.eventClass == 117) {
            EXPECT_EQ(e.Column("EventSubClass"), i == 0 ? "1" : "2");
            EXPECT_EQ(e.Column("DatabaseName"), "<none>");  // it passes a trace's database filters
        }
    }
    // The view and the procedure are the objects their names say.
    EXPECT_EQ(dump.events[6].Column("ObjectID"), std::to_string(Count("select object_id('big_orders')")));
    EXPECT_EQ(dump.events[8].Column("ObjectID"), std::to_string(Count("select object_id('order_count')")));
    // A procedure's statement names the procedure it runs in.
    EXPECT_EQ(dump.events[9].Column("ObjectID"), dump.events[8].Column("ObjectID"));
}

TEST_F(SqlStandinEngineTraceHooks, TraceInfoAnswersTheSystemsQueries) {
    const std::string file = m_dir + "/info";
    int32_t id = CreateTrace(file);
    ASSERT_GT(id, 0);
    const std::string ids = std::to_string(id);
    EXPECT_EQ(Lines(Ok("select value from ::fn_trace_getinfo(" + ids + ") where property = 2")),
              std::vector<std::string>{file});
    Wire::Param name;
    name.value = Wire::TextValue(file);
    EXPECT_EQ(Lines(Ok("SELECT traceid FROM ::fn_trace_getinfo(DEFAULT) WHERE property = 2 AND value = ?", {name})),
              std::vector<std::string>{ids});
    EXPECT_EQ(Lines(Ok("select property, value from ::fn_trace_getinfo(0) order by property")),
              (std::vector<std::string>{"1,0", "2," + file, "3,1", "4,NULL", "5,0"}));
    ASSERT_EQ(Status("exec @rc = master..sp_trace_setstatus " + ids + ", 1"), 0);
    EXPECT_EQ(Lines(Ok("select value from ::fn_trace_getinfo(" + ids + ") where property = 5")),
              std::vector<std::string>{"1"});
    ASSERT_EQ(Status("exec @rc = master..sp_trace_setstatus " + ids + ", 0"), 0);
    ASSERT_EQ(Status("exec @rc = master..sp_trace_setstatus " + ids + ", 2"), 0);
    EXPECT_TRUE(Lines(Ok("select value from ::fn_trace_getinfo(" + ids + ") where property = 2")).empty());
    EXPECT_EQ(Status("exec @rc = master..sp_trace_setstatus " + ids + ", 1"), 9);  // no such trace
}

TEST_F(SqlStandinEngineTraceHooks, OnlySysadminRunsTheTraceProcedures) {
    std::string err;
    ASSERT_TRUE(Catalog::AddLogin(m_dir, "clerk", "pw", "", err)) << err;
    Session clerk(m_dir, m_config, 60, "clerk", "master");
    Wire::BatchReply r = Exec("declare @id int exec master..sp_trace_create @id output, 0, N'" + m_dir + "/x', 1", {},
                              &clerk);
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->native, 8189);
    EXPECT_EQ(FirstError(r)->message, "You do not have permission to run 'SP_TRACE_CREATE'.");
}

class SqlStandinEngineTraceHooks7 : public SqlStandinEngineTraceHooks {
protected:
    void SetUp() override {
        m_version = 7;
        SqlStandinEngineTraceHooks::SetUp();
    }
};

TEST_F(SqlStandinEngineTraceHooks7, TheProceduresOf2000AreNotFound) {
    for (const char* call : {"declare @id int exec master..sp_trace_create @id output, 0, N'/tmp/x', 1",
                             "exec master..sp_trace_setstatus 1, 1", "exec master..sp_trace_setevent 1, 14, 12, 1",
                             "exec master..sp_trace_setfilter 1, 35, 0, 6, N'x'"}) {
        Wire::BatchReply r = Exec(call);
        ASSERT_NE(FirstError(r), nullptr) << call;
        EXPECT_EQ(FirstError(r)->native, 2812) << call;
    }
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
