// Rows and their log records: inserts, deletes and updates on heap and
// clustered pages, forwarded rows, page splits, and the logged row lines of
// a script.
#include "Builder.h"

namespace SqlStandin {
namespace Image {
namespace Build {

// A row operation's log record: the row id, object, the page's LSN before
// the change and the elements; the page takes the record's LSN.
bool Builder::RowRecordOf(Xact& x, uint8_t op, uint8_t context, bool compensation, TableState& t, DataPage& pg,
                          uint16_t slot, uint16_t at48, uint16_t at50, const Piece* elements, size_t n,
                          ManifestRowOp& mop) {
    if (m_unlogged) return true;
    if (!m_firstPages.empty() && !LogFirstPages(x)) return false;
    // The body is built in the builder's own buffer, used again by every record.
    std::vector<size_t>& at = m_elementAt;
    at.resize(n);
    size_t end = n < 2 ? L::kRowSingleElement : RoundUp(L::kRowElementLengths + L::kSlotEntrySize * n, 4);
    for (size_t i = 0; i < n; ++i) {
        if (n >= 2) end = RoundUp(end, 4);
        at[i] = end;
        end += elements[i].size;
    }
    std::vector<uint8_t>& body = m_body;
    body.assign(std::max(end, L::kRowSingleElement) - L::kRecBody, 0);
    uint8_t* b = body.data() - L::kRecBody;
    Standin::PutU32(b + L::kRowPage, pg.number);
    Standin::PutU16(b + L::kRowFile, 1);
    Standin::PutU16(b + L::kRowSlot, slot);
    Standin::PutU32(b + L::kRowObjectId, t.table.objectId);
    PutLsn(b + L::kRowPrevPageLsn, pg.lsn);
    Standin::PutU16(b + L::kRowIndexId, pg.indexId);
    Standin::PutU16(b + L::kRowModifyOffset, at48);
    Standin::PutU16(b + L::kRowReplaced, at50);
    Standin::PutU16(b + L::kRowElementCount, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) {
        Standin::PutU16(b + L::kRowElementLengths + L::kSlotEntrySize * i, static_cast<uint16_t>(elements[i].size));
        if (elements[i].size) std::memcpy(b + at[i], elements[i].data, elements[i].size);
    }
    ManifestRecord rec;
    rec.typedRow = true;
    rec.rowId = {pg.number, 1, slot};
    rec.prevPageLsn = pg.lsn;
    Lsn lsn;
    if (!AddRecord(op, context, x.id, x.last, compensation ? L::kFlagCompensation : 0, body, rec, lsn)) return false;
    x.last = lsn;
    pg.lsn = lsn;
    mop.lsns.push_back(lsn);
    return true;
}

void Builder::RecordValues(const TableState& t, const RowValues* before, const RowValues* after, ManifestRowOp& mop) {
    mop.values.reserve(t.table.columns.size());
    for (size_t c = 0; c < t.table.columns.size(); ++c) {
        const Column& col = t.table.columns[c];
        if (col.dropped) continue;
        ManifestValue v;
        v.colid = col.colid;
        if (before) {
            v.hasBefore = true;
            v.before = ValueText(col.type, c < before->values.size() ? before->values[c] : Value());
        }
        if (after) {
            v.hasAfter = true;
            v.after = ValueText(col.type, after->values[c]);
        }
        mop.values.push_back(std::move(v));
    }
}

// The page and slot position of a new row in a clustered table: the last
// page whose first row's key is not above the row's, and the position
// behind the rows whose keys are not above it.
bool Builder::FindClusteredPlace(TableState& t, const RowValues& v, uint32_t& page, size_t& pos) {
    if (t.pages.empty()) {
        DataPage& pg = NewPage(t);
        t.pages.push_back(pg.number);
    }
    // A page the index leads to takes the keys from its index row's key on;
    // a page without one, from its first row's.
    size_t chosen = 0;
    for (size_t i = t.pages.size(); i-- > 0;) {
        const DataPage& pg = PageOf(t.pages[i]);
        const RowValues* low = pg.hasLow ? &pg.low : pg.owners.empty() ? nullptr : &pg.owners[0]->values;
        if (low && CompareKey(t.table, *low, v) <= 0) {
            chosen = i;
            break;
        }
    }
    const DataPage& pg = PageOf(t.pages[chosen]);
    size_t lo = 0, hi = pg.owners.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (CompareKey(t.table, pg.owners[mid]->values, v) <= 0) lo = mid + 1;
        else hi = mid;
    }
    page = pg.number;
    pos = lo;
    return true;
}

// A new page of the table linked behind `old` (and behind it in `order`),
// holding copies of old's rows from slot `first` on, also given in moved;
// the caller logs the move and takes the rows off the old page.
DataPage& Builder::SplitOff(TableState& t, DataPage& old, uint8_t type, std::vector<uint32_t>& order, size_t first,
                            std::vector<std::vector<uint8_t>>& moved, int indexId) {
    DataPage& fresh = NewPage(t, type, indexId);
    order.insert(std::find(order.begin(), order.end(), old.number) + 1, fresh.number);
    fresh.prev = old.number;
    fresh.next = old.next;
    if (old.next) PageOf(old.next).prev = fresh.number;
    old.next = fresh.number;
    for (size_t s = first; s < old.offsets.size(); ++s) {
        moved.emplace_back(old.Row(s), old.Row(s) + old.lengths[s]);
        PlaceBytes(fresh, s - first, true, moved.back());
    }
    return fresh;
}

// Where a split of a clustered page puts its first moved slot and the row
// it makes room for. The split lies nearest the middle of the rows where
// the row's page then has room for it; at the row's own place the row may
// stay behind the rows before it or be the new page's first. With no such
// split the row's neighbours on one side go: the row's page then holds
// only the other side's rows, and the next split leaves the row a page of
// its own (a row of up to 8,060 bytes always fits one).
static void ChooseSplit(const DataPage& pg, size_t pos, size_t need, bool grown, size_t& first, bool& toFresh) {
    const size_t count = pg.offsets.size();
    std::vector<size_t> before(count + 1, 0);  // bytes of slots [0, i), slot entries included
    for (size_t s = 0; s < count; ++s) before[s + 1] = before[s] + pg.lengths[s] + P::kSlotEntrySize;
    const size_t own = grown ? pg.lengths[pos] + P::kSlotEntrySize : 0;
    auto fits = [&](size_t f, bool fresh) {
        // Neither page may be left empty (a grown row is among the rows).
        const size_t oldRows = f + (!grown && !fresh ? 1 : 0);
        const size_t freshRows = count - f + (!grown && fresh ? 1 : 0);
        if (oldRows == 0 || freshRows == 0) return false;
        const size_t bytes = fresh ? before[count] - before[f] : before[f];
        return bytes - own + need <= P::kPageSpace;
    };
    for (size_t d = 0; d <= count; ++d)
        for (size_t f : {count / 2 - std::min(d, count / 2), count / 2 + d}) {
            if (f > count) continue;
            // The row goes where its key leads; at its own place, either way.
            const bool fresh = grown ? pos >= f : f <= pos;
            if (!grown && f == pos && fits(f, false)) {
                first = f;
                toFresh = false;
                return;
            }
            if (fits(f, fresh)) {
                first = f;
                toFresh = fresh;
                return;
            }
        }
    if (grown) {
        first = pos ? pos : 1;
        toFresh = pos != 0;
    } else {
        first = pos;
        toFresh = pos == count || before[pos] > before[count] - before[pos];
    }
}

// A page split: a clustered page's rows from the split point on move to a
// new page linked behind it, the point chosen so the row the split is for
// fits its page. The moved rows are logged as one INSERT_ROWS on the new
// page, then a DELETE_SPLIT on the old page names the first slot moved (at
// 48 the number of rows it removed), in the split's own transaction.
bool Builder::SplitPage(Xact& x, TableState& t, DataPage& old, const SplitRow& incoming) {
    if (!x.system && !m_unlogged)
        return InSplitXact(x, [&](Xact& split) { return SplitPage(split, t, old, incoming); });
    const size_t count = old.offsets.size();
    if (count < (incoming.grown ? 2u : 1u)) return Fail("a row of table " + t.table.name + " does not fit in a page");
    size_t first = count / 2;
    bool toFresh = false;
    ChooseSplit(old, incoming.pos, incoming.need, incoming.grown, first, toFresh);
    std::vector<std::vector<uint8_t>> moved;
    DataPage& fresh = SplitOff(t, old, P::kTypeData, t.pages, first, moved);
    for (size_t s = first; s < count; ++s) {
        fresh.owners[s - first] = old.owners[s];
        if (old.owners[s] == nullptr) continue;
        if (RowLayout::TypeOfStatus(moved[s - first][R::kStatusA]) == R::kTypeGhostData) {
            --old.ghosts;
            ++fresh.ghosts;
        }
    }
    ManifestRowOp split;
    split.line = m_line->number;
    split.table = t.table.name;
    split.objectId = t.table.objectId;
    split.op = "split";
    split.shape = "split";
    split.xact = x.id;
    split.before = {old.number, 1, static_cast<uint16_t>(first)};
    split.after = {fresh.number, 1, 0};
    if (!moved.empty() &&
        !RowRecordAll(x, L::kOpInsertRows, L::kContextClustered, false, t, fresh, 0, 0, 0, moved, split))
        return false;
    for (size_t s = count; s-- > first;) ClearSlot(old, s, true);
    if (first < count && !RowRecord(x, L::kOpDeleteSplit, L::kContextClustered, false, t, old,
                                    static_cast<uint16_t>(first), static_cast<uint16_t>(count - first), 0, {}, split))
        return false;
    Reslot(fresh);
    if (!m_unlogged && !moved.empty()) m_manifest.rowOps.push_back(split);
    if (toFresh && first == incoming.pos && !incoming.grown && incoming.key) {
        // The new row is the new page's first: the index leads to it.
        fresh.low = *incoming.key;
        fresh.hasLow = true;
    } else {
        for (LiveRow* r : fresh.owners)
            if (r) {
                fresh.low = r->values;
                fresh.hasLow = true;
                break;
            }
    }
    return !fresh.hasLow || AddIndexEntry(x, t, 0, old.number, fresh.number);
}

// A clustered row that grows past its page's free space: SQL Server splits
// the page until the row's page has room, and then changes the row in
// place.
bool Builder::MakeRoomToGrow(Xact& x, TableState& t, LiveRow& row, const RowValues& after) {
    if (!t.table.clustered || CompareKey(t.table, row.values, after) != 0) return true;
    const RowValues old = row.values;
    row.values = after;
    const size_t need = RowBytes(t, row, R::kTypePrimary).size() + P::kSlotEntrySize;
    row.values = old;
    if (need - P::kSlotEntrySize > R::kMaxRowSize) return true;  // refused by the update
    for (int round = 0; round < 3; ++round) {
        DataPage& pg = PageOf(row.rid.page);
        if (need <= pg.lengths[row.rid.slot] + P::kSlotEntrySize + pg.FreeCount()) return true;
        if (!SplitPage(x, t, pg, {row.rid.slot, need, true, nullptr})) return false;
    }
    return Fail("a row of table " + t.table.name + " does not fit in a split page");
}

// The refusal of a row longer than any page holds (an insert's, or an
// update's in any shape, before it moves or splits anything).
static std::string TooLongRow(size_t bytes) {
    return "a row of " + std::to_string(bytes) + " bytes does not fit in a page";
}

bool Builder::InsertDataRow(Xact& x, TableState& t, LiveRow& row, bool compensation, ManifestRowOp& mop,
                            const RowId* at) {
    std::vector<uint8_t> bytes = RowBytes(t, row, R::kTypePrimary);
    if (bytes.size() > R::kMaxRowSize) return Fail(TooLongRow(bytes.size()));
    if (at && row.home.page) return PutBackForwardedRow(x, t, row, *at, compensation, mop);
    DataPage* pg = nullptr;
    size_t slot = 0;
    bool insertSlot = true;
    if (at) {
        // Back into the slot it had (a rollback of a delete).
        pg = &PageOf(at->page);
        slot = at->slot;
        insertSlot = !t.table.clustered ? false : pg->owners.size() <= slot || pg->owners[slot] != &row;
        if (!insertSlot && t.table.clustered) --pg->ghosts;
    } else if (t.table.clustered) {
        uint32_t number = 0;
        FindClusteredPlace(t, row.values, number, slot);
        pg = &PageOf(number);
        if (bytes.size() + P::kSlotEntrySize > pg->FreeCount()) {
            if (slot == pg->offsets.size() && number == t.pages.back()) {
                DataPage& next = NewPage(t);
                next.prev = pg->number;
                pg->next = next.number;
                t.pages.push_back(next.number);
                next.low = row.values;
                next.hasLow = true;
                if (!AddIndexEntry(x, t, 0, pg->number, next.number)) return false;
                pg = &next;
                slot = 0;
            } else {
                // A split, again on the row's new page until it fits.
                for (int round = 0; bytes.size() + P::kSlotEntrySize > pg->FreeCount(); ++round) {
                    if (round == 3) return Fail("a row of table " + t.table.name + " does not fit in a split page");
                    if (!SplitPage(x, t, *pg, {slot, bytes.size() + P::kSlotEntrySize, false, &row.values})) return false;
                    FindClusteredPlace(t, row.values, number, slot);
                    pg = &PageOf(number);
                }
            }
        }
    } else {
        if (!t.pages.empty()) pg = &PageOf(t.pages.back());
        if (!pg || bytes.size() + P::kSlotEntrySize > pg->FreeCount()) {
            pg = &NewPage(t);
            t.pages.push_back(pg->number);
        }
        slot = pg->offsets.size();
    }
    if (!PlaceBytes(*pg, slot, insertSlot, bytes)) return Fail("no room for the row on page " + std::to_string(pg->number));
    pg->owners[slot] = &row;
    // A slot put in the middle moves the later ones; one added at the end
    // (every heap insert) moves none.
    if (insertSlot && slot + 1 < pg->owners.size()) Reslot(*pg);
    else row.rid = {pg->number, 1, static_cast<uint16_t>(slot)};
    row.live = true;
    mop.after = row.rid;
    // The halves of an update logged as a delete and an insert carry the
    // update-pair flag (bit 0 of the u16 at 50).
    const uint16_t pair = mop.shape == "delete-insert" ? 1 : 0;
    return RowRecord(x, L::kOpInsertRows, RowContext(t), compensation, t, *pg, static_cast<uint16_t>(slot), 0, pair,
                     {bytes}, mop);
}

// The rollback of a forwarded heap row's delete: the delete's two records
// undone newest first, the stub back into the row's home slot, then the
// row's data back into the slot it had behind the stub (`at`). The row
// comes back forwarded as it was; its whole bytes need not fit its home
// page, which they had outgrown.
bool Builder::PutBackForwardedRow(Xact& x, TableState& t, LiveRow& row, const RowId& at, bool compensation,
                                  ManifestRowOp& mop) {
    const RowId home = row.home;
    DataPage& hp = PageOf(home.page);
    const std::vector<uint8_t> stub = StubBytes(at);
    if (!PlaceBytes(hp, home.slot, false, stub))
        return Fail("no room for the forwarding stub on page " + std::to_string(home.page) + " to come back to");
    if (!RowRecord(x, L::kOpInsertRows, L::kContextHeap, compensation, t, hp, home.slot, 0, 0, {stub}, mop))
        return false;
    DataPage& fp = PageOf(at.page);
    const std::vector<uint8_t> bytes = RowBytes(t, row, R::kTypeForwarded);
    if (!PlaceBytes(fp, at.slot, false, bytes))
        return Fail("no room for the forwarded row on page " + std::to_string(at.page) + " to come back to");
    fp.owners[at.slot] = &row;
    row.rid = at;
    row.live = true;
    mop.after = at;
    return RowRecord(x, L::kOpInsertRows, RowContext(t), compensation, t, fp, at.slot, 0, 0, {bytes}, mop);
}

bool Builder::DeleteDataRow(Xact& x, TableState& t, LiveRow& row, bool compensation, ManifestRowOp& mop) {
    DataPage& pg = PageOf(row.rid.page);
    const size_t slot = row.rid.slot;
    const std::vector<uint8_t> bytes(pg.Row(slot), pg.Row(slot) + pg.lengths[slot]);
    mop.before = row.home.page ? row.home : row.rid;
    row.live = false;
    const uint16_t pair = mop.shape == "delete-insert" ? 1 : 0;
    if (t.table.clustered && !compensation) {
        // The row stays on the page as a ghost record until cleanup.
        pg.bytes[pg.offsets[slot] + R::kStatusA] = static_cast<uint8_t>(
            (bytes[R::kStatusA] & ~R::kStatusTypeMask) | R::StatusOfType(R::kTypeGhostData));
        ++pg.ghosts;
        return RowRecord(x, L::kOpDeleteRows, L::kContextMarkAsGhost, compensation, t, pg, static_cast<uint16_t>(slot),
                         1, pair, {bytes}, mop);
    }
    ClearSlot(pg, slot, t.table.clustered);
    Reslot(pg);
    if (!RowRecord(x, L::kOpDeleteRows, RowContext(t), compensation, t, pg, static_cast<uint16_t>(slot), 1, pair,
                   {bytes}, mop))
        return false;
    if (row.home.page) {
        // A forwarded row: its stub goes too.
        DataPage& home = PageOf(row.home.page);
        const std::vector<uint8_t> stub(home.Row(row.home.slot), home.Row(row.home.slot) + home.lengths[row.home.slot]);
        ClearSlot(home, row.home.slot, false);
        if (!RowRecord(x, L::kOpDeleteRows, L::kContextHeap, compensation, t, home, row.home.slot, 1, 0, {stub}, mop))
            return false;
        row.rid = row.home;
        row.home = RowId();
    }
    return true;
}

// A heap row that no longer fits its page moves to another page as a
// forwarded row; a forwarding stub with the new row id takes its slot.
// Logged as the update's delete of the old row and insert of the forwarded
// row (the halves of an update, with the update-pair flag), then the insert
// of the stub. A forwarded row that outgrows its page again moves on: its
// home's stub is written anew to point at the new place (the stub's delete
// and insert), so the row stays one hop from its home.
// A forwarding stub that points at `to`.
std::vector<uint8_t> Builder::StubBytes(const RowId& to) {
    std::vector<uint8_t> stub(R::kStubSize, 0);
    stub[R::kStatusA] = R::StatusOfType(R::kTypeForwardingStub);
    Standin::PutU32(&stub[R::kStubPage], to.page);
    Standin::PutU16(&stub[R::kStubFile], to.file);
    Standin::PutU16(&stub[R::kStubSlot], to.slot);
    return stub;
}

bool Builder::ForwardRow(Xact& x, TableState& t, LiveRow& row, const std::vector<uint8_t>& before,
                         const RowValues& after, bool compensation, ManifestRowOp& mop) {
    if (t.table.clustered) return Fail("the row of clustered table " + t.table.name + " does not fit its page");
    const bool again = row.home.page != 0;
    const RowId from = row.rid;
    const RowId home = again ? row.home : row.rid;
    DataPage* target = nullptr;
    row.values = after;
    const std::vector<uint8_t> moved = RowBytes(t, row, R::kTypeForwarded);
    for (uint32_t n : t.pages) {
        DataPage& pg = PageOf(n);
        if (n != home.page && n != from.page && moved.size() + P::kSlotEntrySize <= pg.FreeCount()) target = &pg;
    }
    if (!target) {
        target = &NewPage(t);
        t.pages.push_back(target->number);
    }
    constexpr uint16_t kPair = 1;
    DataPage& fp = PageOf(from.page);
    ClearSlot(fp, from.slot, false);
    if (!RowRecord(x, L::kOpDeleteRows, L::kContextHeap, compensation, t, fp, from.slot, 1, kPair, {before}, mop))
        return false;
    const size_t slot = target->offsets.size();
    PlaceBytes(*target, slot, true, moved);
    target->owners[slot] = &row;
    row.rid = {target->number, 1, static_cast<uint16_t>(slot)};
    row.home = home;
    if (!RowRecord(x, L::kOpInsertRows, L::kContextHeap, compensation, t, *target, static_cast<uint16_t>(slot), 0,
                   kPair, {moved}, mop))
        return false;
    DataPage& hp = PageOf(home.page);
    if (again) {
        const std::vector<uint8_t> old(hp.Row(home.slot), hp.Row(home.slot) + hp.lengths[home.slot]);
        ClearSlot(hp, home.slot, false);
        if (!RowRecord(x, L::kOpDeleteRows, L::kContextHeap, compensation, t, hp, home.slot, 1, 0, {old}, mop))
            return false;
    }
    const std::vector<uint8_t> stub = StubBytes(row.rid);
    PlaceBytes(hp, home.slot, false, stub);
    mop.after = row.rid;
    mop.shape = again ? "reforward" : "forward";
    return RowRecord(x, L::kOpInsertRows, L::kContextHeap, compensation, t, hp, home.slot, 0, 0, {stub}, mop);
}

// The rollback of a heap row's move behind a forwarding stub, the move's
// records undone newest first as compensation records, each on the page
// and slot of the record it undoes. A first move (three records): the stub
// leaves the row's home slot, the forwarded row leaves its page, and the
// row's earlier bytes go back into its home slot, which the row's row id
// names again. A move on of a forwarded row (four records; `back` is the
// slot it had): the stub naming the new place leaves the home slot and the
// stub naming the old one comes back, the row leaves its new page, and its
// earlier bytes go back into the slot they had, still forwarded. SQL Server
// keeps the room an open transaction frees on a page for the transaction,
// so the row's earlier place is there to come back to.
bool Builder::UnforwardRow(Xact& x, TableState& t, LiveRow& row, const RowValues& before, const RowId* back,
                           ManifestRowOp& mop) {
    if (!row.home.page) return Fail("the row of table " + t.table.name + " is not forwarded");
    if (back && !back->page) return Fail("the row of table " + t.table.name + " had no place to move on from");
    const RowId home = row.home;
    DataPage& hp = PageOf(home.page);
    const std::vector<uint8_t> stub(hp.Row(home.slot), hp.Row(home.slot) + hp.lengths[home.slot]);
    mop.before = home;
    ClearSlot(hp, home.slot, false);
    if (!RowRecord(x, L::kOpDeleteRows, L::kContextHeap, true, t, hp, home.slot, 1, 0, {stub}, mop)) return false;
    if (back) {
        const std::vector<uint8_t> old = StubBytes(*back);
        if (!PlaceBytes(hp, home.slot, false, old))
            return Fail("no room for the forwarding stub on page " + std::to_string(home.page) + " to come back to");
        if (!RowRecord(x, L::kOpInsertRows, L::kContextHeap, true, t, hp, home.slot, 0, 0, {old}, mop)) return false;
    }
    DataPage& fp = PageOf(row.rid.page);
    const uint16_t slot = row.rid.slot;
    const std::vector<uint8_t> moved(fp.Row(slot), fp.Row(slot) + fp.lengths[slot]);
    ClearSlot(fp, slot, false);
    if (!RowRecord(x, L::kOpDeleteRows, L::kContextHeap, true, t, fp, slot, 1, 0, {moved}, mop)) return false;
    row.values = before;
    const RowId to = back ? *back : home;
    if (!back) row.home = RowId();
    row.rid = to;
    const std::vector<uint8_t> bytes = RowBytes(t, row, back ? R::kTypeForwarded : R::kTypePrimary);
    DataPage& tp = PageOf(to.page);
    if (!PlaceBytes(tp, to.slot, false, bytes))
        return Fail("no room for the row on page " + std::to_string(to.page) + " to come back to");
    tp.owners[to.slot] = &row;
    mop.after = to;
    return RowRecord(x, L::kOpInsertRows, L::kContextHeap, true, t, tp, to.slot, 0, 0, {bytes}, mop);
}

bool Builder::UpdateDataRow(Xact& x, TableState& t, LiveRow& row, const RowValues& after, const std::string& shape,
                            bool compensation, ManifestRowOp& mop, const RowId* back) {
    if (shape == "unforward") return UnforwardRow(x, t, row, after, back, mop);
    DataPage& pg = PageOf(row.rid.page);
    const size_t slot = row.rid.slot;
    const std::vector<uint8_t> before(pg.Row(slot), pg.Row(slot) + pg.lengths[slot]);
    mop.before = row.home.page ? row.home : row.rid;
    if (shape == "delete-insert") {
        if (!DeleteRow(x, t, row, compensation, mop)) return false;
        row.values = after;
        return InsertRow(x, t, row, compensation, mop);
    }
    const RowValues old = row.values;
    row.values = after;
    const std::vector<uint8_t> now = RowBytes(t, row, row.home.page ? R::kTypeForwarded : R::kTypePrimary);
    if (t.table.clustered && CompareKey(t.table, old, after) != 0) {
        row.values = old;
        return Fail("an update of the clustered key moves the row: use shape=delete-insert");
    }
    // No page holds it: neither a split nor a move behind a forwarding
    // stub gives it room.
    if (now.size() > R::kMaxRowSize) {
        row.values = old;
        return Fail(TooLongRow(now.size()));
    }
    if (now.size() > before.size() + pg.FreeCount() || shape == "forward") {
        if (shape == "modify-columns" && t.table.clustered) {
            row.values = old;
            return Fail("the row of clustered table " + t.table.name + " does not fit its page");
        }
        row.values = old;
        return ForwardRow(x, t, row, before, after, compensation, mop);
    }
    // The change as byte ranges of the row: the bytes behind the common
    // prefix and before the common suffix.
    size_t p = 0;
    const size_t shortest = std::min(before.size(), now.size());
    while (p < shortest && before[p] == now[p]) ++p;
    size_t s = 0;
    while (s < shortest - p && before[before.size() - 1 - s] == now[now.size() - 1 - s]) ++s;
    if (p == before.size() && p == now.size()) {
        row.values = old;
        return Fail("the update changes no byte of the row");
    }
    std::vector<std::vector<uint8_t>> elements;
    std::vector<uint8_t> key;
    if (t.table.clustered) key = EncodeKeyRow(t.table, row.values);
    uint8_t op = L::kOpModifyRow;
    uint16_t at48 = static_cast<uint16_t>(p), at50 = static_cast<uint16_t>(before.size() - s - p);
    if (shape == "modify-row") {
        elements.emplace_back(before.begin() + static_cast<ptrdiff_t>(p), before.end() - static_cast<ptrdiff_t>(s));
        elements.emplace_back(now.begin() + static_cast<ptrdiff_t>(p), now.end() - static_cast<ptrdiff_t>(s));
        if (t.table.clustered) elements.push_back(key);
    } else {
        // Regions: runs of changed bytes where the two rows line up; the
        // last region runs to the end of the change, where a length change
        // shifts the rest.
        op = L::kOpModifyColumns;
        const size_t oldEnd = before.size() - s, newEnd = now.size() - s;
        const size_t common = std::min(oldEnd, newEnd);
        std::vector<std::pair<size_t, size_t>> runs;  // [start, end) in both rows
        for (size_t i = p; i < common;) {
            if (before[i] == now[i]) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < common && before[j] != now[j]) ++j;
            runs.emplace_back(i, j);
            i = j;
        }
        if (oldEnd != newEnd) {
            if (runs.empty()) runs.emplace_back(common, common);
            runs.back().second = SIZE_MAX;
        }
        std::vector<uint8_t> entries, lengths;
        std::vector<std::vector<uint8_t>> pairs;
        for (auto [a, e] : runs) {
            const size_t be = e == SIZE_MAX ? oldEnd : e, ae = e == SIZE_MAX ? newEnd : e;
            uint8_t entry[L::kRegionEntrySize];
            Standin::PutU16(entry + L::kRegionOffset, static_cast<uint16_t>(a));
            Standin::PutU16(entry + L::kRegionEnd, static_cast<uint16_t>(be));
            entries.insert(entries.end(), entry, entry + sizeof(entry));
            uint8_t len[2];
            Standin::PutU16(len, static_cast<uint16_t>(be - a));
            lengths.insert(lengths.end(), len, len + 2);
            pairs.emplace_back(before.begin() + static_cast<ptrdiff_t>(a), before.begin() + static_cast<ptrdiff_t>(be));
            pairs.emplace_back(now.begin() + static_cast<ptrdiff_t>(a), now.begin() + static_cast<ptrdiff_t>(ae));
        }
        elements = {entries, lengths, key};
        elements.insert(elements.end(), pairs.begin(), pairs.end());
        at48 = static_cast<uint16_t>(runs.front().first);
        at50 = 0;
    }
    PlaceBytes(pg, slot, false, now);
    mop.after = row.rid;
    return RowRecordAll(x, op, RowContext(t), compensation, t, pg, static_cast<uint16_t>(slot), at48, at50, elements,
                        mop);
}

// A data row's insert, delete and update with the rows of its table's
// nonclustered indexes: SQL Server writes the data row's record first and
// then each index's; a rollback undoes them in reverse order, the index
// rows first (where the row's place is known before it is put back).
bool Builder::InsertRow(Xact& x, TableState& t, LiveRow& row, bool compensation, ManifestRowOp& mop,
                        const RowId* at) {
    if (!NcSetUp(t)) return false;
    if (t.nc.empty()) return InsertDataRow(x, t, row, compensation, mop, at);
    const bool indexFirst = compensation && (at || t.table.clustered);
    auto index = [&] {
        const NcEntry e = NcEntryOf(row);
        for (auto& [id, ix] : t.nc)
            if (!NcInsert(x, t, ix, e, compensation)) return false;
        return true;
    };
    if (indexFirst && !index()) return false;
    if (!InsertDataRow(x, t, row, compensation, mop, at)) return false;
    return indexFirst || index();
}

bool Builder::DeleteRow(Xact& x, TableState& t, LiveRow& row, bool compensation, ManifestRowOp& mop) {
    if (!NcSetUp(t)) return false;
    if (t.nc.empty()) return DeleteDataRow(x, t, row, compensation, mop);
    const NcEntry e = NcEntryOf(row);
    auto index = [&] {
        for (auto& [id, ix] : t.nc)
            if (!NcDelete(x, t, ix, e, compensation)) return false;
        return true;
    };
    if (compensation && !index()) return false;
    if (!DeleteDataRow(x, t, row, compensation, mop)) return false;
    return compensation || index();
}

// An update in place (or a heap row's move behind a forwarding stub, which
// keeps its RID in the indexes) changes an index's row only where the
// row's index bytes change: its old row is deleted and the new one
// inserted. An update as a delete and insert does both through the row.
bool Builder::UpdateRow(Xact& x, TableState& t, LiveRow& row, const RowValues& after, const std::string& shape,
                        bool compensation, ManifestRowOp& mop, const RowId* back) {
    if (shape != "delete-insert" && !MakeRoomToGrow(x, t, row, after)) return false;
    if (!NcSetUp(t)) return false;
    if (t.nc.empty() || shape == "delete-insert") return UpdateDataRow(x, t, row, after, shape, compensation, mop, back);
    const NcEntry before = NcEntryOf(row);
    if (!UpdateDataRow(x, t, row, after, shape, compensation, mop, back)) return false;
    const NcEntry now = NcEntryOf(row);
    for (auto& [id, ix] : t.nc) {
        if (NcCompare(t, ix, before, now) == 0 && NcRow(t, ix, before, true) == NcRow(t, ix, now, true)) continue;
        if (!NcDelete(x, t, ix, before, compensation) || !NcInsert(x, t, ix, now, compensation)) return false;
    }
    return true;
}

// row insert T TABLE [as=LABEL] [COLUMN=VALUE ...]
// row update T TABLE ROW [shape=modify-row|modify-columns|delete-insert|forward] [COLUMN=VALUE ...]
// row delete T TABLE ROW
bool Builder::PrepareTable(TableState& t) {
    if (t.table.columns.empty()) return Fail("table " + t.table.name + " has no columns");
    if (t.dropped) return Fail("table " + t.table.name + " was dropped");
    if (t.table.clustered && t.table.key.empty()) {
        for (const std::string& n : t.indexes[0].columns) {
            const int c = t.table.FindColumn(n);
            if (c < 0) return Fail("the clustered key names no column " + n);
            t.table.key.push_back(static_cast<size_t>(c));
        }
    }
    return true;
}

ManifestRowOp Builder::NewRowOp(const TableState& t, const Xact& x, const char* op) const {
    ManifestRowOp mop;
    mop.line = m_line ? m_line->number : 0;
    mop.table = t.table.name;
    mop.objectId = t.table.objectId;
    mop.op = op;
    mop.xact = x.id;
    return mop;
}

// A logged insert of a new row with its undo step and manifest entry.
bool Builder::LoggedInsert(Xact& x, TableState& t, RowValues v, const std::string& label, LiveRow** out) {
    if (t.Find(label)) return Fail("table " + t.table.name + " has a row " + label);
    if (t.table.HasUniqueifier()) {
        const std::string k = KeyText(t.table, v);
        auto it = t.uniqueifiers.find(k);
        v.uniqueifier = it == t.uniqueifiers.end() ? 0 : it->second;
        t.uniqueifiers[k] = v.uniqueifier + 1;
    } else if (t.table.clustered) {
        // An equal key lies just before the new row's place.
        uint32_t page = 0;
        size_t pos = 0;
        FindClusteredPlace(t, v, page, pos);
        const DataPage& pg = PageOf(page);
        for (size_t i = pos; i-- > 0 && CompareKeyValues(t.table, pg.owners[i]->values, v) == 0;)
            if (pg.owners[i]->live) return Fail("duplicate key " + KeyText(t.table, v) + " in table " + t.table.name);
    }
    ManifestRowOp mop = NewRowOp(t, x, "insert");
    mop.shape = "insert";
    t.rows.emplace_back();
    LiveRow& row = t.rows.back();
    row.label = label;
    row.values = std::move(v);
    if (!StoreBlobs(x, t, row, row.values, nullptr) || !InsertRow(x, t, row, false, mop)) {
        t.rows.pop_back();
        return false;
    }
    ++t.inserts;
    t.Name(row);
    UndoStep step;
    step.table = &t;
    step.row = &row;
    step.op = "insert";
    step.shape = "insert";
    mop.key = KeyText(t.table, row.values);
    RecordValues(t, nullptr, &row.values, mop);
    x.undo.push_back(std::move(step));
    m_manifest.rowOps.push_back(std::move(mop));
    if (out) *out = &row;
    return true;
}

bool Builder::LoggedDelete(Xact& x, TableState& t, LiveRow& row) {
    ManifestRowOp mop = NewRowOp(t, x, "delete");
    UndoStep undo;
    undo.table = &t;
    undo.row = &row;
    undo.op = "delete";
    undo.before = row.values;
    mop.key = KeyText(t.table, row.values);
    mop.shape = t.table.clustered ? "ghost" : "delete";
    if (row.home.page) undo.forwarded = row.rid;
    if (!DeleteRow(x, t, row, false, mop) || !DeleteBlobs(x, t, row, undo)) return false;
    undo.shape = mop.shape;
    RecordValues(t, &undo.before, nullptr, mop);
    x.undo.push_back(std::move(undo));
    m_manifest.rowOps.push_back(std::move(mop));
    return true;
}

bool Builder::LoggedUpdate(Xact& x, TableState& t, LiveRow& row, const RowValues& after, const std::string& shape) {
    ManifestRowOp mop = NewRowOp(t, x, "update");
    UndoStep undo;
    undo.table = &t;
    undo.row = &row;
    undo.op = "update";
    undo.before = row.values;
    undo.blobRefs = row.blobRefs;
    mop.key = KeyText(t.table, row.values);
    if (row.home.page) undo.forwarded = row.rid;
    if (!StoreBlobs(x, t, row, after, &row.values)) return false;
    mop.shape = shape;
    if (!UpdateRow(x, t, row, after, shape, false, mop)) return false;
    // The text values it replaced leave their pages once the row no longer
    // points at them, as a row's delete takes its values.
    std::set<uint32_t> touched;
    for (const auto& [column, ref] : undo.blobRefs) {
        auto now = row.blobRefs.find(column);
        if (now != row.blobRefs.end() && now->second == ref) continue;
        if (!DeleteBlob(x, t, row, ref, false, undo, touched)) return false;
    }
    if (!FreeTextPages(x, t, touched, false, undo)) return false;
    undo.shape = mop.shape;
    RecordValues(t, &undo.before, &row.values, mop);
    x.undo.push_back(std::move(undo));
    m_manifest.rowOps.push_back(std::move(mop));
    return true;
}

// row insert T TABLE [as=LABEL] [count=N] [COLUMN=VALUE ...]
// row update T TABLE ROW [shape=modify-row|modify-columns|delete-insert|forward] [COLUMN=VALUE ...]
// row delete T TABLE ROW
// row names TABLE PREFIX [count=N]
bool Builder::DoRow() {
    const auto& w = m_line->words;
    if (w.size() < 4) return Fail("usage: row insert|update|delete T TABLE [ROW] ...");
    const std::string op = Standin::Lower(w[1]);
    if (op == "names") {
        // The table as the lines before left it, for the lines after: a
        // table the log never created gets its system rows on the system
        // tables' pages now, as a table that was there before (so a first
        // page it takes later is logged in its sysindexes row), and its live
        // rows get the further names PREFIX1, PREFIX2, .. in page order, the
        // order the database description lists them, so that later lines
        // reach rows by their place there; count= is how many rows the
        // table must hold. Nothing is logged.
        TableState* t = nullptr;
        if (!Words(4, "row names TABLE PREFIX") || !FindTable(w[2], t) || !PrepareTable(*t) || !SeedTable(*t))
            return false;
        const std::vector<const LiveRow*> rows = PageOrderRows(*t);
        uint64_t count = rows.size();
        if (!OptNumber("count", UINT32_MAX, count)) return false;
        if (count != rows.size())
            return Fail("table " + t->table.name + " holds " + std::to_string(rows.size()) + " rows, not " +
                        std::to_string(count));
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::string name = w[3] + std::to_string(i + 1);
            const LiveRow* other = t->Find(name);
            if (other && other != rows[i] && other->live) return Fail("table " + t->table.name + " has a row " + name);
            // The rows are the table's own; the list only orders them.
            t->labels[name] = const_cast<LiveRow*>(rows[i]);
        }
        return true;
    }
    if (op == "writetext" || op == "updatetext") return DoText(op == "writetext");
    if (op != "insert" && op != "update" && op != "delete") return Fail("row insert, row update or row delete");
    if (!Words(op == "insert" ? 4 : 5, ("row " + op + " T TABLE" + (op == "insert" ? "" : " ROW")).c_str())) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(w[2], x) || !FindTable(w[3], t) || !PrepareTable(*t)) return false;
    if (op == "insert") {
        // count=N repeats the insert; identity and timestamp columns move on.
        uint64_t count = 1;
        if (!OptNumber("count", 100000000, count) || count == 0) return count ? false : Fail("count must not be 0");
        const std::string* as = Opt("as");
        if (as && count > 1) return Fail("as= names one row: leave it out with count=");
        RowValues given;
        if (!RowValuesFromOptions(*t, nullptr, given)) return false;
        std::vector<bool> named(t->table.columns.size(), false);
        for (const auto& [key, text] : m_line->options) {
            const int c = t->table.FindColumn(key);
            if (c >= 0) named[static_cast<size_t>(c)] = true;
        }
        // Room beyond the inserts' own records for those the transaction
        // still writes (page splits, text fragments, its commit), so that
        // the end of a large insert does not move the whole list.
        ReserveRoom(m_manifest.rowOps, count);
        ReserveRoom(m_manifest.records, count + count / 16 + 64);
        ReserveRoom(x->undo, count);
        for (uint64_t n = 0; n < count; ++n) {
            RowValues v = given;
            if (n > 0 && !GeneratedValues(*t, true, named, v)) return false;
            if (!LoggedInsert(*x, *t, std::move(v), as ? *as : "#" + std::to_string(t->inserts + 1), nullptr))
                return false;
        }
        return true;
    }
    LiveRow* found = t->Find(w[4]);
    if (!found || !found->live) return Fail("table " + t->table.name + " has no row " + w[4]);
    LiveRow& row = *found;
    if (op == "delete") return LoggedDelete(*x, *t, row);
    std::string shape = "modify-row";
    if (const std::string* sh = Opt("shape")) shape = *sh;
    if (shape != "modify-row" && shape != "modify-columns" && shape != "delete-insert" && shape != "forward")
        return Fail("shape must be modify-row, modify-columns, delete-insert or forward");
    RowValues after;
    if (!RowValuesFromOptions(*t, &row.values, after)) return false;
    return LoggedUpdate(*x, *t, row, after, shape);
}


// The live rows of a table in the order a scan of its pages meets them.
std::vector<const LiveRow*> Builder::PageOrderRows(const TableState& t) const {
    std::vector<const LiveRow*> rows;
    for (uint32_t number : t.pages) {
        const DataPage& pg = m_rowPages.at(number);
        for (const LiveRow* owner : pg.owners)
            if (owner && owner->live) rows.push_back(owner);
    }
    return rows;
}

}  // namespace Build
}  // namespace Image
}  // namespace SqlStandin
