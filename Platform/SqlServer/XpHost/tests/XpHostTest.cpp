/*
 * Tests the host directly, without the engine: Call loads a library on first use, runs one of its
 * procedures and collects messages, result sets, done records and the return status in a
 * CallResult. The test library writes a line to the file named by XP_TEST_JOURNAL at each attach
 * and detach, which is how the tests follow loading and unloading. Most tests use a Host of their
 * own, so libraries loaded in one do not carry over to the next. The variable must therefore be
 * set before the first call and stay set until the last check of the journal.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "XpHost.h"

using namespace SqlStandin::Xp;

// LeakSanitizer's tracking of dynamic TLS misreads, now and then, the TLS
// of a library loaded with dlopen (as the host loads the procedure
// libraries) and crashes at exit; the libraries keep no heap pointers in
// their TLS, so it is not tracked.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace {

// Call it only while the fixture has the variable set; getenv gives null otherwise, which is no
// path to open.
std::string Journal() {
    std::ifstream in(std::getenv("XP_TEST_JOURNAL"));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class XpHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart. Tests of one
        // process share the name, so the file is removed before each one.
        m_journal = (std::filesystem::temp_directory_path() / ("xphost-" + std::to_string(getpid()) + ".log")).string();
        std::remove(m_journal.c_str());
        setenv("XP_TEST_JOURNAL", m_journal.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XP_TEST_JOURNAL");
        std::remove(m_journal.c_str());
    }

    // For calls that must succeed. A failed call is reported with the host's error text, but the
    // test goes on with whatever the result holds.
    CallResult Run(Host& host, const char* proc, const std::vector<Argument>& args) {
        CallResult r;
        std::string error;
        int32_t number = 0;
        EXPECT_TRUE(host.Call(XP_TEST_LIBRARY, proc, args, r, error, number)) << error;
        return r;
    }

    std::string m_journal;
};

TEST_F(XpHostTest, ArgumentsReachTheProcedureWithTheirTypesLengthsAndBytes) {
    Host host;
    // The explicit length keeps the zero bytes; without it the string would end after the first
    // character.
    std::string wide("a\0b\0", 4);
    CallResult r = Run(
        host, "xp_echo",
        {IntArg(-2), VarCharArg("abc"), NVarCharArg(wide), VarBinaryArg(std::string("\x01\x00\xff", 3)), NullArg()});
    EXPECT_EQ(r.returnStatus, 5);
    ASSERT_EQ(r.messages.size(), 5u);
    EXPECT_EQ(r.messages[0].text, "1 type=26 max=4 len=4 null=0");
    EXPECT_EQ(r.messages[1].text, "2 type=a7 max=8000 len=3 null=0");
    EXPECT_EQ(r.messages[2].text, "3 type=e7 max=8000 len=4 null=0");
    EXPECT_EQ(r.messages[3].text, "4 type=a5 max=8000 len=3 null=0");
    EXPECT_EQ(r.messages[4].text, "5 type=26 max=4 len=0 null=1");
    EXPECT_FALSE(r.messages[0].error);

    ASSERT_EQ(r.results.size(), 1u);
    const ResultSet& rs = r.results[0];
    ASSERT_EQ(rs.columns.size(), 2u);
    EXPECT_EQ(rs.columns[0].name, "n");
    EXPECT_EQ(rs.columns[0].type, SRVINT4);
    EXPECT_EQ(rs.columns[1].name, "data");
    EXPECT_EQ(rs.columns[1].maxLength, 8000);
    ASSERT_EQ(rs.rows.size(), 5u);
    int32_t minusTwo = -2;
    // Cells hold the raw bytes of the value, not text, so the integer is compared through its 4
    // bytes in memory.
    EXPECT_EQ(*rs.rows[0][1], std::string(reinterpret_cast<const char*>(&minusTwo), 4));
    EXPECT_EQ(*rs.rows[1][1], "abc");
    EXPECT_EQ(*rs.rows[2][1], wide);
    EXPECT_EQ(*rs.rows[3][1], std::string("\x01\x00\xff", 3));
    // A null cell has no value at all, which keeps it apart from an empty string.
    EXPECT_FALSE(rs.rows[4][1].has_value());
    int32_t five = 5;
    EXPECT_EQ(*rs.rows[4][0], std::string(reinterpret_cast<const char*>(&five), 4));
    ASSERT_EQ(r.dones.size(), 1u);
    // The count bit marks the row count as valid; it equals the five rows, one per argument.
    EXPECT_EQ(r.dones[0].status, SRV_DONE_MORE | SRV_DONE_COUNT);
    EXPECT_EQ(r.dones[0].count, 5);
}

TEST_F(XpHostTest, NoArgumentsIsMinusOneAndNoResult) {
    Host host;
    CallResult r = Run(host, "xp_echo", {});
    EXPECT_EQ(r.returnStatus, -1);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_TRUE(r.results.empty());
}

TEST_F(XpHostTest, ErrorMessagesKeepNumberSeverityAndState) {
    Host host;
    CallResult r = Run(host, "xp_fail", {});
    EXPECT_EQ(r.returnStatus, 1);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_TRUE(r.messages[0].error);
    EXPECT_EQ(r.messages[0].number, 20001);
    EXPECT_EQ(r.messages[0].severity, 15);
    EXPECT_EQ(r.messages[0].state, 1);
    EXPECT_EQ(r.messages[0].text, "xp_fail went wrong");
    ASSERT_EQ(r.dones.size(), 1u);
    EXPECT_EQ(r.dones[0].status, SRV_DONE_MORE | SRV_DONE_ERROR);
}

TEST_F(XpHostTest, AttachOnFirstUseDetachOnFreeAndLoadAgain) {
    Host host;
    EXPECT_FALSE(host.IsLoaded(XP_TEST_LIBRARY));
    EXPECT_EQ(Run(host, "xp_attached", {}).returnStatus, 1);
    EXPECT_EQ(Run(host, "xp_attached", {}).returnStatus, 1);  // one attach per load
    EXPECT_TRUE(host.IsLoaded(XP_TEST_LIBRARY));
    EXPECT_EQ(Journal(), "attach\n");
    // Free gives false for a library that this host has not loaded, and leaves the loaded one
    // alone.
    EXPECT_FALSE(host.Free("OtherLib"));
    EXPECT_TRUE(host.Free("xphosttestprocs"));  // the file's name, in any case
    EXPECT_FALSE(host.IsLoaded(XP_TEST_LIBRARY));
    EXPECT_EQ(Journal(), "attach\ndetach\n");
    EXPECT_EQ(Run(host, "xp_attached", {}).returnStatus, 1);
    EXPECT_EQ(Journal(), "attach\ndetach\nattach\n");
}

TEST_F(XpHostTest, HostDestructorDetaches) {
    {
        Host host;
        Run(host, "xp_attached", {});
    }
    EXPECT_EQ(Journal(), "attach\ndetach\n");
}

TEST_F(XpHostTest, LoadAndLookupFailuresGiveSqlServerErrors) {
    Host host;
    CallResult r;
    std::string error;
    int32_t number = 0;
    EXPECT_FALSE(host.Call("/nonexistent/xp.so", "xp_echo", {}, r, error, number));
    EXPECT_EQ(number, 17750);
    // Only the start of the text is compared, as the rest may depend on the system's loader.
    EXPECT_EQ(error.rfind("Could not load the DLL /nonexistent/xp.so, or one of the DLLs it references.", 0), 0u)
        << error;
    // The library itself loads here; only the lookup fails, which has its own number.
    EXPECT_FALSE(host.Call(XP_TEST_LIBRARY, "xp_missing", {}, r, error, number));
    EXPECT_EQ(number, 17751);
    EXPECT_EQ(error.rfind("Could not find the function xp_missing in the library ", 0), 0u) << error;

    // A new host has nothing loaded, so its call has to attach the library, and the variable makes
    // the library refuse.
    Host refusing;
    setenv("XP_TEST_REFUSE", "1", 1);
    bool loaded = refusing.Call(XP_TEST_LIBRARY, "xp_echo", {}, r, error, number);
    // Cleared before the checks, so that it cannot affect a later load.
    unsetenv("XP_TEST_REFUSE");
    EXPECT_FALSE(loaded);
    EXPECT_EQ(number, 17750);
    EXPECT_NE(error.find("1114"), std::string::npos) << error;
    EXPECT_FALSE(refusing.IsLoaded(XP_TEST_LIBRARY));
}

TEST_F(XpHostTest, CallsOnManyThreadsAndFreeBetweenThem) {
    Host host;
    // Shared by the four threads, hence atomic; they only count, and the check comes after the
    // join.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each call passes one argument, so a good one returns 1 with one result set; 4
            // threads make 200 calls.
            for (int i = 0; i < 50; ++i) {
                CallResult r;
                std::string error;
                int32_t number = 0;
                if (!host.Call(XP_TEST_LIBRARY, "xp_echo", {IntArg(i)}, r, error, number) || r.returnStatus != 1 ||
                    r.results.size() != 1)
                    ++wrong;
            }
        });
    // Runs while the threads are calling, so a free must not pull the library from under a running
    // call. Its result is ignored, because whether the library is loaded at that moment depends on
    // timing.
    for (int i = 0; i < 10; ++i) host.Free("XpHostTestProcs");
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(XpHostName, LibraryNameDropsDirectoryPrefixAndExtension) {
    // Both kinds of slash end the directory part, and a leading "lib" is dropped, so the different
    // file names give the one name that DBCC uses. A name with none of these parts stays as it is.
    EXPECT_EQ(Host::LibraryName("/opt/x/CvServer.so"), "CvServer");
    EXPECT_EQ(Host::LibraryName("/opt/x/libCvServer.so"), "CvServer");
    EXPECT_EQ(Host::LibraryName("C:\\MSSQL\\Binn\\CvServer.dll"), "CvServer");
    EXPECT_EQ(Host::LibraryName("xp_plain"), "xp_plain");
}

}  // namespace
