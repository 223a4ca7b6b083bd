// Data pages and their allocation: pages taken from mixed and uniform
// extents, rows placed in and cleared from slots, and the page images,
// PFS, GAM, SGAM and IAM pages the data file is made of.
#include "Builder.h"

namespace SqlStandin {
namespace Image {
namespace Build {

bool Builder::PageTaken(uint32_t number) const {
    return number == P::kBootPage || number == P::kPfsFirstPage || number % P::kPfsInterval == 0 || m_pages.count(number) || m_rowPages.count(number) ||
           m_extentOwner.count(number - number % P::kExtentPages);
}

uint32_t Builder::TakeMixedPage() {
    while (PageTaken(m_nextRowPage)) ++m_nextRowPage;
    return m_nextRowPage++;
}

// A page among those a database is made with, below the first page rows
// go to (they hold the system tables' first pages; sysindexes' is page
// 24), that nothing holds yet and that is not `besides` (taken, not yet
// filed); a mixed page when all are held.
uint32_t Builder::TakeSystemPage(uint32_t besides) {
    for (uint32_t p = P::kBootPage + 1; p < kFirstRowPage; ++p)
        if (p != P::kSysindexesFirstPage && p != besides && !PageTaken(p)) return p;
    return TakeMixedPage();
}

// The next page of the index's own extent; a full one is followed by the
// next extent that no page lies in yet.
uint32_t Builder::TakeExtentPage(const std::pair<uint32_t, uint16_t>& index) {
    auto open = m_openExtent.find(index);
    if (open != m_openExtent.end())
        for (uint32_t p = open->second; p < open->second + P::kExtentPages; ++p)
            if (!m_rowPages.count(p) && !m_pages.count(p)) return p;
    uint32_t e = (m_nextRowPage + P::kExtentPages - 1) / P::kExtentPages * P::kExtentPages;
    if (!m_extentOwner.empty()) e = std::max(e, m_extentOwner.rbegin()->first + P::kExtentPages);
    for (;; e += P::kExtentPages) {
        bool free = true;
        for (uint32_t p = e; p < e + P::kExtentPages && free; ++p) free = !PageTaken(p);
        if (free) break;
    }
    m_extentOwner[e] = index;
    m_openExtent[index] = e;
    return e;
}

DataPage& Builder::NewPage(TableState& t, uint8_t type, int indexId) {
    DataPage pg;
    pg.type = type;
    pg.objectId = t.table.objectId;
    pg.indexId = indexId >= 0 ? static_cast<uint16_t>(indexId) : type == P::kTypeText ? R::kTextIndexId : t.table.clustered ? 1 : 0;
    const std::pair<uint32_t, uint16_t> index(pg.objectId, pg.indexId);
    uint32_t& mixed = m_mixedPages[index];
    if (t.system && t.table.name == "sysindexes" && mixed == 0 && !PageTaken(P::kSysindexesFirstPage))
        pg.number = P::kSysindexesFirstPage;
    else if (m_systemPages)
        pg.number = TakeSystemPage();
    else if (mixed < P::kIamSinglePageCount)
        pg.number = TakeMixedPage();
    else
        pg.number = TakeExtentPage(index);
    if (m_extentOwner.count(pg.number - pg.number % P::kExtentPages) == 0) ++mixed;
    pg.bytes.assign(P::kPageSize, 0);
    if (pg.number + 1 > m_dataPages) m_dataPages = pg.number + 1;
    // The index's first page comes with its first IAM page; a table the
    // log creates then has its sysindexes row updated with both.
    uint32_t& iam = m_iamPages[{pg.objectId, pg.indexId, pg.number / P::kIamIntervalPages}];
    if (!iam) {
        iam = m_systemPages ? TakeSystemPage(pg.number) : TakeMixedPage();
        m_dataPages = std::max(m_dataPages, iam + 1);
        if (!t.system) m_firstPages.push_back({pg.objectId, pg.indexId, pg.number, iam});
    } else if (t.emptied.erase(pg.indexId)) {
        m_firstPages.push_back({pg.objectId, pg.indexId, pg.number, iam});
    }
    m_dirtyPages.insert(pg.number);
    return m_rowPages.emplace(pg.number, std::move(pg)).first->second;
}

// The sysindexes updates of the indexes whose first page was taken since
// the last row record: first, root and FirstIAM, logged in the transaction
// that took the page, before the row that needed it.
bool Builder::LogFirstPages(Xact& x) {
    while (!m_firstPages.empty()) {
        const FirstPage f = m_firstPages.front();
        m_firstPages.erase(m_firstPages.begin());
        auto rows = SysRows("sysindexes", {{"id", std::to_string(f.objectId)}, {"indid", std::to_string(f.indexId)}});
        if (rows.empty()) continue;
        const std::string page = PageIdHex(f.page);
        if (!SysUpdate(x, "sysindexes", *rows[0], {{"first", page}, {"root", page}, {"FirstIAM", PageIdHex(f.iam)}}))
            return false;
        x.undo.back().firstPageOf = std::make_pair(f.objectId, f.indexId);
    }
    return true;
}

// Rewrites the rows of a page one behind the other in slot order, as the
// server does when a row needs the page's scattered free space.
void Builder::Compact(DataPage& pg) {
    m_dirtyPages.insert(pg.number);
    std::vector<uint8_t> fresh(P::kPageSize, 0);
    size_t at = P::kHeaderSize;
    for (size_t s = 0; s < pg.offsets.size(); ++s) {
        if (!pg.offsets[s]) continue;
        std::memcpy(&fresh[at], pg.Row(s), pg.lengths[s]);
        pg.offsets[s] = static_cast<uint16_t>(at);
        at += pg.lengths[s];
    }
    pg.bytes.swap(fresh);
    pg.freeData = static_cast<uint16_t>(at);
}

// The owners' row ids follow their slots. The ghost a clustered delete
// left keeps the row id of a row deleted (a rollback puts the row back
// there), not of a row that lives again in another slot.
void Builder::Reslot(DataPage& pg) {
    for (size_t s = 0; s < pg.owners.size(); ++s) {
        LiveRow* owner = pg.owners[s];
        if (!owner) continue;
        if (owner->live && RowLayout::TypeOfStatus(pg.Row(s)[R::kStatusA]) == R::kTypeGhostData) continue;
        owner->rid = {pg.number, 1, static_cast<uint16_t>(s)};
    }
}

// Puts a row into a slot: a new slot inserted at `slot` (the later slots
// move up one), or the row of an existing slot replaced. False when the
// page has no room for it.
bool Builder::PlaceBytes(DataPage& pg, size_t slot, bool insertSlot, const std::vector<uint8_t>& row) {
    m_dirtyPages.insert(pg.number);
    const uint32_t old = insertSlot ? 0 : pg.lengths[slot];
    const uint32_t slotBytes = insertSlot ? P::kSlotEntrySize : 0;
    if (row.size() + slotBytes > pg.FreeCount() + old) return false;
    if (insertSlot) {
        pg.offsets.insert(pg.offsets.begin() + static_cast<ptrdiff_t>(slot), 0);
        pg.lengths.insert(pg.lengths.begin() + static_cast<ptrdiff_t>(slot), 0);
        pg.owners.insert(pg.owners.begin() + static_cast<ptrdiff_t>(slot), nullptr);
    }
    pg.used -= old;
    if (!insertSlot && pg.offsets[slot] && row.size() <= old) {
        std::memcpy(&pg.bytes[pg.offsets[slot]], row.data(), row.size());
    } else {
        pg.offsets[slot] = 0;
        pg.lengths[slot] = 0;
        const size_t limit = P::kPageSize - P::kSlotEntrySize * pg.offsets.size();
        if (pg.freeData + row.size() > limit) Compact(pg);
        pg.offsets[slot] = pg.freeData;
        std::memcpy(&pg.bytes[pg.freeData], row.data(), row.size());
        pg.freeData = static_cast<uint16_t>(pg.freeData + row.size());
    }
    pg.lengths[slot] = static_cast<uint16_t>(row.size());
    pg.used += static_cast<uint32_t>(row.size());
    return true;
}

// Empties a slot (a heap delete leaves offset 0) or takes it out of the
// slot array (the later slots move down one).
void Builder::ClearSlot(DataPage& pg, size_t slot, bool removeSlot) {
    m_dirtyPages.insert(pg.number);
    pg.used -= pg.lengths[slot];
    pg.offsets[slot] = 0;
    pg.lengths[slot] = 0;
    pg.owners[slot] = nullptr;
    if (removeSlot) {
        pg.offsets.erase(pg.offsets.begin() + static_cast<ptrdiff_t>(slot));
        pg.lengths.erase(pg.lengths.begin() + static_cast<ptrdiff_t>(slot));
        pg.owners.erase(pg.owners.begin() + static_cast<ptrdiff_t>(slot));
    }
}

namespace {

// Whether a page's extent is one index's own: the owners are searched
// only when the extent differs from the last page's, so that a walk of a
// page map in page order searches once for each run of an extent's pages.
template <class Owners>
class ExtentOwnership {
public:
    explicit ExtentOwnership(const Owners& owners) : m_owners(owners) {}
    bool Owned(uint32_t page) {
        const uint32_t extent = page - page % P::kExtentPages;
        if (extent != m_extent) {
            m_extent = extent;
            m_owned = m_owners.count(extent) != 0;
        }
        return m_owned;
    }

private:
    const Owners& m_owners;
    uint32_t m_extent = UINT32_MAX;
    bool m_owned = false;
};

}  // namespace

// The tables' data pages: header, rows, slot array; and their manifest.
// The IAM chains of the indexes whose pages the map holds, and the first,
// root and FirstIAM pages of the sysindexes rows on its pages. IAM pages
// keep their numbers across the final map and the backups' maps.
void Builder::AddAllocation(std::map<uint32_t, DataPage>& pages, bool record) {
    using Index = std::pair<uint32_t, uint16_t>;
    // A page of an index, with its entry in the map (a node, which stays
    // where it is while IAM pages are added).
    struct Held {
        uint32_t number;
        const DataPage* page;
    };
    std::map<Index, std::map<uint32_t, std::vector<Held>>> intervals;  // pages by interval
    std::map<Index, std::vector<uint32_t>> mixed;
    ExtentOwnership extents(m_extentOwner);
    {
        // Neighbouring pages mostly share their index and interval: the
        // list of the last page's is used again without a search.
        Index lastIndex;
        uint32_t lastInterval = 0;
        std::map<uint32_t, std::vector<Held>>* byInterval = nullptr;
        std::vector<Held>* list = nullptr;
        for (const auto& [number, pg] : pages) {
            if ((pg.type != P::kTypeData && pg.type != P::kTypeText && pg.type != P::kTypeIndex) || pg.released)
                continue;
            const Index index(pg.objectId, pg.indexId);
            const uint32_t interval = number / P::kIamIntervalPages;
            if (byInterval == nullptr || index != lastIndex) {
                byInterval = &intervals[index];
                lastIndex = index;
                list = nullptr;
            }
            if (list == nullptr || interval != lastInterval) {
                list = &(*byInterval)[interval];
                lastInterval = interval;
            }
            list->push_back({number, &pg});
            if (!extents.Owned(number)) mixed[index].push_back(number);
        }
    }
    std::map<Index, uint32_t> firstIam;
    for (const auto& [index, byInterval] : intervals) {
        std::vector<uint32_t> chain;
        for (const auto& [interval, list] : byInterval) {
            uint32_t& number = m_iamPages[{index.first, index.second, interval}];
            if (!number) {
                number = TakeMixedPage();
                m_dataPages = std::max(m_dataPages, number + 1);
            }
            DataPage iam;
            iam.number = number;
            iam.type = P::kTypeIam;
            iam.objectId = index.first;
            iam.indexId = index.second;
            iam.bytes.assign(P::kPageSize, 0);
            const uint32_t start = interval * P::kIamIntervalPages;
            std::vector<uint8_t> header(P::kIamHeaderFixedEnd + 2, 0);
            Standin::PutU16(&header[R::kFixedEnd], static_cast<uint16_t>(P::kIamHeaderFixedEnd));
            Standin::PutU32(&header[P::kIamFirstPage], start);
            Standin::PutU16(&header[P::kIamFirstPage + 4], 1);
            ManifestIam mi;
            mi.page = number;
            mi.objectId = index.first;
            mi.indexId = index.second;
            mi.intervalStart = start;
            if (chain.empty()) {
                // The mixed-extent pages are kept in the chain's first IAM page.
                const std::vector<uint32_t>& singles = mixed[index];
                for (size_t i = 0; i < singles.size() && i < P::kIamSinglePageCount; ++i) {
                    Standin::PutU32(&header[P::kIamSinglePages + P::kIamSinglePageEntry * i], singles[i]);
                    Standin::PutU16(&header[P::kIamSinglePages + P::kIamSinglePageEntry * i + 4], 1);
                    mi.singlePages.push_back(singles[i]);
                }
            }
            std::vector<uint8_t> bitmap(P::kIamBitmapStart + P::kIamBitmapBytes + 2, 0);
            Standin::PutU16(&bitmap[R::kFixedEnd], static_cast<uint16_t>(P::kIamBitmapStart + P::kIamBitmapBytes));
            for (const Held& held : list) {
                const uint32_t page = held.number;
                if (!extents.Owned(page)) continue;
                const uint32_t extent = page - page % P::kExtentPages;
                const uint32_t bit = (extent - start) / P::kExtentPages;
                uint8_t& byte = bitmap[P::kIamBitmapStart + bit / 8];
                if (byte & (1u << (bit % 8))) continue;
                byte = static_cast<uint8_t>(byte | (1u << (bit % 8)));
                mi.extents.push_back(extent);
            }
            PlaceBytes(iam, 0, true, header);
            PlaceBytes(iam, 1, true, bitmap);
            if (!chain.empty()) {
                iam.prev = chain.back();
                pages.at(chain.back()).next = number;
            }
            mi.prevPage = iam.prev;
            chain.push_back(number);
            pages[number] = std::move(iam);
            if (record) {
                m_madeIams.push_back(number);
                m_manifest.iams.push_back(std::move(mi));
            }
        }
        firstIam[index] = chain.front();
        for (const DamageSpec& d : m_damages) {
            if (d.target != "iam") continue;
            const TableState* t = nullptr;
            auto it = m_tables.find(d.table);
            if (it != m_tables.end()) t = &it->second;
            if (!t || t->table.objectId != index.first) continue;
            const uint16_t wanted = d.value ? static_cast<uint16_t>(*d.value) : t->table.clustered ? 1 : 0;
            if (wanted != index.second) continue;
            pages.at(chain.back()).next = chain.front();
            if (record)
                m_manifest.damages.push_back({d.line, d.target, chain.back(), d.kind, "data",
                                              static_cast<uint64_t>(chain.back()) * P::kPageSize + P::kNextPage});
        }
        if (record)
            for (ManifestIam& mi : m_manifest.iams)
                if (mi.objectId == index.first && mi.indexId == index.second) {
                    mi.prevPage = pages.at(mi.page).prev;
                    mi.nextPage = pages.at(mi.page).next;
                }
    }

    const TableState* sys = Sysindexes();
    if (!sys) return;
    const Table& si = sys->table;
    const int id = si.FindColumn("id"), indid = si.FindColumn("indid"), first = si.FindColumn("first"),
              root = si.FindColumn("root"), iamColumn = si.FindColumn("FirstIAM");
    if (id < 0 || indid < 0 || first < 0 || root < 0 || iamColumn < 0) return;
    auto at = [&](int c) { return static_cast<size_t>(si.columns[static_cast<size_t>(c)].xoffset); };
    for (auto& [number, pg] : pages) {
        if (pg.objectId != si.objectId || pg.type != P::kTypeData) continue;
        for (size_t s = 0; s < pg.offsets.size(); ++s) {
            if (!pg.offsets[s] || R::TypeOfStatus(pg.bytes[pg.offsets[s]]) != R::kTypePrimary) continue;
            uint8_t* row = &pg.bytes[pg.offsets[s]];
            const uint32_t object = Standin::GetU32(row + at(id));
            const uint16_t indexId = Standin::GetU16(row + at(indid));
            const bool nonclustered = indexId > 1 && indexId != R::kTextIndexId;
            const Index index(object, indexId);
            auto list = intervals.find(index);
            if (list == intervals.end()) continue;
            // The first page: the head of a clustered table's page chain, a
            // heap's first page; a heap's root is its last page, where
            // inserts go; a clustered table without index levels is its
            // own root. A nonclustered index's first page heads its leaf
            // level, its root is the page of its highest level.
            uint32_t head = 0, last = 0, top = 0;
            const DataPage* topPage = nullptr;
            for (const auto& [interval, numbers] : list->second)
                for (const Held& held : numbers) {
                    const uint32_t n = held.number;
                    const DataPage& p = *held.page;
                    if (nonclustered && p.level == 0 && p.prev == 0 && !head) head = n;
                    if (p.type == P::kTypeIndex) {
                        if (!top || p.level > topPage->level) {
                            top = n;
                            topPage = &p;
                        }
                        continue;
                    }
                    if (!head && (indexId != 1 || p.prev == 0)) head = n;
                    last = std::max(last, n);
                }
            const uint32_t rootPage = indexId == 0 ? last : top ? top : head;
            PutIndexPages(pg, s, {object, indexId, head, rootPage, firstIam[index]}, record);
            if (record) m_manifest.indexPages.push_back({object, indexId, head, rootPage, firstIam[index]});
        }
    }
}

// A sysindexes row (slot `s` of `pg`) given its index's first, root and
// first IAM pages; a recorded finish sets the row's values too, so the
// description gives what the page holds.
void Builder::PutIndexPages(DataPage& pg, size_t s, const ManifestIndexPages& p, bool values) {
    const Table& si = Sysindexes()->table;
    const int first = si.FindColumn("first"), root = si.FindColumn("root"), iamColumn = si.FindColumn("FirstIAM");
    uint8_t* row = &pg.bytes[pg.offsets[s]];
    auto put = [&](int c, uint32_t page) {
        const Column& column = si.columns[static_cast<size_t>(c)];
        Standin::PutU32(row + column.xoffset, page);
        Standin::PutU16(row + column.xoffset + 4, page ? 1 : 0);
        LiveRow* owner = pg.owners[s];
        if (!values || !owner) return;
        std::string ignored;
        ParseValue(column.type, PageIdHex(page), owner->values.values[static_cast<size_t>(c)], ignored);
    };
    put(first, p.first);
    put(root, p.root);
    put(iamColumn, p.firstIam);
}

// A finish that leaves the data file as it was puts the last finish's
// pages on the sysindexes rows again, as its allocation would.
void Builder::PutLastIndexPages() {
    const TableState* sys = Sysindexes();
    if (!sys) return;
    const Table& si = sys->table;
    const int id = si.FindColumn("id"), indid = si.FindColumn("indid");
    if (id < 0 || indid < 0 || si.FindColumn("first") < 0 || si.FindColumn("root") < 0 ||
        si.FindColumn("FirstIAM") < 0)
        return;
    std::map<std::pair<uint32_t, uint16_t>, const ManifestIndexPages*> last;
    for (const ManifestIndexPages& p : m_manifest.indexPages) last.emplace(std::make_pair(p.objectId, p.indexId), &p);
    for (uint32_t number : sys->pages) {
        DataPage& pg = m_rowPages.at(number);
        for (size_t s = 0; s < pg.offsets.size(); ++s) {
            if (!pg.offsets[s] || R::TypeOfStatus(pg.bytes[pg.offsets[s]]) != R::kTypePrimary) continue;
            const uint8_t* row = &pg.bytes[pg.offsets[s]];
            auto it = last.find({Standin::GetU32(row + si.columns[static_cast<size_t>(id)].xoffset),
                                 Standin::GetU16(row + si.columns[static_cast<size_t>(indid)].xoffset)});
            if (it != last.end()) PutIndexPages(pg, s, *it->second, true);
        }
    }
}

// The PFS pages of the data file: each page the map, the script or the
// file itself holds is allocated; IAM pages and the pages of mixed
// extents say so; heap and text pages give their fullness.
// A page's PFS byte: allocated, its extent mixed or not, an IAM page,
// ghost records, and how full a heap or text page is.
uint8_t Builder::PfsByte(const DataPage& pg) const {
    return PfsByte(pg, !m_extentOwner.count(pg.number - pg.number % P::kExtentPages));
}

uint8_t Builder::PfsByte(const DataPage& pg, bool mixedExtent) const {
    uint8_t b = P::kPfsAllocated;
    if (mixedExtent) b |= P::kPfsMixedExtent;
    if (pg.type == P::kTypeIam) b |= P::kPfsIamPage;
    if (pg.ghosts) b |= P::kPfsGhosts;
    if ((pg.type == P::kTypeData && pg.indexId == 0) || pg.type == P::kTypeText) {
        const uint32_t used = static_cast<uint32_t>(P::kPageSpace - pg.FreeCount());
        const uint32_t percent = used * 100 / P::kPageSpace;
        b |= used == 0 ? 0 : percent <= 50 ? 1 : percent <= 80 ? 2 : percent <= 95 ? 3 : 4;
    }
    return b;
}

void Builder::WritePfsPages(std::vector<uint8_t>& image, const std::map<uint32_t, DataPage>& pages, bool record,
                            uint32_t dataPages) {
    std::vector<uint8_t> bytes(dataPages, 0);
    bytes[P::kFileHeaderPage] = P::kPfsAllocated;
    bytes[P::kBootPage] = P::kPfsAllocated;
    for (const auto& [number, spec] : m_pages)
        if (number < bytes.size()) bytes[number] = P::kPfsAllocated;
    for (uint32_t p = P::kPfsFirstPage; p < dataPages; p = (p / P::kPfsInterval + 1) * P::kPfsInterval)
        bytes[p] = P::kPfsAllocated;
    ExtentOwnership extents(m_extentOwner);
    for (const auto& [number, pg] : pages)
        if (!pg.released) bytes[number] = PfsByte(pg, !extents.Owned(pg.number));
    for (uint32_t p = P::kPfsFirstPage; p < dataPages; p = (p / P::kPfsInterval + 1) * P::kPfsInterval) {
        if (m_pages.count(p)) continue;
        uint8_t* page = image.data() + static_cast<size_t>(p) * P::kPageSize;
        std::memset(page, 0, P::kPageSize);
        WritePageHeader(page, P::kTypePfs, p, 1, 0);
        const uint32_t base = p - p % P::kPfsInterval;
        uint8_t* row = page + P::kHeaderSize;
        Standin::PutU16(row + R::kFixedEnd, static_cast<uint16_t>(P::kPfsRowHeader + P::kPfsInterval));
        for (uint32_t i = 0; i < P::kPfsInterval && base + i < dataPages; ++i) {
            row[P::kPfsRowHeader + i] = bytes[base + i];
            if (record && bytes[base + i]) m_manifest.pfs.push_back({base + i, bytes[base + i]});
        }
        Standin::PutU16(page + P::kSlotCount, 1);
        Standin::PutU16(page + P::kSlotArrayEnd, static_cast<uint16_t>(P::kHeaderSize));
        Standin::PutU16(page + P::kFreeData, static_cast<uint16_t>(P::kSlotArrayEnd));
        Standin::PutU16(page + P::kFreeCount, 0);
    }
}

// A table page's bytes as the data file holds them: its rows, the header
// and the slot array.
void Builder::PageImage(uint32_t number, const DataPage& pg, uint8_t* page) const {
    std::memcpy(page, pg.bytes.data(), P::kPageSize);
    std::memset(page, 0, P::kHeaderSize);
    page[P::kHeaderVersion] = P::kHeaderVersionValue;
    page[P::kType] = pg.type;
    Standin::PutU16(page + P::kIndexId, pg.indexId);
    Standin::PutU32(page + P::kPrevPage, pg.prev);
    Standin::PutU16(page + P::kPrevPage + 4, pg.prev ? 1 : 0);
    Standin::PutU32(page + P::kNextPage, pg.next);
    Standin::PutU16(page + P::kNextPage + 4, pg.next ? 1 : 0);
    const TableState* owner = nullptr;
    for (const auto& [n, t] : m_tables)
        if (t.table.objectId == pg.objectId) owner = &t;
    if (pg.type == P::kTypeData)
        Standin::PutU16(page + P::kFixedLength,
                        static_cast<uint16_t>(R::kFixedStart + (owner ? owner->table.fixedLength : 0)));
    // An index page's fixed part: status, the key's fixed columns, the
    // child; a nonclustered index's pages know their own.
    if (pg.type == P::kTypeIndex && pg.fixedLength)
        Standin::PutU16(page + P::kFixedLength, pg.fixedLength);
    else if (pg.type == P::kTypeIndex && owner)
        Standin::PutU16(page + P::kFixedLength,
                        static_cast<uint16_t>(R::kIndexFixedStart + KeyFixedLength(owner->table) + 6));
    page[P::kLevel] = pg.level;
    Standin::PutU16(page + P::kSlotCount, static_cast<uint16_t>(pg.offsets.size()));
    Standin::PutU32(page + P::kObjectId, pg.objectId);
    Standin::PutU16(page + P::kFreeCount, static_cast<uint16_t>(pg.FreeCount()));
    Standin::PutU16(page + P::kFreeData, pg.freeData);
    Standin::PutU32(page + P::kThisPage, number);
    Standin::PutU16(page + P::kThisPage + 4, 1);
    PutLsn(page + P::kPageLsn, pg.lsn);
    Standin::PutU16(page + P::kGhostCount, pg.ghosts);
    for (size_t s = 0; s < pg.offsets.size(); ++s)
        Standin::PutU16(page + P::kSlotArrayEnd - P::kSlotEntrySize * s, pg.offsets[s]);
}

ManifestDataPage Builder::ManifestEntry(uint32_t number, const DataPage& pg) {
    ManifestDataPage mp;
    mp.page = number;
    mp.type = pg.type;
    mp.objectId = pg.objectId;
    mp.indexId = pg.indexId;
    mp.prevPage = pg.prev;
    mp.nextPage = pg.next;
    mp.lsn = pg.lsn;
    mp.freeCount = static_cast<uint16_t>(pg.FreeCount());
    mp.freeData = pg.freeData;
    mp.ghosts = pg.ghosts;
    mp.level = pg.level;
    for (size_t s = 0; s < pg.offsets.size(); ++s) {
        mp.slots.push_back({static_cast<uint16_t>(s), pg.offsets[s], pg.lengths[s],
                            pg.offsets[s] ? pg.bytes[pg.offsets[s]] : static_cast<uint8_t>(0)});
    }
    return mp;
}

void Builder::WriteRowPages(std::vector<uint8_t>& image, const std::map<uint32_t, DataPage>& pages, bool record) {
    for (const auto& [number, pg] : pages) {
        PageImage(number, pg, image.data() + static_cast<size_t>(number) * P::kPageSize);
        // IAM pages are named by the manifest's iam lines.
        if (record && pg.type != P::kTypeIam) m_manifest.rowPages.push_back(ManifestEntry(number, pg));
    }
}


void WritePageHeader(uint8_t* page, uint8_t type, uint32_t number, uint16_t fileId, uint32_t objectId) {
    page[P::kHeaderVersion] = P::kHeaderVersionValue;
    page[P::kType] = type;
    Standin::PutU32(page + P::kThisPage, number);
    Standin::PutU16(page + P::kThisPage + 4, fileId);
    Standin::PutU32(page + P::kObjectId, objectId);
    Standin::PutU16(page + P::kFreeData, static_cast<uint16_t>(P::kHeaderSize));
    Standin::PutU16(page + P::kFreeCount, static_cast<uint16_t>(P::kSlotArrayEnd - P::kHeaderSize));
}

// Torn-page detection: the last byte of sectors 1 to 15 takes the pattern
// in its low two bits; the bits it replaced go into the torn bits.
void ApplyTornBits(uint8_t* page, uint8_t pattern) {
    uint32_t bits = pattern;
    for (uint32_t k = 1; k < P::kSectorsPerPage; ++k) {
        uint8_t& last = page[k * P::kSectorSize + P::kSectorSize - 1];
        bits |= static_cast<uint32_t>(last & P::kTornPatternMask) << (2 * k);
        last = static_cast<uint8_t>((last & ~P::kTornPatternMask) | pattern);
    }
    Standin::PutU32(page + P::kTornBits, bits);
    Standin::PutU16(page + P::kFlagBits, static_cast<uint16_t>(Standin::GetU16(page + P::kFlagBits) | P::kFlagTornBitsValid));
}

}  // namespace Build
}  // namespace Image
}  // namespace SqlStandin
