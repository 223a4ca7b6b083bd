// CVlog: the virtual log of one attached database, the ordered sequence of
// the VLFs gathered from its log backups (and, once attached, its online log
// files). It owns the VLF table and the file table, computes where each VLF
// lies in the virtual log, notes the gaps between the backups, and reads the
// log blocks and records out of its VLFs forward and backward through its
// own read buffer and read context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CvTypes.h"
#include "log/FileProxy.h"
#include "log/LogFormat.h"
#include "Mutex.h"
#include "log/SorbexRecords.h"
#include "log/StatusCallback.h"

class CFileList;
class IVlogDatabase;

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

// One row of the server's VLF listing ("dbcc loginfo").
struct LOGINFO_ROW {
    uint32_t fileId = 0;       // sysfiles id of the log file
    uint32_t size = 0;         // bytes of the VLF
    uint64_t startOffset = 0;  // byte offset of the VLF in its file
    uint32_t sequence = 0;
    uint8_t parity = 0;
};

// The read position of a virtual log. The block and the record are kept as
// offsets into the read buffer, so that a saved context stays good when the
// saved buffer is copied back.
struct CHAIN_CTX {
    bool pPack = false;            // a current block at READ_CONTEXT::bufferOffset
    uint32_t pCurrRecord = 0;      // buffer offset of the current record; kNoRecord: none
    uint32_t CurrRecNum = 0;       // from 1
    LSN currLsn{};                 // the block's sequence and block number, the current slot
};

struct READ_CONTEXT {
    int32_t file = 0;
    int32_t vlf = -1;              // -1: no current VLF
    uint64_t fileOffset = 0;       // of the current block, or where the next read starts
    uint32_t bytesInBuffer = 0;
    uint32_t bufferOffset = 0;     // of the current block
    // The blocks along offsetToNext from the current one that start before
    // this buffer offset are checked and restored; 0: none known.
    uint32_t restoredEnd = 0;
    // The fast step of GetNextRecord takes a current record at a buffer
    // offset below this one with no other check: set to bytesInBuffer when a
    // block that lies wholly after the range start becomes current, 0 when
    // the buffer is read again or no such block is current.
    uint32_t fastEnd = 0;
    CHAIN_CTX chain_ctx;
    LSN prevLsn{};                 // of the record returned last
};

constexpr uint32_t kNoRecord = UINT32_MAX;

// What a step along the blocks (or chunks) of a VLF found: a block that is
// now current, the end of the VLF, or a failure with the last error set.
enum class BlockStep { Block, End, Failed };

// One transaction open at the last checkpoint, as its XACT_CKPT entry
// gives it.
struct OPEN_XACT {
    XactId xactId;
    LSN firstLsn;
    LSN lastLsn;
};
static_assert(sizeof(OPEN_XACT) == 26 && offsetof(OPEN_XACT, firstLsn) == 6 && offsetof(OPEN_XACT, lastLsn) == 16,
              "OPEN_XACT layout");

// Appends the entries of an XACT_CKPT record. A count whose entries would
// run past the record's length is refused (0 with the last error): the
// record is damaged and its list cannot be trusted.
int AppendXactCkptEntries(const uint8_t* record, const LSN& lsn, std::vector<OPEN_XACT>* list);

class CVlog {
public:
    // Server form. The proxy is the handle's (not owned); it is the parent
    // of the backup-file proxies and may be null without an online log.
    explicit CVlog(IFileProxy* proxy = nullptr, CVlog* root = nullptr);
    // Schema-file form: no server. An empty name sets nothing up, so that
    // the attach fails with "CVlog read buffer is invalid".
    explicit CVlog(const std::u16string& schemaFileName);
    ~CVlog();
    CVlog(const CVlog&) = delete;
    CVlog& operator=(const CVlog&) = delete;

    CVlog* GetRoot() { return m_root ? m_root : this; }

    // Attaches a database's log: its online log files (read through the
    // handle's proxy) when online, and the given backup files, with their
    // VLFs in one ordered table, logical offsets and gaps, the database
    // options, the end of the log and the readable range. The boot LSNs
    // come from the database boot page through the proxy, the options and
    // the online files' names from the database (SetDatabase). In
    // schema-file mode the LSNs are null and the options off.
    int Attach(const char* databaseName, int online, int startAtBackup, uint32_t count,
               const char16_t* const* fileNames);
    // Backup files without a server, for the tools and benchmarks that read
    // backups alone: the options are off, the boot LSNs those of the
    // proxy's boot page when there is a proxy, else null.
    int AttachBackups(const char* databaseName, uint32_t count, const char16_t* const* fileNames);
    // The database's server, not owned; none in schema-file mode.
    void SetDatabase(IVlogDatabase* database) { m_database = database; }
    IVlogDatabase* GetDatabase() const { return m_database; }
    // Re-reads the boot page and the online files of this log and of its
    // root; the range and the end time again.
    int Refresh();
    // A checkpoint, then Refresh, keeping the position.
    int RefreshOnlineLog();
    // Adds the VLFs that the server lists beyond the table.
    int LoadLogInfo();
    // Copies a built virtual log; the copy shares the source's proxies.
    int Clone(const CVlog& source);
    // Deletes the proxies of the files that are not online.
    void ReleaseBackupProxies();

    // Online log files 1 to `count` of the handle's proxy, appended to the
    // file table, with their names (which may be empty).
    void AddOnlineFiles(uint32_t count, const std::vector<std::u16string>& names);
    // Reads the three LSNs of the database boot page through the proxy.
    int ReadBootPage();
    // The VLFs of every file (onlineOnly: of the online files), then each
    // file's first LSN and the gap list; 0 with the last error on failure.
    int ScanLogFiles(bool onlineOnly);

    int AddVLF(const VLF_ENTRY& vlf);
    // A VLF that the server began after the scan, from its listing row: at
    // the end of the table, the read placed at its start. 0 with "Log file
    // not found for specified fileid" when no online file has the id.
    int AddVlfFromLogInfo(const LOGINFO_ROW& row);
    const std::string& GetDatabaseName() const { return m_databaseName; }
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
    // Inline for an LSN of the current VLF: browsing places every record.
    uint64_t LsnToOffset(const LSN& lsn) {
        if (m_ctx.vlf >= 0 && static_cast<size_t>(m_ctx.vlf) < m_vlfs.size() &&
            m_vlfs[m_ctx.vlf].vlfLsn.vlfNum == lsn.vlfNum)
            return OffsetInVlf(m_vlfs[m_ctx.vlf], lsn);
        return LsnToOffsetOfAnyVlf(lsn);
    }
    // Positions at the first record at or after a byte position of the
    // virtual log.
    int PositionAtOffset(uint64_t position);
    // Inline: browsing classifies every record.
    int ClassifyLsn(const LSN& lsn) const {
        const bool belowBackup = CompareLsn(lsn, m_lastBackupLsn) < 0;
        if (m_online && m_backupCount != 0) return belowBackup ? kLsnInBackup : kLsnInLog;
        if (m_online) {
            if (m_truncLogOnChkpt || IsNullLsn(m_lastDBBackupLsn) || belowBackup) return kLsnTruncated;
            return kLsnInLog;
        }
        if (m_backupCount != 0) return kLsnInBackup;
        return 0;
    }
    void GetLogFigures(LOG_FIGURES* figures) const;
    // A new list of the files that have VLFs, with one reference taken.
    CFileList* GetAttachedFileList() const;

    int IsContiguous() const { return m_contiguous; }
    const std::vector<std::string>& GetGaps() const { return m_gaps; }
    const std::u16string& GetLastBackupName() const { return m_lastBackupName; }
    uint64_t GetTotalBytes() const { return m_totalBytes; }
    uint64_t GetBackupBytes() const { return m_backupBytes; }
    uint64_t GetNullLsnBytes() const { return m_nullLsnBytes; }
    int IsSchemaFile() const { return m_schemaFile; }
    const std::u16string& GetSchemaFileName() const { return m_schemaFileName; }

    // The LSNs of the database boot page and the state that the online
    // attach and the database options set.
    void SetBootLsns(const LSN& lastBackup, const LSN& lastDBBackup, const LSN& lastCkpt);
    void SetOnlineState(int online, int truncLogOnChkpt, int startAtBackupLsn);
    LSN GetLastBackupLsn() const { return m_lastBackupLsn; }
    LSN GetLastDBBackupLsn() const { return m_lastDBBackupLsn; }
    LSN GetLastCkptLsn() const { return m_lastCkptLsn; }
    LSN GetFirstLogLsn() const { return m_firstLogLsn; }
    LSN GetStartLogLsn() const { return m_startLogLsn; }
    const SYSTEMTIME& GetFirstTime() const { return m_firstTime; }
    const SYSTEMTIME& GetStartTime() const { return m_startTime; }
    const SYSTEMTIME& GetEndTime() const { return m_endTime; }
    int GetStartAtBackupLsn() const { return m_startAtBackupLsn; }
    int GetTruncLogOnChkpt() const { return m_truncLogOnChkpt; }
    int IsOnline() const { return m_online; }

    // The transactions open at the database's last checkpoint: the server
    // checkpoints first (when there is one), the boot page is read again and
    // the checkpoint's XACT_CKPT records are listed; with entries the log is
    // left at the first one's first LSN. The list lives until the next call.
    int ListOpenTransactions();
    const std::vector<OPEN_XACT>& GetOpenTransactions() const { return m_openTransactions; }

    // The first readable record and the range start (with the start-at-
    // backup choice); 0 with "No log records found" when there is none.
    int DetermineRange();
    // firstTime and startTime from the timed records at the range's LSNs.
    void ReadRangeTimes();
    // endTime, and for a log without its online part the last timed
    // record's LSN as the end of the log.
    int FindEndTime();
    void ResetStart(int startAtBackup);
    // Positions at the range start.
    int Rewind();

    // The next record in LSN order: 1 with the record (a pointer into the
    // read buffer, good until the next read) and its LSN, or 1 without a
    // record at the end of the log; 0 on failure with the last error.
    // Inline for the common step, a current record of the current block
    // that lies in a later block than the range start (decided once for the
    // block: READ_CONTEXT::fastEnd), with no cancel request pending; every
    // other case takes ReadNextRecord.
    int GetNextRecord(const uint8_t** record, LSN* lsn) {
        if (m_ctx.chain_ctx.pCurrRecord >= m_ctx.fastEnd ||
            CStatusCallback::s_cancelledThreads.load(std::memory_order_relaxed) != 0)
            return ReadNextRecord(record, lsn);
        return TakeCurrentRecord(record, lsn);
    }
    // The previous record, the same way.
    int GetPrevRecord(const uint8_t** record, LSN* lsn);
    // Positions so that the next GetNextRecord returns the record at the
    // LSN; a failure keeps the position there was.
    int SetPosition(const LSN& lsn);
    // SetPosition, but an LSN before the range start only sets the flag.
    int SetPositionChecked(const LSN& lsn, int* beforeRange);
    // At the last record of the block that holds the last checkpoint LSN.
    int PositionAtEnd();
    // Clears the read context and sets the read at a byte offset of VLF
    // `index` (0: its first block).
    int PositionAtVlf(int32_t index, uint64_t offset);
    // SetPosition at the record returned last.
    int RepositionAtPrevious();
    // Every field of the read context to zero (VLF index 0).
    void ResetReadContext();
    int IsCurrentVlfOnline() const;
    // The LSN of the current record, or the previous record's when the
    // current one lies before the range start.
    LSN GetPosition() const;
    // Set by a read or a positioning that met a record before the range
    // start; cleared when the next one begins.
    int GetBeforeRange() const { return m_beforeRange; }
    // The first log block at or after a byte offset of VLF `index` becomes
    // current; *eof when there is none. 0 on a read or parity failure.
    int Align(int32_t index, uint64_t offset, int* eof);
    // Reads forward to the next record that carries a time (BEGIN_XACT,
    // COMMIT_XACT, checkpoints): 1 with its time and LSN. With a limit, more
    // than `limit` records of other transactions on the way give 1 with the
    // LSN of the first record read and the time untouched. 0 at the end of
    // the log or on failure.
    // *eof (when given) tells the end of the log from a failure.
    int GetNextRecordTime(SYSTEMTIME* time, LSN* lsn, uint32_t limit, int* eof = nullptr);
    // Positions at the last timed record not later than the time, trying
    // the VLFs from the newest; a time before them all rewinds. 1, or 0
    // with the last error when a positioning failed.
    int SetTimePosition(const SYSTEMTIME& time);
    // Bisects VLF `index` by byte offset for the time: 1 positioned, 0 when
    // the time lies before the VLF's first timed record or a read failed.
    int FindTimeInVlf(int32_t index, const SYSTEMTIME& time);
    // Progress report of a record read.
    void ReportReadProgress(const uint8_t* record, const LSN& lsn);
    void SetSinglePackageMode(int on) { m_singlePackageMode = on ? 1 : 0; }
    int GetSinglePackageMode() const { return m_singlePackageMode; }
    const READ_CONTEXT& GetReadContext() const { return m_ctx; }
    // The VLF the read context stands in; -1 for none.
    void SetCurrentVlf(int32_t index) {
        m_ctx.vlf = index;
        UpdateFastEnd();
    }

    // Saves the read buffer and the read context, and puts them back; 0 when
    // one is already saved, or when none is to restore.
    int SaveReadContext();
    int RestoreReadContext();

private:
    std::vector<OPEN_XACT> m_openTransactions;  // built by ListOpenTransactions
    bool IsOnlineVlf(const VLF_ENTRY& vlf) const {
        return vlf.file >= 0 && static_cast<size_t>(vlf.file) < m_files.size() && m_files[vlf.file].online;
    }
    uint64_t OffsetInVlf(const VLF_ENTRY& vlf, const LSN& lsn) const {
        // In 64 bits: a VLF can reach 4 GB and more.
        uint64_t position = vlf.logicalOffset + static_cast<uint64_t>(lsn.blockNum) * kLogSectorSize;
        if (IsOnlineVlf(vlf)) {
            if (m_online && (m_backupCount != 0 || m_startAtBackupLsn)) position -= m_onlineOffset;
        } else {
            position -= static_cast<uint64_t>(vlf.firstLsn.blockNum) * kLogSectorSize;
        }
        return position;
    }
    // LsnToOffset through the table of VLFs.
    uint64_t LsnToOffsetOfAnyVlf(const LSN& lsn);
    int AttachFiles(const char* databaseName, int online, int startAtBackup, uint32_t count,
                    const char16_t* const* fileNames, bool withServer);
    int AddBackupFiles(uint32_t count, const char16_t* const* fileNames);
    // The proxy's online log files, with their names and ids from sysfiles.
    int AddOnlineFilesFromServer();
    void ComputeOnlineOffset();
    // The end time, the range, the range's times and the online offset.
    int FindRange();
    std::string NarrowFileName(int32_t file) const;
    void BuildGapList();
    // Copies of one VLF from several backups that hold some of the same
    // blocks: a later copy that holds no block beyond the earlier one goes.
    void ResolveOverlappingCopies();
    bool IsBackupCopy(const VLF_ENTRY& vlf) const;
    int ScanBackupFile(uint32_t index);
    int ScanOnlineFile(uint32_t index);
    // Reports the scan's progress; 0 when the caller asked to stop.
    int ReportScanProgress();

    // GetNextRecord for every case.
    int ReadNextRecord(const uint8_t** record, LSN* lsn);
    // Returns the current record of the current block (it lies in the read
    // buffer and not before the range start) and moves on to the next one.
    int TakeCurrentRecord(const uint8_t** record, LSN* lsn) {
        CHAIN_CTX& chain = m_ctx.chain_ctx;
        const uint8_t* buffer = m_readBuffer.get();
        const uint8_t* block = buffer + m_ctx.bufferOffset;
        const uint8_t* current = buffer + chain.pCurrRecord;
        m_beforeRange = 0;
        m_ctx.prevLsn = chain.currLsn;
        *lsn = chain.currLsn;
        if (chain.CurrRecNum >= ByteIo::GetU16(block + offsetof(PACKAGE_HDR, NumOfRecs))) {
            chain.pCurrRecord = kNoRecord;
        } else {
            // The block check saw every slot entry point into the block, so
            // the next record is where its entry says.
            ++chain.CurrRecNum;
            ++chain.currLsn.slotNum;
            const uint32_t slotArrayEnd = ByteIo::GetU16(block + offsetof(PACKAGE_HDR, offsetToSlotArray));
            chain.pCurrRecord =
                m_ctx.bufferOffset + ByteIo::GetU16(block + slotArrayEnd - kSlotEntrySize * chain.CurrRecNum);
            // The block check read the chunk's records long before: the next
            // one is fetched into the cache while the caller handles this one.
            __builtin_prefetch(buffer + chain.pCurrRecord);
        }
        *record = current;
        if (g_StatusCallback.Get() != nullptr) ReportReadProgress(current, m_ctx.prevLsn);
        return 1;
    }
    // READ_CONTEXT::fastEnd for the context as it stands: bytesInBuffer when
    // a block is current, in a VLF, and lies in a later block than the range
    // start; else 0. Run when a block becomes current, when the range start
    // or the VLF changes and when a saved context comes back.
    void UpdateFastEnd() {
        const bool fast = m_ctx.chain_ctx.pPack && m_readBuffer && m_ctx.vlf >= 0 &&
                          InLaterBlock(m_ctx.chain_ctx.currLsn, m_startLogLsn);
        m_ctx.fastEnd = fast ? m_ctx.bytesInBuffer : 0;
    }
    // The range start; the current block's fast step follows it.
    void SetStartLsn(const LSN& lsn) {
        m_startLogLsn = lsn;
        UpdateFastEnd();
    }
    // True when the LSN's block comes after the block of `start`: no slot of
    // it lies before `start`.
    static bool InLaterBlock(const LSN& lsn, const LSN& start) {
        return lsn.vlfNum != start.vlfNum ? lsn.vlfNum > start.vlfNum : lsn.blockNum > start.blockNum;
    }

    // Block reading (vlogread.cpp).
    const VLF_ENTRY* CurrentVlf() const;
    // Where the next VLF entry, a later backup copy of the same VLF, begins
    // within this entry's file; false when the next entry is no such copy.
    bool LaterCopyStart(int32_t index, uint64_t* at) const;
    // File offset where reading VLF `index` ends: its end, or where the next
    // entry, a later backup's copy of the same VLF, begins.
    uint64_t VlfReadEnd(int32_t index) const;
    IFileProxy* VlfProxy(const VLF_ENTRY& vlf) const;
    uint32_t VlfFileNumber(const VLF_ENTRY& vlf) const;
    const PACKAGE_HDR* CurrentPackage() const;
    const uint8_t* RecordAt(uint32_t bufferOffset) const;
    // Byte offset in its VLF of the block that holds the LSN; false when the
    // LSN lies before the VLF's first stored block.
    bool BlockOffsetInVlf(const VLF_ENTRY& vlf, const LSN& lsn, uint64_t* offset) const;
    // The block at the buffer offset becomes current, at its first record;
    // restoredEnd as READ_CONTEXT keeps it.
    void MakeCurrent(uint32_t bufferOffset, uint32_t restoredEnd = 0);
    void PlaceAtLastRecord();
    // The buffer offset of record n (from 1) of the current block, found
    // through its slot array; kNoRecord when the block has no such record.
    uint32_t CurrentBlockRecord(uint32_t n) const;
    void ClearReadContext();
    BlockStep ReadNextChunk();
    int ReadPrevChunk(uint32_t* bytes);
    BlockStep GetNextPackage_internal();
    // The predecessor is the LSN that the current block's first record names.
    BlockStep GetPrevPackage_internal(LSN* predecessor);
    BlockStep PackageFromPrevVlf(const LSN& predecessor);
    BlockStep GetSinglePackage();
    // The next block of a forward read: in single-package mode, in the VLF,
    // or the next VLF's first (Block with no block current yet).
    BlockStep NextBlockForward();
    // Refuses the block at a buffer offset with its dump (RefuseBlock).
    void BadPackage(int level, uint32_t bufferOffset);
    int PositionAt(const LSN& lsn);
    int PositionInBuffer(const LSN& lsn);
    int PlaceRecord(const LSN& lsn);
    int MissingTransactions();
    bool IsBeforeStart(const LSN& lsn) const;

    CVlog* m_root;
    IFileProxy* m_proxy;  // the handle's, not owned
    IVlogDatabase* m_database = nullptr;  // the handle's, not owned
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

    // Read buffer (LOG_CHUNK_SIZE bytes), the spare buffer of a saved
    // context, and the context itself.
    std::unique_ptr<uint8_t[]> m_readBuffer;
    std::unique_ptr<uint8_t[]> m_spareBuffer;
    READ_CONTEXT m_ctx;
    READ_CONTEXT m_savedCtx;
    bool m_contextSaved = false;   // guarded by m_saveLock
    Mutex m_saveLock;
    int32_t m_beforeRange = 0;
    uint64_t m_bufferFills = 0;    // reads into the read buffer, to tell whether it still holds a context
};
