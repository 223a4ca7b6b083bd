// Packaging a 100 MB trace file: the trace packager's event loop, handler,
// classification and audit data file writer over an in-memory audit
// configuration (the status rows go to a sink that only counts them),
// against reading the same file with the trace toolkit's reader alone; and
// name comparisons under a case-insensitive and a binary collation, against
// a plain comparison of the code units.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include "AuditConfig.h"
#include "AuditDataSink.h"
#include "BenchSupport.h"
#include "DataFileStatus.h"
#include "PackageTraceFile.h"
#include "TraceFileReader.h"
#include "TraceFileWriter.h"

namespace {

constexpr size_t kFileBytes = 100u * 1024 * 1024;

class BenchConfig : public AuditedObjects {
public:
    explicit BenchConfig(const Path& directory) {
        SetInstanceName(u"SRV\\INST");
        SetServerCollation(GetMssqlCollation(u"SQL_Latin1_General_CP1_CI_AS"));
        AddDatabase(1, 5, u"pubs", GetMssqlCollation(u"SQL_Latin1_General_CP1_CI_AS"));
        for (const char16_t* table : {u"authors", u"titles", u"titleauthor", u"sales", u"stores"})
            AddObject(u"pubs", static_cast<uint32_t>(1000 + std::u16string(table).size()), u"dbo", table, u"SELECT");
        AddProcedure(u"pubs", u"byroyalty", true);
        SetDataFileDirectory(directory);
    }
    void Load() override {}
};

class CountingStatus : public DataFileStatusSink {
public:
    void Begin() override {}
    void FileCreate(const std::u16string&, uint32_t) override { ++files; }
    void FileComplete(const std::u16string&) override {}
    void End() override {}
    int files = 0;
};

std::u16string Statement(unsigned n) {
    std::string text = "select a.au_id, a.au_lname, t.title from authors a join titleauthor ta on a.au_id = ta.au_id "
                       "join titles t on t.title_id = ta.title_id where a.state = 'CA' and t.price > $" +
                       std::to_string(n % 100) + ".50 -- report " + std::to_string(n) + "\r\n";
    return std::u16string(text.begin(), text.end());
}

struct TraceFixture {
    std::string path;
    size_t events = 0;
    size_t bytes = 0;
};

// Statements of 40 connections, each with permission checks on three
// audited tables and one that is not audited.
const TraceFixture& Fixture() {
    static TraceFixture fixture = [] {
        TraceFixture f;
        f.path = (BenchSupport::TempDirectory() / "package.trc").string();
        TraceFileWriter w;
        SYSTEMTIME start{2002, 5, 3, 1, 10, 0, 0, 0};
        const char16_t* objects[] = {u"authors", u"titleauthor", u"titles", u"discounts"};
        for (unsigned n = 0; w.Bytes().size() < kFileBytes; ++n) {
            const DWORD spid = 51 + n % 40;
            const std::u16string text = Statement(n);
            w.BeginEvent(40);
            w.UInt32(TRACE_COL_SPID, spid);
            w.Timestamp(TRACE_COL_STARTTIME, start);
            w.UInt32(TRACE_COL_DATABASEID, 5);
            w.WString(TRACE_COL_APPLICATIONNAME, u"SQL Query Analyzer");
            w.WString(TRACE_COL_TEXTDATA, text);
            w.EndEvent();
            ++f.events;
            for (const char16_t* object : objects) {
                w.BeginEvent(114);
                w.UInt32(TRACE_COL_SPID, spid);
                w.Timestamp(TRACE_COL_STARTTIME, start);
                w.UInt32(TRACE_COL_PERMISSIONS, 1);
                w.UInt32(TRACE_COL_SUCCESS, 1);
                w.WString(TRACE_COL_DATABASENAME, u"pubs");
                w.WString(TRACE_COL_OBJECTOWNER, u"dbo");
                w.WString(TRACE_COL_OBJECTNAME, object);
                w.WString(TRACE_COL_TEXTDATA, text);
                w.EndEvent();
                ++f.events;
            }
        }
        w.Stop();
        w.Save(f.path);
        f.bytes = w.Bytes().size();
        return f;
    }();
    return fixture;
}

void BM_PackageTraceFile(benchmark::State& state) {
    const TraceFixture& f = Fixture();
    const std::filesystem::path data = BenchSupport::TempDirectory() / "data";
    for (auto _ : state) {
        std::filesystem::remove_all(data);
        BenchConfig config(Path(data.string()));
        CountingStatus status;
        PkgTraceFileReader reader(Path(f.path), 0, std::nullopt, false);
        ProcessTraceFile(reader, config, status);
        if (status.files != 1) state.SkipWithError("no audit data file");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations() * f.events),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PackageTraceFile)->Unit(benchmark::kMillisecond);

void BM_TraceReaderReference(benchmark::State& state) {
    const TraceFixture& f = Fixture();
    for (auto _ : state) {
        PkgTraceFileReader reader(Path(f.path), 0, std::nullopt, false);
        size_t n = 0;
        while (const TraceFileEvent* e = reader.ReadEvent()) {
            benchmark::DoNotOptimize(e->Spid);
            ++n;
        }
        if (n != f.events) state.SkipWithError("events lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations() * f.events),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TraceReaderReference)->Unit(benchmark::kMillisecond);

const std::u16string kNames[][2] = {
    {u"titleauthor", u"TITLEAUTHOR"}, {u"authors", u"authors"}, {u"dbo", u"DBO"}, {u"Orders", u"orders2"}};

void Compare(benchmark::State& state, const MssqlCollation& collation) {
    int sum = 0;
    for (auto _ : state)
        for (const auto& pair : kNames) sum += collation.compare(pair[0], pair[1]);
    benchmark::DoNotOptimize(sum);
    state.counters["compares/s"] = benchmark::Counter(static_cast<double>(state.iterations() * std::size(kNames)),
                                                      benchmark::Counter::kIsRate);
}

void BM_CollationCompareCaseInsensitive(benchmark::State& state) {
    Compare(state, GetMssqlCollation(u"SQL_Latin1_General_CP1_CI_AS"));
}
BENCHMARK(BM_CollationCompareCaseInsensitive);

void BM_CollationCompareBinary(benchmark::State& state) { Compare(state, GetMssqlCollation(u"Latin1_General_BIN")); }
BENCHMARK(BM_CollationCompareBinary);

void BM_CodeUnitCompareReference(benchmark::State& state) {
    int sum = 0;
    for (auto _ : state)
        for (const auto& pair : kNames) sum += pair[0].compare(pair[1]);
    benchmark::DoNotOptimize(sum);
    state.counters["compares/s"] = benchmark::Counter(static_cast<double>(state.iterations() * std::size(kNames)),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CodeUnitCompareReference);

}  // namespace
