// The collection worker's own rules: the window start of a first
// collection, the collection mode's text, the server host, the window
// texts of the section queries and the statements the sections send.
#include <gtest/gtest.h>

#include <cstring>

#include "ExportWorker.h"
#include "LogReader.h"
#include "SectionExports.h"

namespace {

TEST(ExportWorkerTest, AWindowStartBefore1900BecomesItsFirstSecond) {
    struct Case {
        SYSTEMTIME in, out;
    } cases[] = {
        // No earlier collection: all zero, milliseconds and weekday kept.
        {{0, 0, 3, 0, 0, 0, 0, 250}, {1900, 1, 3, 1, 1, 1, 1, 250}},
        {{1899, 12, 0, 31, 23, 59, 59, 999}, {1900, 1, 0, 1, 1, 1, 1, 999}},
        {{1900, 1, 0, 1, 0, 0, 0, 0}, {1900, 1, 0, 1, 0, 0, 0, 0}},
        {{2026, 12, 4, 15, 9, 30, 0, 5}, {2026, 12, 4, 15, 9, 30, 0, 5}},
    };
    for (const Case& c : cases) {
        SYSTEMTIME t = c.in;
        MendWindowStart(t);
        EXPECT_EQ(std::memcmp(&t, &c.out, sizeof t), 0) << c.in.wYear;
    }
}

TEST(ExportWorkerTest, CollectionModesAndTheServerHost) {
    struct Case {
        const char* text;
        int mode;
        bool known;
    } cases[] = {{"basetable", kCollectBasetable, true}, {"BaseTable", kCollectBasetable, true},
                 {"noreconst", kCollectNoreconst, true}, {"2PHASE", kCollectTwoPhase, true},
                 {"fast", kCollectBasetable, false},     {"", kCollectBasetable, false}};
    for (const Case& c : cases) {
        bool known = !c.known;
        EXPECT_EQ(CollectModeFromText(c.text, known), c.mode) << c.text;
        EXPECT_EQ(known, c.known) << c.text;
    }
    EXPECT_EQ(ServerHost("HOST\\INST"), "HOST");
    EXPECT_EQ(ServerHost("HOST\\INST\\X"), "HOST");
    EXPECT_EQ(ServerHost("HOST"), "HOST");
}

TEST(ExportWorkerTest, WindowTextsAndSessionRowTypes) {
    EXPECT_EQ(WindowText(SYSTEMTIME{1899, 1, 0, 1, 1, 1, 1, 0}, true), "1900-01-01 01:00:00.000");
    EXPECT_EQ(WindowText(SYSTEMTIME{1899, 1, 0, 1, 1, 1, 1, 0}, false), "1899-01-01 01:01:01.000");
    EXPECT_EQ(WindowText(SYSTEMTIME{2026, 12, 0, 15, 9, 5, 7, 42}, true), "2026-12-15 09:05:07.042");
    struct Case {
        int32_t alert;
        uint32_t row;
    } cases[] = {{1001, 4}, {1101, 16}, {1201, 5}, {1701, 9}, {1702, 10}, {1703, 10}, {1704, 10}, {1601, 0}, {4001, 0}};
    for (const Case& c : cases) EXPECT_EQ(SessionRowType(c.alert), c.row) << c.alert;
}

TEST(ExportWorkerTest, SectionStatements) {
    // The open sessions: SQL Server 2000 leaves out its system spids.
    EXPECT_EQ(OpenSessionQuery("1900-01-01 01:00:00.000", 8),
              "select spid,login_time,rtrim(hostname),rtrim(program_name),rtrim(nt_domain),rtrim(nt_username),"
              "rtrim(loginame) from master..sysprocesses where login_time < {ts '1900-01-01 01:00:00.000'} and spid "
              ">= 50");
    EXPECT_EQ(OpenSessionQuery("x", 7).find("spid >="), std::string::npos);
    // The audited objects of this database's entries only, names quoted.
    const std::string objects = SchemaObjectQuery("Sa]les", "corvane", 3, "Latin1_General_CI_AS");
    EXPECT_NE(objects.find("corvTab.databaseid = 3 and"), std::string::npos) << objects;
    EXPECT_NE(objects.find("[Sa]]les]..[sysobjects]"), std::string::npos) << objects;
    EXPECT_NE(objects.find("collate Latin1_General_CI_AS = (u.name+'.'+o.name) collate Latin1_General_CI_AS"),
              std::string::npos)
        << objects;
    EXPECT_NE(SchemaObjectQuery("Sales", "corvane", 4, "").find("corvTab.databaseid = 4 and corvTab.tablename=u.name"),
              std::string::npos);
    // Events: the server-wide ones only for the first task of a repository.
    EXPECT_NE(EventQuery(5, "a", "b", 1).find("([databaseid]= 5 OR [databaseid] is NULL) AND [eventtime] > {ts 'a'}"),
              std::string::npos);
    EXPECT_NE(EventQuery(5, "a", "b", 0).find("where [databaseid]= 5 AND [eventtime] > {ts 'a'} AND [eventtime] <= "
                                              "{ts 'b'} AND (([alerttypeid] != 1001) AND ([alerttypeid] != 1201) AND "
                                              "([alerttypeid] != 1601))order by [eventtime],[seqnum]"),
              std::string::npos);
    EXPECT_NE(SessionEventQuery("a", "b").find("(([eventtime] > {ts 'a'} AND [eventtime] <= {ts 'b'}))ORDER BY "
                                               "[seqnum],[alerttypeid]"),
              std::string::npos);
}

}  // namespace
