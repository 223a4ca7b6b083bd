// The audit path of the handle over a built image's log backup, read
// backward from its end with the before-image table, against the image
// builder's manifest: each update's changed columns with the values before
// and after it; a rolled-back transaction that changes nothing; an update
// logged as a delete and an insert found as one change, the partner search
// stopping at its transaction's BEGIN_XACT; a user's transaction named like
// the handle's probes returned, the handle's own probe transactions passed
// over; browsing forward applies nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CSorbex.h"
#include "ImageBuilder.h"
#include "LogFormat.h"
#include "ManifestDesc.h"
#include "SchemaFileWriter.h"
#include "SorbexFrame.h"
#include "probes.h"
#include "RollbackCacheMM.h"
#include "rollbacktable.h"
#include "vlog.h"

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
    static std::vector<Change> Changes(CSorbex& h) {
        std::vector<Change> out;
        for (int guard = 0; guard < 100; ++guard) {
            const char16_t* name = nullptr;
            const char* before = nullptr;
            const char* after = nullptr;
            uint32_t length = 0;
            int32_t eof = 0;
            EXPECT_EQ(h.GetDecoding().GetNextModifyData(&name, &length, &before, &after, &eof), 1)
                << SbxGetLastErrorMsg();
            if (eof) break;
            out.push_back({Narrow(name), before ? before : "", after ? after : ""});
        }
        return out;
    }
    static std::string Key(CSorbex& h) {
        std::string out;
        for (int guard = 0; guard < 10; ++guard) {
            const char16_t* name = nullptr;
            const char* value = nullptr;
            int32_t eof = 0;
            EXPECT_EQ(h.GetDecoding().GetNextKeyData(&name, &value, &eof), 1);
            if (eof) break;
            out += Narrow(name) + "=" + value + " ";
        }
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
            updates[name] = Changes(h);
            ++pairs;
            continue;
        }
        if (r.opcode != LOP_MODIFY_ROW && r.opcode != LOP_MODIFY_COLUMNS) continue;
        EXPECT_EQ(status, 0) << name << ": " << SbxGetLastErrorMsg();
        ASSERT_EQ(h.Audit_DecodeKey(r, status), 1) << SbxGetLastErrorMsg();
        keys[name] = Key(h);
        ASSERT_EQ(h.Audit_DecodeData(r, status), 1) << name << ": " << SbxGetLastErrorMsg();
        updates[name] = Changes(h);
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
