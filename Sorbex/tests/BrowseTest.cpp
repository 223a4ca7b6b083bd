// Record browsing over images of the SQL Server stand-in's image builder:
// the public records of filtered walks in both directions against the
// builder's manifest, the transaction table and its searches, the filter
// and its index, the names and text forms of the record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ByteIo.h"
#include "CSorbex.h"
#include "CodePage.h"
#include "ImageBuilder.h"
#include "log/LogFormat.h"
#include "Logger.h"
#include "log/SorbexFrame.h"
#include "log/SqlDateTime.h"
#include "log/StatusCallback.h"
#include "StringUtil.h"
#include "records/browse.h"
#include "rows/dbobject.h"
#include "records/filter.h"
#include "records/transdesc.h"
#include "log/vlog.h"

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;

namespace {

LSN ToLsn(const Image::Lsn& l) { return LSN{l.seq, l.block, l.slot}; }
bool Same(const LSN& a, const LSN& b) { return CompareLsn(a, b) == 0; }
std::string Text(const LSN& l) { return LsnToString(l); }

SYSTEMTIME ToTime(const Image::SqlDateTime& t) {
    uint8_t bytes[8];
    ByteIo::PutU32(bytes, t.ticks);
    ByteIo::PutU32(bytes + 4, static_cast<uint32_t>(t.days));
    SYSTEMTIME out{};
    DateTimeToSystemTime(bytes, &out);
    return out;
}

std::string TimeText(const SYSTEMTIME& t) {
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

std::string NameOf(const char16_t* name) {
    std::u16string s;
    for (int i = 0; i < 64 && name[i] != 0; ++i) s += name[i];
    return StrEncode(s, CP_UTF8);
}

// A row record's body with its locator (page, file 1, slot, object, index)
// and, with 16 bytes or more behind it, a row image of the given status
// (0x10: a primary row) as the record's first element.
std::string Locator(uint32_t page, uint16_t slot, uint32_t object, uint16_t index, size_t extra,
                    uint8_t rowStatus = 0x10) {
    uint8_t b[24] = {0};
    ByteIo::PutU32(b, page);
    ByteIo::PutU16(b + 4, 1);
    ByteIo::PutU16(b + 6, slot);
    ByteIo::PutU32(b + 8, object);
    ByteIo::PutU16(b + 22, index);
    std::string hex;
    char h[3];
    for (uint8_t c : b) {
        std::snprintf(h, sizeof(h), "%02x", c);
        hex += h;
    }
    for (size_t i = 0; i < extra; ++i) {
        unsigned byte = (i * 7 + slot) & 0xFF;
        if (extra >= 16 && i == 6) byte = static_cast<unsigned>((extra - 8) & 0xFF);
        if (extra >= 16 && i == 7) byte = static_cast<unsigned>((extra - 8) >> 8);
        if (extra >= 16 && i == 8) byte = rowStatus;
        std::snprintf(h, sizeof(h), "%02x", byte);
        hex += h;
    }
    return hex;
}

constexpr uint32_t kTables[] = {0x4E000001, 0x4E000002, 0x4E000003};

// Transactions over three tables and three hours: every fourth aborted,
// every fifth with one insert into an index page, names of every length up
// to 40 characters, a checkpoint now and then.
std::string Workload(int count) {
    std::string s = "database Ledger\nvlf size=64KB count=8\n";
    for (int k = 1; k <= count; ++k) {
        if (k % 10 == 1) s += "time 2026-03-01T1" + std::to_string(k / 10) + ":00:00\n";
        const std::string t = "t" + std::to_string(k);
        std::string name = "xact " + std::to_string(k) + std::string(static_cast<size_t>(k % 40), 'n');
        s += "begin " + t + " name=\"" + name + "\" uid=" + std::to_string(1 + k % 4) +
             " spid=" + std::to_string(51 + k % 6) + "\n";
        for (int r = 0; r <= k % 3; ++r)
            s += "insert " + t + " body=" + Locator(100 + k, static_cast<uint16_t>(r), kTables[(k + r) % 3], 0, 40) +
                 "\n";
        // A forwarding stub left by a row that moved: no data of its own.
        if (k % 6 == 0) s += "insert " + t + " body=" + Locator(300 + k, 9, kTables[k % 3], 0, 24, 0x04) + "\n";
        if (k % 5 == 0) s += "insert " + t + " context=INDEX_LEAF body=" + Locator(500 + k, 0, kTables[0], 2, 16) + "\n";
        if (k % 7 == 0) s += "modify " + t + " body=" + Locator(100 + k, 0, kTables[k % 3], 0, 12) + "\n";
        s += (k % 4 == 0 ? "abort " : "commit ") + t + "\n";
        if (k % 9 == 0) s += "checkpoint\n";
    }
    return s + "backup log a.trn\n";
}

class BrowseTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::temp_directory_path() / ("browse-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        SbxSetLastErrorMsg("");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    Image::ImageManifest Build(const std::string& script) {
        Image::BuildOptions options;
        options.outputDir = (m_dir / "img").string();
        Image::ImageManifest manifest;
        std::string err;
        EXPECT_TRUE(Image::BuildImage(script, options, manifest, err)) << err;
        return manifest;
    }

    // A handle browsing the log backups at the given positions.
    static std::unique_ptr<CSorbex> Open(const Image::ImageManifest& m, const std::vector<size_t>& which) {
        std::vector<std::u16string> names;
        std::vector<const Image::ManifestBackup*> logs;
        for (const Image::ManifestBackup& b : m.backups)
            if (b.type == 'L') logs.push_back(&b);
        for (size_t i : which) names.push_back(fs::path(logs.at(i)->path).u16string());
        std::vector<const char16_t*> pointers;
        for (const std::u16string& n : names) pointers.push_back(n.c_str());
        auto vlog = std::make_unique<CVlog>();
        if (!vlog->AttachBackups("Ledger", static_cast<uint32_t>(pointers.size()), pointers.data())) return nullptr;
        auto handle = std::make_unique<CSorbex>();
        if (!handle->AttachBrowsing(std::move(vlog))) return nullptr;
        return handle;
    }

    fs::path m_dir;
};

struct Walk {
    bool ok = true;
    std::string error;
    std::vector<LOGREC_HDR> records;
    // The object id at body offset 8 of each record, read when the record
    // was returned: the body lies in the log's read buffer, valid only
    // until the next read.
    std::vector<uint32_t> bodyObjects;
    // The index name of each record, read when it was returned: it lies in
    // a buffer valid until the next read.
    std::vector<std::string> indexNames;
};

Walk WalkAll(CSorbex& h, bool forward, size_t limit = SIZE_MAX) {
    Walk w;
    h.SetBrowseDirection(forward ? 0 : 1);
    w.ok = forward ? h.GetCurrentVlog()->Rewind() : h.GetCurrentVlog()->PositionAtEnd();
    while (w.ok && w.records.size() < limit) {
        LOGREC_HDR r;
        int eof = 0;
        if (!h.GetNextLogRecord(&r, 0, &eof)) {
            w.ok = false;
            w.error = SbxGetLastErrorMsg();
            break;
        }
        if (eof) break;
        w.records.push_back(r);
        w.bodyObjects.push_back(r.body != nullptr && r.length >= 32 ? ByteIo::GetU32(r.body + 8) : 0);
        w.indexNames.push_back(r.indexName != nullptr ? NameOf(r.indexName) : "(null)");
    }
    return w;
}

// What the reader should give for a manifest record.
struct Expected {
    const Image::ManifestRecord* m;
    LSN lsn;
    uint16_t uid = 0;
    uint32_t spid = 0;
    SYSTEMTIME time{};
    std::string name;
};

bool IsEndOrCkpt(uint8_t op) {
    return op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT || op == LOP_BEGIN_CKPT || op == LOP_END_CKPT;
}

// The records of a whole log backed up, with their transactions' facts.
std::vector<Expected> Model(const Image::ImageManifest& m) {
    std::map<std::pair<uint16_t, uint32_t>, const Image::ManifestRecord*> begins;
    for (const Image::ManifestRecord& r : m.records)
        if (r.op == LOP_BEGIN_XACT) begins[{r.xact.high, r.xact.low}] = &r;
    const Image::Lsn last = m.backups.back().last;
    std::vector<Expected> out;
    for (const Image::ManifestRecord& r : m.records) {
        if (Image::CompareLsn(r.lsn, last) >= 0) break;
        Expected e;
        e.m = &r;
        e.lsn = ToLsn(r.lsn);
        if (!r.xact.IsNull()) {
            const Image::ManifestRecord* b = begins.at({r.xact.high, r.xact.low});
            e.uid = b->uid;
            e.spid = b->spid;
            e.time = ToTime(b->time);
            std::u16string wide = StrDecode(b->name, CP_UTF8);
            if (wide.size() > 31) wide.resize(31);
            e.name = StrEncode(wide, CP_UTF8);
        }
        if (IsEndOrCkpt(r.op) && r.timed) e.time = ToTime(r.time);
        out.push_back(e);
    }
    return out;
}

// The records a walk returns: the filter's test, the COMMIT or ABORT of a
// transaction that returned records (without the user-data restriction),
// and no COMMIT or ABORT of a transaction that returned none (with it).
std::vector<const Expected*> Returned(const std::vector<Expected>& model, bool forward, bool userDataOnly,
                                      const std::function<bool(const Expected&)>& passes) {
    std::vector<const Expected*> order;
    for (const Expected& e : model) order.push_back(&e);
    if (!forward) std::reverse(order.begin(), order.end());
    std::map<std::pair<uint16_t, uint32_t>, int> returned;
    std::vector<const Expected*> out;
    for (const Expected* e : order) {
        const auto key = std::make_pair(e->m->xact.high, e->m->xact.low);
        const bool end = e->m->op == LOP_COMMIT_XACT || e->m->op == LOP_ABORT_XACT;
        const bool hadRecords = end && returned[key] > 0;
        bool take = false;
        if (hadRecords && !userDataOnly) {
            take = true;
        } else if (passes(*e)) {
            take = !(end && userDataOnly && !hadRecords);
        }
        if (take) {
            out.push_back(e);
            if (!e->m->xact.IsNull()) ++returned[key];
        }
    }
    return out;
}

void ExpectRecord(const Expected& e, const LOGREC_HDR& r, uint32_t bodyObject, const std::string& indexName) {
    SCOPED_TRACE(Image::LsnText(e.m->lsn) + " line " + std::to_string(e.m->line));
    ASSERT_TRUE(Same(r.lsn, e.lsn)) << Text(r.lsn);
    EXPECT_EQ(r.opcode, e.m->op);
    EXPECT_EQ(r.context, e.m->context);
    const uint32_t low = r.xactId.low;
    const uint16_t high = r.xactId.high;
    EXPECT_EQ(low, e.m->xact.low);
    EXPECT_EQ(high, e.m->xact.high);
    EXPECT_TRUE(Same(r.prevLsn, ToLsn(e.m->prev)));
    EXPECT_EQ(r.length, e.m->length);
    EXPECT_EQ(r.uid, e.uid);
    EXPECT_EQ(r.spid, e.spid);
    EXPECT_EQ(TimeText(r.time), TimeText(e.time));
    EXPECT_EQ(NameOf(r.xactName), e.name);
    EXPECT_EQ(r.isUserRow, IsUserRow(e.m->op, e.m->context) ? 1u : 0u);
    EXPECT_EQ(r.source, static_cast<uint32_t>(kLsnInBackup));
    ASSERT_NE(r.body, nullptr);
    EXPECT_EQ(r.body, r.rowId);
    if (IsRowOperation(e.m->op)) {
        EXPECT_EQ(ByteIo::GetU32(r.rowLocator + kRowLocatorObjectIdOffset), bodyObject);
        ASSERT_NE(r.indexName, nullptr);
        // Without a dictionary the index is named by its id, the locator's.
        EXPECT_EQ(indexName, std::to_string(ByteIo::GetU16(r.rowLocator + 22)));
        EXPECT_EQ(r.objectName, nullptr);
    }
}

SYSTEMTIME At(int hour, int minute) {
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 3;
    t.wDay = 1;
    t.wHour = static_cast<WORD>(hour);
    t.wMinute = static_cast<WORD>(minute);
    return t;
}

struct FilterCase {
    const char* name;
    std::function<void(CSorbex&)> set;
    bool userDataOnly;
    std::function<bool(const Expected&)> passes;
    // A time range also bounds the walk: forward up to the place of its end
    // time, backward down to the place of its start time.
    SYSTEMTIME rangeStart{}, rangeEnd{};
};

bool IsTimedOp(uint8_t op) {
    return op == LOP_BEGIN_XACT || op == LOP_COMMIT_XACT || op == LOP_BEGIN_CKPT || op == LOP_END_CKPT;
}

// Where positioning by time places a time: the last record that carries a
// time not later than it; the first record when there is none.
LSN PlaceOfTime(const std::vector<Expected>& model, const SYSTEMTIME& time) {
    LSN place = model.front().lsn;
    for (const Expected& e : model)
        if (IsTimedOp(e.m->op) && e.m->timed && TimeText(ToTime(e.m->time)) <= TimeText(time)) place = e.lsn;
    return place;
}

// The object id in the row locator of the body that a script line gives.
uint32_t ObjectOfLine(const std::string& script, int line) {
    std::istringstream in(script);
    std::string text;
    for (int i = 0; i < line && std::getline(in, text);) ++i;
    const size_t at = text.find("body=");
    if (at == std::string::npos || text.size() < at + 5 + 24) return 0;
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(std::stoul(text.substr(at + 5 + 16 + 2 * i, 2), nullptr, 16));
    return ByteIo::GetU32(b);
}

// The status byte of the row image in the body that a script line gives.
uint8_t RowStatusOfLine(const std::string& script, int line) {
    std::istringstream in(script);
    std::string text;
    for (int i = 0; i < line && std::getline(in, text);) ++i;
    const size_t at = text.find("body=");
    if (at == std::string::npos || text.size() < at + 5 + 48 + 18) return 0xFF;
    return static_cast<uint8_t>(std::stoul(text.substr(at + 5 + 48 + 16, 2), nullptr, 16));
}

bool IsEnd(uint8_t op) { return op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT; }

std::vector<FilterCase> FilterCases(const std::string& script) {
    return {
        {"Unfiltered", [](CSorbex&) {}, false, [](const Expected&) { return true; }},
        {"InsertsAndModifies",
         [](CSorbex& h) {
             h.GetFilter()->AddOpcode(LOP_INSERT_ROWS);
             h.GetFilter()->AddOpcode(LOP_MODIFY_ROW);
         },
         false, [](const Expected& e) { return e.m->op == LOP_INSERT_ROWS || e.m->op == LOP_MODIFY_ROW; }},
        {"UserDataOnly", [](CSorbex& h) { h.FilterUserData(1); }, true,
         [&script](const Expected& e) {
             if (IsEnd(e.m->op)) return true;
             if (!IsUserRow(e.m->op, e.m->context)) return false;
             // Inserted and deleted forwarding stubs carry no user data.
             return e.m->op != LOP_INSERT_ROWS || RowStatusOfLine(script, e.m->line) != 0x04;
         }},
        {"OneTable", [](CSorbex& h) { h.GetFilter()->AddTableId(static_cast<int32_t>(kTables[1])); }, false,
         nullptr},
        {"OneUser", [](CSorbex& h) { h.GetFilter()->AddUid(3); }, false,
         [](const Expected& e) { return e.uid == 3; }},
        {"TimeWindow", [](CSorbex& h) { ASSERT_EQ(h.SetTimeRange(At(11, 0), At(12, 30)), 1); }, false,
         [](const Expected& e) {
             if (!IsTimeSet(e.time)) return true;
             return TimeText(e.time) >= TimeText(At(11, 0)) && TimeText(e.time) <= TimeText(At(12, 30));
         },
         At(11, 0), At(12, 30)},
    };
}

TEST_F(BrowseTest, FilteredWalksInBothDirectionsEqualTheManifest) {
    const std::string script = Workload(45);
    const Image::ImageManifest m = Build(script);
    ASSERT_FALSE(HasFailure());
    const std::vector<Expected> model = Model(m);
    for (const FilterCase& c : FilterCases(script)) {
        for (const bool forward : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (forward ? " forward" : " backward"));
            std::unique_ptr<CSorbex> h = Open(m, {0});
            ASSERT_TRUE(h) << SbxGetLastErrorMsg();
            c.set(*h);
            std::vector<Expected> bounded = model;
            if (IsTimeSet(c.rangeStart)) {
                const LSN start = PlaceOfTime(model, c.rangeStart), end = PlaceOfTime(model, c.rangeEnd);
                EXPECT_EQ(Text(h->GetStartTimeLsn()), Text(start));
                EXPECT_EQ(Text(h->GetEndTimeLsn()), Text(end));
                // The log is left at the end time's place.
                EXPECT_EQ(Text(h->GetCurrentVlog()->GetPosition()), Text(end));
                std::erase_if(bounded, [&](const Expected& e) {
                    return forward ? CompareLsn(e.lsn, end) > 0 : CompareLsn(e.lsn, start) < 0;
                });
                EXPECT_LT(bounded.size(), model.size());
            }
            const Walk w = WalkAll(*h, forward);
            ASSERT_TRUE(w.ok) << w.error;
            std::function<bool(const Expected&)> passes = c.passes;
            if (!passes) {
                // The table part: a row operation passes when the object id
                // of the body its script line wrote is the table's.
                passes = [&](const Expected& e) {
                    return !IsRowOperation(e.m->op) || ObjectOfLine(script, e.m->line) == kTables[1];
                };
            }
            const std::vector<const Expected*> expected = Returned(bounded, forward, c.userDataOnly, passes);
            EXPECT_GT(expected.size(), 0u);
            if (std::string(c.name) != "Unfiltered") {
                EXPECT_LT(expected.size(), model.size());
            }
            ASSERT_EQ(w.records.size(), expected.size());
            for (size_t i = 0; i < expected.size() && !HasFatalFailure(); ++i) ExpectRecord(*expected[i], w.records[i], w.bodyObjects[i], w.indexNames[i]);
            // Only transactions still open at the end of the walk keep a
            // descriptor: none here, unless a time limit ended the walk
            // inside transactions (read, but not closed in the walk's
            // direction).
            std::set<std::pair<uint16_t, uint32_t>> open, closed;
            for (const Expected& e : bounded) {
                if (e.m->xact.IsNull()) continue;
                const auto key = std::make_pair(e.m->xact.high, e.m->xact.low);
                open.insert(key);
                if (forward ? IsEnd(e.m->op) : e.m->op == LOP_BEGIN_XACT) closed.insert(key);
            }
            size_t stillOpen = 0;
            for (const auto& key : open) stillOpen += closed.count(key) == 0 ? 1 : 0;
            if (!IsTimeSet(c.rangeStart)) stillOpen = 0;
            EXPECT_EQ(h->GetTransDesc()->Count(), stillOpen);
            h->DetachBrowsing();
        }
    }
}

// A returned record is the same whatever the caller's record held before:
// two handles walk the log side by side, one into records of zero bytes,
// the other into records of 0xFF bytes, and every byte of the two agrees,
// the end of the walk's record too. The pointers lead into each handle's
// own buffers; what they point at is compared instead.
TEST_F(BrowseTest, EveryByteOfAReturnedRecordIsWrittenOrCleared) {
    const std::string script = Workload(30);
    const Image::ImageManifest m = Build(script);
    ASSERT_FALSE(HasFailure());
    std::vector<FilterCase> cases = FilterCases(script);
    // A filter that keeps nothing ends the walk at its search depth, with
    // the record that ran past it.
    cases.push_back({"SearchDepth",
                     [](CSorbex& h) {
                         h.GetFilter()->AddUid(99);
                         h.GetFilter()->SetSearchDepth(1, 5);
                     },
                     false, nullptr});
    for (const FilterCase& c : cases) {
        for (const bool forward : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (forward ? " forward" : " backward"));
            std::unique_ptr<CSorbex> clean = Open(m, {0}), dirty = Open(m, {0});
            ASSERT_TRUE(clean && dirty) << SbxGetLastErrorMsg();
            c.set(*clean);
            c.set(*dirty);
            for (CSorbex* h : {clean.get(), dirty.get()}) {
                h->SetBrowseDirection(forward ? 0 : 1);
                ASSERT_EQ(forward ? h->GetCurrentVlog()->Rewind() : h->GetCurrentVlog()->PositionAtEnd(), 1);
            }
            size_t returned = 0;
            for (int eofClean = 0; !eofClean;) {
                LOGREC_HDR a, b;
                std::memset(&a, 0, sizeof(a));
                std::memset(&b, 0xFF, sizeof(b));
                int eofDirty = 0;
                ASSERT_EQ(clean->GetNextLogRecord(&a, 0, &eofClean), 1) << SbxGetLastErrorMsg();
                ASSERT_EQ(dirty->GetNextLogRecord(&b, 0, &eofDirty), 1) << SbxGetLastErrorMsg();
                ASSERT_EQ(eofClean, eofDirty);
                if (!eofClean) ++returned;
                ASSERT_EQ(a.body == nullptr, b.body == nullptr);
                ASSERT_EQ(a.indexName == nullptr, b.indexName == nullptr);
                ASSERT_EQ(a.objectName, nullptr);
                ASSERT_EQ(b.objectName, nullptr);
                if (a.body != nullptr && a.length > kLogRecordHeaderSize) {
                    EXPECT_EQ(a.rowId, a.body);
                    EXPECT_EQ(b.rowId, b.body);
                    EXPECT_EQ(std::memcmp(a.body, b.body, a.length - kLogRecordHeaderSize), 0);
                }
                if (a.indexName != nullptr) {
                    EXPECT_EQ(NameOf(a.indexName), NameOf(b.indexName));
                }
                for (LOGREC_HDR* r : {&a, &b}) {
                    r->body = r->rowId = nullptr;
                    r->indexName = nullptr;
                }
                ASSERT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << "record " << returned << " " << Text(a.lsn);
                if (eofClean && std::string(c.name) == "SearchDepth") {
                    EXPECT_EQ(clean->GetFilter()->IsEndReached(), 1);
                    EXPECT_NE(a.opcode, 0);
                }
            }
            if (std::string(c.name) != "SearchDepth") {
                EXPECT_GT(returned, 0u);
            }
        }
    }
}

// Browsing adds one to the status record's count for each record it
// returns, filtered ones not counted.
TEST_F(BrowseTest, BrowsingCountsTheRecordsItReturns) {
    const Image::ImageManifest m = Build(Workload(12));
    ASSERT_FALSE(HasFailure());
    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered);
        std::unique_ptr<CSorbex> h = Open(m, {0});
        ASSERT_TRUE(h) << SbxGetLastErrorMsg();
        if (filtered) h->GetFilter()->AddOpcode(LOP_INSERT_ROWS);
        g_StatusCallback.Reset();
        const Walk w = WalkAll(*h, true);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_GT(w.records.size(), 10u);
        EXPECT_EQ(g_StatusCallback.Current().recordCount, w.records.size());
        g_StatusCallback.Reset();
    }
}

// The count of records returned is each thread's own, from the first
// record a thread counts (before anything else made its state) and again
// after its state was cleared.
TEST(BrowseStatus, EachThreadCountsItsOwnRecords) {
    g_StatusCallback.Reset();
    g_StatusCallback.Current().recordCount = 5;
    std::vector<uint32_t> counted(4), afterReset(4);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t)
        threads.emplace_back([t, &counted, &afterReset] {
            for (uint32_t i = 0; i < 1000 * (t + 1); ++i) g_StatusCallback.CountRecord();
            counted[t] = g_StatusCallback.Current().recordCount;
            g_StatusCallback.Reset();
            for (uint32_t i = 0; i <= t; ++i) g_StatusCallback.CountRecord();
            afterReset[t] = g_StatusCallback.Current().recordCount;
        });
    for (std::thread& t : threads) t.join();
    for (uint32_t t = 0; t < 4; ++t) {
        EXPECT_EQ(counted[t], 1000 * (t + 1)) << t;
        EXPECT_EQ(afterReset[t], t + 1) << t;
    }
    EXPECT_EQ(g_StatusCallback.Current().recordCount, 5u);
    g_StatusCallback.CountRecord();
    EXPECT_EQ(g_StatusCallback.Current().recordCount, 6u);
    g_StatusCallback.Reset();
}

// The table part on its own, against the object ids the script wrote.
TEST_F(BrowseTest, TheTablePartKeepsThatTablesRowsAndEveryOtherRecord) {
    std::string s = "database Ledger\nvlf size=64KB count=4\ntime 2026-03-01T10:00:00\n";
    s += "begin a uid=2\ninsert a body=" + Locator(7, 0, kTables[0], 0, 30) + "\ninsert a body=" +
         Locator(7, 1, kTables[1], 0, 30) + "\ncommit a\ncheckpoint\nbegin b uid=2\ninsert b body=" +
         Locator(8, 0, kTables[0], 0, 30) + "\ncommit b\nbackup log a.trn\n";
    const Image::ImageManifest m = Build(s);
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<CSorbex> h = Open(m, {0});
    ASSERT_TRUE(h);
    h->GetFilter()->AddTableId(static_cast<int32_t>(kTables[1]));
    const Walk w = WalkAll(*h, true);
    ASSERT_TRUE(w.ok) << w.error;
    std::vector<std::string> ops;
    for (const LOGREC_HDR& r : w.records) {
        char name[kOpNameBytes];
        CSorbex::GetOpcodeName(r.opcode, name);
        ops.push_back(name);
        if (IsRowOperation(r.opcode)) {
            EXPECT_EQ(ByteIo::GetU32(r.rowLocator + kRowLocatorObjectIdOffset), kTables[1]);
        }
    }
    // The COMMIT of b, whose transaction returned nothing, still passes the
    // filter: only row operations are tested against the table.
    std::vector<std::string> want = {"BEGIN_XACT", "INSERT_ROWS", "COMMIT_XACT", "BEGIN_CKPT"};
    ASSERT_GE(ops.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), ops.begin()));
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "INSERT_ROWS"), 1);
    EXPECT_EQ(ops.back(), "COMMIT_XACT");
}

// ---- Transactions ------------------------------------------------------------------

std::string LogText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(BrowseTest, ARangeThatStartsInsideATransactionGivesItUnknownIds) {
    std::string s = "database Ledger\nvlf size=64KB count=4\ntime 2026-03-01T10:00:00\n";
    s += "begin a name=early uid=3 spid=60\ninsert a body=" + Locator(7, 0, kTables[0], 0, 40) + "\n";
    s += "begin c name=other uid=4 spid=61\n";
    s += "backup log a.trn\n";
    s += "insert a body=" + Locator(7, 1, kTables[0], 0, 40) + "\ncommit a\ncommit c\n";
    s += "begin d name=late uid=5 spid=62\ninsert d body=" + Locator(9, 0, kTables[0], 0, 40) + "\ncommit d\n";
    s += "backup log b.trn\n";
    const Image::ImageManifest m = Build(s);
    ASSERT_FALSE(HasFailure());
    const fs::path logFile = m_dir / "reader.log";
    ASSERT_TRUE(logger.OpenLogFile(logFile.string().c_str(), 3));

    std::unique_ptr<CSorbex> h = Open(m, {1});
    ASSERT_TRUE(h) << SbxGetLastErrorMsg();
    const Walk w = WalkAll(*h, true);
    logger.CloseLogFile();
    ASSERT_TRUE(w.ok) << w.error;
    ASSERT_GE(w.records.size(), 6u);
    // insert a, commit a: the begin lies before the attached log.
    for (int i : {0, 1}) {
        EXPECT_EQ(w.records[i].uid, 0xFFFF);
        EXPECT_EQ(w.records[i].spid, 0xFFFFFFFFu);
        EXPECT_EQ(w.records[i].xactName[0], 0);
    }
    EXPECT_EQ(w.records[1].opcode, LOP_COMMIT_XACT);
    // commit c: its begin LSN lies before the range, so it is not read.
    EXPECT_EQ(w.records[2].opcode, LOP_COMMIT_XACT);
    EXPECT_EQ(w.records[2].uid, 0xFFFF);
    EXPECT_FALSE(IsNullLsn(w.records[2].beginLsn));
    // d lies inside.
    EXPECT_EQ(w.records[3].uid, 5);
    EXPECT_EQ(w.records[3].spid, 62u);
    EXPECT_EQ(NameOf(w.records[3].xactName), "late");
    const std::string log = LogText(logFile);
    const XactId a = w.records[0].xactId, c = w.records[2].xactId;
    char line[200];
    std::snprintf(line, sizeof(line), "CSorbex::AddTdesc() - FAILED to find LOP_BEGIN_XACT for tid %d.%d by scanning",
                  a.high, a.low);
    EXPECT_NE(log.find(std::string(line) + "\n"), std::string::npos) << log;
    std::snprintf(line, sizeof(line),
                  "CSorbex::AddTdesc() - FAILED to find LOP_BEGIN_XACT for tid %d.%d because it is outside of our "
                  "attach range",
                  c.high, c.low);
    EXPECT_NE(log.find(line), std::string::npos) << log;

    // Both backups, the walk started at a's second insert: the search finds
    // the begin inside the log.
    std::unique_ptr<CSorbex> both = Open(m, {0, 1});
    ASSERT_TRUE(both);
    ASSERT_EQ(both->GetCurrentVlog()->SetPosition(w.records[0].lsn), 1);
    LOGREC_HDR r;
    int eof = 0;
    ASSERT_EQ(both->GetNextLogRecord(&r, 0, &eof), 1);
    ASSERT_EQ(eof, 0);
    EXPECT_TRUE(Same(r.lsn, w.records[0].lsn));
    EXPECT_EQ(r.uid, 3);
    EXPECT_EQ(r.spid, 60u);
    EXPECT_EQ(NameOf(r.xactName), "early");
    const CTdesc* desc = both->GetTransDesc()->Lookup(r.xactId);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->flags & (kTdescNotByBackPointer | kTdescBeginCopied), kTdescNotByBackPointer | kTdescBeginCopied);
    // The walk goes on where it was after the search.
    ASSERT_EQ(both->GetNextLogRecord(&r, 0, &eof), 1);
    EXPECT_TRUE(Same(r.lsn, w.records[1].lsn));
}

TEST_F(BrowseTest, TheSearchForABeginStopsAtItsDepth) {
    std::string s = "database Ledger\nvlf size=64KB count=4\ntime 2026-03-01T10:00:00\n";
    s += "begin long name=long uid=3 spid=60\nbegin busy uid=4\n";
    for (int i = 0; i < 40; ++i) s += "insert busy body=" + Locator(8, static_cast<uint16_t>(i), kTables[1], 0, 30) + "\n";
    s += "insert long body=" + Locator(7, 0, kTables[0], 0, 30) + "\ncommit busy\ncommit long\nbackup log a.trn\n";
    const Image::ImageManifest m = Build(s);
    ASSERT_FALSE(HasFailure());
    LSN target{};
    for (const Image::ManifestRecord& r : m.records)
        if (r.op == LOP_INSERT_ROWS) target = ToLsn(r.lsn);  // the last insert: long's
    for (const uint32_t depth : {1000u, 20u}) {
        SCOPED_TRACE(depth);
        std::unique_ptr<CSorbex> h = Open(m, {0});
        ASSERT_TRUE(h);
        h->SetTransSearchDepth(SEARCH_DEPTH{depth, 60});
        ASSERT_EQ(h->GetCurrentVlog()->SetPosition(target), 1);
        LOGREC_HDR r;
        int eof = 0;
        ASSERT_EQ(h->GetNextLogRecord(&r, 0, &eof), 1);
        ASSERT_TRUE(Same(r.lsn, target));
        EXPECT_EQ(r.uid, depth == 20 ? 0xFFFF : 3);
        EXPECT_EQ(r.spid, depth == 20 ? 0xFFFFFFFFu : 60u);
        // The next read follows the record.
        ASSERT_EQ(h->GetNextLogRecord(&r, 0, &eof), 1);
        EXPECT_EQ(r.opcode, LOP_COMMIT_XACT);
    }
}

// The search for a begin record is bounded by log time, not by the clock:
// with a span of 60 s it gives up once the records it reads lie more than
// 60 s of log time before the newest it met; with ten minutes it finds it.
TEST_F(BrowseTest, TheSearchForABeginIsBoundedByLogTime) {
    std::string s = "database Ledger\nvlf size=64KB count=4\ntime 2026-03-01T10:00:00\n";
    s += "begin long name=long uid=3 spid=60\n";
    for (int i = 0; i < 6; ++i) {
        const std::string t = std::string("b").append(std::to_string(i));
        s.append("time 2026-03-01T10:0").append(std::to_string(i)).append(":00\nbegin ").append(t);
        s.append(" uid=4\ninsert ").append(t).append(" body=");
        s.append(Locator(8, static_cast<uint16_t>(i), kTables[1], 0, 30)).append("\ncommit ").append(t).append("\n");
    }
    s += "time 2026-03-01T10:06:00\ninsert long body=" + Locator(7, 0, kTables[0], 0, 30) +
         "\ncommit long\nbackup log a.trn\n";
    const Image::ImageManifest m = Build(s);
    ASSERT_FALSE(HasFailure());
    LSN target{};
    for (const Image::ManifestRecord& r : m.records)
        if (r.op == LOP_INSERT_ROWS) target = ToLsn(r.lsn);  // the last insert: long's
    for (const uint32_t seconds : {600u, 60u}) {
        SCOPED_TRACE(seconds);
        std::unique_ptr<CSorbex> h = Open(m, {0});
        ASSERT_TRUE(h);
        h->SetTransSearchDepth(SEARCH_DEPTH{4000000, seconds});
        ASSERT_EQ(h->GetCurrentVlog()->SetPosition(target), 1);
        LOGREC_HDR r;
        int eof = 0;
        ASSERT_EQ(h->GetNextLogRecord(&r, 0, &eof), 1);
        ASSERT_TRUE(Same(r.lsn, target));
        EXPECT_EQ(r.uid, seconds == 60 ? 0xFFFF : 3);
        EXPECT_EQ(r.spid, seconds == 60 ? 0xFFFFFFFFu : 60u);
    }
}

TEST_F(BrowseTest, DescriptorsGoAtTheEndForwardAndAtTheBeginBackward) {
    std::string s = "database Ledger\nvlf size=64KB count=4\ntime 2026-03-01T10:00:00\n";
    s += "begin a uid=2\ninsert a body=" + Locator(7, 0, kTables[0], 0, 30) + "\ncommit a\nbackup log a.trn\n";
    const Image::ImageManifest m = Build(s);
    ASSERT_FALSE(HasFailure());
    struct Case {
        bool forward;
        int keep;
        std::vector<size_t> counts;  // descriptors after each record
    };
    const Case cases[] = {{true, 0, {1, 1, 0}}, {false, 0, {1, 1, 0}}, {true, 1, {1, 1, 1}}, {false, 1, {1, 1, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.forward ? "forward" : "backward") + (c.keep ? " keeping" : ""));
        std::unique_ptr<CSorbex> h = Open(m, {0});
        ASSERT_TRUE(h);
        h->SetKeepDescriptors(c.keep);
        h->SetBrowseDirection(c.forward ? 0 : 1);
        ASSERT_EQ(c.forward ? h->GetCurrentVlog()->Rewind() : h->GetCurrentVlog()->PositionAtEnd(), 1);
        std::vector<size_t> counts;
        std::vector<uint8_t> ops;
        for (;;) {
            LOGREC_HDR r;
            int eof = 0;
            ASSERT_EQ(h->GetNextLogRecord(&r, 0, &eof), 1);
            if (eof) break;
            counts.push_back(h->GetTransDesc()->Count());
            ops.push_back(r.opcode);
            EXPECT_EQ(r.uid, 2);
        }
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(ops.front(), c.forward ? LOP_BEGIN_XACT : LOP_COMMIT_XACT);
    }
}

TEST_F(BrowseTest, AbortedTransactionsAreTold) {
    std::string s = "database Ledger\nvlf size=64KB count=4\ntime 2026-03-01T10:00:00\n";
    s += "begin ok uid=2\nbegin bad uid=2\nbegin open uid=2\n";
    s += "insert ok body=" + Locator(7, 0, kTables[0], 0, 30) + "\ninsert bad body=" +
         Locator(7, 1, kTables[0], 0, 30) + "\ninsert open body=" + Locator(7, 2, kTables[0], 0, 30) + "\n";
    s += "commit ok\nabort bad\nbackup log a.trn\n";
    const Image::ImageManifest m = Build(s);
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<CSorbex> h = Open(m, {0});
    ASSERT_TRUE(h);
    h->GetFilter()->AddOpcode(LOP_INSERT_ROWS);
    const Walk w = WalkAll(*h, true, 3);
    ASSERT_TRUE(w.ok) << w.error;
    ASSERT_EQ(w.records.size(), 3u);
    // Asked while the walk stands at the third insert: each answer comes
    // from a search forward that leaves the walk where it was.
    const int wantAborted[] = {0, 1, 0};
    const uint32_t wantState[] = {kTdescCommitted, kTdescAborted, kTdescNoEnd};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        LSN begin{};
        int aborted = -1;
        ASSERT_EQ(h->IsAbortedTransaction(&w.records[i], &begin, &aborted), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(aborted, wantAborted[i]);
        EXPECT_TRUE(Same(begin, w.records[i].beginLsn));
        EXPECT_FALSE(IsNullLsn(begin));
        EXPECT_EQ(h->GetTransDesc()->Lookup(w.records[i].xactId)->state, wantState[i]);
        // The state is remembered.
        ASSERT_EQ(h->IsAbortedTransaction(&w.records[i], &begin, &aborted), 1);
        EXPECT_EQ(aborted, wantAborted[i]);
    }
    LOGREC_HDR r;
    int eof = 0;
    ASSERT_EQ(h->GetNextLogRecord(&r, 1, &eof), 1);
    EXPECT_EQ(r.opcode, LOP_COMMIT_XACT);
    // Only row operations are answered.
    LSN begin{};
    int aborted = 0;
    EXPECT_EQ(h->IsAbortedTransaction(&r, &begin, &aborted), 0);
}

// ---- Edge cases of browsing ---------------------------------------------------------

TEST_F(BrowseTest, AnEmptyRangeGivesEofAndAZeroedRecord) {
    const Image::ImageManifest m = Build(Workload(4));
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<CSorbex> h = Open(m, {0});
    ASSERT_TRUE(h);
    h->SetEndMark(LSN{1, 0, 0});
    ASSERT_EQ(h->GetCurrentVlog()->Rewind(), 1);
    LOGREC_HDR r;
    std::memset(&r, 0xAB, sizeof(r));
    int eof = 0;
    ASSERT_EQ(h->GetNextLogRecord(&r, 0, &eof), 1);
    EXPECT_EQ(eof, 1);
    const LOGREC_HDR zero{};
    EXPECT_EQ(std::memcmp(&r, &zero, sizeof(r)), 0);
    // A time window before the log: every record is read and rejected.
    std::unique_ptr<CSorbex> early = Open(m, {0});
    ASSERT_TRUE(early);
    early->SetTimeRange(At(1, 0), At(2, 0));
    const Walk w = WalkAll(*early, true);
    ASSERT_TRUE(w.ok);
    EXPECT_TRUE(w.records.empty());
}

TEST_F(BrowseTest, UserDataOnlyDropsTheCommitOfATransactionThatReturnedNothing) {
    std::string s = "database Ledger\nvlf size=64KB count=4\ntime 2026-03-01T10:00:00\n";
    s += "begin a uid=2\ninsert a context=INDEX_LEAF body=" + Locator(7, 0, kTables[0], 2, 30) + "\ncommit a\n";
    s += "begin b uid=2\ninsert b body=" + Locator(8, 0, kTables[0], 0, 30) + "\ncommit b\nbackup log a.trn\n";
    const Image::ImageManifest m = Build(s);
    ASSERT_FALSE(HasFailure());
    auto ops = [](const Walk& w) {
        std::vector<std::pair<uint8_t, uint32_t>> out;
        for (const LOGREC_HDR& r : w.records) {
            const uint32_t low = r.xactId.low;
            out.push_back({r.opcode, low});
        }
        return out;
    };
    std::unique_ptr<CSorbex> h = Open(m, {0});
    ASSERT_TRUE(h);
    h->FilterUserData(1);
    const Walk w = WalkAll(*h, true);
    ASSERT_TRUE(w.ok);
    const uint32_t b = m.records[3].xact.low;
    EXPECT_EQ(ops(w), (std::vector<std::pair<uint8_t, uint32_t>>{{LOP_INSERT_ROWS, b}, {LOP_COMMIT_XACT, b}}));
    // Without the restriction the COMMIT of a transaction that returned
    // records comes though the filter would reject it.
    std::unique_ptr<CSorbex> ops2 = Open(m, {0});
    ASSERT_TRUE(ops2);
    ops2->GetFilter()->AddOpcode(LOP_INSERT_ROWS);
    const Walk w2 = WalkAll(*ops2, true);
    ASSERT_TRUE(w2.ok);
    const uint32_t a = m.records[0].xact.low;
    EXPECT_EQ(ops(w2), (std::vector<std::pair<uint8_t, uint32_t>>{
                           {LOP_INSERT_ROWS, a}, {LOP_COMMIT_XACT, a}, {LOP_INSERT_ROWS, b}, {LOP_COMMIT_XACT, b}}));
}

// An analyser that finds an event at one LSN.
struct OneEvent : MsDdlEvent {
    LSN at;
    const char16_t* sql = u"CREATE TABLE [dbo].[T]";
    int Analyze() override { return 1; }
    int GetSql(const char16_t** t) override {
        *t = sql;
        return 1;
    }
    int GetRedoSql(const char16_t** t) override {
        *t = u"CREATE TABLE [dbo].[T] ([a] int)";
        return 1;
    }
    int GetUndoSql(const char16_t**) override { return -2; }
    uint32_t HasSourceText() override { return 1; }
    uint32_t GetObjectId() override { return 0x4E000009; }
    LSN GetTriggerLsn() override { return at; }
};
struct OneEventAnalyzer : IDbEventAnalyzer {
    OneEvent event;
    MsDdlEvent* AnalyzeRecord(CVlog&, const uint8_t*, const LSN& lsn) override {
        return Same(lsn, event.at) ? &event : nullptr;
    }
    int SetEventFilter(const char*) override { return 1; }
};

// One transaction of an insert and a modify of a system table.
std::string OneDdlTransaction() {
    return "database Ledger\nvlf size=64KB count=4\ntime 2026-03-01T10:00:00\nbegin a name=ddl uid=2 spid=55\ninsert a body=" +
           Locator(7, 0, kTables[0], 0, 30) + "\nmodify a body=" + Locator(7, 0, kTables[0], 0, 30) +
           "\ncommit a\nbackup log a.trn\n";
}

TEST_F(BrowseTest, ARejectedRecordThatCompletesAnEventIsReturnedForIt) {
    const Image::ImageManifest m = Build(OneDdlTransaction());
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<CSorbex> h = Open(m, {0});
    ASSERT_TRUE(h);
    auto analyzer = std::make_unique<OneEventAnalyzer>();
    analyzer->event.at = ToLsn(m.records[2].lsn);  // the MODIFY_ROW
    h->SetDbEventAnalyzer(std::move(analyzer));
    h->ScanForDbEvents(1);
    h->GetFilter()->AddOpcode(LOP_INSERT_ROWS);
    LOGREC_HDR r;
    EXPECT_EQ(h->GetDbEvent(&r, 1), 0);
    const Walk w = WalkAll(*h, true, 2);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.records.size(), 2u);
    EXPECT_EQ(w.records[0].opcode, LOP_INSERT_ROWS);
    EXPECT_EQ(w.records[0].dbEventPending, 0u);
    EXPECT_EQ(w.records[1].opcode, LOP_MODIFY_ROW);
    EXPECT_EQ(w.records[1].dbEventPending, 1u);
    EXPECT_EQ(w.records[1].eventOnly, 1u);

    ASSERT_EQ(h->GetDbEvent(&r, 1), 1) << SbxGetLastErrorMsg();
    EXPECT_TRUE(Same(r.lsn, ToLsn(m.records[2].lsn)));
    EXPECT_EQ(r.spid, 55u);
    EXPECT_EQ(r.dbEventKind, 1u);
    EXPECT_EQ(r.eventValue1, 0x4E000009u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(r.body)), u"CREATE TABLE [dbo].[T]");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(r.rowId)), u"CREATE TABLE [dbo].[T] ([a] int)");
    EXPECT_EQ(r.length, 32);
    EXPECT_EQ(r.eventText2, nullptr);
    EXPECT_EQ(r.isUserRow, 0u);
    ASSERT_EQ(h->GetDbEvent(&r, 0), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.body), "CREATE TABLE [dbo].[T]");
    EXPECT_STREQ(reinterpret_cast<const char*>(r.rowId), "CREATE TABLE [dbo].[T] ([a] int)");
    EXPECT_EQ(r.length, 32);
}

// The narrow texts of an event lie in buffers of the calling thread: an
// event read on another thread, of another handle, leaves them as they
// were.
TEST_F(BrowseTest, NarrowEventTextsAreTheCallingThreadsOwn) {
    const Image::ImageManifest m = Build(OneDdlTransaction());
    ASSERT_FALSE(HasFailure());
    auto open = [&](const char16_t* sql) {
        std::unique_ptr<CSorbex> h = Open(m, {0});
        if (!h) return h;
        auto analyzer = std::make_unique<OneEventAnalyzer>();
        analyzer->event.at = ToLsn(m.records[2].lsn);
        analyzer->event.sql = sql;
        h->SetDbEventAnalyzer(std::move(analyzer));
        h->ScanForDbEvents(1);
        h->GetFilter()->AddOpcode(LOP_INSERT_ROWS);
        const Walk w = WalkAll(*h, true, 2);
        EXPECT_TRUE(w.ok);
        return h;
    };
    std::unique_ptr<CSorbex> first = open(u"CREATE TABLE [dbo].[T]");
    std::unique_ptr<CSorbex> second = open(u"DROP TABLE [dbo].[U]");
    ASSERT_TRUE(first && second);
    LOGREC_HDR mine{};
    ASSERT_EQ(first->GetDbEvent(&mine, 0), 1) << SbxGetLastErrorMsg();
    ASSERT_STREQ(reinterpret_cast<const char*>(mine.body), "CREATE TABLE [dbo].[T]");
    std::string other;
    std::thread reader([&] {
        LOGREC_HDR theirs{};
        if (second->GetDbEvent(&theirs, 0) == 1) other = reinterpret_cast<const char*>(theirs.body);
    });
    reader.join();
    EXPECT_EQ(other, "DROP TABLE [dbo].[U]");
    EXPECT_STREQ(reinterpret_cast<const char*>(mine.body), "CREATE TABLE [dbo].[T]");
    EXPECT_STREQ(reinterpret_cast<const char*>(mine.rowId), "CREATE TABLE [dbo].[T] ([a] int)");
}

TEST_F(BrowseTest, ContextsKeepTheirOwnPositions) {
    const Image::ImageManifest m = Build(Workload(3));
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<CSorbex> h = Open(m, {0});
    ASSERT_TRUE(h);
    const Walk first = WalkAll(*h, true, 3);
    ASSERT_EQ(first.records.size(), 3u);
    EXPECT_EQ(h->SetContext(2), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Invalid context");
    EXPECT_EQ(h->GetContext(), 0);
    ASSERT_EQ(h->SetContext(1), 1);
    LOGREC_HDR r;
    int eof = 0;
    ASSERT_EQ(h->GetNextLogRecord(&r, 0, &eof), 1);
    EXPECT_TRUE(Same(r.lsn, first.records[0].lsn));
    ASSERT_EQ(h->SetContext(0), 1);
    ASSERT_EQ(h->GetNextLogRecord(&r, 0, &eof), 1);
    EXPECT_TRUE(Same(r.lsn, ToLsn(m.records[3].lsn)));
}

TEST_F(BrowseTest, ShortRowRecordsCarryNoLocator) {
    std::string s = "database Ledger\nvlf size=64KB count=4\ntime 2026-03-01T10:00:00\n";
    s += "begin a uid=2\ninsert a body=01020304\ninsert a body=" + Locator(7, 3, kTables[2], 5, 0) +
         "\ncommit a\nbackup log a.trn\n";
    const Image::ImageManifest m = Build(s);
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<CSorbex> h = Open(m, {0});
    ASSERT_TRUE(h);
    const Walk w = WalkAll(*h, true);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.records.size(), 4u);
    const uint8_t zero[24] = {0};
    ASSERT_LT(w.records[1].length, 48);
    EXPECT_EQ(std::memcmp(w.records[1].rowLocator, zero, 24), 0);
    EXPECT_EQ(w.records[1].indexName, nullptr);
    EXPECT_EQ(ByteIo::GetU32(w.records[2].rowLocator + kRowLocatorObjectIdOffset), kTables[2]);
    EXPECT_EQ(ByteIo::GetU16(w.records[2].rowLocator + kRowLocatorIndexIdOffset), 5);
    // Decoding: a row of an object no dictionary knows has no decoder, a
    // BEGIN_XACT no data.
    EXPECT_EQ(h->GetDecoding().DecodeData(w.records[2], 0), 1);
    int32_t eof = 0;
    const char16_t* name = nullptr;
    const char* value = nullptr;
    EXPECT_EQ(h->GetDecoding().GetNextColumnData(0, &name, &value, &eof), 1);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(h->GetDecoding().DecodeData(w.records[0], 0), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "This operation contains no data");
}

// A transaction's descriptor that only its session's id tells apart.
CTdesc DescriptorOf(uint32_t spid) {
    CTdesc d = EmptyTdesc();
    d.spid = spid;
    return d;
}

// The transaction table answers a repeated look-up from the descriptor found
// last; a removed descriptor is never handed out again, and ids one apart
// or apart only in their high part are separate transactions.
TEST(BrowseTransactions, TheDescriptorFoundLastGoesWithItsRemoval) {
    CTransDesc table;
    const XactId id{0x2a, 1};
    ASSERT_EQ(table.Insert(id, DescriptorOf(51)), 1);
    ASSERT_NE(table.Lookup(id), nullptr);
    EXPECT_EQ(table.Lookup(id)->spid, 51u);
    table.Remove(id);
    EXPECT_EQ(table.Lookup(id), nullptr);
    CTdesc out{};
    EXPECT_EQ(table.Find(id, &out), 0);
    ASSERT_EQ(table.Insert(id, DescriptorOf(52)), 1);
    ASSERT_NE(table.Lookup(id), nullptr);
    EXPECT_EQ(table.Lookup(id)->spid, 52u);
    table.Clear();
    EXPECT_EQ(table.Lookup(id), nullptr);

    // A thousand transactions in sequence and one of another high part.
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(table.Insert(XactId{100 + i, 1}, DescriptorOf(i)), 1);
    ASSERT_EQ(table.Insert(XactId{100, 2}, DescriptorOf(5000)), 1);
    EXPECT_EQ(table.Count(), 1001u);
    for (uint32_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(table.Find(XactId{100 + i, 1}, &out), 1) << i;
        EXPECT_EQ(out.spid, i);
    }
    ASSERT_EQ(table.Find(XactId{100, 2}, &out), 1);
    EXPECT_EQ(out.spid, 5000u);
    for (uint32_t i = 0; i < 1000; ++i) table.Remove(XactId{100 + i, 1});
    EXPECT_EQ(table.Count(), 1u);
    EXPECT_EQ(table.Lookup(XactId{100, 1}), nullptr);
    EXPECT_NE(table.Lookup(XactId{100, 2}), nullptr);
}

// An insert over an id the table holds copies over its descriptor in place;
// an id removed stays gone when other ids come and go, until it is inserted
// again, and the blocks and nodes of removed entries serve later ones.
TEST(BrowseTransactions, InsertsOverHeldAndRemovedIds) {
    CTransDesc table;
    const XactId a{7, 0}, b{8, 0}, c{9, 0};
    ASSERT_EQ(table.Insert(a, DescriptorOf(1)), 1);
    CTdesc* held = table.Lookup(a);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(table.Insert(a, DescriptorOf(2)), 1);
    EXPECT_EQ(table.Count(), 1u);
    EXPECT_EQ(table.Lookup(a), held);
    EXPECT_EQ(held->spid, 2u);

    table.Remove(a);
    EXPECT_EQ(table.Lookup(a), nullptr);
    ASSERT_EQ(table.Insert(b, DescriptorOf(3)), 1);
    EXPECT_EQ(table.Lookup(a), nullptr);
    table.Remove(b);
    ASSERT_EQ(table.Insert(c, DescriptorOf(4)), 1);
    EXPECT_EQ(table.Lookup(a), nullptr);
    EXPECT_EQ(table.Lookup(b), nullptr);
    ASSERT_NE(table.Lookup(c), nullptr);
    EXPECT_EQ(table.Lookup(c)->spid, 4u);
    ASSERT_EQ(table.Insert(a, DescriptorOf(5)), 1);
    ASSERT_NE(table.Lookup(a), nullptr);
    EXPECT_EQ(table.Lookup(a)->spid, 5u);
    EXPECT_EQ(table.Lookup(c)->spid, 4u);
    EXPECT_EQ(table.Count(), 2u);
    // Removing an id twice, or one never held, changes nothing else.
    table.Remove(a);
    table.Remove(a);
    table.Remove(b);
    EXPECT_EQ(table.Count(), 1u);
    EXPECT_EQ(table.Lookup(c)->spid, 4u);
}

// The table against a map of the same operations: ids in sequence, ids of
// both parts at random and ids that crowd into a few runs, inserted and
// removed in mixed order while the table grows past its first array and
// empties again. Every id held is found with its own descriptor, every id
// removed is gone, and the count and the array follow.
TEST(BrowseTransactions, TheTableAgreesWithAMapThroughGrowthAndRemovals) {
    struct Keys {
        const char* name;
        std::function<XactId(uint32_t)> id;
    };
    const std::vector<Keys> kinds = {
        {"sequence", [](uint32_t i) { return XactId{1000 + i, 3}; }},
        {"random", [](uint32_t i) {
             const uint64_t x = (i + 1) * 0xD1B54A32D192ED03ull;
             return XactId{static_cast<uint32_t>(x >> 7), static_cast<uint16_t>(x >> 45)};
         }},
        // Ids a multiple of 2^20 apart differ only above the bits a small
        // table's slot is taken from after the low part's.
        {"strided", [](uint32_t i) { return XactId{i << 20, static_cast<uint16_t>(i >> 12)}; }},
    };
    for (const Keys& kind : kinds) {
        SCOPED_TRACE(kind.name);
        CTransDesc table;
        std::map<std::pair<uint16_t, uint32_t>, uint32_t> model;
        auto check = [&](uint32_t upTo) {
            ASSERT_EQ(table.Count(), model.size());
            CTdesc out{};
            for (uint32_t i = 0; i < upTo; ++i) {
                const XactId id = kind.id(i);
                auto it = model.find({id.high, id.low});
                if (it == model.end()) {
                    ASSERT_EQ(table.Find(id, &out), 0) << i;
                    ASSERT_EQ(table.Lookup(id), nullptr) << i;
                } else {
                    ASSERT_EQ(table.Find(id, &out), 1) << i;
                    ASSERT_EQ(out.spid, it->second) << i;
                }
            }
        };
        constexpr uint32_t kIds = 6000;
        uint32_t step = 0;
        // Inserts every id, removing every third one again on the way.
        for (uint32_t i = 0; i < kIds; ++i) {
            const XactId id = kind.id(i);
            ASSERT_EQ(table.Insert(id, DescriptorOf(i)), 1);
            model[{id.high, id.low}] = i;
            if (i % 3 == 2) {
                const XactId gone = kind.id(i - 1);
                table.Remove(gone);
                model.erase({gone.high, gone.low});
            }
            if (++step % 1000 == 0) check(kIds);
        }
        EXPECT_GT(table.SlotCount(), 2 * CTransDesc::kInitialSlots);
        check(kIds);
        // Inserting over held ids keeps the count and takes the new values.
        for (uint32_t i = 0; i < kIds; i += 7) {
            const XactId id = kind.id(i);
            if (model.count({id.high, id.low}) == 0) continue;
            ASSERT_EQ(table.Insert(id, DescriptorOf(i + 100000)), 1);
            model[{id.high, id.low}] = i + 100000;
        }
        check(kIds);
        // Removes in an order unlike the inserts': from the middle out.
        for (uint32_t d = 0; d < kIds / 2; ++d) {
            for (const uint32_t i : {kIds / 2 + d, kIds / 2 - 1 - d}) {
                const XactId id = kind.id(i);
                table.Remove(id);
                model.erase({id.high, id.low});
            }
            if (d % 500 == 0) check(kIds);
        }
        check(kIds);
        EXPECT_EQ(table.Count(), 0u);
        // The grown array went with the last entry; a new one is of the
        // first size and serves as before.
        EXPECT_EQ(table.SlotCount(), 0u);
        ASSERT_EQ(table.Insert(kind.id(5), DescriptorOf(5)), 1);
        EXPECT_EQ(table.SlotCount(), CTransDesc::kInitialSlots);
        table.Remove(kind.id(5));
        EXPECT_EQ(table.SlotCount(), CTransDesc::kInitialSlots);
        EXPECT_EQ(table.Count(), 0u);
    }
}

TEST(BrowseRecord, NamesAreCutTo62Bytes) {
    struct Case {
        uint32_t bytes;
        size_t chars;
    };
    const Case cases[] = {{0, 0}, {2, 1}, {62, 31}, {63, 31}, {64, 31}, {100, 31}};
    uint8_t name[100];
    for (int i = 0; i < 100; i += 2) ByteIo::PutU16(name + i, static_cast<uint16_t>(u'A' + i / 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        char16_t out[64];
        std::memset(out, 0x55, sizeof(out));
        CopyXactName(name, c.bytes, out);
        for (size_t i = 0; i < 64; ++i) EXPECT_EQ(out[i], i < c.chars ? static_cast<char16_t>(u'A' + i) : 0) << i;
    }
}

// A row record names its object and index from the dictionary, and the
// user-tables filter reads the type letter it gives.
TEST(BrowseRecord, TheRecordNamesItsObjectFromTheDictionary) {
    CDBObject dictionary(u"/nonexistent/schema.cvs");
    ASSERT_EQ(dictionary.AddObject(u"dbo.Payroll", 0x4E000001), 1);
    struct Case {
        uint32_t object;
        uint8_t op;
        const char* name;
        uint8_t type;
        int userTable;
    };
    const Case cases[] = {{0x4E000001, LOP_INSERT_ROWS, "dbo.Payroll", 'U', 1},
                          {0x4E000001, LOP_MODIFY_ROW, "dbo.Payroll", 'U', 1},
                          {0x4E000001, LOP_DELTA_SYSIND, "dbo.Payroll", 'U', 1},
                          {0x4E000099, LOP_DELETE_ROWS, nullptr, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        std::vector<uint8_t> raw(56, 0);
        raw[14] = c.op;
        raw[15] = LCX_HEAP;
        ByteIo::PutU16(raw.data() + 2, static_cast<uint16_t>(raw.size()));
        ByteIo::PutU32(raw.data() + 32, c.object);
        ByteIo::PutU16(raw.data() + 46, 2);
        LOGREC_HDR r;
        BuildLogRecord(LSN{1, 2, 3}, raw.data(), &r, &dictionary);
        EXPECT_EQ(r.objectType, c.type);
        if (c.name == nullptr) {
            EXPECT_EQ(r.objectName, nullptr);
        } else {
            ASSERT_NE(r.objectName, nullptr);
            EXPECT_EQ(NameOf(r.objectName), c.name);
        }
        // An index the dictionary does not know: its id as text.
        ASSERT_NE(r.indexName, nullptr);
        EXPECT_EQ(NameOf(r.indexName), "2");
        CFilter f(&dictionary, nullptr);
        f.SetUserTablesOnly(1);
        int eof = 0;
        if (c.op != LOP_DELTA_SYSIND) {
            EXPECT_EQ(f.FilterRecord(r, &eof), c.userTable);
        }
    }
    // Without a dictionary nothing is named; the index is its id.
    std::vector<uint8_t> raw(56, 0);
    raw[14] = LOP_INSERT_ROWS;
    ByteIo::PutU16(raw.data() + 2, 56);
    ByteIo::PutU16(raw.data() + 46, 7);
    LOGREC_HDR r;
    BuildLogRecord(LSN{1, 2, 3}, raw.data(), &r, nullptr);
    EXPECT_EQ(r.objectName, nullptr);
    EXPECT_EQ(NameOf(r.indexName), "7");
}

TEST(BrowseRecord, OperationAndContextNames) {
    struct Case {
        bool opcode;
        uint32_t code;
        const char* name;
    };
    const Case cases[] = {{true, 2, "INSERT_ROWS"},       {true, 12, "UNDO_DELETE_SPLIT"}, {true, 129, "COMMIT_XACT"},
                          {true, 173, "CREATE_INDEX"},     {true, 200, "?? unknown (200)"}, {true, 0x180, "BEGIN_XACT"},
                          {false, 19, "MARK_AS_GHOST"},    {false, 23, "BOOT_PAGE_CKPT"},   {false, 24, "?? unknown (24)"}};
    for (const Case& c : cases) {
        char out[kOpNameBytes];
        if (c.opcode) {
            CSorbex::GetOpcodeName(c.code, out);
        } else {
            CSorbex::GetContextName(c.code, out);
        }
        EXPECT_STREQ(out, c.name);
    }
}

TEST(BrowseRecord, LsnAndTransactionTextsAgreeOnFourThreads) {
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    std::vector<const char*> buffers(4, nullptr);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &mismatches, &buffers] {
            for (uint32_t i = 0; i < 20000; ++i) {
                const LSN lsn{static_cast<uint32_t>(t), i, static_cast<uint16_t>(i & 0xFFFF)};
                const XactId id{i, static_cast<uint16_t>(t)};
                char want[64], wantId[32];
                std::snprintf(want, sizeof(want), "%08x:%08x:%04x", static_cast<unsigned>(t), i, i & 0xFFFF);
                std::snprintf(wantId, sizeof(wantId), "%04x:%08x", static_cast<unsigned>(t), i);
                const char* text = LsnToString(lsn);
                const char* idText = XactIdToString(id);
                buffers[t] = text;
                if (std::strcmp(text, want) != 0 || std::strcmp(idText, wantId) != 0) ++mismatches[t];
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
    EXPECT_EQ(std::set<const char*>(buffers.begin(), buffers.end()).size(), 4u);
}

// ---- The filter on its own --------------------------------------------------------

LOGREC_HDR Record(uint8_t op, uint8_t context, uint32_t object, int minute) {
    LOGREC_HDR r{};
    r.opcode = op;
    r.context = context;
    ByteIo::PutU32(r.rowLocator + kRowLocatorObjectIdOffset, object);
    if (minute >= 0) r.time = At(10 + minute / 60, minute % 60);
    return r;
}

// A raw row record whose first element is a row of the given status byte,
// with the public record over it.
struct RawRow {
    RawRow(uint8_t op, uint8_t context, uint8_t status, uint16_t rowLength = 16) : raw(56 + rowLength, 0) {
        ByteIo::PutU16(raw.data() + 54, rowLength);
        if (rowLength > 0) raw[56] = status;
        record = Record(op, context, 5, 1);
        record.body = raw.data() + 24;
        record.length = static_cast<uint16_t>(raw.size());
    }
    std::vector<uint8_t> raw;
    LOGREC_HDR record{};
};

// Only the data rows of inserts and deletes (primary, forwarded, ghost data)
// are user data; a forwarding stub, an index row, a BLOB fragment or a
// record without a whole row image is not. Modifies carry no row image.
TEST(BrowseFilter, UserDataOnlyTestsTheRowType) {
    struct Case {
        uint8_t op;
        uint8_t status;
        uint16_t rowLength;
        int accepted;
    };
    const Case cases[] = {
        {LOP_INSERT_ROWS, 0x10, 16, 1},  // primary
        {LOP_INSERT_ROWS, 0x12, 16, 1},  // forwarded
        {LOP_DELETE_ROWS, 0x1C, 16, 1},  // ghost data
        {LOP_INSERT_ROWS, 0x04, 9, 0},   // forwarding stub
        {LOP_DELETE_ROWS, 0x04, 9, 0},
        {LOP_INSERT_ROWS, 0x16, 16, 0},  // index row
        {LOP_INSERT_ROWS, 0x08, 16, 0},  // BLOB fragment
        {LOP_INSERT_ROWS, 0x40, 16, 0},  // no row type
        {LOP_INSERT_ROWS, 0x10, 0, 0},   // no row image
        {LOP_MODIFY_ROW, 0x04, 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.op) + " status " + std::to_string(c.status));
        CFilter f(nullptr, nullptr);
        f.SetUserDataOnly(1);
        RawRow row(c.op, LCX_HEAP, c.status, c.rowLength);
        int eof = 0;
        EXPECT_EQ(f.FilterRecord(row.record, &eof), c.accepted);
        // A row image that runs past its record is no row.
        row.record.length = static_cast<uint16_t>(row.record.length - 1);
        if (c.op != LOP_MODIFY_ROW && c.rowLength > 0) {
            EXPECT_EQ(f.FilterRecord(row.record, &eof), 0);
        }
    }
}

// The collection task's filter, user data of one table, answers a record as
// the same filter under a time limit that every record is within does: the
// one without a limit is tested inline, the other by the full test, and
// their misses agree as well.
TEST(BrowseFilter, OneTableUserDataAnswersAsUnderATimeLimit) {
    struct Case {
        uint8_t op;
        uint8_t context;
        uint8_t status;  // 0: no row image
        uint16_t rowLength;
        uint32_t table;
        int accepted;
    };
    const Case cases[] = {
        {LOP_INSERT_ROWS, LCX_HEAP, 0x10, 16, 7, 1},          // primary of the table
        {LOP_INSERT_ROWS, LCX_HEAP, 0x10, 16, 8, 0},          // of another table
        {LOP_INSERT_ROWS, LCX_HEAP, 0x04, 9, 7, 0},           // forwarding stub
        {LOP_DELETE_ROWS, LCX_MARK_AS_GHOST, 0x1C, 16, 7, 1}, // ghost data
        {LOP_DELETE_ROWS, LCX_CLUSTERED, 0x16, 16, 7, 0},     // index row
        {LOP_DELETE_ROWS, LCX_CLUSTERED, 0x16, 16, 8, 0},
        {LOP_INSERT_ROWS, LCX_HEAP, 0x10, 0, 7, 0},           // no row image
        {LOP_INSERT_ROWS, 3, 0x10, 16, 7, 0},                 // not a data page's row
        {LOP_MODIFY_ROW, LCX_HEAP, 0, 0, 7, 1},
        {LOP_MODIFY_ROW, LCX_HEAP, 0, 0, 8, 0},
        {LOP_COMMIT_XACT, 0, 0, 0, 8, 1},
        {LOP_BEGIN_XACT, 0, 0, 0, 7, 0},
        {LOP_INSERT_ROWS, LCX_HEAP, 0x12, 16, 7, 1},          // forwarded
    };
    CFilter inlineTest(nullptr, nullptr), fullTest(nullptr, nullptr);
    fullTest.SetTimeRange(At(10, 0), At(12, 0));
    for (CFilter* f : {&inlineTest, &fullTest}) {
        f->SetUserDataOnly(1);
        f->AddTableId(7);
    }
    // Twice through, so that each case meets both tables' answers held.
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(round) + ": op " + std::to_string(c.op) + " table " + std::to_string(c.table));
            RawRow row(c.op, c.context, c.status, c.rowLength);
            if (c.status == 0) row.record.body = nullptr;
            ByteIo::PutU32(row.record.rowLocator + kRowLocatorObjectIdOffset, c.table);
            int eof = 1;
            EXPECT_EQ(inlineTest.FilterRecord(row.record, &eof), c.accepted);
            EXPECT_EQ(eof, 0);
            eof = 1;
            EXPECT_EQ(fullTest.FilterRecord(row.record, &eof), c.accepted);
            EXPECT_EQ(eof, 0);
            EXPECT_EQ(inlineTest.GetMissCount(), fullTest.GetMissCount());
        }
    EXPECT_EQ(inlineTest.GetMissCount(), 0u);
}

TEST(BrowseFilter, UserDataTableAndTimeParts) {
    int eof = 0;
    {
        CFilter f(nullptr, nullptr);
        f.SetUserDataOnly(1);
        EXPECT_EQ(f.FilterRecord(Record(LOP_COMMIT_XACT, 0, 0, 1), &eof), 1);
        EXPECT_EQ(f.FilterRecord(Record(LOP_BEGIN_XACT, 0, 0, 1), &eof), 0);
        EXPECT_EQ(f.FilterRecord(Record(LOP_INSERT_ROWS, 3, 5, 1), &eof), 0);
        RawRow ghost(LOP_INSERT_ROWS, LCX_MARK_AS_GHOST, 0x10);
        EXPECT_EQ(f.FilterRecord(ghost.record, &eof), 1);
    }
    {
        CFilter f(nullptr, nullptr);
        f.AddTableId(7);
        EXPECT_EQ(f.FilterRecord(Record(LOP_DELETE_ROWS, 1, 8, 1), &eof), 0);
        EXPECT_EQ(f.FilterRecord(Record(LOP_DELETE_ROWS, 1, 7, 1), &eof), 1);
        EXPECT_EQ(f.FilterRecord(Record(LOP_BEGIN_CKPT, 0, 0, 1), &eof), 1);
        EXPECT_EQ(f.IsTableSelected(8), 0);
    }
    {
        CFilter f(nullptr, nullptr);
        f.AddOpcode(LOP_MODIFY_ROW);
        f.SetTimeRange(At(10, 30), SYSTEMTIME{});
        EXPECT_EQ(f.FilterRecord(Record(LOP_INSERT_ROWS, 1, 1, 40), &eof), 0);
        EXPECT_EQ(f.GetMissCount(), 1u);
        // Before the start: rejected, no miss.
        EXPECT_EQ(f.FilterRecord(Record(LOP_MODIFY_ROW, 1, 1, 10), &eof), 0);
        EXPECT_EQ(f.GetMissCount(), 1u);
        // No time: the time test passes.
        EXPECT_EQ(f.FilterRecord(Record(LOP_MODIFY_ROW, 1, 1, -1), &eof), 1);
        EXPECT_EQ(f.GetMissCount(), 0u);
    }
}

// The table part's answer for a row follows the tables added since the row
// before: a table added after its rows were rejected is kept from then on,
// in runs of one table's rows and in rows of tables taking turns.
TEST(BrowseFilter, ATableAddedDuringTheWalkKeepsItsNextRows) {
    int eof = 0;
    CFilter f(nullptr, nullptr);
    f.AddTableIfActive(8);  // no table part yet: nothing is added
    f.AddTableId(7);
    struct Step {
        uint32_t table;
        int accepted;
    };
    const Step before[] = {{8, 0}, {8, 0}, {7, 1}, {8, 0}, {9, 0}, {7, 1}, {7, 1}, {8, 0}};
    for (const Step& s : before) EXPECT_EQ(f.FilterRecord(Record(LOP_INSERT_ROWS, 1, s.table, 1), &eof), s.accepted) << s.table;
    f.AddTableIfActive(8);
    const Step after[] = {{8, 1}, {8, 1}, {9, 0}, {8, 1}, {7, 1}, {9, 0}};
    for (const Step& s : after) EXPECT_EQ(f.FilterRecord(Record(LOP_INSERT_ROWS, 1, s.table, 1), &eof), s.accepted) << s.table;
    f.AddTableId(9);
    EXPECT_EQ(f.FilterRecord(Record(LOP_INSERT_ROWS, 1, 9, 1), &eof), 1);
    // A filter with no part set keeps every record.
    CFilter open(nullptr, nullptr);
    for (const uint8_t op : {LOP_INSERT_ROWS, LOP_BEGIN_XACT, LOP_COMMIT_XACT, LOP_MODIFY_ROW})
        EXPECT_EQ(open.FilterRecord(Record(op, 1, 3, 1), &eof), 1) << static_cast<int>(op);
}

// A filter accepts every record until a part or a time limit is set; each
// one set after records passed takes effect from the next record on.
TEST(BrowseFilter, APartSetAfterAnOpenWalkTestsTheNextRecord) {
    struct Case {
        const char* name;
        std::function<void(CFilter&)> set;
    };
    const Case cases[] = {
        {"uid", [](CFilter& f) { f.AddUid(9); }},
        {"spid", [](CFilter& f) { f.AddSpid(77); }},
        {"opcode", [](CFilter& f) { f.AddOpcode(LOP_MODIFY_ROW); }},
        {"table", [](CFilter& f) { f.AddTableId(8); }},
        {"user data", [](CFilter& f) { f.SetUserDataOnly(1); }},
        {"user tables", [](CFilter& f) { f.SetUserTablesOnly(1); }},
        {"start time", [](CFilter& f) { f.SetTimeRange(At(10, 30), SYSTEMTIME{}); }},
        {"end time", [](CFilter& f) { f.SetTimeRange(SYSTEMTIME{}, At(10, 2)); }},
    };
    // A row of table 3, uid 0, spid 0 at 10:05, in no user table and with
    // no data row: every part above rejects it.
    const LOGREC_HDR row = Record(LOP_INSERT_ROWS, LCX_HEAP, 3, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFilter f(nullptr, nullptr);
        int eof = 1;
        EXPECT_EQ(f.FilterRecord(row, &eof), 1);
        EXPECT_EQ(eof, 0);
        c.set(f);
        EXPECT_EQ(f.FilterRecord(row, &eof), 0);
        EXPECT_EQ(eof, 0);
    }
    // The times of the records an open filter passed count for the search
    // depth of a part set later: the last of them is the last match.
    CFilter f(nullptr, nullptr);
    int eof = 0;
    ASSERT_EQ(f.FilterRecord(Record(LOP_BEGIN_XACT, 0, 0, 0), &eof), 1);
    ASSERT_EQ(f.FilterRecord(Record(LOP_INSERT_ROWS, 1, 1, -1), &eof), 1);
    f.AddOpcode(LOP_MODIFY_ROW);
    f.SetSearchDepth(60, 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(f.FilterRecord(Record(LOP_INSERT_ROWS, 1, 1, 5), &eof), 0);
        ASSERT_EQ(eof, 0) << i;
    }
    EXPECT_EQ(f.FilterRecord(Record(LOP_INSERT_ROWS, 1, 1, 5), &eof), 0);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(f.IsEndReached(), 1);
    // Without a part an ended filter keeps its end.
    EXPECT_EQ(f.FilterRecord(Record(LOP_MODIFY_ROW, 1, 1, 6), &eof), 0);
    EXPECT_EQ(eof, 1);
}

TEST(BrowseFilter, TheSearchDepthEndsTheBrowse) {
    CFilter f(nullptr, nullptr);
    f.AddOpcode(LOP_MODIFY_ROW);
    f.SetSearchDepth(60, 1000);
    int eof = 0;
    ASSERT_EQ(f.FilterRecord(Record(LOP_MODIFY_ROW, 1, 1, 0), &eof), 1);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(f.FilterRecord(Record(LOP_INSERT_ROWS, 1, 1, 5), &eof), 0);
        ASSERT_EQ(eof, 0) << i;
    }
    // The 1001st miss, but within 60 s of the last match: no end yet.
    f.FilterRecord(Record(LOP_INSERT_ROWS, 1, 1, 1) /* 10:01 */, &eof);
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(f.FilterRecord(Record(LOP_INSERT_ROWS, 1, 1, 5), &eof), 0);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(f.FilterRecord(Record(LOP_MODIFY_ROW, 1, 1, 6), &eof), 0);
    EXPECT_EQ(eof, 1);
}

TEST(BrowseFilter, LoginPartsKeepOneEntryPerNameAndFollowTheirSwitches) {
    CFilter f(nullptr, nullptr);
    f.AddLoginName(CFilter::kNtUser, u"Alice");
    f.AddLoginName(CFilter::kNtUser, u"ALICE");
    EXPECT_EQ(f.GetLoginPart(CFilter::kNtUser).names.size(), 1u);
    EXPECT_EQ(f.GetLoginPart(CFilter::kNtUser).active, 1);
    f.SetLoginPartActive(CFilter::kNtUser, 0);
    f.AddLoginName(CFilter::kNtUser, u"alice");
    EXPECT_EQ(f.GetLoginPart(CFilter::kNtUser).active, 0);
    f.AddLoginName(CFilter::kNtUser, u"bob");
    EXPECT_EQ(f.GetLoginPart(CFilter::kNtUser).active, 1);
    EXPECT_EQ(f.GetLoginPart(CFilter::kNtUser).names.size(), 2u);
    // In this product mode the login parts decide nothing.
    const std::string product = g_SorbexSettings.product;
    g_SorbexSettings.product = "VANTREL";
    int eof = 0;
    EXPECT_EQ(f.FilterRecord(Record(LOP_INSERT_ROWS, 1, 1, 1), &eof), 1);
    g_SorbexSettings.product = product;
}

TEST(BrowseFilter, TheIndexOfAThousandEntries) {
    CFilterIndex index;
    for (uint32_t i = 0; i < 1000; ++i) index.Add(LSN{9, 100 + 2 * i, static_cast<uint16_t>(i % 7)});
    ASSERT_EQ(index.Count(), 1000u);
    for (uint32_t i = 0; i < 1000; ++i) {
        index.SetCursor(-1);
        ASSERT_EQ(index.Find(LSN{9, 100 + 2 * i, static_cast<uint16_t>(i % 7)}), 1) << i;
        ASSERT_EQ(index.GetCursor(), i);
    }
    index.SetCursor(17);
    for (const LSN& absent : {LSN{9, 101, 0}, LSN{9, 99, 0}, LSN{9, 2200, 0}, LSN{9, 1100, 6}, LSN{8, 500, 0}}) {
        EXPECT_EQ(index.Find(absent), 0) << Text(absent);
        EXPECT_EQ(index.GetCursor(), 17);
    }
    // Forward from before the first entry, backward from past the last.
    index.SetCursor(-1);
    LSN lsn{};
    size_t n = 0;
    while (index.Next(&lsn)) ASSERT_TRUE(Same(lsn, index.At(n++)));
    EXPECT_EQ(n, 1000u);
    while (index.Prev(&lsn)) ASSERT_TRUE(Same(lsn, index.At(--n)));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(index.GetCursor(), -1);
    EXPECT_FALSE(index.Prev(&lsn));
}

TEST_F(BrowseTest, TheFilterIndexReplaysTheFilteredWalk) {
    const Image::ImageManifest m = Build(Workload(20));
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<CSorbex> h = Open(m, {0});
    ASSERT_TRUE(h);
    h->GetFilter()->AddOpcode(LOP_MODIFY_ROW);
    h->GetFilter()->AddOpcode(LOP_ABORT_XACT);
    const Walk plain = WalkAll(*h, true);
    ASSERT_TRUE(plain.ok);
    // The index fills from the current position.
    ASSERT_TRUE(h->GetCurrentVlog()->Rewind());
    ASSERT_EQ(h->CreateFilterIndex(), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(h->GetFilterIndex().Count(), plain.records.size());
    for (const bool forward : {true, false}) {
        const Walk indexed = WalkAll(*h, forward);
        ASSERT_TRUE(indexed.ok);
        ASSERT_EQ(indexed.records.size(), plain.records.size());
        for (size_t i = 0; i < plain.records.size(); ++i) {
            const size_t k = forward ? i : plain.records.size() - 1 - i;
            EXPECT_TRUE(Same(indexed.records[i].lsn, plain.records[k].lsn));
            EXPECT_EQ(indexed.records[i].uid, plain.records[k].uid);
        }
        if (forward) {
            h->GetFilterIndex().SetCursor(static_cast<int64_t>(plain.records.size()));
        }
    }
}

}  // namespace
