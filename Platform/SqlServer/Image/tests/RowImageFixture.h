// The row tests' fixture: a script built with its data file and its log
// walked, the pages and records looked at through the tests' own readers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ImageFixture.h"
#include "LogWalk.h"
#include "RowDecode.h"

namespace ImageTest {

using namespace SqlStandin::Image;

class RowImageFixture : public ImageFixture {
protected:
    struct Built {
        ImageManifest manifest;
        std::vector<uint8_t> data;
        LogWalk log;
    };

    bool BuildAll(const std::string& script, Built& b) {
        if (!Build(script, b.manifest)) return false;
        b.data = ReadAll(b.manifest.dataPath);
        b.log = WalkLogFile(ReadAll(b.manifest.logPath));
        EXPECT_EQ(b.log.error, "");
        return true;
    }

    static std::vector<uint8_t> Page(const Built& b, uint32_t number) {
        std::vector<uint8_t> page(b.data.begin() + static_cast<ptrdiff_t>(number) * 8192,
                                  b.data.begin() + static_cast<ptrdiff_t>(number + 1) * 8192);
        RestoreTornBits(page.data());
        return page;
    }

    // A walk down an index tree from `root`, each page once (a page met
    // twice, or a tree of more than 8 levels, fails the test): `visit`
    // gets each page, its view and its depth under the root, and lists
    // the pages its rows lead to (none on the lowest level it walks); the
    // walk goes down to them in that order. The pages walked, in order.
    using TreeVisit = std::function<void(uint32_t number, const std::vector<uint8_t>& page, const PageView& pv,
                                         unsigned depth, std::vector<uint32_t>& children)>;
    static std::vector<uint32_t> WalkTree(const Built& b, uint32_t root, const TreeVisit& visit) {
        std::vector<uint32_t> seen;
        std::function<void(uint32_t, unsigned)> down = [&](uint32_t number, unsigned depth) {
            ASSERT_LT(depth, 8u);
            ASSERT_EQ(std::count(seen.begin(), seen.end(), number), 0) << "page " << number << " twice";
            seen.push_back(number);
            const std::vector<uint8_t> page = Page(b, number);
            std::vector<uint32_t> children;
            visit(number, page, ViewPage(page.data()), depth, children);
            for (uint32_t child : children) down(child, depth + 1);
        };
        down(root, 0);
        return seen;
    }

    // The child page an index row leads to.
    static uint32_t ChildOf(const uint8_t* row, const PageView& pv) { return Le32(row + pv.fixedLength - 6); }

    // The manifest's pages of the table's index, null when it has none.
    static const ManifestIndexPages* IndexPagesOf(const ImageManifest& m, uint32_t objectId, int indexId) {
        const ManifestIndexPages* index = nullptr;
        for (const ManifestIndexPages& x : m.indexPages)
            if (x.objectId == objectId && x.indexId == indexId) index = &x;
        return index;
    }

    static const WalkedRecord* RecordAt(const Built& b, const Lsn& lsn) {
        for (const WalkedRecord& r : b.log.records)
            if (r.lsn == lsn) return &r;
        return nullptr;
    }

    static std::vector<ColumnDesc> Columns(const ManifestTable& t) {
        std::vector<ColumnDesc> out;
        for (const ManifestColumn& c : t.columns) {
            ColumnDesc d;
            d.xtype = c.xtype;
            d.length = c.length;
            d.xoffset = c.xoffset;
            d.precision = c.precision;
            d.scale = c.scale;
            d.bitpos = c.bitpos;
            d.ordinal = c.colid - 1u;
            out.push_back(d);
        }
        return out;
    }

    // The elements of a row operation's record, located by the record's
    // element count and lengths.
    static std::vector<std::vector<uint8_t>> Elements(const WalkedRecord& r) {
        const uint8_t* p = r.bytes.data();
        const uint16_t n = Le16(p + 52);
        std::vector<std::vector<uint8_t>> out;
        size_t at = n < 2 ? 56 : (54 + 2u * n + 3) / 4 * 4;
        for (uint16_t i = 0; i < n; ++i) {
            const uint16_t len = Le16(p + 54 + 2 * i);
            if (n >= 2) at = (at + 3) / 4 * 4;
            EXPECT_LE(at + len, r.bytes.size());
            out.emplace_back(p + at, p + at + len);
            at += len;
        }
        return out;
    }
};

// A page id as the manifest gives a binary(6) value: page (u32) and file
// (u16) in stored byte order.
inline std::string HexPage(uint32_t page) {
    const uint8_t b[6] = {static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page >> 16),
                          static_cast<uint8_t>(page >> 24), 1, 0};
    return HexText(b, 6);
}

inline std::vector<uint8_t> RowOnPage(const std::vector<uint8_t>& page, uint16_t slot) {
    const PageView pv = ViewPage(page.data());
    EXPECT_LT(slot, pv.slots.size());
    if (slot >= pv.slots.size() || pv.slots[slot] == 0) return {};
    const RowView rv = ViewRow(page.data() + pv.slots[slot], 8192 - pv.slots[slot]);
    EXPECT_EQ(rv.error, "");
    return std::vector<uint8_t>(page.begin() + pv.slots[slot], page.begin() + pv.slots[slot] + rv.length);
}

// Each row page: the slot array and the rows agree with the header (free
// count, free data offset, ghost count), the manifest lists the same
// slots, and the page LSN starts a previous-page-LSN chain through exactly
// the records that changed the page, newest first.
inline void CheckRowPages(const ImageManifest& m, const std::vector<uint8_t>& data, const LogWalk& log) {
    std::map<uint32_t, std::vector<const WalkedRecord*>> byPage;
    for (const WalkedRecord& r : log.records) {
        const uint8_t op = r.bytes[14];
        if ((op == 1 || op == 2 || op == 3 || op == 4 || op == 6 || op == 11) && r.bytes.size() >= 56)
            byPage[Le32(r.bytes.data() + 24)].push_back(&r);
    }
    ASSERT_FALSE(m.rowPages.empty());
    for (const ManifestDataPage& mp : m.rowPages) {
        SCOPED_TRACE("page " + std::to_string(mp.page));
        std::vector<uint8_t> page(data.begin() + static_cast<ptrdiff_t>(mp.page) * 8192,
                                  data.begin() + static_cast<ptrdiff_t>(mp.page + 1) * 8192);
        RestoreTornBits(page.data());
        const PageView pv = ViewPage(page.data());
        EXPECT_EQ(pv.type, mp.type);
        EXPECT_EQ(pv.indexId, mp.indexId);
        EXPECT_EQ(pv.thisPage, mp.page);
        EXPECT_EQ(pv.objectId, mp.objectId);
        ASSERT_EQ(pv.slots.size(), mp.slots.size());
        size_t used = 0, ghosts = 0, end = 96;
        std::vector<std::pair<size_t, size_t>> spans;
        for (size_t s = 0; s < pv.slots.size(); ++s) {
            EXPECT_EQ(pv.slots[s], mp.slots[s].offset);
            if (!pv.slots[s]) continue;
            EXPECT_GE(pv.slots[s], 96);
            const RowView rv = pv.type == 2 ? ViewIndexRow(page.data() + pv.slots[s], 8192 - pv.slots[s], pv.fixedLength)
                                            : ViewRow(page.data() + pv.slots[s], 8192 - pv.slots[s]);
            ASSERT_EQ(rv.error, "");
            EXPECT_EQ(rv.length, mp.slots[s].length);
            EXPECT_EQ(rv.status, mp.slots[s].status);
            used += rv.length;
            ghosts += rv.type == 6;
            end = std::max(end, pv.slots[s] + rv.length);
            spans.emplace_back(pv.slots[s], pv.slots[s] + rv.length);
        }
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << "rows overlap";
        EXPECT_EQ(pv.freeCount, 8192 - 96 - 2 * pv.slots.size() - used);
        EXPECT_GE(pv.freeData, end);
        EXPECT_LE(pv.freeData, 8192 - 2 * pv.slots.size());
        EXPECT_EQ(pv.ghosts, ghosts);
        const Lsn pageLsn{pv.lsnSeq, pv.lsnBlock, pv.lsnSlot};
        EXPECT_EQ(pageLsn, mp.lsn);
        // The chain.
        std::vector<const WalkedRecord*> expect = byPage[mp.page];
        std::reverse(expect.begin(), expect.end());
        Lsn at = pageLsn;
        for (const WalkedRecord* r : expect) {
            ASSERT_EQ(r->lsn, at);
            at = LsnAt(r->bytes.data() + 36);
        }
        EXPECT_TRUE(at.IsNull()) << "the chain ends at the page's first change";
    }
}

}  // namespace ImageTest
