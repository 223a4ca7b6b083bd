// The alert generator: event classes, subclasses and outcomes to alert
// types and insertion strings, the database of an event through the
// configuration's database map, and the options that drop noisy events.
#include <gtest/gtest.h>

#include "AlertConfiguration.h"
#include "AlertGenerator.h"
#include "AlertTestSupport.h"
#include "StringUtil.h"

namespace {

using namespace CvS2;

constexpr WORD kText = 1, kDbId = 3, kHost = 8, kApp = 10, kLogin = 11, kSpid = 12, kStart = 14, kSub = 21,
               kObjectId = 22, kSuccess = 23, kObjectType = 28, kObjectName = 34, kDbName = 35, kOwner = 37,
               kRole = 38, kPermissions = 19, kTargetLogin = 42;

struct Case {
    const char* what;
    int serverKind;
    WORD eventClass;
    std::vector<EventColumn> columns;
    int type;                          // 0: no alert
    std::vector<std::u16string> tail;  // the strings after the five common ones
};

class AlertGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        AlertConfiguration::Contents contents;
        contents.databases.Add(1, u"Sales", 7);
        contents.databases.Add(2, u"Stock", -1);
        contents.databases.Sort();
        configuration.Install(std::move(contents));
        generator.SetServerName(u"HOST\\INST");
        generator.SetConfiguration(&configuration);
        generator.SetNameLookup([this](const std::u16string& database, long id) {
            lookups.push_back(database + u":" + TStringToWideString(std::to_string(id)));
            return id == 501 ? std::u16string(u"#scratch") : std::u16string(u"orders");
        });
    }
    AlertConfiguration configuration;
    AlertGenerator generator;
    std::vector<std::u16string> lookups;
};

TEST_F(AlertGeneratorTest, EventsGiveTheirAlertTypesAndStrings) {
    const Case cases[] = {
        {"failed GRANT statement", 1, 102, {{kSub, 1}, {kSuccess, 0}, {kDbId, 7}, {kText, u"GRANT CREATE TABLE TO bob"}},
         351, {u"GRANT CREATE TABLE TO bob"}},
        {"REVOKE statement", 1, 102, {{kSub, 2}, {kDbId, 7}, {kText, u"REVOKE CREATE TABLE FROM bob"}}, 303,
         {u"REVOKE CREATE TABLE FROM bob"}},
        {"failed login stays 1101", 1, 20, {{kSuccess, 0}}, 1101, {}},
        {"login without success stays 1001", 1, 14, {{kSuccess, 0}}, 1001, {}},
        {"logout", 1, 15, {{kSpid, 52}}, 1201, {}},
        {"table dropped on 2000: none", 1, 47, {{kObjectType, 17}, {kDbId, 7}, {kObjectName, u"orders"}}, 0, {}},
        {"table dropped on 7.0", 2, 47, {{kObjectType, 17}, {kDbId, 7}, {kObjectName, u"orders"}}, 202,
         {u"table", u"orders", u""}},
        {"temporary table dropped on 7.0", 2, 47, {{kObjectType, 17}, {kDbId, 7}, {kObjectName, u"#t"}}, 1502,
         {u"table", u"#t", u""}},
        {"database dropped", 1, 47, {{kObjectType, 2}, {kDbId, 9}, {kObjectName, u"Old"}, {kOwner, u"sa"}}, 102,
         {u"database", u"Old", u"sa"}},
        {"temporary table created on 2000 named by its id", 1, 46,
         {{kObjectType, 17}, {kDbId, 7}, {kObjectId, 501}, {kOwner, u"dbo"}}, 1501, {u"table", u"#scratch", u"dbo"}},
        {"table created", 1, 46, {{kObjectType, 17}, {kDbId, 7}, {kObjectId, 77}, {kOwner, u"dbo"}}, 201,
         {u"table", u"orders", u"dbo"}},
        {"index created: table name, a dot, index name", 1, 46,
         {{kObjectType, 1}, {kDbId, 7}, {kObjectId, 77}, {kObjectName, u"ix1"}}, 201, {u"index", u"orders.ix1", u""}},
        {"automatic statistics", 1, 46, {{kObjectType, 22}, {kDbId, 7}, {kObjectId, 77}, {kObjectName, u"_WA_Sys_a"}},
         1504, {u"statistics", u"orders._WA_Sys_a", u""}},
        {"Enterprise Manager's design procedure", 1, 46,
         {{kObjectType, 8}, {kDbId, 7}, {kObjectName, u"dt_vcsenabled"}, {kApp, u"MS SQLEM"}}, 1504,
         {u"stored procedure", u"dt_vcsenabled", u""}},
        {"object of a type without a name", 1, 46, {{kObjectType, 99}, {kDbId, 7}}, 0, {}},
        {"error 18100 in the error log", 1, 21, {{kText, u"18100 :\r\n  Process 52 was killed. \r\n"}}, 2101,
         {u"Process 52 was killed."}},
        {"another error log text", 1, 21, {{kText, u"17055 :\r\nsomething"}}, 0, {}},
        {"deadlock", 1, 25, {{kSpid, 61}, {kDbId, 7}}, 2001, {u"61"}},
        {"backup that is an ALTER DATABASE: none", 1, 115, {{kSub, 1}, {kDbId, 7}, {kText, u"alter  DATABASE Sales"}},
         0, {}},
        {"backup", 1, 115, {{kSub, 1}, {kDbId, 7}, {kText, u"BACKUP DATABASE Sales TO disk"}}, 701,
         {u"BACKUP DATABASE Sales TO disk"}},
        {"restore", 1, 115, {{kSub, 2}, {kDbId, 7}, {kText, u"RESTORE DATABASE Sales"}}, 801,
         {u"RESTORE DATABASE Sales"}},
        {"DBCC: no database name", 1, 116, {{kDbId, 7}, {kDbName, u"Sales"}, {kText, u"DBCC CHECKDB"}}, 901,
         {u"DBCC CHECKDB"}},
        {"object DENY by its first word", 1, 103,
         {{kSub, 2}, {kDbId, 7}, {kObjectType, 17}, {kObjectName, u"orders"}, {kOwner, u"dbo"},
          {kText, u"deny select on orders to bob"}},
         305, {u"table", u"orders", u"dbo", u"deny select on orders to bob"}},
        {"failed object REVOKE", 1, 103,
         {{kSub, 2}, {kSuccess, 0}, {kDbId, 7}, {kObjectType, 17}, {kObjectName, u"orders"}, {kOwner, u"dbo"},
          {kText, u"revoke select on orders from bob"}},
         356, {u"table", u"orders", u"dbo", u"revoke select on orders from bob"}},
        {"add login", 1, 104, {{kSub, 1}, {kTargetLogin, u"eve"}}, 401, {u"eve"}},
        {"failed add login", 1, 104, {{kSub, 1}, {kSuccess, 0}, {kTargetLogin, u"eve"}}, 451, {u"eve"}},
        {"add member to role", 1, 110, {{kSub, 1}, {kDbId, 7}, {kTargetLogin, u"eve"}, {kRole, u"db_owner"}}, 307,
         {u"eve", u"db_owner"}},
        {"add DB user of an unknown subclass", 1, 109, {{kSub, 1}, {kDbId, 7}}, 0, {}},
        {"CREATE TABLE of a temporary table", 1, 113,
         {{kPermissions, 2}, {kDbId, 7}, {kText, u"CREATE TABLE dbo.#work (a int)"}}, 1804,
         {u"table", u"CREATE TABLE dbo.#work (a int)"}},
        {"CREATE DATABASE permission", 1, 113, {{kPermissions, 1}, {kDbId, 7}, {kText, u"CREATE DATABASE x"}}, 1801,
         {u"database", u"CREATE DATABASE x"}},
        {"permission of no type", 1, 113, {{kPermissions, 64}, {kDbId, 7}}, 0, {}},
        {"derived permission: the rollback index", 1, 118,
         {{kSub, 1}, {kDbId, 7}, {kObjectType, 1}, {kObjectName, u"idx1"},
          {kText, u"create index idx1 on ##Corvane_Rollback(a)"}},
         0, {}},
        {"derived permission: drop", 1, 118, {{kSub, 3}, {kDbId, 7}, {kObjectType, 17}, {kObjectName, u"orders"}},
         202, {u"table", u"orders", u"", u""}},
        {"derived permission: alter of a temporary object", 1, 118,
         {{kSub, 2}, {kDbId, 7}, {kObjectType, 17}, {kObjectName, u"#t"}}, 1503, {u"table", u"#t", u"", u""}},
        {"event of a database that is not audited", 1, 102, {{kSub, 1}, {kDbId, 99}, {kDbName, u"Other"}}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        generator.SetServerKind(c.serverKind);
        TraceEvent event = MakeEvent(c.eventClass, c.columns);
        Alert alert;
        bool kept = generator.TranslateEvent(event, alert);
        EXPECT_EQ(kept, c.type != 0);
        if (!kept) continue;
        EXPECT_EQ(alert.GetType(), c.type);
        const auto& strings = alert.GetStrings();
        ASSERT_EQ(strings.size(), 5 + c.tail.size());
        EXPECT_EQ(strings[0], u"HOST\\INST");
        EXPECT_EQ(strings[2], u"<login name not available>");
        EXPECT_EQ(strings[3], u"<host not available>");
        for (size_t i = 0; i < c.tail.size(); ++i) EXPECT_EQ(strings[5 + i], c.tail[i]) << i;
    }
}

TEST_F(AlertGeneratorTest, TheDatabaseOfTheAlertIsTheAuditedOneAndLoginEventsHaveNone) {
    Alert alert;
    ASSERT_TRUE(generator.TranslateEvent(
        MakeEvent(102, {{kSub, 1}, {kDbId, 7}, {kLogin, u"bob"}, {kHost, u"WS1"}, {kApp, u"isql"}}), alert));
    EXPECT_EQ(alert.GetDatabaseId(), 7);
    EXPECT_EQ(alert.GetStrings()[1], u"Sales");
    EXPECT_EQ(alert.GetStrings()[2], u"bob");
    EXPECT_EQ(alert.GetStrings()[3], u"WS1");
    EXPECT_EQ(alert.GetStrings()[4], u"isql");

    // A database known by name only learns its id from the event.
    ASSERT_TRUE(generator.TranslateEvent(MakeEvent(102, {{kSub, 1}, {kDbId, 12}, {kDbName, u"STOCK"}}), alert));
    EXPECT_EQ(alert.GetDatabaseId(), 12);
    EXPECT_EQ(alert.GetStrings()[1], u"Stock");
    ASSERT_TRUE(generator.TranslateEvent(MakeEvent(102, {{kSub, 1}, {kDbId, 12}}), alert));
    EXPECT_EQ(alert.GetStrings()[1], u"Stock");

    // A login never consults the map: its id is -1 and its database the event's.
    ASSERT_TRUE(generator.TranslateEvent(MakeEvent(14, {{kDbId, 99}, {kDbName, u"Other"}}), alert));
    EXPECT_EQ(alert.GetDatabaseId(), -1);
    EXPECT_EQ(alert.GetStrings()[1], u"Other");
}

TEST_F(AlertGeneratorTest, IgnoreOptionsDropDbccAndStatisticsUpdates) {
    AlertConfiguration::Contents contents;
    contents.databases.Add(1, u"Sales", 7);
    contents.databases.Sort();
    contents.ignoreDbcc = true;
    contents.ignoreUpdateStats = true;
    configuration.Install(std::move(contents));
    Alert alert;
    EXPECT_FALSE(generator.TranslateEvent(MakeEvent(116, {{kDbId, 7}, {kText, u"DBCC CHECKDB"}}), alert));
    EXPECT_FALSE(generator.TranslateEvent(
        MakeEvent(118, {{kSub, 2}, {kDbId, 7}, {kObjectType, 22}, {kObjectName, u"st"}}), alert));
    EXPECT_TRUE(generator.TranslateEvent(
        MakeEvent(118, {{kSub, 2}, {kDbId, 7}, {kObjectType, 17}, {kObjectName, u"t"}}), alert));
    EXPECT_EQ(alert.GetType(), 203);
}

TEST_F(AlertGeneratorTest, SqlTransactionNamesAreEnclosedAndOurOwnAreDropped) {
    TraceEvent named = MakeEvent(50, {{kSub, 2}, {kDbId, 7}, {kObjectName, u"payroll"}, {kSpid, 55}});
    TIMESTAMP_STRUCT start = Stamp(2003, 4, 5, 6, 7, 8, 9);
    named.AddTimestamp(kStart, start);
    Alert alert;
    ASSERT_TRUE(generator.TranslateEvent(named, alert));
    EXPECT_EQ(alert.GetType(), 1901);
    ASSERT_EQ(alert.GetStrings().size(), 8u);
    EXPECT_EQ(alert.GetStrings()[5], u"(\"payroll\") ");
    EXPECT_EQ(alert.GetStrings()[6], u"2003/04/05  6:07:08.009");
    EXPECT_EQ(alert.GetStrings()[7], u"55");
    EXPECT_FALSE(generator.TranslateEvent(
        MakeEvent(50, {{kSub, 2}, {kDbId, 7}, {kObjectName, u"SbxQuery"}, {kApp, u"Corvane Server Components"}}),
        alert));
    EXPECT_FALSE(generator.TranslateEvent(MakeEvent(50, {{kSub, 2},
                                                         {kDbId, 7},
                                                         {kObjectName, u"Corvane_x"},
                                                         {kApp, u"Corvane Client Component 2"}}),
                                          alert));
}

TEST(CreateTextNameTest, NamesOfCreateStatements) {
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"CREATE TABLE dbo.orders (a int)", u"orders"},
        {u"create proc [my proc] as select 1", u"my proc"},
        {u"CREATE PROCEDURE db.dbo.p AS RETURN", u"p"},
        {u"CREATE INDEX ix ON t(a)", u".ix"},
        {u"CREATE INDEX dbo.t.ix ON t(a)", u"t.ix"},
        {u"CREATE VIEW v AS SELECT 1", u""},
        {u"DROP TABLE t", u""},
        {u"CREATE TABLE", u""},
    };
    for (auto [text, name] : cases) EXPECT_EQ(NameFromCreateText(text), name) << StrEncode(text, 65001);
}

}  // namespace
