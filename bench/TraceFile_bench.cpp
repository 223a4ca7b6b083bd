// Reading a 100 MB trace file with the trace packager's reader, against
// read() of the same file in 64 KiB pieces; and tokenizing long statement
// texts, against a bare scan for spaces over the same texts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "SqlTokenizer.h"
#include "TraceFileReader.h"
#include "TraceFileWriter.h"

namespace {

constexpr size_t kFileBytes = 100u * 1024 * 1024;

std::u16string Statement(unsigned n) {
    std::string text = "select a.au_id, a.au_lname, t.title from authors a join titleauthor ta on a.au_id = ta.au_id "
                       "join titles t on t.title_id = ta.title_id where a.state = 'CA' and t.price > $" +
                       std::to_string(n % 100) + ".50 and a.au_id <> N'172-32-117" + std::to_string(n % 10) +
                       "' -- report " + std::to_string(n) + "\r\n";
    return std::u16string(text.begin(), text.end());
}

struct TraceFixture {
    std::string path;
    size_t events = 0;
    size_t bytes = 0;
};

const TraceFixture& Fixture() {
    static TraceFixture fixture = [] {
        TraceFixture f;
        f.path = (BenchSupport::TempDirectory() / "bench.trc").string();
        TraceFileWriter w;
        SYSTEMTIME start{2002, 5, 3, 1, 10, 0, 0, 0};
        for (unsigned n = 0; w.Bytes().size() < kFileBytes; ++n) {
            DWORD spid = 51 + n % 40;
            w.BeginEvent(41);
            w.UInt32(TRACE_COL_SPID, spid);
            w.Timestamp(TRACE_COL_STARTTIME, start);
            if (n < 40) {
                w.UInt32(TRACE_COL_DATABASEID, 5);
                w.WString(TRACE_COL_APPLICATIONNAME, u"SQL Query Analyzer");
                w.WString(TRACE_COL_DATABASENAME, u"pubs");
            } else {
                w.Repeated({TRACE_COL_DATABASEID, TRACE_COL_APPLICATIONNAME, TRACE_COL_DATABASENAME});
            }
            w.WString(TRACE_COL_OBJECTOWNER, u"dbo");
            w.WString(TRACE_COL_OBJECTNAME, u"authors");
            w.WString(TRACE_COL_TEXTDATA, Statement(n));
            w.EndEvent();
            ++f.events;
        }
        w.Stop();
        w.Save(f.path);
        f.bytes = w.Bytes().size();
        return f;
    }();
    return fixture;
}

void BM_PkgTraceFileReader(benchmark::State& state) {
    const TraceFixture& f = Fixture();
    size_t events = 0;
    for (auto _ : state) {
        PkgTraceFileReader reader(Path(f.path), 0, std::nullopt, false);
        size_t n = 0;
        while (const TraceFileEvent* e = reader.ReadEvent()) {
            benchmark::DoNotOptimize(e->Spid);
            ++n;
        }
        if (n != f.events) state.SkipWithError("events lost");
        events += n;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PkgTraceFileReader)->Unit(benchmark::kMillisecond);

void BM_ReadSyscallReference(benchmark::State& state) {
    const TraceFixture& f = Fixture();
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        int fd = open(f.path.c_str(), O_RDONLY);
        size_t total = 0;
        ssize_t got;
        while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
            benchmark::DoNotOptimize(buffer.data());
            total += static_cast<size_t>(got);
        }
        close(fd);
        if (total != f.bytes) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_ReadSyscallReference)->Unit(benchmark::kMillisecond);

const std::u16string& LongText() {
    static std::u16string text = [] {
        std::u16string t;
        for (unsigned n = 0; t.size() < 8000; ++n) t += Statement(n);
        return t;
    }();
    return text;
}

void BM_SqlTokenizer(benchmark::State& state) {
    const std::u16string& text = LongText();
    size_t tokens = 0;
    for (auto _ : state) {
        SqlTokenizer t(text.data(), text.data() + text.size(), false);
        while (t.Next()) ++tokens;
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
    state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqlTokenizer);

// The reference: one pass that only splits the text at spaces.
void BM_SpaceScanReference(benchmark::State& state) {
    const std::u16string& text = LongText();
    size_t words = 0;
    for (auto _ : state) {
        bool inWord = false;
        for (char16_t c : text) {
            bool space = std::iswspace(static_cast<wint_t>(c)) != 0;
            if (!space && !inWord) ++words;
            inWord = !space;
        }
        benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
    state.counters["words/s"] = benchmark::Counter(static_cast<double>(words), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpaceScanReference);

}  // namespace
