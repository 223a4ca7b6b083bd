// Row decoding of the records the image builder logs for a table of 10
// columns: the inserts' rows read column by column, the MODIFY_COLUMNS
// updates rebuilt on their base rows and on template rows with their
// changed columns listed, against formatting the same values directly in
// the same run: the value formatter on the columns' stored bytes, without
// a record to decode. A counting operator new shows that decoding allocates nothing per
// record once the decoders hold their buffers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ImageBuilder.h"
#include "log/LogFormat.h"
#include "LogWalk.h"
#include "ManifestDesc.h"
#include "log/SorbexFrame.h"
#include "records/browse.h"
#include "rows/dataparser.h"
#include "rows/datarow.h"
#include "rows/format.h"
#include "rows/page.h"
#include "log/vlog.h"

namespace {
std::atomic<uint64_t> g_allocations{0};

// Out of line, so that the compiler pairs no operator new with free.
__attribute__((noinline)) void* CountedAllocate(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void CountedFree(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(size_t size) { return CountedAllocate(size); }
void* operator new[](size_t size) { return CountedAllocate(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace {

namespace Image = SqlStandin::Image;

constexpr int kRows = 2000;

struct Fixture {
    std::string error;
    std::unique_ptr<SorbexTesting::DescribedTable> table;
    std::vector<std::vector<uint8_t>> inserts;   // raw records
    std::vector<std::vector<uint8_t>> updates;   // raw MODIFY_COLUMNS records
    std::vector<std::vector<uint8_t>> bases;     // the row each update changes
};

const Fixture& TheFixture() {
    static const Fixture fixture = [] {
        Fixture f;
        std::string script =
            "database Decode\nvlf size=8MB count=4\ntable wide clustered=id\ncolumn wide id int\n"
            "column wide qty smallint null\ncolumn wide price money null\ncolumn wide placed datetime null\n"
            "column wide rate float null\ncolumn wide flag bit null\ncolumn wide code char(6) null\n"
            "column wide name varchar(30) null\ncolumn wide city varchar(20) null\ncolumn wide note nvarchar(20) null\n";
        for (int t = 0; t < kRows / 100; ++t) {
            script += "begin T" + std::to_string(t) + "\n";
            for (int i = t * 100; i < (t + 1) * 100; ++i)
                script += "row insert T" + std::to_string(t) + " wide as=r" + std::to_string(i) + " id=" +
                          std::to_string(i) + " qty=" + std::to_string(i % 300) + " price=" + std::to_string(i) +
                          ".25 placed=\"2001-02-03 04:05:06\" rate=0.5 flag=1 code=abc name=name" + std::to_string(i) +
                          " city=Oslo note=n" + std::to_string(i) + "\n";
            for (int i = t * 100; i < (t + 1) * 100; ++i)
                script += "row update T" + std::to_string(t) + " wide r" + std::to_string(i) +
                          " shape=modify-columns qty=7 city=Rome\n";
            script += "commit T" + std::to_string(t) + "\n";
        }
        script += "backup log a.trn\n";
        Image::BuildOptions options;
        options.outputDir = (BenchSupport::TempDirectory() / "rowdecode").string();
        Image::ImageManifest manifest;
        if (!Image::BuildImage(script, options, manifest, f.error)) return f;
        f.table = SorbexTesting::DescribeManifestTable(manifest.tables.at(0));
        if (!f.table) {
            f.error = "no descriptor: " + SbxGetLastErrorMsg();
            return f;
        }
        CVlog vlog;
        const std::u16string path = std::filesystem::path(manifest.backups.at(0).path).u16string();
        const char16_t* names[] = {path.c_str()};
        if (!vlog.AttachBackups("Decode", 1, names) || !vlog.Rewind()) {
            f.error = SbxGetLastErrorMsg();
            return f;
        }
        const SorbexTesting::Walked walked = SorbexTesting::Walk(vlog, true);
        vlog.ReleaseBackupProxies();
        if (!walked.ok) {
            f.error = walked.error;
            return f;
        }
        // The records of the script's inserts and updates (not those of page splits).
        std::map<std::string, std::string> kind;
        for (const auto& op : manifest.rowOps)
            if (!op.lsns.empty()) kind[Image::LsnText(op.lsns.back())] = op.op;
        for (const auto& r : walked.records) {
            const uint8_t op = r.bytes[kLogRecordOpcodeOffset];
            const std::string k = kind[LsnToString(r.lsn)];
            if (op == LOP_INSERT_ROWS && k == "insert") {
                f.inserts.push_back(r.bytes);
                uint16_t length = 0;
                const uint8_t* image = GetRawRecordRow(f.inserts.back().data(), &length);
                f.bases.emplace_back(image, image + length);
            } else if (op == LOP_MODIFY_COLUMNS && k == "update") {
                f.updates.push_back(r.bytes);
            }
        }
        if (f.inserts.size() != kRows || f.updates.size() != kRows) f.error = "the log does not hold the rows";
        return f;
    }();
    return fixture;
}

const Fixture* Prepare(benchmark::State& state) {
    const Fixture& f = TheFixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return nullptr;
    }
    return &f;
}

LOGREC_HDR Header(const std::vector<uint8_t>& raw) {
    LOGREC_HDR h{};
    BuildLogRecord(LSN{1, 1, 1}, raw.data(), &h, nullptr);
    return h;
}

// Runs `decode` over every record once to warm the decoders up, then
// counts the allocations of the timed passes.
template <class Decode>
void Run(benchmark::State& state, size_t records, Decode&& decode) {
    for (size_t i = 0; i < records; ++i)
        if (!decode(i)) {
            state.SkipWithError(SbxGetLastErrorMsg().c_str());
            return;
        }
    const uint64_t before = g_allocations.load();
    uint64_t decoded = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < records; ++i) benchmark::DoNotOptimize(decode(i));
        decoded += records;
    }
    state.SetItemsProcessed(static_cast<int64_t>(decoded));
    state.counters["allocations_per_record"] =
        decoded ? static_cast<double>(g_allocations.load() - before) / static_cast<double>(decoded) : 0;
}

int DrainColumns(CDataParser& p) {
    const char16_t* name = nullptr;
    const char* value = nullptr;
    int end = 0, n = 0;
    while (p.GetNextColumnData(1, &name, &value, &end) && !end) n += value[0];
    return n;
}

int DrainChanges(CDataParser& p) {
    const char16_t* name = nullptr;
    const char *before = nullptr, *after = nullptr;
    int end = 0, n = 0;
    while (p.GetNextModifyData(0, &name, &before, &after, &end) && !end) n += after[0];
    return n;
}

enum class Shape { Insert, ModifyOnBase, ModifyOnTemplate };

// One parser decodes every record of the shape; the getters list what it
// found.
void DecodeRecords(benchmark::State& state, Shape shape) {
    const Fixture* f = Prepare(state);
    if (!f) return;
    CDataParser parser(nullptr, f->table->desc.get(), nullptr);
    parser.Initialize();
    std::vector<LOGREC_HDR> headers;
    for (const auto& r : shape == Shape::Insert ? f->inserts : f->updates) headers.push_back(Header(r));
    Run(state, headers.size(), [&](size_t i) {
        switch (shape) {
        case Shape::Insert:
            return parser.DecodeData(headers[i], 0, nullptr, "", nullptr, nullptr, nullptr) && DrainColumns(parser) >= 0;
        case Shape::ModifyOnBase:
            return parser.DecodeRowData(headers[i], f->bases[i].data(), static_cast<uint32_t>(f->bases[i].size())) &&
                   DrainChanges(parser) >= 0;
        case Shape::ModifyOnTemplate:
            return parser.DecodeData(headers[i], 0, nullptr, "", nullptr, nullptr, nullptr) && DrainChanges(parser) >= 0;
        }
        return false;
    });
}

void BM_InsertRows(benchmark::State& state) { DecodeRecords(state, Shape::Insert); }
BENCHMARK(BM_InsertRows);
void BM_ModifyColumnsOnBaseRows(benchmark::State& state) { DecodeRecords(state, Shape::ModifyOnBase); }
BENCHMARK(BM_ModifyColumnsOnBaseRows);
void BM_ModifyColumnsOnTemplateRows(benchmark::State& state) { DecodeRecords(state, Shape::ModifyOnTemplate); }
BENCHMARK(BM_ModifyColumnsOnTemplateRows);

// The reference: the same values formatted directly, each column's stored
// bytes (taken from the rows once, before the timing) handed to the value
// formatter without a record to decode: every column of an inserted row,
// and the two changed columns of an update twice (before and after).
struct StoredValue {
    const CColumn* column;
    std::vector<uint8_t> bytes;
};

std::vector<std::vector<StoredValue>> StoredValues(const Fixture& f, bool changedOnly) {
    std::vector<std::vector<StoredValue>> rows;
    const CColumnDesc* desc = f.table->desc.get();
    CDataRow row(desc);
    for (const auto& base : f.bases) {
        std::vector<StoredValue> values;
        if (!row.Reinitialize(desc) || !row.SetRow(base.data(), static_cast<uint32_t>(base.size()))) return {};
        for (uint32_t c = 0; c < desc->GetColCnt(); ++c) {
            const CColumn& column = desc->GetColumn(c);
            const std::u16string name = column.name ? column.name : u"";
            if (changedOnly && name != u"qty" && name != u"city") continue;
            const uint8_t* bytes = nullptr;
            uint32_t length = 0;
            int isNull = 0, found = 0;
            if (!row.GetColumnRaw(c, &bytes, &length, &isNull, &found) || !found || isNull) return {};
            values.push_back(StoredValue{&column, std::vector<uint8_t>(bytes, bytes + length)});
            if (changedOnly) values.push_back(values.back());
        }
        rows.push_back(std::move(values));
    }
    return rows;
}

void FormatValues(benchmark::State& state, bool changedOnly) {
    const Fixture* f = Prepare(state);
    if (!f) return;
    const std::vector<std::vector<StoredValue>> rows = StoredValues(*f, changedOnly);
    if (rows.size() != f->bases.size()) {
        state.SkipWithError("the rows' stored values could not be read");
        return;
    }
    std::vector<char> text(65536);
    Run(state, rows.size(), [&](size_t i) {
        int n = 0;
        for (const StoredValue& v : rows[i]) {
            uint8_t type = v.column->xtype;
            if (!FormatColumnValue(*v.column, v.bytes.data(), static_cast<uint32_t>(v.bytes.size()), text.data(),
                                   static_cast<uint32_t>(text.size()), 0, 0, &type))
                return false;
            n += text[0];
        }
        benchmark::DoNotOptimize(n);
        return true;
    });
}
void BM_FormatInsertValues(benchmark::State& state) { FormatValues(state, false); }
BENCHMARK(BM_FormatInsertValues);
void BM_FormatUpdateValues(benchmark::State& state) { FormatValues(state, true); }
BENCHMARK(BM_FormatUpdateValues);

}  // namespace
