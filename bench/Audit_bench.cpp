// The audit path over log backups that the image builder writes: the log
// read backward from its end with the before-image table, every change of
// the audited table decoded with its values (an update's columns before and
// after it, an insert's or a delete's row), in changes per second, against
// the plain forward walk of the same log without decoding in the same run
// (the counter audit/walk is the ratio of the two rates). Three logs: one
// of inserts, one of updates (of rows the log deletes at its end, so that
// the backward read holds each row's image), one of deletes. The rows the
// updates and deletes change are inserted before earlier log backups,
// which are not attached. The process's before-image cache is configured
// as the reader's Sbx_Initialize makes it; its peak use and the process's
// peak resident size (both since the program started, the builder's
// memory in the latter) are reported beside the configured size.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ByteIo.h"
#include "CSorbex.h"
#include "ImageBuilder.h"
#include "log/LogFormat.h"
#include "Logger.h"
#include "ManifestDesc.h"
#include "history/RollbackCacheMM.h"
#include "SchemaFileWriter.h"
#include "SorbexApi.h"
#include "log/SorbexFrame.h"
#include "history/rollbacktable.h"

namespace {

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;

// Changes per log: a million each. VANTREL_AUDIT_CHANGES sets another
// count for all three.
constexpr int kDefaultChanges = 1000000;
// Rows the update log changes over and over (the same length each time:
// the builder moves no row to another page).
constexpr int kUpdatedRows = 10000;
// A log backup every so many changes: the audited log is a range of
// backups, as a day's log backups are.
constexpr int kChangesPerBackup = 10000;
// One transaction between two backups: its inserts are one line of the
// script (count=), and the builder grows its lists once per line.
constexpr int kChangesPerTransaction = kChangesPerBackup;
constexpr uint64_t kCacheBytes = 64ull << 20;
constexpr uint64_t kTempSpace = 1ull << 30;
constexpr uint32_t kObjectId = 581577110;

enum class Kind { Insert, Update, Delete };

int Changes() {
    const char* text = std::getenv("VANTREL_AUDIT_CHANGES");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : kDefaultChanges;
}

struct Log {
    std::string error;
    fs::path schema;
    std::vector<std::u16string> backups;  // the log backups after the seed's, oldest first
    int64_t changes = 0;    // the table's row records in the attached backups
    double buildSeconds = 0;
};

// The values of the inserts of one line, the key from the identity.
std::string Values(int i) {
    return " qty=" + std::to_string(i % 1000) + " price=" + std::to_string(i) + ".25 name=name" + std::to_string(i) +
           " city=Oslo";
}

// The row inserted n-th, quoted: an unquoted "#" begins a comment.
std::string Label(int n) { return "\"#" + std::to_string(n) + "\""; }

// The rows are inserted a transaction's worth to a line (count=): the
// builder grows its lists of records and row operations to the exact size
// a line needs, so that one line per row costs it time that grows with the
// square of the rows. They are #1, #2, .. in insert order.
std::string Script(Kind kind, int changes) {
    std::string s =
        "database Audited\nvlf size=64MB count=4\ntable t id=581577110 clustered=id\n"
        "column t id int identity=1\ncolumn t qty int null\ncolumn t price money null\n"
        "column t name varchar(30) null\ncolumn t city varchar(20) null\n";
    s.reserve(static_cast<size_t>(changes) * 40 + 4096);
    int transaction = 0;
    int inTransaction = 0;
    int total = 0;
    int backups = 0;
    std::string prefix = "part";  // "seed" for the backups not attached
    auto begin = [&] { s += "begin T" + std::to_string(transaction) + " uid=1 spid=51\n"; };
    auto commit = [&] {
        s += "commit T" + std::to_string(transaction++) + "\n";
        if (total % kChangesPerBackup == 0) s += "backup log " + prefix + std::to_string(backups++) + ".trn\n";
        inTransaction = 0;
        begin();
    };
    auto next = [&] {
        ++total;
        if (++inTransaction == kChangesPerTransaction) commit();
    };
    auto inserts = [&](int rows) {
        for (int done = 0; done < rows;) {
            const int n = std::min(kChangesPerTransaction - inTransaction, rows - done);
            s += "row insert T" + std::to_string(transaction) + " t count=" + std::to_string(n) + Values(done) + "\n";
            done += n;
            total += n;
            inTransaction += n;
            if (inTransaction == kChangesPerTransaction) commit();
        }
    };
    auto seed = [&](int rows) {
        prefix = "seed";
        begin();
        inserts(rows);
        s += "commit T" + std::to_string(transaction++) + "\nbackup log seed.trn\n";
        inTransaction = 0;
        total = 0;
        prefix = "part";
    };
    switch (kind) {
    case Kind::Insert:
        begin();
        inserts(changes);
        break;
    case Kind::Update: {
        const int rows = std::min(kUpdatedRows, changes);
        seed(rows);
        begin();
        for (int i = 0; i < changes - rows; ++i) {
            s += "row update T" + std::to_string(transaction) + " t " + Label(i % rows + 1) + " qty=" + std::to_string(i) + (i / rows % 2 ? " city=Rome" : " city=Lima") + "\n";
            next();
        }
        for (int i = 0; i < rows; ++i) {
            s += "row delete T" + std::to_string(transaction) + " t " + Label(i + 1) + "\n";
            next();
        }
        break;
    }
    case Kind::Delete:
        seed(changes);
        begin();
        for (int i = 0; i < changes; ++i) {
            s += "row delete T" + std::to_string(transaction) + " t " + Label(i + 1) + "\n";
            next();
        }
        break;
    }
    s += "commit T" + std::to_string(transaction) + "\nbackup log part" + std::to_string(backups) + ".trn\n";
    return s;
}

// A change of the audited table's rows; the entries its index gains as the
// table grows pages are records of the table too, but no change of its data.
bool IsTableChange(const LOGREC_HDR& r) {
    return (r.opcode == LOP_INSERT_ROWS || r.opcode == LOP_DELETE_ROWS || r.opcode == LOP_MODIFY_ROW ||
            r.opcode == LOP_MODIFY_COLUMNS) &&
           (r.context == LCX_HEAP || r.context == LCX_CLUSTERED || r.context == LCX_MARK_AS_GHOST) &&
           ByteIo::GetU32(r.rowLocator + kRowLocatorObjectIdOffset) == kObjectId;
}

bool Connect(CSorbex& h, const Log& log, std::string& error) {
    if (h.DictionaryConnect(log.schema.u16string().c_str()) != 1) {
        error = "connect: " + SbxGetLastErrorMsg();
        return false;
    }
    return true;
}

// The calling thread's processor time: beside the wall-clock time, the
// measure that a loaded machine disturbs least.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The plain forward walk; the table's changes it passed and the seconds of
// the walk, the attach not counted.
bool Walk(const Log& log, int64_t& changes, double& seconds, std::string& error, double* cpuSeconds = nullptr) {
    CSorbex h;
    if (!Connect(h, log, error)) return false;
    std::vector<const char16_t*> names;
    for (const auto& b : log.backups) names.push_back(b.c_str());
    int32_t internal = 0, flag = 0, complete = 0;
    if (!h.AttachVirtualLog("Audited", 0, 0, static_cast<uint32_t>(names.size()), names.data(), &internal, &flag, &complete) || !h.RewindLog()) {
        error = "attach: " + SbxGetLastErrorMsg();
        return false;
    }
    changes = 0;
    const double cpuStart = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        LOGREC_HDR r{};
        int eof = 0;
        if (h.GetNextLogRecord(&r, 1, &eof) != 1) {
            error = "walk: " + SbxGetLastErrorMsg();
            return false;
        }
        if (eof) break;
        if (IsTableChange(r)) ++changes;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cpuSeconds) *cpuSeconds = ThreadCpuSeconds() - cpuStart;
    return true;
}

int64_t DrainColumns(CSorbex& h) {
    int64_t n = 0;
    for (;;) {
        const char16_t* name = nullptr;
        const char* value = nullptr;
        int32_t eof = 0;
        if (h.GetDecoding().GetNextColumnData(1, &name, &value, &eof) != 1 || eof) return n;
        n += value != nullptr;
    }
}

int64_t DrainChanges(CSorbex& h) {
    int64_t n = 0;
    for (;;) {
        const char16_t* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        uint32_t length = 0;
        int32_t eof = 0;
        if (h.GetDecoding().GetNextModifyData(0, &name, &length, &before, &after, &eof) != 1 || eof) return n;
        n += before != nullptr && after != nullptr;
    }
}

struct Audited {
    int64_t changes = 0;
    int64_t values = 0;         // columns given (an update's with both values)
    int64_t withoutBase = 0;    // updates the before-image table did not hold
    uint32_t flushes = 0;
    double seconds = 0;         // the read and decoding, the attach not counted
    double cpuSeconds = 0;      // the same in the thread's processor time
};

// The audit path from the attach to the first record.
bool Audit(const Log& log, Audited& out, std::string& error) {
    CSorbex h;
    if (!Connect(h, log, error)) return false;
    std::vector<const char16_t*> names;
    for (const auto& b : log.backups) names.push_back(b.c_str());
    int32_t internal = 0, flag = 0, complete = 0;
    if (h.Audit_Attach("Audited", 0, static_cast<uint32_t>(names.size()), names.data(), 0, &internal, &flag, &complete) != 1) {
        error = "audit attach: " + SbxGetLastErrorMsg();
        return false;
    }
    out = Audited{};
    const double cpuStart = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        LOGREC_HDR r{};
        int eof = 0, status = -1;
        if (h.Audit_GetNextLogRecord(&r, 1, &eof, &status) != 1) {
            error = "audit read: " + SbxGetLastErrorMsg();
            return false;
        }
        if (eof) break;
        if (!IsTableChange(r)) continue;
        ++out.changes;
        const bool modify = r.opcode == LOP_MODIFY_ROW || r.opcode == LOP_MODIFY_COLUMNS;
        if (modify && status != 0) ++out.withoutBase;
        if (h.Audit_DecodeData(r, status) != 1) {
            error = "decode: " + SbxGetLastErrorMsg();
            return false;
        }
        out.values += modify ? DrainChanges(h) : DrainColumns(h);
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.cpuSeconds = ThreadCpuSeconds() - cpuStart;
    if (CvRollbackTable* table = h.GetBaseRowTable()) out.flushes = table->GetFlushCount();
    return true;
}

Log Build(Kind kind) {
    Log log;
    // The reader's trace lines go to a debugger's output, of which there
    // is none here.
    logger.SetDebugOutputThreshold(LogOff);
    if (SorbexApi::Initialize("CORVANE", "VANTREL", 0, kCacheBytes, kTempSpace, 0) != 1) {
        log.error = "initialize: " + SbxGetLastErrorMsg();
        return log;
    }
    const char* names[] = {"insert", "update", "delete"};
    const fs::path dir = BenchSupport::TempDirectory() / names[static_cast<int>(kind)];
    const auto start = std::chrono::steady_clock::now();
    Image::BuildOptions options;
    options.outputDir = dir.string();
    Image::ImageManifest manifest;
    if (!Image::BuildImage(Script(kind, Changes()), options, manifest, log.error)) return log;
    log.buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& b : manifest.backups)
        if (b.type == 'L' && !fs::path(b.path).filename().string().starts_with("seed")) log.backups.push_back(fs::path(b.path).u16string());
    SorbexTesting::SchemaFileWriter w;
    w.Database(u"Audited");
    w.User(1, u"dbo");
    const auto& mt = manifest.tables.at(0);
    const std::u16string table(mt.name.begin(), mt.name.end());
    w.Object(mt.objectId, 'U', table);
    w.Index(mt.objectId, mt.clustered ? 1 : 0, table);
    const auto described = SorbexTesting::DescribeManifestTable(mt);
    if (!described) {
        log.error = "no descriptor: " + SbxGetLastErrorMsg();
        return log;
    }
    const CColumnDesc& desc = *described->desc;
    for (uint32_t i = 0; i < desc.GetColCnt(); ++i)
        w.Column(desc.GetColumn(i), mt.objectId, mt.unique ? 1 : 0, desc.GetColumn(i).name);
    log.schema = dir / "audited.cvs";
    w.Write(log.schema);
    double seconds = 0;
    if (!Walk(log, log.changes, seconds, log.error)) return log;
    std::fprintf(stderr, "%s log: %lld changes built in %.1f s\n", names[static_cast<int>(kind)],
                 static_cast<long long>(log.changes), log.buildSeconds);
    return log;
}

// Each log is built when its benchmark first runs, so that a filter
// builds only the logs it runs.
const Log& TheLog(Kind kind) {
    switch (kind) {
    case Kind::Insert: {
        static const Log log = Build(Kind::Insert);
        return log;
    }
    case Kind::Update: {
        static const Log log = Build(Kind::Update);
        return log;
    }
    case Kind::Delete:
        break;
    }
    static const Log log = Build(Kind::Delete);
    return log;
}

double PeakResidentMiB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Audit(benchmark::State& state, Kind kind) {
    const Log& log = TheLog(kind);
    if (!log.error.empty()) {
        state.SkipWithError(log.error.c_str());
        return;
    }
    int64_t audited = 0, values = 0, withoutBase = 0, walked = 0;
    double auditSeconds = 0, walkSeconds = 0, auditCpu = 0, walkCpu = 0;
    uint32_t flushes = 0;
    std::string error;
    for (auto _ : state) {
        Audited a;
        if (!Audit(log, a, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        if (a.changes != log.changes) {
            error = "the audit path gave " + std::to_string(a.changes) + " changes of the log's " +
                    std::to_string(log.changes);
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(a.seconds);
        audited += a.changes;
        values += a.values;
        withoutBase += a.withoutBase;
        flushes = a.flushes;
        auditSeconds += a.seconds;
        auditCpu += a.cpuSeconds;
        // The forward walk of the same log, its attach left out of the
        // time as the audit's is.
        int64_t n = 0;
        double seconds = 0, cpu = 0;
        if (!Walk(log, n, seconds, error, &cpu)) {
            state.SkipWithError(error.c_str());
            return;
        }
        walkSeconds += seconds;
        walkCpu += cpu;
        walked += n;
    }
    const double auditRate = auditSeconds > 0 ? static_cast<double>(audited) / auditSeconds : 0;
    const double walkRate = walkSeconds > 0 ? static_cast<double>(walked) / walkSeconds : 0;
    state.counters["changes"] = static_cast<double>(log.changes);
    state.counters["changes/s"] = auditRate;
    state.counters["walk changes/s"] = walkRate;
    state.counters["audit/walk"] = walkRate > 0 ? auditRate / walkRate : 0;
    // The same ratio in processor time (both sides read the log from the
    // page cache, in one thread).
    state.counters["audit/walk cpu"] =
        auditCpu > 0 && walked > 0 ? (static_cast<double>(audited) / auditCpu) / (static_cast<double>(walked) / walkCpu) : 0;
    state.counters["values/change"] = audited ? static_cast<double>(values) / static_cast<double>(audited) : 0;
    state.counters["no base row"] = static_cast<double>(withoutBase) / static_cast<double>(state.iterations());
    state.counters["cache MiB"] = static_cast<double>(kCacheBytes) / (1 << 20);
    state.counters["cache peak MiB"] =
        g_CvRollbackCacheMM ? static_cast<double>(g_CvRollbackCacheMM->GetPeakBytesInUse()) / (1 << 20) : 0;
    state.counters["spills"] = flushes;
    state.counters["peak RSS MiB"] = PeakResidentMiB();
    state.counters["build s"] = log.buildSeconds;
}

BENCHMARK_CAPTURE(BM_Audit, InsertHeavy, Kind::Insert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Audit, UpdateHeavy, Kind::Update)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Audit, DeleteHeavy, Kind::Delete)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
