// Server-side traces from a session's own work: the 2000 trace procedures
// as T-SQL calls them, the events statements raise into a file trace (read
// back with trcdump), fn_trace_getinfo, and the procedures of the other
// version and of a login that is not sysadmin.
#include <atomic>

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

// A login's read of a table it may not read: the permission check of the
// table it may read succeeds, the one of the table it may not fails, and
// the statement's error (229) follows.
TEST_F(SqlStandinEngineTraceHooks, ARefusedReadRaisesAFailedPermissionCheck) {
    Ok("exec sp_addlogin 'clerk', 'pw'");
    Ok("exec sp_grantdbaccess 'clerk'");
    Ok("grant select on customers to clerk");
    Session clerk(m_dir, m_config, 60, "clerk", "audited");
    const std::string file = m_dir + "/refused";
    int32_t id = CreateTrace(file);
    ASSERT_GT(id, 0);
    const std::string ids = std::to_string(id);
    ASSERT_EQ(Status("exec @rc = master..sp_trace_setstatus " + ids + ", 1"), 0);
    const std::string read = "select c.name from customers c, orders o where o.id = c.id";
    Wire::BatchReply r = Exec(read, {}, &clerk);
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->native, 229);
    ASSERT_EQ(Status("exec @rc = master..sp_trace_setstatus " + ids + ", 0"), 0);
    ASSERT_EQ(Status("exec @rc = master..sp_trace_setstatus " + ids + ", 2"), 0);
    Trace::Testing::Dump dump = ReadDump(file + ".trc");
    ASSERT_EQ(dump.status, 0) << dump.text;
    std::vector<std::string> seen;
    for (const DumpedEvent& e : dump.events)
        if (e.Column("SPID") == "60")
            seen.push_back(std::to_string(e.eventClass) + " " + e.Column("ObjectName") + " " + e.Column("Success"));
    const std::vector<std::string> expected = {"40 <none> <none>", "114 customers 1", "114 orders 0", "33 <none> <none>"};
    EXPECT_EQ(seen, expected) << dump.text;
}

TEST_F(SqlStandinEngineTraceHooks, SchemaAndSecurityChangesRaiseTheirAuditEvents) {
    const std::string file = m_dir + "/alerts";
    Wire::BatchReply r = Ok("declare @id int exec master..sp_trace_create @id output, 0, N'" + file + "', 1 select @id");
    const std::string ids = ShowValue(RowSets(r)[0]->rows[0][0]);
    const int events[] = {46, 47, 102, 103, 104, 109, 110, 111};
    const int columns[] = {21, 1, 23, 12, 35, 22, 28, 34, 37, 19, 38, 42, 39};
    for (int e : events)
        for (int c : columns)
            ASSERT_EQ(Status("exec @rc = sp_trace_setevent " + ids + ", " + std::to_string(e) + ", " +
                             std::to_string(c) + ", 1"),
                      0);
    ASSERT_EQ(Status("exec @rc = sp_trace_setstatus " + ids + ", 1"), 0);
    Ok("create table scratch (k int)");
    Ok("drop table scratch");
    Ok("grant select, insert on orders to public");
    Ok("deny delete on orders to public");
    Ok("revoke select on orders from public");
    Ok("grant create table to public");
    Ok("exec sp_addlogin 'bob', 'pw'");
    Ok("exec sp_grantdbaccess 'bob'");
    Ok("exec sp_addrole 'auditors'");
    Ok("exec sp_addrolemember 'auditors', 'bob'");
    Exec("exec sp_droprole 'nosuchrole'");  // fails: its event says so
    Ok("exec sp_revokedbaccess 'bob'");
    Ok("exec sp_droplogin 'bob'");
    ASSERT_EQ(Status("exec @rc = sp_trace_setstatus " + ids + ", 0"), 0);
    ASSERT_EQ(Status("exec @rc = sp_trace_setstatus " + ids + ", 2"), 0);
    Trace::Testing::Dump dump = ReadDump(file + ".trc");
    ASSERT_EQ(dump.status, 0) << dump.text;
    struct Expected {
        int eventClass;
        const char* subclass;
        const char* success;
        const char* objectName;
        const char* objectType;
        const char* permissions;
        const char* target;  // the Target*Name column that names who or what changed
        const char* targetValue;
    };
    const Expected expected[] = {
        {46, "<none>", "<none>", "scratch", "17", "<none>", "TargetUserName", "<none>"},
        {47, "<none>", "<none>", "scratch", "17", "<none>", "TargetUserName", "<none>"},
        {103, "1", "1", "orders", "17", "9", "TargetUserName", "public"},
        {103, "3", "1", "orders", "17", "16", "TargetUserName", "public"},
        {103, "2", "1", "orders", "17", "1", "TargetUserName", "public"},
        {102, "1", "1", "<none>", "<none>", "2", "TargetUserName", "public"},
        {104, "1", "1", "<none>", "<none>", "<none>", "TargetLoginName", "bob"},
        {109, "3", "1", "<none>", "<none>", "<none>", "TargetUserName", "bob"},
        {111, "1", "1", "<none>", "<none>", "<none>", "TargetRoleName", "auditors"},
        {110, "1", "1", "<none>", "<none>", "<none>", "TargetRoleName", "auditors"},
        {111, "2", "0", "<none>", "<none>", "<none>", "TargetRoleName", "nosuchrole"},
        {109, "4", "1", "<none>", "<none>", "<none>", "TargetUserName", "bob"},
        {104, "2", "1", "<none>", "<none>", "<none>", "TargetLoginName", "bob"},
    };
    ASSERT_EQ(dump.events.size(), std::size(expected)) << dump.text;
    for (size_t i = 0; i < std::size(expected); ++i) {
        const DumpedEvent& e = dump.events[i];
        const Expected& x = expected[i];
        SCOPED_TRACE("event " + std::to_string(i + 1));
        EXPECT_EQ(e.eventClass, x.eventClass);
        EXPECT_EQ(e.Column("EventSubClass"), x.subclass);
        EXPECT_EQ(e.Column("Success"), x.success);
        EXPECT_EQ(e.Column("ObjectName"), x.objectName);
        EXPECT_EQ(e.Column("ObjectType"), x.objectType);
        EXPECT_EQ(e.Column("Permissions"), x.permissions);
        EXPECT_EQ(e.Column(x.target), x.targetValue);
        EXPECT_EQ(e.Column("SPID"), "51");
        if (x.eventClass != 104) {
            EXPECT_EQ(e.Column("DatabaseName"), "audited");
        }
    }
    EXPECT_EQ(dump.events[9].Column("TargetUserName"), "bob");  // the member added to the role
    EXPECT_EQ(dump.events[2].Column("TextData"), "grant select, insert on orders to public");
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

TEST_F(SqlStandinEngineTraceHooks, ScriptedEventsReachTheTraceWithTheConnectionsColumns) {
    const std::string file = m_dir + "/scripted";
    Wire::BatchReply r = Ok("declare @id int exec master..sp_trace_create @id output, 0, N'" + file + "', 1 select @id");
    const std::string ids = ShowValue(RowSets(r)[0]->rows[0][0]);
    for (int c : {1, 10, 12, 14, 21})
        ASSERT_EQ(Status("exec @rc = sp_trace_setevent " + ids + ", 25, " + std::to_string(c) + ", 1"), 0);
    for (int c : {1, 12})
        ASSERT_EQ(Status("exec @rc = sp_trace_setevent " + ids + ", 22, " + std::to_string(c) + ", 1"), 0);
    ASSERT_EQ(Status("exec @rc = sp_trace_setstatus " + ids + ", 1"), 0);
    // A deadlock on spid 77, and an error-log line.
    Ok("exec master..sp_standin_trace_event 25, 12, 77, 21, 2, 14, '2004-05-06 07:08:09.100'");
    Ok("exec master..sp_standin_trace_event 22, 1, N'18100 :\r\nProcess 77 was chosen as the deadlock victim.'");
    // Bad arguments are refused with a reason.
    Wire::BatchReply bad = Exec("exec master..sp_standin_trace_event 25, 99, 1");
    ASSERT_NE(FirstError(bad), nullptr);
    bad = Exec("exec master..sp_standin_trace_event 25, 12, 'x'");
    ASSERT_NE(FirstError(bad), nullptr);
    ASSERT_EQ(Status("exec @rc = sp_trace_setstatus " + ids + ", 0"), 0);
    ASSERT_EQ(Status("exec @rc = sp_trace_setstatus " + ids + ", 2"), 0);
    Trace::Testing::Dump dump = ReadDump(file + ".trc");
    ASSERT_EQ(dump.events.size(), 2u) << dump.text;
    EXPECT_EQ(dump.events[0].eventClass, 25);
    EXPECT_EQ(dump.events[0].Column("SPID"), "77");
    EXPECT_EQ(dump.events[0].Column("EventSubClass"), "2");
    EXPECT_EQ(dump.events[0].Column("StartTime"), "2004-05-06 07:08:09.100");
    EXPECT_EQ(dump.events[0].Column("ApplicationName"), "Query Tool");
    EXPECT_EQ(dump.events[1].eventClass, 22);
    EXPECT_EQ(dump.events[1].Column("TextData"), "18100 :\\r\\nProcess 77 was chosen as the deadlock victim.");
    EXPECT_EQ(dump.events[1].Column("SPID"), "51");
}

TEST_F(SqlStandinEngineTraceHooks, TheQueueProceduresOf7AreNotFoundOn2000) {
    for (const char* call : {"exec master..xp_trace_addnewqueue 1000, 10, 95, 90, 1, 1",
                             "exec master..xp_trace_getevents 1, 1, 1", "exec master..xp_trace_destroyqueue 1"}) {
        Wire::BatchReply r = Exec(call);
        ASSERT_NE(FirstError(r), nullptr) << call;
        EXPECT_EQ(FirstError(r)->native, 2812) << call;
    }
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

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

TEST_F(SqlStandinEngineTraceHooks7, QueueProceduresMakeARowsetOfTheMasksColumns) {
    // A queue of logins (SPID and login name), with its id to a variable.
    Wire::BatchReply r = Ok("declare @h int, @rc int\n"
                            "exec @rc = master..xp_trace_addnewqueue 1000, 10, 95, 90, 3072, @h output\n"
                            "select @h, @rc");
    auto sets = RowSets(r);
    ASSERT_EQ(sets.size(), 1u);
    const int64_t handle = sets[0]->rows[0][0].i;
    EXPECT_EQ(sets[0]->rows[0][1].i, 0);
    const std::string h = std::to_string(handle);
    EXPECT_EQ(Status("exec @rc = master..xp_trace_seteventclassrequired " + h + ", 14, 1"), 0);
    EXPECT_EQ(Status("exec @rc = master..xp_trace_pausequeue " + h), 0);
    EXPECT_EQ(Status("exec @rc = master..xp_trace_restartqueue " + h), 0);
    // The queue is a rowset trace of the columns of the mask and EventClass.
    EXPECT_EQ(Trace::TraceServer::For(m_dir).QueueMask(static_cast<int32_t>(handle)), 3072u | (1u << 26));
    EXPECT_TRUE(Trace::TraceServer::For(m_dir).IsRunning(static_cast<int32_t>(handle)));
    Trace::TraceServer::Reader reader;
    ASSERT_TRUE(Trace::TraceServer::For(m_dir).OpenReader(static_cast<int32_t>(handle), reader));
    Trace::ClientContext client;
    client.spid = 60;
    client.login = "someone";
    Trace::TraceServer::For(m_dir).Raise(Trace::ClientEvent(14, client));
    std::atomic<bool> cancelled{false};
    Trace::RowsetItem item;
    ASSERT_TRUE(reader.Next(item, cancelled));
    EXPECT_EQ(item.event.eventClass, 14);
    ASSERT_NE(item.event.Find(11), nullptr);
    EXPECT_EQ(item.event.Find(11)->bytes, "someone");
    EXPECT_EQ(item.event.Find(10), nullptr);  // ApplicationName is not in the mask
    EXPECT_EQ(Status("exec @rc = master..xp_trace_destroyqueue " + h), 0);
    EXPECT_FALSE(Trace::TraceServer::For(m_dir).Exists(static_cast<int32_t>(handle)));
    EXPECT_EQ(Status("exec @rc = master..xp_trace_destroyqueue " + h), 1);
    // Only sysadmin runs them.
    std::string err;
    ASSERT_TRUE(Catalog::AddLogin(m_dir, "clerk", "pw", "", err)) << err;
    Session clerk(m_dir, m_config, 60, "clerk", "master");
    Wire::BatchReply denied = Exec("declare @h int exec master..xp_trace_addnewqueue 1000, 10, 95, 90, 1, @h output", {},
                                   &clerk);
    ASSERT_NE(FirstError(denied), nullptr);
    EXPECT_EQ(FirstError(denied)->native, 229);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
