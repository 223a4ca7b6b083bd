// Index builds: the upper levels of a clustered index, nonclustered
// indexes kept with every row change, and a table's rows rebuilt when a
// clustered key is added or dropped.
#include "Builder.h"

namespace SqlStandin {
namespace Image {
namespace Build {

// The index row of page `right`, new behind `left` on the level below
// `level`, goes into the index page of `left`'s row, behind it; a level
// with no page yet is a new root over both, whose page the table's
// sysindexes row names. A full index page splits first. Logged as the
// server logs index pages: INSERT_ROWS and DELETE_SPLIT with the
// INDEX_INTERIOR context.
bool Builder::AddIndexEntry(Xact& x, TableState& t, size_t level, uint32_t left, uint32_t right) {
    auto parent = t.parentOf.find(left);
    if (level < t.levels.size() && parent == t.parentOf.end()) {
        // The level's pages no longer lead to `left` (the table was
        // emptied): the index starts again from it.
        t.levels.resize(level);
        if (level == 0) t.parentOf.clear();
    }
    const RowValues& key = PageOf(right).low;
    ManifestRowOp ignored;
    if (level == t.levels.size()) {
        DataPage& root = NewPage(t, P::kTypeIndex);
        root.level = static_cast<uint8_t>(level);
        const std::vector<std::vector<uint8_t>> rows = {EncodeIndexRow(t.table, key, left, true),
                                                        EncodeIndexRow(t.table, key, right, false)};
        for (size_t s = 0; s < rows.size(); ++s)
            if (!PlaceBytes(root, s, true, rows[s])) return Fail("an index row of table " + t.table.name + " does not fit in a page");
        t.levels.push_back({root.number});
        t.parentOf[left] = t.parentOf[right] = root.number;
        t.root = root.number;
        if (!RowRecordAll(x, L::kOpInsertRows, L::kContextIndexInterior, false, t, root, 0, 0, 0, rows, ignored))
            return false;
        if (m_unlogged) return true;
        // A system table's row is in sysindexes since the database was made.
        if (t.system && !SystemTable("sysindexes")) return false;
        auto si = SysRows("sysindexes", {{"id", std::to_string(t.table.objectId)}, {"indid", "1"}});
        return si.empty() || SysUpdate(x, "sysindexes", *si[0], {{"root", PageIdHex(root.number)}});
    }
    DataPage* pg = &PageOf(parent->second);
    const size_t child = R::kIndexFixedStart + KeyFixedLength(t.table);
    auto slotOf = [&](const DataPage& p) {
        for (size_t s = 0; s < p.offsets.size(); ++s)
            if (p.offsets[s] && Standin::GetU32(p.Row(s) + child) == left) return s;
        return p.offsets.size();
    };
    const std::vector<uint8_t> row = EncodeIndexRow(t.table, key, right, false);
    if (row.size() + P::kSlotEntrySize > pg->FreeCount()) {
        if (!SplitIndexPage(x, t, *pg)) return false;
        pg = &PageOf(t.parentOf.at(left));
    }
    const size_t slot = slotOf(*pg);
    if (slot == pg->offsets.size()) return Fail("the index of table " + t.table.name + " has no row for page " + std::to_string(left));
    if (!PlaceBytes(*pg, slot + 1, true, row)) return Fail("an index row of table " + t.table.name + " does not fit in a page");
    t.parentOf[right] = pg->number;
    return RowRecord(x, L::kOpInsertRows, L::kContextIndexInterior, false, t, *pg, static_cast<uint16_t>(slot + 1), 0,
                     0, {row}, ignored);
}

// The upper half of a full index page's rows move to a new page of its
// level linked behind it; the new page's index row goes a level up.
bool Builder::SplitIndexPage(Xact& x, TableState& t, DataPage& old) {
    if (!x.system && !m_unlogged)
        return InSplitXact(x, [&](Xact& split) { return SplitIndexPage(split, t, old); });
    const size_t count = old.offsets.size();
    if (count < 2) return Fail("an index row of table " + t.table.name + " does not fit in a page");
    const size_t first = count / 2;
    const size_t child = R::kIndexFixedStart + KeyFixedLength(t.table);
    std::vector<std::vector<uint8_t>> moved;
    DataPage& fresh = SplitOff(t, old, P::kTypeIndex, t.levels.at(old.level), first, moved);
    fresh.level = old.level;
    for (const std::vector<uint8_t>& row : moved) t.parentOf[Standin::GetU32(row.data() + child)] = fresh.number;
    // The new page is reached from the key of its first row's child.
    fresh.low = PageOf(Standin::GetU32(moved.front().data() + child)).low;
    fresh.hasLow = true;
    ManifestRowOp ignored;
    if (!RowRecordAll(x, L::kOpInsertRows, L::kContextIndexInterior, false, t, fresh, 0, 0, 0, moved, ignored))
        return false;
    for (size_t s = count; s-- > first;) ClearSlot(old, s, true);
    if (!RowRecord(x, L::kOpDeleteSplit, L::kContextIndexInterior, false, t, old, static_cast<uint16_t>(first),
                   static_cast<uint16_t>(count - first), 0, {}, ignored))
        return false;
    return AddIndexEntry(x, t, old.level + 1u, old.number, fresh.number);
}

// The pages of the table's nonclustered indexes not set up yet: the rows
// the table holds when its index is first needed are those it held when
// the index was made, and go into its pages unlogged, as CREATE INDEX
// writes whole pages.
bool Builder::NcSetUp(TableState& t) {
    if (t.system) return true;
    for (const ManifestIndexDef& def : t.indexes) {
        if (def.indexId < 2 || t.nc.count(def.indexId)) continue;
        if (!PrepareTable(t)) return false;
        NcIndex& ix = t.nc[def.indexId];
        ix.id = def.indexId;
        ix.unique = def.unique;
        for (const std::string& name : def.columns) {
            const int c = t.table.FindColumn(name);
            if (c < 0) return Fail("index " + def.name + " names no column " + name);
            ix.keyColumns.push_back(static_cast<size_t>(c));
        }
        ix.leafColumns = ix.keyColumns;
        if (t.table.clustered)
            for (size_t k : t.table.key)
                if (std::find(ix.keyColumns.begin(), ix.keyColumns.end(), k) == ix.keyColumns.end())
                    ix.leafColumns.push_back(k);
        std::vector<NcEntry> existing;
        // (A row being inserted is listed before it has a page.)
        for (const LiveRow& r : t.rows)
            if (r.live && r.rid.page) existing.push_back(NcEntryOf(r));
        if (existing.empty()) continue;
        std::sort(existing.begin(), existing.end(),
                  [&](const NcEntry& a, const NcEntry& b) { return NcCompare(t, ix, a, b) < 0; });
        Xact none;
        const bool unlogged = m_unlogged;
        m_unlogged = true;
        bool ok = true;
        for (const NcEntry& e : existing) ok = ok && NcInsert(none, t, ix, e, false);
        m_unlogged = unlogged;
        if (!ok) return false;
    }
    return true;
}

NcEntry Builder::NcEntryOf(const LiveRow& row) const {
    NcEntry e;
    e.values = row.values;
    // A forwarded heap row keeps the RID of its forwarding stub.
    const RowId& rid = row.home.page ? row.home : row.rid;
    e.rid = {rid.page, rid.file, rid.slot};
    return e;
}

// Index order: the index key and the clustered key's other columns, then
// the uniqueifier, or on a heap the RID.
int Builder::NcCompare(const TableState& t, const NcIndex& ix, const NcEntry& a, const NcEntry& b) const {
    if (int c = CompareColumns(t.table, ix.leafColumns, a.values, b.values)) return c;
    if (t.table.clustered) {
        if (!t.table.HasUniqueifier()) return 0;
        return a.values.uniqueifier < b.values.uniqueifier ? -1 : a.values.uniqueifier > b.values.uniqueifier ? 1 : 0;
    }
    if (a.rid.page != b.rid.page) return a.rid.page < b.rid.page ? -1 : 1;
    return a.rid.slot < b.rid.slot ? -1 : a.rid.slot > b.rid.slot ? 1 : 0;
}

// A leaf row holds the row locator; a non-leaf row holds it only in a
// non-unique index (to tell repeated keys apart), and the child page.
std::vector<uint8_t> Builder::NcRow(const TableState& t, const NcIndex& ix, const NcEntry& e, bool leaf) const {
    const bool locator = leaf || !ix.unique;
    return EncodeNonclusteredRow(t.table, locator ? ix.leafColumns : ix.keyColumns,
                                 locator && t.table.HasUniqueifier(), e.values,
                                 locator && !t.table.clustered ? &e.rid : nullptr, leaf ? nullptr : &e.child);
}

DataPage& Builder::NewNcPage(TableState& t, const NcIndex& ix, uint8_t level) {
    DataPage& pg = NewPage(t, P::kTypeIndex, ix.id);
    pg.level = level;
    const bool locator = level == 0 || !ix.unique;
    pg.fixedLength = static_cast<uint16_t>(NonclusteredFixedLength(
        t.table, locator ? ix.leafColumns : ix.keyColumns, locator && !t.table.clustered, level > 0));
    return pg;
}

// The leaf an entry belongs on: the last whose first entry is not above
// it (the first leaf takes every lower one).
size_t Builder::NcLeafFor(const TableState& t, const NcIndex& ix, const NcEntry& e) const {
    for (size_t i = ix.leaves.size(); i-- > 1;) {
        auto low = ix.low.find(ix.leaves[i]);
        if (low != ix.low.end() && NcCompare(t, ix, low->second, e) <= 0) return i;
    }
    return 0;
}

// A leaf row goes in at its place in index order, logged as INSERT_ROWS of
// the INDEX_LEAF context; a full leaf splits first.
bool Builder::NcInsert(Xact& x, TableState& t, NcIndex& ix, const NcEntry& e, bool compensation) {
    if (ix.leaves.empty()) ix.leaves.push_back(NewNcPage(t, ix, 0).number);
    const std::vector<uint8_t> bytes = NcRow(t, ix, e, true);
    for (int round = 0; round < 3; ++round) {
        DataPage& pg = PageOf(ix.leaves[NcLeafFor(t, ix, e)]);
        std::vector<NcEntry>& list = ix.entries[pg.number];
        size_t lo = 0, hi = list.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (NcCompare(t, ix, list[mid], e) <= 0) lo = mid + 1;
            else hi = mid;
        }
        if (bytes.size() + P::kSlotEntrySize > pg.FreeCount()) {
            if (!NcSplit(x, t, ix, pg)) return false;
            continue;
        }
        PlaceBytes(pg, lo, true, bytes);
        list.insert(list.begin() + static_cast<ptrdiff_t>(lo), e);
        ManifestRowOp ignored;
        return RowRecord(x, L::kOpInsertRows, L::kContextIndexLeaf, compensation, t, pg, static_cast<uint16_t>(lo), 0,
                         0, {bytes}, ignored);
    }
    return Fail("an index row of table " + t.table.name + " does not fit in a page");
}

// The leaf row of a data row goes, logged as DELETE_ROWS of the
// INDEX_LEAF context.
bool Builder::NcDelete(Xact& x, TableState& t, NcIndex& ix, const NcEntry& e, bool compensation) {
    for (size_t i = 0; i < ix.leaves.size(); ++i) {
        std::vector<NcEntry>& list = ix.entries[ix.leaves[i]];
        for (size_t s = 0; s < list.size(); ++s) {
            if (NcCompare(t, ix, list[s], e) != 0) continue;
            DataPage& pg = PageOf(ix.leaves[i]);
            const std::vector<uint8_t> bytes(pg.Row(s), pg.Row(s) + pg.lengths[s]);
            ClearSlot(pg, s, true);
            list.erase(list.begin() + static_cast<ptrdiff_t>(s));
            ManifestRowOp ignored;
            return RowRecord(x, L::kOpDeleteRows, L::kContextIndexLeaf, compensation, t, pg, static_cast<uint16_t>(s),
                             1, 0, {bytes}, ignored);
        }
    }
    return Fail("index " + std::to_string(ix.id) + " of table " + t.table.name + " has no row for the row");
}

// The upper half of a full index page's rows move to a new page of its
// level linked behind it, logged as INSERT_ROWS on the new page and
// DELETE_SPLIT on the old (INDEX_LEAF or INDEX_INTERIOR); the new page's
// index row goes a level up.
bool Builder::NcSplit(Xact& x, TableState& t, NcIndex& ix, DataPage& old) {
    if (!x.system && !m_unlogged)
        return InSplitXact(x, [&](Xact& split) { return NcSplit(split, t, ix, old); });
    const size_t count = old.offsets.size();
    if (count < 2) return Fail("an index row of table " + t.table.name + " does not fit in a page");
    const size_t first = count / 2;
    const uint8_t level = old.level;
    std::vector<uint32_t>& order = level == 0 ? ix.leaves : ix.levels.at(level - 1u);
    std::vector<std::vector<uint8_t>> moved;
    DataPage& fresh = SplitOff(t, old, P::kTypeIndex, order, first, moved, ix.id);
    fresh.level = level;
    fresh.fixedLength = old.fixedLength;
    std::vector<NcEntry>& from = ix.entries[old.number];
    std::vector<NcEntry>& to = ix.entries[fresh.number];
    to.assign(from.begin() + static_cast<ptrdiff_t>(first), from.end());
    from.resize(first);
    for (const NcEntry& e : to)
        if (level > 0) ix.parentOf[e.child] = fresh.number;
    ix.low[fresh.number] = to.front();
    const uint8_t context = level == 0 ? L::kContextIndexLeaf : L::kContextIndexInterior;
    ManifestRowOp ignored;
    if (!RowRecordAll(x, L::kOpInsertRows, context, false, t, fresh, 0, 0, 0, moved, ignored)) return false;
    for (size_t s = count; s-- > first;) ClearSlot(old, s, true);
    if (!RowRecord(x, L::kOpDeleteSplit, context, false, t, old, static_cast<uint16_t>(first),
                   static_cast<uint16_t>(count - first), 0, {}, ignored))
        return false;
    return NcAddUpper(x, t, ix, level + 1u, old.number, fresh.number);
}

// The index row of page `right`, new behind `left`, goes into the page of
// level `level` that holds left's, behind it; a level with no page yet is
// a new root over both, which the index's sysindexes row names. Each
// non-leaf row holds its child's first entry at the time.
bool Builder::NcAddUpper(Xact& x, TableState& t, NcIndex& ix, size_t level, uint32_t left, uint32_t right) {
    ManifestRowOp ignored;
    NcEntry high = ix.entries.at(right).front();
    high.child = right;
    if (level > ix.levels.size()) {
        NcEntry lowest = ix.entries.at(left).front();
        lowest.child = left;
        DataPage& root = NewNcPage(t, ix, static_cast<uint8_t>(level));
        const std::vector<std::vector<uint8_t>> rows = {NcRow(t, ix, lowest, false), NcRow(t, ix, high, false)};
        for (size_t s = 0; s < rows.size(); ++s)
            if (!PlaceBytes(root, s, true, rows[s]))
                return Fail("an index row of table " + t.table.name + " does not fit in a page");
        ix.entries[root.number] = {lowest, high};
        ix.levels.push_back({root.number});
        ix.parentOf[left] = ix.parentOf[right] = root.number;
        if (!RowRecordAll(x, L::kOpInsertRows, L::kContextIndexInterior, false, t, root, 0, 0, 0, rows, ignored))
            return false;
        if (m_unlogged) return true;
        auto si = SysRows("sysindexes", {{"id", std::to_string(t.table.objectId)}, {"indid", std::to_string(ix.id)}});
        return si.empty() || SysUpdate(x, "sysindexes", *si[0], {{"root", PageIdHex(root.number)}});
    }
    const std::vector<uint8_t> row = NcRow(t, ix, high, false);
    DataPage* pg = &PageOf(ix.parentOf.at(left));
    if (row.size() + P::kSlotEntrySize > pg->FreeCount()) {
        if (!NcSplit(x, t, ix, *pg)) return false;
        pg = &PageOf(ix.parentOf.at(left));
    }
    std::vector<NcEntry>& list = ix.entries[pg->number];
    size_t slot = 0;
    while (slot < list.size() && list[slot].child != left) ++slot;
    if (slot == list.size())
        return Fail("index " + std::to_string(ix.id) + " of table " + t.table.name + " has no row for page " +
                    std::to_string(left));
    if (!PlaceBytes(*pg, slot + 1, true, row)) return Fail("an index row of table " + t.table.name + " does not fit in a page");
    list.insert(list.begin() + static_cast<ptrdiff_t>(slot + 1), high);
    ix.parentOf[right] = pg->number;
    return RowRecord(x, L::kOpInsertRows, L::kContextIndexInterior, false, t, *pg, static_cast<uint16_t>(slot + 1), 0,
                     0, {row}, ignored);
}

Builder::KeptModel Builder::KeepModel(const TableState& t) {
    KeptModel k;
    k.table = t.table;
    k.pages = t.pages;
    k.levels = t.levels;
    k.parentOf = t.parentOf;
    k.root = t.root;
    k.textPage = t.textPage;
    k.indexes = t.indexes;
    k.nc = t.nc;
    k.emptied = t.emptied;
    k.dropped = t.dropped;
    const std::string key = Standin::Lower(t.table.name);
    for (const auto& [names, c] : m_constraints)
        if (names.first == key) k.constraints.emplace(names, c);
    for (LiveRow* r : SysRows("sysobjects", {{"parent_obj", std::to_string(t.table.objectId)}, {"xtype", "TR"}})) {
        auto a = m_triggerActions.find(static_cast<uint32_t>(std::stoul(SysText("sysobjects", *r, "id"))));
        if (a != m_triggerActions.end()) k.triggers.insert(*a);
    }
    return k;
}

// The rollback of a DDL line that changed a table's model runs after the
// undo of the system rows the line wrote: pages of the table that the kept
// model does not hold (an index's, made since) are given back, the pages
// the line gave back are allocated again (PFS compensation records), and
// the model is as it was, so the statements after the rollback write the
// pages the table has.
void Builder::UndoModelLater(Xact& x, TableState& t, KeptModel kept, std::vector<std::pair<uint32_t, uint8_t>> released) {
    UndoStep step;
    step.table = &t;
    step.op = "model";
    TableState* table = &t;
    step.restore = [this, table, kept = std::move(kept), released = std::move(released)](Xact& xact) {
        TableState& t = *table;
        std::set<uint32_t> held(kept.pages.begin(), kept.pages.end());
        for (const auto& level : kept.levels) held.insert(level.begin(), level.end());
        for (const auto& [indexId, ix] : kept.nc) {
            held.insert(ix.leaves.begin(), ix.leaves.end());
            for (const auto& level : ix.levels) held.insert(level.begin(), level.end());
        }
        std::vector<std::pair<uint32_t, uint8_t>> spare;
        for (auto& [number, pg] : m_rowPages)
            if (!kept.dropped && pg.objectId == t.table.objectId && !pg.released && pg.indexId != R::kTextIndexId &&
                !held.count(number)) {
                spare.emplace_back(number, PfsByte(pg));
                pg.released = true;
            }
        if (!spare.empty() && !PfsRecords(xact, std::move(spare), false, true)) return false;
        if (!released.empty() && !PfsRecords(xact, released, true)) return false;
        for (const auto& [number, pfs] : released) PageOf(number).released = false;
        t.table = kept.table;
        t.pages = kept.pages;
        t.levels = kept.levels;
        t.parentOf = kept.parentOf;
        t.root = kept.root;
        t.textPage = kept.textPage;
        t.indexes = kept.indexes;
        t.nc = kept.nc;
        t.emptied = kept.emptied;
        t.dropped = kept.dropped;
        ForgetConstraints(Standin::Lower(kept.table.name));
        m_constraints.insert(kept.constraints.begin(), kept.constraints.end());
        for (const auto& [id, actions] : kept.triggers) m_triggerActions[id] = actions;
        return true;
    };
    x.undo.push_back(std::move(step));
}

// A clustered key added or dropped: the pages of the table's old heap or
// clustered index (`base`) and of its nonclustered indexes `nc` are given
// back (PFS records); the nonclustered indexes start again from no pages,
// the table's new base among the indexes that have pages; the rollback
// puts the kept model back and allocates the pages again.
bool Builder::ReleaseOldIndexes(Xact& x, TableState& t, uint16_t base, const std::set<uint16_t>& nc, KeptModel kept) {
    std::vector<std::pair<uint32_t, uint8_t>> pages;
    for (auto& [number, pg] : m_rowPages)
        if (pg.objectId == t.table.objectId && (pg.indexId == base || nc.count(pg.indexId)) && !pg.released) {
            pages.emplace_back(number, PfsByte(pg));
            pg.released = true;
            t.emptied.insert(pg.indexId);
        }
    t.emptied.erase(base);
    t.nc.clear();
    if (!PfsRecords(x, pages, false, false)) return false;
    UndoModelLater(x, t, std::move(kept), std::move(pages));
    return true;
}

// The nonclustered indexes `indexes` start again from no pages (their rows
// locate the table's rows another way now): their sysindexes rows name no
// page.
bool Builder::ClearIndexPages(Xact& x, TableState& t, const std::set<uint16_t>& indexes) {
    const std::string none = PageIdHex(0);
    for (uint16_t indid : indexes)
        for (LiveRow* r : SysRows("sysindexes", {{"id", std::to_string(t.table.objectId)}, {"indid", std::to_string(indid)}}))
            if (SysText("sysindexes", *r, "first") != none || SysText("sysindexes", *r, "root") != none ||
                SysText("sysindexes", *r, "FirstIAM") != none)
                if (!SysUpdate(x, "sysindexes", *r, {{"first", none}, {"root", none}, {"FirstIAM", none}})) return false;
    return true;
}

// The rows of a table whose clustered index was added or dropped move into
// its new structure (the model's table already says which), as SQL Server
// builds an index in full recovery: the rows, in the order given, are laid
// on new pages filled one behind the other, the nonclustered indexes are
// built again over the rows' new locators, and each new page is logged
// whole, as a FORMAT_PAGE of its structure's context carrying the page's
// image (no row is logged as inserted: a log reader sees no row change);
// the new indexes' first and root pages go into their sysindexes rows;
// then the old structures' pages are given back (PFS records). The
// rollback gives the new pages back, allocates the old ones again and puts
// each row back where it lay, whose bytes the old pages still hold.
bool Builder::RebuildRows(Xact& x, TableState& t, const std::vector<LiveRow*>& rows, KeptModel kept) {
    std::vector<std::pair<uint32_t, uint8_t>> old;
    std::set<uint32_t> before;
    for (auto& [number, pg] : m_rowPages)
        if (pg.objectId == t.table.objectId && !pg.released && pg.indexId != R::kTextIndexId) {
            old.emplace_back(number, PfsByte(pg));
            before.insert(number);
        }
    struct RowPlace {
        LiveRow* row;
        RowId rid, home;
        uint32_t uniqueifier;
    };
    std::vector<RowPlace> places;
    const std::map<std::string, uint32_t> uniqueifiers = t.uniqueifiers;
    t.uniqueifiers.clear();
    // Each new structure's first page is a first page again, named in its
    // sysindexes row: one that had pages before takes it as emptied, one
    // that had none with its first IAM page.
    t.nc.clear();
    auto rebuilt = [&](uint16_t indid) {
        t.emptied.erase(indid);
        for (const auto& [index, iam] : m_iamPages)
            if (std::get<0>(index) == t.table.objectId && std::get<1>(index) == indid) {
                t.emptied.insert(indid);
                break;
            }
    };
    rebuilt(t.table.clustered ? 1 : 0);
    for (const ManifestIndexDef& i : t.indexes)
        if (i.indexId > 1) rebuilt(i.indexId);
    const bool unlogged = m_unlogged;
    m_unlogged = true;
    bool ok = true;
    for (LiveRow* row : rows) {
        places.push_back({row, row->rid, row->home, row->values.uniqueifier});
        row->home = RowId();
        if (t.table.HasUniqueifier()) {
            row->values.uniqueifier = 0;
            uint32_t& next = t.uniqueifiers[KeyText(t.table, row->values)];
            row->values.uniqueifier = next++;
        }
        ManifestRowOp ignored;
        if (!(ok = InsertDataRow(x, t, *row, false, ignored, nullptr))) break;
    }
    m_unlogged = unlogged;
    if (!ok || !NcSetUp(t)) return false;
    std::vector<uint8_t> image(P::kPageSize);
    for (auto& [number, pg] : m_rowPages) {
        if (pg.objectId != t.table.objectId || pg.released || pg.indexId == R::kTextIndexId || before.count(number))
            continue;
        PageImage(number, pg, image.data());
        const uint8_t context = pg.type == P::kTypeData ? RowContext(t)
                                : pg.indexId > 1 && pg.level == 0 ? L::kContextIndexLeaf
                                                                   : L::kContextIndexInterior;
        ManifestRowOp ignored;
        if (!RowRecord(x, L::kOpFormatPage, context, false, t, pg, 0, 0, 0, {image}, ignored)) return false;
    }
    if (!LogFirstPages(x)) return false;
    const std::string id = std::to_string(t.table.objectId);
    auto root = [&](uint16_t indid, uint32_t page) {
        auto si = SysRows("sysindexes", {{"id", id}, {"indid", std::to_string(indid)}});
        return si.empty() || SysUpdate(x, "sysindexes", *si[0], {{"root", PageIdHex(page)}});
    };
    if (t.table.clustered && t.root && !root(1, t.root)) return false;
    for (const auto& [indid, ix] : t.nc)
        if (!ix.levels.empty() && !root(indid, ix.levels.back().front())) return false;
    for (const auto& [number, pfs] : old) PageOf(number).released = true;
    if (!PfsRecords(x, old, false, false)) return false;
    // Undone newest first: the model (and the pages) back, then the rows.
    UndoStep step;
    step.table = &t;
    step.op = "model";
    step.restore = [table = &t, places = std::move(places), uniqueifiers](Xact&) {
        for (const RowPlace& p : places) {
            p.row->rid = p.rid;
            p.row->home = p.home;
            p.row->values.uniqueifier = p.uniqueifier;
        }
        table->uniqueifiers = uniqueifiers;
        return true;
    };
    x.undo.push_back(std::move(step));
    UndoModelLater(x, t, std::move(kept), std::move(old));
    return true;
}

// ALTER TABLE ... ADD CONSTRAINT ... CLUSTERED on a heap, or CREATE
// [UNIQUE] CLUSTERED INDEX (no `kind`): the table becomes its clustered
// index. The heap's sysindexes row (indid 0) is deleted, then the
// constraint's sysobjects row and the index's sysindexes and sysindexkeys
// rows are inserted; the nonclustered indexes, whose rows locate by the
// key now, start again from no pages. A table without rows gives the
// heap's and their pages back; one with rows is rebuilt (RebuildRows): its
// rows in key order, a repeated key of a non-unique index with the next
// uniqueifier.
bool Builder::AddClusteredKey(Xact& x, TableState& t, ManifestIndexDef def, const std::string& kind) {
    if (!kind.empty() && !def.unique) return Fail("a key constraint's index is unique");
    std::vector<size_t> key;
    for (const std::string& n : def.columns) key.push_back(static_cast<size_t>(t.table.FindColumn(n)));
    Table keyed = t.table;
    keyed.clustered = true;
    keyed.unique = def.unique;
    keyed.key = key;
    std::vector<LiveRow*> moved;
    for (const LiveRow* r : PageOrderRows(t)) moved.push_back(const_cast<LiveRow*>(r));
    std::stable_sort(moved.begin(), moved.end(), [&](const LiveRow* a, const LiveRow* b) {
        return CompareKeyValues(keyed, a->values, b->values) < 0;
    });
    if (def.unique)
        for (size_t i = 1; i < moved.size(); ++i)
            if (CompareKeyValues(keyed, moved[i - 1]->values, moved[i]->values) == 0)
                return Fail("duplicate key " + KeyText(keyed, moved[i]->values) + " in table " + t.table.name);
    KeptModel kept = KeepModel(t);
    const std::string id = std::to_string(t.table.objectId);
    std::set<uint16_t> nc;
    for (const ManifestIndexDef& i : t.indexes) nc.insert(i.indexId);
    BeginDdl("create-index", def.name, t.table.objectId, x);
    t.table = keyed;
    t.pages.clear();
    t.levels.clear();
    t.parentOf.clear();
    t.root = 0;
    t.indexes.insert(t.indexes.begin(), def);
    if (!kind.empty()) {
        m_constraints[{Standin::Lower(t.table.name), Standin::Lower(def.name)}] = {kind, m_nextObjectId};
        m_nextObjectId += 16;
    }
    SysRowList rows;
    if (!SysDelete(x, "sysindexes", {{"id", id}, {"indid", "0"}}) || !IndexRowTexts(t, def, rows) ||
        !InsertSysRows(x, rows) || !ClearIndexPages(x, t, nc))
        return false;
    if (moved.empty() ? !ReleaseOldIndexes(x, t, 0, nc, std::move(kept)) : !RebuildRows(x, t, moved, std::move(kept)))
        return false;
    EndDdl("CREATE INDEX [" + def.name + "] on " + t.table.name,
           "CREATE INDEX [" + def.name + "] ON " + t.table.name + " (" + JoinList(def.columns) + ")");
    return true;
}

// DROP CONSTRAINT of a clustered key, or DROP INDEX of a clustered index:
// the table becomes a heap again. The constraint's sysobjects row and the
// index's sysindexes and sysindexkeys rows are deleted and the heap's
// sysindexes row inserted; the nonclustered indexes start again from no
// pages. A table without rows gives the index's pages and theirs back; one
// with rows is rebuilt into a heap in the index's order (RebuildRows).
bool Builder::DropClusteredKey(Xact& x, TableState& t, std::vector<ManifestIndexDef>::iterator def) {
    auto constraint = m_constraints.find({Standin::Lower(t.table.name), Standin::Lower(def->name)});
    std::vector<LiveRow*> moved;
    for (const LiveRow* r : PageOrderRows(t)) moved.push_back(const_cast<LiveRow*>(r));
    KeptModel kept = KeepModel(t);
    const std::string id = std::to_string(t.table.objectId), name = def->name;
    BeginDdl("drop-index", name, t.table.objectId, x);
    std::set<uint16_t> nc;
    for (const ManifestIndexDef& i : t.indexes)
        if (i.indexId > 1) nc.insert(i.indexId);
    t.table.clustered = t.table.unique = false;
    t.table.key.clear();
    t.pages.clear();
    t.levels.clear();
    t.parentOf.clear();
    t.root = 0;
    t.indexes.erase(def);
    if ((constraint != m_constraints.end() &&
         !SysDelete(x, "sysobjects", {{"id", std::to_string(constraint->second.second)}})) ||
        !SysDelete(x, "sysindexes", {{"id", id}, {"indid", "1"}}) ||
        !SysDelete(x, "sysindexkeys", {{"id", id}, {"indid", "1"}}) || !SysInsert(x, "sysindexes", HeapIndexRow(t)) ||
        !ClearIndexPages(x, t, nc))
        return false;
    if (constraint != m_constraints.end()) m_constraints.erase(constraint);
    if (moved.empty() ? !ReleaseOldIndexes(x, t, 1, nc, std::move(kept)) : !RebuildRows(x, t, moved, std::move(kept)))
        return false;
    EndDdl("DROP INDEX " + t.table.name + ".[" + name + "]", "DROP INDEX " + t.table.name + ".[" + name + "]");
    return true;
}

}  // namespace Build
}  // namespace Image
}  // namespace SqlStandin
