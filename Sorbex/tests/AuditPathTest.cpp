// The audit path of the handle over a built image's log backup, read
// backward from its end with the before-image table, against the image
// builder's manifest: each update's changed columns with the values before
// and after it; a rolled-back transaction that changes nothing; an update
// logged as a delete and an insert found as one change, the partner search
// stopping at its transaction's BEGIN_XACT; a user's transaction named like
// the handle's probes returned, the handle's own probe transactions passed
// over; browsing forward applies nothing. The same over a live imaged
// database changed through the SQL Server stand-in's logged statements,
// with the row history's base found read-only and the pseudo-delete probe
// run only where its setting allows it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CSorbex.h"
#include "ImageBuilder.h"
#include "log/LogFormat.h"
#include "ManifestDesc.h"
#include "rows/datarow.h"
#include "SchemaFileWriter.h"
#include "ServedDatabase.h"
#include "log/SorbexFrame.h"
#include "history/probes.h"
#include "history/RollbackCacheMM.h"
#include "history/rollbacktable.h"
#include "history/rowrev.h"
#include "log/vlog.h"

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;

namespace {

std::string Narrow(const char16_t* text) {
    std::string s;
    for (size_t i = 0; text != nullptr && i < 64 && text[i] != 0; ++i) s += static_cast<char>(text[i]);
    return s;
}

uint32_t ObjectIdOf(const LOGREC_HDR& r) { return ByteIo::GetU32(r.rowLocator + kRowLocatorObjectIdOffset); }

bool SameLsn(const LSN& a, const Image::Lsn& b) {
    return a.vlfNum == b.seq && a.blockNum == b.block && a.slotNum == b.slot;
}

// A raw INSERT_ROWS body (from offset 24) on the row id, with the
// update-pair flag set and a one-element row.
std::string PairedInsertBody(uint32_t objectId) {
    std::vector<uint8_t> b(56 - 24 + 8, 0);
    ByteIo::PutU32(&b[0], 200);       // page
    ByteIo::PutU16(&b[4], 1);         // file
    ByteIo::PutU32(&b[8], objectId);  // object
    ByteIo::PutU16(&b[50 - 24], 1);   // the update-pair flag
    ByteIo::PutU16(&b[52 - 24], 1);   // one element
    ByteIo::PutU16(&b[54 - 24], 8);
    b[56 - 24] = 0x10;
    ByteIo::PutU16(&b[56 - 24 + 2], 8);
    std::string hex;
    char h[3];
    for (uint8_t c : b) {
        std::snprintf(h, sizeof h, "%02x", c);
        hex += h;
    }
    return hex;
}

const char* kProbeName = "Corvane_0000abcd";
constexpr uint32_t kProbeSpid = 57;

std::string Script() {
    return std::string(R"(database Audited
vlf size=512KB
time 2026-12-15T09:00:00
table people id=581577110 clustered=id
column people id int
column people name varchar(30) null
column people city varchar(20) null
column people age int null
table other id=613577224
column other id int
column other note varchar(20) null
begin T0 name=Setup uid=1 spid=51
row insert T0 people as=ann id=1 name=Ann city=Oslo age=30
row insert T0 people as=bob id=2 name=Bob city=Rome age=40
row insert T0 people as=carl id=3 name=Carl city=Bergen age=50
row insert T0 other as=o1 id=1 note=first
commit T0
begin T1 name=RenameAnn uid=1 spid=52
row update T1 people ann name=Annabel age=31
commit T1
begin T2 name=MoveAnn uid=1 spid=52
row update T2 people ann city=Paris shape=modify-columns
commit T2
begin T3 name=DropAnn uid=1 spid=53
row delete T3 people ann
commit T3
begin T4 name=Oops uid=1 spid=54
row update T4 people bob city=Nowhere age=99
abort T4
begin T5 name=Corvane_x uid=1 spid=55
row update T5 people bob age=41
commit T5
begin T6 name=)") + kProbeName + " uid=1 spid=" + std::to_string(kProbeSpid) + R"(
row delete T6 people bob
abort T6
begin T7 name=)" + kProbeName + R"( uid=1 spid=58
row update T7 people bob age=42
commit T7
begin T8 name=SwapCarl uid=1 spid=56
row update T8 people carl name=Karl shape=delete-insert
commit T8
begin T9 name=Lonely uid=1 spid=59
row delete T9 other o1
insert T9 object=581577110 body=)" + PairedInsertBody(581577110) + R"(
commit T9
begin T10 name=Cleanup uid=1 spid=51
row delete T10 people bob
row delete T10 people carl
commit T10
backup log audit.trn
)";
}

// One change as the audit path gives it.
struct Change {
    std::string column, before, after;
    bool operator==(const Change&) const = default;
};

// The changed columns of the decoded modify record or update pair.
std::vector<Change> ModifyChanges(CSorbex& h) {
    std::vector<Change> out;
    for (int guard = 0; guard < 100; ++guard) {
        const char16_t* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        uint32_t length = 0;
        int32_t eof = 0;
        EXPECT_EQ(h.GetDecoding().GetNextModifyData(0, &name, &length, &before, &after, &eof), 1) << SbxGetLastErrorMsg();
        if (eof) break;
        const std::string b = before ? before : "", a = after ? after : "";
        if (b != a) out.push_back({Narrow(name), b, a});
    }
    return out;
}

// "name=value " for each column a getter gives until its end.
std::string ColumnsText(const std::function<int(const char16_t**, const char**, int32_t*)>& next) {
    std::string out;
    for (int guard = 0; guard < 100; ++guard) {
        const char16_t* name = nullptr;
        const char* value = nullptr;
        int32_t eof = 0;
        EXPECT_EQ(next(&name, &value, &eof), 1) << SbxGetLastErrorMsg();
        if (eof) break;
        out += Narrow(name) + "=" + (value ? value : "") + " ";
    }
    return out;
}
// The key columns of the decoded record.
std::string KeyText(CSorbex& h) {
    return ColumnsText([&](const char16_t** n, const char** v, int32_t* e) { return h.GetDecoding().GetNextKeyData(n, v, e); });
}
// The columns of the decoded row.
std::string RowText(CSorbex& h) {
    return ColumnsText(
        [&](const char16_t** n, const char** v, int32_t* e) { return h.GetDecoding().GetNextColumnData(1, n, v, e); });
}
// The columns of the row history's current row.
std::string RevisionText(CSorbex& h) {
    return ColumnsText([&](const char16_t** n, const char** v, int32_t* e) { return h.GetNextRevData(n, v, e); });
}

class AuditPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::temp_directory_path() / ("audit-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        SbxSetLastErrorMsg("");
        // As Sbx_Initialize makes it: the process's before-image cache.
        const uint64_t cache = 64ull << 20, space = 64ull << 20;
        ASSERT_EQ(InitRollbackCacheMM(&cache, &space), 1);
        Image::BuildOptions options;
        options.outputDir = (m_dir / "img").string();
        std::string err;
        ASSERT_TRUE(Image::BuildImage(Script(), options, m_manifest, err)) << err;
        SorbexTesting::SchemaFileWriter w;
        w.Database(u"Audited");
        w.User(1, u"dbo");
        // Each stream once: the objects, their indexes, their columns.
        for (const auto& mt : m_manifest.tables) w.Object(mt.objectId, 'U', std::u16string(mt.name.begin(), mt.name.end()));
        for (const auto& mt : m_manifest.tables)
            w.Index(mt.objectId, mt.clustered ? 1 : 0, std::u16string(mt.name.begin(), mt.name.end()));
        for (const auto& mt : m_manifest.tables) {
            m_described.push_back(SorbexTesting::DescribeManifestTable(mt));
            const CColumnDesc& desc = *m_described.back()->desc;
            for (uint32_t i = 0; i < desc.GetColCnt(); ++i)
                w.Column(desc.GetColumn(i), mt.objectId, mt.unique ? 1 : 0, desc.GetColumn(i).name);
        }
        m_schema = m_dir / "audited.cvs";
        w.Write(m_schema);
        for (const auto& b : m_manifest.backups)
            if (b.type == 'L') m_backup = fs::path(b.path).u16string();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    void Attach(CSorbex& h) {
        ASSERT_EQ(h.DictionaryConnect(m_schema.u16string().c_str()), 1) << SbxGetLastErrorMsg();
        const char16_t* names[] = {m_backup.c_str()};
        int32_t internal = 0, flag = 0, complete = 0;
        ASSERT_EQ(h.Audit_Attach("Audited", 0, 1, names, 0, &internal, &flag, &complete), 1) << SbxGetLastErrorMsg();
        ASSERT_NE(h.GetBaseRowTable(), nullptr);
    }

    const Image::ManifestRowOp* OpAt(const LSN& lsn) const {
        for (const auto& op : m_manifest.rowOps)
            for (const auto& l : op.lsns)
                if (SameLsn(lsn, l)) return &op;
        return nullptr;
    }
    std::string ColumnName(const std::string& table, uint16_t colid) const {
        for (const auto& t : m_manifest.tables)
            if (t.name == table)
                for (const auto& c : t.columns)
                    if (c.colid == colid) return c.name;
        return "?";
    }
    // The manifest's changed columns of an update.
    std::vector<Change> Expected(const Image::ManifestRowOp& op) const {
        std::vector<Change> out;
        for (const auto& v : op.values)
            if (v.hasBefore && v.hasAfter && v.before != v.after)
                out.push_back({ColumnName(op.table, v.colid), v.before, v.after});
        return out;
    }
    fs::path m_dir;
    fs::path m_schema;
    std::u16string m_backup;
    Image::ImageManifest m_manifest;
    std::vector<std::unique_ptr<SorbexTesting::DescribedTable>> m_described;
};

TEST_F(AuditPathTest, TheBackwardReadGivesEachChangeItsRowBeforeAndAfter) {
    CSorbex h;
    ASSERT_NO_FATAL_FAILURE(Attach(h));
    // The handle's own probe: its spid and the exact name it made.
    h.GetProbeTransactions().Add(kProbeSpid, kProbeName);
    std::vector<std::string> names;
    std::map<std::string, std::vector<Change>> updates;  // by transaction name
    std::map<std::string, std::string> keys;
    std::vector<std::string> abortedStatuses;
    int pairs = 0, lonely = 0, probeRecords = 0, sameNameRecords = 0;
    for (int guard = 0; guard < 10000; ++guard) {
        LOGREC_HDR r{};
        int eof = 0, status = -1;
        ASSERT_EQ(h.Audit_GetNextLogRecord(&r, 1, &eof, &status), 1) << SbxGetLastErrorMsg();
        if (eof) break;
        const std::string name = Narrow(r.xactName);
        if (name == kProbeName) ++(r.spid == kProbeSpid ? probeRecords : sameNameRecords);
        if (!name.empty() && (names.empty() || names.back() != name)) names.push_back(name);
        const Image::ManifestRowOp* op = OpAt(r.lsn);
        const bool people = op != nullptr ? op->table == "people" : ObjectIdOf(r) == 581577110;
        if (!people) continue;
        if (name == "Oops") {
            // Neither the change nor its compensation touch the table.
            EXPECT_EQ(status, 1) << Image::LsnText(op->lsns.front());
            abortedStatuses.push_back(std::to_string(status));
            continue;
        }
        if (r.opcode == LOP_INSERT_ROWS && (ByteIo::GetU16(r.body + 26) & 1)) {
            LOGREC_HDR partner{};
            int notFound = -1;
            ASSERT_EQ(h.Audit_GetInsDelPartner(r, &partner, &notFound), 1) << SbxGetLastErrorMsg();
            if (name == "Lonely") {
                // Its transaction holds a delete of another table only: the
                // search ends at the BEGIN_XACT, not at an older delete.
                EXPECT_EQ(notFound, 1);
                ++lonely;
                continue;
            }
            ASSERT_EQ(notFound, 0);
            EXPECT_EQ(partner.opcode, LOP_DELETE_ROWS);
            EXPECT_EQ(Narrow(partner.xactName), name);
            ASSERT_EQ(h.Audit_DecodeData2(partner, r), 1) << SbxGetLastErrorMsg();
            updates[name] = ModifyChanges(h);
            ++pairs;
            continue;
        }
        if (r.opcode != LOP_MODIFY_ROW && r.opcode != LOP_MODIFY_COLUMNS) continue;
        EXPECT_EQ(status, 0) << name << ": " << SbxGetLastErrorMsg();
        ASSERT_EQ(h.Audit_DecodeKey(r, status), 1) << SbxGetLastErrorMsg();
        keys[name] = KeyText(h);
        ASSERT_EQ(h.Audit_DecodeData(r, status), 1) << name << ": " << SbxGetLastErrorMsg();
        updates[name] = ModifyChanges(h);
        EXPECT_EQ(updates[name], Expected(*op)) << name;
    }
    // Newest first; the probe's own transaction is not among them, the
    // user's transactions named like probes are.
    EXPECT_EQ(names, (std::vector<std::string>{"Cleanup", "Lonely", "SwapCarl", kProbeName, "Corvane_x", "Oops",
                                               "DropAnn", "MoveAnn", "RenameAnn", "Setup"}));
    EXPECT_EQ(updates["RenameAnn"], (std::vector<Change>{{"name", "Ann", "Annabel"}, {"age", "30", "31"}}));
    EXPECT_EQ(updates["MoveAnn"], (std::vector<Change>{{"city", "Oslo", "Paris"}}));
    EXPECT_EQ(keys["MoveAnn"], "id=1 ");
    // The rolled-back change left bob as he was.
    EXPECT_EQ(updates["Corvane_x"], (std::vector<Change>{{"age", "40", "41"}}));
    EXPECT_EQ(updates[kProbeName], (std::vector<Change>{{"age", "41", "42"}}));
    EXPECT_EQ(probeRecords, 0) << "the probe's own delete and its rollback";
    EXPECT_GT(sameNameRecords, 0) << "the user's transaction of the probe's name";
    EXPECT_EQ(updates["SwapCarl"], (std::vector<Change>{{"name", "Carl", "Karl"}}));
    EXPECT_EQ(abortedStatuses.size(), 2u) << "the change and its compensation";
    EXPECT_EQ(pairs, 1);
    EXPECT_EQ(lonely, 1);
}

// A row operation's body (from offset 24): the locator of the object, the
// words at 48..55 with the first element's length, and that element.
std::string RowBodyHex(uint32_t objectId, uint16_t slot, const std::vector<uint8_t>& row, uint16_t length) {
    std::vector<uint8_t> b(56 - 24, 0);
    ByteIo::PutU32(&b[0], 300);
    ByteIo::PutU16(&b[4], 1);
    ByteIo::PutU16(&b[6], slot);
    ByteIo::PutU32(&b[8], objectId);
    ByteIo::PutU16(&b[48 - 24], 1);
    ByteIo::PutU16(&b[52 - 24], 1);
    ByteIo::PutU16(&b[54 - 24], length);
    b.insert(b.end(), row.begin(), row.end());
    std::string hex;
    char h[3];
    for (uint8_t c : b) {
        std::snprintf(h, sizeof h, "%02x", c);
        hex += h;
    }
    return hex;
}

// Records whose row is longer than a page (a log block holds records of up
// to 61,440 bytes) or has no bytes are damaged: the audit path refuses them
// with a clear error and reads none of their bytes as a row.
TEST_F(AuditPathTest, ARowOfADamagedLengthIsRefused) {
    std::vector<uint8_t> longRow(40000, 0x41);
    longRow[0] = 0x10;
    ByteIo::PutU16(&longRow[2], 8);
    // Rows of length 0 in records that go on behind them.
    const std::vector<uint8_t> junk = {0x10, 0, 8, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    const std::string script = std::string(R"(database Audited
vlf size=512KB
time 2026-12-15T09:00:00
table people id=581577110 clustered=id
column people id int
table other id=613577224
column other id int
begin T0 name=Damaged uid=1 spid=51
delete T0 object=613577224 body=)") + RowBodyHex(613577224, 1, longRow, 40000) + R"(
insert T0 object=581577110 body=)" + RowBodyHex(581577110, 2, junk, 0) + R"(
insert T0 object=613577224 body=)" + RowBodyHex(613577224, 3, junk, 0) + R"(
commit T0
backup log damaged.trn
)";
    Image::BuildOptions options;
    options.outputDir = (m_dir / "damaged").string();
    Image::ImageManifest manifest;
    std::string err;
    ASSERT_TRUE(Image::BuildImage(script, options, manifest, err)) << err;
    std::u16string backup;
    for (const auto& b : manifest.backups)
        if (b.type == 'L') backup = fs::path(b.path).u16string();
    CSorbex h;
    ASSERT_EQ(h.DictionaryConnect(m_schema.u16string().c_str()), 1) << SbxGetLastErrorMsg();
    const char16_t* names[] = {backup.c_str()};
    int32_t internal = 0, flag = 0, complete = 0;
    ASSERT_EQ(h.Audit_Attach("Audited", 0, 1, names, 0, &internal, &flag, &complete), 1) << SbxGetLastErrorMsg();
    int refused = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        LOGREC_HDR r{};
        int eof = 0, status = -1;
        SbxSetLastErrorMsg("");
        ASSERT_EQ(h.Audit_GetNextLogRecord(&r, 1, &eof, &status), 1) << SbxGetLastErrorMsg();
        if (eof) break;
        if (r.opcode != LOP_INSERT_ROWS && r.opcode != LOP_DELETE_ROWS) continue;
        EXPECT_NE(status, 0);
        EXPECT_EQ(SbxGetLastErrorMsg(), kDamagedRowLength);
        ++refused;
    }
    // The empty rows are no data rows for the user-data filter; the long
    // one is, and reaches the before-image table.
    EXPECT_GE(refused, 1);
    EXPECT_EQ(h.GetBaseRowTable()->GetRowCount(), 0u);
}

TEST_F(AuditPathTest, ForwardBrowsingAppliesNothing) {
    CSorbex h;
    ASSERT_NO_FATAL_FAILURE(Attach(h));
    h.SetBrowseDirection(0);
    ASSERT_EQ(h.RewindLog(), 1);
    int modifies = 0;
    for (int guard = 0; guard < 10000; ++guard) {
        LOGREC_HDR r{};
        int eof = 0, status = -1;
        ASSERT_EQ(h.Audit_GetNextLogRecord(&r, 1, &eof, &status), 1);
        if (eof) break;
        EXPECT_EQ(status, 1);
        if (r.opcode == LOP_MODIFY_ROW || r.opcode == LOP_MODIFY_COLUMNS) ++modifies;
    }
    EXPECT_GT(modifies, 0);
    EXPECT_EQ(h.GetBaseRowTable()->GetRowCount(), 0u);
}

TEST(ProbeTransactions, OnlyTheProbingConnectionsExactNameIsTheProbes) {
    CProbeTransactions probes;
    probes.Add(60, MakeProbeTransactionName(0x12ab));
    EXPECT_EQ(MakeProbeTransactionName(0x12ab), "Corvane_000012ab");
    EXPECT_TRUE(probes.IsProbe(60, u"Corvane_000012ab"));
    EXPECT_FALSE(probes.IsProbe(61, u"Corvane_000012ab")) << "another connection";
    EXPECT_FALSE(probes.IsProbe(60, u"corvane_000012ab")) << "another name";
    EXPECT_FALSE(probes.IsProbe(60, u"Corvane_x"));
    EXPECT_TRUE(IsServerInternalTransaction(4, u"splitnext"));
    EXPECT_TRUE(IsServerInternalTransaction(50, u"IndexDefrag"));
    EXPECT_FALSE(IsServerInternalTransaction(51, u"SplitNext")) << "a user's session";
    EXPECT_FALSE(IsServerInternalTransaction(4, u"SplitNextOne"));
}

}  // namespace

// ---- A live imaged database changed through the server ------------------------------

namespace {

constexpr const char* kLiveLogin = SorbexTesting::ServedDatabase::kLogin;
constexpr const char* kLivePassword = SorbexTesting::ServedDatabase::kPassword;

// A clustered table, a clustered table of long rows and a heap; the rows
// the script writes give the tables their first pages.
const char* const kLiveScript =
    "database Shop dbid=7\n"
    "datafile pages=64\n"
    "vlf size=64KB count=4\n"
    "time 2026-12-15T09:00:00\n"
    "table people clustered=id\n"
    "column people id int notnull\n"
    "column people name varchar(30) null\n"
    "column people city varchar(20) null\n"
    "column people age int null\n"
    "table chapters clustered=id\n"
    "column chapters id int notnull\n"
    "column chapters body varchar(8000) null\n"
    "table notes\n"
    "column notes id int notnull\n"
    "column notes memo varchar(40) null\n"
    "begin T0 name=Setup uid=1 spid=51\n"
    "row insert T0 people id=100 name=Seed\n"
    "row insert T0 notes id=100 memo=seed\n"
    "commit T0\n";

class AuditLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        const uint64_t cache = 64ull << 20, space = 64ull << 20;
        ASSERT_EQ(InitRollbackCacheMM(&cache, &space), 1);
        ASSERT_NO_FATAL_FAILURE(m_served.Serve(kLiveScript));
        m_shop = std::make_unique<DB>("(local)", "Shop", kLiveLogin, kLivePassword, nullptr);
        ASSERT_TRUE(m_shop->isObjectReady()) << m_shop->GetSTMTError();
        ASSERT_NO_FATAL_FAILURE(Run("insert people values (1, 'Ann', 'Oslo', 30)"));
        ASSERT_NO_FATAL_FAILURE(Run("insert people values (2, 'Bob', 'Rome', 40)"));
        ASSERT_NO_FATAL_FAILURE(Run("insert notes values (1, 'first')"));
    }
    void Run(const std::string& statement) {
        ASSERT_TRUE(SorbexTesting::ServedDatabase::Run(*m_shop, statement)) << statement << ": " << m_shop->GetSTMTError();
    }
    void Connect(CSorbex& h) {
        ASSERT_EQ(h.Connect("(local)", kLiveLogin, kLivePassword), 1) << SbxGetLastErrorMsg();
    }
    void AttachOnline(CSorbex& h) {
        int32_t internal = 0, flag = 0, complete = 0;
        ASSERT_EQ(h.AttachVirtualLog("Shop", 1, 0, 0, nullptr, &internal, &flag, &complete), 1) << SbxGetLastErrorMsg();
    }
    // The BEGIN_XACT records of the log as the server has written it so
    // far whose name has the probe's form: "Corvane_" and eight hexadecimal
    // digits.
    std::vector<Image::ManifestRecord> ProbeBegins() {
        std::vector<Image::ManifestRecord> out;
        for (const Image::ManifestRecord& r : m_served.Rebuilt().records)
            if (r.op == LOP_BEGIN_XACT && r.name.size() == 16 && r.name.rfind("Corvane_", 0) == 0 &&
                r.name.find_first_not_of("0123456789abcdef", 8) == std::string::npos)
                out.push_back(r);
        return out;
    }
    // The row history's base of the row with the key, as "name=value "
    // texts; the first revision's opcode goes to opcode.
    int BaseOf(CSorbex& h, const char16_t* table, const char16_t* key, std::string* row, int32_t* opcode) {
        row->clear();
        *opcode = -1;
        if (!h.ListRowRevs(table, 0, 1) || !h.SetRowKey(key)) return 0;
        LSN lsn{};
        XactId xact{};
        SYSTEMTIME time{};
        int32_t eof = 0;
        if (!h.GetNextRevision(&lsn, opcode, &xact, &time, &eof) || eof) return 0;
        *row = RevisionText(h);
        return 1;
    }

    SorbexTesting::ServedDatabase m_served;
    std::unique_ptr<DB> m_shop;
};

// Off by default: a clustered row's base comes from the table's pages, and
// a heap row, which only the pseudo delete could find by its key, has
// none; no probe transaction reaches the log.
TEST_F(AuditLiveTest, WithThePseudoDeleteOffTheBaseIsFoundReadOnly) {
    CSorbex h;
    ASSERT_NO_FATAL_FAILURE(Connect(h));
    ASSERT_NO_FATAL_FAILURE(AttachOnline(h));
    EXPECT_EQ(h.GetPseudoDeleteProbe(), 0);
    // The connection's current database is another one: the probe's
    // look-ups name the audited database themselves.
    ASSERT_TRUE(SorbexTesting::ServedDatabase::Run(*h.GetConnection(), "use master"))
        << h.GetConnection()->GetSTMTError();
    std::string row;
    int32_t opcode = -1;
    ASSERT_EQ(BaseOf(h, u"people", u"id=2", &row, &opcode), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(opcode, 0) << "a base from the live table";
    EXPECT_EQ(row, "id=2 name=Bob city=Rome age=40 ");
    ASSERT_NE(h.GetRowRev(), nullptr);
    // Where the table's pages hold it.
    const ROWID at = h.GetRowRev()->GetRowId();
    bool placed = false;
    for (const Image::ManifestRowOp& op : m_served.Rebuilt().rowOps)
        if (op.table == "people" && op.op == "insert" && !op.values.empty() && op.values[0].after == "2")
            placed = op.after.page == at.page && op.after.file == at.file && op.after.slot == at.slot;
    EXPECT_TRUE(placed) << at.file << ":" << at.page << ":" << at.slot;
    // The second of two rows of key 2 there is none.
    ASSERT_EQ(h.ListRowRevs(u"people", 0, 2), 1);
    ASSERT_EQ(h.SetRowKey(u"id=2"), 1);
    LSN lsn{};
    XactId xact{};
    SYSTEMTIME time{};
    int32_t eof = 0;
    EXPECT_EQ(h.GetNextRevision(&lsn, &opcode, &xact, &time, &eof), 0);
    EXPECT_NE(SbxGetLastErrorMsg().find("switched off"), std::string::npos) << SbxGetLastErrorMsg();

    EXPECT_EQ(BaseOf(h, u"notes", u"id=1", &row, &opcode), 0);
    EXPECT_NE(SbxGetLastErrorMsg().find("switched off"), std::string::npos) << SbxGetLastErrorMsg();
    EXPECT_TRUE(ProbeBegins().empty()) << "no probe ran";
    EXPECT_EQ(SorbexTesting::ServedDatabase::Scalar(*m_shop, "select count(*) from notes where id = 1"), 1);
}

// Keys of money, decimal, datetime and float columns are compared by value:
// a key text in another form than the reader's own ("5.5" for 5.5000,
// a datetime without its milliseconds) finds its row.
TEST_F(AuditLiveTest, KeysOfNumbersAndDatesAreFoundByValue) {
    ASSERT_NO_FATAL_FAILURE(Run("create table prices (m money not null, d decimal(9,3) not null, "
                                "t datetime not null, f float not null, label varchar(10) null, "
                                "constraint pk_prices primary key clustered (m, d, t, f))"));
    ASSERT_NO_FATAL_FAILURE(Run("insert prices values (5.5, 2.25, '2001-02-03 04:05:06', 0.5, 'first')"));
    ASSERT_NO_FATAL_FAILURE(Run("insert prices values (5.5, 2.5, '2001-02-03 04:05:06', 0.5, 'second')"));
    CSorbex h;
    ASSERT_NO_FATAL_FAILURE(Connect(h));
    ASSERT_NO_FATAL_FAILURE(AttachOnline(h));
    auto base = [&](std::initializer_list<const char16_t*> keys, std::string* row) {
        row->clear();
        if (!h.ListRowRevs(u"prices", 0, 1)) return 0;
        for (const char16_t* key : keys)
            if (!h.SetRowKey(key)) return 0;
        LSN lsn{};
        XactId xact{};
        SYSTEMTIME time{};
        int32_t eof = 0, opcode = -1;
        if (!h.GetNextRevision(&lsn, &opcode, &xact, &time, &eof) || eof) return 0;
        *row = RevisionText(h);
        return 1;
    };
    std::string row;
    ASSERT_EQ(base({u"m=5.5", u"d=2.500", u"t=2001-02-03 04:05:06", u"f=.5"}, &row), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(row, "m=5.5000 d=2.5 t=2001-02-03 04:05:06.000 f=0.5 label=second ");
    ASSERT_EQ(base({u"m=5.50", u"d=2.250", u"t=2001-02-03 04:05:06.000", u"f=5e-1"}, &row), 1)
        << SbxGetLastErrorMsg();
    EXPECT_EQ(row, "m=5.5000 d=2.25 t=2001-02-03 04:05:06.000 f=0.5 label=first ");
    // Another value finds nothing.
    EXPECT_EQ(base({u"m=5.5", u"d=2.3", u"t=2001-02-03 04:05:06", u"f=0.5"}, &row), 0);
}

// A key given for every clustered-key column is looked for through the
// clustered index: the search reads the page where the key lies (and at
// most the one after it), not every data page of the table.
TEST_F(AuditLiveTest, AWholeKeyIsFoundThroughTheClusteredIndex) {
    ASSERT_NO_FATAL_FAILURE(Run("create table wide (id int not null primary key clustered, pad char(2000) not null)"));
    for (int id = 1; id <= 40; ++id)
        ASSERT_NO_FATAL_FAILURE(Run("insert wide values (" + std::to_string(id) + ", 'p" + std::to_string(id) + "')"));
    CSorbex h;
    ASSERT_NO_FATAL_FAILURE(Connect(h));
    ASSERT_NO_FATAL_FAILURE(AttachOnline(h));
    std::set<uint64_t> pages;
    for (const Image::ManifestRowOp& op : m_served.Rebuilt().rowOps)
        if (op.table == "wide" && op.op == "insert") pages.insert((uint64_t{op.after.file} << 32) | op.after.page);
    ASSERT_GE(pages.size(), 8u);
    for (int id : {1, 17, 40}) {
        SCOPED_TRACE(id);
        std::string row;
        int32_t opcode = -1;
        const std::string digits = std::to_string(id);
        const std::u16string key = u"id=" + std::u16string(digits.begin(), digits.end());
        ASSERT_EQ(BaseOf(h, u"wide", key.c_str(), &row, &opcode), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(row.substr(0, row.find(' ')), "id=" + std::to_string(id));
        ASSERT_NE(h.GetRowRev(), nullptr);
        EXPECT_LE(h.GetRowRev()->GetPagesSearched(), 2u);
    }
}

// Connecting a handle that is attached detaches it first: the attach's
// objects go before the connections and the dictionary they read through,
// and the handle attaches again on the new connection.
TEST_F(AuditLiveTest, ConnectingAnAttachedHandleDetachesItFirst) {
    CSorbex h;
    ASSERT_NO_FATAL_FAILURE(Connect(h));
    ASSERT_NO_FATAL_FAILURE(AttachOnline(h));
    ASSERT_TRUE(h.IsAttached());
    ASSERT_NO_FATAL_FAILURE(Connect(h));
    EXPECT_FALSE(h.IsAttached());
    EXPECT_EQ(h.GetCurrentVlog(), nullptr);
    ASSERT_NO_FATAL_FAILURE(AttachOnline(h));
    ASSERT_TRUE(h.IsAttached());
    LOGREC_HDR record{};
    int eof = 0;
    ASSERT_EQ(h.GetNextLogRecord(&record, 1, &eof), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(eof, 0);
}

// The history flag of the decoding: a modify record is decoded on its
// row's revisions, from the live row back through the later update, so
// that the rows before and after it are whole and its own change is the
// one listed.
TEST_F(AuditLiveTest, TheHistoryFlagDecodesAModifyRecordOnItsRowsRevisions) {
    ASSERT_NO_FATAL_FAILURE(Run("update people set age = 31 where id = 2"));
    ASSERT_NO_FATAL_FAILURE(Run("update people set age = 32 where id = 2"));
    uint32_t people = 0;
    for (const Image::ManifestTable& t : m_served.Rebuilt().tables)
        if (t.name == "people") people = t.objectId;
    ASSERT_NE(people, 0u);
    CSorbex h;
    ASSERT_NO_FATAL_FAILURE(Connect(h));
    ASSERT_NO_FATAL_FAILURE(AttachOnline(h));
    // The changes of the table's first modify record, decoded with flags.
    auto decoded = [&](int32_t flags, std::vector<Change>* changes) {
        if (!h.RewindLog()) return 0;
        LOGREC_HDR r{};
        int eof = 0;
        while (h.GetNextLogRecord(&r, 1, &eof) == 1 && !eof) {
            if (r.opcode != LOP_MODIFY_ROW && r.opcode != LOP_MODIFY_COLUMNS) continue;
            if (ByteIo::GetU32(r.rowLocator + kRowLocatorObjectIdOffset) != people) continue;
            if (!h.GetDecoding().DecodeData(r, flags)) return 0;
            *changes = ModifyChanges(h);
            return 1;
        }
        return 0;
    };
    std::vector<Change> changes;
    ASSERT_EQ(decoded(1, &changes), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(changes, (std::vector<Change>{{"age", "40", "31"}}));
    // Without the flag the change is decoded on template rows, whose
    // values are not the row's.
    std::vector<Change> onTemplates;
    ASSERT_EQ(decoded(0, &onTemplates), 1) << SbxGetLastErrorMsg();
    EXPECT_NE(onTemplates, changes);
}

// Switched on, the pseudo delete finds the heap row: its transaction, named
// by the handle and run on the handle's connection, is rolled back and the
// row stays.
TEST_F(AuditLiveTest, WithThePseudoDeleteOnTheProbeFindsAHeapRow) {
    CSorbex h;
    ASSERT_NO_FATAL_FAILURE(Connect(h));
    ASSERT_NO_FATAL_FAILURE(AttachOnline(h));
    h.SetPseudoDeleteProbe(1);
    const long long spid = SorbexTesting::ServedDatabase::Scalar(*h.GetConnection(), "select @@spid");
    ASSERT_GT(spid, 0);
    std::string row;
    int32_t opcode = -1;
    ASSERT_EQ(BaseOf(h, u"notes", u"id=1", &row, &opcode), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(row, "id=1 memo=first ");
    const std::vector<Image::ManifestRecord> probes = ProbeBegins();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].spid, static_cast<uint32_t>(spid));
    EXPECT_EQ(h.GetProbeTransactions().Count(), 1u);
    EXPECT_TRUE(h.GetProbeTransactions().IsProbe(static_cast<uint32_t>(spid),
                                                 std::u16string(probes[0].name.begin(), probes[0].name.end()).c_str()));
    // Rolled back: its delete and the compensation, then its ABORT_XACT.
    const Image::ImageManifest m = m_served.Rebuilt();
    std::vector<uint8_t> ops;
    for (const Image::ManifestRecord& r : m.records)
        if (r.xact == probes[0].xact) ops.push_back(r.op);
    EXPECT_EQ(ops, (std::vector<uint8_t>{LOP_BEGIN_XACT, LOP_DELETE_ROWS, LOP_INSERT_ROWS, LOP_ABORT_XACT}));
    EXPECT_EQ(SorbexTesting::ServedDatabase::Scalar(*m_shop, "select count(*) from notes where id = 1"), 1);
    // A clustered row is still found on the pages first.
    ASSERT_EQ(BaseOf(h, u"people", u"id=1", &row, &opcode), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(row, "id=1 name=Ann city=Oslo age=30 ");
    EXPECT_EQ(ProbeBegins().size(), 1u);
}

// The audit path over the online log after changes through the server,
// against the manifest of the kept script.
TEST_F(AuditLiveTest, TheOnlineLogGivesEachChangeItsRowBeforeAndAfter) {
    // Three rows fill a page.
    const std::string longA(2600, 'a'), longB(2600, 'b'), longC(3000, 'c');
    ASSERT_NO_FATAL_FAILURE(Run("insert chapters values (1, '" + longA + "')"));
    ASSERT_NO_FATAL_FAILURE(Run("insert chapters values (2, '" + longB + "')"));
    ASSERT_NO_FATAL_FAILURE(Run("insert chapters values (3, '" + longB + "')"));
    ASSERT_NO_FATAL_FAILURE(Run("begin tran RenameAnn update people set name = 'Annabel', age = 31 where id = 1 commit"));
    ASSERT_NO_FATAL_FAILURE(Run("begin tran MoveAnn update people set city = 'Paris' where id = 1 commit"));
    ASSERT_NO_FATAL_FAILURE(Run("begin tran DropAnn delete people where id = 1 commit"));
    ASSERT_NO_FATAL_FAILURE(Run("begin tran Oops update people set city = 'Nowhere', age = 99 where id = 2 rollback"));
    ASSERT_NO_FATAL_FAILURE(Run("begin tran Corvane_x update people set age = 41 where id = 2 commit"));
    // The row outgrows its page: SQL Server splits the page so it fits and
    // changes it in place.
    ASSERT_NO_FATAL_FAILURE(Run("begin tran Grow update chapters set body = '" + longC + "' where id = 1 commit"));
    ASSERT_NO_FATAL_FAILURE(Run("begin tran NewNote insert notes values (2, 'second') commit"));

    CSorbex h;
    ASSERT_NO_FATAL_FAILURE(Connect(h));
    // The handle's own probe, before the audit's attach.
    ASSERT_NO_FATAL_FAILURE(AttachOnline(h));
    h.SetPseudoDeleteProbe(1);
    std::string row;
    int32_t opcode = -1;
    ASSERT_EQ(BaseOf(h, u"notes", u"id=1", &row, &opcode), 1) << SbxGetLastErrorMsg();
    const std::vector<Image::ManifestRecord> probes = ProbeBegins();
    ASSERT_EQ(probes.size(), 1u);
    const std::string probeName = probes[0].name;
    // The attach used up the password the handle held: it connects again.
    h.DetachLog();
    ASSERT_NO_FATAL_FAILURE(Connect(h));

    const Image::ImageManifest m = m_served.Rebuilt();
    int32_t internal = 0, flag = 0, complete = 0;
    ASSERT_EQ(h.Audit_Attach("Shop", 1, 0, nullptr, 0, &internal, &flag, &complete), 1) << SbxGetLastErrorMsg();
    auto opAt = [&](const LSN& lsn) -> const Image::ManifestRowOp* {
        for (const auto& op : m.rowOps)
            for (const auto& l : op.lsns)
                if (SameLsn(lsn, l)) return &op;
        return nullptr;
    };
    std::vector<std::string> names;
    std::map<std::string, std::vector<Change>> updates;
    std::string dropped, grownKey;
    int oops = 0, pairs = 0, probeRecords = 0, lone = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        LOGREC_HDR r{};
        int eof = 0, status = -1;
        ASSERT_EQ(h.Audit_GetNextLogRecord(&r, 1, &eof, &status), 1) << SbxGetLastErrorMsg();
        if (eof) break;
        const std::string name = Narrow(r.xactName);
        if (name == probeName) ++probeRecords;
        if (!name.empty() && (names.empty() || names.back() != name)) names.push_back(name);
        const Image::ManifestRowOp* op = opAt(r.lsn);
        if (op == nullptr || !r.isUserRow) continue;
        SCOPED_TRACE(name + " " + Image::LsnText(op->lsns.front()));
        if (name == "Oops") {
            EXPECT_EQ(status, 1) << "a rolled-back change applies nothing";
            ++oops;
            continue;
        }
        if (r.opcode == LOP_INSERT_ROWS && (ByteIo::GetU16(RawRecordOf(r) + 50) & 1)) {
            LOGREC_HDR partner{};
            int notFound = -1;
            ASSERT_EQ(h.Audit_GetInsDelPartner(r, &partner, &notFound), 1) << SbxGetLastErrorMsg();
            ASSERT_EQ(notFound, 0);
            EXPECT_EQ(partner.opcode, LOP_DELETE_ROWS);
            const uint32_t partnerXact = partner.xactId.low, xact = r.xactId.low;
            EXPECT_EQ(partnerXact, xact);
            ASSERT_EQ(h.Audit_DecodeKey(r, status), 1) << SbxGetLastErrorMsg();
            grownKey = KeyText(h);
            ASSERT_EQ(h.Audit_DecodeData2(partner, r), 1) << SbxGetLastErrorMsg();
            updates[name] = ModifyChanges(h);
            ++pairs;
            continue;
        }
        if (name == "NewNote" && r.opcode == LOP_INSERT_ROWS) {
            // An insert taken for half of a pair: its partner search stops
            // at its transaction's BEGIN_XACT.
            std::vector<uint8_t> raw(RawRecordOf(r), RawRecordOf(r) + r.length);
            ByteIo::PutU16(&raw[50], static_cast<uint16_t>(ByteIo::GetU16(&raw[50]) | 1));
            LOGREC_HDR flagged = r;
            flagged.body = raw.data() + (r.body - RawRecordOf(r));
            LOGREC_HDR partner{};
            int notFound = -1;
            ASSERT_EQ(h.Audit_GetInsDelPartner(flagged, &partner, &notFound), 1) << SbxGetLastErrorMsg();
            EXPECT_EQ(notFound, 1);
            ++lone;
            continue;
        }
        if (op->table != "people" && !(op->table == "chapters" && name == "Grow")) continue;
        if (r.opcode == LOP_DELETE_ROWS && name == "DropAnn") {
            ASSERT_EQ(h.Audit_DecodeData(r, status), 1) << SbxGetLastErrorMsg();
            dropped = RowText(h);
            continue;
        }
        if (r.opcode != LOP_MODIFY_ROW && r.opcode != LOP_MODIFY_COLUMNS) continue;
        EXPECT_EQ(status, 0) << SbxGetLastErrorMsg();
        ASSERT_EQ(h.Audit_DecodeData(r, status), 1) << SbxGetLastErrorMsg();
        updates[name] = ModifyChanges(h);
        if (name == "Grow") {
            ASSERT_EQ(h.Audit_DecodeKey(r, status), 1) << SbxGetLastErrorMsg();
            grownKey = KeyText(h);
        }
        // The manifest's changed columns.
        std::vector<Change> expected;
        for (const auto& v : op->values)
            if (v.hasBefore && v.hasAfter && v.before != v.after) {
                std::string column = "?";
                for (const auto& t : m.tables)
                    if (t.name == op->table)
                        for (const auto& c : t.columns)
                            if (c.colid == v.colid) column = c.name;
                expected.push_back({column, v.before, v.after});
            }
        EXPECT_EQ(updates[name], expected);
    }
    EXPECT_EQ(updates["RenameAnn"], (std::vector<Change>{{"name", "Ann", "Annabel"}, {"age", "30", "31"}}));
    EXPECT_EQ(updates["MoveAnn"], (std::vector<Change>{{"city", "Oslo", "Paris"}}));
    EXPECT_EQ(dropped, "id=1 name=Annabel city=Paris age=31 ");
    EXPECT_EQ(updates["Corvane_x"], (std::vector<Change>{{"age", "40", "41"}})) << "the rolled-back change left Bob";
    EXPECT_EQ(updates["Grow"], (std::vector<Change>{{"body", longA, longC}}));
    EXPECT_EQ(grownKey, "id=1 ");
    EXPECT_EQ(oops, 2) << "the change and its compensation, both returned";
    EXPECT_EQ(pairs, 0) << "no update here is a delete and insert pair";
    size_t growSplits = 0;
    for (const auto& op : m.rowOps) growSplits += op.op == "split" && op.table == "chapters";
    EXPECT_EQ(growSplits, 1u) << "the page split that makes room for the grown row";
    EXPECT_EQ(lone, 1);
    EXPECT_EQ(probeRecords, 0) << "the handle's own probe";
    EXPECT_NE(std::find(names.begin(), names.end(), "Corvane_x"), names.end()) << "a user's transaction";
    EXPECT_EQ(std::find(names.begin(), names.end(), probeName), names.end());
}

}  // namespace
