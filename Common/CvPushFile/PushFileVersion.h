// The code shared by the two versions of the push file: both run every
// operation the same way, with their own header record and magics (see
// PushFileFormat.h). CvPushFile_V_2_0 and CvPushFile_V_1_0 are the two
// instances; the facade CvPushFile picks one per file.
//
// Writing gathers rows in a 65536-byte buffer that reaches the disk only in
// multiples of 512 bytes, zero-padded, so every section starts on a
// multiple of 512. Reading uses the same buffer as a window on the file:
// rows smaller than kReadAheadSize come out of one read of that many bytes,
// larger ones go straight to the caller's buffer, in one read with the
// prefix that follows them. Every read has an explicit offset, and a file
// that ends before a row does is a failure: nothing is ever taken from
// beyond the end of the file. A file whose header or directory is
// inconsistent (more than 25 sections, a text field without its NUL, a
// directory that is not at 1024) is refused when it is opened.
#pragma once

#include "ICvPushFile.h"
#include "PushFileFormat.h"

template <class Format>
class CvPushFileVersion : public ICvPushFile {
public:
    CvPushFileVersion();
    ~CvPushFileVersion() override;
    CvPushFileVersion(const CvPushFileVersion&) = delete;
    CvPushFileVersion& operator=(const CvPushFileVersion&) = delete;

    void Release() override;
    int OpenFile(const char* path, int write) override;
    int CloseFile() override;
    int DeleteFile() override;
    const char* GetFileName() override { return m_fileName; }
    const char* GetPathAndFileName() override { return m_fullPath; }
    int GetFileSize(LONGLONG& size) override;
    int GetFileHandle(int& handle) override;

    int Initialize(eCvPFMachineType machine, eCvPFServerType server, const char* srcServer, const char* srcDatabase,
                   const char* destRepository) override;
    int SetAgentVersion(BYTE major, BYTE minor, WORD build1, WORD build2, WORD build3) override;
    int SetTimeRange(const SYSTEMTIME& start, const SYSTEMTIME& end) override;
    int SetUniqueIdRange(const char* first, const char* last) override;
    int CreateSection(const char* tag) override;
    int WriteRowToSection(const unsigned char* row, DWORD type, DWORD length) override;
    int CloseSection() override;

    int GetSchemaVersion(BYTE& major, BYTE& minor, WORD& build1, WORD& build2, WORD& build3) override;
    int GetSourceVersion(BYTE& major, BYTE& minor, WORD& build1, WORD& build2, WORD& build3) override;
    int GetSectionCount(DWORD& count) override;
    int GetTimeRange(SYSTEMTIME& start, SYSTEMTIME& end) override;
    int GetUniqueIdRange(char* first, DWORD firstSize, char* last, DWORD lastSize) override;
    int GetServerType(eCvPFServerType& type) override;
    int GetMachineType(eCvPFMachineType& type) override;
    int GetSrcServerName(char* buffer, DWORD size) override;
    int GetSrcDatabaseName(char* buffer, DWORD size) override;
    int GetDestRepositoryName(char* buffer, DWORD size) override;

    int OpenSection(const char* tag, DWORD& rowCount, int& notFound) override;
    int ReadNextRowFromSection(unsigned char* buffer, DWORD size, DWORD& bytesRead, DWORD& rowType,
                               int& endOfSection) override;
    int GetCurrentSectionTag(char* buffer, DWORD size) override;
    int GetCurrentSectionSize(LONGLONG& size) override;
    int GetCurrentSectionRowCount(LONGLONG& count) override;
    int GetCurrentSectionRawDataOffset(LONGLONG& offset) override;
    DWORD GetCurrentSectionRow() override { return m_rowIndex; }
    void GetCurrentSectionOffset(LONGLONG& offset) override { offset = static_cast<LONGLONG>(m_sectionOffset); }

private:
    using Header = typename Format::Header;

    bool IsOpenForWriting() const { return m_hFile >= 0 && m_bWrite; }
    bool IsSectionOpen() const { return m_sectionStart != 0; }
    int Write(const void* data, DWORD length);
    int FlushBuffer();
    int PadToBlockBoundry();
    // Reads exactly `length` bytes at file offset `offset`, through the
    // read window when they are fewer than kReadAheadSize.
    bool ReadThroughBuffer(ULONGLONG offset, void* data, size_t length);
    // Reads the header and directory blocks of a file opened for reading
    // and refuses a damaged one.
    int ReadHeaderAndDirectory();
    bool HeaderIsSound(const char*& reason) const;
    void LogReadFailure(DWORD error, int line) const;
    void LogSeekFailure(DWORD error, int line) const;
    void CloseHandleQuietly();

    int m_hFile;                                  // descriptor, -1 when no file is open
    int m_bWrite;                                 // nonzero when opened for writing
    PushFile::HeaderBlock<Header> m_header;       // header block image
    PushFile::DirectoryBlock m_directory;         // directory block image
    DWORD m_dirEntriesUsed;                       // directory entries taken by this writer
    char m_fileName[MAX_PATH];                    // base name, dot, extension
    char m_fullPath[MAX_PATH];                    // the path as passed to OpenFile
    PushFile::SectionHeaderBlock m_section;       // current section header block image
    ULONGLONG m_sectionStart;                     // file offset of the current section, 0 when none
    ULONGLONG m_sectionOffset;                    // offset of the next row from the section start
    DWORD m_rowIndex;                             // rows read so far from the current section
    unsigned char* m_buffer;                      // write buffer, null when it could not be reserved
    DWORD m_bufferUsed;                           // bytes buffered; for a reader, bytes of the window
    DWORD m_bufferSize;
    ULONGLONG m_bufferOffset;                     // a reader's file offset of m_buffer[0]
};

extern template class CvPushFileVersion<PushFile::FormatV2>;
extern template class CvPushFileVersion<PushFile::FormatV1>;
