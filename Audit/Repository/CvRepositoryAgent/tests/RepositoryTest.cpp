// The repository object: the session-range record, the counters, the import
// lock count, the archive-directory probe, and, against the stand-in, the
// number generators seeded from reservations in the repository database.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "Logger.h"
#include "Repository.h"
#include "RepositoryAgentTestSupport.h"
#include "RepositoryAgentTimings.h"
#include "SrvObj.h"

using namespace RepAgentTesting;

namespace {

SYSTEMTIME At(int h, int m, int s = 0) {
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 3;
    t.wDay = 14;
    t.wHour = static_cast<WORD>(h);
    t.wMinute = static_cast<WORD>(m);
    t.wSecond = static_cast<WORD>(s);
    return t;
}

// There is no carry into the day, so the result must stay between 00:00 and 23:59. 10:00 less one
// minute is 599 minutes, which gives 09:59.
SYSTEMTIME AddMinutes(SYSTEMTIME t, int minutes) {
    int total = t.wHour * 60 + t.wMinute + minutes;
    t.wHour = static_cast<WORD>(total / 60);
    t.wMinute = static_cast<WORD>(total % 60);
    return t;
}

std::string Hm(const SYSTEMTIME& t) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d:%02d", t.wHour, t.wMinute);
    return b;
}

// Polls every 20 ms for up to 60 seconds. The condition is asked once more after the deadline, so
// one that came true during the last sleep still counts. It may run many times and must bear
// repeating.
template <typename F>
bool Eventually(F&& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Which ranges of key 5 cover which probes, after which inclusions.
struct RangeCase {
    const char* what;
    std::vector<std::pair<SYSTEMTIME, SYSTEMTIME>> include;  // for key 5
    std::string ranges;                                      // key 5's ranges afterwards
    // Each check is key, start, end and the expected answer.
    std::vector<std::tuple<DWORD, SYSTEMTIME, SYSTEMTIME, int>> checks;
};

}  // namespace

TEST(SessionRanges, TableOfCases) {
    const auto r1 = std::make_pair(At(10, 0), At(11, 0));
    const auto r2 = std::make_pair(At(12, 0), At(13, 0));
    // Ranges of one key that overlap or touch are kept as one: 10:00-11:00 and 12:00-13:00 with
    // 10:30-12:30 added become 10:00-13:00. A check answers 1 only when a single range covers the
    // whole span, both ends included. With equal start and end it asks about one instant.
    RangeCase cases[] = {
        {"two ranges answer inside one, not across the gap, not for another key",
         {r1, r2},
         "10:00-11:00 12:00-13:00",
         {{5, At(10, 15), At(10, 45), 1},
          {5, At(10, 30), At(11, 30), 0},
          {6, At(10, 15), At(10, 45), 0},
          {5, At(10, 0), At(11, 0), 1},
          {5, At(9, 59), At(10, 30), 0},
          {5, At(12, 30), At(12, 30), 1},
          {5, At(11, 30), At(11, 30), 0}}},
        {"a range across the gap joins both", {r1, r2, {At(10, 30), At(12, 30)}}, "10:00-13:00",
         {{5, At(10, 30), At(12, 45), 1}}},
        {"a range around both replaces them", {r1, r2, {At(9, 0), At(14, 0)}}, "09:00-14:00",
         {{5, At(9, 0), At(14, 0), 1}}},
        {"the same range twice is one entry", {r1, r1}, "10:00-11:00", {}},
        {"a range inside another changes nothing", {r1, {At(10, 10), At(10, 20)}}, "10:00-11:00", {}},
        {"same start, later end: the later end stands", {r1, {At(10, 0), At(11, 30)}}, "10:00-11:30", {}},
        {"same start, earlier end: the longer range stays", {r1, {At(10, 0), At(10, 30)}}, "10:00-11:00", {}},
        {"touching at one instant joins", {r1, {At(11, 0), At(11, 30)}}, "10:00-11:30", {}},
        {"overlapping the start extends backwards", {r1, {At(9, 30), At(10, 30)}}, "09:30-11:00", {}},
        {"disjoint ranges stay apart", {r2, r1}, "10:00-11:00 12:00-13:00", {}},
    };
    for (const RangeCase& c : cases) {
        // A new object for each case keeps the ranges of one case out of the next. The session map
        // needs no server, so none is given.
        CGhostRepository repository("srv:db", 0, 1, "", nullptr, 1);
        EXPECT_EQ(repository.CheckSessionRange(5, At(10, 15), At(10, 45)), 0) << "empty map";
        // The order of inclusion is part of the case: the last one adds the later range first and
        // must still give two separate entries.
        for (const auto& [from, to] : c.include) repository.IncludeSessionRange(5, from, to);
        // Key 6 holds a range of its own that never merges with key 5's.
        repository.IncludeSessionRange(6, At(8, 0), At(8, 30));
        // Each expected range is covered whole, and a minute more on
        // either side is not; the map holds those ranges and key 6's.
        std::istringstream want(c.ranges);
        std::string range;
        size_t count = 0;
        while (want >> range) {
            ++count;
            int h1, m1, h2, m2;
            ASSERT_EQ(std::sscanf(range.c_str(), "%d:%d-%d:%d", &h1, &m1, &h2, &m2), 4);
            EXPECT_EQ(repository.CheckSessionRange(5, At(h1, m1), At(h2, m2)), 1) << c.what << " " << range;
            // One minute outside either end must fail. Together with the check of the whole range
            // above, this fixes both limits: an entry merged too wide would pass the first check
            // but not these.
            SYSTEMTIME before = At(h1, m1), after = At(h2, m2);
            before = AddMinutes(before, -1);
            after = AddMinutes(after, 1);
            EXPECT_EQ(repository.CheckSessionRange(5, before, At(h2, m2)), 0) << c.what << " " << range;
            EXPECT_EQ(repository.CheckSessionRange(5, At(h1, m1), after), 0) << c.what << " " << range;
        }
        // The extra one is the range of key 6. The count catches a merge that widened one entry
        // but left the absorbed one in the map, which the coverage checks wouldn't notice.
        EXPECT_EQ(repository.SessionRangeCount(), count + 1) << c.what;
        for (const auto& [key, from, to, answer] : c.checks)
            EXPECT_EQ(repository.CheckSessionRange(key, from, to), answer)
                << c.what << ": " << key << " " << Hm(from) << "-" << Hm(to);
        // Without an end the check asks about the single instant 08:10. It also shows that the
        // merges for key 5 left key 6 alone.
        EXPECT_EQ(repository.CheckSessionRange(6, At(8, 10)), 1) << c.what;
    }
}

TEST(SessionRanges, TimestampFormsAskTheSameQuestion) {
    CGhostRepository repository("srv:db", 0, 1, "", nullptr, 1);
    repository.IncludeSessionRange(5, At(10, 0), At(11, 0));
    // The last field of a TIMESTAMP_STRUCT counts nanoseconds, so 1000000 makes c one millisecond
    // after 11:00. The conversion has to keep the milliseconds for that check to fail.
    TIMESTAMP_STRUCT a{2026, 3, 14, 10, 15, 0, 0}, b{2026, 3, 14, 10, 45, 0, 0}, c{2026, 3, 14, 11, 0, 0, 1000000};
    EXPECT_EQ(repository.CheckSessionRange(5, a, b), 1);
    EXPECT_EQ(repository.CheckSessionRange(5, a), 1);
    EXPECT_EQ(repository.CheckSessionRange(5, a, c), 0);  // one millisecond past the end
}

TEST(SessionRangeKeys, OverlapAndMerge) {
    SessionRangeKey a{5, At(10, 0), At(11, 0)}, inside{5, At(10, 10), At(10, 20)}, around{5, At(9, 0), At(12, 0)},
        other{6, At(10, 0), At(11, 0)}, apart{5, At(11, 1), At(12, 0)};
    EXPECT_TRUE(a.overlap(inside));
    EXPECT_TRUE(a.overlap(around));
    EXPECT_FALSE(a.overlap(other));
    EXPECT_FALSE(a.overlap(apart));
    SessionRangeKey m = a;
    // Merging a range that doesn't overlap changes nothing: the end stays at 11:00 and isn't
    // stretched to 12:00 across the gap. A merge with an overlapping range takes the earlier start
    // and the later end.
    m.merge(apart);
    EXPECT_EQ(Hm(m.end), "11:00");
    m.merge(around);
    EXPECT_EQ(Hm(m.start) + "-" + Hm(m.end), "09:00-12:00");
}

TEST(RepositoryCounters, ImportLockAndTopOfTheCounter) {
    CGhostRepository repository("srv:db:x", 7, 3, "/tmp/a", nullptr, 0);
    EXPECT_STREQ(repository.GetDatabase(), "db");
    EXPECT_EQ(repository.GetRepId(), 3u);
    EXPECT_EQ(repository.GetRetainValue(), 7u);
    // The count is unsigned, so unlocking at zero has to stay at zero; wrapping round would make
    // the repository look busy from then on.
    EXPECT_EQ(repository.ImportUnLock(), 0u);
    EXPECT_EQ(repository.IsImporting(), 0u);
    EXPECT_EQ(repository.ImportLock(), 1u);
    // Locks are counted and not just set, so with two imports running the repository stays
    // importing until both have unlocked.
    EXPECT_EQ(repository.ImportLock(), 2u);
    EXPECT_EQ(repository.ImportUnLock(), 1u);
    EXPECT_EQ(repository.IsImporting(), 1u);

    const ULONGLONG top = ~0ULL;
    ASSERT_EQ(repository.SeedTid(top), 1);
    ULONGLONG tid = 0;
    // At the highest 64-bit value the call returns 0 and the counter stays put. Wrapping to 0
    // would hand out numbers already in use. The output holds the top value all the same, so the
    // return value must be checked first.
    EXPECT_EQ(repository.GetNextTid(tid), 0);
    EXPECT_EQ(tid, top);
    ULONGLONG current = 0;
    repository.GetCurrentTid(current);
    EXPECT_EQ(current, top);
    // Without a server no repository is online and nothing is handed out.
    EXPECT_EQ(repository.IsOnline(), 0);
    ULONGLONG key = 0;
    EXPECT_EQ(repository.GetNextKeyId(key), 0);
    EXPECT_EQ(repository.GetServer(), nullptr);
}

TEST(ArchiveDirectory, MissingDirectoryIsMadeAndNoProbeStays) {
    TempDir dir;
    std::string archive = dir / "a/b/archive";
    CrString message;
    // Three levels are missing here, so the parents have to be made as well as the last directory.
    ASSERT_TRUE(ensureArchiveDirAccessible("srv:db", archive.c_str(), message)) << message.c_str();
    struct stat st{};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Whatever the check writes to prove its access must be gone again, or it would lie among the
    // archived files.
    EXPECT_TRUE(std::filesystem::is_empty(archive));
    // Again, with the directory there.
    EXPECT_TRUE(ensureArchiveDirAccessible("srv:db", archive.c_str(), message));
    EXPECT_TRUE(std::filesystem::is_empty(archive));
}

TEST(ArchiveDirectory, DirectoryThatCannotBeMadeGivesTheMessage) {
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    // A plain file stands where the path needs a directory. That fails for every user, even one
    // whose rights override permissions, so the test doesn't depend on who runs it.
    std::string archive = dir / "file/archive";
    CrString message;
    EXPECT_FALSE(ensureArchiveDirAccessible("srv:db", archive.c_str(), message));
    std::string text = message.c_str();
    // Only this sentence is searched for, so other text may stand around it in the message.
    EXPECT_NE(text.find("Error creating archive directory '" + archive + "' for repository 'srv:db'."),
              std::string::npos)
        << text;
}

namespace {

class RepositoryOnStandin : public ::testing::Test {
protected:
    void SetUp() override {
        // The timings are shared by the whole process, so the short interval is set before the
        // server object starts and TearDown puts 30000 back for the tests that follow.
        RepAgentTimings().pollIntervalMs = 50;
        ASSERT_EQ(server.Start(), "");
        srv = new CSrvObj(kServer, "sa", "secret", "corvane", "SQL Server");
        ASSERT_EQ(srv->Initialize(nullptr), 1);
    }
    void TearDown() override {
        // gtest calls TearDown even after SetUp has failed, and srv is still null if the server
        // didn't start. The object is shut down first, and only then is the reference given up.
        if (srv) {
            srv->Shutdown();
            srv->Release();
        }
        RepAgentTimings().pollIntervalMs = 30000;
    }
    RepositoryServer server;
    CSrvObj* srv = nullptr;
};

}  // namespace

TEST_F(RepositoryOnStandin, NumbersStartAboveWhatTheTablesHold) {
    auto repo = server.Connect("auditrepo");
    ASSERT_EQ(Exec(*repo, "insert into corvtransactions values (41)"), "");
    ASSERT_EQ(Exec(*repo, "insert into corvowners values (9)"), "");
    // CRepository is reference counted: it is made with new and ends through Release, not delete.
    // The 0 returned at the end of the test shows that no other reference was left.
    CRepository* repository = new CRepository(kRepository, 30, 1, server.ArchiveDir().c_str(), srv, 0);
    ASSERT_EQ(repository->IsOnline(), 1);
    ULONGLONG tid = 0, key = 0, session = 0;
    DWORD owner = 0, user = 0;
    // Each generator begins one above its table: 41 gives 42 and 9 gives 10. The generators whose
    // tables are empty begin at 1.
    ASSERT_EQ(repository->GetNextTid(tid), 1);
    EXPECT_EQ(tid, 42u);
    ASSERT_EQ(repository->GetNextTid(tid), 1);
    EXPECT_EQ(tid, 43u);
    ASSERT_EQ(repository->GetNextOwnerId(owner), 1);
    EXPECT_EQ(owner, 10u);
    ASSERT_EQ(repository->GetNextKeyId(key), 1);
    EXPECT_EQ(key, 1u);
    ASSERT_EQ(repository->GetNextSessionId(session), 1);
    EXPECT_EQ(session, 1u);
    ASSERT_EQ(repository->GetNextUserId(user), 1);
    EXPECT_EQ(user, 1u);
    // A block used up is followed by the next one, in order.
    ULONGLONG last = tid;
    // Two numbers were taken already, so this many more must cross the end of a reserved block.
    // The numbers are required to rise but not to be consecutive, so a gap between blocks is
    // allowed.
    for (ULONGLONG i = 0; i < CRepository::kWideBlock + 2; ++i) {
        ASSERT_EQ(repository->GetNextTid(tid), 1);
        ASSERT_GT(tid, last);
        last = tid;
    }
    Corvane::Version v;
    EXPECT_EQ(repository->GetVersion(v), 1);
    DWORD status = 0;
    EXPECT_EQ(repository->GetStatus(status), 1);
    EXPECT_EQ(status, 1u);
    EXPECT_STREQ(repository->GetServerName(), kServer);
    // GetServer hands out a reference of its own, which the caller has to release.
    CSrvObj* held = repository->GetServer();
    ASSERT_EQ(held, srv);
    held->Release();
    EXPECT_EQ(repository->Release(), 0);
}

TEST_F(RepositoryOnStandin, RepositoryNotOnlineUnlessItsRowSaysSo) {
    auto config = server.Connect();
    ASSERT_EQ(Exec(*config, "update corvAuditRepRepositories set status = 4"), "");
    CGhostRepository checked(kRepository, 30, 1, "", srv, 0);
    EXPECT_EQ(checked.IsOnline(), 0);
    // The last constructor argument is the only difference between the two objects. With 1 the
    // status in the row isn't looked at, so this one counts as online even at status 4.
    CGhostRepository skipping(kRepository, 30, 1, "", srv, 1);
    EXPECT_EQ(skipping.IsOnline(), 1);
}

// An import has taken numbers that it has not written yet when the server
// goes away; once it is back, the repository seeds itself again. Seeding
// from the committed maxima would hand the same numbers out a second time.
TEST_F(RepositoryOnStandin, RestartUnderARunningImportNeverLowersACounter) {
    CGhostRepository repository(kRepository, 30, 1, "", srv, 0);
    ASSERT_EQ(repository.IsOnline(), 1);
    // The sets live through the restart, so a number handed out again afterwards fails its insert
    // and is reported with its value.
    std::set<ULONGLONG> tids, keys, sessions;
    std::set<DWORD> logins;
    // An ASSERT inside the lambda leaves only the lambda and not the test, so the checks after
    // each call still run.
    auto take = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ULONGLONG t, k, s;
            DWORD l;
            ASSERT_EQ(repository.GetNextTid(t), 1);
            ASSERT_EQ(repository.GetNextKeyId(k), 1);
            ASSERT_EQ(repository.GetNextSessionId(s), 1);
            ASSERT_EQ(repository.GetNextLoginId(l), 1);
            EXPECT_TRUE(tids.insert(t).second) << t;
            EXPECT_TRUE(keys.insert(k).second) << k;
            EXPECT_TRUE(sessions.insert(s).second) << s;
            EXPECT_TRUE(logins.insert(l).second) << l;
        }
    };
    take(10);
    ULONGLONG before = 0;
    repository.GetCurrentTid(before);

    server.Stop();
    EXPECT_EQ(repository.IsOnline(), 0);
    ASSERT_EQ(server.Restart(), "");
    ASSERT_TRUE(Eventually([&] { return repository.IsOnline() == 1; }));
    ULONGLONG after = 0;
    repository.GetCurrentTid(after);
    // The counter may stand still or jump ahead, since numbers reserved but unused can be lost.
    // What it must never do is fall below a number already taken.
    EXPECT_GE(after, before);
    take(10);
    EXPECT_EQ(tids.size(), 20u);
}

// Two importers in two processes take numbers from one repository at once:
// every number goes to one of them only.
TEST_F(RepositoryOnStandin, TwoProcessesGetDisjointRanges) {
    const std::string tool = VANTREL_BIN_DIR "/repagent-id-taker";
    const int count = 300;
    auto run = [&](const std::string& out) {
        // The shell runs this line, and the single quotes keep it from interpreting the
        // parentheses and the backslash in the repository name. The numbers and the error output
        // go to separate files, so messages can't mix with the values.
        return "'" + tool + "' '" + kServer + "' '" + kRepository + "' " + std::to_string(count) + " > '" + out +
               "' 2> '" + out + ".log'";
    };
    std::string out1 = server.Dir() / "one.txt", out2 = server.Dir() / "two.txt";
    int rc1 = -1, rc2 = -1;
    // std::system blocks until its command ends, so each process gets a thread of its own and the
    // two overlap. The exit codes are read only after both joins.
    std::thread a([&] { rc1 = std::system(run(out1).c_str()); });
    std::thread b([&] { rc2 = std::system(run(out2).c_str()); });
    a.join();
    b.join();
    ASSERT_EQ(rc1, 0) << ReadWholeFile(out1 + ".log");
    ASSERT_EQ(rc2, 0) << ReadWholeFile(out2 + ".log");
    // Values are kept apart by kind, because each kind has its own counter and the same number
    // under two kinds is no clash.
    std::map<std::string, std::set<unsigned long long>> seen;
    size_t lines = 0;
    for (const std::string& path : {out1, out2}) {
        std::istringstream in(ReadWholeFile(path));
        std::string kind;
        unsigned long long value;
        while (in >> kind >> value) {
            ++lines;
            EXPECT_TRUE(seen[kind].insert(value).second) << kind << " " << value << " handed out twice";
        }
    }
    // 2 processes with 4 kinds of 300 numbers make 2400 lines. Without this count, a tool that
    // printed nothing would pass the duplicate check.
    EXPECT_EQ(lines, 2u * 4u * count) << ReadWholeFile(out1).substr(0, 2000);
}
