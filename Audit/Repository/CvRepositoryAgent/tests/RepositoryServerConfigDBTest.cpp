// The statements over the repository configuration tables, against the SQL
// Server stand-in with the tables made by the creation script.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ImportHistoryStatus.h"
#include "Logger.h"
#include "RepositoryAgentTestSupport.h"
#include "RepositoryServerConfigDB.h"

using namespace RepAgentTesting;

namespace {

// Each test runs against its own server and configuration object. The raw connection seeds and
// reads rows without going through the class under test, so a mistake there can't hide itself.
// Members are destroyed in reverse order: both connection holders go before the server they talk
// to.
class ConfigDBTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, which is why the tests use config and
    // raw without checking them first.
    void SetUp() override {
        std::string err = server.Start();
        ASSERT_EQ(err, "");
        config = std::make_unique<CAuditRepositoryServerConfigDB>(kServer, "sa", "secret", "corvane");
        ASSERT_EQ(config->CheckConnection(), 0);
        raw = server.Connect();
        ASSERT_TRUE(raw->isObjectReady());
    }
    // Only the time of day varies; the date is fixed to 2026-03-14, the day that the history rows
    // in these tests use for their data times.
    SYSTEMTIME Time(int h, int m, int s, int ms = 0) {
        SYSTEMTIME t{};
        t.wYear = 2026;
        t.wMonth = 3;
        t.wDay = 14;
        t.wHour = static_cast<WORD>(h);
        t.wMinute = static_cast<WORD>(m);
        t.wSecond = static_cast<WORD>(s);
        t.wMilliseconds = static_cast<WORD>(ms);
        return t;
    }
    RepositoryServer server;
    std::unique_ptr<CAuditRepositoryServerConfigDB> config;
    std::unique_ptr<DB> raw;
};

}  // namespace

// A name splits at its first colon, and a second colon ends the database part, so "srv:db:x" gives
// "srv" and "db". A missing colon and an empty part are different answers: "srv" fails for the
// database, while "srv:" succeeds with an empty text.
TEST(RepositoryName, ServerAndDatabaseParts) {
    struct Case {
        const char* name;
        int serverOk;
        const char* server;
        int dbOk;
        const char* db;
    } cases[] = {
        {"HOST\\INST:auditrepo", 1, "HOST\\INST", 1, "auditrepo"},
        {"srv:db:x", 1, "srv", 1, "db"},
        {"srv", 1, "srv", 0, ""},
        {"srv:", 1, "srv", 1, ""},
        {":db", 1, "", 1, "db"},
    };
    for (const Case& c : cases) {
        // The buffers are compared only where success is expected, so the test promises nothing
        // about their content after a failed call.
        char server[64] = "untouched", db[64] = "untouched";
        EXPECT_EQ(GetServerFromRepName(c.name, server, sizeof server), c.serverOk) << c.name;
        if (c.serverOk) {
            EXPECT_STREQ(server, c.server) << c.name;
        }
        EXPECT_EQ(GetDBFromRepName(c.name, db, sizeof db), c.dbOk) << c.name;
        if (c.dbOk) {
            EXPECT_STREQ(db, c.db) << c.name;
        }
    }
    // A part longer than the buffer fails rather than being cut.
    char small[4];
    // The terminating NUL counts towards the size: "abcd" and "bcde" need 5 bytes and fail with 4,
    // while "abc" needs exactly 4 and fits.
    EXPECT_EQ(GetServerFromRepName("abcd:e", small, sizeof small), 0);
    EXPECT_EQ(GetServerFromRepName("abc:e", small, sizeof small), 1);
    EXPECT_EQ(GetDBFromRepName("a:bcde", small, sizeof small), 0);
}

TEST(RepositoryName, BracketedNamesDoubleTheirClosingBracket) {
    // In a bracketed SQL Server identifier a single closing bracket ends the name. Doubling it
    // keeps the whole text one identifier, so the words after "audit]" never become a statement of
    // their own.
    EXPECT_EQ(QuoteName("audit]; drop table x --"), "[audit]]; drop table x --]");
    EXPECT_EQ(QuoteName("plain"), "[plain]");
}

TEST(ImportHistoryStatusTexts, ConsoleTextsAndArchivedForms) {
    EXPECT_STREQ(ImportHistoryStatusText(0), "Status unknown");
    EXPECT_STREQ(ImportHistoryStatusText(IMPORT_IMPORTING), "Importing");
    EXPECT_STREQ(ImportHistoryStatusText(IMPORT_COMPLETE_ARCHIVED_WITH_ERRORS),
                 "Import Complete and Archived with Errors");
    // A number without a text gives a null pointer, not an empty string, so a caller must test the
    // result before printing it. Status 0 does have a text.
    EXPECT_EQ(ImportHistoryStatusText(9), nullptr);
    // The two completed states move to their archived counterparts, 7 and 8. A failed import has
    // no archived form and gives 3.
    EXPECT_EQ(ArchivedImportStatus(IMPORT_COMPLETE), 7u);
    EXPECT_EQ(ArchivedImportStatus(IMPORT_COMPLETE_WITH_ERRORS), 8u);
    EXPECT_EQ(ArchivedImportStatus(IMPORT_FAILED), 3u);
}

TEST_F(ConfigDBTest, ServerSettingsComeFromTheConfigVars) {
    // The start value 99 shows that the 0 expected below was written by the call and not left
    // over.
    DWORD status = 99;
    ASSERT_EQ(config->GetServerStatus(status), 1);
    EXPECT_EQ(status, 0u);
    Corvane::Version v;
    ASSERT_EQ(config->GetServerVersion(v), 1);
    Corvane::Version expected;
    expected.Set(2, 3, 1005, 175, 0);
    EXPECT_EQ(v, expected);

    // The version is parsed from the stored text on each call, so a change made over the raw
    // connection shows at once. Text that doesn't parse and a row that is missing both end in a
    // return of 0.
    ASSERT_EQ(Exec(*raw, "update corvAuditRepConfigVars set value = 'not a version' where optionname = 'SchemaVersion'"),
              "");
    EXPECT_EQ(config->GetServerVersion(v), 0);
    ASSERT_EQ(Exec(*raw, "delete from corvAuditRepConfigVars where optionname = 'Status'"), "");
    EXPECT_EQ(config->GetServerStatus(status), 0);
}

TEST_F(ConfigDBTest, RepositoryVersionTexts) {
    // A major number of 0 or 1 is read as plain 1.0.0.0.0 whatever follows it, so "1.9.9.9.9"
    // loses its nines. From "2.3.1005.134.0" all five parts are kept, and text without a number
    // fails.
    struct Case {
        const char* text;
        int ok;
        unsigned major, minor, b1, b2, b3;
    } cases[] = {
        {"1", 1, 1, 0, 0, 0, 0},
        {"0", 1, 1, 0, 0, 0, 0},
        {"1.9.9.9.9", 1, 1, 0, 0, 0, 0},
        {"2.3.1005.134.0", 1, 2, 3, 1005, 134, 0},
        {"two", 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // No where clause is needed, since the creation script leaves a single repository, the one
        // with id 1.
        ASSERT_EQ(Exec(*raw, std::string("update corvAuditRepRepositories set version = '") + c.text + "'"), "");
        Corvane::Version v;
        EXPECT_EQ(config->GetRepositoryVersion(1, v), c.ok) << c.text;
        if (!c.ok) continue;
        Corvane::Version expected;
        expected.Set(static_cast<unsigned char>(c.major), static_cast<unsigned char>(c.minor),
                     static_cast<unsigned short>(c.b1), static_cast<unsigned short>(c.b2),
                     static_cast<unsigned short>(c.b3));
        EXPECT_EQ(v, expected) << c.text;
    }
    Corvane::Version v;
    // An unknown id returns 0 just as an unreadable version does, so the return value alone
    // doesn't tell a caller which of the two happened.
    EXPECT_EQ(config->GetRepositoryVersion(42, v), 0);
}

TEST_F(ConfigDBTest, RepositoryRowLookups) {
    DWORD status = 0, retain = 0, id = 0;
    char archive[260], version[64];
    // The start value -1 is neither answer, so the 1 expected below must come from the call.
    int found = -1;
    // Two results have to be read here: the return value says whether the query ran, and found
    // says whether a row matched. The other outputs mean something only when both are 1.
    ASSERT_EQ(config->GetRepository(kRepository, status, retain, id, archive, sizeof archive, version, sizeof version,
                                    found),
              1);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(retain, 30u);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(std::string(archive), server.ArchiveDir());
    EXPECT_STREQ(version, "2.3.1005.175.0");

    // A name without a row is still a successful call, with found at 0.
    ASSERT_EQ(config->GetRepository("(local)\\REPO:other", status, retain, id, archive, sizeof archive, version,
                                    sizeof version, found),
              1);
    EXPECT_EQ(found, 0);

    DWORD gotId = 0;
    EXPECT_EQ(config->GetRepositoryID(kRepository, gotId), 1);
    EXPECT_EQ(gotId, 1u);
    // Unlike GetRepository, the lookups of a single value have no found output: no matching row
    // makes the call itself return 0.
    EXPECT_EQ(config->GetRepositoryID("nobody:none", gotId), 0);
    char name[260];
    EXPECT_EQ(config->GetRepositoryName(1, name, sizeof name), 1);
    EXPECT_STREQ(name, kRepository);
    EXPECT_EQ(config->GetRepositoryName(2, name, sizeof name), 0);
    EXPECT_EQ(config->GetRepositoryStatus(1, status), 1);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(config->GetRepositoryStatus(2, status), 0);
}

TEST_F(ConfigDBTest, RepositoryOnlineNeedsStatusOneAndItsDatabase) {
    // The check has to reach the repository's own database over the connection that the
    // configuration statements share. If it stayed there, the next statement would look for the
    // corvAuditRep tables in the wrong database.
    EXPECT_EQ(config->IsRepositoryOnline(kRepository), 1);
    // The connection is back on the configuration database.
    EXPECT_EQ(Scalar(*config->GetDB(), "select db_name()"), "corvane");

    // This row claims status 1 for a database that doesn't exist, so the row alone isn't enough.
    // The connection must be back on corvane after the failed attempt as well.
    ASSERT_EQ(Exec(*raw, "insert into corvAuditRepRepositories (repositoryname, status, version) values "
                        "('(local)\\REPO:missingdb', 1, '2.3.1005.175.0')"),
              "");
    EXPECT_EQ(config->IsRepositoryOnline("(local)\\REPO:missingdb"), 0);
    EXPECT_EQ(Scalar(*config->GetDB(), "select db_name()"), "corvane");

    // Now the opposite case: the database is there, but the row no longer has status 1.
    ASSERT_EQ(Exec(*raw, "update corvAuditRepRepositories set status = 4 where repositoryid = 1"), "");
    EXPECT_EQ(config->IsRepositoryOnline(kRepository), 0);
    EXPECT_EQ(config->IsRepositoryOnline("nobody:none"), 0);
}

TEST_F(ConfigDBTest, SyncOnEmptyTablesGivesOneAndAfterRowsTheirMaximumPlusOne) {
    ULONGLONG tid = 0, key = 0, session = 0;
    DWORD user = 0, domain = 0, host = 0, login = 0, app = 0, owner = 0;
    // Each output is the next free number for its table, the maximum plus one. An empty table has
    // no maximum and counts as 0, which gives 1.
    ASSERT_EQ(config->SyncRepositoryTID(kRepository, tid, key, session, user, domain, host, login, app, owner), 1);
    for (ULONGLONG v : {tid, key, session, ULONGLONG(user), ULONGLONG(domain), ULONGLONG(host), ULONGLONG(login),
                        ULONGLONG(app), ULONGLONG(owner)})
        EXPECT_EQ(v, 1u);

    auto repo = server.Connect("auditrepo");
    // 5000000000 is above the 32-bit limit of 4294967295, so a transaction number narrowed on its
    // way would show. The smaller 7 goes in afterwards to prove that the maximum counts and not
    // the latest row.
    ASSERT_EQ(Exec(*repo, "insert into corvtransactions values (5000000000)"), "");
    ASSERT_EQ(Exec(*repo, "insert into corvtransactions values (7)"), "");
    ASSERT_EQ(Exec(*repo, "insert into corvlogins values (12)"), "");
    ASSERT_EQ(Exec(*repo, "insert into corvowners values (3)"), "");
    ASSERT_EQ(config->SyncRepositoryTID(kRepository, tid, key, session, user, domain, host, login, app, owner), 1);
    EXPECT_EQ(tid, 5000000001u);
    // Each number follows its own table: 12 in corvlogins gives 13 and 3 in corvowners gives 4,
    // while key stays at 1 because nothing was added for it.
    EXPECT_EQ(login, 13u);
    EXPECT_EQ(owner, 4u);
    EXPECT_EQ(key, 1u);
    // No row limit is left behind, and the connection is on the
    // configuration database again.
    EXPECT_EQ(Scalar(*config->GetDB(), "select db_name()"), "corvane");
    EXPECT_EQ(Scalar(*config->GetDB(), "select count(*) from corvAuditRepConfigVars"), "2");

    // A repository whose tables are missing fails, with all outputs 0.
    ASSERT_EQ(Exec(*repo, "drop table corvhosts"), "");
    // One missing table fails the whole call. The variables still hold 5000000001 and 13 from the
    // call before, so the zeros below show that no stale or partial result reaches the caller.
    EXPECT_EQ(config->SyncRepositoryTID(kRepository, tid, key, session, user, domain, host, login, app, owner), 0);
    EXPECT_EQ(tid, 0u);
    EXPECT_EQ(login, 0u);
    EXPECT_EQ(Scalar(*config->GetDB(), "select db_name()"), "corvane");
    EXPECT_EQ(Scalar(*config->GetDB(), "select count(*) from corvAuditRepConfigVars"), "2");
}

TEST_F(ConfigDBTest, HistoryRecordTakesTheKeyOfItsOwnInsert) {
    // An older row of the same file, still at status 2 (an import that
    // never finished), comes first in the table.
    ASSERT_EQ(Exec(*raw, "insert into corvAuditRepHistory (repositoryid, importstarttime, datastarttime, dataendtime, "
                        "status, pushfilename) values (1, '2026-01-01 00:00:00', '2026-01-01 00:00:00', "
                        "'2026-01-01 01:00:00', 2, 'C:\\archive\\a.cpf')"),
              "");
    // The key of the older row is kept for comparison, because the new row will have the same
    // repository, file name and status. Looking the new row up by those columns could return this
    // one.
    std::string older = Scalar(*raw, "select max(rowkey) from corvAuditRepHistory");
    ULONGLONG key = 0;
    // The key must identify the row just written, since ImportCompletion and SetHistoryStatus
    // later use it to choose the row they change.
    ASSERT_EQ(config->CreateHistoryRecord("C:\\archive\\a.cpf", "2026-03-14 10:00:00.000", "2026-03-14 11:00:00.000",
                                          "AUDITED", "sales", kRepository, key),
              1);
    // Two checks pin the key down: it differs from the older row's, and it is the highest in the
    // table.
    EXPECT_NE(std::to_string(key), older);
    EXPECT_EQ(std::to_string(key), Scalar(*raw, "select max(rowkey) from corvAuditRepHistory"));
    std::string k = std::to_string(key);
    // A new record starts at status 2 with no end time and no detailed status. ImportCompletion
    // fills those columns in when the import is over.
    EXPECT_EQ(Scalar(*raw, "select status from corvAuditRepHistory where rowkey = " + k), "2");
    EXPECT_EQ(Scalar(*raw, "select srcservername from corvAuditRepHistory where rowkey = " + k), "AUDITED");
    EXPECT_EQ(Scalar(*raw, "select srcdbname from corvAuditRepHistory where rowkey = " + k), "sales");
    EXPECT_EQ(Scalar(*raw, "select importendtime from corvAuditRepHistory where rowkey = " + k), "<null>");
    EXPECT_EQ(Scalar(*raw, "select detailedstatus from corvAuditRepHistory where rowkey = " + k), "<null>");
    // Style 121 prints the milliseconds too, so the whole time is compared and not just its date
    // and minute.
    EXPECT_EQ(Scalar(*raw, "select convert(varchar(30), datastarttime, 121) from corvAuditRepHistory where rowkey = " + k),
              "2026-03-14 10:00:00.000");
}

TEST_F(ConfigDBTest, HistoryRecordEdgeCases) {
    // The data start that stands for "none" is stored as NULL.
    ULONGLONG key = 0;
    // The marker is recognised in the data start alone. The rest of the row is written as usual,
    // with status 2, so a push file without a start time still gets its record.
    ASSERT_EQ(config->CreateHistoryRecord("b.cpf", CAuditRepositoryServerConfigDB::kNoDataStart,
                                          "2026-03-14 11:00:00.000", "AUDITED", "sales", kRepository, key),
              1);
    EXPECT_EQ(Scalar(*raw, "select datastarttime from corvAuditRepHistory where rowkey = " + std::to_string(key)),
              "<null>");
    EXPECT_EQ(Scalar(*raw, "select status from corvAuditRepHistory where rowkey = " + std::to_string(key)), "2");

    // Texts from the push file go in as data, quotes and all.
    const char* odd = "it's ]; drop table corvAuditRepHistory --.cpf";
    ASSERT_EQ(config->CreateHistoryRecord(odd, "2026-03-14 10:00:00.000", "2026-03-14 11:00:00.000", "O'Brien",
                                          "db]x", kRepository, key),
              1);
    int found = 0;
    DWORD status = 0;
    // As with GetRepository, the return value reports the query and found reports the row; status
    // is the one stored with the file.
    ASSERT_EQ(config->IsFileInHistory(odd, found, status), 1);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(status, 2u);

    // An unknown repository or a time that is no time makes no row.
    std::string before = Scalar(*raw, "select count(*) from corvAuditRepHistory");
    // The count was taken before both failing calls, so equal counts afterwards show that neither
    // of them left a row behind.
    EXPECT_EQ(config->CreateHistoryRecord("c.cpf", "2026-03-14 10:00:00.000", "2026-03-14 11:00:00.000", "A", "b",
                                          "nobody:none", key),
              0);
    EXPECT_EQ(config->CreateHistoryRecord("c.cpf", "yesterday", "2026-03-14 11:00:00.000", "A", "b", kRepository, key),
              0);
    EXPECT_EQ(Scalar(*raw, "select count(*) from corvAuditRepHistory"), before);

    // A file never imported is a normal answer, success with found at 0, and must not be taken for
    // a failed query.
    ASSERT_EQ(config->IsFileInHistory("never.cpf", found, status), 1);
    EXPECT_EQ(found, 0);
}

TEST_F(ConfigDBTest, CompletionAndStatusUpdates) {
    ULONGLONG key = 0;
    ASSERT_EQ(config->CreateHistoryRecord("d.cpf", "2026-03-14 10:00:00.000", "2026-03-14 11:00:00.000", "A", "b",
                                          kRepository, key),
              1);
    // One call changes two tables: the history row gets its status, text and end time, and the
    // repository row gets the last transaction number. 123456789012 doesn't fit in 32 bits, so
    // lasttid must be carried at full width.
    ASSERT_EQ(config->ImportCompletion(1, 123456789012ULL, IMPORT_COMPLETE_ARCHIVED, "Imported 10 rows.", key), 1);
    std::string k = std::to_string(key);
    EXPECT_EQ(Scalar(*raw, "select status from corvAuditRepHistory where rowkey = " + k), "7");
    EXPECT_EQ(Scalar(*raw, "select detailedstatus from corvAuditRepHistory where rowkey = " + k), "Imported 10 rows.");
    EXPECT_NE(Scalar(*raw, "select importendtime from corvAuditRepHistory where rowkey = " + k), "<null>");
    EXPECT_EQ(Scalar(*raw, "select lasttid from corvAuditRepRepositories where repositoryid = 1"), "123456789012");

    // The status is simply overwritten: a row already at 7 goes to 4 without any check of the
    // order of states.
    ASSERT_EQ(config->SetHistoryStatus(key, IMPORT_ABORTED), 1);
    EXPECT_EQ(Scalar(*raw, "select status from corvAuditRepHistory where rowkey = " + k), "4");
    // This sets the number as given, even when it is lower: lasttid falls from 123456789012 to 5.
    // A caller that needs it to grow has to see to that itself.
    ASSERT_EQ(config->UpdateRepTID(1, 5), 1);
    EXPECT_EQ(Scalar(*raw, "select lasttid from corvAuditRepRepositories where repositoryid = 1"), "5");
}

TEST_F(ConfigDBTest, CursorsWalkRepositoriesAndHistoryThenEndAtMinusOne) {
    // The second repository differs from the first in status, retain value and version, so columns
    // that were swapped or carried over from the previous row would show.
    ASSERT_EQ(Exec(*raw, "insert into corvAuditRepRepositories (repositoryname, status, retainvalue, archivedir, version) "
                        "values ('(local)\\REPO:second', 3, 7, '/tmp/x', '1')"),
              "");
    CDBTableEnumerator* cursor = config->GetEnumerator();
    ASSERT_NE(cursor, nullptr);
    EXPECT_TRUE(cursor->isGood());
    std::vector<std::string> names;
    // The bound keeps a cursor that never reaches its end from hanging the test; ten copies of a
    // row would fail the comparison instead.
    for (int guard = 0; guard < 10; ++guard) {
        char name[260] = {}, archive[260] = {}, version[64] = {};
        DWORD id = 0, status = 0, retain = 0;
        ASSERT_EQ(config->EnumerateRepositories(cursor, name, sizeof name, id, status, retain, archive, sizeof archive,
                                                version, sizeof version),
                  1);
        // The call past the last row also returns 1, and only the position -1 marks the end. It
        // has to be tested before the outputs are used, because no row stands behind them then.
        if (cursor->GetPosition() == -1) break;
        names.push_back(std::string(name) + "|" + std::to_string(id) + "|" + std::to_string(status) + "|" +
                        std::to_string(retain) + "|" + version);
    }
    // A vector is compared here, so the order of the repositories counts as well as their values.
    EXPECT_EQ(names, (std::vector<std::string>{"(local)\\REPO:auditrepo|1|1|30|2.3.1005.175.0",
                                               "(local)\\REPO:second|2|3|7|1"}));
    // The caller owns the cursor and must release it; the history walk below asks for a new one.
    cursor->Release();

    ULONGLONG k1 = 0, k2 = 0, k3 = 0;
    ASSERT_EQ(config->CreateHistoryRecord("h1.cpf", "2026-03-14 10:00:00.000", "2026-03-14 11:00:00.000", "A", "b",
                                          kRepository, k1),
              1);
    ASSERT_EQ(config->CreateHistoryRecord("h2.cpf", "2026-03-14 10:00:00.000", "2026-03-14 11:00:00.000", "A", "b",
                                          kRepository, k2),
              1);
    ASSERT_EQ(config->CreateHistoryRecord("h3.cpf", "2026-03-14 10:00:00.000", "2026-03-14 11:00:00.000", "A", "b",
                                          kRepository, k3),
              1);
    // The middle file leaves the importing state, so a walk that ignored the status filter would
    // return three files instead of h1 and h3.
    ASSERT_EQ(config->SetHistoryStatus(k2, IMPORT_FAILED), 1);
    cursor = config->GetEnumerator();
    ASSERT_NE(cursor, nullptr);
    // A set is used because no order is promised for history rows, unlike the repositories above.
    std::set<std::string> files;
    for (int guard = 0; guard < 10; ++guard) {
        DWORD id = 0;
        ULONGLONG key = 0;
        char file[260] = {};
        ASSERT_EQ(config->EnumerateHistory(cursor, id, key, IMPORT_IMPORTING, file, sizeof file), 1);
        if (cursor->GetPosition() == -1) break;
        EXPECT_EQ(id, 1u);
        files.insert(std::string(file) + "|" + std::to_string(key));
    }
    EXPECT_EQ(files, (std::set<std::string>{"h1.cpf|" + std::to_string(k1), "h3.cpf|" + std::to_string(k3)}));
    cursor->Release();
}

TEST_F(ConfigDBTest, ArchiveQueryCutsBothEndsToTheMinute) {
    // The four starts lie on both sides of the two limits. SQL Server's datetime counts in steps
    // of 1/300 second, so .997 is the last value it can hold before the next full second.
    struct Row {
        const char* start;
        const char* file;
    } rows[] = {
        {"2026-03-14 10:14:59.997", "before.cpf"},
        {"2026-03-14 10:15:00.000", "first.cpf"},
        {"2026-03-14 10:15:59.997", "last.cpf"},
        {"2026-03-14 10:16:00.000", "after.cpf"},
    };
    for (const Row& r : rows) {
        ULONGLONG key = 0;
        ASSERT_EQ(config->CreateHistoryRecord(r.file, r.start, "2026-03-14 10:30:00.000", "A", "b", kRepository, key),
                  1);
    }
    CDBTableEnumerator* cursor = config->GetEnumerator();
    ASSERT_NE(cursor, nullptr);
    // The limits 10:15:42.500 and 10:16:59.999 become 10:15:00 and 10:16:00, the lower one
    // included and the upper one not. So first.cpf is returned although it starts before the time
    // asked for, and after.cpf at 10:16:00.000 is left out although it lies before the end asked
    // for.
    ASSERT_EQ(config->QueryArchive(cursor, 1, Time(10, 15, 42, 500), Time(10, 16, 59, 999)), 1);
    std::vector<std::string> got;
    for (int guard = 0; guard < 10; ++guard) {
        char file[260] = {};
        SYSTEMTIME from{}, to{};
        ASSERT_EQ(config->GetNextArchivedFile(cursor, file, sizeof file, from, to), 1);
        if (cursor->GetPosition() == -1) break;
        // The outputs are the row's own data times and not the cut limits: last.cpf keeps its
        // 59.997 seconds, and each end is at minute 30.
        got.push_back(std::string(file) + "@" + std::to_string(from.wMinute) + ":" + std::to_string(from.wSecond) +
                      "." + std::to_string(from.wMilliseconds) + "-" + std::to_string(to.wMinute));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first.cpf@15:0.0-30", "last.cpf@15:59.997-30"}));
    cursor->Release();
}

TEST_F(ConfigDBTest, CheckConnectionTellsARefusedLoginFromADownServer) {
    CAuditRepositoryServerConfigDB wrong(kServer, "sa", "not the password", "corvane");
    // 18456 is SQL Server's error number for a failed login. It is passed through as it is, so a
    // caller can tell bad credentials from a server that can't be reached, which gives another
    // nonzero code.
    EXPECT_EQ(wrong.CheckConnection(), 18456);

    server.Stop();
    // The cached connection is found broken and a new one cannot be made.
    int code = config->CheckConnection();
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 18456);
    // A new object has no cached connection to find broken, so this covers the failure of the very
    // first connect.
    CAuditRepositoryServerConfigDB down(kServer, "sa", "secret", "corvane");
    EXPECT_NE(down.CheckConnection(), 0);
    DWORD status;
    EXPECT_EQ(config->GetServerStatus(status), 0);

    ASSERT_EQ(server.Restart(), "");
    // The same object recovers by itself once the server is back; nothing has to be built anew
    // before its statements work again.
    EXPECT_EQ(config->CheckConnection(), 0);
    EXPECT_EQ(config->GetServerStatus(status), 1);
}

// Rows that other writers left incomplete are read without harm: NULL texts
// come back empty, and a version that is no version fails the call.
TEST_F(ConfigDBTest, IncompleteRowsAreReadSafely) {
    ASSERT_EQ(Exec(*raw, "update corvAuditRepRepositories set version = NULL, archivedir = NULL"), "");
    Corvane::Version v;
    EXPECT_EQ(config->GetRepositoryVersion(1, v), 0);
    DWORD status = 0, retain = 0, id = 0;
    // The buffers start as "stale", so the empty texts expected below must have been written by
    // the call. A NULL column that was merely skipped would leave the old text in place.
    char archive[260] = "stale", version[64] = "stale";
    int found = 0;
    ASSERT_EQ(config->GetRepository(kRepository, status, retain, id, archive, sizeof archive, version, sizeof version,
                                    found),
              1);
    EXPECT_EQ(found, 1);
    EXPECT_STREQ(archive, "");
    EXPECT_STREQ(version, "");

    // The row has neither a data start nor a data end. It serves twice: the archive query must
    // pass over it, and the history walk must still return it.
    ASSERT_EQ(Exec(*raw, "insert into corvAuditRepHistory (repositoryid, importstarttime, status, pushfilename) "
                         "values (1, '2026-03-14 10:00:00', 2, 'bare.cpf')"),
              "");
    CDBTableEnumerator* cursor = config->GetEnumerator();
    ASSERT_NE(cursor, nullptr);
    // The range covers nearly the whole day on which the import started, so the row is missing
    // because a NULL start satisfies no comparison, not because the range is too narrow.
    ASSERT_EQ(config->QueryArchive(cursor, 1, Time(0, 0, 0), Time(23, 59, 0)), 1);
    char file[260] = {};
    SYSTEMTIME from{}, to{};
    // The row without a data start is not in any time range.
    ASSERT_EQ(config->GetNextArchivedFile(cursor, file, sizeof file, from, to), 1);
    EXPECT_EQ(cursor->GetPosition(), -1);
    cursor->Release();

    // A file name longer than the caller's buffer comes back cut, with its NUL.
    cursor = config->GetEnumerator();
    ASSERT_NE(cursor, nullptr);
    DWORD repo = 0;
    ULONGLONG key = 0;
    // No NUL is in the buffer beforehand, so the one that ends the text must come from the call.
    // Of "bare.cpf" 4 characters and the NUL fit into the 5 bytes.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    ASSERT_EQ(config->EnumerateHistory(cursor, repo, key, IMPORT_IMPORTING, small, sizeof small), 1);
    EXPECT_EQ(std::string(small), "bare");
    cursor->Release();
}
