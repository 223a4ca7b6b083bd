/*
 * Builds one table of virtual log files (VLFs) from log backup files and online log files, and
 * derives from it the range of log that can be read. An attach fixes the order: boot page LSNs,
 * file list, the scan that feeds AddVLF, logical offsets, then FindRange, which reads records to
 * find the end, the first record and their times. Later steps rest on what earlier ones leave in
 * m_files, m_vlfs and the boot LSNs, and they share the single read context m_ctx over
 * m_readBuffer, so a step that reads records moves the position. Refresh repeats the online part
 * of this and keeps the VLFs taken from backups. Most methods return 0 on failure or cancellation,
 * and the text for the caller goes through SbxSetLastErrorMsg.
 */
#include "log/vlog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "ByteIo.h"
#include "CodePage.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "StringUtil.h"
#include "log/SqlDateTime.h"
#include "log/VlogDatabase.h"
#include "log/filelist.h"
#include "log/logblock.h"
#include "log/vlogmtf.h"

namespace {

// The nothrow new turns a lack of memory into a false return with an error text instead of an
// exception; the trailing () zeroes the buffer.
bool AllocateReadBuffer(std::unique_ptr<uint8_t[]>& buffer) {
    buffer.reset(new (std::nothrow) uint8_t[LOG_CHUNK_SIZE]());
    if (buffer) return true;
    SbxSetLastErrorMsg("VirtualAlloc() returned NULL");
    return false;
}

} // namespace

// Both buffers exist or neither does: when the spare one can't be had, the read buffer is given
// back. AttachFiles and SaveReadContext therefore test m_readBuffer alone.
CVlog::CVlog(IFileProxy* proxy, CVlog* root) : m_root(root), m_proxy(proxy) {
    m_ctx.chain_ctx.pCurrRecord = kNoRecord;
    if (AllocateReadBuffer(m_readBuffer) && !AllocateReadBuffer(m_spareBuffer)) m_readBuffer.reset();
}

// Works on a schema file instead of a server: there is no proxy, and m_schemaFile makes
// ReadBootPage answer with null LSNs. An empty name leaves the object without buffers, so a later
// attach is refused with "CVlog read buffer is invalid".
CVlog::CVlog(const std::u16string& schemaFileName) : m_root(nullptr), m_proxy(nullptr) {
    m_ctx.chain_ctx.pCurrRecord = kNoRecord;
    if (schemaFileName.empty()) return;
    m_schemaFileName = schemaFileName.substr(0, 259);
    m_schemaFile = 1;
    if (AllocateReadBuffer(m_readBuffer) && !AllocateReadBuffer(m_spareBuffer)) m_readBuffer.reset();
}

CVlog::~CVlog() = default;

// Sets the same three LSNs that ReadBootPage reads. They last only until a boot page is read;
// AttachFiles reads none when it runs without a server and without a proxy, and then these values
// stand.
void CVlog::SetBootLsns(const LSN& lastBackup, const LSN& lastDBBackup, const LSN& lastCkpt) {
    m_lastBackupLsn = lastBackup;
    m_lastDBBackupLsn = lastDBBackup;
    m_lastCkptLsn = lastCkpt;
}

// The flags are stored as 0 or 1 whatever nonzero value comes in. AttachBackups leaves m_online as
// set here, while Attach replaces it with its own argument.
void CVlog::SetOnlineState(int online, int truncLogOnChkpt, int startAtBackupLsn) {
    m_online = online ? 1 : 0;
    m_truncLogOnChkpt = truncLogOnChkpt ? 1 : 0;
    m_startAtBackupLsn = startAtBackupLsn ? 1 : 0;
}


// An index outside m_files, a negative one included, gives an empty name, so the gap texts can be
// built for a VLF without a file.
std::string CVlog::NarrowFileName(int32_t file) const {
    if (file < 0 || static_cast<size_t>(file) >= m_files.size()) return std::string();
    return StrEncode(m_files[file].name, CP_ACP);
}

// Keeps m_vlfs sorted by first LSN with no two entries sharing one. A VLF with a null LSN stays
// out of the table and only adds to m_nullLsnBytes. The result is 1 also when a copy is dropped,
// so it doesn't tell whether the VLF was entered.
int CVlog::AddVLF(const VLF_ENTRY& vlf) {
    if (IsNullLsn(vlf.vlfLsn)) {
        m_nullLsnBytes += vlf.size;
        return 1;
    }
    // The table is ordered by first LSN. Scans hand the VLFs of a file in
    // that order, so the place is the end more often than not.
    auto at = m_vlfs.end();
    // The binary search runs only when the last entry does not lie before the new one. With first
    // LSNs in VLFs 28, 29 and 2b, a new 2c goes straight to the end, while a new 2a is searched
    // for and lands before 2b.
    if (!m_vlfs.empty() && CompareLsn(m_vlfs.back().firstLsn, vlf.firstLsn) >= 0)
        at = std::lower_bound(m_vlfs.begin(), m_vlfs.end(), vlf.firstLsn,
                              [](const VLF_ENTRY& entry, const LSN& lsn) { return CompareLsn(entry.firstLsn, lsn) < 0; });
    // Tells a VLF that went into the table from a copy that lost. An online VLF without the
    // checkpoint carries a null last LSN (ScanOnlineFile), so a backup copy with the same first
    // LSN and a set last LSN replaces it.
    bool entered = false;
    if (at != m_vlfs.end() && CompareLsn(at->firstLsn, vlf.firstLsn) == 0) {
        // Copies of one VLF from several sources collapse to the one that
        // reaches furthest.
        if (CompareLsn(vlf.lastLsn, at->lastLsn) > 0) {
            *at = vlf;
            entered = true;
        }
    } else {
        m_vlfs.insert(at, vlf);
        entered = true;
    }
    // ScanLogFiles deletes the proxy of a backup file without this flag, so it must be set for
    // each file whose VLF the table holds. It is not taken back when a copy from another file
    // replaces the entry.
    if (entered && vlf.file >= 0 && static_cast<size_t>(vlf.file) < m_files.size()) m_files[vlf.file].hasVlfs = true;
    return 1;
}

// Lays the VLFs end to end on one scale in table order, giving each the sum of the sizes before
// it. A backup copy counts only the stretch that is read from it, an online VLF its full size.
// m_backupBytes sums the backup part, and PositionAtOffset uses it as the border to the online
// part.
void CVlog::ComputeLogicalOffsets() {
    m_totalBytes = 0;
    m_backupBytes = 0;
    uint64_t offset = 0;
    for (size_t i = 0; i < m_vlfs.size(); ++i) {
        VLF_ENTRY& vlf = m_vlfs[i];
        vlf.logicalOffset = offset;
        uint64_t size = vlf.size;
        // For a copy from block 10 to block 4f (hex), the size becomes 4f - 10 + 1 = 40 hex, which
        // is 64 sectors.
        if (!IsOnlineVlf(vlf)) {
            // The blocks between the first LSN and the backup's end LSN;
            // when the end lies in another VLF the stored bytes count.
            if (vlf.lastLsn.vlfNum == vlf.firstLsn.vlfNum && vlf.lastLsn.blockNum >= vlf.firstLsn.blockNum)
                size = (static_cast<uint64_t>(vlf.lastLsn.blockNum) - vlf.firstLsn.blockNum + 1) * kLogSectorSize;
            // Blocks from where a later copy of the VLF begins are read from
            // that copy and count there only: the block of a split and the
            // blocks that two backups both hold.
            uint64_t at = 0;
            // The start of the later copy is given as an offset in this copy's file, so
            // subtracting fileOffset leaves the bytes before it. The minimum keeps a copy that
            // ends earlier at its own size.
            if (LaterCopyStart(static_cast<int32_t>(i), &at)) size = std::min<uint64_t>(size, at - vlf.fileOffset);
            m_backupBytes += size;
        }
        m_totalBytes += size;
        offset += size;
    }
    BuildGapList();
}

// Compares each VLF with the one before it and notes a text for stretches of log that neither
// holds. The list is rebuilt from nothing, so the calls from ScanLogFiles and
// ComputeLogicalOffsets leave no doubles. Without backups m_contiguous stays 1.
void CVlog::BuildGapList() {
    m_gaps.clear();
    m_contiguous = 1;
    if (m_backupCount == 0) return;
    for (size_t i = 1; i < m_vlfs.size(); ++i) {
        const VLF_ENTRY& previous = m_vlfs[i - 1];
        const VLF_ENTRY& current = m_vlfs[i];
        const bool previousOnline = IsOnlineVlf(previous);
        const bool currentOnline = IsOnlineVlf(current);
        // Two online neighbours end the search; pairs behind them are not compared. An online VLF
        // followed by a backup copy is only skipped.
        if (previousOnline && currentOnline) break;
        if (previousOnline) continue;
        // snprintf cuts the text to this size and still terminates it, so long file names shorten
        // the entry.
        char text[1024];
        if (currentOnline) {
            // From a backup to the online log only VLF numbers count. A backup ending in VLF 2a
            // leaves no gap before online VLF 2a, whatever the blocks, but one before online VLF
            // 2b.
            if (previous.lastLsn.vlfNum >= current.firstLsn.vlfNum) continue;
            std::snprintf(text, sizeof(text), "%x:%x:%x(%s) - %x:%x:%x(%s)", previous.lastLsn.vlfNum,
                          previous.lastLsn.blockNum, static_cast<unsigned>(previous.lastLsn.slotNum),
                          NarrowFileName(previous.file).c_str(), current.firstLsn.vlfNum, current.firstLsn.blockNum,
                          static_cast<unsigned>(current.firstLsn.slotNum), NarrowFileName(current.file).c_str());
        } else {
            // A backup that starts at or before the previous one's end LSN
            // leaves no log out: one that starts before it overlaps it.
            if (CompareLsn(current.firstLsn, previous.lastLsn) <= 0 || CompareLsn(current.lastLsn, previous.lastLsn) == 0)
                continue;
            std::snprintf(text, sizeof(text), "%x:%x:%hx(%s) - %x:%x:%hx(%s)", previous.lastLsn.vlfNum,
                          previous.lastLsn.blockNum, previous.lastLsn.slotNum, NarrowFileName(previous.file).c_str(),
                          current.firstLsn.vlfNum, current.firstLsn.blockNum, current.firstLsn.slotNum,
                          NarrowFileName(current.file).c_str());
        }
        m_contiguous = 0;
        m_gaps.emplace_back(text);
    }
}

// Returns 0 once the user has cancelled. The scans pass that 0 up without setting an error text,
// unlike their own failures.
int CVlog::ReportScanProgress() {
    // Each VLF of the scan moves the reported LSN on by one.
    STATUS& status = g_StatusCallback.Current();
    status.kind = kStatusScanLogFiles;
    ++status.lsn.vlfNum;
    g_StatusCallback.Report();
    return g_StatusCallback.CheckCancelled() ? 0 : 1;
}

// Reads the VLFs of one backup file until the reader finds no more. A file that IsTapeFile did not
// mark as a backup is passed over with success, so an attach made of such files ends in "No log
// data found for this database.".
int CVlog::ScanBackupFile(uint32_t index) {
    VLOG_FILE& file = m_files[index];
    if (!file.backup) return 1;
    CVlogMtf reader;
    int isTape = 0;
    const std::string narrowName = StrEncode(file.name, CP_ACP);
    auto fail = [&]() {
        std::string text = "Invalid or corrupt log backup, " + narrowName;
        SbxSetLastErrorMsg(text.c_str());
        return 0;
    };
    if (!reader.OpenFile(file.name, m_databaseName.c_str(), &isTape)) return fail();
    for (;;) {
        if (!ReportScanProgress()) return 0;
        VLF_ENTRY vlf;
        int end = 0;
        int found = 0;
        if (!reader.NextLogVlf(&vlf, &end, &found)) return fail();
        if (!found) {
            // Files are scanned in list order, so the last one that reports its end this way gives
            // the name.
            if (end) m_lastBackupName = file.name;
            return 1;
        }
        vlf.file = static_cast<int32_t>(index);
        // With the online log attached, the VLF that holds the last backup LSN is left to the
        // online scan. Backup copies of it never reach AddVLF, where they could replace the online
        // entry.
        if (m_online && vlf.vlfLsn.vlfNum == m_lastBackupLsn.vlfNum) continue;
        if (!AddVLF(vlf)) return 0;
    }
}

// Steps from VLF header to VLF header, each header's size leading to the next, until a read
// returns no bytes. Only the headers are read; the log blocks are left alone.
int CVlog::ScanOnlineFile(uint32_t index) {
    VLOG_FILE& file = m_files[index];
    IFileProxy* proxy = file.proxy;
    const std::string narrowName = StrEncode(file.name, CP_ACP);
    auto fail = [&]() {
        const std::string text = "Invalid or corrupt online log file, " + narrowName;
        SbxSetLastErrorMsg(text.c_str());
        return 0;
    };
    uint8_t header[kLogSectorSize] = {};
    uint32_t got = 0;
    // No bytes at offset 0 is a failure, while in the loop below it is the normal end of the file.
    if (proxy == nullptr || !proxy->ReadLogFile(static_cast<uint32_t>(file.id), 0, kLogSectorSize, header, &got) ||
        got == 0)
        return fail();
    // A file that does not begin with the expected header bytes adds no VLF but does not fail the
    // scan.
    if (got < 2 || header[0] != kFileHeaderPageBytes[0] || header[1] != kFileHeaderPageBytes[1]) return 1;
    uint64_t offset = kFirstVlfOffset;
    for (;;) {
        if (!ReportScanProgress()) return 0;
        // After a short read the rest of the header is zero instead of holding fields of the
        // previous VLF, so the checks below can refuse it.
        std::memset(header, 0, sizeof(header));
        if (!proxy->ReadLogFile(static_cast<uint32_t>(file.id), offset, kLogSectorSize, header, &got)) return fail();
        if (got == 0) return 1;
        const uint16_t version = ByteIo::GetU16(header + kVlfHeaderVersionOffset);
        const uint32_t size = ByteIo::GetU32(header + kVlfHeaderSizeOffset);
        // A size of 0 has to fail here: the offset would not move and the loop would read the same
        // header for ever.
        if (header[kVlfHeaderMarkOffset] != kVlfHeaderMark || (version != 1 && version != 2) || size == 0) return fail();
        const uint32_t seq = ByteIo::GetU32(header + kVlfHeaderSeqOffset);
        const uint8_t parity = header[kVlfHeaderParityOffset];
        // When reading starts at the last backup and backups are attached, older online VLFs stay
        // out. With that LSN in VLF 2a, VLF 29 is skipped and 2a and 2b are entered.
        const bool skipBackedUp = m_backupCount != 0 && !m_schemaFile && m_startAtBackupLsn && seq < m_lastBackupLsn.vlfNum;
        // A VLF of parity 0 has never been used.
        if (parity != 0 && !skipBackedUp) {
            VLF_ENTRY vlf{};
            vlf.file = static_cast<int32_t>(index);
            vlf.size = size;
            vlf.fileOffset = offset;
            vlf.firstBlockOffset = kOnlineFirstBlockOffset;
            vlf.vlfLsn = LSN{seq, kOnlineFirstBlock, 1};
            vlf.firstLsn = vlf.vlfLsn;
            // Only the VLF of the last checkpoint gets a last LSN. The others keep a null one,
            // which AddVLF ranks below the last LSN of a backup copy.
            if (seq == m_lastCkptLsn.vlfNum) vlf.lastLsn = m_lastCkptLsn;
            vlf.parity = parity;
            if (!AddVLF(vlf)) return 0;
        }
        // Moves on past unused and skipped VLFs as well, since their size still leads to the next
        // header.
        offset += size;
    }
}

// The id is the file's place in m_files counted from 1, and ScanOnlineFile hands it to
// ReadLogFile. Online files must therefore enter the list before backups: behind two backups the
// first online file would ask for file 3. The proxy is the shared m_proxy and is not owned by the
// entry.
void CVlog::AddOnlineFiles(uint32_t count, const std::vector<std::u16string>& names) {
    for (uint32_t i = 0; i < count; ++i) {
        VLOG_FILE entry;
        entry.id = static_cast<int32_t>(m_files.size() + 1);
        entry.online = 1;
        if (i < names.size()) entry.name = names[i].substr(0, 260);
        entry.proxy = m_proxy;
        m_files.push_back(std::move(entry));
    }
}

// Takes the three LSNs from the boot page, which the proxy serves as file 0. When the page can't
// be allocated or there is no proxy, no error text is set here; AttachFiles and Refresh supply
// one.
int CVlog::ReadBootPage() {
    if (m_schemaFile) {
        m_lastBackupLsn = m_lastDBBackupLsn = m_lastCkptLsn = LSN{};
        return 1;
    }
    // A buffer of its own, so that a read context in the read buffer stays.
    std::unique_ptr<uint8_t[]> page(new (std::nothrow) uint8_t[kSqlPageSize]());
    if (!page || m_proxy == nullptr) return 0;
    uint32_t got = 0;
    if (!m_proxy->ReadLogFile(0, kBootPageOffset, kSqlPageSize, page.get(), &got)) return 0;
    // This one length test serves the three fields, so it relies on the checkpoint LSN lying
    // behind the other two in the page.
    if (got < kBootLastCkptLsnOffset + sizeof(LSN)) {
        SbxSetLastErrorMsg("was not able to read the database boot record");
        return 0;
    }
    m_lastBackupLsn = ByteIo::GetLsn<LSN>(page.get() + kBootLastBackupLsnOffset);
    m_lastDBBackupLsn = ByteIo::GetLsn<LSN>(page.get() + kBootLastDBBackupLsnOffset);
    m_lastCkptLsn = ByteIo::GetLsn<LSN>(page.get() + kBootLastCkptLsnOffset);
    return 1;
}

// A VLF copy read from a log backup file (not from an online log file).
bool CVlog::IsBackupCopy(const VLF_ENTRY& vlf) const {
    return vlf.file >= 0 && static_cast<size_t>(vlf.file) < m_files.size() && m_files[vlf.file].backup &&
           !m_files[vlf.file].online;
}

// Two backups can hold the same stretch of one VLF: a backup taken without
// cutting the log, or one of another chain, reaches past where the next
// backup of the chain starts, or the backups of a chain both hold the block
// at the split. AddVLF keeps both copies (their first LSNs differ); the
// reading ends the earlier copy where the later one begins (VlfReadEnd). A
// later copy that ends within the earlier one holds nothing beyond it and is
// left out, so that the earlier copy's further blocks stay readable.
void CVlog::ResolveOverlappingCopies() {
    // Writing i + 1 < size also covers an empty table, where size - 1 would wrap around.
    for (size_t i = 0; i + 1 < m_vlfs.size();) {
        const VLF_ENTRY& earlier = m_vlfs[i];
        const VLF_ENTRY& later = m_vlfs[i + 1];
        // Block numbers behind the last block each copy holds.
        const uint64_t earlierEnd = static_cast<uint64_t>(earlier.vlfLsn.blockNum) + earlier.size / kLogSectorSize;
        const uint64_t laterEnd = static_cast<uint64_t>(later.vlfLsn.blockNum) + later.size / kLogSectorSize;
        // An earlier copy from block 10 with 100 sectors ends at 110, a later one from block 50
        // with 20 sectors at 70 (hex), so the later one goes. Equal ends count as contained too.
        if (earlier.vlfLsn.vlfNum == later.vlfLsn.vlfNum && IsBackupCopy(earlier) && IsBackupCopy(later) &&
            laterEnd <= earlierEnd) {
            // The index stays, so that the next entry is compared with the same earlier copy. The
            // erase also leaves the reference to the later copy stale, hence the immediate
            // continue.
            m_vlfs.erase(m_vlfs.begin() + static_cast<std::ptrdiff_t>(i + 1));
            continue;
        }
        ++i;
    }
}

// Feeds the files into the table, then settles what needs the finished table: contained copies,
// the first LSN of each file, proxies without use and the gaps. With onlineOnly the backup files
// are not read again and their entries stay as they are.
int CVlog::ScanLogFiles(bool onlineOnly) {
    for (uint32_t i = 0; i < m_files.size(); ++i) {
        if (g_StatusCallback.CheckCancelled()) return 0;
        if (m_files[i].online) {
            if (!ScanOnlineFile(i)) return 0;
        } else if (!onlineOnly) {
            if (!ScanBackupFile(i)) return 0;
        }
    }
    ResolveOverlappingCopies();
    for (uint32_t i = 0; i < m_files.size(); ++i) {
        VLOG_FILE& file = m_files[i];
        for (const VLF_ENTRY& vlf : m_vlfs) {
            // The table is sorted by first LSN, so the first entry of a file is also its lowest.
            if (vlf.file == static_cast<int32_t>(i)) {
                file.firstLsn = vlf.firstLsn;
                break;
            }
        }
        // Only backup files own their proxy. An online file shares m_proxy with the boot page
        // reads, so it must not be deleted here.
        if (!file.hasVlfs && !file.online) {
            delete file.proxy;
            file.proxy = nullptr;
        }
    }
    BuildGapList();
    return 1;
}

// The two zeros are not applied: without the server AttachFiles keeps the m_online and
// m_startAtBackupLsn set earlier, for instance through SetOnlineState.
int CVlog::AttachBackups(const char* databaseName, uint32_t count, const char16_t* const* fileNames) {
    return AttachFiles(databaseName, 0, 0, count, fileNames, false);
}

int CVlog::Attach(const char* databaseName, int online, int startAtBackup, uint32_t count,
                  const char16_t* const* fileNames) {
    return AttachFiles(databaseName, online, startAtBackup, count, fileNames, true);
}

// Each entry owns a new CBackupFileProxy until ScanLogFiles or ReleaseBackupProxies deletes it.
// m_backupCount grows also for a file that is not marked as a backup. On a failure the files added
// so far stay in the list.
int CVlog::AddBackupFiles(uint32_t count, const char16_t* const* fileNames) {
    for (uint32_t i = 0; i < count; ++i) {
        if (fileNames[i] == nullptr) {
            SbxSetLastErrorMsg("Attach: bad input values");
            return 0;
        }
        std::u16string name(fileNames[i]);
        if (name.size() > 262) name.resize(262);
        int isTape = 0;
        if (!CVlogMtf::IsTapeFile(name, &isTape)) return 0;
        VLOG_FILE entry;
        entry.id = static_cast<int32_t>(m_files.size() + 1);
        entry.name = name;
        entry.backup = isTape ? 1 : 0;
        entry.proxy = new (std::nothrow) CBackupFileProxy(name, m_proxy);
        if (entry.proxy == nullptr) {
            SbxSetLastErrorMsg("Low Memory Resources");
            return 0;
        }
        m_files.push_back(std::move(entry));
        ++m_backupCount;
    }
    return 1;
}

// The proxy decides how many files there are, and the database only adds names and ids, matched by
// position. Rows beyond the proxy's count are ignored.
int CVlog::AddOnlineFilesFromServer() {
    const uint32_t count = m_proxy != nullptr ? m_proxy->GetNumberOfFiles() : 0;
    std::vector<std::pair<uint16_t, std::u16string>> rows;
    // Without the names the files are still read; only their names and ids
    // stay empty.
    if (m_database != nullptr) m_database->ReadLogFiles(m_databaseName, &rows);
    const size_t first = m_files.size();
    std::vector<std::u16string> names;
    for (const auto& row : rows) names.push_back(row.second);
    AddOnlineFiles(count, names);
    for (size_t i = 0; i < rows.size() && first + i < m_files.size(); ++i) m_files[first + i].fileId = rows[i].first;
    return 1;
}

// The path shared by both attaches; withServer marks the one that takes its flags from the
// arguments and asks the database for its options. The order of steps matters: the scan filters by
// the boot LSNs, and FindRange needs the finished table.
int CVlog::AttachFiles(const char* databaseName, int online, int startAtBackup, uint32_t count,
                       const char16_t* const* fileNames, bool withServer) {
    if (!m_readBuffer) {
        SbxSetLastErrorMsg("CVlog read buffer is invalid");
        return 0;
    }
    if (databaseName == nullptr || *databaseName == '\0' || (count != 0 && fileNames == nullptr)) {
        SbxSetLastErrorMsg("Attach: bad input values");
        return 0;
    }
    m_databaseName.assign(databaseName, std::min<size_t>(std::strlen(databaseName), 63));
    // A schema file has no online log, so at least one backup is required and both online flags
    // are forced off.
    if (m_schemaFile) {
        if (count == 0) {
            SbxSetLastErrorMsg("At least one backup file must be specified when connecting to schema file");
            return 0;
        }
        m_online = 0;
        m_startAtBackupLsn = 0;
        ReadBootPage();
    } else {
        if (withServer) {
            m_online = online ? 1 : 0;
            m_startAtBackupLsn = startAtBackup ? 1 : 0;
        }
        // Without server and proxy there is no boot page to read, and the LSNs given through
        // SetBootLsns are used.
        if ((withServer || m_proxy != nullptr) && !ReadBootPage()) {
            SbxSetLastErrorMsg("Could not resolve last backup and checkpoint LSNs");
            return 0;
        }
    }
    if (m_online && !m_schemaFile) AddOnlineFilesFromServer();
    if (!AddBackupFiles(count, fileNames)) return 0;
    if (!ScanLogFiles(false)) return 0;
    if (m_vlfs.empty()) {
        SbxSetLastErrorMsg("No log data found for this database.");
        return 0;
    }
    ComputeLogicalOffsets();
    if (withServer && !m_schemaFile) {
        int on = 0;
        if (m_database == nullptr || !m_database->ReadTruncLogOnChkpt(m_databaseName, &on)) {
            SbxSetLastErrorMsg("Failure resolving database options");
            return 0;
        }
        m_truncLogOnChkpt = on;
    }
    // Cleared only after the scan, because ScanOnlineFile still tests the requested value to leave
    // out VLFs before the last backup. From here on DetermineRange starts at the first record
    // found in any of these three cases.
    if (m_truncLogOnChkpt || IsNullLsn(m_lastDBBackupLsn) || m_backupCount != 0) m_startAtBackupLsn = 0;
    return FindRange();
}

// FindEndTime goes first because it may replace m_lastCkptLsn, which DetermineRange can use as the
// start. It also leaves the reader at the end of the log, so the context is cleared before the
// search for the first record.
int CVlog::FindRange() {
    // A failure to find the end time leaves it as it is; the attach goes on.
    FindEndTime();
    ClearReadContext();
    if (!DetermineRange()) return 0;
    ReadRangeTimes();
    ComputeOnlineOffset();
    return 1;
}

// Counts the online bytes before the last backup LSN, the part that is left out of offsets shown
// to the caller. With that LSN at block 11 (hex) of VLF 2a, online VLFs 28 and 29 count whole and
// 2a adds 10 hex sectors. The test for block 0 keeps the subtraction from wrapping.
void CVlog::ComputeOnlineOffset() {
    m_onlineOffset = 0;
    for (const VLF_ENTRY& vlf : m_vlfs) {
        if (!IsOnlineVlf(vlf)) continue;
        if (vlf.vlfLsn.vlfNum < m_lastBackupLsn.vlfNum) {
            m_onlineOffset += vlf.size;
        } else {
            if (vlf.vlfLsn.vlfNum == m_lastBackupLsn.vlfNum && m_lastBackupLsn.blockNum > 0)
                m_onlineOffset += static_cast<uint64_t>(m_lastBackupLsn.blockNum - 1) * kLogSectorSize;
            break;
        }
    }
}

// Rereads the boot LSNs and the online VLFs; backup VLFs stay in the table. The root is refreshed
// first, and the comparison with this stops an object that is its own root from calling itself
// without end.
int CVlog::Refresh() {
    if (m_schemaFile) return 1;
    if (m_root != nullptr && m_root != this && !m_root->Refresh()) return 0;
    if (!ReadBootPage()) {
        if (SbxGetLastErrorMsg().empty()) SbxSetLastErrorMsg("was not able to read the database boot record");
        return 0;
    }
    if (m_online) {
        // Old online entries must go before the scan: AddVLF would otherwise keep an entry whose
        // first LSN matches unless the new last LSN is greater. hasVlfs is reset for the same
        // reason, as AddVLF only ever sets it.
        m_vlfs.erase(std::remove_if(m_vlfs.begin(), m_vlfs.end(), [&](const VLF_ENTRY& v) { return IsOnlineVlf(v); }),
                     m_vlfs.end());
        for (VLOG_FILE& file : m_files)
            if (file.online) file.hasVlfs = false;
        if (!ScanLogFiles(true)) return 0;
        ClearReadContext();
        ComputeLogicalOffsets();
    }
    return FindRange();
}

// The position is taken before the context is cleared, since Refresh reads records and moves the
// reader. ResetStart comes before SetPosition because FindRange has set a new start LSN. The
// result of the checkpoint is not looked at.
int CVlog::RefreshOnlineLog() {
    if (m_database != nullptr) m_database->Checkpoint(m_databaseName);
    const LSN position = GetPosition();
    ClearReadContext();
    if (!Refresh()) return 0;
    ResetStart(m_startAtBackupLsn);
    return SetPosition(position);
}

// Adds only VLFs newer than the last one in the table. The sort is needed because that last one
// moves along: with 2c entered before 2b, the row of 2b would look old and be skipped.
int CVlog::LoadLogInfo() {
    std::vector<LOGINFO_ROW> rows;
    if (m_database == nullptr || !m_database->ReadLogInfo(m_databaseName, &rows)) return 0;
    // The listing is in file order; VLFs join the table in log order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const LOGINFO_ROW& a, const LOGINFO_ROW& b) { return a.sequence < b.sequence; });
    for (const LOGINFO_ROW& row : rows) {
        if (row.sequence <= GetLastVlfSeq()) continue;
        if (!AddVlfFromLogInfo(row)) return 0;
    }
    return 1;
}

// Finds the time at which the log ends. With the online log it is the time of the record at the
// last checkpoint, and m_endTime stays as it was when that record is no checkpoint record. With
// backups alone the log is read to its last block, and m_lastCkptLsn is set to the end found
// there.
int CVlog::FindEndTime() {
    if (m_vlfs.empty()) return 1;
    uint8_t dateTime[kSqlDateTimeSize];
    const uint8_t* record = nullptr;
    LSN lsn{};
    if (m_online) {
        if (!SetPosition(m_lastCkptLsn) || !GetNextRecord(&record, &lsn)) return 0;
        if (record != nullptr && (RecordOpcode(record) == LOP_BEGIN_CKPT || RecordOpcode(record) == LOP_END_CKPT) &&
            RecordDateTime(record, kLogRecordTimeOffset, dateTime))
            DateTimeToSystemTime(dateTime, &m_endTime);
        return 1;
    }
    // The last block of the last VLF, and the last timed record in it. The
    // boot page's checkpoint bounds only the online log: a backup taken
    // after that checkpoint holds later records, and the scan must reach
    // them, so it runs without the bound.
    m_lastCkptLsn = LSN{};
    if (!SetPosition(m_vlfs.back().firstLsn)) return 0;
    for (;;) {
        const BlockStep step = GetNextPackage_internal();
        if (step == BlockStep::Failed) return 0;
        if (step == BlockStep::End) break;
    }
    const PACKAGE_HDR* last = CurrentPackage();
    if (last == nullptr) return 0;
    // Copied out because the pointer may not outlast the reading below.
    const LSN lastBlock = last->lsn;
    MakeCurrent(m_ctx.bufferOffset);
    bool timed = false;
    LSN timedLsn{};
    SYSTEMTIME timedAt{};
    for (;;) {
        if (!GetNextRecord(&record, &lsn)) return 0;
        if (record == nullptr) break;
        const uint8_t opcode = RecordOpcode(record);
        bool has = false;
        // A transaction's begin record keeps its time at a different offset from commit, abort and
        // checkpoint records.
        if (opcode == LOP_BEGIN_XACT) {
            has = RecordDateTime(record, kBeginXactTimeOffset, dateTime);
        } else if (opcode == LOP_COMMIT_XACT || opcode == LOP_ABORT_XACT || opcode == LOP_BEGIN_CKPT ||
                   opcode == LOP_END_CKPT) {
            has = RecordDateTime(record, kLogRecordTimeOffset, dateTime);
        }
        if (has) {
            // Each timed record overwrites the one before, so the last one wins, and its LSN and
            // time stay a pair.
            timed = true;
            timedLsn = lsn;
            DateTimeToSystemTime(dateTime, &timedAt);
        }
    }
    if (timed) {
        m_lastCkptLsn = timedLsn;
        m_endTime = timedAt;
    } else {
        // Without a timed record the LSN of the last block serves as the end, and 9999-09-09 fills
        // in for the unknown time.
        m_lastCkptLsn = lastBlock;
        m_endTime = SYSTEMTIME{};
        m_endTime.wYear = 9999;
        m_endTime.wMonth = 9;
        m_endTime.wDay = 9;
    }
    return 1;
}

// Takes the first VLF that yields a record of its own as the beginning of the log. The start is
// that record, or with m_startAtBackupLsn the boot LSN: the last database backup, or the
// checkpoint when there is none or the log is truncated at checkpoints.
int CVlog::DetermineRange() {
    const LSN boot = !m_truncLogOnChkpt && !IsNullLsn(m_lastDBBackupLsn) ? m_lastDBBackupLsn : m_lastCkptLsn;
    m_firstLogLsn = LSN{};
    // The null start lifts the old lower bound, which could hide the records searched for here.
    SetStartLsn(LSN{});
    for (uint32_t i = 0; i < m_vlfs.size(); ++i) {
        PositionAtVlf(static_cast<int32_t>(i), 0);
        const uint8_t* record = nullptr;
        LSN lsn{};
        if (!GetNextRecord(&record, &lsn)) {
            SbxSetLastErrorMsg("Failure determining start LSN");
            return 0;
        }
        // A record with another VLF number means that the reader ran on past VLF i, so the search
        // goes on with the next entry.
        if (record != nullptr && lsn.vlfNum == m_vlfs[i].vlfLsn.vlfNum && lsn.blockNum != 0) {
            m_firstLogLsn = lsn;
            SetStartLsn(m_startAtBackupLsn ? boot : lsn);
            return 1;
        }
    }
    // An online log without a readable record is still accepted and starts at the boot LSN;
    // backups alone fail instead.
    if (m_online && !m_schemaFile) {
        m_firstLogLsn = boot;
        SetStartLsn(boot);
        return 1;
    }
    SbxSetLastErrorMsg("No log records found");
    return 0;
}

// Reads the times of the first record and of the start. The start LSN is lowered to the first
// record for the first read and put back before the early return, so a failed positioning doesn't
// leave it changed.
void CVlog::ReadRangeTimes() {
    const LSN start = m_startLogLsn;
    LSN lsn{};
    SetStartLsn(m_firstLogLsn);
    const bool positioned = SetPosition(m_firstLogLsn) != 0;
    if (positioned) GetNextRecordTime(&m_firstTime, &lsn, 0);
    SetStartLsn(start);
    if (!positioned) return;
    // The first time is the default; it is replaced only when the start is a different LSN that
    // can be reached.
    m_startTime = m_firstTime;
    if (CompareLsn(m_startLogLsn, m_firstLogLsn) != 0 && SetPosition(m_startLogLsn))
        GetNextRecordTime(&m_startTime, &lsn, 0);
}

// With backups or a schema file the argument is ignored and reading starts at the first record,
// though the flag is set to 1. The argument counts only for an online log with a database backup
// LSN and no truncation at checkpoints, and even then a null last backup LSN falls back to the
// first record.
void CVlog::ResetStart(int startAtBackup) {
    if (m_backupCount != 0 || m_schemaFile) {
        m_startAtBackupLsn = 1;
        SetStartLsn(m_firstLogLsn);
    } else if (IsNullLsn(m_lastDBBackupLsn) || m_truncLogOnChkpt) {
        m_startAtBackupLsn = 0;
        SetStartLsn(m_firstLogLsn);
    } else {
        m_startAtBackupLsn = startAtBackup ? 1 : 0;
        SetStartLsn(m_startAtBackupLsn && !IsNullLsn(m_lastBackupLsn) ? m_lastBackupLsn : m_firstLogLsn);
    }
}

// Moves the reader to a position on the scale shown to the caller, which leaves out
// m_onlineOffset. With m_backupBytes 1000 and m_onlineOffset 300, position 900 stays as it is and
// 1200 becomes 1500. A position outside the table returns 1 and moves nothing.
int CVlog::PositionAtOffset(uint64_t position) {
    if (position >= m_backupBytes && m_online && (m_backupCount != 0 || m_startAtBackupLsn)) position += m_onlineOffset;
    int32_t found = -1;
    for (size_t i = 0; i < m_vlfs.size(); ++i) {
        const uint64_t begin = m_vlfs[i].logicalOffset;
        // The next VLF's offset bounds the range because a backup copy can count fewer bytes than
        // its size; the last VLF has no successor and uses its size.
        const uint64_t end = i + 1 < m_vlfs.size() ? m_vlfs[i + 1].logicalOffset : begin + m_vlfs[i].size;
        if (position >= begin && position < end) {
            found = static_cast<int32_t>(i);
            break;
        }
    }
    if (found < 0) return 1;
    int eof = 0;
    if (Align(found, position - m_vlfs[found].logicalOffset, &eof) && !eof) {
        const PACKAGE_HDR* block = CurrentPackage();
        // A block ahead of the allowed start is not shown; the reader goes to the start LSN
        // instead.
        if (block != nullptr && IsBeforeStart(block->lsn)) return SetPosition(m_startLogLsn);
        return 1;
    }
    if (static_cast<size_t>(found) + 1 < m_vlfs.size()) {
        // The next read returns the record after the next VLF's first one.
        PositionAtVlf(found + 1, 0);
        const uint8_t* record = nullptr;
        LSN lsn{};
        return GetNextRecord(&record, &lsn);
    }
    PositionAtEnd();
    return 1;
}

// There is one place to save to: a second call before RestoreReadContext returns 0 and leaves the
// first save untouched. Buffer and context are copied together, since the context describes
// positions in that buffer.
int CVlog::SaveReadContext() {
    MutexHolder hold(m_saveLock);
    if (m_contextSaved || !m_readBuffer) return 0;
    std::memcpy(m_spareBuffer.get(), m_readBuffer.get(), LOG_CHUNK_SIZE);
    m_savedCtx = m_ctx;
    m_contextSaved = true;
    return 1;
}

int CVlog::RestoreReadContext() {
    MutexHolder hold(m_saveLock);
    if (!m_contextSaved) return 0;
    std::memcpy(m_readBuffer.get(), m_spareBuffer.get(), LOG_CHUNK_SIZE);
    m_ctx = m_savedCtx;
    UpdateFastEnd();
    // Empties the saved copy and frees the place for the next SaveReadContext.
    std::memset(m_spareBuffer.get(), 0, LOG_CHUNK_SIZE);
    m_savedCtx = READ_CONTEXT{};
    m_savedCtx.chain_ctx.pCurrRecord = kNoRecord;
    m_contextSaved = false;
    // The buffer changed under any position that was in it.
    ++m_bufferFills;
    return 1;
}

// Copies the table, the figures and the settings, but neither the buffers nor the read position,
// so a clone reads on its own. The proxy pointers in m_files are copied as they are, so both
// objects use the same proxies.
int CVlog::Clone(const CVlog& source) {
    m_files = source.m_files;
    m_vlfs.clear();
    // m_files has to be in place already, because AddVLF marks the file of each VLF through its
    // index.
    for (const VLF_ENTRY& vlf : source.m_vlfs) {
        if (!AddVLF(vlf)) return 0;
    }
    m_totalBytes = source.m_totalBytes;
    m_nullLsnBytes = source.m_nullLsnBytes;
    m_onlineOffset = source.m_onlineOffset;
    m_backupBytes = source.m_backupBytes;
    m_lastBackupLsn = source.m_lastBackupLsn;
    m_lastDBBackupLsn = source.m_lastDBBackupLsn;
    m_lastCkptLsn = source.m_lastCkptLsn;
    m_firstLogLsn = source.m_firstLogLsn;
    SetStartLsn(source.m_startLogLsn);
    m_truncLogOnChkpt = source.m_truncLogOnChkpt;
    m_contiguous = source.m_contiguous;
    m_backupCount = source.m_backupCount;
    m_online = source.m_online;
    m_startAtBackupLsn = source.m_startAtBackupLsn;
    m_schemaFile = source.m_schemaFile;
    m_singlePackageMode = source.m_singlePackageMode;
    m_databaseName = source.m_databaseName;
    m_schemaFileName = source.m_schemaFileName;
    m_lastBackupName = source.m_lastBackupName;
    m_gaps = source.m_gaps;
    m_firstTime = source.m_firstTime;
    m_startTime = source.m_startTime;
    m_endTime = source.m_endTime;
    // A clone of a clone has the same root; a clone of the root keeps the
    // root it was constructed with.
    if (source.m_root != nullptr) m_root = source.m_root;
    m_proxy = source.m_proxy;
    m_database = source.m_database;
    return 1;
}

// Deletes the proxies of backup files and nulls the pointers, so a second call does no harm.
// Clones hold copies of these pointers, so call it on one object only and when no clone reads any
// more.
void CVlog::ReleaseBackupProxies() {
    for (VLOG_FILE& file : m_files) {
        if (file.online) continue;
        delete file.proxy;
        file.proxy = nullptr;
    }
}

// The pointer leads into m_vlfs and is good only until the table changes, for example through
// Refresh.
const VLF_ENTRY* CVlog::GetVLF(uint32_t index) const { return index < m_vlfs.size() ? &m_vlfs[index] : nullptr; }

// The 0 for an empty table lets LoadLogInfo accept each row with a sequence above 0.
uint32_t CVlog::GetLastVlfSeq() const { return m_vlfs.empty() ? 0 : m_vlfs.back().vlfLsn.vlfNum; }

const VLOG_FILE* CVlog::GetLogFile(uint32_t index) const {
    return index < m_files.size() ? &m_files[index] : nullptr;
}

const char16_t* CVlog::GetLogFileName(uint32_t index) const {
    return index < m_files.size() ? m_files[index].name.c_str() : nullptr;
}

// Looks at VLF numbers only, so among several copies of a VLF the first in the table is used. A
// miss returns 0 and sets the error text.
uint64_t CVlog::LsnToOffsetOfAnyVlf(const LSN& lsn) {
    for (const VLF_ENTRY& vlf : m_vlfs) {
        if (vlf.vlfLsn.vlfNum == lsn.vlfNum) return OffsetInVlf(vlf, lsn);
    }
    SbxSetLastErrorMsg("vlf for the specified lsn is not found");
    return 0;
}

// totalBytes leaves out the online bytes before the last backup, matching the scale of
// PositionAtOffset. allBytes adds up full VLF sizes and the VLFs with null LSNs, so overlapping
// copies count twice there.
void CVlog::GetLogFigures(LOG_FIGURES* figures) const {
    figures->fileCount = static_cast<uint32_t>(m_files.size());
    figures->truncLogOnChkpt = m_truncLogOnChkpt;
    figures->firstTime = m_firstTime;
    figures->lastCkptLsn = m_lastCkptLsn;
    figures->endTime = m_endTime;
    figures->totalBytes = m_totalBytes;
    if (m_backupCount != 0 || m_startAtBackupLsn) figures->totalBytes -= m_onlineOffset;
    figures->allBytes = m_nullLsnBytes;
    for (const VLF_ENTRY& vlf : m_vlfs) figures->allBytes += vlf.size;
    figures->activeBytes = 0;
    // Active log runs from the VLF of the last backup to the checkpoint. With the backup in 2a,
    // the checkpoint at block 40 (hex) and 2c as the last VLF, it is the sizes of 2a and 2b plus
    // 40 hex sectors.
    if (!m_truncLogOnChkpt && !IsNullLsn(m_lastDBBackupLsn)) {
        for (size_t i = 0; i < m_vlfs.size(); ++i) {
            if (m_vlfs[i].vlfLsn.vlfNum < m_lastBackupLsn.vlfNum) continue;
            if (i + 1 == m_vlfs.size())
                figures->activeBytes += static_cast<uint64_t>(m_lastCkptLsn.blockNum) * kLogSectorSize;
            else
                figures->activeBytes += m_vlfs[i].size;
        }
    }
}

// Lists only files with VLFs in use. The caller receives the list with one reference and must
// release it; nullptr means that memory ran out or a file could not be added.
CFileList* CVlog::GetAttachedFileList() const {
    CFileList* list = new (std::nothrow) CFileList();
    if (list == nullptr) return nullptr;
    for (const VLOG_FILE& file : m_files) {
        if (!file.hasVlfs) continue;
        if (!list->AddFile(file.online, file.name.c_str())) {
            // Taking and dropping a reference lets the half-filled list go through its own
            // counting instead of a direct delete.
            list->AddRef();
            list->Release();
            return nullptr;
        }
    }
    list->AddRef();
    return list;
}
