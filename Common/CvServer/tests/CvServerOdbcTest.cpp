// CvServer inside the SQL Server stand-in, called over ODBC as the system's
// programs call it: the procedures registered in master, EXEC and the call
// escape with its return value, DBCC CvServer(FREE) and a startup
// procedure.
#include <dirent.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "CvServerTestSupport.h"
#include "LogServerClient.h"
#include "EventLog.h"
#include "OdbcApi.h"
#include "StandinProcess.h"

namespace {

const char* const kProcedures[] = {
    "xp_CvServer_Init",
    "xp_CvServer_Load",
    "xp_CvServer_TCPStart",
    "xp_CvServer_TCPShutdown",
    "xp_CvServer_TCPSetAddress",
    "xp_CvServer_CheckAcct",
    "xp_CvServer_TraceConfigure",
    "xp_CvServer_LogAttach",
    "xp_CvServer_Lock",
    "xp_CvServer_SetDataFileShare",
    "xp_CvServer_PackageTraceData",
};

struct Reply {
    SQLRETURN rc = SQL_ERROR;
    std::vector<std::pair<SQLINTEGER, std::string>> diags;  // native error, text
    std::vector<std::vector<std::string>> rows;
    SQLINTEGER returnValue = 12345;
    bool hasReturn = false;

    // The text of the first diagnostic with this native error, "" when none.
    std::string Text(SQLINTEGER native) const {
        for (const auto& d : diags)
            if (d.first == native) return d.second;
        return "";
    }
};

// Process ids whose parent is `parent`.
std::vector<int> ChildrenOf(int parent) {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) out.push_back(pid);
    }
    closedir(d);
    return out;
}

class CvServerOdbcTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ODBCSYSINI", VANTREL_ETC_DIR, 1);
        setenv("ODBCINI", (machine.root() + "/user-odbc.ini").c_str(), 1);
        m_script = machine.root() + "/init.txt";
        std::ofstream(m_script) << ScriptText();
        ASSERT_TRUE(StartServer()) << m_server.Error();
        ASSERT_TRUE(Connect());
        for (const char* p : kProcedures) {
            Reply r = Exec(std::string("EXEC sp_addextendedproc '") + p + "', '" + CVSERVER_LIBRARY + "'");
            ASSERT_TRUE(SQL_SUCCEEDED(r.rc)) << p << " " << (r.diags.empty() ? "" : r.diags[0].second);
        }
    }
    void TearDown() override {
        Disconnect();
        m_server.Stop();
    }
    virtual std::string ScriptText() { return "login tester Tester-Pw-1 master\nlogin sa Sa-Pw-1 master\n"; }

    // The script makes the instance; a restart finds it made.
    bool StartServer(bool first = true) {
        return m_server.Start(machine.root() + "/inst", machine.root(), first ? m_script : "");
    }

    // The main connection is the administrator's (sa): registering a
    // library and freeing it is for sysadmin only.
    bool Connect() {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env);
        SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        m_dbc = ConnectAs("sa", "Sa-Pw-1");
        return m_dbc != nullptr;
    }
    // Another connection of the login, null when it does not open.
    SQLHDBC ConnectAs(const std::string& login, const std::string& password) {
        SQLHDBC dbc = nullptr;
        SQLAllocHandle(SQL_HANDLE_DBC, m_env, &dbc);
        std::string cs = "DRIVER={SQL Server};SERVER=(local);UID=" + login + ";PWD=" + password + ";DATABASE=master";
        SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0,
                                        nullptr, SQL_DRIVER_NOPROMPT);
        if (SQL_SUCCEEDED(rc)) return dbc;
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        return nullptr;
    }
    static void Close(SQLHDBC dbc) {
        if (!dbc) return;
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    void Disconnect() {
        Close(m_dbc);
        if (m_env) SQLFreeHandle(SQL_HANDLE_ENV, m_env);
        m_dbc = m_env = nullptr;
    }

    // Runs the statement; a "{? = call" statement gets its return value
    // bound. `binary`, when given, is bound as the next parameter: bytes
    // sent for an nvarchar parameter.
    Reply Exec(const std::string& sql, const std::string* binary = nullptr) { return ExecOn(m_dbc, sql, binary); }
    static Reply ExecOn(SQLHDBC dbc, const std::string& sql, const std::string* binary = nullptr) {
        Reply r;
        SQLHSTMT st = nullptr;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
        SQLLEN retInd = 0, binInd = binary ? static_cast<SQLLEN>(binary->size()) : 0;
        SQLUSMALLINT n = 1;
        if (sql.rfind("{? =", 0) == 0) {
            r.hasReturn = true;
            SQLBindParameter(st, n++, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &r.returnValue, 0, &retInd);
        }
        if (binary)
            SQLBindParameter(st, n++, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_WVARCHAR, binary->size(), 0,
                             const_cast<char*>(binary->data()), static_cast<SQLLEN>(binary->size()), &binInd);
        r.rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
        auto collect = [&] {
            for (SQLSMALLINT i = 1;; ++i) {
                SQLCHAR state[6] = {}, text[2048] = {};
                SQLINTEGER native = 0;
                SQLSMALLINT len = 0;
                if (!SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, st, i, state, &native, text, sizeof text, &len)))
                    break;
                std::string message = reinterpret_cast<char*>(text);
                const std::string prefix = "[Microsoft][ODBC SQL Server Driver][SQL Server]";
                if (message.rfind(prefix, 0) == 0) message = message.substr(prefix.size());
                r.diags.emplace_back(native, message);
            }
        };
        collect();
        SQLRETURN more = r.rc;
        while (SQL_SUCCEEDED(more) || more == SQL_ERROR) {
            SQLSMALLINT columns = 0;
            SQLNumResultCols(st, &columns);
            while (columns > 0 && SQL_SUCCEEDED(SQLFetch(st))) {
                std::vector<std::string> row;
                for (SQLSMALLINT c = 1; c <= columns; ++c) {
                    char value[512] = {};
                    SQLLEN ind = 0;
                    SQLGetData(st, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, value, sizeof value, &ind);
                    row.push_back(ind == SQL_NULL_DATA ? "NULL" : value);
                }
                r.rows.push_back(row);
            }
            more = SQLMoreResults(st);
            if (more == SQL_NO_DATA) break;
            collect();
        }
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return r;
    }

    TestMachine machine;
    SqlStandin::Testing::StandinProcess m_server;
    std::string m_script;
    SQLHENV m_env = nullptr;
    SQLHDBC m_dbc = nullptr;
};

struct Case {
    const char* name;
    std::string sql;
    SQLINTEGER status;
    const char* message;  // error 20001's text, "" for a call that succeeds
};

void Check(CvServerOdbcTest* t, const std::vector<Case>& cases, const std::function<Reply(const std::string&)>& run) {
    (void)t;
    for (const Case& c : cases) {
        Reply r = run(c.sql);
        EXPECT_EQ(r.returnValue, c.status) << c.name;
        if (*c.message) {
            EXPECT_EQ(r.rc, SQL_ERROR) << c.name;
            EXPECT_EQ(r.Text(20001), c.message) << c.name;
        } else {
            // An error message would have failed the call; information may come.
            EXPECT_TRUE(SQL_SUCCEEDED(r.rc)) << c.name << " " << (r.diags.empty() ? "" : r.diags[0].second);
        }
    }
}

TEST_F(CvServerOdbcTest, ProcedureFrameTableOfCases) {
    const char* notStarted = "Corvane Server Components are not started.";
    const std::string longName(300, 'x');
    std::vector<Case> before = {
        {"Lock 1 before Init", "{? = call master..xp_CvServer_Lock(1)}", -110, notStarted},
        {"TCPStart before Init", "{? = call master..xp_CvServer_TCPStart}", -110, notStarted},
        {"TCPShutdown before Init", "{? = call master..xp_CvServer_TCPShutdown()}", -110, notStarted},
        {"TraceConfigure before Init", "{? = call master..xp_CvServer_TraceConfigure}", -110, notStarted},
        {"PackageTraceData before Init", "{? = call master..xp_CvServer_PackageTraceData}", -110, notStarted},
        {"SetDataFileShare before Init", "{? = call master..xp_CvServer_SetDataFileShare(N'\\\\h\\s', N'd:\\x')}", -110,
         notStarted},
        {"TCPSetAddress before Init", "{? = call master..xp_CvServer_TCPSetAddress('0.0.0.0', 65535)}", -110,
         notStarted},
        {"LogAttach before Init", "{? = call master..xp_CvServer_LogAttach('db', 'srv', 'u', 'p', 0)}", -110,
         notStarted},
        {"Load", "{? = call master..xp_CvServer_Load}", 0, ""},
        {"probe before Init", "{? = call master..xp_CvServer_LogAttach}", -110, ""},
        {"CheckAcct of a server that does not answer", "{? = call master..xp_CvServer_CheckAcct(N'NOHOST\\NOINST')}",
         -106, ""},
        {"Lock 2", "{? = call master..xp_CvServer_Lock(2)}", 1, "Invalid argument."},
        {"Lock with a string", "{? = call master..xp_CvServer_Lock('1')}", 1,
         "This procedure requires an integer for parameter #1."},
        {"LogAttach with four", "{? = call master..xp_CvServer_LogAttach('db', 'srv', 'u', 'p')}", 1,
         "This procedure requires 5 or 6 arguments."},
        {"LogAttach with a 300-character argument",
         "{? = call master..xp_CvServer_LogAttach('" + longName + "', 'srv', 'u', 'p', 0)}", 1,
         "Parameter #1 is too long."},
        {"LogAttach with an int for a string", "{? = call master..xp_CvServer_LogAttach(1, 'srv', 'u', 'p', 0)}", 1,
         "This procedure requires a string for parameter #1."},
        {"TCPSetAddress 1.2.3", "{? = call master..xp_CvServer_TCPSetAddress('1.2.3', 1)}", 1,
         "This procedure requires an IP address (such as 192.168.1.10) for parameter #1."},
        {"TCPSetAddress 1.2.3.256", "{? = call master..xp_CvServer_TCPSetAddress('1.2.3.256', 1)}", 1,
         "This procedure requires an IP address (such as 192.168.1.10) for parameter #1."},
        {"TCPSetAddress port 65536", "{? = call master..xp_CvServer_TCPSetAddress('0.0.0.0', 65536)}", 1,
         "This procedure requires a valid TCP port number (in the range 0 to 65535) for parameter #2."},
        {"EXEC form of Lock 2", "EXEC master..xp_CvServer_Lock 2", 12345, "Invalid argument."},
    };
    Check(this, before, [this](const std::string& sql) { return Exec(sql); });

    // An odd byte count can only come as bytes bound to an nvarchar parameter.
    std::string odd("abc", 3);
    Reply r = Exec("{? = call master..xp_CvServer_SetDataFileShare(?, N'd')}", &odd);
    EXPECT_EQ(r.returnValue, 1);
    EXPECT_EQ(r.Text(20001),
              "Error processing parameter #1:  number of bytes should be even for Unicode string parameter.");

    std::vector<Case> after = {
        {"Init", "{? = call master..xp_CvServer_Init(N'MSSQLSERVER', 1)}", 0, ""},
        {"probe after Init", "{? = call master..xp_CvServer_LogAttach}", 0, ""},
        {"TCPSetAddress 0.0.0.0 65535", "{? = call master..xp_CvServer_TCPSetAddress('0.0.0.0', 65535)}", 0, ""},
        {"Lock 1", "{? = call master..xp_CvServer_Lock(1)}", 0, ""},
        {"Lock 0", "{? = call master..xp_CvServer_Lock(0)}", 0, ""},
        {"Load 0 stops", "{? = call master..xp_CvServer_Load(0)}", 0, ""},
        {"probe after the stop", "{? = call master..xp_CvServer_LogAttach}", -110, ""},
    };
    Check(this, after, [this](const std::string& sql) { return Exec(sql); });
    EXPECT_EQ(machine.journal(), "1\n6 count=1\n6 count=0\n4294967295\n");
}

TEST_F(CvServerOdbcTest, ProbeShowsTheLoadBannerAsInformation) {
    Reply r = Exec("{? = call master..xp_CvServer_LogAttach}");
    ASSERT_TRUE(SQL_SUCCEEDED(r.rc));
    std::string banner = r.Text(20001);
    EXPECT_EQ(banner.rfind("Loaded ", 0), 0u) << banner;
    EXPECT_NE(banner.find("CvServer.so (protocol version "), std::string::npos) << banner;
}

TEST_F(CvServerOdbcTest, KilledChildIsRestartedAndStopLeavesNothingBehind) {
    ASSERT_EQ(Exec("{? = call master..xp_CvServer_Init(N'MSSQLSERVER', 1)}").returnValue, 0);
    std::vector<int> children = ChildrenOf(m_server.Pid());
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(kill(children[0], SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return CountJournal(machine.journal(), "1") == 2; }));
    std::vector<Platform::EventLog::Record> records;
    ASSERT_TRUE(Eventually([&] {
        records.clear();
        Platform::EventLog::ReadAll(machine.root(), records);
        for (const auto& rec : records)
            for (const std::string& s : rec.strings)
                if (s.find("The CvS2.exe process terminated unexpectedly.  CvServer will restart it.") !=
                    std::string::npos)
                    return true;
        return false;
    }));
    std::vector<int> restarted;
    ASSERT_TRUE(Eventually([&] {
        restarted = ChildrenOf(m_server.Pid());
        return restarted.size() == 1 && restarted[0] != children[0];
    }));
    EXPECT_EQ(Exec("{? = call master..xp_CvServer_Lock(1)}").returnValue, 0);

    // A stop while a call hangs in the child ends the child and the call.
    machine.control("hang 5\n");
    SQLHDBC second = nullptr;
    SQLAllocHandle(SQL_HANDLE_DBC, m_env, &second);
    std::string cs = "DRIVER={SQL Server};SERVER=(local);UID=tester;PWD=Tester-Pw-1;DATABASE=master";
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(second, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr,
                                               0, nullptr, SQL_DRIVER_NOPROMPT)));
    SQLRETURN hungRc = SQL_SUCCESS;
    std::thread hung([&] {
        SQLHSTMT st = nullptr;
        SQLAllocHandle(SQL_HANDLE_STMT, second, &st);
        hungRc = SQLExecDirect(
            st, reinterpret_cast<SQLCHAR*>(const_cast<char*>("EXEC master..xp_CvServer_PackageTraceData")), SQL_NTS);
        SQLFreeHandle(SQL_HANDLE_STMT, st);
    });
    ASSERT_TRUE(Eventually([&] { return machine.journal().find("5 hang") != std::string::npos; }));
    EXPECT_EQ(Exec("{? = call master..xp_CvServer_Load(0)}").returnValue, 0);
    hung.join();
    EXPECT_EQ(hungRc, SQL_ERROR);
    SQLDisconnect(second);
    SQLFreeHandle(SQL_HANDLE_DBC, second);
    EXPECT_TRUE(ChildrenOf(m_server.Pid()).empty());
}

TEST_F(CvServerOdbcTest, DbccFreeUnloadsAndTheNextCallLoadsAgain) {
    ASSERT_EQ(Exec("{? = call master..xp_CvServer_Init(N'MSSQLSERVER')}").returnValue, 0);
    Reply freed = Exec("DBCC CvServer(FREE)");
    EXPECT_TRUE(SQL_SUCCEEDED(freed.rc));
    EXPECT_NE(freed.Text(2528), "");
    // The detach stopped the components: no child is left, and a fresh
    // load has nothing started.
    EXPECT_TRUE(Eventually([&] { return ChildrenOf(m_server.Pid()).empty(); }));
    EXPECT_EQ(Exec("{? = call master..xp_CvServer_LogAttach}").returnValue, -110);
    EXPECT_EQ(Exec("{? = call master..xp_CvServer_Init(N'MSSQLSERVER')}").returnValue, 0);
    EXPECT_EQ(CountJournal(machine.journal(), "1"), 2);
    EXPECT_EQ(Exec("{? = call master..xp_CvServer_LogAttach}").returnValue, 0);
    EXPECT_TRUE(SQL_SUCCEEDED(Exec("DBCC CvServer(FREE)").rc));
    // The server ends cleanly with the library loaded and freed again: its
    // leak check runs at exit.
    Disconnect();
    EXPECT_EQ(m_server.Stop(), 0);
    EXPECT_EQ(m_server.Log().find("LeakSanitizer"), std::string::npos) << m_server.Log();
}

TEST_F(CvServerOdbcTest, StartupProcedureRunsWhenTheServerStarts) {
    Reply marked = Exec("EXEC sp_procoption 'xp_CvServer_Load', 'startup', 'true'");
    ASSERT_TRUE(SQL_SUCCEEDED(marked.rc)) << (marked.diags.empty() ? "" : marked.diags[0].second);
    EXPECT_EQ(Exec("EXEC sp_procoption 'xp_nothing', 'startup', 'true'").Text(15009),
              "The object 'xp_nothing' does not exist in database 'master'.");
    Disconnect();
    ASSERT_EQ(m_server.Stop(), 0);
    ASSERT_TRUE(StartServer(false)) << m_server.Error();
    EXPECT_NE(m_server.Log().find("startup procedure xp_CvServer_Load returned 0"), std::string::npos)
        << m_server.Log();
    ASSERT_TRUE(Connect());
}

// Deployment marks a T-SQL procedure of master that starts the components;
// the server runs it when it starts.
TEST_F(CvServerOdbcTest, TsqlStartupProcedureStartsTheComponentsWhenTheServerStarts) {
    Reply made = Exec("CREATE PROCEDURE sp_CvServer_Start AS EXEC master..xp_CvServer_Init N'MSSQLSERVER', 1");
    ASSERT_TRUE(SQL_SUCCEEDED(made.rc)) << (made.diags.empty() ? "" : made.diags[0].second);
    Reply marked = Exec("EXEC sp_procoption 'sp_CvServer_Start', 'startup', 'true'");
    ASSERT_TRUE(SQL_SUCCEEDED(marked.rc)) << (marked.diags.empty() ? "" : marked.diags[0].second);
    Disconnect();
    ASSERT_EQ(m_server.Stop(), 0);
    ASSERT_TRUE(StartServer(false)) << m_server.Error();
    EXPECT_NE(m_server.Log().find("startup procedure sp_CvServer_Start returned 0"), std::string::npos)
        << m_server.Log();
    ASSERT_TRUE(Connect());
    EXPECT_EQ(Exec("{? = call master..xp_CvServer_LogAttach}").returnValue, 0);  // the components run
    EXPECT_EQ(CountJournal(machine.journal(), "1"), 1);
    EXPECT_EQ(Exec("{? = call master..xp_CvServer_Load(0)}").returnValue, 0);
}

TEST_F(CvServerOdbcTest, RegistrationRefusals) {
    EXPECT_EQ(Exec(std::string("EXEC sp_addextendedproc 'xp_CvServer_Lock', '") + CVSERVER_LIBRARY + "'").Text(2714),
              "There is already an object named 'xp_CvServer_Lock' in the database.");
    EXPECT_TRUE(SQL_SUCCEEDED(Exec("EXEC sp_dropextendedproc 'xp_CvServer_Lock'").rc));
    EXPECT_EQ(Exec("EXEC master..xp_CvServer_Lock 1").Text(2812),
              "Could not find stored procedure 'master..xp_CvServer_Lock'.");
    EXPECT_EQ(Exec("EXEC sp_dropextendedproc 'xp_CvServer_Lock'").Text(15021),
              "The procedure 'xp_CvServer_Lock' does not exist.");
    EXPECT_TRUE(SQL_SUCCEEDED(Exec("EXEC sp_addextendedproc 'xp_missing', '/nonexistent/lib.so'").rc));
    EXPECT_EQ(Exec("EXEC master..xp_missing")
                  .Text(17750)
                  .rfind("Could not load the DLL /nonexistent/lib.so, or one of the DLLs it references.", 0),
              0u);
}

TEST_F(CvServerOdbcTest, ShellToolPrintsMessagesRowsAndTheReturnValue) {
    auto run = [](const std::string& arguments) {
        std::string command = std::string(VANTREL_BIN_DIR) +
                              "/xp-call --connect 'DRIVER={SQL Server};SERVER=(local);UID=tester;PWD=Tester-Pw-1;"
                              "DATABASE=master' " +
                              arguments + " 2>&1";
        std::string output;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
            int status = pclose(p);
            output += "exit " + std::to_string(WEXITSTATUS(status)) + "\n";
        }
        return output;
    };
    EXPECT_EQ(run("master..xp_CvServer_Lock 2"),
              "message 20001 severity 15 state 1: Invalid argument.\nreturn 1\nexit 1\n");
    std::string probe = run("master..xp_CvServer_LogAttach");
    EXPECT_EQ(probe.rfind("message 20001 severity 1 state 0: Loaded ", 0), 0u) << probe;
    EXPECT_NE(probe.find("\nreturn -110\nexit 0\n"), std::string::npos) << probe;
    EXPECT_EQ(run("master..xp_CvServer_Init \"N'MSSQLSERVER'\""), "return 0\nexit 0\n");
    // A procedure that sends rows: the host's own test library.
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(std::string("EXEC sp_addextendedproc 'xp_echo', '") + XP_TEST_LIBRARY + "'").rc));
    EXPECT_EQ(run("master..xp_echo 7 \"'ab'\" 0x0aff NULL"),
              "message 0 severity 0 state 0: 1 type=26 max=4 len=4 null=0\n"
              "message 0 severity 0 state 0: 2 type=a7 max=8000 len=2 null=0\n"
              "message 0 severity 0 state 0: 3 type=a5 max=8000 len=2 null=0\n"
              "message 0 severity 0 state 0: 4 type=26 max=4 len=0 null=1\n"
              "columns n|data\n"
              "row 1|07000000\n"
              "row 2|6162\n"
              "row 3|0AFF\n"
              "row 4|NULL\n"
              "return 4\nexit 0\n");
    EXPECT_EQ(run("master..xp_CvServer_Load 0"), "return 0\nexit 0\n");
}

// An imaged database with a data file at id 7 and three log files, served
// by the stand-in from the descriptors it holds open.
class LogAttachOdbcTest : public CvServerOdbcTest {
protected:
    std::string ScriptText() override {
        const std::string dir = machine.root();
        m_primary = std::string(3 * 8192, '\0');
        for (size_t i = 0; i < m_primary.size(); ++i) m_primary[i] = static_cast<char>(i * 7 + i / 8192);
        std::ofstream(dir + "/Sales.mdf", std::ios::binary) << m_primary;
        std::ofstream(dir + "/Sales7.ndf", std::ios::binary) << std::string(8192, 'D');
        for (int i = 1; i <= 3; ++i)
            std::ofstream(dir + "/Sales_log" + std::to_string(i) + ".ldf", std::ios::binary)
                << std::string(8192, static_cast<char>('0' + i));
        std::ofstream d(dir + "/Sales.desc");
        d << "database\tSales\t7\t8\n"
          << "table\tsysfiles\tfileid,groupid,size,maxsize,growth,status,perf,name,filename\n"
          << "row\t1\t1\t3\t-1\t10\t2\t0\tSales_Data\t" << dir << "/Sales.mdf\n"
          << "row\t2\t0\t1\t-1\t10\t66\t0\tSales_Log1\t" << dir << "/Sales_log1.ldf\n"
          << "row\t3\t0\t1\t-1\t10\t66\t0\tSales_Log2\t" << dir << "/Sales_log2.ldf\n"
          << "row\t4\t0\t1\t-1\t10\t66\t0\tSales_Log3\t" << dir << "/Sales_log3.ldf\n"
          << "row\t7\t1\t1\t-1\t10\t2\t0\tSales_Data7\t" << dir << "/Sales7.ndf\n"
          << "table\tsysfilegroups\tgroupid,allocpolicy,status,groupname\n"
          << "row\t1\t0\t16\tPRIMARY\n";
        return "description " + dir + "/Sales.desc\nlogin tester Tester-Pw-1 master\nlogin sa Sa-Pw-1 master\n";
    }
    std::string m_primary;
};

TEST_F(LogAttachOdbcTest, AttachReportsThreeLogsAndServesTheFilesOverPipeAndTcp) {
    ASSERT_EQ(Exec("{? = call master..xp_CvServer_Init(N'MSSQLSERVER', 1)}").returnValue, 0);
    namespace P = LogServerProtocol;
    for (int tcp = 0; tcp <= 1; ++tcp) {
        SCOPED_TRACE(tcp ? "TCP" : "pipe");
        Reply r = Exec("EXEC master..xp_CvServer_LogAttach 'Sales', '(local)', 'sa', 'Sa-Pw-1', " + std::to_string(tcp));
        ASSERT_TRUE(SQL_SUCCEEDED(r.rc)) << (r.diags.empty() ? "" : r.diags[0].second);
        ASSERT_EQ(r.rows.size(), 1u);
        ASSERT_EQ(r.rows[0].size(), 5u);
        EXPECT_EQ(r.rows[0][0], "3");
        const std::string& where = r.rows[0][1];
        uint32_t key = static_cast<uint32_t>(std::stoll(r.rows[0][4]));
        EXPECT_NE(key, 0u);
        LogServerClient c;
        if (tcp) {
            EXPECT_NE(r.rows[0][3], "0");
            // The listener's address: with ServerIP 0, the first of the host's name.
            ASSERT_TRUE(c.ConnectTcp(static_cast<uint16_t>(std::stoi(where)),
                                     static_cast<uint32_t>(std::stoll(r.rows[0][3]))));
        } else {
            EXPECT_EQ(where.rfind("\\\\", 0), 0u) << where;
            std::string name = where.substr(where.rfind('\\') + 1);
            EXPECT_NE(name.find("_Sales"), std::string::npos) << where;
            ASSERT_TRUE(c.ConnectPipe(machine.root() + "/pipe/" + name)) << where;
        }
        ASSERT_TRUE(c.SendKey(key));
        ASSERT_TRUE(c.Send(LogServerClient::Request(P::kReadLogFile, 1, 0, 8192, 8192).data(), P::kRequestSize));
        EXPECT_EQ(c.Read().data, m_primary.substr(8192, 8192));  // the boot page
        ASSERT_TRUE(c.Send(LogServerClient::Request(P::kReadLogFile, 2, 3, 0, 4096).data(), P::kRequestSize));
        EXPECT_EQ(c.Read().data, std::string(4096, '3'));
        ASSERT_TRUE(c.Send(LogServerClient::Request(P::kReadDataFile, 3, 7, 0, 512).data(), P::kRequestSize));
        EXPECT_EQ(c.Read().data, std::string(512, 'D'));
    }
    // An empty login is refused.
    Reply empty = Exec("{? = call master..xp_CvServer_LogAttach('Sales', '(local)', '', '', 0)}");
    EXPECT_EQ(empty.returnValue, 1);
    EXPECT_NE(empty.Text(20001).find("a login is required"), std::string::npos) << empty.Text(20001);
    EXPECT_EQ(Exec("{? = call master..xp_CvServer_Load(0)}").returnValue, 0);
}

// The files are served from this instance's descriptors, so the database
// and the login's right to it are this instance's: a server the caller
// names is not asked.
TEST_F(LogAttachOdbcTest, AttachReadsThisInstanceWhateverServerTheCallerNames) {
    ASSERT_EQ(Exec("{? = call master..xp_CvServer_Init(N'MSSQLSERVER', 1)}").returnValue, 0);
    Reply r = Exec("EXEC master..xp_CvServer_LogAttach 'Sales', 'NOHOST\\NOINST', 'sa', 'Sa-Pw-1', 0");
    ASSERT_TRUE(SQL_SUCCEEDED(r.rc)) << (r.diags.empty() ? "" : r.diags[0].second);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], "3");
    const std::string& where = r.rows[0][1];
    LogServerClient c;
    ASSERT_TRUE(c.ConnectPipe(machine.root() + "/pipe/" + where.substr(where.rfind('\\') + 1))) << where;
    ASSERT_TRUE(c.SendKey(static_cast<uint32_t>(std::stoll(r.rows[0][4]))));
    ASSERT_TRUE(c.Send(LogServerClient::Request(LogServerProtocol::kReadLogFile, 1, 0, 8192, 8192).data(),
                       LogServerProtocol::kRequestSize));
    EXPECT_EQ(c.Read().data, m_primary.substr(8192, 8192));
    EXPECT_EQ(Exec("{? = call master..xp_CvServer_Load(0)}").returnValue, 0);
}

// A login may attach a database's log only when it is a member of sysadmin
// or has a user of its own in the database with access; reaching the
// database as its guest is not enough.
TEST_F(LogAttachOdbcTest, ALoginThatMayNotUseTheDatabaseIsRefused) {
    ASSERT_EQ(Exec("{? = call master..xp_CvServer_Init(N'MSSQLSERVER', 1)}").returnValue, 0);
    const std::string attach = "{? = call master..xp_CvServer_LogAttach('Sales', '(local)', 'tester', 'Tester-Pw-1', 0)}";
    Reply refused = Exec(attach);
    EXPECT_EQ(refused.returnValue, 1);
    EXPECT_NE(refused.Text(20001).find("may not use the database 'Sales'"), std::string::npos) << refused.Text(20001);
    EXPECT_EQ(refused.Text(20001).find("tester"), std::string::npos) << refused.Text(20001);
    Reply sid = Exec("select sid from master.dbo.syslogins where loginname = 'tester'");
    ASSERT_EQ(sid.rows.size(), 1u);
    Reply grant = Exec("insert into Sales.dbo.sysusers (uid, status, name, sid, createdate, updatedate, gid, hasdbaccess, "
                       "islogin, isntname, isntgroup, isntuser, issqluser, isaliased, issqlrole, isapprole) "
                       "select 5, 2, 'tester', sid, getdate(), getdate(), 0, 0, 1, 0, 0, 0, 1, 0, 0, 0 "
                       "from master.dbo.syslogins where loginname = 'tester'");
    ASSERT_TRUE(SQL_SUCCEEDED(grant.rc)) << (grant.diags.empty() ? "" : grant.diags[0].second);
    // A user without access is no better than none.
    EXPECT_EQ(Exec(attach).returnValue, 1);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("update Sales.dbo.sysusers set hasdbaccess = 1 where name = 'tester'").rc));
    EXPECT_EQ(Exec(attach).returnValue, 0);
    EXPECT_EQ(Exec("{? = call master..xp_CvServer_Load(0)}").returnValue, 0);
}

// A log reader that stops reading its replies: the session's write waits
// for room, and neither the stop, nor the unload, nor the server's exit may
// wait for it for ever; the procedures of another library answer while the
// library is freed.
TEST_F(LogAttachOdbcTest, AClientThatStopsReadingHoldsUpNeitherTheStopNorTheUnloadNorTheExit) {
    namespace P = LogServerProtocol;
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(std::string("EXEC sp_addextendedproc 'xp_echo', '") + XP_TEST_LIBRARY + "'").rc));
    // An attach whose client fills the pipe with requests and reads nothing.
    auto stuckClient = [&] {
        auto c = std::make_unique<LogServerClient>();
        EXPECT_EQ(Exec("{? = call master..xp_CvServer_Init(N'MSSQLSERVER', 1)}").returnValue, 0);
        Reply r = Exec("EXEC master..xp_CvServer_LogAttach 'Sales', '(local)', 'sa', 'Sa-Pw-1', 0");
        EXPECT_EQ(r.rows.size(), 1u) << (r.diags.empty() ? "" : r.diags[0].second);
        if (r.rows.size() != 1) return c;
        const std::string& where = r.rows[0][1];
        EXPECT_TRUE(c->ConnectPipe(machine.root() + "/pipe/" + where.substr(where.rfind('\\') + 1)));
        EXPECT_TRUE(c->SendKey(static_cast<uint32_t>(std::stoll(r.rows[0][4]))));
        uint32_t sequence = 1;
        EXPECT_TRUE(c->SendUntilRefused([&] { return LogServerClient::Request(P::kReadDataFile, sequence++, 1, 0, 3 * 8192); }));
        return c;
    };
    // Each step's bound is far above what it takes; a step past it ends the
    // server, which fails the step's call.
    constexpr auto kBound = std::chrono::seconds(150);
    SQLHDBC other = ConnectAs("sa", "Sa-Pw-1");
    ASSERT_TRUE(other);
    auto within = [&](std::future<Reply>& f, const char* what) {
        if (f.wait_for(kBound) == std::future_status::ready) return true;
        ADD_FAILURE() << what << " did not return";
        m_server.Stop(1000, SIGKILL);
        f.wait();
        return false;
    };

    auto first = stuckClient();
    auto stop = std::async(std::launch::async, [&] { return ExecOn(other, "{? = call master..xp_CvServer_Load(0)}"); });
    if (!within(stop, "xp_CvServer_Load 0")) return Close(other);
    EXPECT_EQ(stop.get().returnValue, 0);

    auto second = stuckClient();
    auto freed = std::async(std::launch::async, [&] { return ExecOn(other, "DBCC CvServer(FREE)"); });
    // Called while the library is freed (or after): answered all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto echo = std::async(std::launch::async, [&] { return Exec("{? = call master..xp_echo(7)}"); });
    if (!within(echo, "xp_echo")) return Close(other);
    EXPECT_EQ(echo.get().returnValue, 1);
    if (!within(freed, "DBCC CvServer(FREE)")) return Close(other);
    EXPECT_TRUE(SQL_SUCCEEDED(freed.get().rc));

    auto third = stuckClient();
    Close(other);
    Disconnect();
    auto exited = std::async(std::launch::async, [&] { return m_server.Stop(static_cast<int>(kBound.count()) * 1000); });
    EXPECT_EQ(exited.get(), 0) << m_server.Log();
}

// The database's files are not there when the server starts; they appear
// later (restored, copied in), and an attach then finds them held.
class LateFilesOdbcTest : public LogAttachOdbcTest {
protected:
    std::string ScriptText() override {
        std::string script = LogAttachOdbcTest::ScriptText();
        for (const char* name : {"Sales.mdf", "Sales7.ndf", "Sales_log1.ldf", "Sales_log2.ldf", "Sales_log3.ldf"})
            std::filesystem::rename(machine.root() + "/" + name, machine.root() + "/later/" + name + "", m_error);
        return script;
    }
    void SetUp() override {
        std::filesystem::create_directories(machine.root() + "/later");
        LogAttachOdbcTest::SetUp();
    }
    std::error_code m_error;
};

TEST_F(LateFilesOdbcTest, ADatabaseWhoseFilesAppearAfterTheStartCanBeAttached) {
    ASSERT_FALSE(m_error) << m_error.message();
    ASSERT_EQ(Exec("{? = call master..xp_CvServer_Init(N'MSSQLSERVER', 1)}").returnValue, 0);
    for (const char* name : {"Sales.mdf", "Sales7.ndf", "Sales_log1.ldf", "Sales_log2.ldf", "Sales_log3.ldf"})
        std::filesystem::rename(machine.root() + "/later/" + name, machine.root() + "/" + name);
    Reply r = Exec("EXEC master..xp_CvServer_LogAttach 'Sales', '(local)', 'sa', 'Sa-Pw-1', 0");
    ASSERT_TRUE(SQL_SUCCEEDED(r.rc)) << (r.diags.empty() ? "" : r.diags[0].second);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], "3");
    const std::string& where = r.rows[0][1];
    LogServerClient c;
    ASSERT_TRUE(c.ConnectPipe(machine.root() + "/pipe/" + where.substr(where.rfind('\\') + 1))) << where;
    ASSERT_TRUE(c.SendKey(static_cast<uint32_t>(std::stoll(r.rows[0][4]))));
    ASSERT_TRUE(c.Send(LogServerClient::Request(LogServerProtocol::kReadDataFile, 1, 7, 0, 512).data(),
                       LogServerProtocol::kRequestSize));
    EXPECT_EQ(c.Read().data, std::string(512, 'D'));
    EXPECT_EQ(Exec("{? = call master..xp_CvServer_Load(0)}").returnValue, 0);
}

// CvServer with the real CvS2 as its child: the components start on the
// configuration database, the collection lock and the share change reach
// the child, and a killed child comes back started.
class RealChildOdbcTest : public CvServerOdbcTest {
protected:
    void SetUp() override {
        std::filesystem::remove(machine.install() + "/CvS2.exe");
        std::filesystem::create_symlink(std::string(VANTREL_BIN_DIR) + "/cvs2", machine.install() + "/CvS2.exe");
        std::filesystem::copy_file(std::string(VANTREL_BIN_DIR) + "/CvAlertMsg.mc", machine.install() + "/CvAlertMsg.mc");
        CvServerOdbcTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(SQL_SUCCEEDED(
            Exec("CREATE TABLE corvane..corvAuditCollectConfigVars (optionname nvarchar(255), value nvarchar(255))").rc));
        ASSERT_TRUE(SQL_SUCCEEDED(
            Exec("INSERT INTO corvane..corvAuditCollectConfigVars VALUES (N'DataFileDirectory', N'C:\\old')").rc));
        // The tables that CvS2's SELECT auditing reads.
        for (const char* table :
             {"corvAuditCollectDatabases (databaseid int, databasename nvarchar(128), auditon int)",
              "corvAuditCollectTables (databaseid int, tablename nvarchar(255), opfilter nvarchar(255))",
              "corvAuditCollectProcedures (databasename nvarchar(128), procedurename nvarchar(128), isaudited bit)",
              "corvAuditCollectTraceFiles (filename nvarchar(260), status int, stoptime datetime)",
              "corvAuditCollectDataFiles (rowkey bigint IDENTITY(1,1) NOT NULL, filename nvarchar(260), dbid int, "
              "status int)"})
            ASSERT_TRUE(SQL_SUCCEEDED(Exec(std::string("CREATE TABLE corvane..") + table).rc)) << table;
    }
    // A directory of this machine, which the share change creates.
    std::string NewDirectory() const { return machine.root() + "/new"; }
    std::string ScriptText() override {
        passwd* pw = getpwuid(getuid());
        // The child's trusted connection is the service account's, a sysadmin.
        return CvServerOdbcTest::ScriptText() + "login-os " + (pw ? pw->pw_name : "") + " sysadmin\ndatabase corvane\n";
    }
    std::string Directory() {
        Reply r = Exec("SELECT value FROM corvane..corvAuditCollectConfigVars WHERE optionname = N'DataFileDirectory'");
        return r.rows.size() == 1 ? r.rows[0][0] : "<" + std::to_string(r.rows.size()) + " rows>";
    }
};

TEST_F(RealChildOdbcTest, KilledChildIsRestartedWithItsComponents) {
    Reply init = Exec("{? = call master..xp_CvServer_Init(N'MSSQLSERVER', 1)}");
    ASSERT_EQ(init.returnValue, 0) << init.Text(20001);
    std::vector<int> children = ChildrenOf(m_server.Pid());
    ASSERT_EQ(children.size(), 1u);

    // The lock and the share change are the child's.
    ASSERT_EQ(Exec("{? = call master..xp_CvServer_Lock(1)}").returnValue, 0);
    Reply refused =
        Exec("{? = call master..xp_CvServer_SetDataFileShare(N'\\\\h\\s', N'" + NewDirectory() + "')}");
    EXPECT_EQ(refused.returnValue, 1);
    EXPECT_NE(refused.Text(20001).find("Could not change the data file directory:  Vantrel is currently using the data "
                                       "file directory to collect audit data."),
              std::string::npos)
        << refused.Text(20001);
    EXPECT_EQ(Directory(), "C:\\old");

    // The killed child held the lock; its successor starts afresh and is
    // started on the configuration database again.
    ASSERT_EQ(kill(children[0], SIGKILL), 0);
    std::vector<int> restarted;
    ASSERT_TRUE(Eventually([&] {
        restarted = ChildrenOf(m_server.Pid());
        return restarted.size() == 1 && restarted[0] != children[0];
    }));
    Reply changed;
    ASSERT_TRUE(Eventually([&] {
        changed = Exec("{? = call master..xp_CvServer_SetDataFileShare(N'\\\\h\\s', N'" + NewDirectory() + "')}");
        return changed.returnValue == 0;
    })) << changed.Text(20001);
    EXPECT_EQ(Directory(), NewDirectory());
    EXPECT_EQ(Exec("{? = call master..xp_CvServer_Load(0)}").returnValue, 0);
    EXPECT_TRUE(Eventually([&] { return ChildrenOf(m_server.Pid()).empty(); }));
}

}  // namespace
