/*
 * Merges the VLFs of online log files and backup files into one list sorted by first LSN, and lays
 * them end to end in a single logical byte range. AttachBackups drives the build: it registers the
 * files, scans each backup into the list through AddVLF, then has the offsets and the gap list
 * computed. The query methods read that result, so they depend on the list being complete and the
 * offsets being current. A VLF refers to its file by index into m_files, which is why file entries
 * keep their position once added.
 */
#include "vlog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "CodePage.h"
#include "SorbexFrame.h"
#include "StringUtil.h"
#include "filelist.h"
#include "vlogmtf.h"

CVlog::CVlog(IFileProxy* proxy, CVlog* root) : m_root(root), m_proxy(proxy) {}

CVlog::~CVlog() = default;

void CVlog::SetBootLsns(const LSN& lastBackup, const LSN& lastDBBackup, const LSN& lastCkpt) {
    m_lastBackupLsn = lastBackup;
    m_lastDBBackupLsn = lastDBBackup;
    m_lastCkptLsn = lastCkpt;
}

void CVlog::SetOnlineState(int online, int truncLogOnChkpt, int startAtBackupLsn) {
    m_online = online ? 1 : 0;
    m_truncLogOnChkpt = truncLogOnChkpt ? 1 : 0;
    m_startAtBackupLsn = startAtBackupLsn ? 1 : 0;
}

// A file index outside m_files counts as not online, so such a VLF is measured by the backup
// rules.
bool CVlog::IsOnlineVlf(const VLF_ENTRY& vlf) const {
    return vlf.file >= 0 && static_cast<size_t>(vlf.file) < m_files.size() && m_files[vlf.file].online;
}

std::string CVlog::NarrowFileName(int32_t file) const {
    if (file < 0 || static_cast<size_t>(file) >= m_files.size()) return std::string();
    return StrEncode(m_files[file].name, CP_ACP);
}

// Keeps m_vlfs sorted by firstLsn without duplicates; the gap check and the offsets rely on that
// order. Offsets are not updated here, so ComputeLogicalOffsets has to run after the last
// insertion.
int CVlog::AddVLF(const VLF_ENTRY& vlf) {
    // A VLF with a null LSN has no place in the order. Only its size is kept, for allBytes in
    // GetLogFigures.
    if (IsNullLsn(vlf.vlfLsn)) {
        m_nullLsnBytes += vlf.size;
        return 1;
    }
    bool entered = false;
    size_t at = 0;
    for (; at < m_vlfs.size(); ++at) {
        int order = CompareLsn(m_vlfs[at].firstLsn, vlf.firstLsn);
        if (order == 0) {
            // Copies of one VLF from several sources collapse to the one
            // that reaches furthest.
            if (CompareLsn(vlf.lastLsn, m_vlfs[at].lastLsn) > 0) {
                m_vlfs[at] = vlf;
                entered = true;
            }
            break;
        }
        if (order > 0) {
            m_vlfs.insert(m_vlfs.begin() + static_cast<std::ptrdiff_t>(at), vlf);
            entered = true;
            break;
        }
    }
    // Reached with at equal to the size only if no entry matched or sorted higher, which includes
    // the empty list; both breaks above leave at below the size.
    if (at == m_vlfs.size()) {
        m_vlfs.push_back(vlf);
        entered = true;
    }
    if (entered && vlf.file >= 0 && static_cast<size_t>(vlf.file) < m_files.size()) m_files[vlf.file].hasVlfs = true;
    return 1;
}

// Gives each VLF the sum of the sizes before it. An online VLF takes up its full size, a backup
// VLF only the blocks it holds: with first block 16 and last block 47 in the same VLF, that is 47
// - 16 + 1 = 32 sectors.
void CVlog::ComputeLogicalOffsets() {
    m_totalBytes = 0;
    m_backupBytes = 0;
    uint64_t offset = 0;
    for (VLF_ENTRY& vlf : m_vlfs) {
        vlf.logicalOffset = offset;
        uint64_t size = vlf.size;
        if (!IsOnlineVlf(vlf)) {
            // The blocks between the first LSN and the backup's end LSN;
            // when the end lies in another VLF the stored bytes count.
            if (vlf.lastLsn.vlfNum == vlf.firstLsn.vlfNum && vlf.lastLsn.blockNum >= vlf.firstLsn.blockNum)
                size = (static_cast<uint64_t>(vlf.lastLsn.blockNum) - vlf.firstLsn.blockNum + 1) * kLogSectorSize;
            m_backupBytes += size;
        }
        m_totalBytes += size;
        offset += size;
    }
    BuildGapList();
}

void CVlog::BuildGapList() {
    m_gaps.clear();
    m_contiguous = 1;
    // With no backups attached there is nothing to join up, and the log stays marked contiguous.
    if (m_backupCount == 0) return;
    for (size_t i = 1; i < m_vlfs.size(); ++i) {
        const VLF_ENTRY& previous = m_vlfs[i - 1];
        const VLF_ENTRY& current = m_vlfs[i];
        const bool previousOnline = IsOnlineVlf(previous);
        const bool currentOnline = IsOnlineVlf(current);
        // Gaps are looked for only around backups, so the walk ends at the first pair of online
        // neighbours.
        if (previousOnline && currentOnline) break;
        if (previousOnline) continue;
        char text[1024];
        if (currentOnline) {
            // A backup followed by an online VLF joins up if it ends in that VLF's number or a
            // later one. Ending in 0x20 before an online VLF 0x21 is recorded as a gap; ending in
            // 0x21 is not.
            if (previous.lastLsn.vlfNum >= current.firstLsn.vlfNum) continue;
            std::snprintf(text, sizeof(text), "%x:%x:%x(%s) - %x:%x:%x(%s)", previous.lastLsn.vlfNum,
                          previous.lastLsn.blockNum, static_cast<unsigned>(previous.lastLsn.slotNum),
                          NarrowFileName(previous.file).c_str(), current.firstLsn.vlfNum, current.firstLsn.blockNum,
                          static_cast<unsigned>(current.firstLsn.slotNum), NarrowFileName(current.file).c_str());
        } else {
            // Two backup VLFs join up when the second starts at exactly the LSN where the first
            // ends, or when both end at the same LSN.
            if (CompareLsn(current.firstLsn, previous.lastLsn) == 0 || CompareLsn(current.lastLsn, previous.lastLsn) == 0)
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

int CVlog::ReportScanProgress() {
    // Each VLF of the scan moves the reported LSN on by one.
    STATUS& status = g_StatusCallback.Current();
    status.kind = kStatusScanLogFiles;
    ++status.lsn.vlfNum;
    g_StatusCallback.Report();
    return g_StatusCallback.CheckCancelled() ? 0 : 1;
}

// Reads one backup VLF by VLF into the list. Returns 1 at the end of the data or for an entry not
// flagged as backup, and 0 on a read error or a cancel; only the read error sets a message here.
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
            // Each scanned file that reports the end overwrites this name, so the last one in file
            // order stays.
            if (end) m_lastBackupName = file.name;
            return 1;
        }
        vlf.file = static_cast<int32_t>(index);
        // With an online log present, a backup VLF bearing the number of the last backup LSN is
        // left out of the list.
        if (m_online && vlf.vlfLsn.vlfNum == m_lastBackupLsn.vlfNum) continue;
        if (!AddVLF(vlf)) return 0;
    }
}

// A failure returns at once and keeps the files and VLFs added up to then; offsets are computed
// only on the success path.
int CVlog::AttachBackups(const char* databaseName, uint32_t count, const char16_t* const* fileNames) {
    if (databaseName == nullptr || *databaseName == '\0' || (count != 0 && fileNames == nullptr)) {
        SbxSetLastErrorMsg("Attach: bad input values");
        return 0;
    }
    // The name is cut to 63 bytes, and this shortened form is what the reader gets to match
    // against.
    m_databaseName.assign(databaseName, std::min<size_t>(std::strlen(databaseName), 63));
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
        // The id counts from 1, while VLF_ENTRY::file holds the index counted from 0. The first
        // file has id 1 and index 0.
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
    for (uint32_t i = 0; i < m_files.size(); ++i) {
        if (g_StatusCallback.CheckCancelled()) return 0;
        if (m_files[i].online) continue;
        if (!ScanBackupFile(i)) return 0;
    }
    for (uint32_t i = 0; i < m_files.size(); ++i) {
        VLOG_FILE& file = m_files[i];
        // The list is sorted, so the first VLF found for a file is also its lowest.
        for (const VLF_ENTRY& vlf : m_vlfs) {
            if (vlf.file == static_cast<int32_t>(i)) {
                file.firstLsn = vlf.firstLsn;
                break;
            }
        }
        // A backup that contributed no VLF gives up its proxy, but its entry stays: removing it
        // would shift the indexes stored in the VLFs.
        if (!file.hasVlfs && !file.online) {
            delete file.proxy;
            file.proxy = nullptr;
        }
    }
    if (m_vlfs.empty()) {
        SbxSetLastErrorMsg("No log data found for this database.");
        return 0;
    }
    ComputeLogicalOffsets();
    return 1;
}

int CVlog::Clone(const CVlog& source) {
    m_files = source.m_files;
    m_vlfs.clear();
    // The files must be copied first, since AddVLF checks each VLF's index against m_files. The
    // totals are assigned after the loop and so replace whatever it changed.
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
    m_startLogLsn = source.m_startLogLsn;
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
    return 1;
}

// Clearing each pointer after the delete makes a repeated call harmless. Online files keep their
// proxies.
void CVlog::ReleaseBackupProxies() {
    for (VLOG_FILE& file : m_files) {
        if (file.online) continue;
        delete file.proxy;
        file.proxy = nullptr;
    }
}

// The pointer refers into the list and is good only until the list next changes.
const VLF_ENTRY* CVlog::GetVLF(uint32_t index) const { return index < m_vlfs.size() ? &m_vlfs[index] : nullptr; }

uint32_t CVlog::GetLastVlfSeq() const { return m_vlfs.empty() ? 0 : m_vlfs.back().vlfLsn.vlfNum; }

const VLOG_FILE* CVlog::GetLogFile(uint32_t index) const {
    return index < m_files.size() ? &m_files[index] : nullptr;
}

const char16_t* CVlog::GetLogFileName(uint32_t index) const {
    return index < m_files.size() ? m_files[index].name.c_str() : nullptr;
}

// Turns an LSN into a position in the logical range, so ComputeLogicalOffsets must have run. An
// unknown VLF number sets the last error and yields 0.
uint64_t CVlog::LsnToOffset(const LSN& lsn) {
    const VLF_ENTRY* vlf = nullptr;
    // m_currentVlf is only a hint: it is used if it is in range and its number matches, otherwise
    // the list is searched from the start.
    if (m_currentVlf >= 0 && static_cast<size_t>(m_currentVlf) < m_vlfs.size() &&
        m_vlfs[m_currentVlf].vlfLsn.vlfNum == lsn.vlfNum) {
        vlf = &m_vlfs[m_currentVlf];
    }
    for (size_t i = 0; vlf == nullptr && i < m_vlfs.size(); ++i) {
        if (m_vlfs[i].vlfLsn.vlfNum == lsn.vlfNum) vlf = &m_vlfs[i];
    }
    if (vlf == nullptr) {
        SbxSetLastErrorMsg("vlf for the specified lsn is not found");
        return 0;
    }
    // In 64 bits: a VLF can reach 4 GB and more.
    uint64_t position = vlf->logicalOffset + static_cast<uint64_t>(lsn.blockNum) * kLogSectorSize;
    if (IsOnlineVlf(*vlf)) {
        // GetLogFigures takes the same m_onlineOffset off totalBytes, so positions and total have
        // to be changed together.
        if (m_online && (m_backupCount != 0 || m_startAtBackupLsn)) position -= m_onlineOffset;
    } else {
        // A backup VLF's range starts at its first stored block, not at block 0. With first block
        // 16, block 20 lies 4 sectors past logicalOffset.
        position -= static_cast<uint64_t>(vlf->firstLsn.blockNum) * kLogSectorSize;
    }
    return position;
}

// The same LSN below the last backup is kLsnInBackup when backups are attached to an online log,
// but kLsnTruncated when the online log stands alone. With neither source the result is 0.
int CVlog::ClassifyLsn(const LSN& lsn) const {
    const bool belowBackup = CompareLsn(lsn, m_lastBackupLsn) < 0;
    if (m_online && m_backupCount != 0) return belowBackup ? kLsnInBackup : kLsnInLog;
    if (m_online) {
        if (m_truncLogOnChkpt || IsNullLsn(m_lastDBBackupLsn) || belowBackup) return kLsnTruncated;
        return kLsnInLog;
    }
    if (m_backupCount != 0) return kLsnInBackup;
    return 0;
}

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
    // Active bytes stay 0 if the log is truncated on checkpoint or there is no database backup.
    // Otherwise, with the last backup in VLF 30 and a list of 29, 30 and 31, VLF 29 is skipped, 30
    // counts in full and 31 only up to the checkpoint's block.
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

// Lists only files that supplied a VLF. The caller receives one reference and must release it;
// null means that memory ran out or a file could not be added.
CFileList* CVlog::GetAttachedFileList() const {
    CFileList* list = new (std::nothrow) CFileList();
    if (list == nullptr) return nullptr;
    for (const VLOG_FILE& file : m_files) {
        if (!file.hasVlfs) continue;
        if (!list->AddFile(file.online, file.name.c_str())) {
            // Taking and dropping a reference lets the list's own count dispose of it, instead of
            // a direct delete.
            list->AddRef();
            list->Release();
            return nullptr;
        }
    }
    list->AddRef();
    return list;
}
