// Backups: the database, differential and log backups of the script's
// cuts, written in tape format.
#include "Builder.h"

namespace SqlStandin {
namespace Image {
namespace Build {

namespace {

SqlServerImage::MtfLsn ToMtf(const Lsn& l) {
    SqlServerImage::MtfLsn m;
    m.vlf = l.seq;
    m.block = l.block;
    m.slot = l.slot;
    return m;
}

SqlServerImage::MtfDate ToMtfDate(const SqlDateTime& t) {
    SqlServerImage::MtfDate d;
    const std::string text = DateTimeText(t);  // YYYY-MM-DDThh:mm:ss.fff
    int y = 0, mo = 0, da = 0, h = 0, mi = 0, s = 0;
    std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &da, &h, &mi, &s);
    d.year = static_cast<uint16_t>(y);
    d.month = static_cast<uint8_t>(mo);
    d.day = static_cast<uint8_t>(da);
    d.hour = static_cast<uint8_t>(h);
    d.minute = static_cast<uint8_t>(mi);
    d.second = static_cast<uint8_t>(s);
    return d;
}

}  // namespace

// A database backup's data stream: the data file with the tables' pages as
// they were at the backup. A differential holds the file header page, the
// boot page and the pages that changed since its full backup.
std::vector<uint8_t> Builder::BackupImage(const Cut& c, const std::vector<uint8_t>& dataImage) {
    // The data file as it was at the cut: as large as it was then, its boot
    // page as the cut left it, its pages as they were.
    auto render = [&](const Cut& cut) {
        std::vector<uint8_t> image = dataImage;
        for (const auto& [number, pg] : m_rowPages)
            std::memset(image.data() + static_cast<size_t>(number) * P::kPageSize, 0, P::kPageSize);
        image.resize(static_cast<size_t>(cut.dataPages) * P::kPageSize, 0);
        WriteBootPageAt(image.data() + P::kBootPage * P::kPageSize, cut);
        WriteRowPages(image, cut.rowPages, false);
        for (const auto& [number, pg] : cut.rowPages)
            if (m_torn) ApplyTornBits(image.data() + static_cast<size_t>(number) * P::kPageSize, 1);
        if (!m_rowPages.empty()) {
            WritePfsPages(image, cut.rowPages, false, cut.dataPages);
            for (uint32_t p = P::kPfsFirstPage; p < cut.dataPages; p = (p / P::kPfsInterval + 1) * P::kPfsInterval)
                if (m_torn && !m_pages.count(p)) ApplyTornBits(image.data() + static_cast<size_t>(p) * P::kPageSize, 1);
        }
        return image;
    };
    std::vector<uint8_t> image = render(c);
    if (c.type != 'I') return image;
    const std::vector<uint8_t> full = render(m_cuts[static_cast<size_t>(c.base)]);
    std::vector<uint8_t> changed;
    for (size_t p = 0; p < image.size() / P::kPageSize; ++p) {
        const uint8_t* page = image.data() + p * P::kPageSize;
        // A page past the end of the file at the full backup is changed.
        if (p != P::kFileHeaderPage && p != P::kBootPage && p < full.size() / P::kPageSize &&
            std::memcmp(page, full.data() + p * P::kPageSize, P::kPageSize) == 0)
            continue;
        if (page[0] == 0) continue;
        changed.insert(changed.end(), page, page + P::kPageSize);
    }
    return changed;
}

bool Builder::WriteBackups(const std::vector<uint8_t>& dataImage) {
    const Cut* previous = nullptr;
    // The file each set goes to, open until the end: a cut with append
    // adds its set behind the sets there. Each backup's mtf is the file as
    // its set left it, with the file's final size.
    struct File {
        std::unique_ptr<SqlServerImage::MtfWriter> writer;
        std::vector<size_t> backups;  // in m_manifest.backups
    };
    std::map<std::string, File> files;
    // After the first finish a file that holds only log backups is written
    // again only when a new cut adds to it: its log was final when it was
    // written. A database backup is rendered as it was at its cut (the data
    // file's size and boot page then), but its pages follow page lines and
    // the tables the script describes later, so a file that holds one is
    // written again when those changed since the last finish, and else
    // left as it is.
    std::set<std::string> touched;
    const uint64_t inputs = m_backupInputs;
    const bool same = m_writtenInputs && *m_writtenInputs == inputs;
    m_writtenFiles.clear();
    for (size_t i = 0; i < m_cuts.size(); ++i)
        if (i >= m_writtenCuts || (m_cuts[i].type != 'L' && !same)) touched.insert(m_cuts[i].path);
    auto finish = [&](File& f, int line) {
        if (!f.writer->Finish()) {
            m_err = "line " + std::to_string(line) + ": " + f.writer->Error();
            return false;
        }
        for (size_t i : f.backups) m_manifest.backups[i].mtf.fileSize = f.writer->Manifest().fileSize;
        return true;
    };
    for (size_t ci = 0; ci < m_cuts.size(); ++ci) {
        const Cut& c = m_cuts[ci];
        if (ci < m_writtenCuts && ci < m_writtenBackups.size() && !touched.count(c.path)) {
            m_manifest.backups.push_back(m_writtenBackups[ci]);
            if (c.type == 'L') previous = &c;
            continue;
        }
        ManifestBackup mb;
        mb.path = c.path;
        mb.type = c.type;
        mb.line = c.line;
        mb.last = c.lsn;
        mb.checkpoint = c.checkpoint;
        File& file = files[c.path];
        if (file.writer && !c.append && !finish(file, c.line)) return false;
        const bool fresh = !file.writer || !c.append;
        if (fresh) file = File{std::make_unique<SqlServerImage::MtfWriter>(), {}};
        SqlServerImage::MtfWriter& writer = *file.writer;
        SqlServerImage::MtfSetInfo info;
        info.backupType = c.type;
        std::vector<uint8_t> wide;
        Utf8ToUtf16Bytes(m_dbName, wide);  // checked when the database line was read
        for (size_t i = 0; i + 1 < wide.size(); i += 2)
            info.databaseName += static_cast<char16_t>(wide[i] | (wide[i + 1] << 8));
        info.writeDate = ToMtfDate(c.time);
        // A log backup holds the log from the previous one's cut (the log's
        // first VLF use for the first one) to its own, in log order; the
        // uses written over before any backup held them are gone.
        int startUse = previous && previous->use >= 0 ? previous->use : 0;
        uint32_t startOffset = previous && previous->use >= 0 ? previous->offset : L::kVlfHeaderArea;
        // After a truncation that broke the chain, from the truncation
        // point's block: the log before it is gone.
        bool broken = false;
        if (c.type == 'L' && c.from)
            for (int u = c.use; u >= startUse; --u)
                if (m_uses[static_cast<size_t>(u)].seq == c.from->seq) {
                    startUse = u;
                    startOffset = c.from->block * static_cast<uint32_t>(L::kSectorSize);
                    broken = true;
                    break;
                }
        bool lost = false;
        for (; startUse <= c.use && m_uses[static_cast<size_t>(startUse)].overwritten &&
               m_uses[static_cast<size_t>(startUse)].keptSize == 0;
             ++startUse, startOffset = L::kVlfHeaderArea)
            lost = true;
        if (c.type == 'L') {
            mb.first = previous ? previous->lsn : Lsn{m_uses.empty() ? 0 : m_uses[0].seq, L::kVlfFirstBlock, L::kFirstSlot};
            if (lost) mb.first = startUse <= c.use ? Lsn{m_uses[static_cast<size_t>(startUse)].seq, L::kVlfFirstBlock, L::kFirstSlot} : c.lsn;
            else if (broken) mb.first = Lsn{c.from->seq, c.from->block, L::kFirstSlot};
            if (mb.first.seq == 0) mb.first = c.lsn;
        } else {
            mb.first = c.lsn;
        }
        info.lsnA = ToMtf(mb.first);
        info.lsnB = ToMtf(mb.last);
        info.lsnC = ToMtf(mb.checkpoint);
        if (fresh) m_writtenFiles.push_back(c.path);
        if ((fresh && !writer.Create(c.path)) || !writer.BeginSet(info)) {
            m_err = "line " + std::to_string(c.line) + ": " + writer.Error();
            return false;
        }
        bool ok = true;
        if (c.type == 'L') {
            // The log between the previous log backup's cut and this one:
            // from the log file, or from the bytes kept of a use written over.
            for (int u = startUse; ok && u <= c.use; ++u) {
                const VlfUse& use = m_uses[static_cast<size_t>(u)];
                const VlfState& vs = m_vlfs[use.vlf];
                const uint32_t s = u == startUse ? startOffset : L::kVlfHeaderArea;
                const uint32_t e = u == c.use ? c.offset : use.overwritten ? use.usedEnd : vs.usedEnd;
                if (e <= s) continue;
                std::vector<uint8_t> bytes(e - s);
                if (use.overwritten ? !ReadKept(use, s, bytes.data(), bytes.size())
                                    : !PRead(vs.offset + s, bytes.data(), bytes.size()))
                    return false;
                ok = writer.AddLogVlf(vs.offset + s, bytes.data(), bytes.size());
                ManifestBackupVlf bv;
                bv.seq = use.seq;
                bv.logStart = vs.offset + s;
                bv.logEnd = vs.offset + e;
                bv.firstLsn = {Standin::GetU32(bytes.data() + L::kBlockLsn + L::kLsnSequence),
                               Standin::GetU32(bytes.data() + L::kBlockLsn + L::kLsnBlock),
                               Standin::GetU16(bytes.data() + L::kBlockLsn + L::kLsnSlot)};
                mb.vlfs.push_back(bv);
            }
            if (ok && mb.vlfs.empty()) ok = writer.AddEmptyLogDescriptor();
            previous = &c;
        } else {
            const std::vector<uint8_t> image = BackupImage(c, dataImage);
            ok = writer.AddDataStream(image.data(), image.size());
        }
        if (!ok || !writer.EndSet()) {
            m_err = "line " + std::to_string(c.line) + ": " + writer.Error();
            return false;
        }
        mb.mtf = writer.Manifest();
        file.backups.push_back(m_manifest.backups.size());
        m_manifest.backups.push_back(std::move(mb));
    }
    for (auto& [path, file] : files)
        if (file.writer && !finish(file, 0)) return false;
    m_writtenBackups = m_manifest.backups;
    m_writtenCuts = m_cuts.size();
    m_writtenInputs = inputs;
    return true;
}

}  // namespace Build
}  // namespace Image
}  // namespace SqlStandin
