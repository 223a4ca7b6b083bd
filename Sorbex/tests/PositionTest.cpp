// Placing a browsing handle over images of the SQL Server stand-in's image
// builder: by time against the manifest's times, at the end, by percent
// with the filter index, by skipping; the transactions open at the last
// checkpoint; the tail of the online log; the backup files of a directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CSorbex.h"
#include "ImageBuilder.h"
#include "log/LogFormat.h"
#include "MemoryFileProxy.h"
#include "ServedDatabase.h"
#include "log/SorbexFrame.h"
#include "log/SqlDateTime.h"
#include "TimeUtil.h"
#include "records/browse.h"
#include "records/navigation.h"
#include "log/VlogDatabase.h"
#include "log/vlog.h"

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;

namespace {

// The manifest has its own LSN type. This copies it field by field into the library's LSN, which
// the positioning calls and CompareLsn take, so manifest positions serve as expected values.
LSN ToLsn(const Image::Lsn& l) { return LSN{l.seq, l.block, l.slot}; }
// Positions are compared as text throughout, so a failed expectation prints two readable LSNs.
std::string Text(const LSN& l) { return LsnToString(l); }

// The buffer holds the ticks in its first four bytes and the days in the next four, the layout
// that DateTimeToSystemTime is given here. Expected times therefore pass through the library's own
// conversion before they are handed back to it as positions.
SYSTEMTIME ToTime(const Image::SqlDateTime& t) {
    uint8_t bytes[8];
    ByteIo::PutU32(bytes, t.ticks);
    ByteIo::PutU32(bytes + 4, static_cast<uint32_t>(t.days));
    SYSTEMTIME out{};
    DateTimeToSystemTime(bytes, &out);
    return out;
}

// A time `ms` milliseconds after another, within the same day.
SYSTEMTIME After(SYSTEMTIME t, int ms) {
    // The sum is in milliseconds since midnight and the date fields are left alone, so it must
    // stay between 0 and 86,399,999. For 10:00:00.000 and ms = -60000 it is 36,000,000 - 60,000 =
    // 35,940,000, which splits into 0 ms, 0 s, 59 min and hour 9.
    int total = ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds + ms;
    t.wMilliseconds = static_cast<WORD>(total % 1000);
    total /= 1000;
    t.wSecond = static_cast<WORD>(total % 60);
    total /= 60;
    t.wMinute = static_cast<WORD>(total % 60);
    t.wHour = static_cast<WORD>(total / 60);
    return t;
}

// Gives a row body as hex text for the image script: a 24-byte header with 100 + n at offset 0, a
// 1 at offset 4 and the object at offset 8, the rest zero, then `extra` patterned bytes. The text
// is twice as long as the body, so extra = 300 gives 648 digits.
std::string Body(uint32_t object, int n, size_t extra) {
    std::string hex;
    uint8_t b[24] = {0};
    ByteIo::PutU32(b, 100 + static_cast<uint32_t>(n));
    ByteIo::PutU16(b + 4, 1);
    ByteIo::PutU32(b + 8, object);
    // Room for two hex digits and the terminating zero that snprintf writes.
    char h[3];
    for (uint8_t c : b) {
        std::snprintf(h, sizeof(h), "%02x", c);
        hex += h;
    }
    for (size_t i = 0; i < extra; ++i) {
        // The pattern depends on n, so the fillers of neighbouring rows differ. The mask keeps the
        // value to two digits, which is all the buffer takes: for i = 20 and n = 5 the sum 265
        // becomes 9 and prints as 09.
        std::snprintf(h, sizeof(h), "%02x", static_cast<unsigned>((i * 13 + static_cast<size_t>(n)) & 0xFF));
        hex += h;
    }
    return hex;
}

// Transactions over several VLFs, with a modify in every third and a
// checkpoint in every seventh.
std::string Workload(int count, const std::string& tail = "backup log a.trn\n") {
    // Transaction k writes k % 4 + 1 inserts. For k = 21 that is two, then a modify because 21 is
    // a multiple of 3, the commit, and a checkpoint because it is a multiple of 7. Every
    // transaction is committed before the next one begins.
    std::string s = "database Ledger\nvlf size=64KB count=12\ntime 2026-03-01T10:00:00\n";
    for (int k = 1; k <= count; ++k) {
        const std::string t = "t" + std::to_string(k);
        s += "begin " + t + " uid=" + std::to_string(1 + k % 3) + " spid=" + std::to_string(51 + k % 4) + "\n";
        // r is at most 3, so k * 8 + r is different for each insert of the workload; transaction
        // 21 uses 168 and 169.
        for (int r = 0; r <= k % 4; ++r) s += "insert " + t + " body=" + Body(0x4E000001, k * 8 + r, 300) + "\n";
        if (k % 3 == 0) s += "modify " + t + " body=" + Body(0x4E000002, k, 40) + "\n";
        s += "commit " + t + "\n";
        if (k % 7 == 0) s += "checkpoint\n";
    }
    // The default tail takes a log backup. Open and Backed read the first entry of the manifest's
    // backups with at(0), which throws if the script made none.
    return s + tail;
}

// The opcodes that the tests by time count as places a time can lead to. Callers also ask for the
// manifest's own timed flag, so a record of one of these kinds without a time is not expected as a
// target.
bool Timed(uint8_t op) {
    return op == LOP_BEGIN_XACT || op == LOP_COMMIT_XACT || op == LOP_BEGIN_CKPT || op == LOP_END_CKPT;
}

// Gives each test a directory of its own and builds images in it. A test describes a log as a
// script, gets the image and its manifest from Build, opens a handle on it with Open or
// OpenOnline, and checks the handle's answers against the manifest.
class PositionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep tests that run at the same time in separate
        // directories. The directory is removed before it is created, since a run that was cut
        // short can leave one behind under the same name.
        m_dir = fs::temp_directory_path() / ("position-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // The last error message lives outside the fixture. Emptying it keeps a text from an
        // earlier test out of this test's checks and failure output.
        SbxSetLastErrorMsg("");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // A function that returns a value cannot use ASSERT, so a failed build is only recorded and
    // the manifest is returned all the same. Callers therefore test HasFailure() before they use
    // it. A test that builds two images gives each its own `sub`, or the second would be written
    // over the first.
    Image::ImageManifest Build(const std::string& script, const std::string& sub = "img") {
        Image::BuildOptions options;
        options.outputDir = (m_dir / sub).string();
        Image::ImageManifest manifest;
        std::string err;
        EXPECT_TRUE(Image::BuildImage(script, options, manifest, err)) << err;
        return manifest;
    }

    // A handle browsing the image's first log backup.
    static std::unique_ptr<CSorbex> Open(const Image::ImageManifest& m) {
        // This string owns the characters that names[0] points to, so it has to stay alive across
        // AttachBackups; a pointer into a temporary would dangle.
        const std::u16string name = fs::path(m.backups.at(0).path).u16string();
        const char16_t* names[] = {name.c_str()};
        auto vlog = std::make_unique<CVlog>();
        if (!vlog->AttachBackups("Ledger", 1, names)) return nullptr;
        auto handle = std::make_unique<CSorbex>();
        // The handle takes over the log here, and the tests reach it afterwards through
        // GetCurrentVlog(). Null means that one of the two attaches failed, with the reason in the
        // last error message.
        if (!handle->AttachBrowsing(std::move(vlog))) return nullptr;
        return handle;
    }

    // Root of everything a test writes; TearDown removes it with all its contents.
    fs::path m_dir;
};

// The records of the backup, in log order.
std::vector<const Image::ManifestRecord*> Backed(const Image::ImageManifest& m) {
    // The backup's last LSN is an exclusive bound: a record at exactly that LSN is left out. The
    // pointers lead into m.records, so the manifest must outlive the result.
    std::vector<const Image::ManifestRecord*> out;
    for (const Image::ManifestRecord& r : m.records)
        if (Image::CompareLsn(r.lsn, m.backups.at(0).last) < 0) out.push_back(&r);
    return out;
}

// Reads one record and checks the call's status only. Reaching the end is a success with eof set,
// so callers look at eof before they trust the record. The check cannot stop the test from in
// here, which is why loops over Next also leave on HasFailure().
LOGREC_HDR Next(CSorbex& h, int force, int* eof) {
    LOGREC_HDR r;
    EXPECT_EQ(h.GetNextLogRecord(&r, force, eof), 1) << SbxGetLastErrorMsg();
    return r;
}

// The wanted position is the last timed record whose time is not later than the given one. Times
// at or before the log's first time lead to the first record of the log instead, whether or not
// that record carries a time.
TEST_F(PositionTest, ByTimeAtTheLastTimedRecordNotLaterThanTheTime) {
    const Image::ImageManifest m = Build(Workload(160));
    ASSERT_FALSE(HasFailure());
    const std::vector<const Image::ManifestRecord*> records = Backed(m);
    std::vector<const Image::ManifestRecord*> timed;
    for (const Image::ManifestRecord* r : records)
        if (Timed(r->op) && r->timed) timed.push_back(r);
    // 160 transactions have 320 begin and commit records between them, and the 22 checkpoints add
    // more.
    ASSERT_GT(timed.size(), 300u);
    std::unique_ptr<CSorbex> h = Open(m);
    ASSERT_TRUE(h) << SbxGetLastErrorMsg();
    // With more than three VLFs the search by time has to cross VLF borders and cannot succeed by
    // looking through a single one.
    ASSERT_GT(h->GetCurrentVlog()->GetVlfCount(), 3u);

    struct Case {
        std::string name;
        SYSTEMTIME time;
        LSN want;
    };
    std::vector<Case> cases;
    const SYSTEMTIME first = ToTime(timed.front()->time);
    cases.push_back({"before the log", After(first, -60000), ToLsn(records.front()->lsn)});
    // The wanted record is the log's first one and not timed.front(), because untimed records may
    // stand before the first timed one.
    cases.push_back({"the log's first time", first, ToLsn(records.front()->lsn)});
    cases.push_back({"after the log", After(ToTime(timed.back()->time), 60000), ToLsn(timed.back()->lsn)});
    // The second timed record, two from the inside and the last but one. Each has a timed record
    // after it, and the time 3 ms later must still fall short of that one for the same record to
    // remain the answer.
    for (size_t i : {size_t(1), timed.size() / 5, timed.size() / 2, timed.size() - 2}) {
        const SYSTEMTIME at = ToTime(timed[i]->time);
        cases.push_back({"at timed record " + std::to_string(i), at, ToLsn(timed[i]->lsn)});
        // Between this record's time and the next one's.
        cases.push_back({"just after timed record " + std::to_string(i), After(at, 3), ToLsn(timed[i]->lsn)});
    }
    // All cases share one handle, so each position is set from wherever the case before it ended,
    // both forward and backward in the log.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(h->SetLogTimePosition(c.time), 1) << SbxGetLastErrorMsg();
        int eof = 0;
        const LOGREC_HDR r = Next(*h, 1, &eof);
        ASSERT_EQ(eof, 0);
        EXPECT_EQ(Text(r.lsn), Text(c.want));
    }
}

TEST_F(PositionTest, AtTheEndBackwardGivesTheLastPassingRecordFirst) {
    const Image::ImageManifest m = Build(Workload(40));
    ASSERT_FALSE(HasFailure());
    const std::vector<const Image::ManifestRecord*> records = Backed(m);
    // The first round expects the backup's very last record. The second lets only modify rows
    // through; the last of those belongs to transaction 39, so the backward read has to pass over
    // that transaction's commit and the whole of transaction 40.
    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered ? "modify rows only" : "no filter");
        std::unique_ptr<CSorbex> h = Open(m);
        ASSERT_TRUE(h);
        const Image::ManifestRecord* last = records.back();
        if (filtered) {
            h->SetFilterState(0);
            h->GetFilter()->AddOpcode(LOP_MODIFY_ROW);
            for (const Image::ManifestRecord* r : records)
                if (r->op == LOP_MODIFY_ROW) last = r;
        }
        ASSERT_EQ(h->SetLogAtEnd(), 1) << SbxGetLastErrorMsg();
        // Direction 1 reads toward the start of the log and 0 toward its end. SetLogAtEnd leaves
        // the last passing record still to be read, so the first backward read gives that record
        // and not the one before it.
        h->SetBrowseDirection(1);
        int eof = 0;
        LOGREC_HDR r = Next(*h, 0, &eof);
        ASSERT_EQ(eof, 0);
        EXPECT_EQ(Text(r.lsn), Text(ToLsn(last->lsn)));
        // Forward from the end mark: that record, then the end.
        h->SetBrowseDirection(0);
        ASSERT_EQ(h->SetLogPosition(r.lsn), 1);
        r = Next(*h, 0, &eof);
        EXPECT_EQ(Text(r.lsn), Text(ToLsn(last->lsn)));
        // Going past the last passing record is no error: the call still returns 1, which Next
        // checks, and only eof tells.
        Next(*h, 0, &eof);
        EXPECT_EQ(eof, 1);
    }
}

// With a filter index a percentage is a share of the index entries, not of the log's bytes or
// records. The call moves the index cursor, and the following read gives the entry under it.
TEST_F(PositionTest, PercentFiftyWithTheIndexGoesToTheMiddleEntry) {
    const Image::ImageManifest m = Build(Workload(40));
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<CSorbex> h = Open(m);
    ASSERT_TRUE(h);
    h->SetFilterState(0);
    h->GetFilter()->AddOpcode(LOP_INSERT_ROWS);
    ASSERT_EQ(h->RewindLog(), 1);
    ASSERT_EQ(h->CreateFilterIndex(), 1) << SbxGetLastErrorMsg();
    const size_t count = h->GetFilterIndex().Count();
    // The 40 transactions write 10 * (2 + 3 + 4 + 1) = 100 inserts, so the index is long enough
    // for its middle to be well away from both ends.
    ASSERT_GT(count, 50u);
    ASSERT_EQ(h->SetLogRelativePos(50, 0, 0), 1) << SbxGetLastErrorMsg();
    // Integer division picks the entry: 100 entries give cursor 50, and 101 would give 50 as well.
    EXPECT_EQ(h->GetFilterIndex().GetCursor(), static_cast<int64_t>(count / 2));
    int eof = 0;
    const LOGREC_HDR r = Next(*h, 0, &eof);
    // The read returns the entry the cursor stands on, not the one after it.
    EXPECT_EQ(Text(r.lsn), Text(h->GetFilterIndex().At(count / 2)));
    // 0 and 100 are the rewind and the end.
    ASSERT_EQ(h->SetLogRelativePos(0, 50, 0), 1);
    EXPECT_EQ(Text(Next(*h, 0, &eof).lsn), Text(h->GetFilterIndex().At(0)));
    ASSERT_EQ(h->SetLogRelativePos(100, 0, 0), 1);
    // At 100 percent the cursor is on the last entry, count - 1, and not one past it.
    EXPECT_EQ(h->GetFilterIndex().GetCursor(), static_cast<int64_t>(count - 1));
}

// The passing records are first collected by a plain forward walk. A skip of -3 from entry k must
// then make entry k - 3 the next one read, with the browse direction still forward although the
// search itself went back.
TEST_F(PositionTest, SkippingBackThreeKeepsTheDirection) {
    const Image::ImageManifest m = Build(Workload(30));
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<CSorbex> h = Open(m);
    ASSERT_TRUE(h);
    h->SetFilterState(0);
    // Commits pass the filter itself: forward, the commit of a transaction
    // that returned records would pass anyway, backward it comes first.
    h->GetFilter()->AddOpcode(LOP_INSERT_ROWS);
    h->GetFilter()->AddOpcode(LOP_COMMIT_XACT);
    ASSERT_EQ(h->RewindLog(), 1);
    std::vector<LSN> passing;
    for (int eof = 0;;) {
        const LOGREC_HDR r = Next(*h, 0, &eof);
        // A failing read may leave eof at 0, so without the second test the loop would never end.
        if (eof || HasFailure()) break;
        passing.push_back(r.lsn);
    }
    ASSERT_GT(passing.size(), 20u);
    // For k = 3 the skip lands exactly on the first passing record, the furthest it can go back
    // without meeting the start of the log. The last index starts the skip at the other end.
    for (size_t k : {size_t(3), size_t(10), passing.size() - 1}) {
        SCOPED_TRACE(k);
        int eof = 0;
        ASSERT_EQ(h->SkipRecords(passing[k], -3, 0, &eof), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(eof, 0);
        EXPECT_EQ(h->GetBrowseDirection(), 0);
        EXPECT_EQ(Text(Next(*h, 0, &eof).lsn), Text(passing[k - 3]));
        // Count 0 changes nothing.
        const LSN at = h->GetCurrentVlog()->GetPosition();
        // The LSN given here is not the current position, so this also shows that a count of 0
        // makes the call ignore its start LSN.
        ASSERT_EQ(h->SkipRecords(passing[0], 0, 0, &eof), 1);
        EXPECT_EQ(Text(h->GetCurrentVlog()->GetPosition()), Text(at));
    }
    // Three forward from the first passing record.
    int eof = 0;
    // The start record itself is not counted: three forward from entry 0 makes entry 3 the next
    // one read.
    ASSERT_EQ(h->SkipRecords(passing[0], 3, 0, &eof), 1);
    EXPECT_EQ(Text(Next(*h, 0, &eof).lsn), Text(passing[3]));
}

// ---- Open transactions ------------------------------------------------------------

// The image's own files in memory: file 0 the data file, file 1 the log file.
struct ImageFileProxy : SorbexTesting::MemoryFileProxy {
    // m_valid is true only if both files were loaded. A test can call Load(1, path) again later to
    // put a longer log under an attached handle, which is how the tail tests let the log grow.
    ImageFileProxy(const std::string& data, const std::string& log) { m_valid = Load(0, data) && Load(1, log); }
};

// A handle over the image's online log file, attached as the online attach does.
std::unique_ptr<CSorbex> OpenOnline(IFileProxy& proxy) {
    // The log gets the proxy by address and the proxy stays the caller's. It has to outlive the
    // returned handle, so tests declare it first.
    auto vlog = std::make_unique<CVlog>(&proxy);
    vlog->AddOnlineFiles(1, {u"Ledger_log.ldf"});
    if (!vlog->ReadBootPage()) return nullptr;
    vlog->SetOnlineState(1, 0, 0);
    if (!vlog->ScanLogFiles(true)) return nullptr;
    vlog->ComputeLogicalOffsets();
    vlog->FindEndTime();
    // The range is worked out from the scanned VLFs and their logical offsets, so it comes after
    // both, and the range's times are read once it is known. A null result from any step leaves
    // its reason in the last error message.
    if (!vlog->DetermineRange()) return nullptr;
    vlog->ReadRangeTimes();
    auto handle = std::make_unique<CSorbex>();
    if (!handle->AttachBrowsing(std::move(vlog))) return nullptr;
    return handle;
}

// Transactions a and b stay open over the last checkpoint; c ends before it.
std::string OpenAtCheckpoint(const std::string& boot = "") {
    // At the first checkpoint only a is open; at the second, a and b are. Both commit after it, so
    // a reader that looked at the end of the log instead of at the last checkpoint would find
    // nothing open. The argument adds script lines at the end, such as a boot setting or a log
    // backup.
    std::string s = "database Ledger\nvlf size=64KB count=4\ntime 2026-03-01T10:00:00\n";
    s += "begin a uid=2\ninsert a body=" + Body(0x4E000001, 1, 20) + "\n";
    s += "begin c uid=3\ninsert c body=" + Body(0x4E000001, 2, 20) + "\ncommit c\ncheckpoint\n";
    s += "begin b uid=4\ninsert b body=" + Body(0x4E000002, 3, 20) + "\ninsert a body=" + Body(0x4E000001, 4, 20) + "\n";
    s += "checkpoint\ninsert b body=" + Body(0x4E000002, 5, 20) + "\ncommit b\ninsert a body=" +
         Body(0x4E000001, 6, 20) + "\ncommit a\n";
    return s + boot;
}

TEST_F(PositionTest, TheOpenTransactionsOfTheLastCheckpointAreTheManifests) {
    const Image::ImageManifest m = Build(OpenAtCheckpoint());
    ASSERT_FALSE(HasFailure());
    // Both checkpoints may have such a record. Only one past the last checkpoint's LSN belongs to
    // that checkpoint, so the first checkpoint's list, without b, cannot be picked.
    const Image::ManifestRecord* xactCkpt = nullptr;
    for (const Image::ManifestRecord& r : m.records)
        if (r.op == LOP_XACT_CKPT && Image::CompareLsn(r.lsn, m.lastCheckpointLsn) > 0) xactCkpt = &r;
    ASSERT_TRUE(xactCkpt);
    ASSERT_EQ(xactCkpt->open.size(), 2u);
    ImageFileProxy proxy(m.dataPath, m.logPath);
    std::unique_ptr<CSorbex> h = OpenOnline(proxy);
    ASSERT_TRUE(h) << SbxGetLastErrorMsg();

    // Starts at a value that is no count, so a call that returned 1 without setting it would be
    // noticed.
    int32_t count = -1;
    ASSERT_EQ(h->GetOpenTransCount(&count), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(count, 2);
    for (int32_t i = 0; i < count; ++i) {
        // The handle numbers its open transactions from 0 in the order of the manifest's entries,
        // and ListOpenTran(i) selects the one that GetNextOpenRecord then walks.
        const Image::OpenTransaction& want = xactCkpt->open[static_cast<size_t>(i)];
        ASSERT_EQ(h->ListOpenTran(i), 1) << SbxGetLastErrorMsg();
        std::vector<LSN> got;
        for (int eof = 0;;) {
            LOGREC_HDR r;
            // Fills the record with a pattern before each call. The later check that reserved0 is
            // 0 can then hold only if the call itself wrote that field.
            std::memset(&r, 0x5A, sizeof(r));
            ASSERT_EQ(h->GetNextOpenRecord(&r, &eof), 1) << SbxGetLastErrorMsg();
            if (eof) break;
            const uint32_t low = r.xactId.low;
            const uint16_t high = r.xactId.high;
            EXPECT_EQ(low, want.xact.low);
            EXPECT_EQ(high, want.xact.high);
            // The record was zeroed before it was filled.
            EXPECT_EQ(r.reserved0, 0u);
            EXPECT_EQ(r.isUserRow, IsUserRow(r.opcode, r.context) ? 1u : 0u);
            got.push_back(r.lsn);
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(Text(got.front()), Text(ToLsn(want.first)));
        // The transaction's records from its first LSN, until a record of
        // another transaction at or past the entry's last LSN.
        size_t expected = 0;
        // Records of other transactions below want.last are stepped over, such as those of c,
        // which lie between two inserts of a. From want.last on, the first foreign record ends the
        // count, so it can be smaller than the number of records the transaction has in the whole
        // log.
        for (const Image::ManifestRecord& r : m.records) {
            if (Image::CompareLsn(r.lsn, want.first) < 0) continue;
            if (r.xact == want.xact) {
                ++expected;
            } else if (Image::CompareLsn(r.lsn, want.last) >= 0) {
                break;
            }
        }
        EXPECT_GE(expected, 2u);
        EXPECT_EQ(got.size(), expected);
    }
    // Valid numbers run from 0 to count - 1. The number just past them and a negative one are both
    // refused with 0.
    EXPECT_EQ(h->ListOpenTran(count), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "No such transaction number");
    EXPECT_EQ(h->ListOpenTran(-1), 0);
}

// The first image serves only to learn the LSN of a BEGIN_XACT record. The second is built from
// the same script plus a boot line that names this LSN as the last checkpoint, so the records must
// sit at the same LSNs in both images.
TEST_F(PositionTest, ACheckpointLsnThatIsNoBeginCkptIsRefused) {
    const Image::ImageManifest first = Build(OpenAtCheckpoint(), "first");
    ASSERT_FALSE(HasFailure());
    const Image::ManifestRecord* begin = nullptr;
    for (const Image::ManifestRecord& r : first.records)
        if (r.op == LOP_BEGIN_XACT) begin = &r;
    ASSERT_TRUE(begin);
    char lsn[40];
    // The script takes the LSN as three hexadecimal numbers separated by colons.
    std::snprintf(lsn, sizeof(lsn), "%x:%x:%x", begin->lsn.seq, begin->lsn.block, begin->lsn.slot);
    const Image::ImageManifest m = Build(OpenAtCheckpoint(std::string("boot lastckpt=") + lsn + "\n"));
    ASSERT_FALSE(HasFailure());
    ImageFileProxy proxy(m.dataPath, m.logPath);
    std::unique_ptr<CSorbex> h = OpenOnline(proxy);
    ASSERT_TRUE(h) << SbxGetLastErrorMsg();
    int32_t count = -1;
    EXPECT_EQ(h->GetOpenTransCount(&count), 0);
    // The failed call resets the count to 0, so a caller that misses the status does not go on
    // with a stale number.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "ckpt lsn does not point to LOP_BEGIN_CKPT");
}

// An XACT_CKPT record of `length` bytes whose count names `count` entries.
std::vector<uint8_t> XactCkpt(uint16_t count, uint32_t length) {
    std::vector<uint8_t> r(length, 0);
    ByteIo::PutU16(r.data() + kLogRecordLengthOffset, static_cast<uint16_t>(length));
    r[kLogRecordOpcodeOffset] = LOP_XACT_CKPT;
    // A record of 25 bytes ends before the two bytes of the count do, so the count is left out
    // there; writing it would run past the vector.
    if (length >= kXactCkptCountOffset + 2) ByteIo::PutU16(r.data() + kXactCkptCountOffset, count);
    // Fills as many entries as the length holds, whatever the count says. At 32 + 3 * 56 = 200
    // bytes that is three, at 199 bytes two. With a count of 2 in 200 bytes, a third well-formed
    // entry follows that the reader must not list.
    for (uint32_t i = 0; kXactCkptEntriesOffset + (i + 1) * kXactCkptEntrySize <= length; ++i) {
        uint8_t* e = r.data() + kXactCkptEntriesOffset + i * kXactCkptEntrySize;
        ByteIo::PutU32(e, 1000 + i);
        ByteIo::PutLsn(e + kXactCkptEntryFirstLsnOffset, LSN{7, 20 + i, 1});
        ByteIo::PutLsn(e + kXactCkptEntryLastLsnOffset, LSN{7, 40 + i, 2});
    }
    return r;
}

// A count of 3 needs 32 + 3 * 56 = 200 bytes. At 200 all three entries are appended; at 199 the
// record is refused and nothing is appended, not even the two entries that are whole. A count of
// 0xFFFF would need 3,669,992 bytes, far more than the 88 that are there.
TEST(OpenTransactionList, TheEntryCountIsBoundByTheRecordLength) {
    struct Case {
        const char* name;
        uint16_t count;
        uint32_t length;
        bool ok;
        size_t entries;
    };
    const Case cases[] = {
        {"no entries", 0, 32, true, 0},
        {"three entries that fit", 3, 32 + 3 * 56, true, 3},
        {"entries and slack", 2, 32 + 3 * 56, true, 2},
        {"one byte short of the last entry", 3, 32 + 3 * 56 - 1, false, 0},
        {"a count far past the record", 0xFFFF, 32 + 56, false, 0},
        {"no room for the count", 1, 25, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> record = XactCkpt(c.count, c.length);
        // A fresh list for each case, because the function appends to what it is given.
        std::vector<OPEN_XACT> list;
        SbxSetLastErrorMsg("");
        EXPECT_EQ(AppendXactCkptEntries(record.data(), LSN{7, 9, 3}, &list), c.ok ? 1 : 0);
        ASSERT_EQ(list.size(), c.entries);
        if (!c.ok) {
            // The message has to name the refused record, here LSN 7, 9, 3, written with eight,
            // eight and four hex digits.
            EXPECT_NE(SbxGetLastErrorMsg().find("00000007:00000009:0003"), std::string::npos);
        }
        for (size_t i = 0; i < list.size(); ++i) {
            const uint32_t low = list[i].xactId.low;
            EXPECT_EQ(low, 1000 + i);
            EXPECT_EQ(Text(list[i].firstLsn), Text(LSN{7, static_cast<uint32_t>(20 + i), 1}));
            EXPECT_EQ(Text(list[i].lastLsn), Text(LSN{7, static_cast<uint32_t>(40 + i), 2}));
        }
    }
}

// ---- Single-transaction navigation ---------------------------------------------------

TEST_F(PositionTest, OneTransactionAtATime) {
    // Transaction a has five records: its begin, three inserts and the commit. Records of c, of b
    // and of checkpoints lie between them, so every step along a has to pass over foreign records.
    const Image::ImageManifest m = Build(OpenAtCheckpoint("backup log a.trn\n"));
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<CSorbex> h = Open(m);
    ASSERT_TRUE(h) << SbxGetLastErrorMsg();
    // Transaction a: its records in the manifest.
    std::vector<LSN> ofA;
    // A low part of 0 stands for "not found yet", so the loop below keeps the first BEGIN_XACT,
    // which the script gives to a, and ignores those of c and b.
    Image::XactId a{};
    for (const Image::ManifestRecord& r : m.records)
        if (r.op == LOP_BEGIN_XACT && a.low == 0) a = r.xact;
    for (const Image::ManifestRecord& r : m.records)
        if (r.xact == a) ofA.push_back(ToLsn(r.lsn));
    ASSERT_GE(ofA.size(), 5u);
    // A record of a in the middle, read by browsing.
    ASSERT_EQ(h->SetLogPosition(ofA[2]), 1);
    int eof = 0;
    // Index 2 is the second insert of a. The calls below take this whole record, and not just an
    // LSN, as their starting point.
    const LOGREC_HDR middle = Next(*h, 1, &eof);
    ASSERT_EQ(Text(middle.lsn), Text(ofA[2]));

    // Starting from a record in the middle, the listing still begins at the transaction's first
    // record, as the comparison with all of ofA shows.
    ASSERT_EQ(h->ListTrans(&middle, &eof), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(eof, 0);
    EXPECT_EQ(h->IsSingleTransMode(), 1);
    std::vector<LSN> walked;
    for (;;) {
        const LOGREC_HDR r = Next(*h, 0, &eof);
        if (eof || HasFailure()) break;
        // Entries marked eventOnly are left out of the comparison, since only log records are
        // matched with the manifest's list.
        if (r.eventOnly) continue;
        walked.push_back(r.lsn);
    }
    ASSERT_EQ(walked.size(), ofA.size());
    for (size_t i = 0; i < walked.size(); ++i) EXPECT_EQ(Text(walked[i]), Text(ofA[i]));
    // Single-transaction mode lasts until it is ended, so it is left before the handle browses the
    // whole log again below.
    h->EndSingleTransMode();
    EXPECT_EQ(h->IsSingleTransMode(), 0);

    // The next and the previous operation of a from its middle record.
    ASSERT_EQ(h->SetNextOp(&middle, 1, &eof), 1);
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(Text(Next(*h, 1, &eof).lsn), Text(ofA[3]));
    ASSERT_EQ(h->SetPrevOp(&middle, 1, &eof), 1);
    // SetPrevOp goes back in the log to find its record but leaves the browse direction forward,
    // so the read that follows returns that record.
    EXPECT_EQ(h->GetBrowseDirection(), 0);
    EXPECT_EQ(Text(Next(*h, 1, &eof).lsn), Text(ofA[1]));
    // The end of a: the next operation of its COMMIT_XACT is the end.
    ASSERT_EQ(h->SetEndOfTrans(&middle, &eof), 1);
    const LOGREC_HDR commit = Next(*h, 1, &eof);
    EXPECT_EQ(Text(commit.lsn), Text(ofA.back()));
    ASSERT_EQ(commit.opcode, LOP_COMMIT_XACT);
    ASSERT_EQ(h->SetNextOp(&commit, 1, &eof), 1);
    // Having no next operation is a success with eof set, not a failure.
    EXPECT_EQ(eof, 1);
    // Its start.
    ASSERT_EQ(h->SetStartOfTrans(&commit, &eof), 1);
    EXPECT_EQ(Text(Next(*h, 1, &eof).lsn), Text(ofA.front()));
    // The next transaction after a's BEGIN_XACT is the first record of another.
    ASSERT_EQ(h->SetLogPosition(ofA.front()), 1);
    const LOGREC_HDR begin = Next(*h, 1, &eof);
    ASSERT_EQ(h->SkipToNextTrans(&begin, 1, &eof), 1);
    const LOGREC_HDR other = Next(*h, 1, &eof);
    // Identity takes both halves of the transaction id; two transactions may share one half.
    EXPECT_FALSE(other.xactId.low == begin.xactId.low && other.xactId.high == begin.xactId.high);
    EXPECT_GT(CompareLsn(other.lsn, begin.lsn), 0);
}

// ---- The tail of the online log ----------------------------------------------------

TEST_F(PositionTest, TheTailReadsRecordsAddedToTheServedLogAfterAnEnd) {
    // Both images come from the same script, and the grown one only adds transaction z at the end.
    // Its log thus begins with the same records as the small one, so swapping it in looks to the
    // handle like a server that went on writing.
    const std::string script = OpenAtCheckpoint();
    const Image::ImageManifest small = Build(script, "small");
    const Image::ImageManifest grown =
        Build(script + "begin z uid=9\ninsert z body=" + Body(0x4E000003, 9, 20) + "\ncommit z\n", "grown");
    ASSERT_FALSE(HasFailure());
    ImageFileProxy proxy(small.dataPath, small.logPath);
    std::unique_ptr<CSorbex> h = OpenOnline(proxy);
    ASSERT_TRUE(h) << SbxGetLastErrorMsg();
    const Image::ManifestRecord& lastSmall = small.records.back();
    // A start mark at the first record, which the tail keeps.
    LOGREC_HDR r;
    int eof = 0;
    ASSERT_EQ(h->RewindLog(), 1);
    ASSERT_EQ(h->GetNextLogRecord(&r, 0, &eof), 1);
    ASSERT_EQ(h->IsStartMarkSet(), 1);
    // The first read after the rewind sets the start mark. It is kept here so that the tail reads,
    // which meet the end of the log and read again, can be shown not to move or clear it.
    const LSN mark = h->GetStartMarkLsn();
    ASSERT_EQ(h->SetLogPosition(ToLsn(lastSmall.lsn)), 1);
    ASSERT_EQ(h->GetTailLogRecord(&r, 1, &eof), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(eof, 0);
    // The first tail read returns the record at the position itself; only the second one goes past
    // it and finds the end.
    EXPECT_EQ(Text(r.lsn), Text(ToLsn(lastSmall.lsn)));
    EXPECT_EQ(Text(h->GetTailLsn()), Text(ToLsn(lastSmall.lsn)));
    // Nothing new: the end, and the marks stay.
    ASSERT_EQ(h->GetTailLogRecord(&r, 1, &eof), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(h->IsStartMarkSet(), 1);
    EXPECT_EQ(Text(h->GetStartMarkLsn()), Text(mark));
    EXPECT_EQ(Text(h->GetTailLsn()), Text(ToLsn(lastSmall.lsn)));
    // The server writes on: the records come after the end.
    ASSERT_TRUE(proxy.Load(1, grown.logPath));
    std::vector<LSN> tail;
    // Transaction z adds three records, its begin, insert and commit, and the read after them
    // reports the end. The bound of 10 keeps a tail that never ends from hanging the test.
    for (int n = 0; n < 10; ++n) {
        ASSERT_EQ(h->GetTailLogRecord(&r, 1, &eof), 1) << SbxGetLastErrorMsg();
        if (eof) break;
        tail.push_back(r.lsn);
    }
    std::vector<LSN> want;
    // Everything in the grown log past the small log's last record is wanted, in order and without
    // repeats.
    for (const Image::ManifestRecord& g : grown.records)
        if (Image::CompareLsn(g.lsn, lastSmall.lsn) > 0) want.push_back(ToLsn(g.lsn));
    ASSERT_EQ(tail.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Text(tail[i]), Text(want[i]));
}

// ---- The backup files of a directory -----------------------------------------------

TEST_F(PositionTest, BackupFilesOfADirectoryAreKnownByTheirNames) {
    // Three plain files with the .trn extension are wanted. The directory sub.trn, the file with
    // another extension and the hidden file, all in the same place, must be left out.
    const Image::ImageManifest m = Build(Workload(3));
    ASSERT_FALSE(HasFailure());
    const fs::path dir = m_dir / "backups";
    fs::create_directories(dir / "sub.trn");
    // Tape-format files under names that sort before and after "." would.
    for (const char* name : {"!first.trn", "a.trn", "zz.trn"}) fs::copy_file(m.backups.at(0).path, dir / name);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the listing.
    std::ofstream(dir / "notes.txt") << "not a backup";
    fs::copy_file(m.backups.at(0).path, dir / ".hidden.trn");
    std::vector<std::string> files;
    ASSERT_EQ(ListBackupFiles(dir.string().c_str(), &files), 1) << SbxGetLastErrorMsg();
    const std::vector<std::string> want = {(dir / "!first.trn").string(), (dir / "a.trn").string(),
                                           (dir / "zz.trn").string()};
    // The vectors are compared in order, so the result has to be sorted by name and to hold full
    // paths, not bare file names.
    EXPECT_EQ(files, want);
    EXPECT_EQ(ListBackupFiles((m_dir / "missing").string().c_str(), &files), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Invalid directory name specified.");
}

}  // namespace

namespace {

// ---- The auditing path's read ------------------------------------------------------

TEST_F(PositionTest, TheAuditingReadPassesOverHousekeepingTransactions) {
    std::string s = "database Ledger\nvlf size=64KB count=4\ntime 2026-03-01T10:00:00\n";
    // The server's housekeeping runs on its own sessions (spids below 51);
    // a user may give a transaction any of these names.
    const char* names[] = {"SplitNext", "indexdefrag", "Corvane_purge", "corvane_kept", "payroll", "SplitNext"};
    const int spids[] = {3, 7, 51, 52, 53, 54};
    // Pairs each name with the spid of the same index. SplitNext comes twice, on spid 3 and on
    // spid 54, and only the second may be returned; this shows that the name alone does not
    // decide.
    for (int k = 0; k < 6; ++k) {
        const std::string t = "t" + std::to_string(k);
        s += "begin " + t + " name=" + names[k] + " spid=" + std::to_string(spids[k]) + "\ninsert " + t +
             " body=" + Body(0x4E000001, k, 20) + "\ncommit " + t + "\n";
    }
    const Image::ImageManifest m = Build(s + "backup log a.trn\n");
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<CSorbex> h = Open(m);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->RewindLog(), 1);
    std::vector<std::string> seen;
    for (int eof = 0;;) {
        LOGREC_HDR r;
        int status = -1;
        ASSERT_EQ(AuditGetNextLogRecord(*h, &r, 1, &eof, &status), 1) << SbxGetLastErrorMsg();
        if (eof) break;
        // Without base-row collection no record is applied to a base-row table.
        EXPECT_EQ(status, 1);
        std::string name;
        // The name field holds up to 64 characters and need not end in a zero when it is full, so
        // both limits are tested. The names of this script are plain ASCII, so narrowing each
        // character loses nothing.
        for (int i = 0; i < 64 && r.xactName[i] != 0; ++i) name += static_cast<char>(r.xactName[i]);
        // Records without a name are passed over and repeats in a row are folded, so each
        // transaction shows up once, in log order.
        if (!name.empty() && (seen.empty() || seen.back() != name)) seen.push_back(name);
    }
    // The server's own names in any case go on the server's sessions only;
    // a name is no proof of a probe of the handle's own.
    EXPECT_EQ(seen, (std::vector<std::string>{"Corvane_purge", "corvane_kept", "payroll", "SplitNext"}));
}

}  // namespace

namespace {

// The server's side of a virtual log, answered from a table: the VLFs
// that "dbcc loginfo" lists.
struct ListedVlfs : IVlogDatabase {
    // What the server lists. A test changes the rows while the handle is attached, to let the
    // server begin a VLF.
    std::vector<LOGINFO_ROW> rows;
    // Counts the listings asked for, so that a test can tell when the reader turned to the server
    // and how often.
    int listings = 0;
    int ReadTruncLogOnChkpt(const std::string&, int* on) override {
        *on = 0;
        return 1;
    }
    int ReadLogFiles(const std::string&, std::vector<std::pair<uint16_t, std::u16string>>*) override { return 1; }
    int ReadLogInfo(const std::string&, std::vector<LOGINFO_ROW>* out) override {
        ++listings;
        *out = rows;
        return 1;
    }
    void Checkpoint(const std::string&) override {}
};

TEST_F(PositionTest, TheTailReadsOnIntoAVlfTheServerBeganAfterTheScan) {
    const std::string script = "database Ledger\nvlf size=64KB count=2\ntime 2026-03-01T10:00:00\n"
                               "begin a uid=2\ninsert a body=" + Body(0x4E000001, 1, 20) + "\ncommit a\n";
    const Image::ImageManifest small = Build(script, "small");
    // The bulk runs to 80 KB, more than the 64 KB of one VLF, so the log goes on into the second.
    // The checks below make sure of that, or the test would pass without crossing a border.
    const Image::ImageManifest grown = Build(script + "bulk until=80KB rows=4 bodysize=200 object=1310720001\n", "grown");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(small.vlfs.size(), 2u);
    ASSERT_EQ(small.vlfs[1].seq, 0u) << "the second VLF is not used yet";
    ASSERT_NE(grown.vlfs[1].seq, 0u) << "the bulk reaches the second VLF";
    ImageFileProxy proxy(small.dataPath, small.logPath);
    std::unique_ptr<CSorbex> h = OpenOnline(proxy);
    ASSERT_TRUE(h) << SbxGetLastErrorMsg();
    CVlog* vlog = h->GetCurrentVlog();
    // The image has two VLFs, but the attached log counts only the one in use.
    ASSERT_EQ(vlog->GetVlfCount(), 1u);
    ListedVlfs server;
    vlog->SetDatabase(&server);
    // A sequence number of 0 marks a VLF not used yet. It is left out, so the server's first
    // listing tells the handle nothing new.
    for (const Image::ManifestVlf& v : small.vlfs)
        if (v.seq != 0) server.rows.push_back({vlog->GetLogFile(0)->fileId, v.size, v.fileOffset, v.seq, v.parity});

    ASSERT_EQ(h->SetLogPosition(ToLsn(small.records.back().lsn)), 1);
    LOGREC_HDR r;
    int eof = 0;
    ASSERT_EQ(h->GetTailLogRecord(&r, 1, &eof), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(eof, 0);
    // Nothing new and no new VLF listed: the end.
    ASSERT_EQ(h->GetTailLogRecord(&r, 1, &eof), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(eof, 1);
    // One listing over both reads: having met the end of what it knows, the tail asks the server
    // once and, with no new VLF in the answer, reports the end.
    EXPECT_EQ(server.listings, 1);
    EXPECT_EQ(vlog->GetVlfCount(), 1u);

    // The server writes on, into a new VLF that it lists.
    ASSERT_TRUE(proxy.Load(1, grown.logPath));
    server.rows.clear();
    for (const Image::ManifestVlf& v : grown.vlfs)
        server.rows.push_back({vlog->GetLogFile(0)->fileId, v.size, v.fileOffset, v.seq, v.parity});
    std::vector<LSN> tail;
    // An end may come before the new VLF has been taken in, so a single one does not stop the
    // loop. It goes on until three ends were seen, and 5000 reads at most keep it finite.
    int ends = 0;
    for (int n = 0; n < 5000 && ends < 3; ++n) {
        ASSERT_EQ(h->GetTailLogRecord(&r, 1, &eof), 1) << SbxGetLastErrorMsg();
        if (eof) {
            ++ends;
            continue;
        }
        tail.push_back(r.lsn);
    }
    EXPECT_EQ(vlog->GetVlfCount(), 2u);
    std::vector<LSN> want;
    for (const Image::ManifestRecord& g : grown.records)
        if (Image::CompareLsn(g.lsn, small.records.back().lsn) > 0) want.push_back(ToLsn(g.lsn));
    ASSERT_EQ(tail.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Text(tail[i]), Text(want[i]));
    const uint32_t lastSeq = want.back().vlfNum;
    // Confirms that the last wanted record lies in a later VLF than the small log's last one, so
    // the matching tail really crossed the border.
    EXPECT_GT(lastSeq, small.records.back().lsn.seq);
}

// Positioning at a record of a VLF that the server began after the attach
// loads the server's listing of the online log and reaches it.
TEST_F(PositionTest, PositioningReachesAVlfTheServerBeganAfterTheAttach) {
    const std::string script = "database Ledger\nvlf size=64KB count=2\ntime 2026-03-01T10:00:00\n"
                               "begin a uid=2\ninsert a body=" + Body(0x4E000001, 1, 20) + "\ncommit a\n";
    const Image::ImageManifest small = Build(script, "small");
    const Image::ImageManifest grown = Build(script + "bulk until=80KB rows=4 bodysize=200 object=1310720001\n", "grown");
    ASSERT_FALSE(HasFailure());
    ImageFileProxy proxy(small.dataPath, small.logPath);
    std::unique_ptr<CSorbex> h = OpenOnline(proxy);
    ASSERT_TRUE(h) << SbxGetLastErrorMsg();
    CVlog* vlog = h->GetCurrentVlog();
    ASSERT_EQ(vlog->GetVlfCount(), 1u);
    ListedVlfs server;
    vlog->SetDatabase(&server);
    // The longer log and the server's listing of it are both in place before the handle positions,
    // while the handle itself still knows one VLF.
    ASSERT_TRUE(proxy.Load(1, grown.logPath));
    for (const Image::ManifestVlf& v : grown.vlfs)
        server.rows.push_back({vlog->GetLogFile(0)->fileId, v.size, v.fileOffset, v.seq, v.parity});
    const Image::ManifestRecord& last = grown.records.back();
    ASSERT_GT(last.lsn.seq, small.records.back().lsn.seq);
    // The LSN names a VLF that the handle has not seen. One listing is enough to learn it, after
    // which the position is found without a new attach.
    ASSERT_EQ(h->SetLogPosition(ToLsn(last.lsn)), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(server.listings, 1);
    EXPECT_EQ(vlog->GetVlfCount(), 2u);
    h->SetBrowseDirection(0);
    LOGREC_HDR r;
    int eof = 0;
    ASSERT_EQ(h->GetNextLogRecord(&r, 1, &eof), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(eof, 0);
    EXPECT_EQ(Text(r.lsn), Text(ToLsn(last.lsn)));
}

}  // namespace

namespace {

TEST_F(PositionTest, ARewindWithAStartTimeMarksTheLastTimedRecordNotLaterThanIt) {
    const Image::ImageManifest m = Build(Workload(60));
    ASSERT_FALSE(HasFailure());
    std::vector<const Image::ManifestRecord*> timed;
    for (const Image::ManifestRecord* r : Backed(m))
        if (Timed(r->op) && r->timed) timed.push_back(r);
    ASSERT_GT(timed.size(), 50u);
    // A record a third of the way in, so that a rewind which ignored the start time would end
    // visibly elsewhere, at the log's first record.
    const Image::ManifestRecord* at = timed[timed.size() / 3];
    std::unique_ptr<CSorbex> h = Open(m);
    ASSERT_TRUE(h);
    h->SetFilterState(0);
    // At the record's own time: it passes the filter's time test too.
    ASSERT_EQ(h->SetTimeRange(ToTime(at->time), SYSTEMTIME{}), 1);
    // The time range does not move the handle by itself; the rewind applies it. The first read
    // then returns the record and sets the start mark on it.
    ASSERT_EQ(h->RewindLog(), 1) << SbxGetLastErrorMsg();
    int eof = 0;
    const LOGREC_HDR first = Next(*h, 0, &eof);
    ASSERT_EQ(eof, 0);
    EXPECT_EQ(Text(first.lsn), Text(ToLsn(at->lsn)));
    ASSERT_EQ(h->IsStartMarkSet(), 1);
    EXPECT_EQ(Text(h->GetStartMarkLsn()), Text(ToLsn(at->lsn)));
}

// A reset of the filter ends its time range: the rewind goes to the log's
// first record, not to the old start time.
TEST_F(PositionTest, AResetFilterEndsTheTimeRangeForTheRewind) {
    const Image::ImageManifest m = Build(Workload(60));
    ASSERT_FALSE(HasFailure());
    std::vector<const Image::ManifestRecord*> timed;
    for (const Image::ManifestRecord* r : Backed(m))
        if (Timed(r->op) && r->timed) timed.push_back(r);
    ASSERT_GT(timed.size(), 50u);
    std::unique_ptr<CSorbex> h = Open(m);
    ASSERT_TRUE(h);
    h->SetFilterState(0);
    // A time from the middle of the log, so that a start time which outlived the reset would show
    // in where the rewind goes.
    ASSERT_EQ(h->SetTimeRange(ToTime(timed[timed.size() / 2]->time), SYSTEMTIME{}), 1);
    ASSERT_EQ(h->ResetFilter(), 1);
    ASSERT_EQ(h->RewindLog(), 1) << SbxGetLastErrorMsg();
    int eof = 0;
    const LOGREC_HDR first = Next(*h, 0, &eof);
    ASSERT_EQ(eof, 0);
    EXPECT_EQ(Text(first.lsn), Text(ToLsn(Backed(m).front()->lsn)));
}

// The server's checkpoints, counted.
struct CountedCheckpoints : IVlogDatabase {
    // Counts checkpoints without writing anything to the log, so the image's own last checkpoint
    // remains the one the handle finds.
    int checkpoints = 0;
    int ReadTruncLogOnChkpt(const std::string&, int* on) override {
        *on = 0;
        return 1;
    }
    int ReadLogFiles(const std::string&, std::vector<std::pair<uint16_t, std::u16string>>*) override { return 1; }
    // Reports success and leaves the list as it is, so the handle learns of no VLF beyond those it
    // scanned.
    int ReadLogInfo(const std::string&, std::vector<LOGINFO_ROW>*) override { return 1; }
    void Checkpoint(const std::string&) override { ++checkpoints; }
};

TEST_F(PositionTest, AtTheEndOfTheOnlineLogAfterACheckpoint) {
    const Image::ImageManifest m = Build(OpenAtCheckpoint());
    ASSERT_FALSE(HasFailure());
    ImageFileProxy proxy(m.dataPath, m.logPath);
    std::unique_ptr<CSorbex> h = OpenOnline(proxy);
    ASSERT_TRUE(h) << SbxGetLastErrorMsg();
    CountedCheckpoints server;
    h->GetCurrentVlog()->SetDatabase(&server);
    ASSERT_EQ(h->PositionLogAtEnd(), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(server.checkpoints, 1);
    // The last record of the checkpoint's block comes first backward.
    const Image::Lsn ckpt = m.lastCheckpointLsn;
    // Each match replaces the one before, which leaves the last record of the block. This is not
    // the end of the log, because the script goes on after its last checkpoint.
    const Image::ManifestRecord* last = nullptr;
    for (const Image::ManifestRecord& r : m.records)
        if (r.lsn.seq == ckpt.seq && r.lsn.block == ckpt.block) last = &r;
    ASSERT_TRUE(last);
    h->SetBrowseDirection(1);
    int eof = 0;
    EXPECT_EQ(Text(Next(*h, 1, &eof).lsn), Text(ToLsn(last->lsn)));
    // The open transactions take a checkpoint of their own.
    h->SetBrowseDirection(0);
    int32_t count = 0;
    ASSERT_EQ(h->GetOpenTransCount(&count), 1) << SbxGetLastErrorMsg();
    // The count asks for a checkpoint again instead of relying on the earlier one, so the total
    // goes from 1 to 2.
    EXPECT_EQ(server.checkpoints, 2);
    EXPECT_EQ(count, 2);
}

}  // namespace

// ---- Against the stand-in serving a live image ----------------------------------

namespace {

using SorbexTesting::ServedDatabase;

// Small VLFs, so that a few rows of about 3,000 bytes fill the log and the
// server adds a VLF; the log ends with a checkpoint.
const char* const kServedScript =
    "database Shop dbid=9 version=8\n"
    "datafile pages=64\n"
    "vlf size=16KB count=2\n"
    "time 2026-12-14T09:00:00\n"
    "table docs\n"
    "column docs id int notnull\n"
    "column docs body varchar(4000) null\n"
    "checkpoint\n";

// The row is one repeated letter chosen by the id, so neighbouring rows differ: id 1 gives b, and
// so does id 27. The text holds no quote, so it needs no escaping inside the statement.
std::string InsertDoc(int id, size_t length) {
    return "insert into docs values (" + std::to_string(id) + ", '" + std::string(length, static_cast<char>('a' + id % 26)) +
           "')";
}

// Runs a server on an image and connects to it twice: m_db writes rows and asks questions over
// ODBC, while the test's own handle reads the log. What the handle reads is checked against a
// manifest rebuilt from the served log.
class ServedLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Serve reports through fatal failures, which end only the function they happen in. The
        // wrapper makes SetUp stop too, so no connection is tried to a server that did not start.
        ASSERT_NO_FATAL_FAILURE(m_served.Serve(kServedScript));
        m_db = std::make_unique<DB>("(local)", "Shop", ServedDatabase::kLogin, ServedDatabase::kPassword, nullptr);
        ASSERT_TRUE(m_db->isObjectReady()) << m_db->GetSTMTError();
    }
    // The reader attached to the online log over the pipe.
    void Attach(CSorbex& handle) {
        // The handle has to be connected before it can attach. A failure ends only this function,
        // so tests call it inside ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(handle.Connect("(local)", ServedDatabase::kLogin, ServedDatabase::kPassword), 1)
            << SbxGetLastErrorMsg();
        int32_t internal = -1, flag = -1, complete = -1;
        ASSERT_EQ(handle.AttachVirtualLog("Shop", 1, 0, 0, nullptr, &internal, &flag, &complete), 1)
            << SbxGetLastErrorMsg();
    }
    // The LSN of the online log's last record as the reader sees it now.
    static LSN LastRecord(CVlog& vlog) {
        // Walks the whole log from its start. Success with a null record is the end, while a
        // failed read is reported and also stops the walk. The log is left at its end, so callers
        // set a position before they go on, and an empty log gives an all-zero LSN.
        LSN last{};
        EXPECT_EQ(vlog.Rewind(), 1) << SbxGetLastErrorMsg();
        for (;;) {
            const uint8_t* record = nullptr;
            LSN lsn{};
            if (!vlog.GetNextRecord(&record, &lsn)) {
                ADD_FAILURE() << SbxGetLastErrorMsg();
                break;
            }
            if (record == nullptr) break;
            last = lsn;
        }
        return last;
    }
    // The records the server logged after `after`, with their operations.
    std::vector<std::string> LoggedAfter(const LSN& after) {
        // Each entry joins the LSN with the opcode, so one comparison of vectors checks place,
        // kind, order and number of records.
        std::vector<std::string> out;
        const Image::ImageManifest m = m_served.Rebuilt();
        for (const Image::ManifestRecord& r : m.records)
            if (CompareLsn(ToLsn(r.lsn), after) > 0) out.push_back(Text(ToLsn(r.lsn)) + " " + std::to_string(r.op));
        return out;
    }
    // The server that served log-server sessions unloads CvServer as it
    // stops without a memory error or a leak: its session threads are joined
    // while their list still lives, and it exits with status 0.
    void ExpectCleanStop() {
        // The fixture's own connection goes first, then the server stops, and only then is its
        // output read, when it is complete. Tests detach and disconnect their handle before they
        // call this.
        m_db.reset();
        const int status = m_served.Stop();
        const std::string log = m_served.ServerLog();
        EXPECT_EQ(status, 0) << log;
        EXPECT_EQ(log.find("ERROR: AddressSanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("ERROR: LeakSanitizer"), std::string::npos) << log;
        EXPECT_NE(log.find("stopped"), std::string::npos) << log;
    }

    // Declared before the connection, so that it is destroyed after it: members go in reverse
    // order, and the connection must not outlast its server.
    ServedDatabase m_served;
    std::unique_ptr<DB> m_db;
};

// The tail of the served log: rows inserted through ODBC until the server
// adds a VLF arrive after one end of the log, the new VLF included; with
// nothing new the tail stays at its last record.
TEST_F(ServedLogTest, TheTailReadsRowsTheServerLogsIntoANewVlf) {
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));
    CVlog* vlog = handle.GetCurrentVlog();
    const uint32_t vlfsBefore = vlog->GetVlfCount();
    const LSN last = LastRecord(*vlog);
    ASSERT_EQ(handle.SetLogPosition(last), 1);
    LOGREC_HDR r;
    int eof = 0;
    ASSERT_EQ(handle.GetTailLogRecord(&r, 1, &eof), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(eof, 0);
    EXPECT_EQ(Text(r.lsn), Text(last));
    ASSERT_EQ(handle.GetTailLogRecord(&r, 1, &eof), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(Text(handle.GetTailLsn()), Text(last));

    const int listed = ServedDatabase::CountVlfs(*m_db, "Shop");
    ASSERT_GT(listed, 0);
    // Each row takes about 3,000 bytes, so the two VLFs of 16 KB hold ten at most and the server
    // soon has to add one. Forty rows would be about 120,000 bytes, so reaching that bound means
    // the server never added any.
    for (int id = 1; id <= 40 && ServedDatabase::CountVlfs(*m_db, "Shop") == listed; ++id)
        ASSERT_TRUE(ServedDatabase::Run(*m_db, InsertDoc(id, 3000))) << m_db->GetSTMTError();
    ASSERT_GT(ServedDatabase::CountVlfs(*m_db, "Shop"), listed) << "the inserts fill the log";

    std::vector<std::string> tail;
    int ends = 0;
    // As an end can be reported before the new VLF is known, the loop collects until the third end
    // and is bounded by 5000 reads.
    for (int n = 0; n < 5000 && ends < 3; ++n) {
        ASSERT_EQ(handle.GetTailLogRecord(&r, 1, &eof), 1) << SbxGetLastErrorMsg();
        if (eof) {
            ++ends;
            continue;
        }
        tail.push_back(Text(r.lsn) + " " + std::to_string(r.opcode));
    }
    EXPECT_EQ(tail, LoggedAfter(last));
    EXPECT_GT(vlog->GetVlfCount(), vlfsBefore);
    handle.DetachLog();
    handle.Disconnect();
    ExpectCleanStop();
}

// Scripts through the handle's connection: one transaction commits both
// statements; a failing statement rolls its transaction back; without a
// transaction each statement stands alone. Sbx_Flush then reads the online
// log again, and the walk from the former end gives what the server logged.
TEST_F(ServedLogTest, ScriptsRunOnTheServerAndFlushReadsWhatTheyLogged) {
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));
    const LSN last = LastRecord(*handle.GetCurrentVlog());

    ASSERT_EQ(handle.StartScript(1), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(handle.RunCmd(u"insert into docs values (1, 'one')"), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(handle.RunCmd(u"insert into docs values (2, 'two')"), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(handle.EndScript(), 1);
    // The count is asked over the other connection, so it shows what was committed and not just
    // what the handle's own session sees.
    EXPECT_EQ(ServedDatabase::Scalar(*m_db, "select count(*) from docs"), 2);

    ASSERT_EQ(handle.StartScript(1), 1);
    ASSERT_EQ(handle.RunCmd(u"insert into docs values (3, 'three')"), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(handle.RunCmd(u"insert into nosuch values (4)"), 0);
    // Ending the script succeeds although a statement failed. The rollback shows in the count,
    // which stays at 2 because row 3 is gone.
    ASSERT_EQ(handle.EndScript(), 1);
    EXPECT_EQ(ServedDatabase::Scalar(*m_db, "select count(*) from docs"), 2);

    ASSERT_EQ(handle.StartScript(0), 1);
    ASSERT_EQ(handle.RunCmd(u"insert into docs values (5, 'five')"), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(handle.RunCmd(u"insert into nosuch values (6)"), 0);
    ASSERT_EQ(handle.EndScript(), 1);
    // Without a transaction the failed statement does not undo the one before it, so row 5 is kept
    // and the count goes from 2 to 3.
    EXPECT_EQ(ServedDatabase::Scalar(*m_db, "select count(*) from docs"), 3);

    ASSERT_EQ(handle.Flush(), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(handle.SetLogPosition(last), 1);
    std::vector<std::string> read;
    std::vector<uint32_t> inserts;  // each insert's transaction
    for (int n = 0; n < 1000; ++n) {
        LOGREC_HDR r;
        int eof = 0;
        ASSERT_EQ(handle.GetNextLogRecord(&r, 1, &eof), 1) << SbxGetLastErrorMsg();
        if (eof) break;
        // The position is at the former last record, so the first read returns that one again; it
        // was there before the scripts ran.
        if (CompareLsn(r.lsn, last) == 0) continue;
        read.push_back(Text(r.lsn) + " " + std::to_string(r.opcode));
        if (r.opcode == LOP_INSERT_ROWS) {
            const uint32_t low = r.xactId.low;
            inserts.push_back(low);
        }
    }
    EXPECT_EQ(read, LoggedAfter(last));
    // Rows 1 and 2 in one transaction, row 3 in the one rolled back, row 5
    // alone.
    ASSERT_GE(inserts.size(), 4u);
    // The first three inserts are rows 1, 2 and 3, for a rolled back insert stays in the log. Row
    // 5 is taken with back() and not by index, since only a minimum number of inserts is asserted.
    EXPECT_EQ(inserts[0], inserts[1]);
    EXPECT_NE(inserts[1], inserts[2]);
    EXPECT_NE(inserts[2], inserts.back());
    handle.DetachLog();
    handle.Disconnect();
    ExpectCleanStop();
}

// Sbx_SkipBackedUpLog: with it the range starts where the last log backup
// ended, without it at the log's first record; a rewind shows each.
TEST_F(ServedLogTest, SkippingTheBackedUpLogStartsAtTheLastLogBackup) {
    // One row goes before the full backup, one between it and the log backup, and one after both.
    // The log thus has records on each side of the point where the log backup ended.
    ASSERT_TRUE(ServedDatabase::Run(*m_db, InsertDoc(1, 20))) << m_db->GetSTMTError();
    const std::string full = m_served.Dir() + "/shop.bak", log = m_served.Dir() + "/shop.trn";
    ASSERT_TRUE(ServedDatabase::Run(*m_db, "backup database Shop to disk = '" + full + "'")) << m_db->GetSTMTError();
    ASSERT_TRUE(ServedDatabase::Run(*m_db, InsertDoc(2, 20))) << m_db->GetSTMTError();
    ASSERT_TRUE(ServedDatabase::Run(*m_db, "backup log Shop to disk = '" + log + "'")) << m_db->GetSTMTError();
    ASSERT_TRUE(ServedDatabase::Run(*m_db, InsertDoc(3, 20))) << m_db->GetSTMTError();
    const Image::ImageManifest m = m_served.Rebuilt();
    ASSERT_FALSE(m.backups.empty());
    ASSERT_EQ(m.backups.back().type, 'L');
    const LSN backedUp = ToLsn(m.backups.back().last);
    // The backup's last LSN is itself not backed up, so the first record at or after it is where
    // the shortened range has to begin.
    LSN firstAfter{};
    for (const Image::ManifestRecord& r : m.records)
        if (CompareLsn(ToLsn(r.lsn), backedUp) >= 0) {
            firstAfter = ToLsn(r.lsn);
            break;
        }

    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));
    // Rewinds and returns the first record's LSN. Each call starts over, so the same handle can be
    // asked again after each change of the setting.
    auto first = [&]() {
        LOGREC_HDR r;
        int eof = 0;
        EXPECT_EQ(handle.RewindLog(), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(handle.GetNextLogRecord(&r, 1, &eof), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(eof, 0);
        return r.lsn;
    };
    const LSN whole = first();
    EXPECT_LT(CompareLsn(whole, backedUp), 0);
    // The setting takes effect at the next rewind on the attached handle, without a new attach,
    // and switching it off again brings back the whole range.
    handle.SkipBackedUpLog(1);
    EXPECT_EQ(Text(first()), Text(firstAfter));
    handle.SkipBackedUpLog(0);
    EXPECT_EQ(Text(first()), Text(whole));
    handle.DetachLog();
    handle.Disconnect();
    ExpectCleanStop();
}

}  // namespace
