// The import of push files into a repository database on the SQL Server
// stand-in: files written by the push-file writer from small case tables,
// imported section by section as the import worker does, and the rows of
// the repository tables compared with the expected rows.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "BulkCopy.h"
#include "CvExportSchema.h"
#include "ICvPushFile.h"
#include "ImportRowFormat.h"
#include "ImportTestSupport.h"
#include "PushFileImportSupport.h"
#include "Logger.h"

namespace {

// Gives each test a repository database of its own, so ids start afresh and the expected rows can
// name them as fixed numbers. Import writes the sections to a push file and imports it; Db is the
// connection the tests use to prepare and compare rows.
class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(StandinServer::Get().Started()) << StandinServer::Get().Error();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("repo_") + info->name();
        // A test name becomes part of a database name, so anything but letters and digits is
        // turned into an underscore.
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        // The database is made before the repository object that is given its name.
        repo_ = std::make_unique<RepositoryDatabase>(name);
        repository_ = std::make_unique<TestRepository>(name);
    }
    // Returns an empty string on success and otherwise the reason, so that a failed comparison
    // with "" prints what went wrong. The number of refused rows must match exactly: too few is a
    // failure too.
    std::string Import(const Sections& sections, int expectedRefused = 0) {
        std::string path = dir_ / "file.cvp";
        if (!WritePushFile(path, sections)) return "push file not written";
        // A new schema object for each call means that a second Import in a test starts without
        // what the first one cached and has to find earlier rows in the database.
        CvExportSchema schema;
        int refused = ImportPushFile(path, *repository_, schema);
        if (refused != expectedRefused) return "refused " + std::to_string(refused) + " rows";
        return "";
    }
    DB& Db() { return *repo_->db; }

    TempDir dir_;
    std::unique_ptr<RepositoryDatabase> repo_;
    // Declared after repo_ and so destroyed before it.
    std::unique_ptr<TestRepository> repository_;
};

// Every batch of the script runs, the numbered procedure too.
TEST_F(ImportTest, RepositoryScriptMakesEveryTable) {
    // Reports the failed batches one by one, which says more than the missing tables they would
    // lead to.
    for (const std::string& failed : repo_->failedBatches) ADD_FAILURE() << failed;
    const char* tables[] = {"corvservers", "corvdatabases", "corvosusers", "corvlogins", "corvdomains",
                            "corvhosts", "corvapplications", "corvowners", "corvtables", "corvkeydesc",
                            "corvkeys", "corvsessions", "corvtransactions", "corvphysicalattributes",
                            "corvdetails", "corvtracedetails", "corvtranstables"};
    // The answer "0" proves two things: the table exists and the script puts no rows into it.
    for (const char* t : tables) EXPECT_EQ(Scalar(Db(), std::string("select count(*) from ") + t), "0") << t;
    // The type code is a two-character column, hence the blank after the P.
    EXPECT_EQ(Scalar(Db(), "select count(*) from sysobjects where name = 'corvtruncaterep' and xtype = 'P '"), "1");
}

// The log data of the case table: key parts with escaped separators, a
// transaction with its details, a second transaction without key, and the
// first one aborted.
TEST_F(ImportTest, LogDataCasesGiveTheExpectedRows) {
    // A row of an earlier import with the same transaction id halves: the
    // aborted-transaction mark must leave it alone.
    ASSERT_EQ(RunSql(Db(), "insert into corvtransactions(ACTIVITYID, DATABASEID, TRANSID2, TRANSID3, ABORTED_OP) "
                        "values(1, 1, 255, 26, '0')"), 1) << Db().GetSTMTError();
    // The log rows lean on the sections before them: spid 51 resolves to alice's session, and
    // object 1001 to dbo.orders. Key parts precede the log record they belong to, and column
    // details follow theirs.
    Sections file = {
        {"CSLI", {{ImportRow::kLogin, SessionRowText("", "2026-01-05 10:00:00.000", 51, "alice")}}},
        {"CSSO",
         {{ImportRow::kSchemaObject, TextRow({"dbo.orders", "1001", "TABL", "0"})},
          {ImportRow::kSchemaObject, TextRow({"dbo.orders", "1001", "TABL", "0"})},
          {ImportRow::kSchemaObject, TextRow({"sys.v", "1002", "view", "1"})}}},
        {"CSLD",
         {{ImportRow::kKeyPart, TextRow({"k1", "a;b"})},
          {ImportRow::kKeyPart, TextRow({"k2", "c\\d"})},
          {ImportRow::kLogRecord, LogRow("2026-01-05 10:10:00.000", "001a:000000ff", "UPDATE", "1001", "dbo", "51",
                                         "0001.00000010.0002", "ffffffff:00000010:0002")},
          {ImportRow::kColumnDetail, TextRow({"qty", "5", "6"})},
          {ImportRow::kColumnDetail, TextRow({"note", "", "\xC3\xA9t\xC3\xA9"})},
          {ImportRow::kLogRecord, LogRow("2026-01-05 10:11:00.000", "0000:00000000", "insert", "1001", "", "51",
                                         "0001.00000011.0000", "00000002:00000020:0001")},
          {ImportRow::kAbortedTransaction, TextRow({"001a:000000ff"})},
          // A detail after a key part, not after its transaction row, is refused.
          {ImportRow::kKeyPart, TextRow({"k1", "x"})},
          {ImportRow::kColumnDetail, TextRow({"qty", "1", "2"})}}},
    };
    // The one refused row is the last column detail. The key part before it never gets a log
    // record, so it leaves no key behind either.
    ASSERT_EQ(Import(file, 1), "");
    // The host is the part of the server name before the backslash.
    EXPECT_EQ(Rows(Db(), "select SERVERID, SERVERNAME, HOST from corvservers"),
              std::vector<std::string>{"1|AUDITED\\INST1|AUDITED"});
    EXPECT_EQ(Rows(Db(), "select DATABASEID, SERVERID, DATABASENAME from corvdatabases"),
              std::vector<std::string>{"1|1|sales"});
    // dbo.orders was sent twice but has one row. The type texts are mapped to numbers, TABL to 1
    // and view to 2, and the owner comes from the part of the name before the dot.
    EXPECT_EQ(Rows(Db(), "select TABLEID, DATABASEID, OWNERID, TABLENAME, OBJECTID, IS_SYSTABLE, OBJTYPE from corvtables "
                         "order by TABLEID"),
              (std::vector<std::string>{"1|1|1|dbo.orders|1001|0|1", "2|1|2|sys.v|1002|1|2"}));
    EXPECT_EQ(Rows(Db(), "select KEYDESCID, COLUMNS from corvkeydesc"), std::vector<std::string>{"1|k1;k2"});
    // The parts a;b and c\d are escaped one by one to a\;b and c\\d, and only then joined by a
    // plain semicolon, so the value can be split again without doubt.
    EXPECT_EQ(Rows(Db(), "select KEYID, TABLEID, KEYDESCID, VALUE from corvkeys"),
              std::vector<std::string>{"1|1|1|a\\;b;c\\\\d"});
    // Compound numbers are stored last part first: ffffffff:00000010:0002 gives SEQNUM1 2, SEQNUM2
    // 16 and SEQNUM3 -1. Only activity 100 is marked aborted; the earlier row 1 keeps its 0
    // although its halves match. Activity 101 had no key parts and an empty owner, hence the two
    // NULLs, and its lower-case "insert" is recognised all the same.
    EXPECT_EQ(Rows(Db(), "select ACTIVITYID, DATABASEID, SERVERID, OPCODEID, SEQNUM1, SEQNUM2, SEQNUM3, TRANSID1, "
                         "TRANSID2, TRANSID3, KEYID, OWNERID, ABORTED_OP, FAILED, SESSIONID from corvtransactions "
                         "order by ACTIVITYID"),
              (std::vector<std::string>{"1|1|NULL|NULL|NULL|NULL|NULL|NULL|255|26|NULL|NULL|0|NULL|NULL",
                                        "100|1|1|2|2|16|-1|NULL|255|26|1|1|1|0|1",
                                        "101|1|1|1|1|32|2|NULL|0|0|NULL|NULL|0|0|1"}));
    // Physical addresses are reversed in the same way: 0001.00000010.0002 becomes 2, 16, 1.
    EXPECT_EQ(Rows(Db(), "select ACTIVITYID, PHYSADDR1, PHYSADDR2, PHYSADDR3, LOGRECADDR1, LOGRECADDR2, LOGRECADDR3, "
                         "INDEXNAME, CONTEXT, DESCRIPTION from corvphysicalattributes order by ACTIVITYID"),
              (std::vector<std::string>{"100|2|16|1|2|16|-1|NULL|LCX_HEAP|user_transaction",
                                        "101|0|17|1|1|32|2|NULL|LCX_HEAP|user_transaction"}));
    // The values change places: the detail row gives qty as 5 and then 6, and VAL1 receives the 6
    // and VAL2 the 5. The accented text must come back with the same UTF-8 bytes.
    EXPECT_EQ(Rows(Db(), "select ACTIVITYID, COLNAME, VAL1, VAL2, RECONST from corvdetails order by COLNAME desc"),
              (std::vector<std::string>{"100|qty|6|5|0", "100|note|\xC3\xA9t\xC3\xA9||0"}));
    // The table link is written for both activities, so it doesn't depend on a key.
    EXPECT_EQ(Rows(Db(), "select ACTIVITYID, TABLEID from corvtranstables order by ACTIVITYID"),
              (std::vector<std::string>{"100|1", "101|1"}));
    EXPECT_EQ(Rows(Db(), "select count(*) from corvsessions"), std::vector<std::string>{"1"});
}

// The same key values in two tables are two keys; a key of a table the
// repository does not know cannot be resolved, and its transaction row and
// the details after it are refused.
TEST_F(ImportTest, KeysBelongToTheirTables) {
    // Only the object and the transaction id vary; the equal times and addresses must not matter
    // for the key lookup.
    auto tx = [](const std::string& objectId, const std::string& xid) {
        return LogRow("2026-01-05 10:10:00.000", xid, "UPDATE", objectId, "dbo", "51", "0001.00000010.0002",
                      "00000001:00000010:0002");
    };
    Sections file = {
        {"CSSO",
         {{ImportRow::kSchemaObject, TextRow({"dbo.a", "1001", "TABL", "0"})},
          {ImportRow::kSchemaObject, TextRow({"dbo.b", "1002", "TABL", "0"})}}},
        {"CSLD",
         {{ImportRow::kKeyPart, TextRow({"id", "7"})},
          {ImportRow::kLogRecord, tx("1001", "0001:00000001")},
          {ImportRow::kKeyPart, TextRow({"id", "7"})},
          {ImportRow::kLogRecord, tx("1002", "0001:00000002")},
          {ImportRow::kKeyPart, TextRow({"id", "7"})},
          {ImportRow::kLogRecord, tx("1001", "0001:00000003")},
          {ImportRow::kKeyPart, TextRow({"id", "7"})},
          {ImportRow::kLogRecord, tx("9999", "0001:00000004")},
          {ImportRow::kColumnDetail, TextRow({"qty", "1", "2"})}}},
    };
    // Two refusals: the log record of the unknown object 9999 and the column detail after it.
    ASSERT_EQ(Import(file, 2), "");
    // Four key parts with the same value give two rows. The description "id" is shared by both
    // tables, so KEYDESCID is 1 in both.
    EXPECT_EQ(Rows(Db(), "select KEYID, TABLEID, KEYDESCID, VALUE from corvkeys order by KEYID"),
              (std::vector<std::string>{"1|1|1|7", "2|2|1|7"}));
    // TRANSID2 tells the transactions apart. The third one is back in table dbo.a and finds key 1
    // again, although the key of another table was used in between.
    EXPECT_EQ(Rows(Db(), "select TRANSID2, KEYID from corvtransactions order by ACTIVITYID"),
              (std::vector<std::string>{"1|1", "2|2", "3|1"}));
    // The detail must not fall to transaction 3, the last one that was accepted.
    EXPECT_EQ(Scalar(Db(), "select count(*) from corvdetails"), "0");
}

// Keys are looked up by their first 200 characters and their whole value:
// two keys that differ only after the 200th character are two keys, and a
// later import finds each again by its whole value.
TEST_F(ImportTest, LongKeysAreToldApartByTheirWholeValue) {
    // As long as the stored prefix, so the keys built from it by adding one letter have equal
    // prefixes.
    const std::string common(200, 'k');
    // Builds a file in which each key part is directly followed by the log record it belongs to,
    // in the order of the given pairs.
    auto file = [&](const std::vector<std::pair<std::string, std::string>>& keys) {
        Rowset rows;
        for (const auto& [value, xid] : keys) {
            rows.push_back({ImportRow::kKeyPart, TextRow({"id", value})});
            rows.push_back({ImportRow::kLogRecord, LogRow("2026-01-05 10:10:00.000", xid, "UPDATE", "1001", "dbo", "51",
                                                          "0001.00000010.0002", "00000001:00000010:0002")});
        }
        return Sections{{"CSSO", {{ImportRow::kSchemaObject, TextRow({"dbo.a", "1001", "TABL", "0"})}}},
                        {"CSLD", rows}};
    };
    // This import stores the first key. The next one adds a second key with the same prefix and
    // then asks for the first again, which it can only get from the database and must pick by the
    // whole value.
    ASSERT_EQ(Import(file({{common + "a", "0001:00000001"}})), "");
    ASSERT_EQ(Import(file({{common + "b", "0001:00000002"}, {common + "a", "0001:00000003"}, {"7", "0001:00000004"}})),
              "");
    // A value shorter than 200 characters is its own prefix, as with 7.
    EXPECT_EQ(Rows(Db(), "select KEYID, VALUE, VALUEPREFIX from corvkeys order by KEYID"),
              (std::vector<std::string>{"1|" + common + "a|" + common, "2|" + common + "b|" + common, "3|7|7"}));
    // Transaction 3 points to key 1 and not to key 2, which was added just before it and has the
    // same prefix.
    EXPECT_EQ(Rows(Db(), "select TRANSID2, KEYID from corvtransactions order by ACTIVITYID"),
              (std::vector<std::string>{"1|1", "2|2", "3|1", "4|3"}));
}

TEST_F(ImportTest, RowCountCoversAnActivityRange) {
    Sections file = {{"CSLD",
                      {{ImportRow::kLogRecord, LogRow("2026-01-05 10:10:00.000", "0001:00000001", "DELETE", "", "",
                                                      "51", "0001.00000010.0002", "00000001:00000010:0002")},
                       {ImportRow::kLogRecord, LogRow("2026-01-05 10:10:01.000", "0001:00000002", "DELETE", "", "",
                                                      "51", "0001.00000010.0003", "00000001:00000011:0002")}}}};
    ASSERT_EQ(Import(file), "");
    CvExportSchema schema;
    ASSERT_EQ(schema.Initialize(repository_.get(), &kFrom, &kTo, 2, 0, 0, 0, 0), 1);
    // The two rows have the activity ids 100 and 101. Both lie in 100 to 102, and 101 to 102 still
    // counts one, so the lower bound belongs to the range.
    EXPECT_EQ(schema.getTransTableCount(100, 102), 2u);
    EXPECT_EQ(schema.getTransTableCount(101, 102), 1u);
    // A range without rows gives 0.
    EXPECT_EQ(schema.getTransTableCount(500, 600), 0u);
}

TEST_F(ImportTest, SessionCasesGiveTheExpectedSessions) {
    // Has to exist before the import, whose messages are counted at the end.
    LogCapture log;
    // One section covers the ways a session can end: by its logout (51, 54), by a second login on
    // the same spid (the first 52), by the stop of the monitor (the second 52 and 53), and by the
    // end of the imported range (55, 56). A failed login ends at the moment it starts.
    Sections file = {{"CSLI",
                      {{ImportRow::kLogin, SessionRowText("", "2026-01-05 10:00:00.000", 51, "alice")},
                       {ImportRow::kLogout, SessionRowText("2026-01-05 10:30:00.000", "2026-01-05 10:00:00.000", 51, "alice")},
                       {ImportRow::kLogin, SessionRowText("", "2026-01-05 10:05:00.000", 52, "bob")},
                       {ImportRow::kLogin, SessionRowText("", "2026-01-05 10:10:00.000", 52, "bob")},
                       {ImportRow::kLogin, SessionRowText("", "2026-01-05 10:20:00.000", 53, "carol")},
                       {ImportRow::kMonitorStopped, SessionRowText("2026-01-05 10:40:00.000", "", 0, "")},
                       {ImportRow::kLogin, SessionRowText("", "2026-01-05 10:45:00.000", 54, "dave")},
                       {ImportRow::kMonitorStarted, SessionRowText("", "", 0, "")},
                       {ImportRow::kLogout, SessionRowText("2026-01-05 10:50:00.000", "2026-01-05 10:45:00.000", 54, "dave")},
                       {ImportRow::kExistingSession, SessionRowText("", "2026-01-05 10:55:00.000", 55, "erin")},
                       {ImportRow::kLoginFailure, SessionRowText("", "2026-01-05 10:57:00.000", 77, "mallory")},
                       {ImportRow::kLogin, SessionRowText("", "2026-01-05 10:58:00.000", 56, "frank")}}}};
    ASSERT_EQ(Import(file), "");
    // The joins on the dimension tables drop a session that lacks one of the ids, so the full list
    // also shows that the names were resolved. The first bob session has no known end and gets its
    // start time, 10:05, as its end. The second and carol's end at 10:40, when the monitor
    // stopped; erin's and frank's run to 11:00, the end of the range. The failed login is stored
    // with spid 0, not with the 77 of its row.
    EXPECT_EQ(Rows(Db(), "select s.SPID, s.STARTTIME, s.ENDTIME, l.LOGINNAME, h.HOSTNAME, d.DOMAINNAME, u.OSUSERNAME, "
                         "a.APPLICATIONNAME, s.SERVERID from corvsessions s, corvlogins l, corvhosts h, corvdomains d, "
                         "corvosusers u, corvapplications a where s.LOGINID = l.LOGINID and s.HOSTID = h.HOSTID and "
                         "s.DOMAINID = d.DOMAINID and s.OSUSERID = u.OSUSERID and s.APPLICATIONID = a.APPLICATIONID "
                         "order by s.SESSIONID"),
              (std::vector<std::string>{
                  "51|2026-01-05 10:00:00.000|2026-01-05 10:30:00.000|alice|HOST1|CORP|jdoe|isql|1",
                  "52|2026-01-05 10:05:00.000|2026-01-05 10:05:00.000|bob|HOST1|CORP|jdoe|isql|1",
                  "52|2026-01-05 10:10:00.000|2026-01-05 10:40:00.000|bob|HOST1|CORP|jdoe|isql|1",
                  "53|2026-01-05 10:20:00.000|2026-01-05 10:40:00.000|carol|HOST1|CORP|jdoe|isql|1",
                  "54|2026-01-05 10:45:00.000|2026-01-05 10:50:00.000|dave|HOST1|CORP|jdoe|isql|1",
                  "55|2026-01-05 10:55:00.000|2026-01-05 11:00:00.000|erin|HOST1|CORP|jdoe|isql|1",
                  "0|2026-01-05 10:57:00.000|2026-01-05 10:57:00.000|mallory|HOST1|CORP|jdoe|isql|1",
                  "56|2026-01-05 10:58:00.000|2026-01-05 11:00:00.000|frank|HOST1|CORP|jdoe|isql|1"}));
    // Bob logged in twice but counts once, which leaves seven names for eight sessions.
    EXPECT_EQ(Scalar(Db(), "select count(*) from corvlogins"), "7") << "one row per login name";
    // The orphan is bob's login of 10:05, displaced by the one of 10:10.
    EXPECT_EQ(log.Count("An orphaned login event has encountered for"), 1u);
    EXPECT_EQ(log.Count("Session trace was stopped at 2026-01-05 10:40:00"), 1u);
}

// A session already imported (its range recorded) is not written again.
TEST_F(ImportTest, SessionsOfAnImportedRangeAreSkipped) {
    // The range is recorded before the import for id 1, the id that the first server and the first
    // database of an empty repository receive.
    repository_->AddRange(1, kFrom, kTo);
    Sections file = {{"CSLI",
                      {{ImportRow::kLogin, SessionRowText("", "2026-01-05 10:00:00.000", 51, "alice")},
                       {ImportRow::kLogout, SessionRowText("2026-01-05 10:30:00.000", "2026-01-05 10:00:00.000", 51, "alice")}}}};
    ASSERT_EQ(Import(file), "");
    // Counted for the whole table: a login and logout that would otherwise make one session leave
    // none.
    EXPECT_EQ(Scalar(Db(), "select count(*) from corvsessions"), "0");
}

TEST_F(ImportTest, EventsArePairedMergedAndLinkedToTheirSessions) {
    // The failed login is written at once (session 1), alice's login when
    // the section ends (session 2).
    SYSTEMTIME at = Time(2026, 1, 5, 10, 20, 0);
    // The login section comes first so that the events and statements after it find their
    // sessions, and the schema section so that object 1001 is known.
    Sections file = {
        {"CSLI",
         {{ImportRow::kLogin, SessionRowText("", "2026-01-05 10:00:00.000", 60, "alice")},
          {ImportRow::kLoginFailure, SessionRowText("", "2026-01-05 10:15:00.000", 0, "mallory")}}},
        {"CSSO", {{ImportRow::kSchemaObject, TextRow({"dbo.orders", "1001", "TABL", "0"})}}},
        {"CSET",
         {// CREATE STATISTICS text, then its CREATE of type index of the same spid: one row.
          {ImportRow::kEvent, EventRow(1803, "2026-01-05 10:10:00.000", "create statistics s on orders(a)", 60, 1001, 22)},
          {ImportRow::kEvent, EventRow(201, "2026-01-05 10:10:00.000", "", 60, 1001, 1)},
          // CREATE DATABASE text followed by another spid's event: two rows, the 1801 first.
          {ImportRow::kEvent, EventRow(1801, "2026-01-05 10:11:00.000", "create database x", 61, 0, 2)},
          {ImportRow::kEvent, EventRow(1201, "2026-01-05 10:12:00.000", "", 62, 0, 0, "0")},
          {ImportRow::kEvent, EventRow(1101, "2026-01-05 10:15:00.000", "", 0, 0, 0, "0")},
          // Held back at the end of the section, written by the next CleanCache.
          {ImportRow::kEvent, EventRow(1803, "2026-01-05 10:16:00.000", "create view v as select 1", 60, 1001, 18)}}},
        {"CSSE",
         {{ImportRow::kSelect, SelectRecord(ImportRow::kSelect, 60, at, false, "select * from orders", {1001, 4242})},
          {ImportRow::kExecute, SelectRecord(ImportRow::kExecute, 60, at, true, "-- sales.dbo.p\nexec p", {})}}},
    };
    ASSERT_EQ(Import(file), "");
    // Each activity has a row in corvtracedetails, with NULL where the event had no text, or the
    // join would lose it. The merged pair keeps the code 201 and takes the text of the 1803. A
    // held text without a partner gets a code of its own: 4002 for the database, 4012 for the
    // view. The event of 10:15 with spid 0 is linked to session 1, the failed login of the same
    // time, while spids 61 and 62 have no session. The execute was given as failed and has FAILED
    // 1.
    EXPECT_EQ(Rows(Db(), "select t.ACTIVITYID, t.OPCODEID, t.FAILED, t.DATABASEID, t.SERVERID, t.SESSIONID, d.DETAILTEXT "
                         "from corvtransactions t, corvtracedetails d where t.ACTIVITYID = d.ACTIVITYID "
                         "order by t.ACTIVITYID"),
              (std::vector<std::string>{"100|201|0|1|1|2|create statistics s on orders(a)",
                                        "101|4002|0|1|1|NULL|create database x",
                                        "102|3021|1|1|1|NULL|NULL",
                                        "103|3020|1|1|1|1|NULL",
                                        "104|4012|0|1|1|2|create view v as select 1",
                                        "105|50|0|1|1|2|select * from orders",
                                        "106|60|1|1|1|2|-- sales.dbo.p\nexec p"}));
    // Only activities that name a known object are linked. The select of activity 105 named 1001
    // and 4242; the unknown 4242 is passed over and the row is still accepted.
    EXPECT_EQ(Rows(Db(), "select ACTIVITYID, TABLEID from corvtranstables order by ACTIVITYID"),
              (std::vector<std::string>{"100|1", "104|1", "105|1"}));
}

// With 50,000 logins pre-loaded the cache overflows; a name the pre-fill
// did not load keeps its one row, wherever it sorts: one beyond the last
// loaded name, and one that sorts before it but was added by another
// import after the pre-fill.
TEST_F(ImportTest, OverflowedLoginCacheNeverInsertsAKnownNameAgain) {
    {
        // The names go in by bulk copy, in a scope of its own, so that the copy and its connection
        // are gone before the import starts.
        DBMSINFO info = {DBMS_SQLSERVER};
        ODBC::blkConnection connection("(local)", repo_->name.c_str(), "sa", "secret", "test", info);
        ODBC::blkStatement copy(connection, repo_->name.c_str(), "corvlogins", 5000);
        int32_t id = 0;
        // The copy expects a length of four bytes directly in front of the text, which is why the
        // two are kept in one structure and bound together.
        struct {
            int32_t length;
            char text[32];
        } name{};
        // The variables are bound once by address; the loop changes them in place, and each
        // Execute sends what they hold at that moment.
        copy.Bind("LOGINID", SQLINT4, &id, 4, 0, nullptr, 0);
        copy.Bind("LOGINNAME", SQLCHARACTER, &name, SQL_VARLEN_DATA, 4, nullptr, 0);
        // The bound is inclusive: login00000 to login49999 take the ids 100000 to 149999, and the
        // last round adds zz-late with 150000, one name more than the cache holds.
        for (int i = 0; i <= 50000; ++i) {
            id = 100000 + i;
            // snprintf returns the length without the NUL, which is what the length field needs.
            name.length = i < 50000 ? std::snprintf(name.text, sizeof name.text, "login%05d", i)
                                    : std::snprintf(name.text, sizeof name.text, "zz-late");
            copy.Execute();
        }
        copy.Done();
    }
    ASSERT_EQ(Scalar(Db(), "select count(*) from corvlogins"), "50001");
    LogCapture log;
    CvExportSchema schema;
    ASSERT_EQ(schema.Initialize(repository_.get(), &kFrom, &kTo, 2, 0, 0, 0, 0), 1);
    uint32_t serverId = 0, databaseId = 0;
    ASSERT_EQ(schema.InsertSrcServerAndDB("AUDITED", "sales", serverId, databaseId), 1);
    // The logins are loaded into the cache here, so a row inserted after this call is unknown to
    // it.
    ASSERT_EQ(schema.Prepare_SessionAndTableData(), 1);
    // Bit 0 stands for cache 0, the logins, as the logged message confirms.
    EXPECT_EQ(schema.Cache()->OverflowFlags() & 1u, 1u);
    EXPECT_EQ(log.Count("Import cache overflow, this may result in sub optimal import times. Cache id = 0"), 1u);
    // This name sorts between login00000 and login00001, inside the loaded range. A miss there
    // must not be taken as proof that the name is new.
    ASSERT_EQ(RunSql(Db(), "insert into corvlogins(LOGINID, LOGINNAME) values(777777, N'login00000-added')"), 1);
    // Four ways for a name to be met: beyond the loaded names, added after the load, in the cache,
    // and not known anywhere.
    for (const char* login : {"zz-late", "login00000-added", "login00001", "brand-new"}) {
        std::string row = SessionRowText("", "2026-01-05 10:00:00.000", 51, login);
        EXPECT_EQ(schema.InsertRow(reinterpret_cast<const unsigned char*>(row.data()), ImportRow::kExistingSession,
                                   static_cast<uint32_t>(row.size()), serverId, databaseId), 1) << login;
    }
    // The four sessions are still held in memory at this point; nothing has been flushed yet.
    EXPECT_EQ(schema.Cache()->RecordsLoaded(), 4u);
    EXPECT_EQ(schema.Cache()->RecordsFlushed(), 0u);
    // Writes the held rows, so it must come before the tables are compared.
    schema.UnPrepare_SessionAndTableData();
    // 50001 copied names, one inserted by hand and brand-new make 50003.
    EXPECT_EQ(Scalar(Db(), "select count(*) from corvlogins"), "50003") << "only brand-new was added";
    // The known names keep the ids they had, which shows that the right rows were found and not
    // just that no new ones were made. Only brand-new gets a fresh id.
    EXPECT_EQ(Rows(Db(), "select l.LOGINID, l.LOGINNAME from corvsessions s, corvlogins l where s.LOGINID = l.LOGINID "
                         "order by s.SESSIONID"),
              (std::vector<std::string>{"150000|zz-late", "777777|login00000-added", "100001|login00001",
                                        "1|brand-new"}));
    // Three of the four names are not in the cache and need a query; login00001 is answered from
    // memory.
    EXPECT_GE(log.Count("Performance: Login cache miss.  Issuing direct query to table."), 3u);
}

// Damaged rows are refused with their text, and nothing of them reaches
// the repository.
TEST_F(ImportTest, DamagedRowsAreRefusedWithTheirText) {
    // One damaged row with the phase it is given in. The name only labels a failure.
    struct Case {
        const char* name;
        uint32_t type;
        std::string row;
        bool logData;  // given in the log-data phase
    };
    std::string unterminated = TextRow({"", "2026-01-05 10:00:00.000", "51", "alice", "isql", "0", "H", "D", "u"});
    // All nine fields are there, and only the final NUL is taken away.
    unterminated.pop_back();
    std::string logShort = LogRow("2026-01-05 10:10:00.000", "0001:00000001", "DELETE", "", "", "51",
                                  "0001.00000010.0002", "00000001:00000010:0002");
    logShort.resize(logShort.size() - 2);  // the last field loses its text and its NUL
    SYSTEMTIME at = Time(2026, 1, 5, 10, 20, 0);
    std::string countBeyond = SelectRecord(ImportRow::kSelect, 60, at, false, "select 1", {1, 2});
    countBeyond[countBeyond.size() - 9] = 3;  // three object ids claimed, two present
    std::string hugeCount = SelectRecord(ImportRow::kSelect, 60, at, false, "select 1", {});
    // Without object ids the count is the last four bytes, and filling them makes it 0xffffffff.
    // The size of that many ids doesn't fit in 32 bits, so this case catches a length check that
    // overflows.
    std::memset(&hugeCount[hugeCount.size() - 4], 0xff, 4);
    std::string textBeyond = SelectRecord(ImportRow::kExecute, 60, at, false, "exec p", {});
    // Claims 100 bytes of text where only the 6 of "exec p" are present.
    textBeyond[ImportRow::Binary::kTextLength] = 100;
    // The literal for EventWithoutFinalNul is split in two because "\0201" would be read as the
    // octal escape \020 followed by a 1. Its length of 5 leaves off the NUL that would end the
    // second field.
    const Case cases[] = {
        {"RowTypeZero", 0, TextRow({"x"}), false},
        {"RowType18", 18, TextRow({"x"}), false},
        {"RowType200", 200, TextRow({"x"}), true},
        {"SessionRowMissingFields", ImportRow::kLogin, TextRow({"", "2026-01-05 10:00:00.000", "51"}), false},
        {"SessionRowWithoutFinalNul", ImportRow::kLogin, unterminated, false},
        {"SchemaObjectMissingFields", ImportRow::kSchemaObject, TextRow({"dbo.t", "5"}), false},
        {"LogRecordWithoutFinalNul", ImportRow::kLogRecord, logShort, true},
        {"LogRecordMissingFields", ImportRow::kLogRecord, TextRow({"2026-01-05 10:10:00.000", "0", "0"}), true},
        {"KeyPartMissingValue", ImportRow::kKeyPart, TextRow({"k1"}), true},
        {"AbortedWithoutSeparator", ImportRow::kAbortedTransaction, TextRow({"001a000000ff"}), true},
        {"EventMissingFields", ImportRow::kEvent, TextRow({"0", "201", "0"}), true},
        {"EventWithoutFinalNul", ImportRow::kEvent, std::string("0\0" "201", 5), true},
        {"SelectShorterThanItsHead", ImportRow::kSelect, std::string(10, '\1'), true},
        {"SelectObjectCountBeyondTheRow", ImportRow::kSelect, countBeyond, true},
        {"SelectHugeObjectCount", ImportRow::kSelect, hugeCount, true},
        {"ExecuteTextBeyondTheRow", ImportRow::kExecute, textBeyond, true},
    };
    CvExportSchema schema;
    ASSERT_EQ(schema.Initialize(repository_.get(), &kFrom, &kTo, 2, 0, 0, 0, 0), 1);
    uint32_t serverId = 0, databaseId = 0;
    ASSERT_EQ(schema.InsertSrcServerAndDB("AUDITED", "sales", serverId, databaseId), 1);
    // The session phase runs first and is closed before the log-data phase is prepared, the same
    // order in which the sections are imported.
    for (bool logData : {false, true}) {
        if (logData) {
            schema.UnPrepare_SessionAndTableData();
            ASSERT_EQ(schema.Prepare_LogData(), 1);
        } else {
            ASSERT_EQ(schema.Prepare_SessionAndTableData(), 1);
        }
        for (const Case& c : cases) {
            // A row is skipped in the phase it doesn't belong to, so that each case runs exactly
            // once.
            if (c.logData != logData) continue;
            // A new capture for each case, as the search text for type 1 is also the beginning of
            // the one for type 18.
            LogCapture log;
            // An exact-size copy, so that a read past the row shows under AddressSanitizer.
            std::unique_ptr<unsigned char[]> row(new unsigned char[c.row.size()]);
            std::memcpy(row.get(), c.row.data(), c.row.size());
            EXPECT_EQ(schema.InsertRow(row.get(), c.type, static_cast<uint32_t>(c.row.size()), serverId, databaseId), 0)
                << c.name;
            // Exactly one message: the refusal is logged, and not a second time further down.
            EXPECT_EQ(log.Count("Refused row of type " + std::to_string(c.type)), 1u) << c.name << "\n" << log.Text();
        }
    }
    {
        LogCapture log;
        unsigned char one = 'x';
        // A good pointer with length 0, and below a null pointer with length 1: either alone is
        // enough for a refusal, and neither may be read.
        EXPECT_EQ(schema.InsertRow(&one, ImportRow::kLogRecord, 0, serverId, databaseId), 0) << "length 0";
        EXPECT_EQ(schema.InsertRow(nullptr, ImportRow::kLogRecord, 1, serverId, databaseId), 0) << "no row";
        EXPECT_EQ(log.Count("Refused row of type 1"), 2u) << log.Text();
    }
    // Anything wrongly kept from a refused row would be written by now, so the empty tables below
    // cover buffered rows too.
    schema.Flush();
    schema.Finalize();
    for (const char* t : {"corvsessions", "corvtables", "corvtransactions", "corvkeys", "corvtracedetails",
                          "corvtranstables", "corvdetails"})
        EXPECT_EQ(Scalar(Db(), std::string("select count(*) from ") + t), "0") << t;
}

TEST_F(ImportTest, InitializeRefusesAnUnknownSourceVersion) {
    LogCapture log;
    CvExportSchema schema;
    // The major version 3 is refused, and the message repeats the five numbers in the order they
    // were passed.
    EXPECT_EQ(schema.Initialize(repository_.get(), &kFrom, &kTo, 3, 1, 2, 3, 4), 0);
    EXPECT_EQ(log.Count("Invalid source version, 3.1.2.3.4"), 1u) << log.Text();
    EXPECT_EQ(schema.Initialize(nullptr, &kFrom, &kTo, 2, 0, 0, 0, 0), 0);
    // Version 1: type 13 is a session still open at the end of the range.
    ASSERT_EQ(schema.Initialize(repository_.get(), &kFrom, &kTo, 1, 0, 0, 0, 0), 1);
    uint32_t serverId = 0, databaseId = 0;
    // The quote in the database name would end a string in an SQL statement if it were inserted as
    // it is.
    ASSERT_EQ(schema.InsertSrcServerAndDB("AUDITED\\I", "it's", serverId, databaseId), 1);
    ASSERT_EQ(schema.Prepare_SessionAndTableData(), 1);
    std::string row = SessionRowText("", "2026-01-05 10:55:00.000", 55, "erin");
    // Under version 2 type 13 is a select, so acceptance of this text row shows that the version
    // decides how a type is read.
    EXPECT_EQ(schema.InsertRow(reinterpret_cast<const unsigned char*>(row.data()), 13, static_cast<uint32_t>(row.size()),
                               serverId, databaseId), 1);
    // A row type without a handler is accepted and writes nothing.
    EXPECT_EQ(schema.InsertRow(reinterpret_cast<const unsigned char*>(row.data()), 7, static_cast<uint32_t>(row.size()),
                               serverId, databaseId), 1);
    schema.UnPrepare_SessionAndTableData();
    // The row carries no end time; the session gets 11:00, the end of the range. That there is one
    // row only shows that the type 7 row wrote nothing.
    EXPECT_EQ(Rows(Db(), "select SPID, STARTTIME, ENDTIME from corvsessions"),
              std::vector<std::string>{"55|2026-01-05 10:55:00.000|2026-01-05 11:00:00.000"});
    EXPECT_EQ(Rows(Db(), "select DATABASENAME from corvdatabases"), std::vector<std::string>{"it's"});
    uint32_t again = 0, againDb = 0;
    // Asking again returns the ids of the existing rows, also for the name with the quote, and
    // adds no second server.
    ASSERT_EQ(schema.InsertSrcServerAndDB("AUDITED\\I", "it's", again, againDb), 1);
    EXPECT_EQ(again, serverId);
    EXPECT_EQ(againDb, databaseId);
    EXPECT_EQ(Scalar(Db(), "select count(*) from corvservers"), "1");
}

// Imports of the first files of a new server, at the same time: one
// server row and one database row.
TEST_F(ImportTest, ConcurrentImportsOfANewServerMakeOneRow) {
    constexpr int kImports = 4;
    // Sized before the threads start, so that each writes to its own element and none of the
    // vectors is moved meanwhile.
    std::vector<uint32_t> servers(kImports), databases(kImports);
    std::vector<int> results(kImports);
    std::vector<std::thread> threads;
    for (int i = 0; i < kImports; ++i)
        threads.emplace_back([&, i] {
            // Each thread has its own schema object, while the repository object is shared by the
            // four of them.
            CvExportSchema schema;
            // The second call is made only when the first succeeded, and the result is 1 only when
            // both did.
            results[i] = schema.Initialize(repository_.get(), &kFrom, &kTo, 2, 0, 0, 0, 0) &&
                         schema.InsertSrcServerAndDB("NEWHOST\\INST", "db1", servers[i], databases[i]);
        });
    // The results may be read only after the threads have ended.
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kImports; ++i) {
        EXPECT_EQ(results[i], 1) << i;
        // The threads must not only leave one row but also agree on its id, or later rows of the
        // losing import would point to nothing.
        EXPECT_EQ(servers[i], servers[0]) << i;
        EXPECT_EQ(databases[i], databases[0]) << i;
    }
    EXPECT_EQ(Rows(Db(), "select SERVERNAME, HOST from corvservers"), std::vector<std::string>{"NEWHOST\\INST|NEWHOST"});
    EXPECT_EQ(Scalar(Db(), "select count(*) from corvdatabases"), "1");
}

// A session row without dimension ids (NULL columns) is still found, and
// found once for all the operations of its spid.
TEST_F(ImportTest, SessionWithoutDimensionIdsIsFound) {
    // Server id 1 is the one the import will give to the first server, so the session fits the
    // imported rows by server, spid and time before the import has even begun.
    ASSERT_EQ(RunSql(Db(), "insert into corvsessions(SESSIONID, SERVERID, SPID, STARTTIME, ENDTIME) values(42, 1, 51, "
                           "'2026-01-05 10:00:00.000', '2026-01-05 10:30:00.000')"), 1) << Db().GetSTMTError();
    Rowset rows;
    // Operations at 10:10, 10:11 and 10:12, all by spid 51 and inside the session's half hour.
    for (int i = 0; i < 3; ++i)
        rows.push_back({ImportRow::kLogRecord, LogRow("2026-01-05 10:1" + std::to_string(i) + ":00.000", "0001:00000001",
                                                      "DELETE", "", "", "51", "0001.00000010.0002",
                                                      "00000001:00000010:0002")});
    LogCapture log;
    ASSERT_EQ(Import({{"CSLD", rows}}), "");
    // With distinct, the single row 42 shows that the three operations got the same session and
    // that none was left with NULL.
    EXPECT_EQ(Rows(Db(), "select distinct SESSIONID from corvtransactions"), std::vector<std::string>{"42"});
    EXPECT_EQ(log.Count("GetSessionId() failed"), 0u) << log.Text();
}

TEST_F(ImportTest, TruncateRepositoryBeforeATime) {
    // The two operations, at 10:10 and 10:40, get the activity ids 100 and 101. Only the first has
    // a column detail.
    Sections file = {{"CSLD",
                      {{ImportRow::kLogRecord, LogRow("2026-01-05 10:10:00.000", "0001:00000001", "DELETE", "", "",
                                                      "51", "0001.00000010.0002", "00000001:00000010:0002")},
                       {ImportRow::kColumnDetail, TextRow({"a", "1", ""})},
                       {ImportRow::kLogRecord, LogRow("2026-01-05 10:40:00.000", "0001:00000002", "DELETE", "", "",
                                                      "51", "0001.00000010.0003", "00000001:00000011:0002")}}}};
    ASSERT_EQ(Import(file), "");
    CvExportSchema schema;
    ASSERT_EQ(schema.Initialize(repository_.get(), &kFrom, &kTo, 2, 0, 0, 0, 0), 1);
    // 10:30 lies between the two operations, so exactly the first is old enough to go.
    ASSERT_EQ(schema.TruncateRepository(Time(2026, 1, 5, 10, 30, 0)), 1);
    EXPECT_EQ(Rows(Db(), "select ACTIVITYID from corvtransactions"), std::vector<std::string>{"101"});
    // The detail belonged to activity 100 and has to go with it.
    EXPECT_EQ(Scalar(Db(), "select count(*) from corvdetails"), "0");
    // Each operation had one row here, so the 1 shows that the purge reaches this table and still
    // spares activity 101.
    EXPECT_EQ(Scalar(Db(), "select count(*) from corvphysicalattributes"), "1");
}

// The numbered procedure purges the audited database's rows of the range,
// their details with them, and leaves the rows outside it.
TEST_F(ImportTest, TruncateRepositoryOfOneDatabaseInARange) {
    Sections file = {{"CSLD",
                      {{ImportRow::kLogRecord, LogRow("2026-01-05 10:10:00.000", "0001:00000001", "DELETE", "", "",
                                                      "51", "0001.00000010.0002", "00000001:00000010:0002")},
                       {ImportRow::kColumnDetail, TextRow({"a", "1", ""})},
                       {ImportRow::kLogRecord, LogRow("2026-01-05 10:40:00.000", "0001:00000002", "DELETE", "", "",
                                                      "51", "0001.00000010.0003", "00000001:00000011:0002")}}}};
    ASSERT_EQ(Import(file), "");
    CvExportSchema schema;
    ASSERT_EQ(schema.Initialize(repository_.get(), &kFrom, &kTo, 2, 0, 0, 0, 0), 1);
    // The time range alone would cover activity 100; only the database name keeps it. Finding
    // nothing to purge is a success, so the result is still 1.
    EXPECT_EQ(schema.TruncateRepository(Time(2026, 1, 5, 10, 0, 0), Time(2026, 1, 5, 10, 20, 0), "AUDITED\\INST1",
                                        "elsewhere"),
              1)
        << "a database without rows purges nothing";
    EXPECT_EQ(Scalar(Db(), "select count(*) from corvtransactions"), "2");
    // The same range with the real database name: 10:10 lies in 10:00 to 10:20 and is purged,
    // 10:40 lies outside and stays.
    EXPECT_EQ(schema.TruncateRepository(Time(2026, 1, 5, 10, 0, 0), Time(2026, 1, 5, 10, 20, 0), "AUDITED\\INST1",
                                        "sales"),
              1);
    EXPECT_EQ(Rows(Db(), "select ACTIVITYID from corvtransactions"), std::vector<std::string>{"101"});
    // The only detail was that of activity 100, so none may be left.
    EXPECT_EQ(Scalar(Db(), "select count(*) from corvdetails"), "0");
}

}  // namespace
