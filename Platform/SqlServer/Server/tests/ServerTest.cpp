// The server program across processes: started in a temporary instance
// folder with its own machine root, spoken to over its real sockets.
#include "Instance.h"
#include "Protocol.h"
#include "StandinProcess.h"
#include "WireClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <chrono>
#include <cstdlib>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace SqlStandin;
using namespace SqlStandin::Testing;

namespace {

const char* kSaPassword = "Sa-Pw-7f3a9";  // travels through env:, must never be logged
const char* kAppPassword = "App-Pw-42x";

std::string OsUser() {
    passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr ? pw->pw_name : "";
}

mode_t Mode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string DiagText(const std::vector<Wire::Diag>& diags) {
    std::string s;
    for (const auto& d : diags) s += "[" + d.sqlState + "/" + std::to_string(d.native) + "] " + d.message + "\n";
    return s;
}

std::string BatchText(const Wire::BatchReply& r) {
    std::string s = DiagText(r.diags);
    for (const auto& res : r.results) s += DiagText(res.diags);
    return s;
}

bool HasError(const Wire::BatchReply& r) {
    if (r.failed) return true;
    for (const auto& res : r.results)
        if (res.error) return true;
    return false;
}

// The single integer a "select count(*) ..." returns.
int64_t ScalarInt(const Wire::BatchReply& r) {
    for (const auto& res : r.results)
        if (res.hasRows && !res.rows.empty() && !res.rows[0].empty()) {
            const Wire::Value& v = res.rows[0][0];
            if (v.kind == Wire::ValueKind::Int) return v.i;
            if (v.kind == Wire::ValueKind::Text) return std::atoll(v.bytes.c_str());
        }
    return -1;
}

class SqlStandinServerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_tmp.Path().empty());
        ::setenv("STANDIN_TEST_SA_PASSWORD", kSaPassword, 1);
    }

    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "--- server log ---\n%s--- end ---\n", m_server.Log().c_str());
    }

    std::string Inst() const { return m_tmp.Path() + "/inst"; }
    std::string Root() const { return m_tmp.Path() + "/machine"; }

    // The instance every test starts from; `extra` lines are added.
    std::string WriteScript(const std::string& extra = "", bool osLogin = true) {
        std::string text = "name TESTINST\n"
                           "version 8\n"
                           "port 0\n"
                           "database appdb\n"
                           "login sa env:STANDIN_TEST_SA_PASSWORD\n"
                           "login app " + std::string(kAppPassword) + " appdb\n";
        if (osLogin) text += "login-os " + OsUser() + "\n";
        text += extra;
        std::string path = m_tmp.Path() + "/init.txt";
        EXPECT_TRUE(WriteFile(path, text));
        return path;
    }

    void StartServer(const std::string& extra = "", bool osLogin = true) {
        ASSERT_TRUE(m_server.Start(Inst(), Root(), WriteScript(extra, osLogin))) << m_server.Error();
    }

    std::map<std::string, std::string> Sa(const std::string& database = "") const {
        std::map<std::string, std::string> a = {{"UID", "sa"}, {"PWD", kSaPassword}, {"APP", "ServerTest"}};
        if (!database.empty()) a["DATABASE"] = database;
        return a;
    }

    // Connects over the Unix socket and logs in; fails the test otherwise.
    void Connect(WireClient& c, const std::map<std::string, std::string>& attrs, bool unixSocket = true) {
        ASSERT_TRUE(unixSocket ? c.ConnectUnix(m_server.SocketPath()) : c.ConnectTcp(m_server.Port()));
        Wire::LoginReply reply;
        ASSERT_TRUE(c.Login(attrs, reply));
        ASSERT_TRUE(reply.ok) << DiagText(reply.diags);
    }

    void Run(WireClient& c, const std::string& sql) {
        Wire::BatchReply r;
        ASSERT_TRUE(c.Exec(sql, r)) << sql;
        ASSERT_FALSE(HasError(r)) << sql << "\n" << BatchText(r);
    }

    int64_t Count(WireClient& c, const std::string& table) {
        Wire::BatchReply r;
        if (!c.Exec("select count(*) from " + table, r) || HasError(r)) return -1;
        return ScalarInt(r);
    }

    TempDir m_tmp;
    StandinProcess m_server;
};

TEST_F(SqlStandinServerProcess, PublishesItselfAndStopsCleanly) {
    StartServer();
    std::printf("start-up with instance creation: %.3f s\n", m_server.StartSeconds());
    EXPECT_EQ(m_server.SocketPath(), Inst() + "/sql.sock");
    EXPECT_GT(m_server.Port(), 0);
    EXPECT_EQ(Mode(Inst()), 0700u);
    EXPECT_EQ(Mode(m_server.SocketPath()) & 0777, 0600u);

    const std::string file = Wire::InstanceFilePath(Root(), "TESTINST");
    ASSERT_TRUE(Exists(file));
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(ReadFile(file), "socket=" + m_server.SocketPath() + "\nport=" + std::to_string(m_server.Port()) +
                                  "\npid=" + std::to_string(m_server.Pid()) + "\n");

    // Both transports answer, and each connection gets its own spid.
    WireClient a, b;
    ASSERT_TRUE(a.ConnectUnix(m_server.SocketPath()));
    ASSERT_TRUE(b.ConnectTcp(m_server.Port()));
    Wire::LoginReply ra, rb;
    ASSERT_TRUE(a.Login(Sa(), ra));
    ASSERT_TRUE(b.Login(Sa(), rb));
    ASSERT_TRUE(ra.ok && rb.ok) << DiagText(ra.diags) << DiagText(rb.diags);
    EXPECT_GE(ra.spid, 51);
    EXPECT_GE(rb.spid, 51);
    EXPECT_NE(ra.spid, rb.spid);
    EXPECT_EQ(ra.dbmsName, "Microsoft SQL Server");
    EXPECT_EQ(ra.dbmsVersion, "08.00.0194");
    EXPECT_EQ(ra.database, "master");

    // SIGTERM with connections open: a clean exit that takes its traces.
    int status = m_server.Stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(Exists(file));
    EXPECT_FALSE(Exists(Inst() + "/sql.sock"));
    EXPECT_TRUE(a.ServerClosed());
}

TEST_F(SqlStandinServerProcess, LoginsAreCheckedAsSqlServerDoes) {
    StartServer();
    const std::string os = OsUser();
    struct Case {
        const char* name;
        bool unixSocket;
        std::map<std::string, std::string> attrs;
        std::string osUserClaim;
        bool ok;
        int32_t native;
        const char* sqlState;
        std::string message;
        std::string database;  // expected after a successful login
        std::string user;
    };
    const std::vector<Case> cases = {
        {"sa over the Unix socket", true, Sa(), "", true, 0, "", "", "master", "sa"},
        {"sa over TCP", false, Sa(), "", true, 0, "", "", "master", "sa"},
        {"the login's default database", false, {{"UID", "app"}, {"PWD", kAppPassword}}, "", true, 0, "", "",
         "appdb", "app"},
        {"database named in any case", true, Sa("APPDB"), "", true, 0, "", "", "appdb", "sa"},
        {"wrong password", false, {{"UID", "sa"}, {"PWD", "wrong"}}, "", false, 18456, "28000",
         "Login failed for user 'sa'.", "", ""},
        {"empty password", true, {{"UID", "sa"}, {"PWD", ""}}, "", false, 18456, "28000",
         "Login failed for user 'sa'.", "", ""},
        {"unknown login", true, {{"UID", "nobody"}, {"PWD", "x"}}, "", false, 18456, "28000",
         "Login failed for user 'nobody'.", "", ""},
        {"Windows login by password", true, {{"UID", os}, {"PWD", ""}}, "", false, 18456, "28000",
         "Login failed for user '" + os + "'.", "", ""},
        {"a name that would forge a log line", true, {{"UID", "x\nforged: y"}, {"PWD", "x"}}, "", false, 18456,
         "28000", "Login failed for user 'x\nforged: y'.", "", ""},
        {"missing database", true, Sa("nosuchdb"), "", false, 4060, "42000",
         "Cannot open database requested in login 'nosuchdb'. Login fails.", "", ""},
        {"trusted over TCP", false, {{"TRUSTED_CONNECTION", "Yes"}}, os, false, 18452, "28000",
         "Login failed for user '(null)'. Reason: Not associated with a trusted SQL Server connection.", "", ""},
        {"trusted over the Unix socket", true, {{"TRUSTED_CONNECTION", "yes"}}, "", true, 0, "", "", "master", os},
        // The kernel's word on the peer counts, not the client's claim.
        {"trusted with a false claim", true, {{"TRUSTED_CONNECTION", "yes"}, {"UID", "sa"}}, "sa", true, 0, "", "",
         "master", os},
        {"trusted with a database", true, {{"TRUSTED_CONNECTION", "yes"}, {"DATABASE", "appdb"}}, "", true, 0, "",
         "", "appdb", os},
    };
    for (const Case& c : cases) {
        WireClient client;
        ASSERT_TRUE(c.unixSocket ? client.ConnectUnix(m_server.SocketPath()) : client.ConnectTcp(m_server.Port()))
            << c.name;
        Wire::LoginReply reply;
        ASSERT_TRUE(client.Login(c.attrs, reply, c.osUserClaim)) << c.name;
        EXPECT_EQ(reply.ok, c.ok) << c.name << "\n" << DiagText(reply.diags);
        if (c.ok) {
            EXPECT_EQ(reply.database, c.database) << c.name;
            EXPECT_EQ(reply.user, c.user) << c.name;
            ASSERT_FALSE(reply.diags.empty()) << c.name;
            EXPECT_EQ(reply.diags[0].native, 5701) << c.name;
            EXPECT_EQ(reply.diags[0].message, "Changed database context to '" + c.database + "'.") << c.name;
            for (const auto& d : reply.diags) EXPECT_LE(d.severity, 10) << c.name;
            // The session really is on that database.
            Wire::BatchReply r;
            ASSERT_TRUE(client.Exec("select 1", r)) << c.name;
            EXPECT_EQ(r.database, c.database) << c.name << BatchText(r);
        } else {
            ASSERT_EQ(reply.diags.size(), 1u) << c.name;
            EXPECT_EQ(reply.diags[0].native, c.native) << c.name;
            EXPECT_EQ(reply.diags[0].sqlState, c.sqlState) << c.name;
            EXPECT_EQ(reply.diags[0].message, c.message) << c.name;
            EXPECT_GT(reply.diags[0].severity, 10) << c.name;
            // A refused login ends the connection.
            EXPECT_TRUE(client.ServerClosed()) << c.name;
        }
    }
    // No password reached the log, neither right nor wrong ones.
    std::string log = m_server.Log();
    EXPECT_EQ(log.find(kSaPassword), std::string::npos);
    EXPECT_EQ(log.find(kAppPassword), std::string::npos);
    EXPECT_NE(log.find("login failed for user 'sa'"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nforged"), std::string::npos) << log;
    EXPECT_NE(log.find("login failed for user 'x?forged: y'"), std::string::npos) << log;
}

TEST_F(SqlStandinServerProcess, TrustedLoginNeedsAWindowsLoginForThePeer) {
    StartServer("", /*osLogin=*/false);
    WireClient c;
    ASSERT_TRUE(c.ConnectUnix(m_server.SocketPath()));
    Wire::LoginReply reply;
    ASSERT_TRUE(c.Login({{"TRUSTED_CONNECTION", "yes"}}, reply, "sa"));
    EXPECT_FALSE(reply.ok);
    ASSERT_EQ(reply.diags.size(), 1u);
    EXPECT_EQ(reply.diags[0].native, 18456);
    EXPECT_EQ(reply.diags[0].message, "Login failed for user '" + OsUser() + "'.");
}

TEST_F(SqlStandinServerProcess, MalformedTrafficEndsOnlyThatConnection) {
    StartServer();
    auto le32 = [](uint32_t v) {
        std::string s(4, '\0');
        for (int k = 0; k < 4; ++k) s[k] = static_cast<char>(v >> (8 * k));
        return s;
    };
    Wire::Encoder exec;
    Wire::Encode(exec, Wire::ExecRequest{});
    struct Case {
        const char* name;
        bool loginFirst;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"a request before the login", false, le32(1 + exec.Data().size()) + "\x02" + exec.Data()},
        {"a login frame with damaged fields", false, le32(4) + "\x01" "abc"},
        {"a frame longer than the limit", false, le32(Wire::kMaxFrame + 1) + "\x01"},
        {"a frame without a type", false, le32(0)},
        {"an unknown request type", true, le32(1) + "\x7f"},
        {"a request with trailing bytes", true, le32(2 + exec.Data().size()) + "\x02" + exec.Data() + "x"},
        {"a cancel with a payload", true, le32(2) + "\x07" "z"},
        {"a second login", true, le32(1) + "\x01"},
    };
    for (const Case& c : cases) {
        WireClient bad;
        if (c.loginFirst)
            Connect(bad, Sa());
        else
            ASSERT_TRUE(bad.ConnectUnix(m_server.SocketPath())) << c.name;
        ASSERT_EQ(::send(bad.Fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()))
            << c.name;
        EXPECT_TRUE(bad.ServerClosed()) << c.name;
        // The server goes on serving everyone else.
        WireClient good;
        Connect(good, Sa());
        Wire::BatchReply r;
        ASSERT_TRUE(good.Exec("select 1", r)) << c.name;
        EXPECT_FALSE(HasError(r)) << c.name << BatchText(r);
    }
}

// A parameter array is one request: every set runs and has its own reply,
// in order, and the request counts once against drop_after. An array
// message cut short, with bytes left over or with a forged count ends the
// connection like any malformed request.
TEST_F(SqlStandinServerProcess, ParameterArrayIsOneRequestWithAReplyPerSet) {
    StartServer("fault drop_after 3\n");
    WireClient c;
    Connect(c, Sa());
    Run(c, "create table arrayed (k int NOT NULL, v varchar(10) NULL) create unique index ix_arrayed on arrayed (k)");
    Wire::ArrayRequest array;
    array.sql = "insert into arrayed (k, v) values (?, ?)";
    array.paramCount = 2;
    for (int k : {1, 2, 1, 3}) {
        Wire::Param key, value;
        key.value.kind = Wire::ValueKind::Int;
        key.value.i = k;
        value.value.kind = Wire::ValueKind::Text;
        value.value.bytes = "v" + std::to_string(k);
        array.sets.push_back({key, value});
    }
    Wire::ArrayReply reply;
    ASSERT_TRUE(c.Call(Wire::MessageType::ExecArray, array, Wire::MessageType::ArrayReply, reply));
    ASSERT_EQ(reply.sets.size(), 4u);
    for (size_t k : {0u, 1u, 3u}) {
        EXPECT_FALSE(HasError(reply.sets[k])) << k << BatchText(reply.sets[k]);
        ASSERT_EQ(reply.sets[k].results.size(), 1u);
        EXPECT_EQ(reply.sets[k].results[0].rowCount, 1);
    }
    ASSERT_TRUE(HasError(reply.sets[2]));
    EXPECT_EQ(reply.sets[2].results.at(0).diags.at(0).native, 2601);
    EXPECT_EQ(Count(c, "arrayed"), 3);
    Wire::BatchReply r;
    EXPECT_FALSE(c.Exec("select 1", r)) << "the fourth request was answered";

    Wire::Encoder e;
    Wire::Encode(e, array);
    const std::string whole = e.Data();
    std::string forged = whole;
    const size_t sets = 4 + array.sql.size() + 4;
    forged.replace(sets, 4, std::string(4, '\xff'));
    for (const std::string& payload : {whole.substr(0, whole.size() - 1), whole + "x", forged}) {
        WireClient bad;
        Connect(bad, Sa());
        ASSERT_TRUE(Wire::SendFrame(bad.Fd(), Wire::MessageType::ExecArray, payload));
        EXPECT_TRUE(bad.ServerClosed());
    }
}

TEST_F(SqlStandinServerProcess, RefuseLoginsSwitchIsReadAtEachLogin) {
    StartServer("fault refuse_logins 1\n");
    WireClient c;
    ASSERT_TRUE(c.ConnectUnix(m_server.SocketPath()));
    Wire::LoginReply reply;
    ASSERT_TRUE(c.Login(Sa(), reply));
    EXPECT_FALSE(reply.ok);
    ASSERT_EQ(reply.diags.size(), 1u);
    EXPECT_EQ(reply.diags[0].native, 18456);
    EXPECT_EQ(reply.diags[0].message, "Login failed for user 'sa'.");

    // Turning the switch off in instance.conf takes effect without a restart.
    Catalog::InstanceConfig config;
    std::string err;
    ASSERT_TRUE(Catalog::LoadInstanceConfig(Inst(), config, err)) << err;
    EXPECT_TRUE(config.faultRefuseLogins);
    config.faultRefuseLogins = false;
    ASSERT_TRUE(Catalog::SaveInstanceConfig(Inst(), config, err)) << err;
    WireClient d;
    Connect(d, Sa());
}

TEST_F(SqlStandinServerProcess, DropAfterSwitchEndsTheConnectionAfterNRequests) {
    StartServer("fault drop_after 3\n");
    WireClient c;
    Connect(c, Sa());
    for (int k = 0; k < 3; ++k) {
        Wire::BatchReply r;
        ASSERT_TRUE(c.Exec("select 1", r)) << "request " << k + 1;
        EXPECT_FALSE(HasError(r)) << BatchText(r);
    }
    Wire::BatchReply r;
    EXPECT_FALSE(c.Exec("select 1", r)) << "the fourth request was answered";
    // Each connection counts its own requests.
    WireClient d;
    Connect(d, Sa());
    Wire::StatusReply s;
    EXPECT_TRUE(d.SetAutocommit(true, s));
    EXPECT_TRUE(d.Exec("select 1", r));
}

TEST_F(SqlStandinServerProcess, FailFamilySwitchFailsOnlyThatFamily) {
    StartServer();
    {
        WireClient c;
        Connect(c, Sa("appdb"));
        Run(c, "create table fam (id int)");
        Run(c, "insert into fam values (1)");
    }
    Catalog::InstanceConfig config;
    std::string err;
    ASSERT_TRUE(Catalog::LoadInstanceConfig(Inst(), config, err)) << err;
    config.faultFailFamilies = {"insert"};
    ASSERT_TRUE(Catalog::SaveInstanceConfig(Inst(), config, err)) << err;

    WireClient c;
    Connect(c, Sa("appdb"));
    Wire::BatchReply r;
    ASSERT_TRUE(c.Exec("insert into fam values (2)", r));
    EXPECT_TRUE(HasError(r)) << "an insert ran with fault.fail_family=insert";
    EXPECT_FALSE(BatchText(r).empty());
    EXPECT_EQ(Count(c, "fam"), 1);
}

TEST_F(SqlStandinServerProcess, ConcurrentWritersLoseNothing) {
    StartServer();
    {
        WireClient c;
        Connect(c, Sa("appdb"));
        Run(c, "create table shared (id int, writer int)");
    }
    constexpr int kWriters = 4;
    constexpr int kRows = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            WireClient c;
            Wire::LoginReply reply;
            if (!c.ConnectTcp(m_server.Port()) || !c.Login(Sa("appdb"), reply) || !reply.ok) {
                ++failures;
                return;
            }
            // Odd writers commit every ten rows, so the others wait for a
            // write lock that is held across several requests.
            const bool manual = w % 2 == 1;
            Wire::StatusReply s;
            if (manual && (!c.SetAutocommit(false, s) || !s.ok)) ++failures;
            for (int k = 0; k < kRows; ++k) {
                Wire::BatchReply r;
                std::string sql = "insert into shared values (" + std::to_string(w * kRows + k) + ", " +
                                  std::to_string(w) + ")";
                if (!c.Exec(sql, r) || HasError(r)) {
                    ++failures;
                    std::fprintf(stderr, "writer %d row %d: %s\n", w, k, BatchText(r).c_str());
                }
                if (manual && k % 10 == 9 && (!c.EndTran(true, s) || !s.ok)) {
                    ++failures;
                    std::fprintf(stderr, "writer %d commit at row %d: %s\n", w, k, DiagText(s.diags).c_str());
                }
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);

    WireClient c;
    Connect(c, Sa("appdb"));
    EXPECT_EQ(Count(c, "shared"), kWriters * kRows);
    Wire::BatchReply r;
    ASSERT_TRUE(c.Exec("select id from shared", r));
    ASSERT_FALSE(r.results.empty());
    std::set<int64_t> ids;
    for (const auto& row : r.results[0].rows)
        if (!row.empty()) ids.insert(row[0].kind == Wire::ValueKind::Int ? row[0].i : -1);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kWriters * kRows));
    EXPECT_EQ(*ids.begin(), 0);
    EXPECT_EQ(*ids.rbegin(), kWriters * kRows - 1);
}

TEST_F(SqlStandinServerProcess, KilledServerKeepsEveryCommittedRow) {
    StartServer();
    {
        WireClient c;
        Connect(c, Sa("appdb"));
        Run(c, "create table durable (id int)");
        for (int k = 0; k < 40; ++k) Run(c, "insert into durable values (" + std::to_string(k) + ")");
        // Committed by an explicit transaction, too.
        Wire::StatusReply s;
        ASSERT_TRUE(c.SetAutocommit(false, s));
        ASSERT_TRUE(s.ok) << DiagText(s.diags);
        Run(c, "insert into durable values (100)");
        ASSERT_TRUE(c.EndTran(true, s));
        ASSERT_TRUE(s.ok) << DiagText(s.diags);
        // And one left open when the server dies.
        Run(c, "insert into durable values (200)");
        m_server.Kill();
    }
    // The restart finds the old socket and instance file and replaces them.
    ASSERT_TRUE(m_server.Start(Inst(), Root())) << m_server.Error();
    std::printf("restart after kill -9: %.3f s\n", m_server.StartSeconds());
    WireClient c;
    Connect(c, Sa("appdb"));
    EXPECT_EQ(Count(c, "durable"), 41);
    EXPECT_EQ(Count(c, "durable where id = 100"), 1);
    EXPECT_EQ(Count(c, "durable where id = 200"), 0);
    EXPECT_EQ(ReadFile(Wire::InstanceFilePath(Root(), "TESTINST")).find("pid=" + std::to_string(m_server.Pid())) !=
                  std::string::npos,
              true);
}

TEST_F(SqlStandinServerProcess, SettingsOfTheScriptReachTheClient) {
    // A free port, given back before the server takes it.
    int port = 0;
    {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
        ::close(s);
    }
    StartServer("version 7\nservername BOX\\TESTINST\nport " + std::to_string(port) + "\n");
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(m_server.Port(), port);
        WireClient c;
        ASSERT_TRUE(c.ConnectTcp(port));
        Wire::LoginReply reply;
        ASSERT_TRUE(c.Login(Sa(), reply));
        ASSERT_TRUE(reply.ok) << DiagText(reply.diags);
        EXPECT_EQ(reply.dbmsVersion, "07.00.0623");
        EXPECT_EQ(reply.serverName, "BOX\\TESTINST");
        // The server closes first, so its side of the connection lingers
        // in TIME_WAIT: the restart must still get the same port.
        int st = m_server.Stop();
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        if (round == 0) {
            ASSERT_TRUE(m_server.Start(Inst(), Root())) << m_server.Error();
        }
    }
}

TEST_F(SqlStandinServerProcess, SecondServerOnOneInstanceIsRefused) {
    StartServer();
    std::string out;
    int status = RunStandin({"--instance", Inst()}, Root(), out);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("in use by another sqlserver-standin"), std::string::npos) << out;
    // The first one is untouched.
    WireClient c;
    Connect(c, Sa());
    EXPECT_TRUE(Exists(Wire::InstanceFilePath(Root(), "TESTINST")));
}

TEST_F(SqlStandinServerProcess, InitOnlyAndScriptErrors) {
    // --init-only creates the instance and ends; serving it later needs no script.
    std::string out;
    int status = RunStandin({"--instance", Inst(), "--init", WriteScript(), "--init-only"}, Root(), out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_TRUE(Exists(Catalog::InstanceConfigPath(Inst())));
    EXPECT_FALSE(Exists(Wire::InstanceFilePath(Root(), "TESTINST")));
    EXPECT_EQ(out.find(kSaPassword), std::string::npos);

    struct Case {
        const char* name;
        std::string script;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"parse error", "name X\nversion 9\n", "line 2: version must be"},
        // Its system databases are SQL Server 2000's: it cannot become 6.5.
        {"a SQL Server 2000 instance made 6.5", "version 6\n",
         "the instance in " + Inst() + " is SQL Server 2000; it cannot become version 6"},
        {"a login that exists", "login sa other\n", "line 1: "},
        {"a default database that is missing", "# c\n\nlogin newlogin pw nosuchdb\n", "line 3: "},
    };
    for (const Case& c : cases) {
        std::string path = m_tmp.Path() + "/bad.txt";
        ASSERT_TRUE(WriteFile(path, c.script));
        status = RunStandin({"--instance", Inst(), "--init", path, "--init-only"}, Root(), out);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.name << ": " << out;
        EXPECT_NE(out.find(path + ": " + c.expected), std::string::npos) << c.name << ": " << out;
    }

    status = RunStandin({"--instance", m_tmp.Path() + "/empty"}, Root(), out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("create one with --init"), std::string::npos) << out;

    status = RunStandin({"--bogus"}, Root(), out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << out;
}

// An instance of version 6 answers what a client asks to learn the server's
// version as SQL Server 6.5 (Service Pack 5a) does; the rest as before.
TEST_F(SqlStandinServerProcess, AnInstanceOfVersionSixAnswersAsSqlServer65) {
    const std::string script = m_tmp.Path() + "/init65.txt";
    ASSERT_TRUE(WriteFile(script, "name TESTINST\nversion 6\nport 0\ndatabase appdb\n"
                                  "login sa env:STANDIN_TEST_SA_PASSWORD\n"));
    ASSERT_TRUE(m_server.Start(Inst(), Root(), script)) << m_server.Error();
    WireClient c;
    ASSERT_TRUE(c.ConnectUnix(m_server.SocketPath()));
    Wire::LoginReply login;
    ASSERT_TRUE(c.Login(Sa(), login));
    ASSERT_TRUE(login.ok) << DiagText(login.diags);
    EXPECT_EQ(login.dbmsVersion, "06.50.0416");

    Wire::BatchReply r;
    ASSERT_TRUE(c.Exec("select @@version", r));
    ASSERT_FALSE(HasError(r)) << BatchText(r);
    ASSERT_EQ(r.results.size(), 1u);
    ASSERT_EQ(r.results[0].rows.size(), 1u);
    EXPECT_EQ(r.results[0].rows[0][0].bytes,
              "Microsoft SQL Server  6.50 - 6.50.416 (Intel X86) \n\tJan 23 1999 14:10:24 \n\t"
              "Copyright (c) 1988-1997 Microsoft Corporation\n");

    // The row the version probes read: its fourth column's first digit.
    ASSERT_TRUE(c.Exec("exec master..xp_msver ProductVersion", r));
    ASSERT_FALSE(HasError(r)) << BatchText(r);
    const Wire::Result* rows = nullptr;
    for (const Wire::Result& res : r.results)
        if (res.hasRows) rows = &res;
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->columns.size(), 4u);
    EXPECT_EQ(rows->columns[3].name, "Character_Value");
    // 6.5 has no Unicode types.
    for (const Wire::Column& column : rows->columns) EXPECT_NE(column.typeName.rfind("nvarchar", 0), 0u);
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0][1].bytes, "ProductVersion");
    EXPECT_EQ(rows->rows[0][2].i, 6 << 16 | 50);
    EXPECT_EQ(rows->rows[0][3].bytes, "6.50.416");

    // SQL Server 6.5 has no SERVERPROPERTY; 2000's answers it.
    ASSERT_TRUE(c.Exec("select serverproperty('Collation')", r));
    ASSERT_TRUE(HasError(r));
    EXPECT_NE(BatchText(r).find("/195] 'serverproperty' is not a recognized function name."), std::string::npos)
        << BatchText(r);

    // Every other statement as before.
    EXPECT_EQ(Count(c, "master..sysdatabases where name = 'appdb'"), 1);
    ASSERT_TRUE(c.Exec("select @@servicename", r));
    ASSERT_FALSE(HasError(r)) << BatchText(r);
    EXPECT_EQ(r.results[0].rows[0][0].bytes, "TESTINST");
}

// What SQL Server 6.5 cannot be, an instance of version 6 refuses to be:
// a described database is a 7.0 or 2000 database, with files in their
// format.
TEST_F(SqlStandinServerProcess, AnInstanceOfVersionSixHoldsNoDescribedDatabase) {
    const std::string description = m_tmp.Path() + "/ledger.desc";
    ASSERT_TRUE(WriteFile(description, "database\tLedger\t7\t8\n"));
    const std::string script = m_tmp.Path() + "/init65.txt";
    ASSERT_TRUE(WriteFile(script, "version 6\ndescription " + description + "\n"));
    std::string out;
    int status = RunStandin({"--instance", Inst(), "--init", script, "--init-only"}, Root(), out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find(script + ": line 2: database description of 'Ledger': the database is a SQL Server 2000 "
                                "database, which an instance of version 6 (SQL Server 6.5) cannot hold"),
              std::string::npos)
        << out;
}

TEST_F(SqlStandinServerProcess, StartUpTime) {
    std::string out;
    int status = RunStandin({"--instance", Inst(), "--init", WriteScript(), "--init-only"}, Root(), out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    double best = 1e9, total = 0;
    constexpr int kRuns = 5;
    for (int k = 0; k < kRuns; ++k) {
        ASSERT_TRUE(m_server.Start(Inst(), Root())) << m_server.Error();
        best = std::min(best, m_server.StartSeconds());
        total += m_server.StartSeconds();
        WireClient c;
        Connect(c, Sa());
        // SIGINT stops it as cleanly as SIGTERM.
        int st = m_server.Stop(20000, k % 2 == 0 ? SIGTERM : SIGINT);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_FALSE(Exists(Wire::InstanceFilePath(Root(), "TESTINST")));
    }
    std::printf("start-up of an existing instance to ready: best %.3f s, mean %.3f s over %d runs\n", best,
                total / kRuns, kRuns);
}

}  // namespace
