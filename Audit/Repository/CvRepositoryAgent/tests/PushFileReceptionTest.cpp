// Reception of push files by the repository manager over real CvFTP on
// 127.0.0.1: the manager starts from the agent's registry settings and a
// stand-in instance, files come from the push-file writer and are sent by
// the project's CvFTP client (from another process, or by hand-made
// packets for the refusals), and the history rows are read back from the
// configuration database.
#include <arpa/inet.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "CvFTP.h"
#include "CvFTPProtocol.h"
#include "ByteIo.h"
#include "ImportHistoryStatus.h"
#include "NetTestSupport.h"
#include "RepositoryAgentConfig.h"
#include "RepositoryMgr.h"
#include "RepositoryAgentTimings.h"
#include <thread>
#include "RepositoryMgrTestSupport.h"
#include "StringUtil.h"
#include "Win32Error.h"

extern char** environ;

using namespace MgrTesting;
using namespace CvFTPProtocol;

namespace {

std::string U16(uint16_t v) {
    std::string s(2, '\0');
    ByteIo::PutU16(s.data(), v);
    return s;
}

std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

// Runs the CvFTP client program: its exit status.
int SendFromAnotherProcess(const std::string& path, unsigned short port, const std::string& repository) {
    std::string program = VANTREL_BIN_DIR "/cvftp-peer";
    std::string portText = std::to_string(port);
    std::vector<char*> argv = {program.data(), const_cast<char*>("put"), const_cast<char*>(path.c_str()),
                               const_cast<char*>("127.0.0.1"), portText.data(),
                               const_cast<char*>(repository.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PushFileReceptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Environment::Get().Error(), "");
        std::filesystem::create_directories(Environment::Get().ArchiveDir());
        Environment::Get().WriteSettings(Senders());
        settings_ = std::make_unique<CAuditRepositoryAgentConfig>();
        ASSERT_EQ(manager_.Initialize(settings_.get()), 1);
        ASSERT_TRUE(manager_.FindRepositoryDesc(kRepo)) << "the repository was registered when its server answered";
        port_ = manager_.ListeningPort();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override { EXPECT_EQ(manager_.Shutdown(), 1); }
    virtual const char* Senders() { return nullptr; }

    // Sends with the client session in this process; 1 when the receiver
    // confirmed or already had the file, with its answer in `code`.
    int Send(const std::string& path, const std::string& repository, DWORD& code) {
        CvFTPSession session;
        session.Initialize(static_cast<unsigned short>(1));
        if (!session.Connect("127.0.0.1", port_)) return -1;
        int result = session.Put(path.c_str(), repository.c_str(), nullptr);
        code = session.GetLastError();
        return result;
    }

    std::string NewFile(const std::string& name, const Sections& sections, const std::string& destination = kRepo) {
        std::string path = outbox_ / name;
        EXPECT_TRUE(WriteFileFor(path, destination, sections));
        return path;
    }

    std::string FinalStatus(const std::string& name) {
        std::vector<std::string> rows;
        Eventually([&] {
            rows = Environment::Get().History(name);
            return !rows.empty() && rows.back().rfind("2|", 0) != 0;
        });
        return rows.empty() ? "<no row>" : rows.back();
    }

    TempDir outbox_;
    TempDir dir_;
    std::unique_ptr<CAuditRepositoryAgentConfig> settings_;
    CAuditRepositoryMgr manager_;
    unsigned short port_ = 0;
};

TEST_F(PushFileReceptionTest, AFileSentFromAnotherProcessIsArchivedImportedAndVerified) {
    std::string path = NewFile("AUDITED_INST1_sales_20260105100000.tmp", SmallFile(3));
    ASSERT_EQ(SendFromAnotherProcess(path, port_, kRepo), 0);
    EXPECT_EQ(FinalStatus("AUDITED_INST1_sales_20260105100000.tmp"),
              "7|Import verified: all 3 imported rows are accounted for.");
    EXPECT_TRUE(std::filesystem::exists(Environment::Get().ArchiveDir() + "/AUDITED_INST1_sales_20260105100000.tmp"));
    DB& repo = *Environment::Get().Repository().db;
    EXPECT_EQ(Scalar(repo, "select count(*) from corvtransactions t, corvdatabases d where t.DATABASEID = d.DATABASEID "
                           "and d.DATABASENAME = 'sales'"),
              "3");

    // Sent again: the receiver already has it, answers 183, which the
    // sender counts as delivered, and writes no second row.
    RawSocket socket;
    ASSERT_TRUE(socket.Connect(port_));
    socket.Send(U16(kOpWRQ) + "AUDITED_INST1_sales_20260105100000.tmp" + '\0' + kRepo + '\0');
    std::string got;
    ASSERT_TRUE(socket.ReadExact(4, got, 60000));
    EXPECT_EQ(got, U16(kOpERROR) + U16(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(SendFromAnotherProcess(path, port_, kRepo), 0);
    EXPECT_EQ(Environment::Get().History("AUDITED_INST1_sales_20260105100000.tmp").size(), 1u);
}

TEST_F(PushFileReceptionTest, WriteRequestsThatAreRefused) {
    const std::string archive = Environment::Get().ArchiveDir();
    const std::string outside = Environment::Get().Dir();
    struct Case {
        const char* what;
        std::string request;  // name, NUL, repository, NUL
        uint16_t code;
    } cases[] = {
        {"a parent directory", std::string("..\\x.tmp") + '\0' + kRepo + '\0', ERROR_INVALID_NAME},
        {"an absolute path", std::string("/etc/x") + '\0' + kRepo + '\0', ERROR_INVALID_NAME},
        {"a drive", std::string("C:x") + '\0' + kRepo + '\0', ERROR_INVALID_NAME},
        {"dots alone", std::string("..") + '\0' + kRepo + '\0', ERROR_INVALID_NAME},
        {"a reserved device name", std::string("con.tmp") + '\0' + kRepo + '\0', ERROR_INVALID_NAME},
        {"a control character", std::string("x\x01y.tmp") + '\0' + kRepo + '\0', ERROR_INVALID_NAME},
        {"a name that makes the archive path longer than 259 characters", std::string(250, 'n') + '\0' + kRepo + '\0',
         ERROR_FILENAME_EXCED_RANGE},
        {"a NUL inside the name: the rest is taken for the repository",
         std::string("x.tmp") + '\0' + "evil" + '\0' + kRepo + '\0', 0x01FB},
        {"an unregistered repository", std::string("x.tmp") + '\0' + "(local)\\REPO:nosuch" + '\0', 0x01FB},
    };
    std::set<std::string> before = Entries(archive), beforeOutside = Entries(outside);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawSocket socket;
        ASSERT_TRUE(socket.Connect(port_));
        socket.Send(U16(kOpWRQ) + c.request);
        std::string got;
        ASSERT_TRUE(socket.ReadExact(4, got, 60000));
        EXPECT_EQ(ByteIo::GetU16(got.data()), kOpERROR);
        if (c.code) EXPECT_EQ(ByteIo::GetU16(got.data() + 2), c.code);
        else EXPECT_NE(ByteIo::GetU16(got.data() + 2), 0);
    }
    EXPECT_EQ(Entries(archive), before) << "nothing was created in the archive";
    EXPECT_EQ(Entries(outside), beforeOutside) << "nothing was created beside it";
    EXPECT_FALSE(std::filesystem::exists("/etc/x.tmp"));
}

TEST_F(PushFileReceptionTest, AFileWhoseHeaderNamesAnotherRepositoryIsRefused) {
    std::string path = NewFile("misdirected.tmp", SmallFile(1), "(local)\\REPO:otherrepo");
    DWORD code = 0;
    EXPECT_EQ(Send(path, kRepo, code), 0);
    EXPECT_EQ(code, kErrorFunctionFailed);
    EXPECT_FALSE(std::filesystem::exists(Environment::Get().ArchiveDir() + "/misdirected.tmp"));
    EXPECT_TRUE(Environment::Get().History("misdirected.tmp").empty());
}

TEST_F(PushFileReceptionTest, AStaleArchiveFileWithoutHistoryIsReplaced) {
    const std::string stale = Environment::Get().ArchiveDir() + "/stale.tmp";
    std::ofstream(stale) << "left behind by a crash before its row was made";
    std::string path = NewFile("stale.tmp", SmallFile(2));
    DWORD code = 0;
    ASSERT_EQ(Send(path, kRepo, code), 1);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(FinalStatus("stale.tmp"), "7|Import verified: all 2 imported rows are accounted for.");
    EXPECT_EQ(ReadWholeFile(stale), ReadWholeFile(path)) << "the file received replaced the stale one";
}

TEST_F(PushFileReceptionTest, AServerOfflineAfterTheTransferDeletesTheFileAndAnswers1627) {
    RepAgentTimings().pollIntervalMs = 3600000;
    AutoRef<CSrvObj> server = manager_.FindServer(RepAgentTesting::kServer);
    ASSERT_TRUE(server);
    server->TakeOffline();
    std::string path = NewFile("offline.tmp", SmallFile(1));
    DWORD code = 0;
    EXPECT_EQ(Send(path, kRepo, code), 0);
    EXPECT_EQ(code, kErrorFunctionFailed);
    EXPECT_FALSE(std::filesystem::exists(Environment::Get().ArchiveDir() + "/offline.tmp"));
    EXPECT_TRUE(Environment::Get().History("offline.tmp").empty());
    RepAgentTimings().pollIntervalMs = 30000;
}

TEST_F(PushFileReceptionTest, ARepositoryOfAnotherSchemaVersionKeepsTheFileAndFailsItsRow) {
    std::string path = NewFile("oldschema.tmp", SmallFile(1), "(local)\\REPO:oldrepo");
    DWORD code = 0;
    EXPECT_EQ(Send(path, "(local)\\REPO:oldrepo", code), 1) << "the transfer succeeds";
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(FinalStatus("oldschema.tmp"),
              "3|Repository import failure. Repository version mismatch for repository (local)\\REPO:oldrepo.\n\n"
              "Please upgrade the repository from the Vantrel Management Console.");
    EXPECT_TRUE(std::filesystem::exists(Environment::Get().Dir() + "/oldarchive/oldschema.tmp"));
}

TEST_F(PushFileReceptionTest, SectionOutcomes) {
    struct Case {
        const char* name;
        Sections sections;
        const char* expected;
    } cases[] = {
        {"nosessions.tmp",
         {{"CSSO", {{ImportRow::kSchemaObject, TextRow({"dbo.orders", "1001", "TABL", "0"})}}}, {"CSLD", LogRecords(2)}},
         "7|Import verified: all 2 imported rows are accounted for."},
        {"nothing.tmp", {}, "7|Import verified: all 0 imported rows are accounted for."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = NewFile(c.name, c.sections);
        DWORD code = 0;
        ASSERT_EQ(Send(path, kRepo, code), 1);
        EXPECT_EQ(FinalStatus(c.name), c.expected);
    }
}

// A row longer than the reader's 64 KB buffer cannot be read: its section
// fails, the sections after it are still imported.
Rowset UnreadableRow(uint32_t type) { return {{type, std::string(70000, 'x')}}; }

TEST_F(PushFileReceptionTest, AFailedSectionGives8AndALostRowGives3) {
    struct Case {
        const char* name;
        const char* repository;
        Sections sections;
        const char* expected;
    } cases[] = {
        {"badselect.tmp", kRepo, {{"CSSO", {{ImportRow::kSchemaObject, TextRow({"dbo.orders", "1001", "TABL", "0"})}}},
                                  {"CSLD", LogRecords(2)}, {"CSSE", UnreadableRow(ImportRow::kSelect)}},
         "8|Import verified: all 2 imported rows are accounted for."},
        {"lostrow.tmp", "(local)\\REPO:countrepo",
         {{"CSSO", {{ImportRow::kSchemaObject, TextRow({"dbo.orders", "1001", "TABL", "0"})}}}, {"CSLD", LogRecords(4)}},
         "3|Row count mismatch: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = NewFile(c.name, c.sections, c.repository);
        DWORD code = 0;
        ASSERT_EQ(Send(path, c.repository, code), 1);
        EXPECT_EQ(FinalStatus(c.name).substr(0, std::strlen(c.expected)), c.expected);
    }
    const std::string lost = FinalStatus("lostrow.tmp");
    EXPECT_NE(lost.find(" rows out of 4 imported are accounted for."), std::string::npos) << lost;
    EXPECT_EQ(lost.find(": 4 rows out of 4"), std::string::npos) << lost;
}

// A session section that fails leaves its time range unrecorded, so the
// next import of that range imports its sessions.
TEST_F(PushFileReceptionTest, AFailedSessionSectionIsNotRecordedAsImported) {
    AutoRef<CRepository> repository = manager_.FindRepositoryDesc(kRepo);
    ASSERT_TRUE(repository);
    const size_t before = repository->SessionRangeCount();
    Sections failing = {{"CSLI", UnreadableRow(ImportRow::kLogin)},
                        {"CSSO", {{ImportRow::kSchemaObject, TextRow({"dbo.orders", "1001", "TABL", "0"})}}},
                        {"CSLD", LogRecords(1)}};
    std::string path = dir_ / "failedsessions.tmp";
    ASSERT_TRUE(WriteFileFor(path, kRepo, failing, "SESSIONS\\FAIL", "sales"));
    DWORD code = 0;
    ASSERT_EQ(Send(path, kRepo, code), 1);
    EXPECT_EQ(FinalStatus("failedsessions.tmp"), "8|Import verified: all 1 imported rows are accounted for.");
    EXPECT_EQ(repository->SessionRangeCount(), before) << "the failed range was not recorded";

    path = dir_ / "goodsessions.tmp";
    ASSERT_TRUE(WriteFileFor(path, kRepo, SmallFile(1), "SESSIONS\\FAIL", "sales"));
    ASSERT_EQ(Send(path, kRepo, code), 1);
    EXPECT_EQ(FinalStatus("goodsessions.tmp"), "7|Import verified: all 1 imported rows are accounted for.");
    EXPECT_EQ(repository->SessionRangeCount(), before + 1);
    DB& repo = *Environment::Get().Repository().db;
    EXPECT_EQ(Scalar(repo, "select count(*) from corvsessions s, corvservers v where s.SERVERID = v.SERVERID and "
                           "v.SERVERNAME = 'SESSIONS\\FAIL'"),
              "1")
        << "the sessions of the range came with the second import";
}

// A restore imports on its own thread through a repository object of its
// own, beside the pool's worker. Their id blocks interleave: the pool's
// import reaches past a block of the restore's, so counting the whole id
// window of the import would take the restore's rows for its own.
TEST_F(PushFileReceptionTest, ARestoreBesideThePoolWorkerVerifiesBoth) {
    AutoRef<CSrvObj> ghostServer = AutoRef<CSrvObj>::Adopt(
        new CGhostSrvObj(RepAgentTesting::kServer, "sa", "secret", "corvane", "SQL"));
    ASSERT_EQ(static_cast<CGhostSrvObj*>(ghostServer.get())->Initialize(), 1);
    CGhostRepository ghost(kRepo, 0, manager_.FindRepositoryDesc(kRepo)->GetRepId(), "", ghostServer.get(), 1);
    AutoRef<CRepository> destination(&ghost);
    auto restore = [&](const std::string& name, int rows) {
        std::string path = dir_ / name;
        EXPECT_TRUE(WriteFileFor(path, kRepo, {{"CSSO", {{ImportRow::kSchemaObject,
                                                         TextRow({"dbo.orders", "1001", "TABL", "0"})}}},
                                               {"CSLD", LogRecords(rows)}},
                                 "AUDITED\\INST1", "restored"));
        EXPECT_EQ(manager_.ImportPushFile(path.c_str(), ghostServer, destination), 1);
    };
    auto receive = [&](const std::string& name, int rows, const char* database) {
        std::string path = dir_ / name;
        EXPECT_TRUE(WriteFileFor(path, kRepo, {{"CSSO", {{ImportRow::kSchemaObject,
                                                         TextRow({"dbo.orders", "1001", "TABL", "0"})}}},
                                               {"CSLD", LogRecords(rows)}},
                                 "AUDITED\\INST1", database));
        DWORD code = 0;
        EXPECT_EQ(Send(path, kRepo, code), 1);
    };
    // The pool's object takes a block and has used most of it (the
    // counter moved on as a long-running agent's has), the restore's
    // object takes the next block, then the pool's import runs past the
    // end of its block into a third, while another restore runs beside it.
    receive("pool_first.tmp", 1, "pooled");
    EXPECT_EQ(FinalStatus("pool_first.tmp"), "7|Import verified: all 1 imported rows are accounted for.");
    AutoRef<CRepository> pooled = manager_.FindRepositoryDesc(kRepo);
    ULONGLONG current = 0;
    pooled->GetCurrentTid(current);
    pooled->SeedTid(current + CRepository::kWideBlock - 64);
    restore("restore_first.tmp", 3);
    EXPECT_EQ(FinalStatus("restore_first.tmp"), "7|Import verified: all 3 imported rows are accounted for.");
    std::thread beside([&] { restore("restore_beside.tmp", 40); });
    receive("pool_large.tmp", 100, "large");
    beside.join();
    EXPECT_EQ(FinalStatus("pool_large.tmp"), "7|Import verified: all 100 imported rows are accounted for.");
    EXPECT_EQ(FinalStatus("restore_beside.tmp"), "7|Import verified: all 40 imported rows are accounted for.");

    DB& repo = *Environment::Get().Repository().db;
    EXPECT_EQ(Scalar(repo, "select count(*) - count(distinct ACTIVITYID) from corvtransactions"), "0")
        << "no id is shared";
    // What counting the window would have found.
    const std::string window = Scalar(
        repo, "select count(*) from corvtransactions where ACTIVITYID >= (select min(t.ACTIVITYID) from "
              "corvtransactions t, corvdatabases d where t.DATABASEID = d.DATABASEID and d.DATABASENAME = 'large') "
              "and ACTIVITYID <= (select max(t.ACTIVITYID) from corvtransactions t, corvdatabases d where "
              "t.DATABASEID = d.DATABASEID and d.DATABASENAME = 'large')");
    EXPECT_GT(std::stoll(window), 100) << "the window of the large import holds the restore's rows too";
}

class ReceptionFromOtherSendersTest : public PushFileReceptionTest {
protected:
    const char* Senders() override { return "127.0.0.2, 127.0.0.3"; }
};

TEST_F(ReceptionFromOtherSendersTest, OnlyTheListedSendersMayConnect) {
    RawSocket stranger;
    ASSERT_TRUE(stranger.Connect(port_, "127.0.0.1"));
    stranger.Send(U16(kOpWRQ) + "x.tmp" + '\0' + kRepo + '\0');
    std::string got;
    EXPECT_TRUE(stranger.WaitClosed(got, 60000));
    EXPECT_TRUE(got.empty()) << "a sender not on the list gets no answer";

    RawSocket listed;
    ASSERT_TRUE(listed.Connect(port_, "127.0.0.2"));
    listed.Send(U16(kOpWRQ) + "x.tmp" + '\0' + "(local)\\REPO:nosuch" + '\0');
    ASSERT_TRUE(listed.ReadExact(4, got, 60000));
    EXPECT_EQ(ByteIo::GetU16(got.data()), kOpERROR);
    EXPECT_EQ(ByteIo::GetU16(got.data() + 2), 0x01FB);
}

TEST(TransferSenders, NamesAndAddresses) {
    std::vector<DWORD> got = ResolveTransferSenders("127.0.0.2; localhost,,  10.1.2.3");
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front(), inet_addr("127.0.0.2"));
    EXPECT_EQ(got.back(), inet_addr("10.1.2.3"));
    EXPECT_NE(std::find(got.begin(), got.end(), inet_addr("127.0.0.1")), got.end()) << "localhost resolves";
    EXPECT_TRUE(ResolveTransferSenders("no-such-host.invalid").empty());
}

TEST(ArchiveNames, TheNamesAReceiverAccepts) {
    struct Case {
        std::string name;
        bool accepted;
    } cases[] = {
        {"AUDITED_INST1_sales_20260105.tmp", true}, {"a.b.c", true},   {"", false},       {".", false},
        {"..", false},                              {"a..b", false},   {"..\\x", false},  {"a/b", false},
        {"C:x", false},                             {"con", false},    {"CON.tmp", false}, {"lpt1.log", false},
        {"com9", false},                            {"com0", true},    {"console", true}, {std::string(259, 'a'), true},
        {std::string(260, 'a'), false},             {std::string("a\0b", 3), false},       {"tab\there", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsAcceptableArchiveName(c.name.data(), c.name.size()), c.accepted) << c.name;
    EXPECT_EQ(ArchivePath("/var/archive", "f.tmp"), "/var/archive/f.tmp");
    EXPECT_EQ(ArchivePath("/var/archive/", "f.tmp"), "/var/archive/f.tmp");
    EXPECT_EQ(ArchivePath("D:\\archive", "f.tmp"), "D:\\archive\\f.tmp");
    EXPECT_EQ(ArchivePath("archive", "f.tmp"), "archive\\f.tmp");
}

TEST(EscapedNames, ControlCharactersOfOutsideTextsAreShownEscaped) {
    EXPECT_EQ(EscapeControlCharacters("a\r\nForged: line\x7f"), "a\\x0D\\x0AForged: line\\x7F");
    EXPECT_EQ(EscapeControlCharacters("plain \xc3\xa9"), "plain \xc3\xa9");
}

}  // namespace
