// The delete of a row whose text, ntext or image values lie in fragments
// on text pages: the deleting transaction takes each fragment off its page
// as a DELETE_ROWS of the text context carrying the whole fragment, and
// gives back a text page it leaves empty (its PFS byte cleared); a
// rollback of the delete puts the fragments back with compensation
// records. WRITETEXT and UPDATETEXT change such a value in place, on its
// text pages alone. Read with the tests' own log walk and row decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// The elements of a row record (count at 52, lengths from 54, each element
// from a 4-byte boundary), and its offset and replaced length (48, 50).
std::vector<std::vector<uint8_t>> Elements(const WalkedRecord& r) {
    const uint16_t n = Le16(r.bytes.data() + 52);
    if (n < 2) return {Element(r)};
    std::vector<std::vector<uint8_t>> out;
    size_t at = (54 + 2 * n + 3) / 4 * 4;
    for (uint16_t i = 0; i < n; ++i) {
        at = (at + 3) / 4 * 4;
        const uint16_t len = Le16(r.bytes.data() + 54 + 2 * i);
        out.emplace_back(r.bytes.begin() + static_cast<ptrdiff_t>(at), r.bytes.begin() + static_cast<ptrdiff_t>(at + len));
        at += len;
    }
    return out;
}

// The text pages as the log's text-context records leave them, replayed
// from the log's start: INSERT_ROWS and DELETE_ROWS put and take a whole
// fragment, MODIFY_ROW replaces its replaced bytes at its offset with the
// image after. `readerRule` is set when some MODIFY_ROW would leave other
// bytes to a log reader that writes the image after at the offset without
// moving the rest (one whose length change does not run to the end).
using Fragments = std::map<std::pair<uint32_t, uint16_t>, std::vector<uint8_t>>;
Fragments ReplayText(const LogWalk& log, bool& readerRule) {
    Fragments f;
    readerRule = true;
    for (const WalkedRecord& r : log.records) {
        if (Context(r) != kTextMix) continue;
        const std::pair<uint32_t, uint16_t> rid{RecPage(r), RecSlot(r)};
        if (Op(r) == kInsertRows) f[rid] = Element(r);
        if (Op(r) == kDeleteRows) f.erase(rid);
        if (Op(r) != kModifyRow) continue;
        const std::vector<std::vector<uint8_t>> e = Elements(r);
        std::vector<uint8_t>& bytes = f[rid];
        const uint16_t at = Le16(r.bytes.data() + 48), replaced = Le16(r.bytes.data() + 50);
        if (e.size() != 2 || e[0].size() != replaced || at + replaced > bytes.size()) {
            readerRule = false;
            continue;
        }
        std::vector<uint8_t> reader = bytes;
        reader.resize(std::max<size_t>(reader.size(), at + e[1].size()));
        std::copy(e[1].begin(), e[1].end(), reader.begin() + at);
        bytes.erase(bytes.begin() + at, bytes.begin() + at + replaced);
        bytes.insert(bytes.begin() + at, e[1].begin(), e[1].end());
        reader.resize(Le16(reader.data() + 2));
        readerRule = readerRule && reader == bytes;
    }
    return f;
}

// A value through the replayed fragments, from its text pointer, with the
// fragments it crossed (root first).
std::vector<uint8_t> ReplayedValue(const Fragments& f, const std::vector<uint8_t>& ptr,
                                   std::vector<std::pair<uint32_t, uint16_t>>& crossed) {
    std::vector<uint8_t> out;
    auto fragment = [&](uint32_t page, uint16_t slot) -> const std::vector<uint8_t>* {
        auto it = f.find({page, slot});
        if (it == f.end()) return nullptr;
        crossed.push_back(it->first);
        return &it->second;
    };
    const std::vector<uint8_t>* root = fragment(Le32(ptr.data() + 8), Le16(ptr.data() + 14));
    if (!root) return out;
    if ((*root)[12] == 0) return std::vector<uint8_t>(root->begin() + 20, root->begin() + 20 + Le16(root->data() + 14));
    for (unsigned i = 0; i < (*root)[16]; ++i) {
        const uint8_t* l = root->data() + 20 + 16 * i;
        const std::vector<uint8_t>* d = fragment(Le32(l + 8), Le16(l + 14));
        if (!d) return {};
        out.insert(out.end(), d->begin() + 14, d->end());
        if (Le32(l) != out.size()) return {};  // the link's end offset
    }
    return out;
}

// Letters that do not repeat within a fragment, so a moved byte shows.
std::string Letters(size_t n, char first = 'a') {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(first + (i * 7 + i / 26) % 26);
    return s;
}

// WRITETEXT and UPDATETEXT change a value behind a text pointer in place:
// the transaction's records are all of the text pages (the data row and
// its text pointer stay as they are), the fragments the change touches
// are rewritten in their slots, new ones put in and spare ones taken off
// after the root's MODIFY_ROW; the fragments keep the pointer's stamp. The
// log replayed gives the value the pages hold, and a rollback puts back
// every fragment with compensation records in reverse order.
TEST_F(SqlServerImageTextDeleteTest, WritetextAndUpdatetextChangeTheFragmentsInPlace) {
    std::string wideBefore, wideAfter;
    const std::string wide = Letters(150);
    for (char ch : wide) wideBefore += std::string(1, ch) + '\0';
    wideAfter = wideBefore.substr(0, 120) + std::string("Q\0", 2) + wideBefore.substr(120);
    const std::string t250 = Letters(250), upper = Letters(120, 'A');
    std::string image(250, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i);
    auto hex = [](const std::string& b) {
        std::string h = "0x";
        for (unsigned char c : b) h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
        return h;
    };
    struct Case {
        const char* name;
        std::string type, initial, change;  // the change's line after "row "
        std::string before, after;          // the value's bytes
        std::vector<std::string> records;   // M data fragment rewritten, I put in, D taken off, R the root
    } cases[] = {
        {"writetext over a small root", "text", "short", "writetext B d r v value=" + Letters(40), "short", Letters(40),
         {"R"}},
        {"writetext that outgrows a small root", "text", "short", "writetext B d r v value=" + t250, "short", t250,
         {"I", "I", "I", "R"}},
        {"writetext over a large root, shorter", "text", t250, "writetext B d r v value=" + upper, t250, upper,
         {"M", "M", "R", "D"}},
        {"updatetext inserting inside a fragment", "text", t250, "updatetext B d r v value=XYZ at=150 delete=0", t250,
         t250.substr(0, 150) + "XYZ" + t250.substr(150), {"M", "I", "R"}},
        {"updatetext deleting across two fragments", "text", t250, "updatetext B d r v value=\"\" at=50 delete=100", t250,
         t250.substr(0, 50) + t250.substr(150), {"M", "R", "D"}},
        {"updatetext appending", "text", t250, "updatetext B d r v value=tail", t250, t250 + "tail", {"I", "R"}},
        {"updatetext replacing image bytes", "image", hex(image), "updatetext B d r v value=0xffee at=10 delete=5", image,
         image.substr(0, 10) + "\xff\xee" + image.substr(15), {"M", "R"}},
        {"updatetext counting ntext characters", "ntext", wide, "updatetext B d r v value=Q at=60 delete=0", wideBefore,
         wideAfter, {"M", "I", "R"}},
    };
    for (const Case& c : cases) {
        for (const bool abort : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (abort ? ", rolled back" : ", committed"));
            const std::string script = "database T\nvlf size=1MB\ntable d textfragment=100\ncolumn d id int\ncolumn d v " +
                                       c.type + " null\nbegin A\nrow insert A d as=r id=1 v=" + c.initial +
                                       "\ncommit A\nbegin B\nrow " + c.change + "\n" + (abort ? "abort B\n" : "commit B\n");
            ImageManifest m;
            ASSERT_TRUE(Build(script, m, abort ? "aborted" : "committed")) << m_err;
            const std::vector<uint8_t> data = ReadAll(m.dataPath);
            const LogWalk log = WalkLogFile(ReadAll(m.logPath));
            ASSERT_EQ(log.error, "");
            ASSERT_EQ(m.rowOps.size(), 1u) << "no operation of a data row but the insert";
            const ManifestRowOp& insert = m.rowOps.front();
            const WalkedRecord* rowInsert = nullptr;
            for (const WalkedRecord& r : log.records)
                if (r.lsn == insert.lsns.front()) rowInsert = &r;
            ASSERT_NE(rowInsert, nullptr);
            // The row on its page is the one its insert wrote.
            std::vector<uint8_t> page(data.begin() + static_cast<ptrdiff_t>(insert.after.page) * 8192,
                                      data.begin() + static_cast<ptrdiff_t>(insert.after.page + 1) * 8192);
            RestoreTornBits(page.data());
            const PageView pv = ViewPage(page.data());
            ASSERT_LT(insert.after.slot, pv.slots.size());
            const std::vector<uint8_t> row = Element(*rowInsert);
            ASSERT_TRUE(std::equal(row.begin(), row.end(), page.begin() + pv.slots[insert.after.slot]));
            const RowView rv = ViewRow(row.data(), row.size());
            ASSERT_EQ(rv.error, "");
            bool outOfRow = false;
            const std::vector<uint8_t> ptr = VarColumn(row.data(), rv, 1, outOfRow);
            ASSERT_EQ(ptr.size(), 16u);

            // B's records: text pages only, as the case names them.
            const WalkedRecord* begin = nullptr;
            for (const WalkedRecord& r : log.records)
                if (r.lsn == m.records[m.records.size() - 1].beginLsn) begin = &r;
            ASSERT_NE(begin, nullptr);
            std::vector<std::string> seen, undone;
            std::vector<Lsn> textLsns;
            const uint32_t rootPage = Le32(ptr.data() + 8);
            const uint16_t rootSlot = Le16(ptr.data() + 14);
            for (const WalkedRecord* r : XactRecords(log, *begin)) {
                if (Op(*r) >= 128 || Context(*r) == kPfs) continue;
                ASSERT_EQ(Context(*r), kTextMix) << "a record of another page than a text page";
                textLsns.push_back(r->lsn);
                const bool root = RecPage(*r) == rootPage && RecSlot(*r) == rootSlot;
                ASSERT_TRUE(!root || Op(*r) == kModifyRow);
                const std::string k = root ? "R" : Op(*r) == kModifyRow ? "M" : Op(*r) == kInsertRows ? "I" : "D";
                (Compensation(*r) ? undone : seen).push_back(k);
            }
            EXPECT_EQ(seen, c.records);
            std::vector<std::string> reversed;
            for (size_t i = seen.size(); i-- > 0;)
                reversed.push_back(seen[i] == "I" ? "D" : seen[i] == "D" ? "I" : seen[i]);
            EXPECT_EQ(undone, abort ? reversed : std::vector<std::string>());

            // The pages, the log replayed and the manifest agree on the value.
            const std::string expect = abort ? c.before : c.after;
            const BlobRead br = ReadBlob(data, ptr.data(), ptr.size());
            ASSERT_EQ(br.error, "");
            EXPECT_EQ(std::string(br.data.begin(), br.data.end()), expect);
            bool readerRule = false;
            std::vector<std::pair<uint32_t, uint16_t>> crossed;
            const std::vector<uint8_t> replayed = ReplayedValue(ReplayText(log, readerRule), ptr, crossed);
            EXPECT_EQ(std::string(replayed.begin(), replayed.end()), expect);
            EXPECT_TRUE(readerRule);
            const ManifestBlob* mb = nullptr;
            for (const ManifestBlob& b : m.blobs)
                if (b.row == "r") mb = &b;
            ASSERT_NE(mb, nullptr);
            EXPECT_EQ(mb->bytes, expect.size());
            ASSERT_EQ(mb->fragments.size(), crossed.size());
            for (size_t i = 0; i < crossed.size(); ++i) {
                EXPECT_EQ(mb->fragments[i].rid.page, crossed[i].first) << i;
                EXPECT_EQ(mb->fragments[i].rid.slot, crossed[i].second) << i;
            }
            EXPECT_EQ(mb->rewrites, textLsns);
            EXPECT_FALSE(mb->gone);

            // A later delete of the row carries the value as the change
            // left it, read back from the deleting transaction alone as a
            // log reader reads it.
            ImageManifest dm;
            ASSERT_TRUE(Build(script + "begin C\nrow delete C d r\ncommit C\n", dm, abort ? "aborted-del" : "deleted"))
                << m_err;
            const LogWalk dlog = WalkLogFile(ReadAll(dm.logPath));
            ASSERT_EQ(dlog.error, "");
            const WalkedRecord* rowDelete = nullptr;
            for (const WalkedRecord& r : dlog.records)
                if (r.lsn == dm.rowOps.back().lsns.front()) rowDelete = &r;
            ASSERT_NE(rowDelete, nullptr);
            const LogValue lv = ValueFromLog(XactRecords(dlog, *rowDelete), ptr);
            ASSERT_EQ(lv.error, "");
            EXPECT_EQ(std::string(lv.data.begin(), lv.data.end()), expect);
            EXPECT_EQ(lv.used.size(), crossed.size());
        }
    }
}

// A value kept in its row (text in row) changes with its row: an
// UPDATETEXT of it is an update of the data row, with no text page.
TEST_F(SqlServerImageTextDeleteTest, ATextValueInItsRowChangesWithTheRow) {
    ImageManifest m;
    ASSERT_TRUE(Build("database T\nvlf size=1MB\ntable d textinrow=100\ncolumn d id int\ncolumn d v text null\n"
                      "begin A\nrow insert A d as=r id=1 v=short\nrow updatetext A d r v value=er\ncommit A\n",
                      m))
        << m_err;
    ASSERT_EQ(m.rowOps.size(), 2u);
    EXPECT_EQ(m.rowOps[1].op, "update");
    ASSERT_EQ(m.rowOps[1].values.size(), 2u);
    EXPECT_EQ(m.rowOps[1].values[1].before, "short");
    EXPECT_EQ(m.rowOps[1].values[1].after, "shorter");
    EXPECT_TRUE(m.blobs.empty());
}

}  // namespace
