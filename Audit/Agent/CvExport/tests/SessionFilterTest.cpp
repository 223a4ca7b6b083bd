// The trusted-session filter's decisions, with the map build fed row by row
// as its statements give them and Windows groups from the accounts stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Accounts.h"
#include "Logger.h"
#include "SessionFilter.h"

namespace fs = std::filesystem;
using Platform::Accounts::MachineAccounts;
using Platform::Accounts::Member;

namespace {

// A time on 2024-03-05 as CheckFilter takes it. The casts are needed because brace initialisation
// refuses to narrow an int to a WORD.
SYSTEMTIME At(int hour, int minute, int second = 0, int ms = 0) {
    return SYSTEMTIME{2024, 3, 0, 5, static_cast<WORD>(hour), static_cast<WORD>(minute), static_cast<WORD>(second),
                      static_cast<WORD>(ms)};
}
// The same day in the form the event rows use; the fraction stays 0 unless a test sets it, and it
// counts in nanoseconds, not milliseconds.
TIMESTAMP_STRUCT Ts(int hour, int minute, int second = 0) {
    TIMESTAMP_STRUCT t{};
    t.year = 2024;
    t.month = 3;
    t.day = 5;
    t.hour = static_cast<SQLUSMALLINT>(hour);
    t.minute = static_cast<SQLUSMALLINT>(minute);
    t.second = static_cast<SQLUSMALLINT>(second);
    return t;
}
// A date far beyond the tests' times; a session with no known end runs up to it.
const SYSTEMTIME kWindowEnd{9999, 1, 0, 1, 0, 0, 0, 0};

// A login event, type 1001, knows the start of a session but not its end.
sessEventRow Login(uint32_t spid, int hour, int minute, const char* login, const char* app = "isql") {
    sessEventRow r;
    r.alertType = 1001;
    r.start = Ts(hour, minute);
    r.spid = spid;
    r.login = login;
    r.application = app;
    return r;
}
// A logout event, type 1201, repeats the session's start next to its end, so it describes the
// whole interval even without a login event.
sessEventRow Logout(uint32_t spid, int fromHour, int fromMinute, int toHour, int toMinute, const char* login,
                    const char* app = "isql") {
    sessEventRow r = Login(spid, fromHour, fromMinute, login, app);
    r.alertType = 1201;
    r.end = Ts(toHour, toMinute);
    return r;
}
// A mark concerns the trace and not one session, so it has no spid; start and end are the same
// moment.
sessEventRow Mark(int type, int hour, int minute) {
    sessEventRow r;
    r.alertType = type;
    r.start = r.end = Ts(hour, minute);
    return r;
}

// SQLHOST (of domain CORP) whose local Administrators hold CORP\DBAs; DC1
// controls CORP: alice is in DBAs and Auditors, bob in Auditors.
class SessionFilterTest : public ::testing::Test {
protected:
    // Sets up the two machines and their accounts anew for each test, points the process at them
    // through the environment, and opens a log whose warnings some tests read back.
    void SetUp() override {
        char pattern[] = "/tmp/sessfilter-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const std::string local = m_dir + "/sqlhost";
        fs::create_directories(local);
        fs::create_directories(m_dir + "/dc1");
        setenv("VANTREL_MACHINE_ROOT", local.c_str(), 1);
        setenv("VANTREL_MACHINE_NAME", "SQLHOST", 1);
        // The temporary stream is closed at the end of this statement, so the map is complete on
        // disk before a look-up reads it.
        std::ofstream(local + "/machines.map") << "DC1 127.0.0.1 " << m_dir << "/dc1\n";
        MachineAccounts dc;
        dc.controllerOf = "CORP";
        dc.users = {"alice", "bob"};
        dc.groups = {"DBAs", "Auditors"};
        // alice is in both groups so that one can be trusted and the other not, which is where the
        // precedence setting decides.
        dc.members = {Member{"DBAs", "alice"}, Member{"Auditors", "alice"}, Member{"Auditors", "bob"}};
        ASSERT_TRUE(Platform::Accounts::Save(m_dir + "/dc1", dc));
        MachineAccounts host;
        host.domain = "CORP";
        host.groups = {"Administrators"};
        host.members = {Member{"Administrators", "CORP\\DBAs"}};
        ASSERT_TRUE(Platform::Accounts::Save(local, host));
        m_log = m_dir + "/filter.log";
        // The level has to let warnings through, since LogText searches for them.
        ASSERT_TRUE(logger.OpenLogFile(m_log.c_str(), LogWarning));
    }
    void TearDown() override {
        // The log lies inside the directory removed next, so it is closed first.
        logger.CloseLogFile();
        fs::remove_all(m_dir);
    }
    // Reads the log from its start while the logger still has it open, so the tests rely on a
    // warning reaching the file as soon as it is written.
    std::string LogText() {
        std::ifstream in(m_log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The logins of the server: sa and trusty (SQL), the groups CORP\DBAs and
    // CORP\Auditors and BUILTIN\Administrators (Windows).
    void Logins(sessFilter& f, bool dbasTrusted, bool auditorsTrusted) {
        // A login is first added to the full list and then to either the trusted or the audited
        // one. The two flags choose the side for the domain groups; the host's Administrators are
        // audited in each case.
        f.AddLogin("sa", false, false);
        f.AddLogin("trusty", false, false);
        f.AddTrustedLogin("trusty", false, false);
        f.AddAuditedLogin("sa", false, false);
        for (auto [group, trusted] : {std::pair{"CORP\\DBAs", dbasTrusted}, {"CORP\\Auditors", auditorsTrusted}}) {
            f.AddLogin(group, true, true);
            if (trusted) f.AddTrustedLogin(group, true, true);
            else f.AddAuditedLogin(group, true, true);
        }
        f.AddLogin("BUILTIN\\Administrators", true, true);
        f.AddAuditedLogin("BUILTIN\\Administrators", true, true);
    }

    std::string m_dir;
    std::string m_log;
};

TEST_F(SessionFilterTest, AFilterThatIsOffCollectsEverything) {
    sessFilter f;
    EXPECT_FALSE(f.IsOn());
    // True means collect: without a build there are no trusted sessions, so nothing is held back.
    EXPECT_TRUE(f.CheckFilter(60, At(10, 0)));
}

TEST_F(SessionFilterTest, TrustedIntervals) {
    sessFilter f;
    f.BeginBuild("SQLHOST", true);
    Logins(f, false, false);
    f.AddTrustedApp("");  // an empty application name is ignored
    f.AddOpenSession(52, At(8, 0), "trusty", "isql", kWindowEnd);
    f.AddOpenSession(53, At(8, 0), "sa", "isql", kWindowEnd);
    // spid 60 has a login and a matching logout. spid 70 logs in twice with no logout between, so
    // the end of its first session is unknown and that session gets no interval. Its second login
    // stays open until the trace stop mark at 9:45.
    f.ProcessLoginLogouts({Login(60, 9, 0, "trusty"), Logout(60, 9, 0, 9, 30, "trusty"), Login(61, 9, 0, "sa"),
                           Login(70, 9, 0, "trusty"), Login(70, 9, 10, "trusty"), Login(71, 9, 0, "trusty")},
                          {Mark(1702, 9, 45)}, kWindowEnd);
    f.FinishBuild();
    // An interval includes both its ends: for spid 60 the times 9:00 and 9:30 are dropped and 9:31
    // is collected. A time in no trusted interval is collected, which also covers a spid that no
    // event names.
    struct Case {
        unsigned long spid;
        SYSTEMTIME time;
        bool collect;
        const char* why;
    } cases[] = {
        {60, At(9, 15), false, "inside a trusted login's interval"},
        {60, At(9, 30), false, "at the interval's end"},
        {60, At(9, 0), false, "at the interval's start, the tick of its login"},
        {60, At(9, 31), true, "after the logout"},
        {61, At(9, 15), true, "an audited SQL login"},
        {52, At(23, 0), false, "an open trusted session, to the window end"},
        {53, At(9, 15), true, "an open audited session"},
        {70, At(9, 5), true, "the orphaned first login of two gets no interval"},
        {70, At(9, 20), false, "the later login, open until the trace stopped"},
        {70, At(9, 50), true, "after the trace stopped"},
        {99, At(9, 15), true, "another spid"},
    };
    for (const Case& c : cases) EXPECT_EQ(f.CheckFilter(c.spid, c.time), c.collect) << c.why;
}

TEST_F(SessionFilterTest, WindowsUsersThroughGroups) {
    // untrustedFirst settles a user found in groups of both kinds. alice is in the trusted DBAs
    // and the untrusted Auditors: she is trusted when it is false and audited when it is true.
    // Where a name cannot be resolved or a look-up fails, the user counts as untrusted, so the
    // activity is collected and not lost.
    struct Case {
        bool dbasTrusted;
        bool auditorsTrusted;
        bool untrustedFirst;
        const char* login;
        bool trusted;
        const char* why;
    } cases[] = {
        {true, false, false, "CORP\\bob", false, "bob is in no trusted group"},
        {true, false, false, "CORP\\alice", true, "alice is in the trusted DBAs; precedence 'trusted'"},
        {true, false, true, "CORP\\alice", false, "alice is also in the untrusted Auditors, which come first"},
        {true, true, false, "corp\\ALICE", true, "trusted through DBAs, names in any case"},
        {true, true, true, "CORP\\alice", false,
         "every domain group trusted, but the untrusted BUILTIN\\Administrators of the host holds alice"},
        {false, false, true, "CORP\\alice", false, "no trusted group"},
        {true, false, false, "NT AUTHORITY\\SYSTEM", false, "NT AUTHORITY never through groups"},
        {true, false, false, "NOWHERE\\eve", false, "a domain that does not resolve"},
        {true, false, false, "CORP\\nobody", false, "a failed group look-up collects"},
        {false, false, false, "trusty", true, "a trusted SQL login by name"},
        {true, true, false, "sa", false, "a SQL login is never looked up in groups"},
    };
    for (const Case& c : cases) {
        // A new filter for each case keeps answers remembered for one set of logins from reaching
        // the next.
        sessFilter f;
        f.BeginBuild("SQLHOST", c.untrustedFirst);
        Logins(f, c.dbasTrusted, c.auditorsTrusted);
        EXPECT_EQ(f.IsTrustedUser(c.login), c.trusted) << c.why;
        // The second question may be answered from the first one's stored result and has to agree
        // with it.
        EXPECT_EQ(f.IsTrustedUser(c.login), c.trusted) << c.why << " (cached)";
    }
}

TEST_F(SessionFilterTest, TrustedGroupOnTheServerHost) {
    sessFilter f;
    f.BeginBuild("SQLHOST", false);
    f.AddLogin("BUILTIN\\Administrators", true, true);
    f.AddTrustedLogin("BUILTIN\\Administrators", true, true);
    // alice reaches the local Administrators through CORP\DBAs.
    EXPECT_TRUE(f.IsTrustedUser("CORP\\alice"));
    // Administrators holds DBAs but not Auditors, bob's one group, so he does not reach the
    // trusted login.
    EXPECT_FALSE(f.IsTrustedUser("CORP\\bob"));
}

TEST_F(SessionFilterTest, AmbiguousBoundaryIsCollectedWithAWarning) {
    sessFilter f;
    f.BeginBuild("SQLHOST", true);
    Logins(f, false, false);
    // spid 80: sa logs out at 9:30 and trusty logs in at 9:30.
    f.ProcessLoginLogouts({Logout(80, 9, 0, 9, 30, "sa"), Login(80, 9, 30, "trusty")}, {}, kWindowEnd);
    f.FinishBuild();
    // 9:30 is both the end of sa's session and the start of trusty's, and the time alone cannot
    // tell whose activity it is. Doubt is settled by collecting.
    EXPECT_TRUE(f.CheckFilter(80, At(9, 30)));
    EXPECT_NE(LogText().find("cannot resolve the activity of spid 80 at 2024-03-05 09:30:00.000"), std::string::npos);
    // One minute later just trusty's interval applies, so the doubt is confined to the shared
    // moment.
    EXPECT_FALSE(f.CheckFilter(80, At(9, 31)));  // trusty's session
    EXPECT_TRUE(f.CheckFilter(80, At(9, 15)));   // sa's session
    EXPECT_TRUE(f.CheckFilter(81, At(9, 30)));
}

TEST_F(SessionFilterTest, ATrustedApplicationAloneDropsWithAWarning) {
    sessFilter f;
    f.BeginBuild("SQLHOST", true);
    Logins(f, false, false);
    // The name is compared without regard to case: spid 90 reports "backup agent" and still
    // matches.
    f.AddTrustedApp("Backup Agent");
    f.ProcessLoginLogouts({Logout(90, 9, 0, 9, 30, "sa", "backup agent"), Logout(91, 9, 0, 9, 30, "trusty", "Backup Agent")},
                          {}, kWindowEnd);
    f.FinishBuild();
    // sa is an audited login, so the application name is the sole reason for the drop, and the log
    // has to say so.
    EXPECT_FALSE(f.CheckFilter(90, At(9, 10)));
    EXPECT_NE(LogText().find("login 'sa' (spid 90 at 2024-03-05 09:10:00.000) is not collected only because its "
                             "application name 'backup agent' is trusted"),
              std::string::npos);
    EXPECT_FALSE(f.CheckFilter(91, At(9, 10)));
    // The log already holds the warning about sa, so the search is for trusty's name and not for
    // an empty log.
    EXPECT_EQ(LogText().find("login 'trusty'"), std::string::npos) << "a trusted login's drop is no warning";
}

}  // namespace

// The times of one session as the event data holds them: its login event,
// and its logout's start taken a few milliseconds later.
TEST_F(SessionFilterTest, ASessionsIntervalStartsAtItsLoginWhenItsLogoutStartsLater) {
    sessEventRow login = Login(60, 9, 0, "trusty");
    // The fraction is in nanoseconds, so this is 573 milliseconds; the logout's start below is
    // 577.
    login.start.fraction = 573u * 1000000u;
    sessEventRow logout = Logout(60, 9, 0, 9, 30, "trusty");
    logout.start.fraction = 577u * 1000000u;
    sessFilter f;
    f.BeginBuild("SQLHOST", true);
    Logins(f, false, false);
    f.ProcessLoginLogouts({login, logout}, {}, kWindowEnd);
    f.FinishBuild();
    // The interval has to run from the login's 573 ms and not from the logout's 577 ms. Otherwise
    // the statement at 575 ms would fall outside and a trusted session's activity would be
    // collected; 570 ms lies before both starts.
    struct Case {
        SYSTEMTIME time;
        bool collect;
        const char* why;
    } cases[] = {
        {At(9, 0, 0, 575), false, "the session's first statement, between its login and its logout's start"},
        {At(9, 0, 0, 580), false, "inside the session"},
        {At(9, 30), false, "at its logout"},
        {At(9, 0, 0, 570), true, "before its login"},
        {At(9, 30, 1), true, "after its logout"},
    };
    for (const Case& c : cases) EXPECT_EQ(f.CheckFilter(60, c.time), c.collect) << c.why;
}

// A trusted session connected now is trusted to the window end, whether or
// not the event data holds its login yet, and a trace mark after its login
// does not end it.
TEST_F(SessionFilterTest, ASessionConnectedNowIsTrustedWhateverTheEventDataHoldsOfIt) {
    sessFilter f;
    f.BeginBuild("SQLHOST", true);
    Logins(f, false, false);
    f.AddOpenSession(72, At(9, 0), "trusty", "isql", kWindowEnd);  // its login event has a later time
    f.AddOpenSession(73, At(9, 0), "trusty", "isql", kWindowEnd);  // no event of it yet
    f.AddOpenSession(74, At(9, 0), "sa", "isql", kWindowEnd);
    sessEventRow login72 = Login(72, 9, 0, "trusty");
    // The event is 4 ms later than the time of the connected session, so the two cannot be paired
    // by equal times and must still count as one session.
    login72.start.fraction = 4u * 1000000u;
    f.ProcessLoginLogouts({Logout(72, 8, 0, 8, 30, "sa"), login72, Login(74, 9, 0, "sa")}, {Mark(1702, 9, 45)},
                          kWindowEnd);
    f.FinishBuild();
    // For spid 72 the trace mark at 9:45 does not count, as the session is known to be connected;
    // 9:50 is still dropped, unlike a login known from events alone. Its spid served sa from 8:00
    // to 8:30, and that part stays collected. spid 73 rests on the connected session alone, from
    // 9:00 onwards.
    struct Case {
        unsigned long spid;
        SYSTEMTIME time;
        bool collect;
        const char* why;
    } cases[] = {
        {72, At(9, 50), false, "after a trace mark, the session still connected"},
        {72, At(9, 10), false, "inside the connected session"},
        {72, At(8, 15), true, "the spid's earlier, audited session"},
        {73, At(9, 0, 0, 1), false, "a connected session that no event names yet"},
        {73, At(9, 0), false, "in the tick of that session's login"},
        {73, At(8, 59), true, "before that session's login"},
        {74, At(9, 50), true, "a connected audited session"},
    };
    for (const Case& c : cases) EXPECT_EQ(f.CheckFilter(c.spid, c.time), c.collect) << c.why;
}
