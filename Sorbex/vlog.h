// CVlog: the virtual log of one attached database, the ordered sequence of
// the VLFs gathered from its log backups (and, once attached, its online log
// files). It owns the VLF table and the file table, computes where each VLF
// lies in the virtual log, and notes the gaps between the backups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CvTypes.h"
#include "FileProxy.h"
#include "SorbexRecords.h"

class CFileList;

// One source file of the virtual log.
struct VLOG_FILE {
    int32_t id = 0;           // position in the file table plus 1: the proxy's file number
    uint16_t fileId = 0;      // the log file's id in sysfiles (online files only)
    std::u16string name;
    int32_t online = 0;       // 1 for an online log file
    int32_t backup = 0;       // 1 for a backup file with a tape-format media header
    LSN firstLsn{};           // first LSN of the file's first VLF
    LSN lastLsn{};
    IFileProxy* proxy = nullptr;
    bool hasVlfs = false;
};

// Figures of the log summary.
struct LOG_FIGURES {
    uint32_t fileCount = 0;
    int32_t truncLogOnChkpt = 0;
    SYSTEMTIME firstTime{};
    LSN lastCkptLsn{};
    SYSTEMTIME endTime{};
    uint64_t totalBytes = 0;   // logical bytes of the readable log
    uint64_t allBytes = 0;     // every VLF's size, with those of VLFs without an LSN
    uint64_t activeBytes = 0;  // bytes not yet backed up
};

// Answers of ClassifyLsn.
constexpr int kLsnInLog = 170;         // in the live part of the log
constexpr int kLsnTruncated = 171;     // online only, in log that may be truncated
constexpr int kLsnInBackup = 172;      // in the backed-up part of the log

class CVlog {
public:
    // The proxy is the handle's (not owned); it is the parent of the
    // backup-file proxies and may be null without an online log.
    explicit CVlog(IFileProxy* proxy = nullptr, CVlog* root = nullptr);
    ~CVlog();
    CVlog(const CVlog&) = delete;
    CVlog& operator=(const CVlog&) = delete;

    CVlog* GetRoot() { return m_root ? m_root : this; }

    // Attaches a set of log backup files of a database: one file entry and
    // proxy per file, their VLFs in one ordered table, logical offsets and gaps.
    int AttachBackups(const char* databaseName, uint32_t count, const char16_t* const* fileNames);
    // Copies a built virtual log; the copy shares the source's proxies.
    int Clone(const CVlog& source);
    // Deletes the proxies of the files that are not online.
    void ReleaseBackupProxies();

    int AddVLF(const VLF_ENTRY& vlf);
    // Logical offsets, byte sums and the gap list over the table as it is.
    void ComputeLogicalOffsets();

    const VLF_ENTRY* GetVLF(uint32_t index) const;
    uint32_t GetVlfCount() const { return static_cast<uint32_t>(m_vlfs.size()); }
    uint32_t GetLastVlfSeq() const;
    const VLOG_FILE* GetLogFile(uint32_t index) const;
    uint32_t GetFileCount() const { return static_cast<uint32_t>(m_files.size()); }
    const char16_t* GetLogFileName(uint32_t index) const;

    // Position of an LSN in the virtual log; 0 with a last error text when
    // no VLF has its sequence number.
    uint64_t LsnToOffset(const LSN& lsn);
    int ClassifyLsn(const LSN& lsn) const;
    void GetLogFigures(LOG_FIGURES* figures) const;
    // A new list of the files that have VLFs, with one reference taken.
    CFileList* GetAttachedFileList() const;

    int IsContiguous() const { return m_contiguous; }
    const std::vector<std::string>& GetGaps() const { return m_gaps; }
    const std::u16string& GetLastBackupName() const { return m_lastBackupName; }
    uint64_t GetTotalBytes() const { return m_totalBytes; }
    uint64_t GetBackupBytes() const { return m_backupBytes; }
    uint64_t GetNullLsnBytes() const { return m_nullLsnBytes; }

    // The LSNs of the database boot page and the state that the online
    // attach and the database options set.
    void SetBootLsns(const LSN& lastBackup, const LSN& lastDBBackup, const LSN& lastCkpt);
    void SetOnlineState(int online, int truncLogOnChkpt, int startAtBackupLsn);
    // The VLF the read context stands in; -1 for none.
    void SetCurrentVlf(int32_t index) { m_currentVlf = index; }

private:
    bool IsOnlineVlf(const VLF_ENTRY& vlf) const;
    std::string NarrowFileName(int32_t file) const;
    void BuildGapList();
    int ScanBackupFile(uint32_t index);
    // Reports the scan's progress; 0 when the caller asked to stop.
    int ReportScanProgress();

    CVlog* m_root;
    IFileProxy* m_proxy;  // the handle's, not owned
    std::string m_databaseName;
    std::vector<VLF_ENTRY> m_vlfs;
    std::vector<VLOG_FILE> m_files;
    uint64_t m_totalBytes = 0;
    uint64_t m_nullLsnBytes = 0;
    uint64_t m_onlineOffset = 0;
    uint64_t m_backupBytes = 0;
    int32_t m_contiguous = 1;
    int32_t m_truncLogOnChkpt = 0;
    int32_t m_backupCount = 0;
    int32_t m_online = 0;
    int32_t m_startAtBackupLsn = 0;
    int32_t m_schemaFile = 0;
    int32_t m_singlePackageMode = 0;
    std::u16string m_schemaFileName;
    std::u16string m_lastBackupName;
    std::vector<std::string> m_gaps;
    LSN m_lastBackupLsn{};
    LSN m_lastDBBackupLsn{};
    LSN m_lastCkptLsn{};
    LSN m_firstLogLsn{};
    LSN m_startLogLsn{};
    SYSTEMTIME m_firstTime{};
    SYSTEMTIME m_startTime{};
    SYSTEMTIME m_endTime{};
    int32_t m_currentVlf = -1;
};
