#include <gtest/gtest.h>

#include "PkgTraceTestSupport.h"
#include "TraceEventHandler.h"

namespace {

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(config.AddDatabase(1, 5, u"Sales", kCaseInsensitive));
        ASSERT_TRUE(config.AddDatabase(2, 6, u"Other", kCaseInsensitive));
        ASSERT_TRUE(config.AddObject(u"Sales", 100, u"dbo", u"Orders", u"SELECT"));
        ASSERT_TRUE(config.AddObject(u"Sales", 101, u"dbo", u"Lines", u"SELECT"));
        ASSERT_TRUE(config.AddObject(u"Other", 200, u"dbo", u"Stock", u"SELECT;UPDATE"));
        ASSERT_TRUE(config.AddProcedure(u"Sales", u"my proc", true));
        handler.Begin();
    }
    void Start(DWORD spid, const std::u16string& text, uint16_t dbid = 5, const std::u16string& app = u"isql") {
        handler.OnStmtStartEvent(time, spid, app, dbid, text, false);
    }
    void Perm(DWORD spid, const std::u16string& text, DWORD permissions, const std::u16string& db,
              const std::u16string& object, bool success = true) {
        std::u16string owner = u"dbo";
        handler.OnPermEvent(time, spid, text, permissions, success, db.data(), db.size(), owner.data(), owner.size(),
                            object.data(), object.size());
    }
    std::vector<std::string> Finish(TraceEndKind kind = TraceEndStopped) {
        handler.OnEndOfFile(kind);
        handler.End();
        return sink.calls;
    }
    TestConfig config;
    RecordingSink sink;
    CVantrelTraceEventHandler handler{&config, &sink};
    SYSTEMTIME time{2026, 12, 4, 17, 5, 40, 0, 0};
};

TEST_F(HandlerTest, SelectPairsAreCollectedOncePerObject) {
    Start(51, u"select * from Orders o join Lines l on 1=1\n-- trailing comment\n");
    Perm(51, u"select * from Orders o join Lines l on 1=1", 1, u"Sales", u"Orders");
    Perm(51, u"select * from Orders o join Lines l on 1=1", 1, u"Sales", u"Orders");
    Perm(51, u"select * from Orders o join Lines l on 1=1", 1, u"Sales", u"Lines");
    EXPECT_EQ(Finish(), (std::vector<std::string>{
                            "Begin", "Select 51 ok {select * from Orders o join Lines l on 1=1\n} 1:100 1:101", "End"}));
}

TEST_F(HandlerTest, UnauditedPermissionHasNoEffect) {
    Start(51, u"select 1");
    Perm(51, u"another text entirely", 1, u"Sales", u"NotAudited");
    Perm(51, u"another text entirely", 4, u"Sales", u"Orders");  // neither SELECT nor EXECUTE
    Perm(51, u"select 1", 1, u"Sales", u"Orders");
    EXPECT_EQ(Finish(), (std::vector<std::string>{"Begin", "Select 51 ok {select 1} 1:100", "End"}));
}

TEST_F(HandlerTest, ExecutesAreKeptWithDuplicatesAndFollowTheSelect) {
    Start(52, u"exec [my proc]");
    Perm(52, u"exec [my proc]", 32, u"Sales", u"my proc");
    Perm(52, u"exec [my proc]", 32, u"Sales", u"my proc");
    Perm(52, u"exec [my proc]", 32, u"Sales", u"other proc");
    EXPECT_EQ(Finish(), (std::vector<std::string>{"Begin", "Execute 52 ok {exec [my proc]} Sales.dbo.my proc",
                                                  "Execute 52 ok {exec [my proc]} Sales.dbo.my proc", "End"}));
}

TEST_F(HandlerTest, FailuresMarkTheRecord) {
    Start(51, u"select * from Orders");
    Perm(51, u"select * from Orders", 1, u"Sales", u"Orders", false);
    Start(52, u"select * from Lines");
    Perm(52, u"select * from Lines", 1, u"Sales", u"Lines");
    handler.OnExceptionEvent(52, u"error");
    handler.OnExceptionEvent(53, u"no statement");
    EXPECT_EQ(Finish(), (std::vector<std::string>{"Begin", "Select 51 failed {select * from Orders} 1:100",
                                                  "Select 52 failed {select * from Lines} 1:101", "End"}));
}

TEST_F(HandlerTest, PermissionWithoutStatementOpensARecord) {
    Perm(60, u"select * from Orders", 1, u"Sales", u"Orders");
    Perm(60, u"select * from Orders", 1, u"Sales", u"Lines");
    // Another text on the same SPID without a starting event: the first
    // statement is written and a new one begins.
    Perm(60, u"select * from Stock", 1, u"Other", u"Stock");
    EXPECT_EQ(Finish(), (std::vector<std::string>{"Begin", "Select 60 ok {select * from Orders} 1:100 1:101",
                                                  "Select 60 ok {select * from Stock} 2:200", "End"}));
}

TEST_F(HandlerTest, StatementsWithoutAuditedChecksWriteNothingAndTheEndIsInSpidOrder) {
    Start(70, u"select * from Orders");
    Perm(70, u"select * from Orders", 1, u"Sales", u"Orders");
    Start(55, u"select 1");
    Start(61, u"select * from Stock", 6);
    Perm(61, u"select * from Stock", 1, u"Other", u"Stock");
    EXPECT_EQ(Finish(TraceEndFull),
              (std::vector<std::string>{"Begin", "Select 61 ok {select * from Stock} 2:200",
                                        "Select 70 ok {select * from Orders} 1:100",
                                        "AuditGap The source trace file was terminated bec", "End"}));
}

TEST_F(HandlerTest, EndKinds) {
    struct Case {
        TraceEndKind kind;
        std::vector<std::string> calls;
    } cases[] = {
        {TraceEndNone, {"Begin", "End"}},
        {TraceEndStopped, {"Begin", "End"}},
        {TraceEndInteractive, {"Begin", "AuditGap The source trace file was created using ", "End"}},
        {TraceEndFull, {"Begin", "AuditGap The source trace file was terminated bec", "End"}},
    };
    for (const Case& c : cases) {
        RecordingSink s;
        CVantrelTraceEventHandler h(&config, &s);
        h.Begin();
        h.OnEndOfFile(c.kind);
        h.End();
        EXPECT_EQ(s.calls, c.calls) << c.kind;
    }
}

TEST_F(HandlerTest, OperationsGoWithTheProductDatabaseId) {
    Start(80, u"TRUNCATE TABLE Stock", 6);
    Start(81, u"SET CONTEXT_INFO 0x414243", 5);
    Start(82, u"RESTORE HEADERONLY FROM DISK = 'x'", 5);
    EXPECT_EQ(Finish(), (std::vector<std::string>{
                            "Begin", "Operation 2 80 ok 281 6 Other..Stock#200 {TRUNCATE TABLE Stock}",
                            "Operation 0 81 ok 3026 0 ..#0 {SET CONTEXT_INFO 0x414243\r\n-- ('ABC')\r\n}",
                            "Operation 1 82 ok 2004 5 ..#0 {RESTORE HEADERONLY FROM DISK = 'x'}", "End"}));
}

}  // namespace
