// The library as SQL Server meets it: loaded by the extended-procedure
// host, its procedures called with arguments of SQL Server's types.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "CvServerTestSupport.h"
#include "Des.h"
#include "EventLog.h"
#include "XpHost.h"

using namespace SqlStandin::Xp;

// LeakSanitizer's tracking of dynamic TLS misreads, now and then, the TLS
// of a library loaded with dlopen (as the host loads the procedure
// libraries) and crashes at exit; the libraries keep no heap pointers in
// their TLS, so it is not tracked.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace {

// Lays out UTF-16 text as the little-endian bytes an nvarchar argument carries, low byte first:
// u"d" becomes 64 00. The result holds zero bytes, so its size counts, not a terminator.
std::string Wide(const std::u16string& s) {
    std::string b;
    for (char16_t c : s) {
        b += static_cast<char>(c & 0xFF);
        b += static_cast<char>(c >> 8);
    }
    return b;
}

// Flattens a call's result for comparison; the complete result is kept for tests that look at the
// whole message list.
struct Outcome {
    int32_t status = 0;
    std::string error;  // the text of the first error message
    std::string info;   // the text of the first informational message
    CallResult result;
};

// gtest builds a new fixture for each test, so no test sees the registry, journal or loaded
// library state that another one left in its fixture's machine and host.
class XpProceduresTest : public ::testing::Test {
protected:
    // Calls a procedure through the host by its name and sorts the messages that come back. A
    // library that cannot be loaded shows up as a test failure with the loader's text, not as a
    // status to compare.
    Outcome Call(const char* procedure, const std::vector<Argument>& args) {
        Outcome o;
        std::string loadError;
        int32_t number = 0;
        EXPECT_TRUE(m_host.Call(CVSERVER_LIBRARY, procedure, args, o.result, loadError, number)) << loadError;
        o.status = o.result.returnStatus;
        for (const Message& m : o.result.messages) {
            // The first error supplies the text and is the one whose number, severity and state
            // are checked; once it is recorded, later errors are passed over. Informational
            // messages are kept apart, so a case that expects no error can still have produced
            // some.
            if (m.error && o.error.empty()) {
                o.error = m.text;
                EXPECT_EQ(m.number, 20001);
                EXPECT_EQ(m.severity, 15);
                EXPECT_EQ(m.state, 1);
            }
            if (!m.error && o.info.empty()) o.info = m.text;
        }
        return o;
    }

    // Joins the strings of the event log records, one to a line, so that a test can search for a
    // text without knowing which record or which insertion string holds it.
    std::string EventLogText() {
        std::vector<Platform::EventLog::Record> records;
        Platform::EventLog::ReadAll(machine.root(), records);
        std::string all;
        for (const auto& r : records)
            for (const std::string& s : r.strings) all += s + "\n";
        return all;
    }

    // Members are destroyed in reverse order, so the host goes first, while the machine that the
    // library worked on still exists.
    TestMachine machine;
    Host m_host;
};

// One row of a call table. The error is compared as a whole, not by its start, so an empty string
// also demands that no error text came back.
struct Case {
    const char* name;
    const char* procedure;
    std::vector<Argument> args;
    int32_t status;
    const char* error;  // "" for none
};

// Runs the rows in the order given, against one host, so a row may depend on the state that
// earlier rows left. The call comes in as a function because Call is protected: a free function
// cannot reach it, but a lambda made inside a test body can. Failures carry the row's name and do
// not stop the rows after it.
void RunCases(XpProceduresTest& test, const std::vector<Case>& cases,
              const std::function<Outcome(const char*, const std::vector<Argument>&)>& call) {
    for (const Case& c : cases) {
        Outcome o = call(c.procedure, c.args);
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.error, c.error) << c.name;
    }
    (void)test;
}

// Longer than the procedures accept for a database name, where the row that uses it expects a
// refusal for length.
const std::string k300(300, 'd');

TEST_F(XpProceduresTest, ArgumentChecksAndReadinessBeforeInit) {
    const char* notStarted = "Corvane Server Components are not started.";
    // Rows with status -110 pass valid arguments, because a bad argument would be answered with
    // status 1 before the state is looked at. LogAttach without arguments is a probe: it gives
    // -110 too, but raises no error. Load with 0 succeeds even when there is nothing to stop. The
    // port rows sit on the borders: 65535 passes the check, while 65536 and -1 do not. The
    // three-byte nvarchar is refused because its characters take two bytes each.
    std::vector<Case> cases = {
        {"Lock before Init", "xp_CvServer_Lock", {IntArg(1)}, -110, notStarted},
        {"TCPStart before Init", "xp_CvServer_TCPStart", {}, -110, notStarted},
        {"TCPShutdown before Init", "xp_CvServer_TCPShutdown", {}, -110, notStarted},
        {"TraceConfigure before Init", "xp_CvServer_TraceConfigure", {}, -110, notStarted},
        {"PackageTraceData before Init", "xp_CvServer_PackageTraceData", {}, -110, notStarted},
        {"SetDataFileShare before Init",
         "xp_CvServer_SetDataFileShare",
         {NVarCharArg(Wide(u"\\\\h\\s")), NVarCharArg(Wide(u"d:\\x"))},
         -110,
         notStarted},
        {"TCPSetAddress before Init",
         "xp_CvServer_TCPSetAddress",
         {VarCharArg("0.0.0.0"), IntArg(65535)},
         -110,
         notStarted},
        {"LogAttach before Init",
         "xp_CvServer_LogAttach",
         {VarCharArg("db"), VarCharArg("srv"), VarCharArg("u"), VarCharArg("p"), IntArg(0)},
         -110,
         notStarted},
        {"Load without arguments", "xp_CvServer_Load", {}, 0, ""},
        {"Load 0 while stopped", "xp_CvServer_Load", {IntArg(0)}, 0, ""},
        {"probe before Init", "xp_CvServer_LogAttach", {}, -110, ""},
        // Argument checks come first, so the components' state does not hide them.
        {"Lock 2", "xp_CvServer_Lock", {IntArg(2)}, 1, "Invalid argument."},
        {"Lock with a string",
         "xp_CvServer_Lock",
         {VarCharArg("1")},
         1,
         "This procedure requires an integer for parameter #1."},
        {"Lock with NULL", "xp_CvServer_Lock", {NullArg()}, 1, "This procedure requires an integer for parameter #1."},
        {"Lock without arguments", "xp_CvServer_Lock", {}, 1, "This procedure requires 1 argument."},
        {"LogAttach with four",
         "xp_CvServer_LogAttach",
         {VarCharArg("db"), VarCharArg("srv"), VarCharArg("u"), VarCharArg("p")},
         1,
         "This procedure requires 5 or 6 arguments."},
        {"LogAttach with a 300-character database",
         "xp_CvServer_LogAttach",
         {VarCharArg(k300), VarCharArg("srv"), VarCharArg("u"), VarCharArg("p"), IntArg(0)},
         1,
         "Parameter #1 is too long."},
        {"LogAttach with an int database",
         "xp_CvServer_LogAttach",
         {IntArg(1), VarCharArg("srv"), VarCharArg("u"), VarCharArg("p"), IntArg(0)},
         1,
         "This procedure requires a string for parameter #1."},
        {"LogAttach with a 300-byte login",
         "xp_CvServer_LogAttach",
         {VarCharArg("db"), VarCharArg("srv"), VarBinaryArg(std::string(300, 'x')), VarCharArg("p"), IntArg(0)},
         1,
         "Parameter #3 is too long."},
        {"SetDataFileShare with an odd byte count",
         "xp_CvServer_SetDataFileShare",
         {NVarCharArg(std::string("abc", 3)), NVarCharArg(Wide(u"d"))},
         1,
         "Error processing parameter #1:  number of bytes should be even for Unicode string parameter."},
        {"SetDataFileShare with 260 characters",
         "xp_CvServer_SetDataFileShare",
         {NVarCharArg(Wide(std::u16string(260, u's'))), NVarCharArg(Wide(u"d"))},
         1,
         "Parameter #1 is too long."},
        {"SetDataFileShare with one",
         "xp_CvServer_SetDataFileShare",
         {NVarCharArg(Wide(u"s"))},
         1,
         "This procedure requires 2 arguments."},
        {"TCPSetAddress 1.2.3",
         "xp_CvServer_TCPSetAddress",
         {VarCharArg("1.2.3"), IntArg(1)},
         1,
         "This procedure requires an IP address (such as 192.168.1.10) for parameter #1."},
        {"TCPSetAddress 1.2.3.256",
         "xp_CvServer_TCPSetAddress",
         {VarCharArg("1.2.3.256"), IntArg(1)},
         1,
         "This procedure requires an IP address (such as 192.168.1.10) for parameter #1."},
        {"TCPSetAddress port 65536",
         "xp_CvServer_TCPSetAddress",
         {VarCharArg("0.0.0.0"), IntArg(65536)},
         1,
         "This procedure requires a valid TCP port number (in the range 0 to 65535) for parameter #2."},
        {"TCPSetAddress port -1",
         "xp_CvServer_TCPSetAddress",
         {VarCharArg("0.0.0.0"), IntArg(-1)},
         1,
         "This procedure requires a valid TCP port number (in the range 0 to 65535) for parameter #2."},
        {"TCPSetAddress with a 40-character address",
         "xp_CvServer_TCPSetAddress",
         {VarCharArg(std::string(40, '1')), IntArg(1)},
         1,
         "Parameter #1 is too long."},
        {"TCPSetAddress with nvarchar",
         "xp_CvServer_TCPSetAddress",
         {NVarCharArg(Wide(u"0.0.0.0")), IntArg(1)},
         1,
         "This procedure requires a string for parameter #1."},
        {"Init without arguments", "xp_CvServer_Init", {}, 1, "This procedure requires 1 or 2 parameters."},
        {"Init with three",
         "xp_CvServer_Init",
         {VarCharArg("a"), IntArg(1), IntArg(1)},
         1,
         "This procedure requires 1 or 2 parameters."},
        {"Init with an int instance",
         "xp_CvServer_Init",
         {IntArg(1)},
         1,
         "This procedure requires a string for parameter #1."},
        {"TraceConfigure with one",
         "xp_CvServer_TraceConfigure",
         {IntArg(1)},
         1,
         "This procedure requires no parameters."},
        {"PackageTraceData with one",
         "xp_CvServer_PackageTraceData",
         {IntArg(1)},
         1,
         "This procedure requires no parameters."},
        {"CheckAcct without arguments",
         "xp_CvServer_CheckAcct",
         {},
         1,
         "This procedure requires 1 argument, the server name."},
        {"CheckAcct with a brace",
         "xp_CvServer_CheckAcct",
         {NVarCharArg(Wide(u"HOST};UID=sa"))},
         1,
         "The server name 'HOST};UID=sa' is not valid.  Give a computer name, or a computer name and an instance "
         "name separated by one backslash, made of letters, digits, '-', '_' and '.'."},
        {"CheckAcct with two backslashes",
         "xp_CvServer_CheckAcct",
         {NVarCharArg(Wide(u"A\\B\\C"))},
         1,
         "The server name 'A\\B\\C' is not valid.  Give a computer name, or a computer name and an instance name "
         "separated by one backslash, made of letters, digits, '-', '_' and '.'."},
    };
    RunCases(*this, cases, [this](const char* p, const std::vector<Argument>& a) { return Call(p, a); });
}

// Follows one life of the components from start to stop. The steps build on each other: Init
// starts the child, the table changes its lock state, and the journal then shows which calls
// arrived there.
TEST_F(XpProceduresTest, InitStartsTheChildAndTheProceduresReachIt) {
    Outcome init = Call("xp_CvServer_Init", {NVarCharArg(Wide(u"MSSQLSERVER")), IntArg(1)});
    // Nothing after this makes sense without a running child, so a failure here ends the test.
    ASSERT_EQ(init.status, 0) << init.error;
    // The journal lists the calls the child received by function number; 1 is the start call,
    // kChildStart.
    EXPECT_EQ(machine.journal(), "1\n");

    // The same call without arguments that gave -110 before Init now returns 0 and describes the
    // loaded library in an informational message.
    Outcome probe = Call("xp_CvServer_LogAttach", {});
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.info.rfind("Loaded ", 0), 0u) << probe.info;
    EXPECT_NE(probe.info.find("(protocol version "), std::string::npos) << probe.info;

    // The order matters. The share cannot be changed while the lock is held, so it is tried once
    // under Lock 1, where it must fail, and again after Lock 0, where it must succeed.
    std::vector<Case> cases = {
        {"second Init",
         "xp_CvServer_Init",
         {VarCharArg("MSSQLServer")},
         1,
         "The following error occurred while initializing the server-side components:  CvServer has already been "
         "initialized."},
        {"Lock 1", "xp_CvServer_Lock", {IntArg(1)}, 0, ""},
        {"Lock 0", "xp_CvServer_Lock", {IntArg(0)}, 0, ""},
        {"Lock 1 again", "xp_CvServer_Lock", {IntArg(1)}, 0, ""},
        {"SetDataFileShare while locked",
         "xp_CvServer_SetDataFileShare",
         {NVarCharArg(Wide(u"\\\\h\\s")), VarCharArg("d:\\x")},
         1,
         "Could not change the data file directory:  Vantrel is currently using the data file directory to collect "
         "audit data."},
        {"Lock 0 to release", "xp_CvServer_Lock", {IntArg(0)}, 0, ""},
        {"SetDataFileShare",
         "xp_CvServer_SetDataFileShare",
         {NVarCharArg(Wide(u"\\\\h\\s")), VarCharArg("d:\\x")},
         0,
         ""},
        {"TraceConfigure", "xp_CvServer_TraceConfigure", {}, 0, ""},
        {"PackageTraceData", "xp_CvServer_PackageTraceData", {}, 0, ""},
        {"TCPSetAddress 0.0.0.0 65535", "xp_CvServer_TCPSetAddress", {VarCharArg("0.0.0.0"), IntArg(65535)}, 0, ""},
    };
    RunCases(*this, cases, [this](const char* p, const std::vector<Argument>& a) { return Call(p, a); });
    // Read against the table: the three Lock rows give the 6 lines with count 1, 0, 1; the refused
    // share change still gives a 4, so the refusal is the child's answer; then come the release,
    // the accepted 4, TraceConfigure as 3 and PackageTraceData as 5. The second Init and
    // TCPSetAddress leave no line, since they are settled without calling the child.
    EXPECT_EQ(machine.journal(), "1\n6 count=1\n6 count=0\n6 count=1\n4\n6 count=0\n4\n3\n5\n");

    // The address was saved for the instance.
    Win32::RegistryKey key;
    // Reading the registry directly, not through a procedure, shows that the values really were
    // stored: the address as a string and the port as a number.
    ServerComponents::DatabaseInstance().OpenKey(key, KEY_READ);
    EXPECT_EQ(key.QueryString("ServerIP", false), "0.0.0.0");
    EXPECT_EQ(key.QueryDWord("TCPPort"), 65535u);

    Outcome stop = Call("xp_CvServer_Load", {IntArg(0)});
    EXPECT_EQ(stop.status, 0) << stop.error;
    // 4294967295 is 0xFFFFFFFF, the function number of the stop call; an orderly stop sends it
    // exactly once.
    EXPECT_EQ(CountJournal(machine.journal(), "4294967295"), 1);
    // After the stop the probe and Lock answer as they did before Init.
    EXPECT_EQ(Call("xp_CvServer_LogAttach", {}).status, -110);
    EXPECT_EQ(Call("xp_CvServer_Lock", {IntArg(1)}).error, "Corvane Server Components are not started.");
    EXPECT_NE(EventLogText().find("Corvane Server Components have been initialized."), std::string::npos);
}

TEST_F(XpProceduresTest, StrictInitWithoutTheChildProgramReportsAndStaysInitialized) {
    // The program has to be gone before Init, which is what tries to start it.
    std::filesystem::remove(machine.install() + "/CvS2.exe");
    // The second argument of 1 makes Init report a component that failed to start.
    Outcome init = Call("xp_CvServer_Init", {VarCharArg("MSSQLServer"), IntArg(1)});
    EXPECT_EQ(init.status, 1);
    // The message is nested: the text for Init, then the component that failed, then the process
    // error, indented. The comparison stops at the opening quote because the path that follows
    // differs with the machine's directory.
    EXPECT_EQ(init.error.rfind("The following error occurred while initializing the server-side components:  During "
                               "Corvane Server Components initialization, one or more components failed to start:\n"
                               "The server component responsible for gathering session data and sending alerts "
                               "failed to start:\n    Unable to start process \"",
                               0),
              0u)
        << init.error;
    // Started all the same, but the probe tells that its components are down.
    EXPECT_EQ(Call("xp_CvServer_Init", {VarCharArg("MSSQLServer")}).error,
              "The following error occurred while initializing the server-side components:  CvServer has already been "
              "initialized.");
    EXPECT_EQ(Call("xp_CvServer_LogAttach", {}).status, -110);
    // Stopping succeeds although the child never ran.
    EXPECT_EQ(Call("xp_CvServer_Load", {IntArg(0)}).status, 0);
    EXPECT_EQ(Call("xp_CvServer_LogAttach", {}).status, -110);
}

// Sends recognisable credentials through an attach that fails, with tracing switched on, and then
// searches both logs for them. A failing attach is a good probe because it passes through the
// error reporting as well as the normal trace.
TEST_F(XpProceduresTest, EncipheredCredentialsNeverReachTheLog) {
    // Set before the first call, so that the variable is already there when the host loads the
    // library.
    ScopedEnv debug("VANTREL_DEBUG_OUTPUT", machine.root() + "/debug.log");
    {
        Win32::RegistryKey trace;
        trace.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane", 0, KEY_ALL_ACCESS);
        trace.SetString("Trace", "*");
    }
    ASSERT_EQ(Call("xp_CvServer_Init", {VarCharArg("MSSQLServer")}).status, 0);
    // The values are enciphered with the installation's own keys, a separate one for the login and
    // for the password. The results are arbitrary bytes, hence the varbinary arguments below.
    DesKeys keys = LoadInstallationDesKeys();
    std::string login = DesEncrypt("auditor-login", &keys.login);
    std::string password = DesEncrypt("Secret-Pass-42", &keys.password);
    Outcome attach = Call("xp_CvServer_LogAttach", {VarCharArg("pubs"), VarCharArg("HOST"), VarBinaryArg(login),
                                                    VarBinaryArg(password), IntArg(1), IntArg(7)});
    EXPECT_EQ(attach.status, 1);
    // The attach connects to the instance it runs in (TESTHOST), not to the server the caller names.
    EXPECT_EQ(attach.error, "xp_CvServer_LogAttach: the login cannot connect to the database 'pubs' on 'TESTHOST'.\n");
    // Stopping first means that the log read next also covers what the shutdown traced.
    Call("xp_CvServer_Load", {IntArg(0)});
    std::string debugText = ReadWholeFile(machine.root() + "/debug.log");
    // This guards the searches below: an empty or missing trace would contain no secret either.
    // The call must be there, with the plain words user and password in the places of the two
    // values.
    EXPECT_NE(debugText.find("xp_CvServer_LogAttach 'pubs', 'HOST', user, password, true"), std::string::npos)
        << debugText;
    for (const char* secret : {"auditor-login", "Secret-Pass-42"}) {
        // Neither plain text may turn up in the debug output or in the event log.
        EXPECT_EQ(debugText.find(secret), std::string::npos) << secret;
        EXPECT_EQ(EventLogText().find(secret), std::string::npos) << secret;
    }
}

// Unloads the library once without stopping the components and once after an orderly stop, with a
// full start in between. The journal belongs to the machine, not to the library, so its counts run
// on across the loads.
TEST_F(XpProceduresTest, UnloadStopsTheComponentsAndTheLibraryLoadsAgain) {
    ASSERT_EQ(Call("xp_CvServer_Init", {VarCharArg("MSSQLServer")}).status, 0);
    // Waiting for the start call in the journal makes sure that the unload meets a child that is
    // already at work.
    ASSERT_TRUE(Eventually([&] { return CountJournal(machine.journal(), "1") == 1; }));
    EXPECT_TRUE(m_host.Free("CvServer"));
    // The detach closed the channel without a stop call; the child ended.
    EXPECT_EQ(CountJournal(machine.journal(), "4294967295"), 0);
    EXPECT_EQ(Call("xp_CvServer_LogAttach", {}).status, -110);  // a fresh load: nothing started
    ASSERT_EQ(Call("xp_CvServer_Init", {VarCharArg("MSSQLServer")}).status, 0);
    // 2 is the total over both loads: one start before the unload and one after it.
    EXPECT_EQ(CountJournal(machine.journal(), "1"), 2);
    EXPECT_EQ(Call("xp_CvServer_LogAttach", {}).status, 0);
    // This time the components are stopped before the library is freed, and the unload must
    // succeed in that state too.
    EXPECT_EQ(Call("xp_CvServer_Load", {IntArg(0)}).status, 0);
    EXPECT_TRUE(m_host.Free("CvServer"));
}

// The name is well formed, so it passes the check that refuses braces and extra backslashes, and
// the call gets as far as trying to connect. The failure is told by the status alone: -106, with
// no message at all.
TEST_F(XpProceduresTest, CheckAcctOfAServerThatDoesNotAnswer) {
    Outcome o = Call("xp_CvServer_CheckAcct", {NVarCharArg(Wide(u"NO-SUCH-HOST\\INST"))});
    EXPECT_EQ(o.status, -106);
    EXPECT_TRUE(o.result.messages.empty());
}

TEST(XpProceduresVersion, GetXpVersionIsOds7) {
    // Opened directly, without the host, to look at the exported names themselves. RTLD_NOW
    // resolves the library's symbols at once, so an unresolved function makes the load fail here
    // and not at a later call.
    void* lib = dlopen(CVSERVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto version = reinterpret_cast<XP_VERSION_PROC>(dlsym(lib, XP_VERSION_ENTRY));
    // Must hold before the call below, which would otherwise jump through a null pointer.
    ASSERT_NE(version, nullptr);
    // The major version is in the top byte: 0x07000000 is 7.0.
    EXPECT_EQ(version(), 0x07000000u);
    // Only the procedures and the entries leave the library.
    EXPECT_EQ(dlsym(lib, "logger"), nullptr);
    dlclose(lib);
}

}  // namespace
