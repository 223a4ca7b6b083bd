// Row history over built images: undoing and applying modify records on
// row images against the rows the log holds before and after them, the
// damaged modify records refused, and the revision walks of CRowRev along
// the page chain: a page split followed through DELETE_SPLIT, a forwarded
// heap row followed to its target and back, a heap row come back to its
// stub's place found as the base, a heap record's previous page LSN taken
// in its own VLF, keys compared under their collation, and a damaged chain
// taken over by one sequential scan.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "log/FileProxy.h"
#include "ImageBuilder.h"
#include "log/LogFormat.h"
#include "LogWalk.h"
#include "ManifestDesc.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "rows/datarow.h"
#include "log/logblock.h"
#include "rows/page.h"
#include "history/reconstruct.h"
#include "history/rowrev.h"
#include "log/vlog.h"

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;

namespace {

using Bytes = std::vector<uint8_t>;

class RowRevTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::temp_directory_path() / ("rowrev-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        SbxSetLastErrorMsg("");
    }
    void TearDown() override {
        if (m_vlog) m_vlog->ReleaseBackupProxies();
        fs::remove_all(m_dir);
    }

    bool Build(const std::string& script) {
        Image::BuildOptions options;
        options.outputDir = (m_dir / "img").string();
        std::string err;
        if (!Image::BuildImage(script, options, m_manifest, err)) {
            ADD_FAILURE() << err;
            return false;
        }
        for (const auto& b : m_manifest.backups)
            if (b.type == 'L') m_backup = fs::path(b.path).u16string();
        const char16_t* names[] = {m_backup.c_str()};
        if (m_vlog) m_vlog->ReleaseBackupProxies();
        m_vlog = std::make_unique<CVlog>();
        if (!m_vlog->AttachBackups(m_manifest.database.c_str(), 1, names) || !m_vlog->Rewind()) {
            ADD_FAILURE() << SbxGetLastErrorMsg();
            return false;
        }
        m_walk = SorbexTesting::Walk(*m_vlog, true);
        EXPECT_TRUE(m_walk.ok) << m_walk.error;
        return m_walk.ok;
    }
    const Image::ManifestTable& Table(const std::string& name) const {
        for (const auto& t : m_manifest.tables)
            if (t.name == name) return t;
        throw std::runtime_error("no table " + name);
    }
    const CColumnDesc& Desc(const std::string& name) {
        m_described.push_back(SorbexTesting::DescribeManifestTable(Table(name)));
        return *m_described.back()->desc;
    }
    // The record written at a manifest LSN.
    const Bytes& RecordAt(const Image::Lsn& lsn) const {
        for (const auto& r : m_walk.records)
            if (r.lsn.vlfNum == lsn.seq && r.lsn.blockNum == lsn.block && r.lsn.slotNum == lsn.slot) return r.bytes;
        throw std::runtime_error("no record at " + Image::LsnText(lsn));
    }
    // The row image of an INSERT_ROWS or DELETE_ROWS of the manifest.
    static Bytes RowOf(const Bytes& record) {
        uint16_t n = 0;
        const uint8_t* row = GetRawRecordRow(record.data(), &n);
        return row != nullptr ? Bytes(row, row + n) : Bytes();
    }
    // A raw record copied to an address with the same low bits as in its
    // block, where element alignment is reckoned.
    struct Aligned {
        std::vector<uint8_t> storage;
        uint8_t* raw;
        Aligned(const Bytes& record, uintptr_t lowBits) : storage(record.size() + 8) {
            uint8_t* p = storage.data();
            while ((reinterpret_cast<uintptr_t>(p) & 3u) != (lowBits & 3u)) ++p;
            std::memcpy(p, record.data(), record.size());
            raw = p;
        }
    };
    // The low bits its block gave the record: the builder pads records to 4
    // bytes from a block start, itself 4-aligned.
    static uintptr_t LowBits() { return 0; }

    fs::path m_dir;
    Image::ImageManifest m_manifest;
    std::u16string m_backup;
    std::unique_ptr<CVlog> m_vlog;
    SorbexTesting::Walked m_walk;
    std::vector<std::unique_ptr<SorbexTesting::DescribedTable>> m_described;
};

std::string ChangeScript(bool clustered, const std::string& shape) {
    std::string s = "database Rev\nvlf size=512KB\n";
    s += clustered ? "table people clustered=id\n" : "table people\n";
    s += "column people id int\ncolumn people name varchar(30) null\ncolumn people city char(8) null\n"
         "column people age int null\n"
         "begin T0\nrow insert T0 people as=ann id=1 name=Ann city=Oslo age=30\ncommit T0\n"
         "begin T1\nrow update T1 people ann name=Annabel age=31 shape=" +
         shape +
         "\ncommit T1\n"
         "begin T2\nrow delete T2 people ann\ncommit T2\nbackup log a.trn\n";
    return s;
}

const Image::ManifestRowOp& Op(const Image::ImageManifest& m, const std::string& op) {
    for (const auto& r : m.rowOps)
        if (r.op == op) return r;
    throw std::runtime_error("no row operation " + op);
}

// Undoing the update on the row the delete logged gives the row the insert
// logged, and applying it forward on that row gives the deleted row back.
TEST_F(RowRevTest, UndoAndRedoOfAnUpdateGiveTheRowsBeforeAndAfterIt) {
    struct Case {
        const char* name;
        bool clustered;
        const char* shape;
    };
    const Case cases[] = {{"heap modify-row", false, "modify-row"},
                          {"heap modify-columns", false, "modify-columns"},
                          {"clustered modify-row", true, "modify-row"},
                          {"clustered modify-columns", true, "modify-columns"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_described.clear();
        fs::remove_all(m_dir / "img");
        ASSERT_TRUE(Build(ChangeScript(c.clustered, c.shape)));
        const Bytes before = RowOf(RecordAt(Op(m_manifest, "insert").lsns.back()));
        const Bytes after = RowOf(RecordAt(Op(m_manifest, "delete").lsns.front()));
        const Image::ManifestRowOp& update = Op(m_manifest, "update");
        ASSERT_EQ(update.lsns.size(), 1u);
        const Bytes& modify = RecordAt(update.lsns[0]);
        ASSERT_FALSE(before.empty());
        ASSERT_NE(before, after);
        Aligned raw(modify, LowBits());

        uint8_t row[kMaxRowImage] = {};
        std::memcpy(row, after.data(), after.size());
        uint16_t length = static_cast<uint16_t>(after.size());
        CReconstruct undo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(undo.ReconstructRaw(raw.raw, static_cast<uint32_t>(modify.size()), row, sizeof row, &length), 1)
            << SbxGetLastErrorMsg();
        EXPECT_EQ(Bytes(row, row + length), before);

        CReconstructBlob redo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(redo.ReconstructRaw(raw.raw, static_cast<uint32_t>(modify.size()), row, sizeof row, &length), 1)
            << SbxGetLastErrorMsg();
        EXPECT_EQ(Bytes(row, row + length), after);
        // A MODIFY_ROW applied again finds the change made: the row stays.
        if (std::string(c.shape) == "modify-row") {
            ASSERT_EQ(redo.ReconstructRaw(raw.raw, static_cast<uint32_t>(modify.size()), row, sizeof row, &length), 1);
            EXPECT_EQ(Bytes(row, row + length), after);
        }

        // The decoded columns are the manifest's.
        const CColumnDesc& desc = Desc("people");
        CDataRow decoded(&desc);
        ASSERT_EQ(decoded.SetRow(before.data(), static_cast<uint32_t>(before.size())), 1);
        for (const auto& v : update.values) {
            uint32_t index = 0;
            ASSERT_EQ(desc.FindColumnByColid(v.colid, &index), 1);
            const char16_t* name = nullptr;
            const char* text = nullptr;
            uint8_t type = 0;
            int end = 0, isNull = 0;
            ASSERT_EQ(decoded.GetColumnValue(&name, &text, &type, &end, static_cast<int32_t>(index), 0, 0, &isNull), 1);
            EXPECT_EQ(std::string(text), v.before);
        }
    }
}

// Bytes of a record with one u16 changed.
Bytes WithU16(Bytes record, uint32_t at, uint16_t value) {
    ByteIo::PutU16(record.data() + at, value);
    return record;
}

TEST_F(RowRevTest, DamagedModifyRecordsAreRefusedAndRollbackTimeRecordsAreNotCompared) {
    ASSERT_TRUE(Build(ChangeScript(false, "modify-columns")));
    const Bytes after = RowOf(RecordAt(Op(m_manifest, "delete").lsns.front()));
    const Bytes before = RowOf(RecordAt(Op(m_manifest, "insert").lsns.back()));
    const Bytes& modify = RecordAt(Op(m_manifest, "update").lsns[0]);
    const uint16_t elements = ByteIo::GetU16(modify.data() + kModifyElementCountOffset);
    ASSERT_GE(elements, 5u);
    ASSERT_EQ(elements % 2, 1u);
    auto undo = [&](const Bytes& record, const Bytes& row, Bytes* out) {
        Aligned raw(record, 0);
        uint8_t buffer[kMaxRowImage] = {};
        std::memcpy(buffer, row.data(), row.size());
        uint16_t length = static_cast<uint16_t>(row.size());
        CReconstruct r(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        const int ok = r.ReconstructRaw(raw.raw, static_cast<uint32_t>(record.size()), buffer, sizeof buffer, &length);
        if (out) *out = Bytes(buffer, buffer + length);
        return ok;
    };
    Bytes out;
    // An even element count.
    EXPECT_EQ(undo(WithU16(modify, kModifyElementCountOffset, 4), after, &out), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "not an even number of elements");
    // Fewer than three elements, or exactly three: nothing to undo.
    for (uint16_t n : {0, 1, 2, 3}) {
        ASSERT_EQ(undo(WithU16(modify, kModifyElementCountOffset, n), after, &out), 1) << n;
        EXPECT_EQ(out, after) << n;
    }
    // The after bytes are not in the row: refused with the dump.
    CRecordElements parts;
    ASSERT_EQ(parts.Init(modify.data(), static_cast<uint32_t>(modify.size()), kModifyElementCountOffset,
                         reinterpret_cast<uintptr_t>(modify.data())),
              1);
    const uint8_t* offsets = nullptr;
    uint16_t offsetsLength = 0;
    ASSERT_EQ(parts.Next(&offsets, &offsetsLength), 1);
    Bytes other = after;
    other.at(ByteIo::GetU16(offsets)) ^= 0xFF;
    ASSERT_EQ(undo(modify, other, &out), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "CReconstruct::ApplyDiffs(), updates are missing");
    // A rollback-time record is undone without the comparison.
    Bytes rolledBack = modify;
    ByteIo::PutU16(rolledBack.data() + kLogRecordFlagsOffset,
                   static_cast<uint16_t>(ByteIo::GetU16(modify.data() + kLogRecordFlagsOffset) | kRecordFlagRollback));
    EXPECT_EQ(undo(rolledBack, other, &out), 1) << SbxGetLastErrorMsg();
    // A row of length 0 is refused before the record is read.
    uint8_t empty[8] = {};
    uint16_t zero = 0;
    CReconstruct r(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(r.ReconstructRaw(modify.data(), static_cast<uint32_t>(modify.size()), empty, sizeof empty, &zero), 0);
    // Another opcode.
    Bytes insert = RecordAt(Op(m_manifest, "insert").lsns.back());
    uint8_t row[kMaxRowImage] = {};
    std::memcpy(row, after.data(), after.size());
    uint16_t length = static_cast<uint16_t>(after.size());
    EXPECT_EQ(r.ReconstructRaw(insert.data(), static_cast<uint32_t>(insert.size()), row, sizeof row, &length), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "opcode not supported");
}

// The walk of one row from the base its record names: the revisions'
// opcodes and the value of one column in each row image.
struct Walked {
    std::vector<int> opcodes;
    std::vector<std::string> values;
    uint32_t scans = 0;
};

class RowRevWalkTest : public RowRevTest {
protected:
    // The first (or last) row operation of the kind on the table.
    const Image::ManifestRowOp& OpOf(const std::string& table, const std::string& op, bool first) const {
        const Image::ManifestRowOp* found = nullptr;
        for (const auto& r : m_manifest.rowOps)
            if (r.table == table && r.op == op && (!first || found == nullptr)) found = &r;
        if (found == nullptr) throw std::runtime_error("no " + op + " of " + table);
        return *found;
    }
    // The script built again with the previous page LSN of the record at
    // `at` written over with `bytes` (the first of its ten) in the log and
    // in the log backup, where the walk reads.
    void BuildWithPreviousPageLsn(const std::string& script, const Image::Lsn& at, const std::vector<uint8_t>& bytes) {
        const Image::ManifestRecord* record = nullptr;
        for (const auto& r : m_manifest.records)
            if (r.lsn == at) record = &r;
        ASSERT_NE(record, nullptr);
        const Image::ManifestBlock& block = m_manifest.blocks.at(record->block - 1);
        const uint64_t offset = record->fileOffset - block.fileOffset + 36;
        std::string hex;
        for (uint8_t b : bytes) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        m_described.clear();
        fs::remove_all(m_dir / "img");
        ASSERT_TRUE(Build(script + "damage block " + std::to_string(block.ordinal) + " kind=bytes in=both at=" +
                          std::to_string(offset) + " hex=" + hex + "\n"));
    }
    // The three changes of a row built with the previous page LSN of the
    // last update's record written over by what `bytes` makes of that
    // record's LSN, which goes to *last.
    void BuildDamagedThreeChanges(bool clustered, std::vector<uint8_t> (*bytes)(const Image::Lsn&), Image::Lsn* last) {
        m_described.clear();
        fs::remove_all(m_dir / "img");
        const std::string s = ThreeChanges(clustered);
        ASSERT_TRUE(Build(s));
        *last = OpOf("people", "update", false).lsns.back();
        ASSERT_NO_FATAL_FAILURE(BuildWithPreviousPageLsn(s, *last, bytes(*last)));
    }
    static std::string ThreeChanges(bool clustered) {
        std::string s = "database Rev\nvlf size=512KB\n";
        s += clustered ? "table people clustered=id\n" : "table people\n";
        return s + "column people id int\ncolumn people age int null\n"
                   "begin T0\nrow insert T0 people as=ann id=1 age=30\ncommit T0\n"
                   "begin T1\nrow update T1 people ann age=31\ncommit T1\n"
                   "begin T2\nrow update T2 people ann age=32\ncommit T2\nbackup log a.trn\n";
    }
    Walked WalkRow(const std::string& table, const Image::Lsn& at, const std::string& column) {
        Walked out;
        const CColumnDesc& desc = Desc(table);
        CLocalFileProxy proxy(fs::path(m_manifest.dataPath).u16string());
        const Image::ManifestTable& mt = Table(table);
        std::unique_ptr<CRowRev> rev(new CRowRev(nullptr, "Rev", u"[dbo].[t]", mt.objectId, &proxy));
        EXPECT_EQ(rev->Initialize(nullptr, m_vlog.get(), &desc, 1), 1) << SbxGetLastErrorMsg();
        const Bytes& record = RecordAt(at);
        Aligned raw(record, 0);
        const LSN lsn{at.seq, at.block, at.slot};
        if (!rev->SetBaseRaw(raw.raw, static_cast<uint32_t>(record.size()), lsn, 1, 0)) {
            ADD_FAILURE() << "no base: " << SbxGetLastErrorMsg();
            return out;
        }
        uint32_t index = 0;
        const std::u16string wide(column.begin(), column.end());
        EXPECT_EQ(desc.FindColumn(wide.c_str(), &index), 1);
        for (int guard = 0; guard < 20; ++guard) {
            ROW_REVISION r{};
            uint8_t row[kMaxRowImage];
            uint32_t length = 0;
            int end = 0;
            if (!rev->GetNextRow(&r, row, sizeof row, &length, &end)) {
                ADD_FAILURE() << SbxGetLastErrorMsg();
                break;
            }
            if (end) break;
            out.opcodes.push_back(r.opcode);
            CDataRow decoded(&desc);
            EXPECT_EQ(decoded.SetRow(row, length), 1);
            const char16_t* name = nullptr;
            const char* text = nullptr;
            uint8_t type = 0;
            int rowEnd = 0, isNull = 0;
            EXPECT_EQ(decoded.GetColumnValue(&name, &text, &type, &rowEnd, static_cast<int32_t>(index), 0, 0, &isNull), 1);
            std::string v = text ? text : "";
            out.values.push_back(v.size() > 8 ? v.substr(0, 8) : v);
        }
        out.scans = rev->GetSequentialScans();
        return out;
    }
};

// Rows moved to a new page by a split: the walk reaches the INSERT_ROWS of
// the split, finds the DELETE_SPLIT of its transaction and goes on with the
// row's changes on the old page.
TEST_F(RowRevWalkTest, APageSplitIsFollowedThroughDeleteSplit) {
    std::string s = "database Rev\nvlf size=512KB\ntable wide clustered=id\ncolumn wide id int\n"
                    "column wide pad char(1800)\ncolumn wide n int null\nbegin T0\n";
    for (int id : {10, 20, 30, 40}) s += "row insert T0 wide as=r" + std::to_string(id) + " id=" + std::to_string(id) + " pad=p\n";
    s += "commit T0\nbegin T1\nrow update T1 wide r40 n=1\ncommit T1\n"
         "begin T2\nrow insert T2 wide id=15 pad=p\ncommit T2\n"
         "begin T3\nrow update T3 wide r40 n=2\ncommit T3\nbackup log a.trn\n";
    ASSERT_TRUE(Build(s));
    bool split = false;
    for (const auto& op : m_manifest.rowOps) split = split || op.op == "split";
    ASSERT_TRUE(split) << "the insert splits the page";
    const Walked w = WalkRow("wide", m_manifest.rowOps.back().lsns.back(), "n");
    EXPECT_EQ(w.opcodes, (std::vector<int>{0, LOP_MODIFY_ROW, LOP_MODIFY_ROW, LOP_INSERT_ROWS}));
    EXPECT_EQ(w.values, (std::vector<std::string>{"2", "1", "NULL", "NULL"}));
    EXPECT_EQ(w.scans, 0u);
}

// A heap row that grows past its page's room is forwarded; a later update
// changes it where it lies. From that update's record the base is read
// through the home slot's stub at the target; the walk undoes the update
// there, meets the forwarded row's INSERT_ROWS, goes back to the home slot
// through the stub's INSERT_ROWS and goes on with the row's first life.
TEST_F(RowRevWalkTest, AForwardedHeapRowIsFollowedToItsTargetAndBack) {
    std::string s = "database Rev\nvlf size=512KB\ntable notes\ncolumn notes id int\n"
                    "column notes body varchar(5000) null\nbegin T0\n"
                    "row insert T0 notes as=a id=1 body=short\n"
                    "row insert T0 notes as=b id=2 body=" + std::string(3900, 'b') + "\ncommit T0\n"
                    "begin T1\nrow update T1 notes a body=" + std::string(4400, 'A') + "\ncommit T1\n"
                    "begin T2\nrow update T2 notes a id=11\ncommit T2\nbackup log a.trn\n";
    ASSERT_TRUE(Build(s));
    const Image::ManifestRowOp& forward = OpOf("notes", "update", true);
    ASSERT_EQ(forward.shape, "forward");
    ASSERT_NE(forward.before.page, forward.after.page);
    const Image::ManifestRowOp& later = OpOf("notes", "update", false);
    ASSERT_EQ(later.shape, "modify-row");
    ASSERT_EQ(later.after, forward.after) << "the update changes the forwarded row";

    const Walked ids = WalkRow("notes", later.lsns.back(), "id");
    EXPECT_EQ(ids.opcodes, (std::vector<int>{0, LOP_MODIFY_ROW, LOP_DELETE_ROWS, LOP_INSERT_ROWS}));
    EXPECT_EQ(ids.values, (std::vector<std::string>{"11", "1", "1", "1"}));
    EXPECT_EQ(ids.scans, 0u);
    const Walked bodies = WalkRow("notes", later.lsns.back(), "body");
    EXPECT_EQ(bodies.values, (std::vector<std::string>{"AAAAAAAA", "AAAAAAAA", "short", "short"}));
}

// Under a case-sensitive collation "abc" and "ABC" are two keys. A later
// insert of a lower key moves "abc" from the slot its update's record
// names, which then holds "ABC": the page search passes "ABC" over and
// takes "abc" as the base.
TEST_F(RowRevWalkTest, KeysCompareUnderTheirColumnsCollation) {
    const std::string s = "database Rev\nvlf size=512KB\ntable people clustered=code\n"
                          "column people code varchar(10) collation=Latin1_General_CS_AS\ncolumn people n int null\n"
                          "begin T0\nrow insert T0 people as=lo code=abc n=1\nrow insert T0 people as=up code=ABC n=2\n"
                          "commit T0\nbegin T1\nrow update T1 people lo n=3\ncommit T1\n"
                          "begin T2\nrow insert T2 people code=0 n=0\ncommit T2\nbackup log a.trn\n";
    ASSERT_TRUE(Build(s));
    const Image::ManifestRowOp& update = OpOf("people", "update", true);
    const Image::ManifestRowOp& lower = OpOf("people", "insert", false);
    ASSERT_LE(lower.after.slot, update.after.slot) << "the insert goes before the updated row";
    const Walked w = WalkRow("people", update.lsns.back(), "n");
    EXPECT_EQ(w.opcodes, (std::vector<int>{0, LOP_MODIFY_ROW, LOP_INSERT_ROWS}));
    EXPECT_EQ(w.values, (std::vector<std::string>{"3", "1", "1"}));
}

// A forwarded heap row is deleted with its stub; the stub's slot then holds
// the row again (as when a row that shrinks goes back home). From a record
// of the row at its forwarded place, whose slot is empty, the history back
// to that delete leads to the stub's place, whose row is the base. Without
// a row there the base is not found.
TEST_F(RowRevWalkTest, AHeapRowBackAtItsStubsPlaceIsTheBase) {
    std::string s = "database Rev\nvlf size=512KB\ntable notes\ncolumn notes id int\n"
                    "column notes body varchar(5000) null\nbegin T0\n"
                    "row insert T0 notes as=a id=1 body=short\n"
                    "row insert T0 notes as=b id=2 body=" + std::string(3900, 'b') + "\ncommit T0\n"
                    "begin T1\nrow update T1 notes a body=" + std::string(4400, 'A') + "\ncommit T1\n"
                    "begin T2\nrow update T2 notes a id=11\ncommit T2\n"
                    "begin T3\nrow delete T3 notes a\ncommit T3\nbackup log a.trn\n";
    ASSERT_TRUE(Build(s));
    const Image::ManifestRowOp& forward = OpOf("notes", "update", true);
    ASSERT_EQ(forward.shape, "forward");
    const Image::ManifestRowOp& later = OpOf("notes", "update", false);
    const Image::RowId home = forward.before;
    ASSERT_NE(home.page, later.after.page);
    const Bytes row = RowOf(RecordAt(OpOf("notes", "insert", true).lsns.back()));
    ASSERT_FALSE(row.empty());

    const CColumnDesc& desc = Desc("notes");
    const Bytes& record = RecordAt(later.lsns.back());
    Aligned raw(record, 0);
    const LSN lsn{later.lsns.back().seq, later.lsns.back().block, later.lsns.back().slot};
    auto base = [&](const fs::path& data, std::unique_ptr<CRowRev>& rev) {
        CLocalFileProxy proxy(data.u16string());
        rev.reset(new CRowRev(nullptr, "Rev", u"[dbo].[notes]", Table("notes").objectId, &proxy));
        EXPECT_EQ(rev->Initialize(nullptr, m_vlog.get(), &desc, 1), 1) << SbxGetLastErrorMsg();
        return rev->SetBaseRaw(raw.raw, static_cast<uint32_t>(record.size()), lsn, 1, 0);
    };
    std::unique_ptr<CRowRev> rev;
    EXPECT_EQ(base(m_manifest.dataPath, rev), 0) << "both places are empty";
    EXPECT_EQ(SbxGetLastErrorMsg(), "Base row not found");

    // The data file with the row in the stub's slot.
    std::string data;
    {
        std::ifstream in(m_manifest.dataPath, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        data = all.str();
    }
    uint8_t* page = reinterpret_cast<uint8_t*>(data.data()) + static_cast<size_t>(home.page) * 8192;
    CheckTornPage(page);
    ByteIo::PutU16(page + 4, static_cast<uint16_t>(ByteIo::GetU16(page + 4) & ~0x100));
    const uint16_t at = ByteIo::GetU16(page + 30);
    ASSERT_LT(at + row.size(), 8192u - 2u * ByteIo::GetU16(page + 22));
    std::memcpy(page + at, row.data(), row.size());
    ByteIo::PutU16(page + 30, static_cast<uint16_t>(at + row.size()));
    ByteIo::PutU16(page + 8190 - 2 * home.slot, at);
    const fs::path patched = m_dir / "patched.mdf";
    {
        std::ofstream out(patched, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    ASSERT_EQ(base(patched, rev), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(rev->GetRowId().page, home.page);
    EXPECT_EQ(rev->GetRowId().file, home.file);
    EXPECT_EQ(rev->GetRowId().slot, home.slot);
    EXPECT_EQ(rev->HasBaseChanged(), 0);
    uint32_t length = 0;
    const uint8_t* current = rev->GetRow(&length);
    EXPECT_EQ(Bytes(current, current + length), row);
    const LSN pageLsn = rev->GetChainLsn();
    EXPECT_EQ(pageLsn.vlfNum, ByteIo::GetU32(page + 40));
    EXPECT_EQ(pageLsn.blockNum, ByteIo::GetU32(page + 44));
    EXPECT_EQ(pageLsn.slotNum, ByteIo::GetU16(page + 48));
}

// The last update's previous page LSN names a later VLF than the record's
// own. A heap walk takes it in the record's VLF, where it leads back, and
// follows the chain; a clustered walk gives the chain up and scans.
TEST_F(RowRevWalkTest, AHeapRecordsPreviousPageLsnIsTakenInItsOwnVlf) {
    for (bool clustered : {false, true}) {
        SCOPED_TRACE(clustered ? "clustered" : "heap");
        Image::Lsn last;
        ASSERT_NO_FATAL_FAILURE(BuildDamagedThreeChanges(
            clustered,
            [](const Image::Lsn& at) {
                std::vector<uint8_t> later(4);
                ByteIo::PutU32(later.data(), at.seq + 3);
                return later;
            },
            &last));
        ASSERT_EQ(ByteIo::GetU32(RecordAt(last).data() + 36), last.seq + 3);
        const Walked w = WalkRow("people", last, "age");
        EXPECT_EQ(w.opcodes, (std::vector<int>{0, LOP_MODIFY_ROW, LOP_MODIFY_ROW, LOP_INSERT_ROWS}));
        EXPECT_EQ(w.values, (std::vector<std::string>{"32", "31", "30", "30"}));
        EXPECT_EQ(w.scans, clustered ? 1u : 0u);
    }
}

// The last record of the row's page names itself as the page's previous
// LSN. The walk gives the chain up there, logs the sequential-scan warning
// once with that record's LSN, and the scan hands out the revisions until
// a record whose previous page LSN leads back, where the chain takes over.
TEST_F(RowRevWalkTest, ABrokenChainIsScannedWithOneWarning) {
    for (bool clustered : {false, true}) {
        SCOPED_TRACE(clustered ? "clustered" : "heap");
        // The damage goes into the log backup too, where the walk reads:
        // the last update's record gets its own LSN as previous page LSN.
        Image::Lsn last;
        ASSERT_NO_FATAL_FAILURE(BuildDamagedThreeChanges(
            clustered,
            [](const Image::Lsn& at) {
                std::vector<uint8_t> self(10);
                ByteIo::PutU32(self.data(), at.seq);
                ByteIo::PutU32(self.data() + 4, at.block);
                ByteIo::PutU16(self.data() + 8, at.slot);
                return self;
            },
            &last));
        ASSERT_EQ(ByteIo::GetU32(RecordAt(last).data() + 36), last.seq);
        ASSERT_EQ(ByteIo::GetU32(RecordAt(last).data() + 40), last.block);

        const fs::path logFile = m_dir / (std::string(clustered ? "clustered" : "heap") + ".log");
        ASSERT_TRUE(logger.OpenLogFile(logFile.string().c_str(), 3));
        const Walked w = WalkRow("people", last, "age");
        logger.CloseLogFile();
        EXPECT_EQ(w.opcodes, (std::vector<int>{0, LOP_MODIFY_ROW, LOP_MODIFY_ROW, LOP_INSERT_ROWS}));
        EXPECT_EQ(w.values, (std::vector<std::string>{"32", "31", "30", "30"}));
        EXPECT_EQ(w.scans, 1u);
        std::ifstream in(logFile);
        std::stringstream text;
        text << in.rdbuf();
        const std::string log = text.str();
        size_t warnings = 0;
        for (size_t at = log.find("Sub optimal permformance path"); at != std::string::npos;
             at = log.find("Sub optimal permformance path", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, 1u) << log;
        char lsnText[64];
        std::snprintf(lsnText, sizeof lsnText, "LSN='%x.%x.%x'", last.seq, last.block, last.slot);
        EXPECT_NE(log.find(std::string("Database='Rev', ") + lsnText), std::string::npos) << log;
    }
}

// A deleted clustered row's base comes from the log: the walk from its
// page's LSN meets the delete. When a later record of the page names
// itself as the page's previous LSN the chain breaks before the delete,
// and the backward scan from that record finds it.
TEST_F(RowRevWalkTest, ADeletedRowsBaseIsFoundInTheLogPastABrokenChain) {
    const std::string s = "database Rev\nvlf size=512KB\ntable people clustered=id\n"
                          "column people id int\ncolumn people age int null\n"
                          "begin T0\nrow insert T0 people as=ann id=1 age=30\ncommit T0\n"
                          "begin T1\nrow update T1 people ann age=31\ncommit T1\n"
                          "begin T2\nrow delete T2 people ann\ncommit T2\n"
                          "begin T3\nrow insert T3 people id=2 age=40\ncommit T3\nbackup log a.trn\n";
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "broken chain" : "whole chain");
        m_described.clear();
        fs::remove_all(m_dir / "img");
        ASSERT_TRUE(Build(s));
        const Image::Lsn later = OpOf("people", "insert", false).lsns.back();
        ASSERT_EQ(OpOf("people", "insert", false).after.page, OpOf("people", "delete", true).before.page);
        if (damaged) {
            std::vector<uint8_t> self(10);
            ByteIo::PutU32(self.data(), later.seq);
            ByteIo::PutU32(self.data() + 4, later.block);
            ByteIo::PutU16(self.data() + 8, later.slot);
            ASSERT_NO_FATAL_FAILURE(BuildWithPreviousPageLsn(s, later, self));
        }
        const Image::Lsn deleted = OpOf("people", "delete", true).lsns.back();
        const Bytes deletedRow = RowOf(RecordAt(deleted));
        ASSERT_FALSE(deletedRow.empty());
        const Image::Lsn update = OpOf("people", "update", true).lsns.back();
        const Bytes& record = RecordAt(update);
        Aligned raw(record, 0);
        const CColumnDesc& desc = Desc("people");
        CLocalFileProxy proxy(fs::path(m_manifest.dataPath).u16string());
        std::unique_ptr<CRowRev> rev(new CRowRev(nullptr, "Rev", u"[dbo].[people]", Table("people").objectId, &proxy));
        ASSERT_EQ(rev->Initialize(nullptr, m_vlog.get(), &desc, 1), 1) << SbxGetLastErrorMsg();
        ASSERT_EQ(rev->SetBaseRaw(raw.raw, static_cast<uint32_t>(record.size()), LSN{update.seq, update.block, update.slot},
                                  1, 1),
                  1)
            << SbxGetLastErrorMsg();
        uint32_t length = 0;
        const uint8_t* base = rev->GetRow(&length);
        EXPECT_EQ(Bytes(base, base + length), deletedRow);
        EXPECT_EQ(rev->GetBaseRevision().opcode, LOP_DELETE_ROWS);
        EXPECT_EQ(rev->GetBaseRevision().readLsn.vlfNum, deleted.seq);
        EXPECT_EQ(rev->GetBaseRevision().readLsn.blockNum, deleted.block);
        EXPECT_EQ(rev->GetBaseRevision().readLsn.slotNum, deleted.slot);
        EXPECT_EQ(rev->GetSequentialScans(), damaged ? 1u : 0u);
        // The walk from that base undoes the update down to the insert.
        std::vector<int> opcodes;
        for (int guard = 0; guard < 10; ++guard) {
            ROW_REVISION r{};
            uint8_t row[kMaxRowImage];
            int end = 0;
            ASSERT_EQ(rev->GetNextRow(&r, row, sizeof row, &length, &end), 1) << SbxGetLastErrorMsg();
            if (end) break;
            opcodes.push_back(r.opcode);
        }
        EXPECT_EQ(opcodes, (std::vector<int>{LOP_DELETE_ROWS, LOP_MODIFY_ROW, LOP_INSERT_ROWS}));
    }
}

}  // namespace
