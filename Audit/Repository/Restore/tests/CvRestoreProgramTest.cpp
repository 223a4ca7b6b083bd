// cvrestore as a process on a simulated machine SRV with a stand-in
// instance I: its exit codes and usage, the missing-files question against
// an agent of the test's own, and a list and a restore through a running
// cvrepagt that imports the archived files into the ghost repository.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ByteIo.h"
#include "CommandCOMMProtocol.h"
#include "Des.h"
#include "EventLog.h"
#include "FakeRepositoryAgent.h"
#include "PushFileImportSupport.h"
#include "RepositoryAgentConfig.h"
#include "RepositoryAgentTestSupport.h"
#include "Win32/RegistryKey.h"

// The children are spawned with this environment as it stands at that moment, so a variable must
// be set before Start or RunRestore to reach them.
extern char** environ;

namespace {

using Win32::RegistryKey;

const std::string kRestore = std::string(VANTREL_BIN_DIR) + "/cvrestore";
const std::string kAgent = std::string(VANTREL_BIN_DIR) + "/cvrepagt";
const char* kServer = "SRV\\I";
// The limit handed to WaitUntil. The waits for imports use three times this value.
constexpr int kGenerous = 180000;

// A program run with its standard input from a pipe (or closed at once)
// and its standard output and error into a file.
class Program {
public:
    // Stops and reaps a child that is still running, for instance when a failed assertion leaves
    // the test early. After Wait the pid is -1 and nothing is signalled.
    ~Program() { Terminate(); }
    // The first argument must be the program's full path, because posix_spawn does not search
    // PATH. The input is written right after the spawn; with keepInput the pipe then stays open
    // for later calls of Send, otherwise the child sees end of file after it.
    bool Start(const std::vector<std::string>& arguments, const std::string& input = "", bool keepInput = false) {
        int in[2];
        // Close-on-exec keeps the write end out of the child. If the child held a copy of it, its
        // own standard input would never reach end of file.
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        m_outPath = m_dir / "out";
        int out = ::open(m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The descriptors made by dup2 do not carry the close-on-exec flag, so these three survive
        // into the program while the originals are closed there.
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        // Output and error share one open file and thus one file offset, so neither stream
        // overwrites the other.
        posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
        std::vector<char*> argv;
        // The pointers refer to the caller's strings, which need to live just until posix_spawn
        // returns; the child has its own copy by then.
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // posix_spawn returns the error number itself, so success is 0 and a failure is not a
        // negative value.
        int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out);
        // The parent keeps the write end alone; the read end now belongs to the child.
        m_input = in[1];
        if (rc != 0) {
            // The pid is unspecified after a failed spawn, and -1 keeps Wait and Terminate from
            // acting on it.
            m_pid = -1;
            return false;
        }
        Send(input);
        if (!keepInput) CloseInput();
        return true;
    }
    void Send(const std::string& text) {
        // The negation uses the result of write, which silences the unused-result warning that a
        // plain cast to void leaves standing in GCC. A short or failed write is not reported.
        if (m_input >= 0 && !text.empty()) (void)!::write(m_input, text.data(), text.size());
    }
    // Closing the pipe is how the child learns that no more input comes. Setting -1 makes a second
    // call, such as the one in Wait, do nothing.
    void CloseInput() {
        if (m_input >= 0) ::close(m_input);
        m_input = -1;
    }
    // Closes the input first, since a child that reads until end of file would otherwise never
    // exit. Returns the exit code, or -1 when no child is running or a signal ended it; a second
    // call therefore gives -1.
    int Wait() {
        CloseInput();
        if (m_pid < 0) return -1;
        int status = 0;
        // A signal delivered to the test process can interrupt waitpid, in which case the child
        // has not been reaped yet and the call is repeated.
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Gives 0 just when the program handles SIGTERM and exits by itself with 0. A program killed
    // by the signal gives -1, as does one that is not running.
    int Terminate() {
        if (m_pid < 0) return -1;
        kill(m_pid, SIGTERM);
        return Wait();
    }
    // Can be called while the child still runs and then returns what it has written so far, which
    // the failure messages of the agent test rely on.
    std::string Output() const { return ReadWholeFile(m_outPath); }

private:
    // The destructor's body ends the child before the members are destroyed, so the directory
    // outlasts the program that writes into it.
    TempDir m_dir;
    std::string m_outPath;
    // Negative when there is no child to wait for, be it before Start, after a failed spawn or
    // after Wait.
    pid_t m_pid = -1;
    int m_input = -1;
};

// The exit code is -1 when the program could not be started or was ended by a signal, so it cannot
// be mistaken for one of the program's own codes. The output holds both streams together.
struct Result {
    int exit;
    std::string output;
};

// Runs cvrestore to its end and blocks until then. The path goes in front as argv[0], so the
// options passed here start with the first real switch. Without an input the child's standard
// input is at end of file at once.
Result RunRestore(const std::vector<std::string>& options, const std::string& input = "") {
    std::vector<std::string> arguments = {kRestore};
    arguments.insert(arguments.end(), options.begin(), options.end());
    Program program;
    if (!program.Start(arguments, input)) return {-1, "cannot start " + kRestore};
    int exit = program.Wait();
    return {exit, program.Output()};
}

// Encodes a bare header. The length is whatever the caller states for the bytes that follow; a
// plain acknowledgement uses 0.
std::string Header(uint32_t command, uint32_t length) {
    char bytes[kCommandHeaderSize];
    EncodeCommandHeader(bytes, command, length);
    return std::string(bytes, sizeof bytes);
}

// Builds the agent's answer to a list request. For two files it is a header with length 4, the
// count 2, and then twice a fixed-size record with the presence flag and the name's length,
// followed directly by the name without a terminator.
std::string ListReply(const std::vector<std::pair<bool, std::string>>& files) {
    char count[4];
    ByteIo::PutU32(count, static_cast<uint32_t>(files.size()));
    // The stated length covers the four bytes of the count, not the records and names after it.
    std::string reply = Header(CMD_ACK, 4) + std::string(count, 4);
    for (const auto& [present, name] : files) {
        char record[kArchiveFileRecordSize];
        EncodeArchiveFileRecord(record, present, static_cast<uint32_t>(name.size()));
        reply += std::string(record, sizeof record) + name;
    }
    return reply;
}

// Gives the time with three digits of milliseconds, for example 2004-01-05 10:00:00.000.
std::string TimeText(const SYSTEMTIME& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

// One archived push file of the source repository: a login and logout,
// one schema object and `count` deletes of one key each, all within the
// hour from `from`.
bool WriteArchivedFile(const std::string& path, const SYSTEMTIME& from, int firstXact, int count) {
    // The hour is raised without a carry into the next day, so the start must lie before 23:00.
    // The tests start at 10:00.
    SYSTEMTIME to = from;
    to.wHour = static_cast<WORD>(from.wHour + 1);
    SYSTEMTIME inside = from;
    // Just the minutes are replaced, so with a start on the full hour the order is login at :00,
    // deletes at :10, logout at :30 and the end of the file an hour after the start.
    inside.wMinute = 10;
    SYSTEMTIME later = from;
    later.wMinute = 30;
    PushFileTesting::Rowset log;
    // Row i gets transaction firstXact + i, written in hexadecimal, while the key stays decimal.
    // With firstXact 101 and count 2 the keys are 101 and 102, the transactions 0001:00000065 and
    // 0001:00000066, and the first sequence number has 16 + 101 = 117, thus
    // 00000001:00000075:0002. Files of one repository need ranges that do not overlap.
    for (int i = 0; i < count; ++i) {
        char xid[32], lsn[40];
        std::snprintf(xid, sizeof xid, "0001:%08x", firstXact + i);
        std::snprintf(lsn, sizeof lsn, "00000001:%08x:0002", 16 + firstXact + i);
        // The key part goes in ahead of the log record of the same delete.
        log.push_back({ImportRow::kKeyPart, TextRow({"id", std::to_string(firstXact + i)})});
        log.push_back({ImportRow::kLogRecord, PushFileTesting::LogRow(TimeText(inside), xid, "DELETE", "1001", "dbo",
                                                                      "51", "0001.00000010.0002", lsn)});
    }
    // The values 51 and 1001 used here are the same as in the delete rows above; they tie the
    // deletes to alice's session and to dbo.orders, so they have to be changed together.
    PushFileTesting::Sections sections = {
        {"CSLI",
         {{ImportRow::kLogin, PushFileTesting::SessionRowText("", TimeText(from), 51, "alice")},
          {ImportRow::kLogout, PushFileTesting::SessionRowText(TimeText(later), TimeText(from), 51, "alice")}}},
        {"CSSO", {{ImportRow::kSchemaObject, TextRow({"dbo.orders", "1001", "TABL", "0"})}}},
        {"CSLD", log}};
    // The repository name must equal the one that Environment registers in the configuration
    // database.
    return PushFileTesting::WritePushFile(path, sections, "SRV\\I:db1", "AUDITED\\INST1", "sales", from, to);
}

// The machine SRV: its stand-in instance I with the configuration database
// and the source repository SRV\I:db1, the repository agent's settings, and
// the installation directory with the scripts cvrestore runs.
class Environment {
public:
    // Built by the first test that asks for it and shared by the rest of the process. Rows, tables
    // and event log records of earlier tests therefore stay, which is why most restores use a
    // destination database of their own.
    static Environment& Get() {
        static Environment environment;
        return environment;
    }
    // Empty when the setup succeeded, otherwise the first thing that failed. A constructor cannot
    // use the fatal assertions of GoogleTest, so the fixture's SetUp checks this text instead.
    const std::string& Error() const { return m_error; }
    std::string Machine() const { return m_dir / "machine"; }
    std::string Archive() const { return m_dir / "archive"; }
    std::string Dir() const { return m_dir.path(); }
    // Opens a new connection per call, by default to the configuration database. The caller has to
    // check whether it is ready.
    std::unique_ptr<DB> Connect(const char* database = "corvane") {
        return std::make_unique<DB>(kServer, database, "sa", "secret", nullptr);
    }

private:
    // The environment variables are set while the members are initialised, so they are in place
    // before the instance starts, the registry is written or a child is spawned.
    Environment()
        : m_root("VANTREL_MACHINE_ROOT", m_dir / "machine"), m_name("VANTREL_MACHINE_NAME", "SRV"),
          m_keyFile("VANTREL_KEY_FILE", m_dir / "keys") {
        UseProjectOdbcIni();
        std::filesystem::create_directories(Machine());
        std::filesystem::create_directories(Archive());
        std::filesystem::create_directories(m_dir / "install");
        SqlStandin::Testing::WriteFile(m_dir / "init.txt",
                                       "name I\nversion 8\nlogin sa secret\ndatabase corvane\ndatabase restored\n"
                                       "database ghosta\ndatabase ghostl\ndatabase broken\ndatabase preset\ndatabase both\n");
        if (!m_server.Start(m_dir / "inst", Machine(), m_dir / "init.txt")) {
            m_error = m_server.Error();
            return;
        }
        // Both driver settings have to come before the first connection below.
        DB::SetOdbcDriver("SQL Server");
        ODBC::Connection::SetDefaultSqlServerOdbcDriver("SQL Server");
        auto config = Connect();
        if (!config->isObjectReady()) {
            m_error = std::string("connect: ") + config->GetSTMTError();
            return;
        }
        // The script runs on the configuration database ahead of the insert into its repository
        // table further down.
        m_error = RepAgentTesting::RunScript(*config, RepAgentTesting::kScriptPath);
        if (!m_error.empty()) return;
        m_source = std::make_unique<RepositoryDatabase>("db1", kServer);
        if (!m_source->failedBatches.empty()) {
            m_error = m_source->failedBatches[0];
            return;
        }
        // The source's row has status 1 and lasttid 0 and names the archive directory. A ghost
        // made by cvrestore is told apart by status 4 and a lasttid of 99999999999.
        m_error = RepAgentTesting::Exec(*config, "insert into corvAuditRepRepositories (repositoryname, databasename, "
                                                 "status, retainvalue, archivedir, version, lasttid) values "
                                                 "('SRV\\I:db1', 'db1', 1, 0, '" +
                                                     Archive() + "', '2.3.1005.175.0', 0)");
        if (!m_error.empty()) return;
        // cvrestore finds both scripts through the InstallDirectory setting: the first makes a
        // ghost's tables, the second takes them back after a failure. The first is a copy of the
        // project's own repository script.
        std::filesystem::copy_file(VANTREL_REPOSITORY_SCRIPT, m_dir / "install/viewrows.sql");
        SqlStandin::Testing::WriteFile(m_dir / "install/viewrowsundo.sql", "drop table corvtransactions\nGO\n");
        WriteSettings();
    }

    void WriteSettings() {
        // The key file must exist before the login and the password are encrypted below. It lies
        // at the path in VANTREL_KEY_FILE, so the spawned programs work with the same keys.
        CreateDesKeyFile(m_dir / "keys");
        DesKeys keys = ReadDesKeyFile(m_dir / "keys");
        RegistryKey product;
        product.Create(RegistryKey(HKEY_LOCAL_MACHINE), CAuditRepositoryAgentConfig::kProductKey,
                       REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
        product.SetString("InstallDirectory", (m_dir / "install").c_str());
        RegistryKey agent;
        agent.Create(RegistryKey(HKEY_LOCAL_MACHINE), CAuditRepositoryAgentConfig::kAgentKey, REG_OPTION_NON_VOLATILE,
                     KEY_ALL_ACCESS);
        agent.SetDWord("TCPIPListenerPort", 0);
        // Port 0 leaves the choice to the system, so runs do not collide on a fixed number.
        // CommandPort learns the actual port from the event log.
        agent.SetDWord("TCPIPCommandPort", 0);
        // inet_addr returns the address in network byte order, and that is how it is stored.
        agent.SetDWord("TCPIPCommandIP", inet_addr("127.0.0.1"));
        agent.SetDWord("diagnostic", 0);
        RegistryKey servers;
        servers.Create(agent, u"RepositoryServers", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
        RegistryKey key;
        key.Create(servers, u"SRV/I", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
        key.SetString("ServerPlatform", "SQL Server");
        key.SetString("ConfigurationDB", "corvane");
        // The login and the password are encrypted with different keys. The login goes into Data2
        // and the password into Data1; swapping either the key or the value name would break the
        // agent's login.
        std::string l = DesEncrypt("sa", &keys.login), p = DesEncrypt("secret", &keys.password);
        key.SetValue("Data2", REG_BINARY, l.data(), static_cast<DWORD>(l.size()));
        key.SetValue("Data1", REG_BINARY, p.data(), static_cast<DWORD>(p.size()));
    }

    // Declared first because the initialisers of the variables below use it. Members are destroyed
    // in reverse order, so the source database and the instance go before the variables and the
    // directory they depend on.
    TempDir m_dir;
    ScopedEnv m_root;
    ScopedEnv m_name;
    ScopedEnv m_keyFile;
    SqlStandin::Testing::StandinProcess m_server;
    std::unique_ptr<RepositoryDatabase> m_source;
    std::string m_error;
};

// The port of the command server that came up after `startsBefore` others,
// from the machine's event log.
unsigned short CommandPort(size_t startsBefore) {
    unsigned short port = 0;
    // Reads the whole log anew on every attempt until a port turns up. On a timeout the port is
    // still 0, which the caller takes as failure.
    WaitUntil(
        [&] {
            std::vector<Platform::EventLog::Record> records;
            Platform::EventLog::ReadAll(Environment::Get().Machine(), records);
            std::regex pattern("Command server listening on 127\\.0\\.0\\.1 port ([0-9]+)");
            size_t seen = 0;
            for (const auto& record : records) {
                std::string text;
                for (const std::string& s : record.strings) text += s;
                std::smatch match;
                // The counter rises on matching records alone. With startsBefore 2 the first two
                // matches are passed over and the third supplies the port, so a port of an agent
                // that has already ended is not returned.
                if (std::regex_search(text, match, pattern) && ++seen > startsBefore)
                    port = static_cast<unsigned short>(std::stoi(match[1]));
            }
            return port != 0;
        },
        kGenerous);
    return port;
}

// Has to be called before the agent is started, since its result tells CommandPort how many
// records to skip in the log that the tests share.
size_t CommandServerStarts() {
    std::vector<Platform::EventLog::Record> records;
    Platform::EventLog::ReadAll(Environment::Get().Machine(), records);
    size_t n = 0;
    for (const auto& record : records) {
        std::string text;
        for (const std::string& s : record.strings) text += s;
        // The comparison adds 1 for a record with the text and 0 for another.
        n += text.find("Command server listening on") != std::string::npos;
    }
    return n;
}

// The start is given as a date and the end with a time, so both forms are parsed. The range holds
// the January files and leaves out the one of 10 February.
const std::vector<std::string> kSource = {"/SrcRepServer", "SRV\\I", "/SrcRepDB", "db1", "/StartTime", "2004-01-01",
                                          "/EndTime", "2004-02-01 00:00:00"};

// Puts the modes first, then the source options, then the destination. Options({"/List"}) gives
// nine arguments, the mode and four switches with their values.
std::vector<std::string> Options(std::vector<std::string> head, const std::vector<std::string>& tail = {}) {
    head.insert(head.end(), kSource.begin(), kSource.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Compared literally with the program's output, so a change to the usage text has to be made here
// as well.
const char* kUsage =
    "Usage: cvrestore.exe [/List|/Restore] [/SrcRepServer repSrv] [/SrcRepDB repdb] [/StartTime startTime] [/EndTime "
    "endTime] [/DestServer server] [/DestDB dbname] [/DestLogin login] [/DestPwd password]\n\n"
    "\t/List         - list archive files in associated time range\n"
    "\t/Restore      - restore repository from archive files\n\n"
    "If /Restore, all of the following switches are mandatory.\n"
    "If /List, all of the following switches except those starting with 'Dest'\nare mandatory.\n\n"
    "\t/SrcRepServer - the server that hosts the repository to restore\n"
    "\t/SrcRepDB     - the database that hosts the repository to restore\n"
    "\t/StartTime    - the start timestamp for the restoration timerange\n"
    "\t/EndTime      - the end timestamp for the restoration\n"
    "\t/DestServer   - the destination server to which data is restored\n"
    "\t/DestDB       - the destination database to which data is restored\n"
    "\t/DestLogin    - the login to the destination server\n"
    "\t/DestPwd      - the password to the destination server\n";

const char* kBanner =
    "/------------------------------------------------------------------------/\n"
    "/ Corvane Vantrel CvRestore: restore repository utility.                 /\n"
    "/                                                                        /\n"
    "/------------------------------------------------------------------------/\n";

class CvRestoreProgramTest : public ::testing::Test {
protected:
    // The first test to get here builds the environment. A failed assertion in SetUp keeps the
    // test's body from running, so the tests need not check the setup themselves.
    void SetUp() override { ASSERT_EQ(Environment::Get().Error(), ""); }
};

TEST_F(CvRestoreProgramTest, ListWithoutItsOptionsPrintsTheUsageAndExitsWithOne) {
    Result result = RunRestore({"/List"});
    EXPECT_EQ(result.exit, 1);
    // Searching backwards from position 0 can match at the very start alone, so this demands that
    // the output begins with the banner, the reason and the usage, in that order.
    EXPECT_EQ(result.output.rfind(std::string(kBanner) + "Missing the /SrcRepServer parameter\n" + kUsage, 0), 0u)
        << result.output;
}

TEST_F(CvRestoreProgramTest, AMissingInstallationDirectoryExitsWithOne) {
    RegistryKey product;
    product.Open(RegistryKey(HKEY_LOCAL_MACHINE), CAuditRepositoryAgentConfig::kProductKey, KEY_ALL_ACCESS);
    const std::string saved = product.QueryString("InstallDirectory", false);
    // The setting belongs to the shared machine. It is put back right after the run and before the
    // checks, so a failed check cannot leave it empty for later tests.
    product.SetString("InstallDirectory", "");
    Result result = RunRestore(Options({"/List"}));
    product.SetString("InstallDirectory", saved.c_str());
    EXPECT_EQ(result.exit, 1);
    EXPECT_NE(result.output.find("Cannot read the Vantrel installation directory from the registry on this machine\n"),
              std::string::npos)
        << result.output;
}

TEST_F(CvRestoreProgramTest, AnAgentThatIsNotThereIsAFailure) {
    unsigned short port;
    {
        // The listener obtains a port and gives it up at the end of the block, which leaves a
        // number on which nothing is expected to answer.
        RawListener closed;
        port = closed.port();
    }
    ScopedEnv portVariable("VANTREL_REPAGENT_COMMAND_PORT", std::to_string(port));
    Result result = RunRestore(Options({"/List"}));
    EXPECT_EQ(result.exit, 2);
    EXPECT_NE(result.output.find("Error: Failed to connect to repository agent on host 'SRV' and port '" +
                                 std::to_string(port) + "'\n"),
              std::string::npos)
        << result.output;
}

// Files are missing: "A" ends after the list request, with the ghost made
// and nothing sent to restore; "L" lists the missing names and ends the
// same way.
TEST_F(CvRestoreProgramTest, AbortAtTheMissingFilesQuestionSendsNoRestore) {
    struct Case {
        // The second answer is a small letter with more text behind it, so it shows that the case
        // and the rest of the line do not matter.
        const char* answer;
        const char* database;
        bool listsMissing;
    };
    for (const Case& c : {Case{"A\n", "ghosta", false}, Case{"l and more\n", "ghostl", true}}) {
        // One file is present and two are missing, which gives the 2 in the question. A single
        // reply is prepared because the run must end after the list request.
        FakeRepositoryAgent agent({ListReply({{true, "kept.tmp"}, {false, "gone-1.tmp"}, {false, "gone-2.tmp"}})});
        Result result = RunRestore(Options({"/Restore"}, {"/DestServer", kServer, "/DestDB", c.database, "/DestLogin", "sa",
                                                          "/DestPwd", "secret"}),
                                   c.answer);
        EXPECT_EQ(result.exit, 3) << result.output;
        EXPECT_NE(result.output.find("\nThere are 2 files not present in the archive directory that are needed for "
                                     "restoration\nType C to continue, A to abort, or L to list the missing files: "),
                  std::string::npos)
            << result.output;
        // Compares two truth values: the names must be printed for the answer L and must be absent
        // for A.
        EXPECT_EQ(result.output.find("\tgone-1.tmp\n\tgone-2.tmp\n") != std::string::npos, c.listsMissing)
            << result.output;
        EXPECT_EQ(result.output.find("Restoring 1 archived"), std::string::npos) << result.output;
        // Fatal, because the next line reads the first request.
        ASSERT_EQ(agent.Requests().size(), 1u);
        EXPECT_EQ(DecodeCommandHeader(agent.Requests()[0].data()).command, CMD_LIST_ARCHIVE_FILES);
        EXPECT_FALSE(agent.AnotherConnectionWaits()) << "a restore request was sent";

        auto config = Environment::Get().Connect();
        // The abort leaves the new ghost registered. The expected text is the row's columns joined
        // by bars, with the version that cvrestore gives to a ghost and not that of the source.
        EXPECT_EQ(Rows(*config, std::string("select status, version, lasttid, retainvalue from corvAuditRepRepositories "
                                            "where repositoryname = 'SRV\\I:") +
                                    c.database + "'"),
                  std::vector<std::string>{"4|2.3.1005.134.0|99999999999|0"});
        auto ghost = Environment::Get().Connect(c.database);
        EXPECT_EQ(Scalar(*ghost, "select count(*) from corvtransactions"), "0") << "the ghost's tables are made";
    }
}

// The installation directory of this machine, another one for the life of
// the object.
class InstallDirectory {
public:
    // Remembers the old value before it writes the new one. The key stays open so that the
    // destructor can write the old value back, also when an assertion ends the test early.
    explicit InstallDirectory(const std::string& directory) {
        m_product.Open(RegistryKey(HKEY_LOCAL_MACHINE), CAuditRepositoryAgentConfig::kProductKey, KEY_ALL_ACCESS);
        m_saved = m_product.QueryString("InstallDirectory", false);
        m_product.SetString("InstallDirectory", directory.c_str());
    }
    ~InstallDirectory() { m_product.SetString("InstallDirectory", m_saved.c_str()); }

private:
    RegistryKey m_product;
    std::string m_saved;
};

// The repository script fails half way: the undo script runs and the row
// goes again, and nothing is asked of the agent.
TEST_F(CvRestoreProgramTest, AGhostWhoseTablesCannotBeMadeIsUndoneAndUnregistered) {
    const std::string broken = Environment::Get().Dir() + "/broken-install";
    std::filesystem::create_directories(broken);
    // The first batch makes the table and the second fails on a missing one, so there is something
    // for the undo script to remove.
    SqlStandin::Testing::WriteFile(broken + "/viewrows.sql",
                                   "create table corvtransactions (ACTIVITYID bigint)\nGO\nselect * from nosuchtable\nGO\n");
    SqlStandin::Testing::WriteFile(broken + "/viewrowsundo.sql", "drop table corvtransactions\nGO\n");
    InstallDirectory install(broken);
    // Has no replies to give, as cvrestore must fail before it connects; the last check looks for
    // a connection that came in regardless.
    FakeRepositoryAgent agent({});
    Result result = RunRestore(Options({"/Restore"}, {"/DestServer", kServer, "/DestDB", "broken", "/DestLogin", "sa",
                                                      "/DestPwd", "secret"}));
    EXPECT_EQ(result.exit, 2) << result.output;
    EXPECT_NE(result.output.find("ERROR: Failed to create ghost repository!!\n"), std::string::npos) << result.output;
    auto config = Environment::Get().Connect();
    EXPECT_EQ(Scalar(*config, "select count(*) from corvAuditRepRepositories where repositoryname = 'SRV\\I:broken'"),
              "0");
    auto db = Environment::Get().Connect("broken");
    // The first batch had made this table, so its absence shows that the undo script ran.
    EXPECT_EQ(Scalar(*db, "select count(*) from sysobjects where name = 'corvtransactions'"), "0");
    EXPECT_FALSE(agent.AnotherConnectionWaits());
}

// A destination already registered is used as it is: its row and its
// tables are not touched.
TEST_F(CvRestoreProgramTest, ARegisteredDestinationIsUsedAsItIs) {
    auto config = Environment::Get().Connect();
    // The values differ from those of a ghost row, so the later comparison would notice if
    // cvrestore wrote its own over them.
    ASSERT_EQ(RepAgentTesting::Exec(*config, "insert into corvAuditRepRepositories (repositoryname, databasename, "
                                             "status, retainvalue, archivedir, version, lasttid) values "
                                             "('SRV\\I:preset', 'preset', 1, 30, '/a', '2.3.1005.175.0', 12)"),
              "");
    // The file is present, so no question is asked and the run needs no input. The two replies
    // answer the list request and the restore request.
    FakeRepositoryAgent agent({ListReply({{true, "one.tmp"}}), Header(CMD_ACK, 0)});
    Result result = RunRestore(Options({"/Restore"}, {"/DestServer", kServer, "/DestDB", "preset", "/DestLogin", "sa",
                                                      "/DestPwd", "secret"}));
    EXPECT_EQ(result.exit, 0) << result.output;
    EXPECT_NE(result.output.find("\t\t- All archived data files are present\n\t\t- Restoring 1 archived data files\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(Rows(*config, "select status, version, lasttid from corvAuditRepRepositories where repositoryname = "
                            "'SRV\\I:preset'"),
              std::vector<std::string>{"1|2.3.1005.175.0|12"});
    auto db = Environment::Get().Connect("preset");
    // The database starts without this table, which the repository script would have made. A count
    // of 0 thus shows that the script was not run.
    EXPECT_EQ(Scalar(*db, "select count(*) from sysobjects where name = 'corvtransactions'"), "0");
}

// Both modes: the list first, then the restore, which needs the
// destination too; the password given on the command line reaches the
// agent and a warning says where it could be seen.
TEST_F(CvRestoreProgramTest, ListAndRestoreTogetherListFirst) {
    EXPECT_EQ(RunRestore(Options({"/List", "/Restore"})).exit, 1) << "the restore needs its destination";
    // Three replies are needed, because /List fetches the list and the restore fetches it again
    // before it sends its own request.
    FakeRepositoryAgent agent({ListReply({{true, "one.tmp"}}), ListReply({{true, "one.tmp"}}), Header(CMD_ACK, 0)});
    // The modes stand in reverse order to show that the list still comes first. The password is
    // joined to its switch, the form without a space between them.
    Result result = RunRestore(Options({"/Restore", "/List"}, {"/DestServer", kServer, "/DestDB", "both", "/DestLogin",
                                                               "sa", "/DestPwdsecret"}));
    EXPECT_EQ(result.exit, 0) << result.output;
    EXPECT_LT(result.output.find("-- Listing archive files:"), result.output.find("-- Restoring archive files:"));
    EXPECT_NE(result.output.find("Warning: a password given with /DestPwd can be seen by other users"),
              std::string::npos);
    const std::vector<std::string>& requests = agent.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(DecodeCommandHeader(requests[0].data()).command, CMD_LIST_ARCHIVE_FILES);
    EXPECT_EQ(DecodeCommandHeader(requests[1].data()).command, CMD_LIST_ARCHIVE_FILES);
    EXPECT_EQ(DecodeCommandHeader(requests[2].data()).command, CMD_RESTORE_REPOSITORY);
    // The explicit length keeps the embedded zeros, at the first of which a plain C string would
    // end. It is 5 for the database, 1 for an empty field, 3 for the login and 7 for the password,
    // together 16.
    EXPECT_NE(requests[2].find(std::string("both\0\0sa\0secret\0", 16)), std::string::npos);
}

TEST_F(CvRestoreProgramTest, APromptWithoutATerminalIsRefused) {
    // RunRestore gives the child a pipe as standard input, so /Prompt finds no terminal.
    Result result = RunRestore(Options({"/Restore"}, {"/DestServer", kServer, "/DestDB", "ghosta", "/DestLogin", "sa",
                                                      "/Prompt"}));
    EXPECT_EQ(result.exit, 1) << result.output;
    EXPECT_NE(result.output.find("Cannot read the password: standard input is not a terminal\n"), std::string::npos)
        << result.output;
}

// /Prompt on a terminal: the password is asked for with the echo off, and
// it is what the restore request carries.
TEST_F(CvRestoreProgramTest, APromptOnATerminalReadsThePasswordWithoutEcho) {
    // The test holds the master side and plays the user at the keyboard. O_NOCTTY keeps the
    // terminal from becoming the controlling terminal of the test process.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    // With the file present there is no question about missing files, so the password is the one
    // thing read from the terminal.
    FakeRepositoryAgent agent({ListReply({{true, "one.tmp"}}), Header(CMD_ACK, 0)});
    TempDir io;
    const std::string outPath = io / "out";
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, terminal, STDIN_FILENO);
    // The output goes to a file and not to the terminal, so whatever comes back from the master
    // side is echo.
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    std::vector<std::string> arguments = {kRestore};
    for (const std::string& o : Options({"/Restore"}, {"/DestServer", kServer, "/DestDB", "ghosta", "/DestLogin", "sa",
                                                        "/Prompt"}))
        arguments.push_back(o);
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    // The answer goes in once the echo is off.
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The echo flag belongs to the terminal and not to a descriptor, so the change made by
            // the child is visible through the test's own one.
            termios now{};
            return tcgetattr(terminal, &now) == 0 && (now.c_lflag & ECHO) == 0;
        },
        kGenerous));
    ASSERT_EQ(::write(master, "secret\n", 7), 7);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string echoed;
    char buffer[256];
    // The child has ended, so everything echoed is already waiting. Polling with a timeout of 0
    // drains it and stops without blocking when nothing is left.
    for (pollfd entry{master, POLLIN, 0}; poll(&entry, 1, 0) > 0;) {
        ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        echoed.append(buffer, static_cast<size_t>(got));
    }
    ::close(terminal);
    ::close(master);
    const std::string output = ReadWholeFile(outPath);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("Password: "), std::string::npos) << output;
    EXPECT_EQ(echoed.find("secret"), std::string::npos) << "the password was echoed";
    EXPECT_EQ(output.find("secret"), std::string::npos) << output;
    const std::vector<std::string>& requests = agent.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The length is 7 for the database, 1 for the empty field, 3 for the login and 7 for the
    // password, together 18.
    EXPECT_NE(requests[1].find(std::string("ghosta\0\0sa\0secret\0", 18)), std::string::npos);
}

// The show of the whole road: the source repository's files are imported
// by a running cvrepagt, listed with their flags, and restored into a
// ghost repository whose rows then equal the source's for the range.
TEST_F(CvRestoreProgramTest, ListAndRestoreThroughARunningAgent) {
    const std::string archive = Environment::Get().Archive();
    const std::string january5 = archive + "/january-05.tmp", january20 = archive + "/january-20.tmp",
                      february = archive + "/february-10.tmp", gone = archive + "/january-25-gone.tmp";
    // The three files hold 3, 2 and 4 deletes with separate transaction numbers. The range covers
    // the first two, so 5 of the 9 rows belong in the ghost.
    ASSERT_TRUE(WriteArchivedFile(january5, Time(2004, 1, 5, 10, 0, 0), 1, 3));
    ASSERT_TRUE(WriteArchivedFile(january20, Time(2004, 1, 20, 10, 0, 0), 101, 2));
    ASSERT_TRUE(WriteArchivedFile(february, Time(2004, 2, 10, 10, 0, 0), 201, 4));

    const size_t startsBefore = CommandServerStarts();
    Program agent;
    // The input stays open because the import commands are sent later, after the command server
    // has come up.
    ASSERT_TRUE(agent.Start({kAgent, "-ns"}, "", true));
    const unsigned short port = CommandPort(startsBefore);
    ASSERT_NE(port, 0) << agent.Output();
    ScopedEnv portVariable("VANTREL_REPAGENT_COMMAND_PORT", std::to_string(port));
    // The agent reads these lines from its standard input, one import command for each file.
    agent.Send("i " + january5 + "\ni " + january20 + "\ni " + february + "\n");

    auto config = Environment::Get().Connect();
    const std::string sourceId =
        Scalar(*config, "select repositoryid from corvAuditRepRepositories where repositoryname = 'SRV\\I:db1'");
    // Waits for three rows with status 7, one for each file. This has to be finished before the
    // row below is added, which has the same status and would be counted too.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Scalar(*config, "select count(*) from corvAuditRepHistory where status = 7 and repositoryid = " +
                                       sourceId) == "3";
        },
        kGenerous * 3))
        << agent.Output();
    // A file that the archive folder no longer holds.
    ASSERT_EQ(RepAgentTesting::Exec(*config, "insert into corvAuditRepHistory (repositoryid, importstarttime, "
                                             "importendtime, datastarttime, dataendtime, status, pushfilename) values (" +
                                                 sourceId + ", getdate(), getdate(), {ts '2004-01-25 10:00:00'}, "
                                                            "{ts '2004-01-25 11:00:00'}, 7, '" + gone + "')"),
              "");

    Result listed = RunRestore(Options({"/List"}));
    EXPECT_EQ(listed.exit, 0) << listed.output;
    EXPECT_NE(listed.output.find("-- Listing archive files:\n\tRepository  = SRV\\I:db1\n\ttimerange = 2004-01-01 "
                                 "00:00:00.000 to 2004-02-01 00:00:00.000\n\n-- Files present in the archive ----\n\t" +
                                 january5 + "\n\t" + january20 + "\n-- Files not present in the archive ----\n\t" +
                                 gone + "\n"),
              std::string::npos)
        << listed.output;
    EXPECT_EQ(listed.output.find("february"), std::string::npos) << listed.output;

    // Neither /DestPwd nor /Prompt is given in the restore below, so the password has to come from
    // this variable.
    ScopedEnv password("CVRESTORE_DESTPWD", "secret");
    // Three files lie in the range and one is missing. The answer C goes on with the remaining
    // two.
    Result restored = RunRestore(Options({"/Restore"}, {"/DestServer", kServer, "/DestDB", "restored", "/DestLogin", "sa"}),
                                 "C\n");
    EXPECT_EQ(restored.exit, 0) << restored.output;
    EXPECT_NE(restored.output.find("\t\t- Creating ghost repository\n\t\t- Checking archive file list\n\nThere are 1 "
                                   "files not present"),
              std::string::npos)
        << restored.output;
    EXPECT_NE(restored.output.find("\t\t- Restoring 2 archived data files\n\t\t- RESTORATION IN PROGRESS."),
              std::string::npos)
        << restored.output;

    const std::string ghostId =
        Scalar(*config, "select repositoryid from corvAuditRepRepositories where repositoryname = 'SRV\\I:restored'");
    EXPECT_EQ(Rows(*config, "select status, version from corvAuditRepRepositories where repositoryid = " + ghostId),
              std::vector<std::string>{"4|2.3.1005.134.0"});
    // The exit code of cvrestore is not taken as the end of the imports; the test waits until the
    // ghost has a finished history row for both files.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Scalar(*config, "select count(*) from corvAuditRepHistory where status = 7 and repositoryid = " +
                                       ghostId) == "2";
        },
        kGenerous * 3))
        << Rows(*config, "select repositoryid, status, detailedstatus, pushfilename from corvAuditRepHistory").size();
    // Checks that the agent ends by itself with 0 on SIGTERM, and stops it before the rows are
    // compared.
    EXPECT_EQ(agent.Terminate(), 0) << agent.Output();

    // The upper bound is excluded. Sorting by the transaction numbers, which differ for every
    // delete, gives both databases the same order, so the rows can be compared by position.
    const std::string projection =
        "select t.TIME, t.SEQNUM1, t.SEQNUM2, t.SEQNUM3, t.TRANSID1, t.TRANSID2, t.TRANSID3, t.ABORTED_OP, t.FAILED "
        "from corvtransactions t where t.TIME >= {ts '2004-01-01 00:00:00'} and t.TIME < {ts '2004-02-01 00:00:00'} "
        "order by t.TRANSID1, t.TRANSID2, t.TRANSID3";
    auto source = Environment::Get().Connect("db1");
    auto ghost = Environment::Get().Connect("restored");
    std::vector<std::string> sourceRows = Rows(*source, projection), ghostRows = Rows(*ghost, projection);
    EXPECT_EQ(sourceRows.size(), 5u);
    EXPECT_EQ(ghostRows, sourceRows);
    // Counted without the time condition, so a row from the February file would show up here
    // although the comparison above would miss it.
    EXPECT_EQ(Scalar(*ghost, "select count(*) from corvtransactions"), "5") << "nothing outside the range";
    // All 3 + 2 + 4 deletes are still in the source, so the restore took nothing away from it.
    EXPECT_EQ(Scalar(*source, "select count(*) from corvtransactions"), "9");
}

}  // namespace
