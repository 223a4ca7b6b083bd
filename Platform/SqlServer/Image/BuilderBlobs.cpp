// text, ntext and image values: their fragments on text pages, written,
// changed in place (WRITETEXT, UPDATETEXT), freed and given back.
#include "Builder.h"

namespace SqlStandin {
namespace Image {
namespace Build {

// A fragment row of `size` bytes, zeroed behind its header: the row type,
// its length, the stamp of the value it belongs to and its kind.
static std::vector<uint8_t> FragmentRow(uint8_t kind, uint64_t stamp, size_t size) {
    std::vector<uint8_t> f(size, 0);
    f[R::kStatusA] = R::StatusOfType(R::kTypeBlobFragment);
    Standin::PutU16(&f[R::kFragmentLength], static_cast<uint16_t>(f.size()));
    Standin::PutU32(&f[R::kFragmentStamp], static_cast<uint32_t>(stamp));
    Standin::PutU16(&f[R::kFragmentStamp + 4], static_cast<uint16_t>(stamp >> 32));
    f[R::kFragmentKind] = kind;
    return f;
}

// A fragment row on the table's text page, logged as an INSERT_ROWS of the
// text context.
bool Builder::PutFragment(Xact& x, TableState& t, const std::vector<uint8_t>& fragment, RowId& rid,
                          ManifestBlob& mb) {
    DataPage* pg = t.textPage ? &PageOf(t.textPage) : nullptr;
    if (!pg || fragment.size() + P::kSlotEntrySize > pg->FreeCount()) {
        pg = &NewPage(t, P::kTypeText);
        t.textPage = pg->number;
    }
    const size_t slot = pg->offsets.size();
    PlaceBytes(*pg, slot, true, fragment);
    rid = {pg->number, 1, static_cast<uint16_t>(slot)};
    ManifestRowOp scratch;
    if (!RowRecord(x, L::kOpInsertRows, L::kContextTextMix, false, t, *pg, static_cast<uint16_t>(slot), 0, 0,
                   {fragment}, scratch))
        return false;
    mb.lsns.push_back(scratch.lsns.back());
    return true;
}

// The manifest entry of the BLOB value whose first fragment (the root, or
// an in-row root's first child) is `first`.
ManifestBlob* Builder::BlobOf(const TableState& t, const RowId& first) {
    for (size_t i = m_manifest.blobs.size(); i-- > 0;) {
        ManifestBlob& mb = m_manifest.blobs[i];
        if (mb.table == t.table.name && !mb.fragments.empty() && mb.fragments.front().rid == first) return &mb;
    }
    return nullptr;
}

// PFS changes of text pages, as MODIFY_ROW records of the PFS pages: a
// page given back (its byte cleared) or, undoing that, allocated again
// (its byte as it was), the latter a compensation record, as is a page
// given back by a rollback.
bool Builder::PfsRecords(Xact& x, std::vector<std::pair<uint32_t, uint8_t>> pages, bool allocate,
                         bool compensation) {
    for (const ReleasedRun& run : ReleasedRuns(std::move(pages))) {
        std::vector<uint8_t> body = ReleaseRecordBody(run, Lsn());
        if (allocate) {
            // The two elements (before, after) trade places.
            const size_t n = run.before.size();
            const size_t first = RoundUp(L::kRowElementLengths + 2 * L::kSlotEntrySize, 4) - L::kRecBody;
            const size_t second = RoundUp(first + L::kRecBody + n, 4) - L::kRecBody;
            std::swap_ranges(body.begin() + static_cast<ptrdiff_t>(first),
                             body.begin() + static_cast<ptrdiff_t>(first + n),
                             body.begin() + static_cast<ptrdiff_t>(second));
        }
        ManifestRecord rec;
        rec.rowId = {run.pfsPage, 1, 0};
        Lsn lsn;
        if (!AddRecord(L::kOpModifyRow, L::kContextPfs, x.id, x.last,
                       allocate || compensation ? L::kFlagCompensation : 0, body, rec, lsn))
            return false;
        x.last = lsn;
    }
    return true;
}

// A deleted row's BLOB values go with it, as SQL Server deallocates them
// in the deleting transaction: each value's fragments, its root first and
// then the root's children in link order, are DELETE_ROWS of the text
// context carrying the whole fragment (where a log reader finds the value
// again once the pages no longer hold it); a text page left without
// fragments is given back, its PFS byte cleared. A rollback that takes
// away the values its row operation wrote does the same in compensation
// records.
bool Builder::DeleteBlobs(Xact& x, TableState& t, LiveRow& row, UndoStep& undo, bool compensation) {
    std::set<uint32_t> touched;
    for (const auto& [column, ref] : row.blobRefs)
        if (!DeleteBlob(x, t, row, ref, compensation, undo, touched)) return false;
    return FreeTextPages(x, t, touched, compensation, undo);
}

// The fragments of one value (its text pointer or in-row root `ref`) off
// their text pages; `undo` keeps them and `touched` their pages.
bool Builder::DeleteBlob(Xact& x, TableState& t, const LiveRow& row, const std::vector<uint8_t>& ref,
                         bool compensation, UndoStep& undo, std::set<uint32_t>& touched) {
    std::vector<RowId> rids;
    auto fragment = [&](const RowId& rid) -> const DataPage* {
        auto it = m_rowPages.find(rid.page);
        if (it == m_rowPages.end() || it->second.type != P::kTypeText || rid.slot >= it->second.offsets.size() ||
            !it->second.offsets[rid.slot])
            return nullptr;
        return &it->second;
    };
    if (!ref.empty() && ref[0] == R::kInRowRootMarker) {
        for (size_t at = R::kInRowRootHeader; at + R::kShortLinkSize <= ref.size(); at += R::kShortLinkSize)
            rids.push_back({Standin::GetU32(&ref[at + R::kShortLinkPage]), Standin::GetU16(&ref[at + R::kShortLinkFile]),
                            Standin::GetU16(&ref[at + R::kShortLinkSlot])});
    } else if (ref.size() >= R::kTextPointerSize) {
        const RowId root{Standin::GetU32(&ref[R::kTextPointerPage]), Standin::GetU16(&ref[R::kTextPointerFile]),
                         Standin::GetU16(&ref[R::kTextPointerSlot])};
        rids.push_back(root);
        const DataPage* pg = fragment(root);
        if (pg && pg->Row(root.slot)[R::kFragmentKind] == R::kFragmentLargeRoot) {
            const uint8_t* f = pg->Row(root.slot);
            for (unsigned i = 0; i < f[R::kRootLinkCount]; ++i) {
                const uint8_t* l = f + R::kLargeRootLinks + i * R::kLongLinkSize;
                rids.push_back({Standin::GetU32(l + R::kLongLinkPage), Standin::GetU16(l + R::kLongLinkFile),
                                Standin::GetU16(l + R::kLongLinkSlot)});
            }
        }
    }
    ManifestBlob* mb = rids.empty() ? nullptr : BlobOf(t, rids.front());
    for (const RowId& rid : rids) {
        if (!fragment(rid))
            return Fail("row " + row.label + " of table " + t.table.name + " has no text fragment at " + RowIdText(rid));
        DataPage& pg = PageOf(rid.page);
        std::vector<uint8_t> bytes(pg.Row(rid.slot), pg.Row(rid.slot) + pg.lengths[rid.slot]);
        ClearSlot(pg, rid.slot, false);
        ManifestRowOp scratch;
        if (!RowRecord(x, L::kOpDeleteRows, L::kContextTextMix, compensation, t, pg, rid.slot, 1, 0, {bytes}, scratch))
            return false;
        if (mb && !scratch.lsns.empty()) mb->deletes.push_back(scratch.lsns.back());
        undo.fragments.emplace_back(rid, std::move(bytes));
        touched.insert(rid.page);
    }
    if (mb) mb->gone = true;
    return true;
}

// The text pages of `touched` that hold no fragment any more are given
// back, their PFS bytes kept in `undo`.
bool Builder::FreeTextPages(Xact& x, TableState& t, const std::set<uint32_t>& touched, bool compensation,
                            UndoStep& undo) {
    const size_t before = undo.emptied.size();
    for (uint32_t number : touched) {
        DataPage& pg = PageOf(number);
        if (std::any_of(pg.offsets.begin(), pg.offsets.end(), [](uint16_t o) { return o != 0; })) continue;
        undo.emptied.emplace_back(number, PfsByte(pg));
        pg.released = true;
        if (t.textPage == number) t.textPage = 0;
    }
    if (undo.emptied.size() == before) return true;
    return PfsRecords(x, {undo.emptied.begin() + static_cast<ptrdiff_t>(before), undo.emptied.end()}, false,
                      compensation);
}

// The rollback of a row's delete puts its BLOB fragments back first, in
// the reverse order of their deletes: the emptied text pages allocated
// again, then each fragment in its slot, as compensation records.
bool Builder::RestoreBlobs(Xact& x, TableState& t, const UndoStep& undo) {
    if (!undo.emptied.empty() && !PfsRecords(x, undo.emptied, true)) return false;
    for (const auto& [number, pfs] : undo.emptied) PageOf(number).released = false;
    for (size_t i = undo.fragments.size(); i-- > 0;) {
        const auto& [rid, bytes] = undo.fragments[i];
        DataPage& pg = PageOf(rid.page);
        if (!PlaceBytes(pg, rid.slot, false, bytes)) return Fail("no room to put back the text fragment at " + RowIdText(rid));
        ManifestRowOp scratch;
        if (!RowRecord(x, L::kOpInsertRows, L::kContextTextMix, true, t, pg, rid.slot, 0, 0, {bytes}, scratch))
            return false;
        if (ManifestBlob* mb = BlobOf(t, rid)) mb->gone = false;
    }
    return true;
}

// Writes a BLOB value's fragments and gives the bytes the row keeps: a text
// pointer to a small root holding the data, or to a large root linking
// data fragments; with text in row, an in-row root linking them.
bool Builder::WriteBlob(Xact& x, TableState& t, LiveRow& row, size_t column, const std::vector<uint8_t>& data,
                        std::vector<uint8_t>& ref) {
    ManifestBlob mb;
    mb.line = m_line->number;
    mb.table = t.table.name;
    mb.column = t.table.columns[column].name;
    mb.row = row.label;
    mb.bytes = static_cast<uint32_t>(data.size());
    const bool inRowRoot = t.table.textInRow != 0;
    const uint64_t stamp = inRowRoot ? 0 : ++m_timestamp & 0xFFFFFFFFFFFFull;
    mb.stamp = stamp;
    mb.form = inRowRoot ? "inrow-root" : "pointer";
    const size_t chunk = std::min<size_t>(t.table.textFragment, R::kMaxFragmentData);
    const size_t pieces = data.empty() ? 1 : (data.size() + chunk - 1) / chunk;
    const size_t maxLinks = inRowRoot ? (t.table.textInRow - R::kInRowRootHeader) / R::kShortLinkSize
                                      : (R::kMaxRowSize - R::kLargeRootLinks) / R::kLongLinkSize;
    if (pieces > maxLinks || pieces > 255)
        return Fail("a value of " + std::to_string(data.size()) + " bytes needs more fragments than its root links");
    std::vector<RowId> children;
    std::vector<uint32_t> ends;
    if (!inRowRoot && pieces == 1) {
        std::vector<uint8_t> f = FragmentRow(R::kFragmentSmallRoot, stamp, R::kSmallRootData + data.size());
        Standin::PutU16(&f[R::kSmallRootLength], static_cast<uint16_t>(data.size()));
        if (!data.empty()) std::memcpy(&f[R::kSmallRootData], data.data(), data.size());
        RowId rid;
        if (!PutFragment(x, t, f, rid, mb)) return false;
        mb.root = rid;
        mb.fragments.push_back({rid, R::kFragmentSmallRoot, static_cast<uint16_t>(f.size()), mb.bytes});
    } else {
        std::vector<ManifestFragment> dataFragments;
        for (size_t i = 0; i < pieces; ++i) {
            const size_t from = i * chunk, n = std::min(chunk, data.size() - from);
            std::vector<uint8_t> f = FragmentRow(R::kFragmentData, stamp, R::kDataStart + n);
            if (n) std::memcpy(&f[R::kDataStart], data.data() + from, n);
            RowId rid;
            if (!PutFragment(x, t, f, rid, mb)) return false;
            children.push_back(rid);
            ends.push_back(static_cast<uint32_t>(from + n));
            dataFragments.push_back({rid, R::kFragmentData, static_cast<uint16_t>(f.size()), static_cast<uint32_t>(n)});
        }
        if (inRowRoot) {
            ref.assign(R::kInRowRootHeader + pieces * R::kShortLinkSize, 0);
            ref[0] = R::kInRowRootMarker;
            for (size_t i = 0; i < pieces; ++i) {
                uint8_t* l = &ref[R::kInRowRootHeader + i * R::kShortLinkSize];
                Standin::PutU32(l + R::kLinkEnd, ends[i]);
                Standin::PutU32(l + R::kShortLinkPage, children[i].page);
                Standin::PutU16(l + R::kShortLinkFile, children[i].file);
                Standin::PutU16(l + R::kShortLinkSlot, children[i].slot);
            }
            mb.fragments = dataFragments;
            m_manifest.blobs.push_back(std::move(mb));
            return true;
        }
        std::vector<uint8_t> f = FragmentRow(R::kFragmentLargeRoot, stamp, R::kLargeRootLinks + pieces * R::kLongLinkSize);
        f[R::kRootLinkCount] = static_cast<uint8_t>(pieces);
        for (size_t i = 0; i < pieces; ++i) {
            uint8_t* l = &f[R::kLargeRootLinks + i * R::kLongLinkSize];
            Standin::PutU32(l + R::kLinkEnd, ends[i]);
            Standin::PutU32(l + R::kLongLinkPage, children[i].page);
            Standin::PutU16(l + R::kLongLinkFile, children[i].file);
            Standin::PutU16(l + R::kLongLinkSlot, children[i].slot);
        }
        RowId rid;
        if (!PutFragment(x, t, f, rid, mb)) return false;
        mb.root = rid;
        mb.fragments.push_back({rid, R::kFragmentLargeRoot, static_cast<uint16_t>(f.size()), mb.bytes});
        mb.fragments.insert(mb.fragments.end(), dataFragments.begin(), dataFragments.end());
    }
    ref.assign(R::kTextPointerSize, 0);
    Standin::PutU32(&ref[R::kTextPointerStamp], static_cast<uint32_t>(stamp));
    Standin::PutU16(&ref[R::kTextPointerStamp + 4], static_cast<uint16_t>(stamp >> 32));
    Standin::PutU32(&ref[R::kTextPointerPage], mb.root.page);
    Standin::PutU16(&ref[R::kTextPointerFile], mb.root.file);
    Standin::PutU16(&ref[R::kTextPointerSlot], mb.root.slot);
    m_manifest.blobs.push_back(std::move(mb));
    return true;
}

// The BLOB values of a row that an insert or update writes: kept in the
// row when text in row allows, else in fragments; unchanged values keep
// their fragments.
bool Builder::StoreBlobs(Xact& x, TableState& t, LiveRow& row, const RowValues& values, const RowValues* old) {
    for (size_t c = 0; c < t.table.columns.size(); ++c) {
        const Column& col = t.table.columns[c];
        if (!IsBlobType(col.type.xtype) || col.dropped) continue;
        const Value& v = values.values[c];
        if (v.null || (t.table.textInRow && v.bytes.size() <= t.table.textInRow)) {
            row.blobRefs.erase(c);
            continue;
        }
        if (old && old->values[c] == v && row.blobRefs.count(c)) continue;
        std::vector<uint8_t> ref;
        if (!WriteBlob(x, t, row, c, std::vector<uint8_t>(v.bytes), ref)) return false;
        row.blobRefs[c] = ref;
    }
    return true;
}

// One fragment of a value changed in place, as a record of the text
// context: put in a slot (INSERT_ROWS; a new fragment takes a slot on the
// table's text page), taken off it (DELETE_ROWS carrying its bytes) or
// rewritten there (MODIFY_ROW of the bytes behind the common prefix; when
// the length changes the change runs to the fragment's end, so that the
// image after it, written at its offset, leaves the whole fragment).
bool Builder::ChangeFragment(Xact& x, TableState& t, FragmentChange& change, bool compensation, ManifestBlob& mb,
                             std::set<uint32_t>& touched) {
    if (change.before.empty() && change.rid.page == 0) {
        const size_t inserts = mb.lsns.size();
        if (!PutFragment(x, t, change.after, change.rid, mb)) return false;
        if (mb.lsns.size() > inserts) mb.rewrites.push_back(mb.lsns.back());
        touched.insert(change.rid.page);
        return true;
    }
    auto it = m_rowPages.find(change.rid.page);
    if (it == m_rowPages.end() || it->second.type != P::kTypeText || change.rid.slot >= it->second.offsets.size())
        return Fail("no text page holds the fragment at " + RowIdText(change.rid));
    DataPage& pg = it->second;
    m_dirtyPages.insert(pg.number);
    const uint16_t slot = change.rid.slot;
    ManifestRowOp scratch;
    if (change.before.empty()) {
        if (!PlaceBytes(pg, slot, false, change.after))
            return Fail("no room to put back the text fragment at " + RowIdText(change.rid));
        if (!RowRecord(x, L::kOpInsertRows, L::kContextTextMix, compensation, t, pg, slot, 0, 0, {change.after}, scratch))
            return false;
    } else if (change.after.empty()) {
        ClearSlot(pg, slot, false);
        if (!RowRecord(x, L::kOpDeleteRows, L::kContextTextMix, compensation, t, pg, slot, 1, 0, {change.before}, scratch))
            return false;
    } else {
        const std::vector<uint8_t>& b = change.before;
        const std::vector<uint8_t>& a = change.after;
        size_t p = 0, s = 0;
        const size_t shortest = std::min(b.size(), a.size());
        while (p < shortest && b[p] == a[p]) ++p;
        if (b.size() == a.size())
            while (s < shortest - p && b[b.size() - 1 - s] == a[a.size() - 1 - s]) ++s;
        if (!PlaceBytes(pg, slot, false, a))
            return Fail("the text fragment at " + RowIdText(change.rid) + " does not fit its page");
        const std::vector<std::vector<uint8_t>> elements = {
            std::vector<uint8_t>(b.begin() + static_cast<ptrdiff_t>(p), b.end() - static_cast<ptrdiff_t>(s)),
            std::vector<uint8_t>(a.begin() + static_cast<ptrdiff_t>(p), a.end() - static_cast<ptrdiff_t>(s))};
        if (!RowRecordAll(x, L::kOpModifyRow, L::kContextTextMix, compensation, t, pg, slot, static_cast<uint16_t>(p),
                          static_cast<uint16_t>(b.size() - s - p), elements, scratch))
            return false;
    }
    touched.insert(change.rid.page);
    if (!scratch.lsns.empty()) mb.rewrites.push_back(scratch.lsns.back());
    return true;
}

// WRITETEXT and UPDATETEXT change a value kept behind a text pointer in
// place, as SQL Server does: the data row and its text pointer (the stamp
// with it) stay as they are, and only the text pages are logged. The
// change deletes `remove` bytes at `at` and puts `insert` there. The data
// fragments it touches (every one for a WRITETEXT, `whole`) are rewritten
// in their slots with the bytes of the changed stretch, cut as an insert
// cuts a value; more bytes take new fragments on the table's text page,
// fewer leave fragments that are taken off their pages after the root no
// longer links them. Fragments before and behind the change keep their
// bytes; the root's links to those behind it take their new end offsets.
// The records: the data fragments in value order, the root's MODIFY_ROW,
// the deletes, then the PFS bytes of text pages left empty. A small root
// holds the data itself and is rewritten whole while the value fits one
// fragment and its page; else it becomes a large root in its slot. The
// row's value is the changed one.
bool Builder::LoggedText(Xact& x, TableState& t, LiveRow& row, size_t column, size_t at, size_t remove,
                         const std::vector<uint8_t>& insert, bool whole) {
    auto ref = row.blobRefs.find(column);
    if (ref == row.blobRefs.end() || ref->second.size() != R::kTextPointerSize ||
        Standin::GetU16(ref->second.data()) != 0)
        return Fail("the value of row " + row.label + " is not behind a text pointer");
    const std::vector<uint8_t>& ptr = ref->second;
    const RowId root{Standin::GetU32(&ptr[R::kTextPointerPage]), Standin::GetU16(&ptr[R::kTextPointerFile]),
                     Standin::GetU16(&ptr[R::kTextPointerSlot])};
    const uint64_t stamp = Standin::GetU32(&ptr[R::kTextPointerStamp]) |
                           static_cast<uint64_t>(Standin::GetU16(&ptr[R::kTextPointerStamp + 4])) << 32;
    auto bytesAt = [&](const RowId& rid, std::vector<uint8_t>& out) {
        auto it = m_rowPages.find(rid.page);
        if (it == m_rowPages.end() || it->second.type != P::kTypeText || rid.slot >= it->second.offsets.size() ||
            !it->second.offsets[rid.slot])
            return Fail("row " + row.label + " of table " + t.table.name + " has no text fragment at " + RowIdText(rid));
        out.assign(it->second.Row(rid.slot), it->second.Row(rid.slot) + it->second.lengths[rid.slot]);
        return true;
    };
    std::vector<uint8_t> rootBytes;
    if (!bytesAt(root, rootBytes)) return false;
    // The value's data fragments in value order and the bytes they hold.
    struct Held {
        RowId rid;
        std::vector<uint8_t> bytes;
        size_t start = 0, end = 0;
    };
    std::vector<Held> old;
    std::vector<uint8_t> value;
    const uint8_t kind = rootBytes[R::kFragmentKind];
    if (kind == R::kFragmentLargeRoot) {
        for (unsigned i = 0; i < rootBytes[R::kRootLinkCount]; ++i) {
            const uint8_t* l = &rootBytes[R::kLargeRootLinks + i * R::kLongLinkSize];
            Held h;
            h.rid = {Standin::GetU32(l + R::kLongLinkPage), Standin::GetU16(l + R::kLongLinkFile),
                     Standin::GetU16(l + R::kLongLinkSlot)};
            if (!bytesAt(h.rid, h.bytes)) return false;
            h.start = value.size();
            value.insert(value.end(), h.bytes.begin() + R::kDataStart, h.bytes.end());
            h.end = value.size();
            old.push_back(std::move(h));
        }
    } else if (kind == R::kFragmentSmallRoot) {
        const size_t n = Standin::GetU16(&rootBytes[R::kSmallRootLength]);
        value.assign(rootBytes.begin() + R::kSmallRootData, rootBytes.begin() + R::kSmallRootData + n);
    } else {
        return Fail("the text root of row " + row.label + " is of kind " + std::to_string(kind));
    }
    if (at > value.size() || remove > value.size() - at) return Fail("the change lies outside the value");
    std::vector<uint8_t> now(value.begin(), value.begin() + static_cast<ptrdiff_t>(at));
    now.insert(now.end(), insert.begin(), insert.end());
    now.insert(now.end(), value.begin() + static_cast<ptrdiff_t>(at + remove), value.end());

    UndoStep undo;
    undo.table = &t;
    undo.row = &row;
    undo.op = "text";
    undo.before = row.values;
    undo.textColumn = column;
    ManifestBlob scratch;
    ManifestBlob* mb = BlobOf(t, root);
    if (!mb) mb = &scratch;
    undo.textFragments = mb->fragments;
    std::set<uint32_t> touched;
    std::vector<ManifestFragment> fragments;  // the data fragments as they will be, in value order
    std::vector<RowId> doomed;                // those taken off their pages
    std::vector<uint8_t> newRoot;
    const size_t chunk = std::min<size_t>(t.table.textFragment, R::kMaxFragmentData);
    const DataPage& rootPage = PageOf(root.page);
    if (kind == R::kFragmentSmallRoot && now.size() <= chunk &&
        R::kSmallRootData + now.size() <= rootBytes.size() + rootPage.FreeCount()) {
        newRoot = FragmentRow(R::kFragmentSmallRoot, stamp, R::kSmallRootData + now.size());
        Standin::PutU16(&newRoot[R::kSmallRootLength], static_cast<uint16_t>(now.size()));
        if (!now.empty()) std::memcpy(&newRoot[R::kSmallRootData], now.data(), now.size());
    } else {
        // The fragments the change touches, old[a0, a1): those holding a
        // deleted byte, or the one an insert falls inside; an insert at a
        // fragment's edge touches none.
        size_t a0 = 0, a1 = 0;
        if (whole || kind == R::kFragmentSmallRoot) {
            a1 = old.size();
        } else {
            a0 = old.size();
            for (size_t i = 0; i < old.size(); ++i) {
                const bool touches = remove ? old[i].start < at + remove && old[i].end > at
                                            : old[i].start < at && at < old[i].end;
                if (!touches) continue;
                a0 = std::min(a0, i);
                a1 = i + 1;
            }
            if (a1 == 0) {
                a0 = 0;
                while (a0 < old.size() && old[a0].end <= at) ++a0;
                a1 = a0;
            }
        }
        // The stretch that replaces them, from its first byte in the value.
        const size_t base = kind == R::kFragmentSmallRoot ? 0 : a0 < a1 ? old[a0].start : at;
        std::vector<uint8_t> stretch;
        if (kind == R::kFragmentSmallRoot || whole) {
            stretch = now;
        } else {
            stretch.assign(value.begin() + static_cast<ptrdiff_t>(base), value.begin() + static_cast<ptrdiff_t>(at));
            stretch.insert(stretch.end(), insert.begin(), insert.end());
            if (a0 < a1)
                stretch.insert(stretch.end(), value.begin() + static_cast<ptrdiff_t>(at + remove),
                               value.begin() + static_cast<ptrdiff_t>(old[a1 - 1].end));
        }
        std::vector<std::pair<uint32_t, RowId>> links;  // (end offset, fragment)
        for (size_t i = 0; i < a0; ++i) {
            links.emplace_back(static_cast<uint32_t>(old[i].end), old[i].rid);
            fragments.push_back({old[i].rid, R::kFragmentData, static_cast<uint16_t>(old[i].bytes.size()),
                                 static_cast<uint32_t>(old[i].end - old[i].start)});
        }
        const size_t pieces = (stretch.size() + chunk - 1) / chunk;
        for (size_t k = 0; k < pieces; ++k) {
            const size_t from = k * chunk, n = std::min(chunk, stretch.size() - from);
            FragmentChange change;
            change.after = FragmentRow(R::kFragmentData, stamp, R::kDataStart + n);
            std::memcpy(&change.after[R::kDataStart], stretch.data() + from, n);
            if (a0 + k < a1) {
                const Held& h = old[a0 + k];
                if (change.after.size() <= h.bytes.size() + PageOf(h.rid.page).FreeCount()) {
                    change.rid = h.rid;
                    change.before = h.bytes;
                } else {
                    doomed.push_back(h.rid);
                }
            }
            if (change.before != change.after) {
                if (!ChangeFragment(x, t, change, false, *mb, touched)) return false;
                undo.textChanges.push_back(change);
            }
            links.emplace_back(static_cast<uint32_t>(base + from + n), change.rid);
            fragments.push_back({change.rid, R::kFragmentData, static_cast<uint16_t>(change.after.size()),
                                 static_cast<uint32_t>(n)});
        }
        for (size_t i = a0 + pieces; i < a1; ++i) doomed.push_back(old[i].rid);
        for (size_t i = a1; i < old.size(); ++i) {
            links.emplace_back(static_cast<uint32_t>(old[i].end + insert.size() - remove), old[i].rid);
            fragments.push_back({old[i].rid, R::kFragmentData, static_cast<uint16_t>(old[i].bytes.size()),
                                 static_cast<uint32_t>(old[i].end - old[i].start)});
        }
        if (links.size() > std::min<size_t>((R::kMaxRowSize - R::kLargeRootLinks) / R::kLongLinkSize, 255))
            return Fail("a value of " + std::to_string(now.size()) + " bytes needs more fragments than its root links");
        newRoot = FragmentRow(R::kFragmentLargeRoot, stamp, R::kLargeRootLinks + links.size() * R::kLongLinkSize);
        newRoot[R::kRootLinkCount] = static_cast<uint8_t>(links.size());
        for (size_t i = 0; i < links.size(); ++i) {
            uint8_t* l = &newRoot[R::kLargeRootLinks + i * R::kLongLinkSize];
            Standin::PutU32(l + R::kLinkEnd, links[i].first);
            Standin::PutU32(l + R::kLongLinkPage, links[i].second.page);
            Standin::PutU16(l + R::kLongLinkFile, links[i].second.file);
            Standin::PutU16(l + R::kLongLinkSlot, links[i].second.slot);
        }
    }
    if (newRoot != rootBytes) {
        if (newRoot.size() > rootBytes.size() + PageOf(root.page).FreeCount())
            return Fail("the text root of row " + row.label + " of table " + t.table.name + " does not fit its page");
        FragmentChange change{root, rootBytes, newRoot};
        if (!ChangeFragment(x, t, change, false, *mb, touched)) return false;
        undo.textChanges.push_back(std::move(change));
    }
    for (const RowId& rid : doomed) {
        FragmentChange change;
        change.rid = rid;
        if (!bytesAt(rid, change.before) || !ChangeFragment(x, t, change, false, *mb, touched)) return false;
        undo.textChanges.push_back(std::move(change));
    }
    if (!FreeTextPages(x, t, touched, false, undo)) return false;
    mb->bytes = static_cast<uint32_t>(now.size());
    mb->fragments = {{root, newRoot[R::kFragmentKind], static_cast<uint16_t>(newRoot.size()), mb->bytes}};
    mb->fragments.insert(mb->fragments.end(), fragments.begin(), fragments.end());
    row.values.values[column].null = false;
    row.values.values[column].bytes = now;
    x.undo.push_back(std::move(undo));
    return true;
}

// The rollback of a WRITETEXT or UPDATETEXT: the text pages it left empty
// allocated again, then each change of a fragment undone, newest first, in
// compensation records (the old bytes back in their slots, the fragments
// it put in taken off), then the text pages that leaves empty given back.
bool Builder::UndoText(Xact& x, TableState& t, LiveRow& row, const UndoStep& u) {
    const std::vector<uint8_t>& ptr = row.blobRefs.at(u.textColumn);
    const RowId root{Standin::GetU32(&ptr[R::kTextPointerPage]), Standin::GetU16(&ptr[R::kTextPointerFile]),
                     Standin::GetU16(&ptr[R::kTextPointerSlot])};
    ManifestBlob scratch;
    ManifestBlob* mb = BlobOf(t, root);
    if (!mb) mb = &scratch;
    if (!u.emptied.empty() && !PfsRecords(x, u.emptied, true)) return false;
    for (const auto& [number, pfs] : u.emptied) PageOf(number).released = false;
    std::set<uint32_t> touched;
    for (size_t i = u.textChanges.size(); i-- > 0;) {
        FragmentChange back{u.textChanges[i].rid, u.textChanges[i].after, u.textChanges[i].before};
        if (!ChangeFragment(x, t, back, true, *mb, touched)) return false;
    }
    UndoStep gone;
    if (!FreeTextPages(x, t, touched, true, gone)) return false;
    row.values = u.before;
    mb->fragments = u.textFragments;
    mb->bytes = static_cast<uint32_t>(row.values.values[u.textColumn].bytes.size());
    return true;
}

// row writetext T TABLE ROW COLUMN value=V
// row updatetext T TABLE ROW COLUMN value=V [at=N] [delete=N]
// A value kept in the row (text in row) changes with its row, as an update.
bool Builder::DoText(bool whole) {
    const auto& w = m_line->words;
    if (!Words(6, whole ? "row writetext T TABLE ROW COLUMN value=V"
                        : "row updatetext T TABLE ROW COLUMN value=V [at=N] [delete=N]"))
        return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(w[2], x) || !FindTable(w[3], t) || !PrepareTable(*t)) return false;
    LiveRow* row = t->Find(w[4]);
    if (!row || !row->live) return Fail("table " + t->table.name + " has no row " + w[4]);
    const int c = t->table.FindColumn(w[5]);
    if (c < 0) return Fail("table " + t->table.name + " has no column " + w[5]);
    const size_t column = static_cast<size_t>(c);
    const Column& col = t->table.columns[column];
    if (col.dropped || !IsBlobType(col.type.xtype)) return Fail("column " + col.name + " is not text, ntext or image");
    const std::string* text = Opt("value");
    if (!text) return Fail("value= is missing");
    Value data;
    std::string err;
    if (!ParseValue(col.type, *text, data, err)) return Fail(err);
    const Value& current = row->values.values[column];
    if (current.null) return Fail("the value of row " + row->label + " is NULL and has no text pointer");
    // The units the offsets count: bytes of an image, characters of text
    // (UTF-8 as the row holds it) and of ntext (UTF-16, a surrogate pair
    // one character); one more offset, the end.
    std::vector<size_t> units;
    const std::vector<uint8_t> bytes(current.bytes);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (col.type.xtype == R::kXText && (bytes[i] & 0xC0) == 0x80) continue;
        if (col.type.xtype == R::kXNText) {
            if (i % 2 || (i + 1 < bytes.size() && (bytes[i + 1] & 0xFC) == 0xDC)) continue;
        }
        units.push_back(i);
    }
    units.push_back(bytes.size());
    uint64_t from = 0, count = units.size() - 1;
    if (!whole) {
        from = units.size() - 1;
        if (!OptNumber("at", units.size() - 1, from)) return false;
        count = units.size() - 1 - from;
        if (!OptNumber("delete", units.size() - 1 - from, count)) return false;
    }
    const size_t at = units[from], remove = units[from + count] - at;
    const std::vector<uint8_t> insert = data.null ? std::vector<uint8_t>() : std::vector<uint8_t>(data.bytes);
    if (row->blobRefs.count(column) && row->blobRefs[column].size() == R::kTextPointerSize &&
        Standin::GetU16(row->blobRefs[column].data()) == 0)
        return LoggedText(*x, *t, *row, column, at, remove, insert, whole);
    RowValues after = row->values;
    std::vector<uint8_t> now(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(at));
    now.insert(now.end(), insert.begin(), insert.end());
    now.insert(now.end(), bytes.begin() + static_cast<ptrdiff_t>(at + remove), bytes.end());
    after.values[column].bytes = now;
    if (after.values[column] == row->values.values[column]) return true;
    return LoggedUpdate(*x, *t, *row, after, "modify-row");
}

}  // namespace Build
}  // namespace Image
}  // namespace SqlStandin
