// Collection runs as processes: a live imaged database served by the SQL
// Server stand-in with CvServer loaded, changed with plain T-SQL by an
// untrusted login, a trusted login and the untrusted login under a trusted
// application's name; then cvexport in the collection agent's form. The
// push file it leaves is read back with the push-file reader and compared
// with the changes case by case.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "CollectionTestSupport.h"
#include "ICvPushFile.h"
#include "ImageBuilder.h"
#include "LiveImage.h"

namespace {

constexpr char kWorker[] = "worker";
constexpr char kTrustee[] = "trustee";
constexpr char kLoginPassword[] = "Login-Pw-1";
constexpr char kTrustedApp[] = "Payroll Batch";

// A clustered table and a heap, each with a row from before the log's changes.
const char kImageScript[] =
    "database Sales dbid=7\n"
    "datafile pages=64\n"
    "vlf size=64KB count=4\n"
    "time 2026-12-15T09:00:00\n"
    "table Accounts clustered=id\n"
    "column Accounts id int notnull\n"
    "column Accounts owner varchar(30) null\n"
    "column Accounts balance int null\n"
    "table Notes\n"
    "column Notes id int notnull\n"
    "column Notes memo varchar(200) null\n"
    "begin T0 name=Setup uid=1 spid=51\n"
    "row insert T0 Accounts id=2 owner=Seed balance=5\n"
    "commit T0\n"
    "backup log Sales_1.trn time=2026-12-15T09:05:00\n";

// The rows of one section: each row's type and its zero-ended fields.
struct Row {
    uint32_t type = 0;
    std::vector<std::string> fields;
    std::string bytes;
};
using Sections = std::map<std::string, std::vector<Row>>;

bool ReadPushFile(const std::string& path, Sections& sections, std::string& why) {
    ICvPushFile* raw = nullptr;
    if (!_AllocationCvPFInterface(&raw) || !raw) return why = "no reader", false;
    struct Release {
        void operator()(ICvPushFile* f) const { f->Release(); }
    };
    std::unique_ptr<ICvPushFile, Release> reader(raw);
    if (!reader->OpenFile(path.c_str(), 0)) return why = "cannot open " + path, false;
    std::vector<unsigned char> buffer(512 * 1024);
    for (const char* tag : {"CSLD", "CSLI", "CSSO", "CSET", "CSSE"}) {
        DWORD count = 0;
        int notFound = 0;
        if (!reader->OpenSection(tag, count, notFound) || notFound) return why = std::string("no section ") + tag, false;
        std::vector<Row>& rows = sections[tag];
        for (;;) {
            DWORD length = 0, type = 0;
            int end = 0;
            if (!reader->ReadNextRowFromSection(buffer.data(), (DWORD)buffer.size(), length, type, end))
                return why = std::string("cannot read ") + tag, false;
            if (end) break;
            Row row;
            row.type = type;
            row.bytes.assign(reinterpret_cast<char*>(buffer.data()), length);
            if (std::string(tag) != "CSSE") {
                size_t at = 0;
                while (at < row.bytes.size()) {
                    size_t zero = row.bytes.find('\0', at);
                    if (zero == std::string::npos) zero = row.bytes.size();
                    row.fields.push_back(row.bytes.substr(at, zero - at));
                    at = zero + 1;
                }
            }
            rows.push_back(row);
        }
    }
    return true;
}

// One change of the CSLD section: its log-record row with the key rows
// before it and the column rows after it.
struct Change {
    std::vector<std::string> record;
    std::map<std::string, std::string> keys;
    std::map<std::string, std::pair<std::string, std::string>> columns;  // before, after
    const std::string& Op() const { return record.at(4); }
    std::string Spid() const { return record.at(9); }
    bool Aborted() const { return record.at(22) == "1"; }
};

std::vector<Change> Changes(const std::vector<Row>& rows, std::vector<std::string>& abortedXacts) {
    std::vector<Change> out;
    std::map<std::string, std::string> keys;
    for (const Row& r : rows) {
        if (r.type == 3 && r.fields.size() >= 2) keys[r.fields[0]] = r.fields[1];
        if (r.type == 1) {
            out.push_back(Change{r.fields, keys, {}});
            keys.clear();
        }
        if (r.type == 2 && r.fields.size() >= 3 && !out.empty())
            out.back().columns[r.fields[0]] = {r.fields[1], r.fields[2]};
        if (r.type == 12 && !r.fields.empty()) abortedXacts.push_back(r.fields[0]);
    }
    return out;
}

class CollectionRunTest : public ::testing::Test {
protected:
    // The live image's script.
    virtual std::string ImageScript() const { return kImageScript; }
    void SetUp() override {
        SqlStandin::Image::BuildOptions options;
        options.outputDir = server.Machine().root() + "/image";
        std::string err;
        ASSERT_TRUE(SqlStandin::Image::BuildLiveImage(ImageScript(), options, manifest, err)) << err;
        std::string logins;
        for (const char* login : {kWorker, kTrustee})
            logins += std::string("login ") + login + " " + kLoginPassword + " master\n";
        ASSERT_TRUE(server.Start(logins + "description " + manifest.descriptionPath + "\n")) << server.Error();
        pool = server.Machine().root() + "/pool";
        share = server.Machine().root() + "/share";
        queue = server.Machine().root() + "/queue";
        std::filesystem::create_directories(pool);
        std::filesystem::create_directories(share);
        for (const std::string& v :
             {std::string("(N'AgentMachine', N'TESTHOST')"), std::string("(N'DataFileShare', N'") + share + "')"})
            ASSERT_TRUE(server.Exec("insert into corvane..corvAuditCollectConfigVars values " + v));
        ASSERT_TRUE(server.Exec("insert into corvane..corvAuditCollectDatabases (databasename, databaselogbackuppool, "
                                "backupppid, globalrepositoryname, auditon, mode) values (N'Sales', N'" +
                                pool + "', 0, N'R:1', '1', 'basetable')"));
        for (const char* table : {"dbo.Accounts", "dbo.Notes"})
            ASSERT_TRUE(server.Exec(std::string("insert into corvane..corvAuditCollectTables (databaseid, tablename, "
                                                "logicalkey) values (1, N'") +
                                    table + "', N'id')"));
        ASSERT_TRUE(server.Exec(std::string("insert into corvane..corvAuditCollectTrustedUsers values (1, N'") +
                                kTrustee + "')"));
        ASSERT_TRUE(server.Exec(std::string("insert into corvane..corvAuditCollectTrustedApps values (1, N'") +
                                kTrustedApp + "')"));
        // The site's logins are users of Sales that read and write its tables.
        ASSERT_TRUE(server.Exec("use Sales")) << server.Error();
        for (const char* login : {kWorker, kTrustee})
            for (const std::string& sql : {std::string("exec sp_grantdbaccess N'") + login + "'",
                                           std::string("grant select, insert, update, delete on Accounts to ") + login,
                                           std::string("grant select, insert, update, delete on Notes to ") + login})
                ASSERT_TRUE(server.Exec(sql)) << server.Error();
        ASSERT_TRUE(server.Exec("use master")) << server.Error();
        // The collection agent's entry for the server.
        WriteAgentServerEntry(kTestServer, "sa", kAdminPassword);
    }

    std::unique_ptr<DB> Login(const char* login, const char* application) {
        auto db = std::make_unique<DB>(kTestServer, "Sales", login, kLoginPassword, application);
        EXPECT_TRUE(db->isObjectReady()) << login << ": " << db->GetSTMTError();
        return db;
    }
    static void Run(DB& db, const std::string& sql) {
        std::string error;
        EXPECT_TRUE(RunSql(db, sql, nullptr, &error)) << sql << ": " << error;
    }
    static std::string Spid(DB& db) {
        std::vector<std::vector<std::string>> rows;
        RunSql(db, "select @@spid", &rows);
        return rows.empty() ? "" : rows[0][0];
    }
    // The login event the server components' alerts trace writes for a
    // session, at its login time.
    void LoginEvent(const std::string& spid, const char* login, const char* application) {
        const std::string time = server.Scalar("select login_time from master..sysprocesses where spid = " + spid);
        ASSERT_TRUE(server.Exec("insert into corvane..corvAuditCollectEventData (eventtime, eventclass, alerttypeid, "
                                "starttime, spid, clienthostname, applicationname, sqlsecurityloginname) values ('" +
                                time + "', 14, 1001, '" + time + "', " + spid + ", N'TESTHOST', N'" + application +
                                "', N'" + login + "')"));
    }
    // An audit data file of the trace packager with SELECT rows of the
    // sessions given, listed as complete for the database.
    void WriteDataFile(const std::string& name, const std::vector<std::pair<uint32_t, std::string>>& selects,
                       bool damaged = false) {
        ICvPushFile* raw = nullptr;
        ASSERT_TRUE(_AllocationCvPFInterface(&raw) && raw);
        ASSERT_TRUE(raw->OpenFile((share + "/" + name).c_str(), 1));
        ASSERT_TRUE(raw->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, "TESTHOST", "Sales", "R:1"));
        ASSERT_TRUE(raw->CreateSection("CSSE"));
        for (const auto& [spid, text] : selects) {
            std::string row(25, '\0');
            std::memcpy(&row[0], &spid, 4);
            SYSTEMTIME when{};
            GetLocalTime(&when);
            std::memcpy(&row[4], &when, sizeof when);
            uint32_t length = damaged ? 100000 : (uint32_t)text.size();
            std::memcpy(&row[21], &length, 4);
            row += text;
            uint32_t count = 1, id = 42;
            row.append(reinterpret_cast<char*>(&count), 4).append(reinterpret_cast<char*>(&id), 4);
            selectRows.push_back(row);
            ASSERT_TRUE(raw->WriteRowToSection(reinterpret_cast<const unsigned char*>(row.data()), 13,
                                               (DWORD)row.size()));
        }
        ASSERT_TRUE(raw->CloseSection());
        ASSERT_TRUE(raw->CloseFile());
        raw->Release();
        ASSERT_TRUE(server.Exec("insert into corvane..corvAuditCollectDataFiles (filename, dbid, status) values (N'" +
                                name + "', 1, 1)"));
    }
    TaskRun Collect() {
        return RunCvExport({kTestServer, "corvane", kTestServer, "SQL Server", queue, "67108864", ""},
                           server.Machine().root() + "/cvexport.err");
    }
    std::vector<std::string> PushFiles() {
        std::vector<std::string> files;
        if (std::filesystem::exists(queue))
            for (const auto& e : std::filesystem::directory_iterator(queue))
                if (e.path().extension() == ".tmp") files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        return files;
    }

    AuditedServer server;
    SqlStandin::Image::ImageManifest manifest;  // the image's log backup is not in the pool unless a test puts it there
    std::string pool, share, queue;
    std::vector<std::string> selectRows;
};

TEST_F(CollectionRunTest, TheAgentFormCollectsEachUntrustedChangeIntoAPushFile) {
    auto worker = Login(kWorker, "Order Entry");
    auto trustee = Login(kTrustee, "Order Entry");
    auto disguised = Login(kWorker, kTrustedApp);
    ASSERT_TRUE(worker && trustee && disguised);
    const std::string workerSpid = Spid(*worker), trusteeSpid = Spid(*trustee), disguisedSpid = Spid(*disguised);
    LoginEvent(workerSpid, kWorker, "Order Entry");
    LoginEvent(trusteeSpid, kTrustee, "Order Entry");
    LoginEvent(disguisedSpid, kWorker, kTrustedApp);
    Run(*worker, "insert Accounts values (1, 'Ann', 100)");
    Run(*worker, "update Accounts set balance = 150 where id = 1");
    Run(*worker, "update Accounts set balance = 175 where id = 1");
    Run(*worker, "insert Notes values (1, 'short')");
    Run(*worker, "update Notes set memo = '" + std::string(150, 'm') + "' where id = 1");
    Run(*worker, "delete Accounts where id = 2");
    Run(*worker, "begin tran");
    Run(*worker, "update Accounts set balance = 0 where id = 1");
    Run(*worker, "rollback tran");
    Run(*trustee, "insert Accounts values (10, 'Trusted', 1)");
    Run(*disguised, "insert Accounts values (20, 'Disguised', 2)");
    // Open across the first run, rolled back before the second (the
    // stand-in locks the table it changes until then).
    auto pending = Login(kWorker, "Order Entry");
    ASSERT_TRUE(pending);
    const std::string pendingSpid = Spid(*pending);
    LoginEvent(pendingSpid, kWorker, "Order Entry");
    Run(*pending, "begin tran");
    Run(*pending, "insert Notes values (5, 'Pending')");
    Run(*worker, "checkpoint");
    ASSERT_TRUE(server.Exec("insert into corvane..corvAuditCollectEventData (eventtime, eventclass, alerttypeid, "
                            "starttime, spid, clienthostname, applicationname, sqlsecurityloginname) values "
                            "('2026-12-15 08:00:00', 14, 1001, '2026-12-15 08:00:00', 77, N'WS9', N'isql', N'old')"));
    ASSERT_TRUE(server.Exec("insert into corvane..corvAuditCollectEventData (eventtime, eventclass, alerttypeid, "
                            "eventsubclass, textdata, spid, databaseid, databasename, objectid, objecttype, "
                            "objectname, objectowner) values ('2026-12-15 08:30:00', 46, 4001, 1, N'create table t "
                            "(a int)', 77, 1, N'Sales', 99, 8277, N't', N'dbo')"));
    WriteDataFile("Vantrel-1-1.vad", {{(uint32_t)std::stoi(workerSpid), "select * from Accounts"},
                                      {(uint32_t)std::stoi(trusteeSpid), "select * from Notes"}});

    TaskRun run = Collect();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> files = PushFiles();
    ASSERT_EQ(files.size(), 1u) << run.err;
    Sections s;
    std::string why;
    ASSERT_TRUE(ReadPushFile(files[0], s, why)) << why;

    std::vector<std::string> aborted;
    std::vector<Change> changes = Changes(s["CSLD"], aborted);
    for (const Change& c : changes) {
        EXPECT_NE(c.Spid(), trusteeSpid) << "a trusted login's change was collected";
        EXPECT_NE(c.Spid(), disguisedSpid) << "a change under a trusted application was collected";
    }
    auto find = [&](const std::string& op, const std::string& key, const std::string& column,
                    const std::string& before, const std::string& after, const std::string* spid = nullptr) {
        int found = 0;
        for (const Change& c : changes)
            if (!c.Aborted() && c.Op() == op && c.keys.count("id") && c.keys.at("id") == key &&
                c.columns.count(column) && c.columns.at(column) == std::make_pair(before, after)) {
                ++found;
                EXPECT_EQ(c.Spid(), spid ? *spid : workerSpid);
                EXPECT_EQ(c.record.at(0).substr(0, 4), "2026") << "the change's own time";
            }
        return found;
    };
    struct Expected {
        const char* name;
        const char* op;
        const char* key;
        const char* column;
        std::string before, after;
    } expected[] = {
        {"insert", "INSERT", "1", "owner", "", "Ann"},
        {"first update of a row", "UPDATE", "1", "balance", "100", "150"},
        {"second update of the row", "UPDATE", "1", "balance", "150", "175"},
        {"heap insert", "INSERT", "1", "memo", "", "short"},
        {"heap row moved by its update", "UPDATE", "1", "memo", "short", std::string(150, 'm')},
        {"delete of a row from before the log", "DELETE", "2", "owner", "Seed", ""},
    };
    for (const Expected& e : expected) EXPECT_EQ(find(e.op, e.key, e.column, e.before, e.after), 1) << e.name;
    for (const Change& c : changes)
        if (c.Aborted()) {
            EXPECT_TRUE(c.keys.empty() && c.columns.empty()) << "a rolled-back change carries no values";
            EXPECT_EQ(c.Spid(), workerSpid);
        }

    // The sessions: the logins of the window; a first window begins in
    // 1900, so no session was open before it.
    int logins = 0;
    for (const Row& r : s["CSLI"]) {
        EXPECT_EQ(r.type, 4u);
        EXPECT_EQ(r.fields.size(), 9u) << "a login without an end time keeps its nine fields";
        if (r.type == 4 && r.fields.size() == 9 && r.fields[0].empty() &&
            ((r.fields[2] == "77" && r.fields[3] == "old") || (r.fields[2] == workerSpid && r.fields[3] == kWorker)))
            ++logins;
    }
    EXPECT_GE(logins, 2);
    std::vector<std::string> objects;
    for (const Row& r : s["CSSO"]) objects.push_back(r.fields.at(0) + " " + r.fields.at(2) + " " + r.fields.at(3));
    std::sort(objects.begin(), objects.end());
    EXPECT_EQ(objects, (std::vector<std::string>{"dbo.Accounts TABL 0", "dbo.Notes TABL 0"}));
    ASSERT_EQ(s["CSET"].size(), 1u);
    EXPECT_EQ(s["CSET"][0].fields.at(1), "4001");
    EXPECT_EQ(s["CSET"][0].fields.at(5), "create table t (a int)");
    // The trusted login's SELECT row is left out; the other is copied whole.
    ASSERT_EQ(s["CSSE"].size(), 1u);
    EXPECT_EQ(s["CSSE"][0].type, 13u);
    EXPECT_EQ(s["CSSE"][0].bytes, selectRows[0]);

    EXPECT_EQ(server.Scalar("select status from corvane..corvAuditCollectHistory"), "1");
    EXPECT_NE(server.Scalar("select endlogsequenceid from corvane..corvAuditCollectHistory"), "NULL");
    EXPECT_EQ(server.Scalar("select count(*) from corvane..corvAuditCollectDataFiles"), "0");
    EXPECT_FALSE(std::filesystem::exists(share + "/Vantrel-1-1.vad"));
    EXPECT_NE(run.err.find("is not collected only because its application name"), std::string::npos) << run.err;

    // Not yet rolled back: collected with its values.
    EXPECT_EQ(find("INSERT", "5", "memo", "", "Pending", &pendingSpid), 1);
    EXPECT_TRUE(aborted.empty());

    // A second run collects only what changed after the first one's stop
    // point; the transaction begun before its range and rolled back within
    // it is listed once among the aborted transactions.
    Run(*pending, "rollback tran");
    Run(*worker, "update Accounts set balance = 200 where id = 1");
    Run(*worker, "checkpoint");
    std::filesystem::remove(files[0]);
    run = Collect();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    files = PushFiles();
    ASSERT_EQ(files.size(), 1u);
    Sections second;
    ASSERT_TRUE(ReadPushFile(files[0], second, why)) << why;
    aborted.clear();
    changes = Changes(second["CSLD"], aborted);
    EXPECT_EQ(find("UPDATE", "1", "balance", "175", "200"), 1);
    std::string pendingXact;
    for (const Change& c : changes) {
        if (!c.Aborted()) {
            EXPECT_EQ(c.Op(), "UPDATE") << "only the new change";
        } else {
            EXPECT_TRUE(c.keys.empty() && c.columns.empty());
            pendingXact = c.record.at(3);
        }
    }
    EXPECT_FALSE(pendingXact.empty()) << "the rollback's compensation is read";
    EXPECT_EQ(aborted, std::vector<std::string>{pendingXact});
    EXPECT_TRUE(second["CSET"].empty()) << "the event lies before the window";
    // The sessions open since before this window, system processes left out.
    bool openWorker = false;
    for (const Row& r : second["CSLI"]) {
        ASSERT_EQ(r.type, 15u);
        EXPECT_GE(std::stoi(r.fields.at(2)), 50);
        if (r.fields.at(2) == workerSpid) {
            openWorker = true;
            EXPECT_EQ(r.fields[0], "") << "an open session has no end time";
            EXPECT_EQ(r.fields[3], kWorker);
            EXPECT_EQ(r.fields[4], "Order Entry");
        }
    }
    EXPECT_TRUE(openWorker);
    EXPECT_EQ(server.Scalar("select count(*) from corvane..corvAuditCollectHistory where status = 1"), "2");
}

}  // namespace

namespace {

// Ways a collection run goes, each on a fresh server: what the run is given,
// then its exit code, the history row and what is left in the queue and the
// backup pool.
struct RunCase {
    const char* name;
    void (*arrange)(CollectionRunTest& t);
    int exitCode;
    const char* status;  // of the history row
    const char* detail;  // beginning of its detailed status; "" for none
    size_t pushFiles;
    int backupsLeft;    // log backups in the pool after the run
    int backupsMoved;   // in the post-processing directory (none: a failed run moves nothing)
    const char* script;  // the live image's script; null for the common one
};

// The common image with a log of small VLFs, so that a few statements
// carry the log past its first VLFs and a log backup leaves them inactive.
const std::string kSmallVlfImageScript = [] {
    std::string script = kImageScript;
    const std::string vlfs = "vlf size=64KB count=4";
    script.replace(script.find(vlfs), vlfs.size(), "vlf size=8704 count=8");
    return script;
}();

class CollectionRunCases : public CollectionRunTest, public ::testing::WithParamInterface<RunCase> {
protected:
    std::string ImageScript() const override {
        return GetParam().script ? GetParam().script : CollectionRunTest::ImageScript();
    }

public:
    AuditedServer& Server() { return server; }
    const std::string& Share() { return share; }
    const std::string& Pool() { return pool; }
    void DataFile(const std::string& name, bool damaged) {
        if (damaged) {
            std::ofstream(share + "/" + name) << "not an audit data file";
            ASSERT_TRUE(server.Exec("insert into corvane..corvAuditCollectDataFiles (filename, dbid, status) values "
                                    "(N'" + name + "', 1, 1)"));
        } else {
            WriteDataFile(name, {{51, "select 1"}});
        }
    }
    // The image's log backup in the pool, and what becomes of it after a
    // successful collection (1 moved, 2 deleted).
    void BackUp(int action) {
        ASSERT_EQ(manifest.backups.size(), 1u);
        std::filesystem::copy_file(manifest.backups[0].path, pool + "/Sales_1.trn");
        ASSERT_TRUE(server.Exec("update corvane..corvAuditCollectDatabases set backupppid = " + std::to_string(action) +
                                ", backupppdirectory = N'" + pool + "-done'"));
    }
    // Changes whose log the log backups alone then hold: an insert, then
    // enough rows in one transaction to carry the log into later VLFs, a
    // checkpoint and a log backup into the pool, which truncates the log
    // (leaves its VLFs before the checkpoint's inactive) as SQL Server's
    // does. The image's own log backup is in the pool too; after a
    // successful run both are moved (action 1) or deleted (action 2).
    void ChangesOnlyInLogBackups(int action) {
        BackUp(action);
        auto worker = Login(kWorker, "Order Entry");
        ASSERT_TRUE(worker);
        LoginEvent(Spid(*worker), kWorker, "Order Entry");
        Run(*worker, "insert Accounts values (1, 'Ann', 100)");
        Run(*worker, "begin tran");
        for (int i = 0; i < 60; ++i)
            Run(*worker, "insert Notes values (" + std::to_string(100 + i) + ", '" + std::string(190, 'f') + "')");
        Run(*worker, "commit tran");
        Run(*worker, "checkpoint");
        ASSERT_TRUE(server.Exec("backup log Sales to disk = N'" + pool + "/Sales_2.trn'"));
    }
};

int FilesIn(const std::string& directory) {
    int n = 0;
    if (std::filesystem::exists(directory))
        for (const auto& e : std::filesystem::directory_iterator(directory)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

TEST_P(CollectionRunCases, EndsAsItShould) {
    const RunCase& c = GetParam();
    c.arrange(*this);
    if (HasFatalFailure()) return;
    TaskRun run = Collect();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(server.Scalar("select status from corvane..corvAuditCollectHistory"), c.status) << run.err;
    const std::string detail = server.Scalar("select detailedstatus from corvane..corvAuditCollectHistory");
    if (*c.detail) {
        EXPECT_EQ(detail.rfind(c.detail, 0), 0u) << detail;
    } else {
        EXPECT_EQ(detail, "NULL");
    }
    std::vector<std::string> files = PushFiles();
    ASSERT_EQ(files.size(), c.pushFiles) << run.err;
    EXPECT_EQ(FilesIn(pool), c.backupsLeft) << run.err;
    EXPECT_EQ(FilesIn(pool + "-done"), c.backupsMoved);
    if (files.empty()) return;
    Sections s;
    std::string why;
    ASSERT_TRUE(ReadPushFile(files[0], s, why)) << why;
    if (std::string(c.name) == "NoAuditedTable") {
        EXPECT_TRUE(s["CSLD"].empty());
        EXPECT_TRUE(s["CSSO"].empty());
    }
    if (std::string(c.name).rfind("LogBackups", 0) == 0) {
        // The first change's log is no longer online: it came from a backup.
        std::vector<std::string> aborted;
        int ann = 0, notes = 0;
        for (const Change& change : Changes(s["CSLD"], aborted)) {
            if (change.Aborted() || change.Op() != "INSERT") continue;
            if (change.columns.count("owner") && change.columns.at("owner").second == "Ann") ++ann;
            if (change.columns.count("memo") && change.columns.at("memo").second == std::string(190, 'f')) ++notes;
        }
        EXPECT_EQ(ann, 1) << "the insert the log backups alone hold was not collected";
        EXPECT_EQ(notes, 60);
    }
}

const RunCase kRunCases[] = {
    {"DamagedAuditDataFile",
     [](CollectionRunTest& t) {
         auto& c = static_cast<CollectionRunCases&>(t);
         c.BackUp(1);
         c.DataFile("Vantrel-9-9.vad", true);
     },
     2, "2", "Select data collection failed, Audited server=(local), Database=Sales", 0, 1, 0, nullptr},
    {"NoAuditedTable",
     [](CollectionRunTest& t) {
         ASSERT_TRUE(static_cast<CollectionRunCases&>(t).Server().Exec("delete corvane..corvAuditCollectTables"));
     },
     0, "1", "", 1, 0, 0, nullptr},
    {"LogBackupsMovedAfterTheRun",
     [](CollectionRunTest& t) { static_cast<CollectionRunCases&>(t).ChangesOnlyInLogBackups(1); }, 0, "1", "", 1, 0, 2,
     kSmallVlfImageScript.c_str()},
    {"LogBackupsDeletedAfterTheRun",
     [](CollectionRunTest& t) { static_cast<CollectionRunCases&>(t).ChangesOnlyInLogBackups(2); }, 0, "1", "", 1, 0, 0,
     kSmallVlfImageScript.c_str()},
};

INSTANTIATE_TEST_SUITE_P(Runs, CollectionRunCases, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
