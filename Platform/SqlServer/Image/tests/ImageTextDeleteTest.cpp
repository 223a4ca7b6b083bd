// The delete of a row whose text, ntext or image values lie in fragments
// on text pages: the deleting transaction takes each fragment off its page
// as a DELETE_ROWS of the text context carrying the whole fragment, and
// gives back a text page it leaves empty (its PFS byte cleared); a
// rollback of the delete puts the fragments back with compensation
// records. Read with the tests' own log walk and row decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageFixture.h"
#include "LogWalk.h"
#include "RowDecode.h"

using namespace SqlStandin::Image;
using namespace ImageTest;

namespace {

constexpr uint8_t kInsertRows = 2, kDeleteRows = 3, kModifyRow = 4, kTextMix = 5, kPfs = 11;

uint8_t Op(const WalkedRecord& r) { return r.bytes[14]; }
uint8_t Context(const WalkedRecord& r) { return r.bytes[15]; }
bool Compensation(const WalkedRecord& r) { return (Le16(r.bytes.data() + 22) & 1) != 0; }
uint32_t RecPage(const WalkedRecord& r) { return Le32(r.bytes.data() + 24); }
uint16_t RecSlot(const WalkedRecord& r) { return Le16(r.bytes.data() + 30); }
// The one element of an INSERT_ROWS or DELETE_ROWS.
std::vector<uint8_t> Element(const WalkedRecord& r) {
    const uint16_t n = Le16(r.bytes.data() + 54);
    return std::vector<uint8_t>(r.bytes.begin() + 56, r.bytes.begin() + 56 + n);
}

// The records of one transaction, in log order.
std::vector<const WalkedRecord*> XactRecords(const LogWalk& log, const WalkedRecord& member) {
    std::vector<const WalkedRecord*> out;
    for (const WalkedRecord& r : log.records)
        if (r.bytes.size() >= 24 && Le32(r.bytes.data() + 16) == Le32(member.bytes.data() + 16) &&
            Le16(r.bytes.data() + 20) == Le16(member.bytes.data() + 20))
            out.push_back(&r);
    return out;
}

// A BLOB value read back from its transaction's DELETE_ROWS of the text
// context alone, as a log reader does once the pages no longer hold it:
// the fragment at each link is the one such record of its row id.
struct LogValue {
    std::vector<uint8_t> data;
    std::vector<const WalkedRecord*> used;
    std::string error;
};

bool WalkLogged(const std::vector<const WalkedRecord*>& xact, uint32_t page, uint16_t slot, LogValue& out) {
    const WalkedRecord* found = nullptr;
    for (const WalkedRecord* r : xact)
        if (Op(*r) == kDeleteRows && Context(*r) == kTextMix && RecPage(*r) == page && RecSlot(*r) == slot) {
            if (found) {
                out.error = "two deletes of one fragment";
                return false;
            }
            found = r;
        }
    if (!found) {
        out.error = "no delete of fragment " + std::to_string(page) + ":" + std::to_string(slot);
        return false;
    }
    out.used.push_back(found);
    const std::vector<uint8_t> f = Element(*found);
    switch (f.at(12)) {
        case 0: out.data.insert(out.data.end(), f.begin() + 20, f.begin() + 20 + Le16(f.data() + 14)); return true;
        case 3: out.data.insert(out.data.end(), f.begin() + 14, f.begin() + Le16(f.data() + 2)); return true;
        case 2:
            for (unsigned i = 0; i < f[16]; ++i) {
                const uint8_t* l = f.data() + 20 + 16 * i;
                if (!WalkLogged(xact, Le32(l + 8), Le16(l + 14), out)) return false;
            }
            return true;
        default: out.error = "fragment kind " + std::to_string(f[12]); return false;
    }
}

LogValue ValueFromLog(const std::vector<const WalkedRecord*>& xact, const std::vector<uint8_t>& ref) {
    LogValue out;
    if (ref.size() == 16 && Le16(ref.data()) == 0) {
        WalkLogged(xact, Le32(ref.data() + 8), Le16(ref.data() + 14), out);
    } else {
        for (size_t at = 12; at + 12 <= ref.size(); at += 12)
            if (!WalkLogged(xact, Le32(ref.data() + at + 4), Le16(ref.data() + at + 10), out)) break;
    }
    return out;
}

class SqlServerImageTextDeleteTest : public ImageFixture {};

TEST_F(SqlServerImageTextDeleteTest, ADeletedRowsTextLeavesItsPagesInTheDeletingTransaction) {
    std::string wide;
    for (int i = 0; i < 150; ++i) wide += std::string("z\0", 2);
    struct Case {
        const char* name;
        std::string tables;    // the table d with id and one BLOB column v
        std::string before;    // rows inserted before the one deleted, r
        std::string value;     // r's value as the script gives it
        std::string stored;    // and as the fragments hold it
        size_t fragments;
        bool emptied;          // r's fragments alone on their text page
    } cases[] = {
        {"a small root alone on its page", "table d\ncolumn d id int\ncolumn d v text null\n", "", "short", "short", 1,
         true},
        {"a large root and two data fragments beside another value",
         "table d textfragment=100\ncolumn d id int\ncolumn d v image null\n", "row insert A d as=k id=2 v=0x0a0b\n",
         "0x" + std::string(400, 'c'), std::string(200, '\xcc'), 3, false},
        {"an in-row root's six data fragments", "table d textinrow=100 textfragment=50\ncolumn d id int\ncolumn d v ntext null\n",
         "", std::string(150, 'z'), wide, 6, true},
    };
    for (const Case& c : cases) {
        for (const bool abort : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (abort ? ", rolled back" : ", committed"));
            const std::string script = "database T\nvlf size=1MB\n" + c.tables + "begin A\n" + c.before +
                                       "row insert A d as=r id=1 v=" + c.value + "\ncommit A\nbegin B\n" +
                                       "row delete B d r\n" + (abort ? "abort B\n" : "commit B\n");
            ImageManifest m;
            ASSERT_TRUE(Build(script, m, abort ? "aborted" : "committed")) << m_err;
            const std::vector<uint8_t> data = ReadAll(m.dataPath);
            const LogWalk log = WalkLogFile(ReadAll(m.logPath));
            ASSERT_EQ(log.error, "");
            const ManifestRowOp* del = nullptr;
            for (const ManifestRowOp& op : m.rowOps)
                if (op.op == "delete" && !op.compensation) del = &op;
            ASSERT_NE(del, nullptr);
            const WalkedRecord* rowDelete = nullptr;
            for (const WalkedRecord& r : log.records)
                if (r.lsn == del->lsns.front()) rowDelete = &r;
            ASSERT_NE(rowDelete, nullptr);
            ASSERT_EQ(Op(*rowDelete), kDeleteRows);
            // The text pointer or in-row root that the deleted row image holds.
            const std::vector<uint8_t> row = Element(*rowDelete);
            const RowView rv = ViewRow(row.data(), row.size());
            ASSERT_EQ(rv.error, "");
            bool outOfRow = false;
            const std::vector<uint8_t> ref = VarColumn(row.data(), rv, 1, outOfRow);
            const std::vector<const WalkedRecord*> xact = XactRecords(log, *rowDelete);

            // The value comes back whole from the deleting transaction's
            // records, one DELETE_ROWS per fragment, each after the row's.
            const LogValue lv = ValueFromLog(xact, ref);
            ASSERT_EQ(lv.error, "");
            EXPECT_EQ(std::string(lv.data.begin(), lv.data.end()), c.stored);
            ASSERT_EQ(lv.used.size(), c.fragments);
            const ManifestBlob* mb = nullptr;
            for (const ManifestBlob& b : m.blobs)
                if (b.row == "r") mb = &b;
            ASSERT_NE(mb, nullptr);
            ASSERT_EQ(mb->fragments.size(), c.fragments);
            ASSERT_EQ(mb->deletes.size(), c.fragments);
            EXPECT_EQ(mb->gone, !abort);
            std::vector<const WalkedRecord*> textDeletes;
            for (const WalkedRecord* r : xact)
                if (Op(*r) == kDeleteRows && Context(*r) == kTextMix) textDeletes.push_back(r);
            ASSERT_EQ(textDeletes.size(), c.fragments) << "no other fragment is deleted";
            for (size_t i = 0; i < c.fragments; ++i) {
                const WalkedRecord& d = *textDeletes[i];
                EXPECT_EQ(d.lsn, mb->deletes[i]);
                EXPECT_GT(d.fileOffset, rowDelete->fileOffset);
                EXPECT_EQ(Le16(d.bytes.data() + 46), 255) << "the text index";
                EXPECT_FALSE(Compensation(d));
                // The fragment as its insert wrote it.
                const ManifestFragment& f = mb->fragments[i];
                EXPECT_EQ(RecPage(d), f.rid.page);
                EXPECT_EQ(RecSlot(d), f.rid.slot);
                const WalkedRecord* ins = nullptr;
                for (const WalkedRecord& r : log.records)
                    if (Op(r) == kInsertRows && Context(r) == kTextMix && RecPage(r) == f.rid.page &&
                        RecSlot(r) == f.rid.slot && !Compensation(r))
                        ins = &r;
                ASSERT_NE(ins, nullptr);
                EXPECT_EQ(Element(d), Element(*ins));
            }

            // The PFS change of an emptied text page: its byte cleared.
            const uint32_t textPage = mb->fragments.front().rid.page;
            std::vector<const WalkedRecord*> pfs;
            for (const WalkedRecord* r : xact)
                if (Op(*r) == kModifyRow && Context(*r) == kPfs) pfs.push_back(r);
            ASSERT_EQ(pfs.size(), c.emptied ? (abort ? 2u : 1u) : 0u);
            std::vector<uint8_t> pfsPage(data.begin() + 8192, data.begin() + 2 * 8192);
            RestoreTornBits(pfsPage.data());
            const uint8_t pfsByte = pfsPage[ViewPage(pfsPage.data()).slots.at(0) + 4 + textPage];
            if (c.emptied) {
                const WalkedRecord& release = *pfs[0];
                EXPECT_EQ(RecPage(release), 1u);
                EXPECT_GT(release.fileOffset, textDeletes.back()->fileOffset);
                EXPECT_EQ(Le16(release.bytes.data() + 48), 4 + textPage) << "the page's byte in the PFS row";
                ASSERT_EQ(Le16(release.bytes.data() + 52), 2);
                const uint8_t before = release.bytes[60], after = release.bytes[64];
                EXPECT_NE(before & 0x40, 0) << "allocated before";
                EXPECT_EQ(after, 0);
                EXPECT_EQ(pfsByte, abort ? before : 0);
                if (abort) {
                    EXPECT_TRUE(Compensation(*pfs[1]));
                    EXPECT_EQ(pfs[1]->bytes[60], 0);
                    EXPECT_EQ(pfs[1]->bytes[64], before) << "allocated again";
                }
            } else {
                EXPECT_NE(pfsByte & 0x40, 0);
            }

            // The fragments' slots on the data file: empty after the
            // delete; after its rollback the value reads back whole,
            // each fragment put back in its slot by a compensation
            // INSERT_ROWS, newest delete first, before the row itself.
            std::vector<const WalkedRecord*> puts;
            for (const WalkedRecord* r : xact)
                if (Op(*r) == kInsertRows && Context(*r) == kTextMix) puts.push_back(r);
            for (const ManifestFragment& f : mb->fragments) {
                std::vector<uint8_t> page(data.begin() + static_cast<ptrdiff_t>(f.rid.page) * 8192,
                                          data.begin() + static_cast<ptrdiff_t>(f.rid.page + 1) * 8192);
                RestoreTornBits(page.data());
                const PageView pv = ViewPage(page.data());
                ASSERT_LT(f.rid.slot, pv.slots.size());
                EXPECT_EQ(pv.slots[f.rid.slot] != 0, abort);
            }
            if (!abort) {
                EXPECT_TRUE(puts.empty());
                continue;
            }
            ASSERT_EQ(puts.size(), c.fragments);
            const WalkedRecord* rowPut = nullptr;
            for (const WalkedRecord* r : xact)
                if (Op(*r) == kInsertRows && Context(*r) != kTextMix) rowPut = r;
            ASSERT_NE(rowPut, nullptr);
            for (size_t i = 0; i < c.fragments; ++i) {
                const WalkedRecord& put = *puts[i];
                const WalkedRecord& undone = *textDeletes[c.fragments - 1 - i];
                EXPECT_TRUE(Compensation(put));
                EXPECT_EQ(RecPage(put), RecPage(undone));
                EXPECT_EQ(RecSlot(put), RecSlot(undone));
                EXPECT_EQ(Element(put), Element(undone));
                EXPECT_LT(put.fileOffset, rowPut->fileOffset);
                if (c.emptied) {
                    EXPECT_GT(put.fileOffset, pfs[1]->fileOffset);
                }
            }
            const BlobRead br = ReadBlob(data, ref.data(), ref.size());
            EXPECT_EQ(br.error, "");
            EXPECT_EQ(std::string(br.data.begin(), br.data.end()), c.stored);
        }
    }
}

}  // namespace
