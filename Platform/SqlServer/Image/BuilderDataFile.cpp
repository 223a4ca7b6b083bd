// Finishing a run: the data file written (only the pages that changed
// since the last finish), damage applied to it, and the boot page.
#include "Builder.h"

namespace SqlStandin {
namespace Image {
namespace Build {

#ifndef NDEBUG
namespace {

// The manifest's lists that writing the data file makes, as text: what the
// debug build's checks of a finish compare.
std::string DataFileListsText(const ImageManifest& m) {
    // Only the five lists copied here go into the text. The other fields of this manifest keep
    // their defaults, so two texts differ only where one of these lists does.
    ImageManifest lists;
    lists.pages = m.pages;
    lists.rowPages = m.rowPages;
    lists.iams = m.iams;
    lists.indexPages = m.indexPages;
    lists.pfs = m.pfs;
    std::ostringstream out;
    lists.WriteText(out);
    return out.str();
}

}  // namespace
#endif

// Runs the steps in a fixed order: the log's contents, the boot LSNs, the VLF headers, the data
// file, the backups, the late damages, and last the description and manifest. Later steps read
// what earlier ones left in m_manifest and m_writtenImage, so moving one changes what is written.
// The first step that fails ends the finish with false.
bool Builder::Finish() {
    if (!SeedTables()) return false;
    if (!Flush() || !WriteVlfBuffer()) return false;
    // The cuts are resolved ahead of the loop below, which reads their LSNs.
    ResolveCuts(NextPositionLsn());
    m_manifest.database = m_dbName;
    m_manifest.dbid = m_dbid;
    m_manifest.version = m_version;
    m_manifest.dataPath = m_dataPath;
    m_manifest.logPath = m_logPath;
    // The cuts are walked in order and the last of each kind wins. An 'L' cut sets lastBackupLsn,
    // an 'I' cut sets nothing, and any other type sets lastDbBackupLsn. With the cuts D, L, L, I,
    // the database LSN comes from the first and the backup LSN from the third.
    for (const Cut& c : m_cuts)
        if (c.type != 'I') (c.type == 'L' ? m_manifest.lastBackupLsn : m_manifest.lastDbBackupLsn) = c.lsn;
    m_manifest.lastCheckpointLsn = m_lastCkpt;
    m_manifest.logChainBroken = m_chainBroken;
    // These three come after the cuts and the checkpoint because a value set for the boot page
    // overrides the one worked out from the run.
    if (m_bootBackup) m_manifest.lastBackupLsn = *m_bootBackup;
    if (m_bootDbBackup) m_manifest.lastDbBackupLsn = *m_bootDbBackup;
    if (m_bootCkpt) m_manifest.lastCheckpointLsn = *m_bootCkpt;

    // The log file: its file header page, the VLF headers, the size; a
    // later finish writes the headers that changed.
    if (!m_finished) {
        // The log's file header page is built like the data file's, but with 2 where the data
        // file's pages pass 1 to WritePageHeader. The torn bits go on after the header is
        // complete. Clearing the remembered headers afterwards makes the loop below write every
        // VLF header.
        std::vector<uint8_t> page(P::kPageSize, 0);
        WritePageHeader(page.data(), P::kTypeFileHeader, 0, 2, 0);
        if (m_torn) ApplyTornBits(page.data(), 1);
        if (!PWrite(0, page.data(), page.size())) return false;
        m_writtenVlfHeaders.clear();
    }
    // This only ever shortens the list, dropping headers of VLFs that are gone. It keeps the rule
    // the loop relies on: at index i the list holds at least i headers, so a size equal to i means
    // this VLF has no header written yet.
    m_writtenVlfHeaders.resize(std::min(m_writtenVlfHeaders.size(), m_vlfs.size()));
    for (size_t i = 0; i < m_vlfs.size(); ++i) {
        const VlfState& v = m_vlfs[i];
        std::array<uint8_t, L::kVlfHeaderBytes> header{};
        uint8_t* h = header.data();
        h[L::kVlfMagic] = L::kVlfMagicByte;
        // A VLF wholly before the truncation point is inactive: unused, its
        // sequence number and parity as they were.
        const bool active = v.used && v.seq >= m_truncSeq;
        h[L::kVlfParity] = v.used ? v.parity : 0;
        Standin::PutU16(h + L::kVlfStatus, active ? L::kVlfStatusUsed : L::kVlfStatusUnused);
        Standin::PutU32(h + L::kVlfSequence, v.used ? v.seq : 0);
        Standin::PutU32(h + L::kVlfSize, v.size);
        Standin::PutU64(h + L::kVlfFileOffset, v.offset);
        PutLsn(h + L::kVlfCreateLsn, v.createLsn);
        // A header is compared whole with the one last written in its place. It contains its own
        // file offset, so a VLF that moved compares unequal and is written at the new offset even
        // if nothing else about it changed.
        if (i == m_writtenVlfHeaders.size()) {
            if (!PWrite(v.offset, h, header.size())) return false;
            m_writtenVlfHeaders.push_back(header);
        } else if (m_writtenVlfHeaders[i] != header) {
            if (!PWrite(v.offset, h, header.size())) return false;
            m_writtenVlfHeaders[i] = header;
        }
        // The manifest gets an entry for each VLF whether or not its header had to be written. The
        // index counts from 1, as do the VLF ordinals that ApplyDamage takes.
        ManifestVlf mv;
        mv.index = static_cast<uint32_t>(i + 1);
        mv.fileOffset = v.offset;
        mv.size = v.size;
        mv.seq = v.used ? v.seq : 0;
        mv.parity = v.used ? v.parity : 0;
        mv.status = active ? L::kVlfStatusUsed : L::kVlfStatusUnused;
        mv.blocks = v.blocks;
        mv.usedEnd = v.usedEnd;
        mv.createLsn = v.createLsn;
        m_manifest.vlfs.push_back(mv);
    }
    // The log ends where its last VLF ends. A last VLF at offset 262144 with size 262144 gives
    // 524288; with no VLFs, only the file header page is left.
    m_manifest.logSize = m_vlfs.empty() ? P::kPageSize : m_vlfs.back().offset + m_vlfs.back().size;
    // The size is set on the first finish and after that only when it differs from the one last
    // set, so the call can lengthen or shorten the file.
    if (!m_finished || m_manifest.logSize != m_writtenLogSize) {
        if (::ftruncate(m_logFd, static_cast<off_t>(m_manifest.logSize)) != 0) {
            m_err = "cannot size " + m_logPath + ": " + std::strerror(errno);
            return false;
        }
        m_writtenLogSize = m_manifest.logSize;
    }

    // System tables are left out of the manifest, while dropped tables stay in it and carry the
    // dropped flag.
    for (const auto& [n, t] : m_tables) {
        if (t.system) continue;
        ManifestTable mt;
        mt.name = t.table.name;
        mt.owner = t.table.owner;
        mt.objectId = t.table.objectId;
        mt.clustered = t.table.clustered;
        mt.unique = t.table.unique;
        mt.fixedLength = t.table.fixedLength;
        mt.line = t.line;
        mt.dropped = t.dropped;
        // The table's key holds positions in its column list; the manifest gets the names of those
        // columns instead.
        for (size_t k : t.table.key) mt.key.push_back(t.table.columns[k].name);
        for (const Column& c : t.table.columns)
            mt.columns.push_back({c.name, c.colid, c.type.xtype, c.type.length, c.xoffset, c.type.precision,
                                  c.type.scale, c.bitpos, c.nullable, c.identity, c.dropped, ColumnTypeText(c.type),
                                  c.collation});
        m_manifest.tables.push_back(std::move(mt));
    }
    // The data file comes before the backups because WriteBackups is handed m_writtenImage, which
    // this call brings up to date. It also needs the three LSNs set above, since the boot page is
    // made from them.
    if (!FinishDataFile()) return false;
    // Block damage meant for more than the log file is put into the log before the backups are
    // made, so that they pick it up. Damage meant for the log alone waits until they are written.
    for (const DamageSpec& d : m_damages)
        if (d.target == "block" && d.where != "log" && !ApplyDamage(d, false)) return false;
    // The data file's bytes as just written.
    if (!WriteBackups(m_writtenImage)) return false;
    for (const DamageSpec& d : m_damages)
        if (d.target == "row" && !ApplyRowDamage(d, nullptr)) return false;
    // With the backups written, a block damaged for the backup only gets its original bytes back
    // in the log file. Damage for the log only, and all VLF header damage, is applied now and so
    // comes too late for the backups.
    for (const DamageSpec& d : m_damages) {
        if (d.target == "block" && d.where == "backup" && !ApplyDamage(d, true)) return false;
        if (((d.target == "block" && d.where == "log") || d.target == "vlf") && !ApplyDamage(d, false)) return false;
    }
    // The sync follows the last write to the log, the damages included. The manifest is written
    // after it because ApplyDamage adds its entries to m_manifest.damages up to this point.
    if (::fsync(m_logFd) != 0) {
        m_err = "cannot write " + m_logPath + ": " + std::strerror(errno);
        return false;
    }
    return WriteDescription() && WriteManifest();
}

// A run that took no table page to change, added no backup and moved none
// of the boot page's LSNs (a commit, a checkpoint of nothing new) leaves
// the data file as the last finish wrote it, and its manifest lists with
// it.
bool Builder::DataFileStands() const {
    // The LSNs compared are those Finish has just put in the manifest against those kept by the
    // last written data file, so this must be asked before m_written is updated. The size test
    // catches a file that grew without a dirty page, and any damage at all forces a render.
    return m_finished && !m_allDirty && m_dirtyPages.empty() && m_damages.empty() &&
           static_cast<size_t>(m_dataPages) * P::kPageSize == m_writtenImage.size() &&
           m_cuts.size() == m_written.cuts && m_manifest.lastBackupLsn == m_written.lastBackupLsn &&
           m_manifest.lastDbBackupLsn == m_written.lastDbBackupLsn &&
           m_manifest.lastCheckpointLsn == m_written.lastCheckpointLsn;
}

// The question of whether the file stands is settled first, because the steps after it rebuild the
// lists and overwrite the values that the answer depends on.
bool Builder::FinishDataFile() {
    const bool stands = DataFileStands();
    ImageManifest& m = m_manifest;
    if (stands) PutLastIndexPages();
#ifdef NDEBUG
    if (stands) {
        // WriteDataFile, which otherwise counts the finish, is not reached on this path, so it is
        // counted here. The empty list of changed pages says that this finish wrote none.
        ++m_finishes;
        m_changedPages.clear();
        return true;
    }
#else
    // A debug build writes it all the same and checks that nothing changed,
    // the sysindexes rows' pages and values included.
    auto sysindexesRows = [&] {
        // Each page is taken twice: as its raw bytes, and as its rows encoded anew from their
        // values. A change in a value that has not reached the page's bytes therefore shows up
        // too. Slots without an owner are passed over.
        std::vector<std::vector<uint8_t>> rows;
        const TableState* sys = Sysindexes();
        if (!sys) return rows;
        for (uint32_t number : sys->pages) {
            const DataPage& pg = m_rowPages.at(number);
            rows.push_back(pg.bytes);
            for (const LiveRow* owner : pg.owners)
                if (owner) rows.push_back(EncodeDataRow(sys->table, owner->values, R::kTypePrimary));
        }
        return rows;
    };
    std::vector<std::vector<uint8_t>> rowsBefore;
    std::string listsBefore;
    if (stands) {
        rowsBefore = sysindexesRows();
        listsBefore = DataFileListsText(m);
    }
#endif
    // These lists are built again by each finish that renders. The rowPages list is left alone on
    // purpose: WriteChangedPages starts from the entries of the last finish and remakes only some
    // of them.
    m.pages.clear();
    m.iams.clear();
    m.indexPages.clear();
    m.pfs.clear();
    m_madeIams.clear();
    if (!m_rowPages.empty()) {
        // The live pages are allocated first, then the page set that each cut other than an 'L'
        // cut holds for itself. The flag tells the live set from a cut's.
        AddAllocation(m_rowPages, true);
        for (Cut& c : m_cuts)
            if (c.type != 'L') AddAllocation(c.rowPages, false);
    }
    // An IAM damage has to be in the manifest's damages by now, found by its script line. If no
    // entry has that line, the allocation met no IAM chain it applies to, and the finish fails
    // rather than leaving the damage out silently.
    for (const DamageSpec& d : m_damages)
        if (d.target == "iam" && std::none_of(m.damages.begin(), m.damages.end(),
                                              [&](const ManifestDamage& md) { return md.line == d.line; })) {
            m_err = "line " + std::to_string(d.line) + ": table " + d.table + " has no IAM chain of that index";
            return false;
        }
    if (!WriteDataFile()) return false;
    // These values are noted only after the write succeeded. Noted earlier, a failed write could
    // let the next finish take the file as standing.
    m_written.cuts = m_cuts.size();
    m_written.lastBackupLsn = m.lastBackupLsn;
    m_written.lastDbBackupLsn = m.lastDbBackupLsn;
    m_written.lastCheckpointLsn = m.lastCheckpointLsn;
#ifndef NDEBUG
    if (stands) {
        if (!m_changedPages.empty() || DataFileListsText(m) != listsBefore || rowsBefore != sysindexesRows())
            return Fail("a finish that changed no table page would have left the data file otherwise");
    }
#endif
    return true;
}

// Builds every page of the data file in memory, starting from zeros, so a page that nothing
// renders stays zero. A page's torn bits come after its contents and row damage, and page damage
// comes after the torn bits. WriteChangedPages lists the pages in this same order, which the debug
// comparison of the two depends on.
bool Builder::RenderWholeFile(std::vector<uint8_t>& image) {
    image.assign(static_cast<size_t>(m_dataPages) * P::kPageSize, 0);
    // Closes a page: a negative torn value means the file's default, which is pattern 1 when
    // m_torn is set and none otherwise; 0 means no torn bits; another value is the pattern itself.
    // It must run once per page and after the last change to its bytes.
    auto finish = [&](uint32_t number, int torn, uint8_t type, uint32_t object) {
        uint8_t* page = image.data() + static_cast<size_t>(number) * P::kPageSize;
        const uint8_t pattern = torn < 0 ? (m_torn ? 1 : 0) : static_cast<uint8_t>(torn);
        if (pattern) ApplyTornBits(page, pattern);
        m_manifest.pages.push_back({number, type, object, pattern});
    };
    WritePageHeader(image.data(), P::kTypeFileHeader, P::kFileHeaderPage, 1, 0);
    finish(P::kFileHeaderPage, -1, P::kTypeFileHeader, 0);
    WriteBootPage(image.data() + P::kBootPage * P::kPageSize, m_manifest.lastBackupLsn, m_manifest.lastDbBackupLsn,
                  m_manifest.lastCheckpointLsn);
    finish(P::kBootPage, -1, P::kTypeBoot, 0);
    for (const auto& [number, spec] : m_pages) {
        uint8_t* page = image.data() + static_cast<size_t>(number) * P::kPageSize;
        WritePageHeader(page, spec.type, number, 1, spec.objectId);
        if (!spec.fill.empty()) {
            std::memcpy(page + P::kHeaderSize, spec.fill.data(), spec.fill.size());
            // The two header fields follow from the fill's length. A fill of 100 bytes puts the
            // start of free space 100 bytes past the page header and leaves 100 bytes fewer
            // between the header and the end of the slot array.
            Standin::PutU16(page + P::kFreeData, static_cast<uint16_t>(P::kHeaderSize + spec.fill.size()));
            Standin::PutU16(page + P::kFreeCount, static_cast<uint16_t>(P::kSlotArrayEnd - P::kHeaderSize - spec.fill.size()));
        }
        finish(number, spec.torn, spec.type, spec.objectId);
    }
    WriteRowPages(image, m_rowPages, true);
    // Row damage goes in before the torn bits, so the pattern is laid over the damaged bytes and
    // the page does not read as torn because of it.
    for (const DamageSpec& d : m_damages)
        if (d.target == "row" && !ApplyRowDamage(d, &image)) return false;
    for (const auto& [number, pg] : m_rowPages) finish(number, -1, pg.type, pg.objectId);
    if (!m_rowPages.empty()) {
        WritePfsPages(image, m_rowPages, true, m_dataPages);
        // The step goes from the first PFS page to the next multiple of the interval. With a first
        // page of 1 and an interval of 8088 it visits 1, 8088 and 16176. A page the script defined
        // itself was closed above and is skipped, since closing it again would list it twice and
        // apply its torn bits twice.
        for (uint32_t p = P::kPfsFirstPage; p < m_dataPages; p = (p / P::kPfsInterval + 1) * P::kPfsInterval)
            if (!m_pages.count(p)) finish(p, -1, P::kTypePfs, 0);
    }
    m_manifest.dataPages = m_dataPages;
    // Page damage comes last because it works by breaking a torn pattern that is already in place.
    // A page that is not in the list, or has pattern 0, has nothing to break and is refused.
    for (const DamageSpec& d : m_damages) {
        if (d.target != "page") continue;
        auto it = std::find_if(m_manifest.pages.begin(), m_manifest.pages.end(),
                               [&](const ManifestPage& p) { return p.page == d.ordinal; });
        if (it == m_manifest.pages.end() || it->tornPattern == 0) {
            m_err = "line " + std::to_string(d.line) + ": page " + std::to_string(d.ordinal) +
                    " is not written with torn bits";
            return false;
        }
        // Another pattern in one sector: the page reads as torn.
        uint8_t& last = image[static_cast<size_t>(d.ordinal) * P::kPageSize + 6 * P::kSectorSize - 1];
        // The pattern bits sit in the last byte of a sector, here the sixth; with 512-byte sectors
        // that is byte 3071 of the page. Flipping them there makes this sector disagree with the
        // others.
        last = static_cast<uint8_t>(last ^ P::kTornPatternMask);
        m_manifest.damages.push_back(
            {d.line, d.target, d.ordinal, d.kind, "data",
             static_cast<uint64_t>(d.ordinal) * P::kPageSize + 6 * P::kSectorSize - 1});
    }
    return true;
}

// Tries the short way first and falls back to rendering the whole file. A false return from
// WriteChangedPages is a failure, while true with done still false means it declined and changed
// nothing.
bool Builder::WriteDataFile() {
    bool done = false;
    // The count goes up before any rendering because the manifest entries made below are stamped
    // with this finish's number.
    ++m_finishes;
    if (!WriteChangedPages(done)) return false;
#ifndef NDEBUG
    // A debug build renders the whole file as well and checks that it is
    // what the pages rendered alone made.
    if (done) {
        // RenderWholeFile adds to the manifest's lists, so the ones already made are moved aside
        // first and put back after the comparison. Without that the pages would be listed twice,
        // and the entries kept for the next finish would be lost.
        const std::string alone = DataFileListsText(m_manifest);
        std::vector<ManifestPage> pages;
        std::vector<ManifestDataPage> rowPages;
        std::vector<ManifestPfs> pfs;
        pages.swap(m_manifest.pages);
        rowPages.swap(m_manifest.rowPages);
        pfs.swap(m_manifest.pfs);
        std::vector<uint8_t> whole;
        if (!RenderWholeFile(whole)) return false;
        if (whole != m_writtenImage || DataFileListsText(m_manifest) != alone)
            return Fail("the pages rendered alone differ from the whole file");
        m_manifest.pages.swap(pages);
        m_manifest.rowPages.swap(rowPages);
        m_manifest.pfs.swap(pfs);
    }
#endif
    if (done) return true;
    std::vector<uint8_t> image;
    // A whole render makes every data page entry again, so the last finish's entries must go
    // first. The list of pages is still empty here, because WriteChangedPages declines before it
    // adds to it.
    m_manifest.rowPages.clear();
    if (!RenderWholeFile(image)) return false;
    // The first finish writes the file whole; a later one only the pages
    // whose bytes changed since the last.
    m_changedPages.clear();
    const size_t pages = image.size() / P::kPageSize, before = m_writtenImage.size() / P::kPageSize;
    for (size_t p = 0; p < pages; ++p) {
        const size_t at = p * P::kPageSize;
        // A page beyond the old end counts as changed without being compared. On the first finish
        // the old image is empty, so this holds for every page.
        if (p < before && std::memcmp(image.data() + at, m_writtenImage.data() + at, P::kPageSize) == 0) continue;
        m_changedPages.push_back(static_cast<uint32_t>(p));
    }
    if (!m_finished) {
        std::ofstream out(m_dataPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // Closing before the test matters: the last buffered bytes are written by the close, and
        // only then does the stream's state show whether they got there.
        out.close();
        if (!out) {
            m_err = "cannot write " + m_dataPath;
            return false;
        }
    } else if (!m_changedPages.empty()) {
        // The file is opened without truncation, as the unchanged pages must stay. It is resized
        // only when the number of pages differs, which here may also mean that it shrank.
        const int fd = ::open(m_dataPath.c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && (pages == before || ::ftruncate(fd, static_cast<off_t>(image.size())) == 0);
        for (size_t i = 0; ok && i < m_changedPages.size(); ++i) {
            const size_t at = static_cast<size_t>(m_changedPages[i]) * P::kPageSize;
            ok = Standin::WriteAllAt(fd, image.data() + at, P::kPageSize, at);
        }
        if (fd >= 0) ::close(fd);
        if (!ok) {
            m_err = "cannot write " + m_dataPath + ": " + std::strerror(errno);
            return false;
        }
    }
    // The new image becomes the base of the next comparison, and the dirty marks go, only once the
    // file holds these bytes. A failed write returns before this and leaves both as they were.
    m_writtenImage.swap(image);
    m_dirtyPages.clear();
    m_allDirty = false;
    NoteRenderedIams();
    // Each stamp is a finish number: one for when the list of entries was last laid out, and one
    // per entry for when that entry was last made. After a whole render all of them are this
    // finish.
    m_entriesLaidOut = m_finishes;
    m_entryMade.assign(m_manifest.rowPages.size(), m_finishes);
    return true;
}

void Builder::NoteRenderedIams() {
    // Only the allocation puts IAM pages among the table pages.
    m_renderedIams.clear();
    // Of the IAM pages made, only those now among the live pages are kept, which drops the ones
    // made for a cut's page set alone. The next WriteChangedPages uses the set to notice an IAM
    // page that has gone.
    for (uint32_t number : m_madeIams) {
        auto it = m_rowPages.find(number);
        if (it != m_rowPages.end() && it->second.type == P::kTypeIam) m_renderedIams.insert(number);
    }
}

// The result points into m_tables and is null when there is no such table or when the name belongs
// to a user table, so callers have to test it.
const TableState* Builder::Sysindexes() const {
    auto sys = m_tables.find("sysindexes");
    return sys != m_tables.end() && sys->second.system ? &sys->second : nullptr;
}

std::optional<uint32_t> Builder::SysindexesObject() const {
    const TableState* sys = Sysindexes();
    if (!sys) return std::nullopt;
    return sys->table.objectId;
}

// These pages are rendered on every finish, whether or not m_dirtyPages names them. Without a
// sysindexes object only the IAM pages qualify.
bool Builder::RenderedEachFinish(const DataPage& pg, std::optional<uint32_t> sysindexes) const {
    return pg.type == P::kTypeIam || (sysindexes && pg.objectId == *sysindexes);
}

// After the first finish, a statement's lines change a few pages of a large
// file: only those, the pages every finish makes anew and the pages the
// file grew by are rendered, over the bytes the last finish wrote, and
// those whose bytes differ are written. What the whole file's render would
// give is the same bytes (a debug build checks it).
bool Builder::WriteChangedPages(bool& done) {
    // Every return with done still false comes before the image or the manifest is touched, so the
    // caller can start the whole render from a clean state. A new reason to decline has to be
    // added above the resize below.
    done = false;
    const size_t pages = m_dataPages, before = m_writtenImage.size() / P::kPageSize;
    // Damage is left to the whole render because row and page damage are applied only there. A
    // file that lost pages goes the same way.
    if (!m_finished || m_allDirty || !m_damages.empty() || pages < before) return true;
    // A page that two parts of the file render (the last one wins in the
    // whole file), or an IAM page of the last finish no longer made, is
    // left to the whole render.
    for (const auto& [number, spec] : m_pages)
        if (m_rowPages.count(number)) return true;
    if (m_rowPages.count(P::kFileHeaderPage) || m_rowPages.count(P::kBootPage)) return true;
    for (uint32_t p = P::kPfsFirstPage; p < pages; p = (p / P::kPfsInterval + 1) * P::kPfsInterval)
        if (m_rowPages.count(p)) return true;
    // Such a page would not be rendered here any more, and its bytes from the last finish would
    // stay in the image where a whole render gives something else.
    for (uint32_t n : m_renderedIams) {
        auto it = m_rowPages.find(n);
        if (it == m_rowPages.end() || it->second.type != P::kTypeIam) return true;
    }
    m_writtenImage.resize(pages * P::kPageSize, 0);
    std::vector<uint8_t>& image = m_writtenImage;
    std::set<uint32_t> changed;
    // Pages the file grew by count as changed from the start. Comparing them would miss one that
    // stays all zero, which WriteDataFile's own list includes.
    for (size_t p = before; p < pages; ++p) changed.insert(static_cast<uint32_t>(p));
    // There is one buffer for the old bytes, so keep and compare have to be paired around a single
    // page before the next page is begun.
    std::vector<uint8_t> old(P::kPageSize);
    auto at = [&](uint32_t number) { return image.data() + static_cast<size_t>(number) * P::kPageSize; };
    auto keep = [&](uint32_t number) { std::memcpy(old.data(), at(number), P::kPageSize); };
    auto compare = [&](uint32_t number) {
        if (std::memcmp(old.data(), at(number), P::kPageSize) != 0) changed.insert(number);
    };
    // With rendered false the page is only listed. Its bytes come from the last finish and already
    // carry their torn bits, so the pattern must not be applied to them again.
    auto finish = [&](uint32_t number, int torn, uint8_t type, uint32_t object, bool rendered) {
        const uint8_t pattern = torn < 0 ? (m_torn ? 1 : 0) : static_cast<uint8_t>(torn);
        if (rendered && pattern) ApplyTornBits(at(number), pattern);
        m_manifest.pages.push_back({number, type, object, pattern});
    };
    // The order here holds for every page below: keep the old bytes, clear, render, apply the torn
    // bits, compare. The old bytes include torn bits, so comparing before they are applied would
    // report an unchanged page as changed.
    keep(P::kFileHeaderPage);
    std::memset(at(P::kFileHeaderPage), 0, P::kPageSize);
    WritePageHeader(at(P::kFileHeaderPage), P::kTypeFileHeader, P::kFileHeaderPage, 1, 0);
    finish(P::kFileHeaderPage, -1, P::kTypeFileHeader, 0, true);
    compare(P::kFileHeaderPage);
    keep(P::kBootPage);
    std::memset(at(P::kBootPage), 0, P::kPageSize);
    WriteBootPage(at(P::kBootPage), m_manifest.lastBackupLsn, m_manifest.lastDbBackupLsn, m_manifest.lastCheckpointLsn);
    finish(P::kBootPage, -1, P::kTypeBoot, 0, true);
    compare(P::kBootPage);
    for (const auto& [number, spec] : m_pages) {
        keep(number);
        uint8_t* page = at(number);
        std::memset(page, 0, P::kPageSize);
        WritePageHeader(page, spec.type, number, 1, spec.objectId);
        if (!spec.fill.empty()) {
            std::memcpy(page + P::kHeaderSize, spec.fill.data(), spec.fill.size());
            Standin::PutU16(page + P::kFreeData, static_cast<uint16_t>(P::kHeaderSize + spec.fill.size()));
            Standin::PutU16(page + P::kFreeCount, static_cast<uint16_t>(P::kSlotArrayEnd - P::kHeaderSize - spec.fill.size()));
        }
        finish(number, spec.torn, spec.type, spec.objectId, true);
        compare(number);
    }
    // The data pages' manifest entries: the last finish's list, an entry
    // made again where its page is rendered. When the pages are the same
    // ones (the common case) the entries change in place; otherwise the
    // list is laid out again from the entries it had.
    std::vector<ManifestDataPage>& entries = m_manifest.rowPages;
    // The live pages other than IAM pages, which have no entry, are matched with the entries by
    // position. Entries 8, 9, 12 against pages 8, 9, 10, 12 differ at the third place. Against
    // pages 8, 9 each position matches, and only the count test after the loop finds the
    // difference.
    bool samePages = true;
    size_t count = 0;
    for (const auto& [number, pg] : m_rowPages) {
        if (pg.type == P::kTypeIam) continue;
        if (count >= entries.size() || entries[count].page != number) samePages = false;
        ++count;
    }
    samePages = samePages && count == entries.size() && m_entryMade.size() == count;
    std::vector<ManifestDataPage> laidOut;
    if (!samePages) laidOut.reserve(count);
    size_t entry = 0;
    const std::optional<uint32_t> sysindexes = SysindexesObject();
    for (const auto& [number, pg] : m_rowPages) {
        // The page's entry among the file's pages, behind those of the
        // script's pages (nothing else is added to that list in between).
        finish(number, -1, pg.type, pg.objectId, false);
        // A page is rendered if it was changed, if every finish makes it anew, or if it lies in
        // the part the file grew by, where the image holds only zeros. Any other page keeps the
        // bytes it has.
        const bool render = m_dirtyPages.count(number) || RenderedEachFinish(pg, sysindexes) || number >= before;
        if (render) {
            keep(number);
            PageImage(number, pg, at(number));
            // The torn bits are applied here because the page was listed above as not rendered.
            // The pattern is the same 1 that the listing recorded for it.
            if (m_torn) ApplyTornBits(at(number), 1);
            compare(number);
        }
        if (pg.type == P::kTypeIam) continue;
        if (samePages) {
            if (render) {
                // The entry's position is that of the page, as the check above established, so it
                // can be replaced in place. Only replaced entries get this finish's stamp.
                entries[entry] = ManifestEntry(number, pg);
                m_entryMade[entry] = m_finishes;
            }
            ++entry;
            continue;
        }
        // The old entries are in page order, so a page's former entry can be found by binary
        // search. With old entries 8, 9, 12 and a new page 10, the entries of pages not rendered
        // are moved over and one is made for 10.
        auto had = std::lower_bound(entries.begin(), entries.end(), number,
                                    [](const ManifestDataPage& e, uint32_t n) { return e.page < n; });
        if (render || had == entries.end() || had->page != number) laidOut.push_back(ManifestEntry(number, pg));
        else laidOut.push_back(std::move(*had));
    }
    if (!samePages) {
        // The positions have shifted, so stamps of single entries no longer mean anything; all are
        // set to this finish, along with the stamp of the layout.
        entries.swap(laidOut);
        m_entriesLaidOut = m_finishes;
        m_entryMade.assign(entries.size(), m_finishes);
    }
    if (!m_rowPages.empty()) {
        // WritePfsPages fills all the PFS pages in one call, so the single buffer will not do and
        // each page's old bytes are copied beforehand. The script's own pages are left out, having
        // been closed above.
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pfs;
        for (uint32_t p = P::kPfsFirstPage; p < pages; p = (p / P::kPfsInterval + 1) * P::kPfsInterval)
            if (!m_pages.count(p)) pfs.emplace_back(p, std::vector<uint8_t>(at(p), at(p) + P::kPageSize));
        WritePfsPages(image, m_rowPages, true, m_dataPages);
        for (const auto& [p, bytes] : pfs) {
            finish(p, -1, P::kTypePfs, 0, true);
            if (std::memcmp(bytes.data(), at(p), P::kPageSize) != 0) changed.insert(p);
        }
    }
    m_manifest.dataPages = m_dataPages;
    // The set gives the page numbers in ascending order and without repeats, the same form as the
    // list WriteDataFile makes.
    m_changedPages.assign(changed.begin(), changed.end());
    if (!m_changedPages.empty()) {
        const int fd = ::open(m_dataPath.c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && (pages == before || ::ftruncate(fd, static_cast<off_t>(image.size())) == 0);
        for (size_t i = 0; ok && i < m_changedPages.size(); ++i) {
            const size_t offset = static_cast<size_t>(m_changedPages[i]) * P::kPageSize;
            ok = Standin::WriteAllAt(fd, image.data() + offset, P::kPageSize, offset);
        }
        if (fd >= 0) ::close(fd);
        if (!ok) {
            m_err = "cannot write " + m_dataPath + ": " + std::strerror(errno);
            return false;
        }
    }
    // Only the dirty pages need clearing: m_allDirty is already false, or this path would have
    // been declined.
    m_dirtyPages.clear();
    NoteRenderedIams();
    done = true;
    return true;
}

// Damages a block or a VLF header in the log file after it was written;
// revert puts the block's bytes back (damage kept out of the log file).
bool Builder::ApplyDamage(const DamageSpec& d, bool revert) {
    auto fail = [&](const std::string& why) {
        m_err = "line " + std::to_string(d.line) + ": " + why;
        return false;
    };
    if (d.target == "vlf") {
        // VLFs and blocks are numbered from 1 in the script, so the index is one less.
        if (d.ordinal > m_vlfs.size()) return fail("no VLF " + std::to_string(d.ordinal));
        const VlfState& v = m_vlfs[d.ordinal - 1];
        uint8_t h[L::kVlfHeaderBytes];
        // The header is read back from the file, changed in one field and written whole, which
        // leaves its other fields as they are there.
        if (!PRead(v.offset, h, sizeof(h))) return false;
        size_t at = 0;
        if (d.kind == "parity") {
            at = L::kVlfParity;
            h[at] = static_cast<uint8_t>(d.value.value_or(h[at] ^ L::kParityMask));
        } else if (d.kind == "magic") {
            at = L::kVlfMagic;
            h[at] = static_cast<uint8_t>(d.value.value_or(0xAA));
        } else if (d.kind == "status") {
            at = L::kVlfStatus;
            Standin::PutU16(h + at, static_cast<uint16_t>(d.value.value_or(3)));
        } else {
            // Any kind not named above changes the size field. As with the other kinds, a value
            // from the script replaces the default.
            at = L::kVlfSize;
            Standin::PutU32(h + at, static_cast<uint32_t>(d.value.value_or(0)));
        }
        // The manifest records where the changed field lies in the log file, not where the header
        // begins.
        m_manifest.damages.push_back({d.line, d.target, d.ordinal, d.kind, d.where, v.offset + at});
        return PWrite(v.offset, h, sizeof(h));
    }
    if (d.ordinal > m_manifest.blocks.size()) return fail("no block " + std::to_string(d.ordinal));
    const ManifestBlock& b = m_manifest.blocks[d.ordinal - 1];
    std::vector<uint8_t> blk(b.size);
    if (!PRead(b.fileOffset, blk.data(), blk.size())) return false;
    const auto key = std::make_pair(d.line, d.ordinal);
    if (revert) {
        // The saved bytes are used once and then forgotten. With none saved there is nothing to
        // undo, which counts as success.
        auto it = m_originals.find(key);
        if (it == m_originals.end()) return true;
        std::vector<uint8_t> orig = std::move(it->second);
        m_originals.erase(it);
        return PWrite(b.fileOffset, orig.data(), orig.size());
    }
    // The copy is taken before the block is changed, and only for damage that will be taken out of
    // the log file again. Its key is the script line and the block, so lines damaging several
    // blocks do not mix.
    if (d.where == "backup") m_originals[key] = blk;
    const uint32_t sectors = b.size / static_cast<uint32_t>(L::kSectorSize);
    // A byte of the block as the reader sees it after restoring the
    // stuffed bytes: a sector's first byte lives in the stuffed area.
    auto logical = [&](size_t pos) -> uint8_t& {
        if (pos % L::kSectorSize == 0 && pos / L::kSectorSize < sectors) return blk[b.size - 1 - pos / L::kSectorSize];
        return blk[pos];
    };
    // Slot entries run downwards from slotArray, and record n, counted from 1, has the nth entry
    // below it. The two bytes are fetched one at a time, low byte first, because either may fall
    // on the start of a sector and live in the stuffed area.
    auto recordOffset = [&](uint32_t n) -> size_t {
        return static_cast<size_t>(logical(b.slotArray - L::kSlotEntrySize * n)) |
               static_cast<size_t>(logical(b.slotArray - L::kSlotEntrySize * n + 1)) << 8;
    };
    size_t at = 0;
    const uint8_t vlfParity = m_vlfs[b.vlfIndex - 1].parity;
    if (d.kind == "parity") {
        uint32_t s = 0;
        std::string which = d.sector.empty() ? "first" : d.sector;
        uint64_t n = 0;
        if (which == "first") s = 0;
        else if (which == "last") s = sectors - 1;
        else if (which == "middle") {
            if (sectors < 3) return fail("block " + std::to_string(d.ordinal) + " has no middle sector");
            // Three sectors give sector 1 and four give sector 2. With fewer than three, the
            // result would be the first or the last sector, hence the refusal above.
            s = sectors / 2;
        } else if (ParseU64(which, n) && n < sectors) s = static_cast<uint32_t>(n);
        else return fail("bad sector " + which);
        // The parity byte is the sector's physical first byte, so this branch works on blk
        // directly; going through logical would reach the stuffed byte instead.
        at = s * L::kSectorSize;
        // first: no first-sector bit; last: no last-sector bit; any other
        // sector (middle or a number): the other VLF's parity bit.
        uint8_t bad;
        if (d.value) bad = static_cast<uint8_t>(*d.value);
        else if (which == "first") bad = blk[at] & ~L::kSectorFirstBit;
        else if (which == "last") bad = blk[at] & ~L::kSectorLastBit;
        else bad = static_cast<uint8_t>((blk[at] & ~L::kParityMask) | (~vlfParity & L::kParityMask));
        blk[at] = bad;
        // A first byte equal to its stuffed byte passes any check.
        uint8_t& stuffed = blk[b.size - 1 - s];
        if (stuffed == bad) stuffed ^= 0x01;
    } else if (d.kind == "version0") {
        at = L::kBlockVersion;
        blk[0] = blk[1] = 0;
    } else if (d.kind == "count") {
        at = L::kBlockRecordCount;
        Standin::PutU16(blk.data() + at, static_cast<uint16_t>(d.value.value_or(L::kRecordCountLimit)));
    } else if (d.kind == "next-offset") {
        at = L::kBlockNext;
        Standin::PutU16(blk.data() + at, static_cast<uint16_t>(d.value.value_or(b.size - 2)));
    } else if (d.kind == "wrong-vlf") {
        at = L::kBlockLsn + L::kLsnSequence;
        // By default the block claims the sequence number after its own, so it no longer matches
        // the VLF it lies in.
        Standin::PutU32(blk.data() + at, static_cast<uint32_t>(d.value.value_or(b.lsn.seq + 1)));
    } else if (d.kind == "status") {
        at = L::kBlockStatus;
        Standin::PutU16(blk.data() + at, static_cast<uint16_t>(d.value.value_or(2)));
    } else if (d.kind == "slot-array-outside") {
        // The default points one sector past the block: for 1024 bytes and 512-byte sectors that
        // is 1536. The upper limit can pull it back inside a block of nearly the greatest size,
        // and the line below then refuses. A value given by the script is not held to that test.
        const uint64_t v = d.value.value_or(std::min<uint64_t>(b.size + L::kSectorSize, L::kMaxBlockSize - 2));
        if (!d.value && v <= b.size) return fail("block " + std::to_string(d.ordinal) + " is too long to point past");
        at = L::kBlockSlotArray;
        Standin::PutU16(blk.data() + at, static_cast<uint16_t>(v));
    } else if (d.kind == "slot-outside" || d.kind == "record-past-block") {
        if (b.records == 0) return fail("block " + std::to_string(d.ordinal) + " has no records");
        // Without a record number the last record is damaged. Numbers run from 1 to the block's
        // record count.
        const uint32_t n = static_cast<uint32_t>(d.at.value_or(b.records));
        if (n == 0 || n > b.records) return fail("block " + std::to_string(d.ordinal) + " has no record " + std::to_string(n));
        if (d.kind == "slot-outside") {
            at = b.slotArray - L::kSlotEntrySize * n;
            // The default slot entry points 8 bytes past the end of the block. It is written
            // through logical, low byte first, to match how recordOffset reads it.
            const uint16_t v = static_cast<uint16_t>(d.value.value_or(b.size + 8));
            logical(at) = static_cast<uint8_t>(v);
            logical(at + 1) = static_cast<uint8_t>(v >> 8);
        } else {
            const size_t rec = recordOffset(n);
            at = rec + L::kRecLength;
            // The default length makes the record end at least 64 bytes past the block. In a block
            // of 1024 bytes, a record at 900 gets 188 and would end at 1088; one at 901 gets 187
            // rounded up to 188.
            const uint16_t v = static_cast<uint16_t>(d.value.value_or(RoundUp(b.size - rec + 64, 4)));
            logical(at) = static_cast<uint8_t>(v);
            logical(at + 1) = static_cast<uint8_t>(v >> 8);
        }
    } else {  // bytes
        // This kind needs a position from the script. Positions count in the block as it reads
        // once the stuffed bytes are restored, and the run must end within the block.
        at = static_cast<size_t>(*d.at);
        if (at + d.hex.size() > b.size) return fail("the bytes run past block " + std::to_string(d.ordinal));
        for (size_t i = 0; i < d.hex.size(); ++i) logical(at + i) = d.hex[i];
    }
    // Only damage that is applied is recorded; a revert has returned before this, so it adds no
    // second entry.
    m_manifest.damages.push_back({d.line, d.target, d.ordinal, d.kind, d.where, b.fileOffset + at});
    return PWrite(b.fileOffset, blk.data(), blk.size());
}

// The page is cleared here, so a caller may pass a buffer with old contents. The torn bits are
// left to the caller, since they have to come after the last change to the page.
void Builder::WriteBootPage(uint8_t* boot, const Lsn& lastBackup, const Lsn& lastDbBackup, const Lsn& lastCheckpoint) {
    std::memset(boot, 0, P::kPageSize);
    WritePageHeader(boot, P::kTypeBoot, P::kBootPage, 1, 0);
    PutLsn(boot + P::kBootLastBackupLsn, lastBackup);
    PutLsn(boot + P::kBootLastDbBackupLsn, lastDbBackup);
    PutLsn(boot + P::kBootLastCheckpointLsn, lastCheckpoint);
}

// The boot page a database backup holds: as the finish right after its
// cut wrote it, naming the backups up to it (itself included) and the last
// checkpoint before it, not the ones the log took later.
void Builder::WriteBootPageAt(uint8_t* boot, const Cut& c) {
    Lsn lastBackup, lastDbBackup;
    for (const Cut& e : m_cuts) {
        if (e.type != 'I') (e.type == 'L' ? lastBackup : lastDbBackup) = e.lsn;
        // The cut is recognised by its address, so c must be an element of m_cuts and not a copy;
        // a copy would let the walk run on to later backups. The test follows the assignment so
        // that the cut counts itself: in D, L, D, L the third names itself and the first L.
        if (&e == &c) break;
    }
    // Values the cut carries for its boot page win over those just worked out, as Finish does for
    // the live page. A kind of backup not yet taken leaves its LSN at the default.
    WriteBootPage(boot, c.bootBackup.value_or(lastBackup), c.bootDbBackup.value_or(lastDbBackup),
                  c.bootCkpt.value_or(c.checkpoint));
    if (m_torn) ApplyTornBits(boot, 1);
}

}  // namespace Build
}  // namespace Image
}  // namespace SqlStandin
