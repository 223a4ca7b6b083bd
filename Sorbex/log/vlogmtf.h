// CVlogMtf: a forward-only reader of a Microsoft Tape Format file on the
// local disk: SQL Server log and database backups and the reader's own
// schema files. It finds the data sets of one database and hands out the
// VLFs of a log backup, the data streams of a database backup and the
// dictionary streams of a schema file.
#pragma once

#include <optional>
#include <string>

#include "CvTypes.h"
#include "FileDescriptor.h"
#include "log/MtfFormat.h"
#include "log/SorbexRecords.h"

class CVlogMtf {
public:
    CVlogMtf();
    // Over an open file; the descriptor stays the caller's.
    CVlogMtf(const char* databaseName, int fd);
    ~CVlogMtf();
    CVlogMtf(const CVlogMtf&) = delete;
    CVlogMtf& operator=(const CVlogMtf&) = delete;

    // Reads the media header and moves to the first set of the database.
    int Open(const char* databaseName, int fd);
    // Opens the file itself; a file shorter than a media header is no tape
    // file and the call succeeds without opening anything.
    int OpenFile(const std::u16string& fileName, const char* databaseName, int* isTape);
    static int IsTapeFile(const std::u16string& fileName, int* isTape);
    void Close();

    int NextLogVlf(VLF_ENTRY* vlf, int* end, int* found);
    int FindDataStream(int* end);
    int ReadStreamData(void* buffer, uint32_t size, uint32_t* bytesRead, int* end);
    // The tag of the next schema stream (four characters, not terminated).
    int NextSchemaStream(char tag[4], int* end);
    // One record of the current schema stream: the head and its tail; the
    // record must fit bufferSize.
    int ReadSchemaRecord(void* buffer, uint32_t bufferSize, uint32_t* bytesRead, int* end);
    int SeekBack(uint32_t n);
    LSN GetLsn() const { return m_currentLastLsn; }
    int NextSet();
    // The date of the last accepted set.
    SYSTEMTIME DecodeSetDate() const { return DecodeDate(m_acceptedDate); }
    // A date packed in the tape format's kDateSize bytes, as one number
    // that orders as the dates do, and as a SYSTEMTIME.
    static uint64_t PackedDate(const BYTE* date);
    static SYSTEMTIME DecodeDate(const BYTE* date);

    // XOR of the first size / 2 - 1 16-bit words of a header.
    static uint16_t MtfChecksum(const void* header, uint32_t size);

    bool IsOpened() const { return m_opened; }
    bool IsEnd() const { return m_end; }
    bool IsSchemaFile() const { return m_schemaFile; }
    uint8_t GetBackupType() const { return m_backupType; }
    uint32_t GetAcceptedSets() const { return m_acceptedSets; }
    LSN GetLsnA() const { return m_lsnA; }
    LSN GetLsnB() const { return m_lsnB; }
    LSN GetLsnC() const { return m_lsnC; }
    uint32_t GetSoftFilemarkSize() const { return m_softFilemarkSize; }
    uint16_t GetLogicalBlockSize() const { return m_logicalBlockSize; }
    // File offset of the current data stream's next byte.
    uint64_t GetStreamDataPosition() const { return m_dataPos; }
    uint64_t GetRemainingStreamBytes() const { return m_dataRemaining; }
    // The configuration record of the set accepted last (zero before one).
    const BYTE* GetConfigRecord() const { return m_configRecord; }
    // Whether the first configuration record of the file carried the tag
    // "SCIN": 1 it did, -1 it did not, 0 no record was read.
    int GetFirstConfigTagState() const { return m_firstConfigTag; }
    int GetHandle() const { return m_fd; }

private:
    enum HeaderKind { kHeaderUnknown = 0, kHeaderDescriptor = 1, kHeaderStream = 2 };

    // Reads like ReadLocalFileAt, through a window of the file: headers and
    // the small records between them lie close together, so most reads are
    // served by the window read last.
    int ReadThroughWindow(uint64_t position, uint32_t length, void* buffer, uint32_t* got);
    int ReadHeaderAt(uint64_t position);
    HeaderKind Classify() const;
    int Skip(int kind);
    int SkipCurrent();
    int ReadMediaHeader();
    int WalkToNextSet();
    int ReadConfigRecord(bool* accepted);
    int FindStream(const char* tag, bool* found);
    int BuildVlf(VLF_ENTRY* vlf);
    int StreamLengthInFile(uint64_t dataPosition, uint64_t* length) const;
    bool HeaderIs(const char* type) const;
    // The accepted set now walked is a log backup.
    bool IsLogBackup() const { return m_backupType == Mtf::kBackupTypeLog; }
    uint16_t HeaderU16(size_t offset) const;
    uint64_t HeaderU64(size_t offset) const;

    int m_fd;                                  // the file read, -1 when none
    std::optional<FileDescriptor> m_ownedFile;  // m_fd when OpenFile opened it
    uint64_t m_fileSize;
    std::string m_databaseName;  // at most 127 characters
    BYTE m_header[Mtf::kHeaderReadSize];
    uint32_t m_headerBytes;      // bytes of m_header read; the rest is zero
    uint64_t m_pos;              // file position of m_header
    bool m_opened;
    bool m_end;
    bool m_schemaFile;
    uint32_t m_softFilemarkSize;  // bytes
    uint16_t m_logicalBlockSize;
    BYTE m_setDate[Mtf::kDateSize];       // date of the set being walked
    BYTE m_acceptedDate[Mtf::kDateSize];  // date of the last accepted set
    uint32_t m_acceptedSets;
    LSN m_lsnA;
    LSN m_lsnB;
    LSN m_lsnC;
    LSN m_currentLsnA;
    LSN m_currentLsnC;
    LSN m_currentLastLsn;
    uint8_t m_backupType;
    BYTE m_configRecord[Mtf::kConfigRecordSize];
    int m_firstConfigTag;
    uint64_t m_logSize;           // from the last MSTL
    char m_schemaTag[4];
    bool m_schemaOpen;
    uint64_t m_schemaDataPos;
    uint64_t m_schemaLength;
    uint64_t m_schemaConsumed;
    uint64_t m_dataPos;
    uint64_t m_dataRemaining;
    static constexpr uint32_t kWindowSize = 4096;
    BYTE m_window[kWindowSize];
    uint64_t m_windowPos;   // file offset of m_window
    uint32_t m_windowBytes;  // bytes of the file in m_window; 0: none
    bool m_windowAtEnd;      // the window read met the end of the file
};
