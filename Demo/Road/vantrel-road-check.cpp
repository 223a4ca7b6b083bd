// vantrel-road-check: the delivery check of the main road. Rounds of a
// seeded random workload (several tables and column types, several logins,
// commits and rollbacks) run with plain T-SQL against a live image served by
// the stand-in with CvServer; after each round's "collect now" one or more
// faults strike at random points: kill -9 of cvexport, cvaudit, cvrepagt or
// the repository's stand-in instance, a cut of the transfer's TCP
// connections (a loopback relay of the check's own), a full disk in the
// queue or the archive directory (small file systems of the check's own)
// and the repository refusing logins for a while. What was killed is
// started again as a service manager would; when the history rows are
// final the repository is compared with the ground truth of every
// committed change. Printed per round and in total: changes made, imported
// once, missing, duplicated, extra.
//
//   vantrel-road-check [--rounds N] [--seed S] [--every-fault] [--keep]
//                      [--faults kill-cvexport,cut,...|none] [--disconnect]
//   vantrel-road-check --measure BATCH [--monitor-cycle-ms MS]
//   vantrel-road-check --bench CHANGES [--databases N]
//
// --measure gives the road's figures instead: the commit-to-row latency of
// single changes and the rate of a batch of BATCH changes through the road,
// the collection task and the import, with the agents' own waits but for the
// monitor cycle.
//
// --bench gives the rate of logs the image builder wrote (CHANGES inserts
// committed in transactions of 10,000, in each of N audited databases)
// through the whole road, from
// "collect now" to every row verified in the repository, beside the
// collection task alone and the import alone (their history rows) over the
// same log in the same run.
//
// The workload's sessions stay connected from round to round; --disconnect
// ends them at the end of each round.
//
// Exit code 0 when nothing is missing, duplicated or extra.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DB.h"
#include "RoadRig.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kImage[] = R"(database Sales dbid=7 version=8
datafile pages=1024
vlf size=1MB count=12
time 2026-12-15T09:00:00
table Accounts clustered=id
column Accounts id int notnull
column Accounts owner varchar(30) null
column Accounts balance int null
table Orders clustered=id
column Orders id int notnull
column Orders item varchar(40) null
column Orders qty smallint null
column Orders flag tinyint null
table Notes clustered=id
column Notes id int notnull
column Notes memo varchar(200) null
begin T0 name=Setup uid=1 spid=51
row insert T0 Accounts id=1 owner=Seed balance=5
commit T0
backup log Sales_1.trn time=2026-12-15T09:05:00
)";

struct TableModel {
    const char* name;
    std::vector<std::pair<const char*, bool>> columns;  // name, text
};
const TableModel kTables[] = {
    {"Accounts", {{"owner", true}, {"balance", false}}},
    {"Orders", {{"item", true}, {"qty", false}, {"flag", false}}},
    {"Notes", {{"memo", true}}},
};

const char* const kWorkers[] = {"clerk", "teller"};
const char kTrustee[] = "batchsvc";

enum Fault { KillCvexport, KillCvaudit, KillCvrepagt, KillRepository, Cut, FullQueue, FullArchive, RefuseLogins, kFaults };
const char* const kFaultNames[] = {"kill-cvexport", "kill-cvaudit",  "kill-cvrepagt", "kill-repository",
                                   "cut",           "full-queue",    "full-archive",  "refuse-logins"};

struct Totals {
    long made = 0, once = 0, missing = 0, duplicated = 0, extra = 0;
};

std::string ExecutableDirectory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    return std::filesystem::path(path).parent_path().string();
}

void Sleep(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// A small file system of the check's own for a full disk; its mounts live in
// a mount namespace of the check's own and go with it.
bool PrivateMounts() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool SmallFileSystem(const std::string& dir) {
    std::filesystem::create_directories(dir);
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m,mode=0700") == 0;
}

// Fills a file system to its last byte; the filler is removed to free it.
void Fill(const std::string& dir) {
    int fd = open((dir + "/.filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::vector<char> block(1 << 20, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    for (size_t small = 4096; small > 0; small /= 2)
        while (write(fd, block.data(), small) > 0) {
        }
    close(fd);
}
void Free(const std::string& dir) { unlink((dir + "/.filler").c_str()); }

// A login that fails (on a loaded machine it can time out) is tried again a
// few times, as an application would; the last error in `error`.
std::unique_ptr<DB> Connect(Road::Rig& rig, const std::string& login, std::string& error) {
    std::unique_ptr<DB> db;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) Sleep(2000);
        db = rig.Connect(login);
        if (db->isObjectReady()) break;
        error = db->GetSTMTError();
    }
    return db;
}

// The workload: the rows each table holds, changed through the server.
class Workload {
public:
    Workload(unsigned seed, bool disconnect) : m_rng(seed), m_disconnect(disconnect) {}

    // One round of transactions; the committed untrusted changes go to
    // `made`, the others to `notCollected`. "" or the error.
    std::string Round(Road::Rig& rig, std::vector<Road::RepositoryChange>& made,
                      std::vector<Road::RepositoryChange>& notCollected) {
        // The sessions stay connected from round to round, as an
        // application's would; with --disconnect each round ends them.
        if (m_disconnect) m_sessions.clear();
        std::string loginError;
        auto session = [&](const std::string& login) -> DB* {
            auto& db = m_sessions[login];
            if (!db || !db->isObjectReady()) db = Connect(rig, login, loginError);
            return db->isObjectReady() ? db.get() : nullptr;
        };
        const int transactions = Pick(3, 10);
        for (int t = 0; t < transactions; ++t) {
            const bool trusted = Pick(0, 9) == 0;
            const std::string login = trusted ? kTrustee : kWorkers[Pick(0, 1)];
            DB* db = session(login);
            if (!db) return "cannot log in as " + login + ": " + loginError;
            const bool commit = Pick(0, 4) != 0;
            auto saved = m_rows;
            std::vector<Road::RepositoryChange> changes;
            if (std::string e = Road::Exec(*db, "begin tran"); !e.empty()) return e;
            const int statements = Pick(1, 3);
            for (int s = 0; s < statements; ++s) {
                Road::RepositoryChange c;
                std::string sql = Statement(c);
                if (std::string e = Road::Exec(*db, sql); !e.empty()) return e;
                c.login = login;
                changes.push_back(c);
            }
            if (std::string e = Road::Exec(*db, commit ? "commit tran" : "rollback tran"); !e.empty()) return e;
            if (!commit) m_rows = saved;
            for (auto& c : changes) (commit && !trusted ? made : notCollected).push_back(c);
        }
        // The online log is read up to its last checkpoint.
        auto admin = Connect(rig, "sa", loginError);
        if (!admin->isObjectReady()) return "cannot log in as sa: " + loginError;
        return Road::Exec(*admin, "checkpoint");
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_rng); }

    std::string Value(bool text) {
        ++m_serial;
        if (text) {
            static const char* const words[] = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove"};
            return std::string(words[Pick(0, 6)]) + "-" + std::to_string(m_serial);
        }
        return std::to_string(m_serial % 30000);
    }
    static std::string Literal(const std::string& v, bool text) { return text ? "'" + v + "'" : v; }

    // One statement on a random table, its change described in `c`.
    std::string Statement(Road::RepositoryChange& c) {
        const TableModel& table = kTables[Pick(0, 2)];
        auto& rows = m_rows[table.name];
        c.table = table.name;
        int op = rows.empty() ? 0 : Pick(0, 9);
        if (op < 4 || rows.size() < 3) {
            const int key = ++m_key;
            std::map<std::string, std::string> row;
            std::string names = "id", values = std::to_string(key);
            c.columns["id"] = {"", std::to_string(key)};
            for (const auto& [name, text] : table.columns) {
                std::string v = name == std::string("flag") ? std::to_string(Pick(0, 200)) : Value(text);
                row[name] = v;
                names += std::string(", ") + name;
                values += ", " + Literal(v, text);
                c.columns[name] = {"", v};
            }
            rows[key] = row;
            c.key = std::to_string(key);
            c.operation = "insert";
            return std::string("insert ") + table.name + " (" + names + ") values (" + values + ")";
        }
        auto it = rows.begin();
        std::advance(it, Pick(0, static_cast<int>(rows.size()) - 1));
        c.key = std::to_string(it->first);
        if (op < 8) {
            c.operation = "update";
            std::string set;
            for (const auto& [name, text] : table.columns) {
                if (!set.empty() && Pick(0, 1)) continue;
                std::string v = name == std::string("flag") ? std::to_string(Pick(201, 255)) : Value(text);
                if (name == std::string("flag") && it->second[name] == v) continue;
                c.columns[name] = {it->second[name], v};
                it->second[name] = v;
                set += (set.empty() ? "" : ", ") + std::string(name) + " = " + Literal(v, text);
            }
            return std::string("update ") + table.name + " set " + set + " where id = " + c.key;
        }
        c.operation = "delete";
        c.columns["id"] = {c.key, ""};
        for (const auto& [name, text] : table.columns) c.columns[name] = {it->second[name], ""};
        rows.erase(it);
        return std::string("delete ") + table.name + " where id = " + c.key;
    }

    std::mt19937 m_rng;
    bool m_disconnect;
    std::map<std::string, std::unique_ptr<DB>> m_sessions;
    std::map<std::string, std::map<int, std::map<std::string, std::string>>> m_rows;
    int m_key = 100;
    long m_serial = 0;
};

// Compares the repository with every committed change so far; the figures
// of the changes made in `round` (or of all when round < 0).
Totals Compare(const std::vector<std::pair<int, Road::RepositoryChange>>& truth,
               const std::vector<Road::RepositoryChange>& repository, int round, std::set<std::string>& extrasSeen,
               std::vector<std::string>& findings) {
    std::map<std::string, int> held;
    for (const auto& c : repository)
        if (c.aborted.empty() && (c.operation == "insert" || c.operation == "update" || c.operation == "delete"))
            ++held[Road::Signature(c)];
    std::set<std::string> known;
    Totals t;
    for (const auto& [r, c] : truth) {
        const std::string s = Road::Signature(c);
        known.insert(s);
        if (round >= 0 && r != round) continue;
        ++t.made;
        const int n = held.count(s) ? held[s] : 0;
        if (n == 1) ++t.once;
        else if (n == 0) ++t.missing, findings.push_back("missing: " + s);
        else ++t.duplicated, findings.push_back("imported " + std::to_string(n) + " times: " + s);
    }
    for (const auto& [s, n] : held)
        if (!known.count(s) && extrasSeen.insert(s).second) {
            t.extra += n;
            findings.push_back("extra: " + s);
        }
    return t;
}

// Seconds since midnight of a "YYYY-MM-DD hh:mm:ss.fff" time (the same day).
double DaySeconds(const std::string& t) {
    if (t.size() < 19) return 0;
    return std::atoi(t.substr(11, 2).c_str()) * 3600.0 + std::atoi(t.substr(14, 2).c_str()) * 60.0 +
           std::atof(t.substr(17).c_str());
}

// The road's figures: commit-to-row latency of single changes, and the
// rate of a batch of changes through the whole road, through the collection
// task alone and through the import alone (from their history rows).
int Measure(Road::Rig& rig, int batch, unsigned cycleMs) {
    auto db = rig.Connect(kWorkers[0]);
    auto admin = rig.Connect("sa");
    if (!db->isObjectReady() || !admin->isObjectReady()) return std::printf("cannot log in\n"), 1;
    int key = 1000000;
    auto rowsOf = [&](int k) {
        auto repo = rig.Repository();
        auto r = Road::Query(*repo, "select count(*) from corvkeys where VALUE like '%" + std::to_string(k) + "'");
        return r.empty() ? 0 : std::atoi(r[0][0].c_str());
    };
    std::vector<double> latency;
    for (int sample = 0; sample < 5; ++sample) {
        const int k = ++key;
        const auto committed = Clock::now();
        if (!Road::Exec(*db, "insert Notes (id, memo) values (" + std::to_string(k) + ", 'latency')").empty() ||
            !Road::Exec(*admin, "checkpoint").empty())
            return std::printf("the change failed\n"), 1;
        for (int i = 0; i < 240 && !rig.CollectNow().empty(); ++i) Sleep(250);
        while (rowsOf(k) == 0 && Clock::now() - committed < std::chrono::seconds(300)) Sleep(50);
        latency.push_back(std::chrono::duration<double>(Clock::now() - committed).count());
        std::printf("latency sample %d: %.2f s from the commit to its repository row\n", sample, latency.back());
        std::string why;
        while (!rig.Settled(why, 0)) Sleep(100);
    }
    std::sort(latency.begin(), latency.end());
    std::printf("commit-to-row latency, monitor cycle %u ms, collect now after each commit: min %.2f s, median "
                "%.2f s, max %.2f s\n",
                cycleMs, latency.front(), latency[latency.size() / 2], latency.back());

    if (batch <= 0) return 0;
    const size_t runsBefore = rig.CollectionHistory().size();
    const size_t importsBefore = rig.ImportHistory().size();
    const auto made = Clock::now();
    for (int i = 0; i < batch;) {
        std::string sql = "begin tran ";
        for (int j = 0; j < 50 && i < batch; ++j, ++i)
            sql += "insert Accounts (id, owner, balance) values (" + std::to_string(++key) + ", 'batch', " +
                   std::to_string(i % 30000) + ") ";
        if (!Road::Exec(*db, sql + "commit").empty()) return std::printf("the batch failed\n"), 1;
    }
    Road::Exec(*admin, "checkpoint");
    const double makeSeconds = std::chrono::duration<double>(Clock::now() - made).count();
    const auto collected = Clock::now();
    for (int i = 0; i < 240 && !rig.CollectNow().empty(); ++i) Sleep(250);
    std::string why;
    while (!rig.Settled(why, runsBefore) && Clock::now() - collected < std::chrono::seconds(1800)) Sleep(200);
    const double road = std::chrono::duration<double>(Clock::now() - collected).count();
    auto config = std::make_unique<DB>(Road::Rig::kAudited, "corvane", "sa", Road::Rig::kPassword, "Road check");
    auto runs = Road::Query(*config, "select convert(varchar(30), starttime, 121), convert(varchar(30), endtime, "
                                     "121) from corvAuditCollectHistory order by rowkey");
    auto repConfig = rig.Repository("corvane");
    auto imports = Road::Query(*repConfig, "select convert(varchar(30), importstarttime, 121), convert(varchar(30), "
                                           "importendtime, 121) from corvAuditRepHistory order by rowkey");
    double task = 0, import = 0;
    for (size_t i = runsBefore; i < runs.size(); ++i) task += DaySeconds(runs[i][1]) - DaySeconds(runs[i][0]);
    for (size_t i = importsBefore; i < imports.size(); ++i)
        import += DaySeconds(imports[i][1]) - DaySeconds(imports[i][0]);
    std::printf("batch of %d committed changes (made with T-SQL in %.1f s):\n", batch, makeSeconds);
    std::printf("  the whole road, collect now to imported rows: %.1f s, %.0f changes/s\n", road, batch / road);
    std::printf("  the collection task alone (its history row):  %.1f s, %.0f changes/s\n", task,
                task > 0 ? batch / task : 0.0);
    std::printf("  the import alone (its history row):           %.1f s, %.0f changes/s\n", import,
                import > 0 ? batch / import : 0.0);
    return 0;
}

// An image of `changes` inserts into one audited table, a transaction of
// at most 10,000 to a line.
std::string BenchImage(int changes, const std::string& name = "Sales", int dbid = 7) {
    std::string s = "database " + name + " dbid=" + std::to_string(dbid) + " version=8\ndatafile pages=1024\nvlf size=64MB count=4\n"
                    "time 2026-12-15T09:00:00\ntable Bulk clustered=id\ncolumn Bulk id int identity=1\n"
                    "column Bulk qty int null\ncolumn Bulk name varchar(30) null\n";
    int transaction = 0;
    for (int done = 0; done < changes; ++transaction) {
        const int n = std::min(10000, changes - done);
        const std::string label = std::to_string(transaction);
        s.append("begin T").append(label).append(" uid=1 spid=51\nrow insert T").append(label);
        s.append(" Bulk count=").append(std::to_string(n)).append(" qty=").append(std::to_string(done % 1000));
        s.append(" name=bulk").append(std::to_string(done)).append("\ncommit T").append(label).append("\n");
        done += n;
    }
    return s;
}

int Bench(Road::Rig& rig, int perDatabase, int databases) {
    const long changes = static_cast<long>(perDatabase) * databases;
    const auto collected = Clock::now();
    for (int i = 0; i < 240 && !rig.CollectNow().empty(); ++i) Sleep(250);
    std::string why;
    while (!rig.Settled(why, 0) && Clock::now() - collected < std::chrono::hours(3)) Sleep(500);
    const double road = std::chrono::duration<double>(Clock::now() - collected).count();
    auto repo = rig.Repository();
    auto held = Road::Query(*repo, "select count(*) from corvtransactions t join corvtranstables tt on "
                                   "tt.ACTIVITYID = t.ACTIVITYID join corvtables tb on tb.TABLEID = tt.TABLEID "
                                   "where tb.TABLENAME like '%Bulk'");
    const long rows = held.empty() ? 0 : std::atol(held[0][0].c_str());
    auto config = std::make_unique<DB>(Road::Rig::kAudited, "corvane", "sa", Road::Rig::kPassword, "Road check");
    auto runs = Road::Query(*config, "select convert(varchar(30), starttime, 121), convert(varchar(30), endtime, "
                                     "121), status from corvAuditCollectHistory order by rowkey");
    auto repConfig = rig.Repository("corvane");
    auto imports = Road::Query(*repConfig, "select convert(varchar(30), importstarttime, 121), convert(varchar(30), "
                                           "importendtime, 121) from corvAuditRepHistory order by rowkey");
    // The databases' runs and imports overlap: each side's time is the span
    // from its first start to its last end.
    auto span = [](const std::vector<std::vector<std::string>>& rows) {
        double first = 1e9, last = 0;
        for (const auto& r : rows) {
            first = std::min(first, DaySeconds(r[0]));
            last = std::max(last, DaySeconds(r[1]));
        }
        return last > first ? last - first : 0.0;
    };
    const double task = span(runs), import = span(imports);
    std::printf("%d audited database(s), each a log of %d committed changes (image builder); %ld changes, %zu "
                "collection run(s), %zu import(s):\n",
                databases, perDatabase, changes, runs.size(), imports.size());
    std::printf("  the whole road, collect now to verified rows: %.1f s, %.1f changes/s (%ld rows held%s)\n", road,
                changes / road, rows, rows == changes ? "" : ", NOT the changes made");
    std::printf("  the collection task alone (its history rows): %.1f s, %.1f changes/s\n", task,
                task > 0 ? changes / task : 0.0);
    std::printf("  the import alone (its history rows):          %.1f s, %.1f changes/s\n", import,
                import > 0 ? changes / import : 0.0);
    return rows == changes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int rounds = 10;
    unsigned seed = 1;
    bool everyFault = false, keep = false, noFaults = false, disconnect = false;
    int measure = -1, bench = 0, benchDatabases = 1;
    unsigned cycleMs = 1000;
    std::vector<int> allowed;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (a == "--seed" && i + 1 < argc) seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--every-fault") everyFault = true;
        else if (a == "--keep") keep = true;
        else if (a == "--disconnect") disconnect = true;
        else if (a == "--measure" && i + 1 < argc) measure = std::atoi(argv[++i]);
        else if (a == "--bench" && i + 1 < argc) bench = std::atoi(argv[++i]);
        else if (a == "--databases" && i + 1 < argc) benchDatabases = std::max(1, std::atoi(argv[++i]));
        else if (a == "--monitor-cycle-ms" && i + 1 < argc) cycleMs = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--faults" && i + 1 < argc) {
            std::string list = argv[++i];
            noFaults = list == "none";
            for (int f = 0; f < kFaults; ++f)
                if (list.find(kFaultNames[f]) != std::string::npos) allowed.push_back(f);
        } else {
            std::fprintf(stderr, "usage: vantrel-road-check [--rounds N] [--seed S] [--every-fault] [--keep] "
                                 "[--faults NAME,...|none] [--disconnect]\n");
            return 2;
        }
    }
    if (allowed.empty() && !noFaults)
        for (int f = 0; f < kFaults; ++f) allowed.push_back(f);

    std::string work = (std::filesystem::temp_directory_path() / "vantrel-road-XXXXXX").string();
    if (!mkdtemp(work.data())) return std::perror("mkdtemp"), 1;
    const std::string bin = ExecutableDirectory();
    if (!std::getenv("ODBCSYSINI")) setenv("ODBCSYSINI", (bin + "/../etc").c_str(), 1);
    std::ofstream(work + "/odbc.ini").flush();
    setenv("ODBCINI", (work + "/odbc.ini").c_str(), 1);
    setenv("VANTREL_STANDIN_BIN", (bin + "/sqlserver-standin").c_str(), 0);
    DB::SetOdbcDriver("SQL Server");

    // The small file systems are the full-disk faults' alone: the figures'
    // push files of a large log are larger than they hold, and the
    // collection would fail on them with a full disk.
    const bool figures = measure >= 0 || bench > 0;
    const bool disks =
        !figures && PrivateMounts() && SmallFileSystem(work + "/queue") && SmallFileSystem(work + "/archive");
    if (!disks && !figures) {
        std::printf("no file systems of the check's own here (not root?): the full-disk faults are left out\n");
        allowed.erase(std::remove_if(allowed.begin(), allowed.end(),
                                     [](int f) { return f == FullQueue || f == FullArchive; }),
                      allowed.end());
    }

    Road::RigOptions o;
    o.work = work;
    o.binDir = bin;
    o.cvserver = VANTREL_ROAD_CVSERVER;
    o.auditScript = VANTREL_ROAD_AUDITSERVERADD_SQL;
    o.repServerScript = VANTREL_ROAD_REPSERVERADD_SQL;
    o.repositoryScript = VANTREL_ROAD_REPOSITORY_SQL;
    const std::string benchImage = bench > 0 ? BenchImage(bench) : "";
    o.imageScript = bench > 0 ? benchImage : std::string(kImage);
    o.database = "Sales";
    if (bench > 0) {
        o.auditedTables.push_back({"Bulk", "id"});
        for (int d = 2; d <= benchDatabases; ++d)
            o.moreDatabases.push_back({"Sales" + std::to_string(d), BenchImage(bench, "Sales" + std::to_string(d), 6 + d)});
    } else {
        for (const TableModel& t : kTables) o.auditedTables.push_back({t.name, "id"});
    }
    o.trustedLogins = {kTrustee};
    o.monitorCycleMs = cycleMs;
    o.shortWaits = measure < 0 && bench <= 0;
    for (const char* w : kWorkers) o.logins.push_back({w, "Sales"});
    o.logins.push_back({kTrustee, "Sales"});
    if (disks) {
        o.queueDir = work + "/queue";
        o.archiveDir = work + "/archive";
    }
    std::printf("vantrel-road-check: %d rounds, seed %u, working directory %s\n", rounds, seed, work.c_str());
    const auto started = Clock::now();
    Road::Rig rig(o);
    if (!rig.Start()) {
        std::printf("FAILED to start the road: %s\n", rig.Error().c_str());
        return 1;
    }
    std::printf("road up in %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());
    if (measure >= 0 || bench > 0) {
        const int rc = bench > 0 ? Bench(rig, bench, benchDatabases) : Measure(rig, measure, cycleMs);
        rig.StopAll();
        return rc;
    }

    std::mt19937 rng(seed * 7919u + 1);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    Workload workload(seed, disconnect);
    std::vector<std::pair<int, Road::RepositoryChange>> truth;
    {
        // The image's own committed change, in the online log as well.
        Road::RepositoryChange seedRow;
        seedRow.table = "Accounts";
        seedRow.key = "1";
        seedRow.operation = "insert";
        seedRow.columns = {{"id", {"", "1"}}, {"owner", {"", "Seed"}}, {"balance", {"", "5"}}};
        truth.push_back({0, seedRow});
    }
    std::set<std::string> extrasSeen;
    Totals total;
    std::map<std::string, int> drawn, idle;
    int unsettled = 0, stuckRuns = 0;
    // The rounds compared with the repository: a run that broke off counts
    // only those.
    int compared = 0;
    bool broken = false;

    std::printf("%-6s %-44s %6s %6s %8s %11s %6s %7s\n", "round", "faults", "made", "once", "missing", "duplicated",
                "extra", "seconds");
    for (int round = 0; round < rounds && !broken; ++round) {
        const auto roundStart = Clock::now();
        std::vector<Road::RepositoryChange> made, notCollected;
        if (std::string e = workload.Round(rig, made, notCollected); !e.empty()) {
            std::printf("round %d: the workload failed: %s\n", round, e.c_str());
            broken = true;
            break;
        }
        for (auto& c : made) truth.push_back({round, c});

        // The faults of this round: with --every-fault the first rounds
        // draw each kind in turn, then one or two at random.
        std::vector<int> faults;
        if (allowed.empty()) {
        } else if (everyFault && round < static_cast<int>(allowed.size())) faults.push_back(allowed[round]);
        else
            for (int n = pick(1, 2); n > 0; --n) faults.push_back(allowed[pick(0, static_cast<int>(allowed.size()) - 1)]);
        std::string names;
        for (int f : faults) {
            names += (names.empty() ? "" : ",") + std::string(kFaultNames[f]);
            ++drawn[kFaultNames[f]];
        }

        const size_t runsBefore = rig.CollectionHistory().size();
        std::string refused = rig.CollectNow();
        for (int f : faults) {
            Sleep(pick(0, 2500));
            switch (f) {
            case KillCvexport: {
                std::vector<pid_t> tasks;
                for (int i = 0; i < 40 && (tasks = rig.CollectionTasks()).empty(); ++i) Sleep(50);
                for (pid_t t : tasks) kill(t, SIGKILL);
                // The run may have ended before the fault struck.
                if (tasks.empty()) {
                    ++idle[kFaultNames[f]];
                    std::printf("round %d: kill-cvexport found no task running\n", round);
                }
                break;
            }
            case KillCvaudit:
                rig.CollectionAgent().Kill();
                Sleep(pick(100, 1500));
                if (!rig.StartCollectionAgent()) broken = true;
                break;
            case KillCvrepagt:
                rig.RepositoryAgent().Kill();
                Sleep(pick(100, 1500));
                if (!rig.StartRepositoryAgent()) broken = true;
                break;
            case KillRepository:
                rig.RepositoryInstance().Kill();
                Sleep(pick(500, 3000));
                if (!rig.StartRepositoryInstance()) broken = true;
                break;
            case Cut:
                rig.TransferRelay().Refuse(true);
                rig.TransferRelay().Cut();
                Sleep(pick(200, 3000));
                rig.TransferRelay().Refuse(false);
                break;
            case FullQueue:
            case FullArchive: {
                const std::string dir = f == FullQueue ? rig.QueueDir() : rig.ArchiveDir();
                Fill(dir);
                Sleep(pick(1000, 4000));
                Free(dir);
                break;
            }
            case RefuseLogins:
                rig.RefuseRepositoryLogins(true);
                Sleep(pick(1000, 5000));
                rig.RefuseRepositoryLogins(false);
                break;
            }
            if (broken) std::printf("round %d: %s\n", round, rig.Error().c_str());
        }
        if (broken) break;

        // As the schedule would: collect again until everything committed
        // has been collected and the history rows are final.
        std::string why;
        bool settled = false;
        Clock::time_point stuckSince{};
        // Generous: on a loaded machine one run and its import can take minutes.
        const auto deadline = Clock::now() + std::chrono::seconds(900);
        for (int attempt = 0; Clock::now() < deadline; ++attempt) {
            if (attempt % 100 == 0 && (attempt > 0 || !refused.empty() || !faults.empty())) {
                for (int i = 0; i < 120 && !rig.CollectNow().empty(); ++i) Sleep(500);
                Sleep(300);
            }
            if (rig.Settled(why, runsBefore)) {
                settled = true;
                break;
            }
            // A task killed in its run leaves its history row collecting;
            // later runs wait for it until the agent's restart clean-up marks
            // it failed. Counted, and the agent restarted as an operator would.
            if (why.find("collection row at status 0") != std::string::npos) {
                if (stuckSince == Clock::time_point{}) stuckSince = Clock::now();
                if (Clock::now() - stuckSince > std::chrono::seconds(20)) {
                    ++stuckRuns;
                    std::printf("round %d: a killed run's history row blocks collection; cvaudit restarted\n", round);
                    rig.CollectionAgent().Stop();
                    if (!rig.StartCollectionAgent()) broken = true;
                    stuckSince = Clock::time_point{};
                    attempt = -1;
                }
            } else {
                stuckSince = Clock::time_point{};
            }
            Sleep(200);
        }
        if (!settled) {
            ++unsettled;
            std::printf("round %d: not final after 900 s: %s\n", round, why.c_str());
        }
        std::string error;
        auto repository = rig.RepositoryChanges(error);
        if (!error.empty()) std::printf("round %d: the repository cannot be read: %s\n", round, error.c_str());
        std::vector<std::string> findings;
        Totals t = Compare(truth, repository, round, extrasSeen, findings);
        ++compared;
        total.made += t.made;
        total.once += t.once;
        total.missing += t.missing;
        total.duplicated += t.duplicated;
        total.extra += t.extra;
        std::printf("%-6d %-44s %6ld %6ld %8ld %11ld %6ld %7.1f%s\n", round, names.c_str(), t.made, t.once,
                    t.missing, t.duplicated, t.extra,
                    std::chrono::duration<double>(Clock::now() - roundStart).count(),
                    refused.empty() ? "" : ("  (first collect now: " + refused + ")").c_str());
        for (const std::string& f : findings) std::printf("       %s\n", f.c_str());
        if (!findings.empty() && getenv("ROAD_CHECK_DUMP"))
            for (const auto& c : repository)
                std::printf("       held: %s login=%s user=%s time=%s aborted=%s\n", Road::Signature(c).c_str(),
                            c.login.c_str(), c.user.c_str(), c.time.c_str(), c.aborted.c_str());
        if (!findings.empty() && !keep) keep = true;
    }

    // The whole repository once more against everything made.
    std::string error;
    auto repository = rig.RepositoryChanges(error);
    std::set<std::string> none;
    std::vector<std::string> findings;
    Totals all = Compare(truth, repository, -1, none, findings);
    rig.StopAll();
    // A change imported again in a later round shows only here: its own
    // round was compared before.
    for (const std::string& f : findings) std::printf("       %s\n", f.c_str());
    std::printf("total: %ld rounds, %ld changes made, %ld imported once, %ld missing, %ld duplicated, %ld extra; "
                "%d rounds not final; %d killed runs that blocked collection until cvaudit restarted; %.0f s\n",
                static_cast<long>(compared), all.made, all.once, all.missing, all.duplicated, all.extra, unsettled,
                stuckRuns,
                std::chrono::duration<double>(Clock::now() - started).count());
    std::printf("faults drawn:");
    for (const auto& [name, n] : drawn) std::printf(" %s %d", name.c_str(), n);
    std::printf("\n");
    if (!idle.empty()) {
        std::printf("faults that found nothing to strike:");
        for (const auto& [name, n] : idle) std::printf(" %s %d", name.c_str(), n);
        std::printf("\n");
    }
    const bool ok = !broken && all.missing == 0 && all.duplicated == 0 && all.extra == 0 && all.made > 0 &&
                    unsettled == 0;
    if (keep || !ok) {
        std::printf("working directory kept: %s\n", work.c_str());
    } else {
        umount2((work + "/queue").c_str(), MNT_DETACH);
        umount2((work + "/archive").c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
    }
    return ok ? 0 : 1;
}
