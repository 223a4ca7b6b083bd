#include "PushFileVersion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "BufPool.h"
#include "ByteIo.h"
#include "CvFormat.h"
#include "Logger.h"
#include "RuntimeHelpers.h"
#include "StringUtil.h"
#include "Win32Error.h"

using namespace PushFile;

// The buffers of push file objects: committed pages kept for the next
// object, since giving pages back to the system (and taking them again) at
// every file costs more than reading a file of a few megabytes. Built with
// the common library's pools, before every static object of default
// priority that might hold a push file.
static BufPool ThePushFileBufPool __attribute__((init_priority(102))) (static_cast<int>(kWriteBufferSize), 1);

namespace {

// The file calls below set the thread's last error when they fail.

// Reads exactly `length` bytes at `offset`. A file that ends first is a
// failure (ERROR_HANDLE_EOF), so no caller ever works on bytes the file
// does not have.
bool ReadFileAt(int fd, void* data, size_t length, ULONGLONG offset) {
    if (!ByteIo::FitsOffset(offset, length)) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    if (ByteIo::ReadExactAt(fd, data, length, offset)) return true;
    if (errno == 0)
        SetLastError(ERROR_HANDLE_EOF);
    else
        SetLastErrorFromErrno();
    return false;
}

bool WriteWhole(int fd, const void* data, size_t length) {
    if (ByteIo::WriteAll(fd, data, length)) return true;
    SetLastErrorFromErrno();
    return false;
}

bool WriteWholeAt(int fd, const void* data, size_t length, ULONGLONG offset) {
    if (!ByteIo::FitsOffset(offset, length)) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    if (ByteIo::WriteAllAt(fd, data, length, offset)) return true;
    SetLastErrorFromErrno();
    return false;
}

void ReportError(const char* text, int line) { logger.Log(LogError, text, __FILE__, line); }
void ReportError(const std::string& text, int line) { logger.Log(LogError, text.c_str(), __FILE__, line); }
void ReportSysError(const char* text, DWORD error, int line) { logger.Log(LogError, text, error, __FILE__, line); }
void ReportSysError(const std::string& text, DWORD error, int line) {
    logger.Log(LogError, text.c_str(), error, __FILE__, line);
}

// A fixed field holds its text only when the NUL lies inside the field.
bool FieldIsTerminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// Stores text into a fixed field, zero-filled after the NUL; false (field
// untouched) when the text with its NUL does not fit.
bool StoreField(char* field, size_t size, const char* text) {
    size_t length = strnlen(text, size);
    if (length >= size) return false;
    std::memset(field, 0, size);
    std::memcpy(field, text, length);
    return true;
}

// Copies the text of a fixed field into a caller's buffer of `size` bytes;
// false when the text does not fit with its NUL.
bool CopyField(char* buffer, DWORD size, const char* field, size_t fieldSize) {
    size_t length = strnlen(field, fieldSize);
    if (length >= size) return false;
    std::memcpy(buffer, field, length);
    buffer[length] = '\0';
    return true;
}

// The getters' form of CopyField: 1 when a fixed field's text fits the
// caller's buffer with its NUL, 0 for no buffer or a text that does not fit.
template <size_t N>
int CopyFieldOut(char* buffer, DWORD size, const char (&field)[N]) {
    if (!buffer || size == 0) return 0;
    return CopyField(buffer, size, field, N) ? 1 : 0;
}

bool RefuseLongName(const char* what, const char* text, size_t fieldSize, int line) {
    if (strnlen(text, fieldSize) < fieldSize) return false;
    ReportError(CvFormat("%s does not fit its field of %u characters: '%s'", what, static_cast<unsigned>(fieldSize - 1),
                      text),
             line);
    return true;
}

// Section tags compare without case ("csld" finds "CSLD").
bool TagsMatch(const char* a, const char* b) {
    CStricmp less;
    return !less(a, b) && !less(b, a);
}

}  // namespace

template <class Format>
CvPushFileVersion<Format>::CvPushFileVersion()
    : m_hFile(-1),
      m_bWrite(0),
      m_header{},
      m_directory{},
      m_dirEntriesUsed(0),
      m_fileName{},
      m_fullPath{},
      m_section{},
      m_sectionStart(0),
      m_sectionOffset(0),
      m_rowIndex(0),
      m_buffer(nullptr),
      m_bufferUsed(0),
      m_bufferSize(static_cast<DWORD>(kWriteBufferSize)),
      m_bufferOffset(0) {
    // Whole zeroed pages, held for the object's life.
    void* pages = ThePushFileBufPool.getBuf();
    if (!pages) {
        ReportSysError("Allocation failure\n", GetLastError(), __LINE__);
        return;
    }
    m_buffer = static_cast<unsigned char*>(pages);
}

template <class Format>
CvPushFileVersion<Format>::~CvPushFileVersion() {
    if (m_buffer) ThePushFileBufPool.freeBuf(m_buffer);
    CloseHandleQuietly();
}

template <class Format>
void CvPushFileVersion<Format>::Release() {
    delete this;
}

template <class Format>
void CvPushFileVersion<Format>::CloseHandleQuietly() {
    if (m_hFile >= 0) close(m_hFile);
    m_hFile = -1;
}

template <class Format>
void CvPushFileVersion<Format>::LogReadFailure(DWORD error, int line) const {
    if constexpr (std::is_same_v<Format, FormatV2>)
        ReportSysError(CvFormat("Failed to read file '%s'", m_fullPath), error, line);
    else
        ReportSysError("ReadFile() failed\n", error, line);
}

template <class Format>
void CvPushFileVersion<Format>::LogSeekFailure(DWORD error, int line) const {
    if constexpr (std::is_same_v<Format, FormatV2>)
        ReportSysError(CvFormat("SetFilePointerEx() failed on file '%s'", m_fullPath), error, line);
    else
        ReportSysError("SetFilePointerEx() failed\n", error, line);
}

template <class Format>
int CvPushFileVersion<Format>::OpenFile(const char* path, int write) {
    std::memset(&m_header.record, 0, sizeof(m_header.record));
    if (!path) return 0;
    size_t pathLength = strnlen(path, MAX_PATH);
    if (pathLength >= MAX_PATH) {
        // The full path is kept for DeleteFile: a cut path would name another file.
        ReportSysError(CvFormat("CreateFile() failed, '%s'", path), ERROR_FILENAME_EXCED_RANGE, __LINE__);
        return 0;
    }
    int fd = open(path, (write ? O_RDWR : O_RDONLY) | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        ReportSysError(CvFormat("CreateFile() failed, '%s'", path), SetLastErrorFromErrno(), __LINE__);
        return 0;
    }
    CloseHandleQuietly();
    m_hFile = fd;
    m_bufferUsed = 0;
    m_bufferOffset = 0;
    std::memcpy(m_fullPath, path, pathLength + 1);

    char name[MAX_PATH] = {};
    char extension[4] = {};
    ParsePath(m_fullPath, nullptr, 0, name, sizeof(name), extension, sizeof(extension));
    StrFormat(m_fileName, sizeof(m_fileName), "%s.%s", name, extension);

    m_bWrite = write ? 1 : 0;
    if (write) return 1;
    return ReadHeaderAndDirectory();
}

template <class Format>
bool CvPushFileVersion<Format>::HeaderIsSound(const char*& reason) const {
    const Header& h = m_header.record;
    if (h.sectionCount > kMaxSections) {
        reason = "section count above 25";
        return false;
    }
    if (h.directoryOffset != kDirectoryOffset) {
        reason = "directory offset not 1024";
        return false;
    }
    if (!FieldIsTerminated(h.firstUniqueId, sizeof(h.firstUniqueId)) ||
        !FieldIsTerminated(h.lastUniqueId, sizeof(h.lastUniqueId)) ||
        !FieldIsTerminated(h.srcServer, sizeof(h.srcServer)) ||
        !FieldIsTerminated(h.srcDatabase, sizeof(h.srcDatabase)) ||
        !FieldIsTerminated(h.destRepository, sizeof(h.destRepository))) {
        reason = "header text field without its terminator";
        return false;
    }
    for (DWORD i = 0; i < h.sectionCount; ++i) {
        const DirectoryEntry& entry = m_directory.entries[i];
        if (!FieldIsTerminated(entry.tag, sizeof(entry.tag))) {
            reason = "section tag without its terminator";
            return false;
        }
    }
    return true;
}

template <class Format>
int CvPushFileVersion<Format>::ReadHeaderAndDirectory() {
    if (!ReadFileAt(m_hFile, &m_header, sizeof(m_header), 0) ||
        !ReadFileAt(m_hFile, &m_directory, sizeof(m_directory), kDirectoryOffset)) {
        LogReadFailure(GetLastError(), __LINE__);
        std::memset(&m_header, 0, sizeof(m_header));
        std::memset(&m_directory, 0, sizeof(m_directory));
        CloseHandleQuietly();
        return 0;
    }
    const char* reason = "";
    if (!HeaderIsSound(reason)) {
        ReportError(CvFormat("Invalid CvPF format, %s, '%s'", reason, m_fullPath), __LINE__);
        std::memset(&m_header, 0, sizeof(m_header));
        std::memset(&m_directory, 0, sizeof(m_directory));
        CloseHandleQuietly();
        return 0;
    }
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::CloseFile() {
    if (m_hFile < 0) return 0;
    if (m_bWrite) {
        if (!WriteWholeAt(m_hFile, &m_header.record, sizeof(m_header.record), 0)) {
            DWORD error = GetLastError();
            if constexpr (std::is_same_v<Format, FormatV2>)
                ReportSysError(CvFormat("Failed to write file '%s'", m_fullPath), error, __LINE__);
            else
                ReportSysError("WriteFile() failed\n", error, __LINE__);
            return 0;
        }
    }
    int fd = m_hFile;
    m_hFile = -1;
    if (close(fd) != 0 && m_bWrite) {
        // A write the system reports only now is still a lost write.
        ReportSysError(CvFormat("Failed to close file '%s'", m_fullPath), SetLastErrorFromErrno(), __LINE__);
        return 0;
    }
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::DeleteFile() {
    CloseHandleQuietly();
    if (unlink(m_fullPath) != 0) {
        ReportSysError(CvFormat("Failed to delete file '%s'", m_fullPath), SetLastErrorFromErrno(), __LINE__);
        return 0;
    }
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::GetFileSize(LONGLONG& size) {
    if (m_hFile < 0) return 0;
    struct stat st;
    if (fstat(m_hFile, &st) != 0) {
        SetLastErrorFromErrno();
        return 0;
    }
    size = static_cast<LONGLONG>(st.st_size);
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::GetFileHandle(int& handle) {
    handle = m_hFile;
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::Initialize(eCvPFMachineType machine, eCvPFServerType server, const char* srcServer,
                                          const char* srcDatabase, const char* destRepository) {
    if (!IsOpenForWriting()) return 0;
    if (!srcServer || !srcDatabase || !destRepository) return 0;
    if (RefuseLongName("Source server name", srcServer, kServerNameSize, __LINE__) ||
        RefuseLongName("Source database name", srcDatabase, kDatabaseNameSize, __LINE__) ||
        RefuseLongName("Destination repository name", destRepository, kRepositoryNameSize, __LINE__))
        return 0;

    std::memset(&m_header, 0, sizeof(m_header));
    std::memset(&m_directory, 0, sizeof(m_directory));
    m_dirEntriesUsed = 0;
    Header& h = m_header.record;
    std::memcpy(h.magic, Format::kFileMagic, kMagicSize);
    if constexpr (Format::kStoresVersions) h.schemaVersion = kSchemaVersionV2;
    h.accumulatedSize = sizeof(Header);
    h.machineType = machine;
    h.serverType = server;
    StoreField(h.srcServer, sizeof(h.srcServer), srcServer);
    StoreField(h.srcDatabase, sizeof(h.srcDatabase), srcDatabase);
    StoreField(h.destRepository, sizeof(h.destRepository), destRepository);
    h.sectionCount = 0;
    h.directoryOffset = kDirectoryOffset;

    if (lseek(m_hFile, 0, SEEK_SET) != 0) {
        ReportSysError("SetFilePointerEx() failed\n", SetLastErrorFromErrno(), __LINE__);
        return 0;
    }
    if (!WriteWhole(m_hFile, &m_header, sizeof(m_header)) || !WriteWhole(m_hFile, &m_directory, sizeof(m_directory))) {
        ReportSysError("WriteFile() failed\n", GetLastError(), __LINE__);
        return 0;
    }
    if (ftruncate(m_hFile, static_cast<off_t>(kFirstSectionOffset)) != 0) {
        ReportSysError("SetEndOfFile() failed\n", SetLastErrorFromErrno(), __LINE__);
        return 0;
    }
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::SetAgentVersion(BYTE major, BYTE minor, WORD build1, WORD build2, WORD build3) {
    if constexpr (Format::kStoresVersions) {
        if (!IsOpenForWriting()) return 0;
        m_header.record.sourceVersion = FileVersion{major, minor, build1, build2, build3};
    }
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::SetTimeRange(const SYSTEMTIME& start, const SYSTEMTIME& end) {
    m_header.record.startTime = start;
    m_header.record.endTime = end;
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::SetUniqueIdRange(const char* first, const char* last) {
    if (!first || !last) return 0;
    if (RefuseLongName("First unique identifier", first, kUniqueIdSize, __LINE__) ||
        RefuseLongName("Last unique identifier", last, kUniqueIdSize, __LINE__))
        return 0;
    Header& h = m_header.record;
    StoreField(h.firstUniqueId, sizeof(h.firstUniqueId), first);
    StoreField(h.lastUniqueId, sizeof(h.lastUniqueId), last);
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::CreateSection(const char* tag) {
    if (!IsOpenForWriting()) return 0;
    if (m_dirEntriesUsed >= kMaxSections) return 0;
    if (!tag || tag[0] == '\0' || strnlen(tag, kDirectoryTagSize) >= kDirectoryTagSize) {
        ReportError("Invalid parameter(s)", __LINE__);
        return 0;
    }
    if (IsSectionOpen()) {
        // Its rows are still in the buffer; a new header now would land in
        // the middle of them.
        ReportError(CvFormat("Section '%s' is still open", m_section.record.tag), __LINE__);
        return 0;
    }

    DirectoryEntry& entry = m_directory.entries[m_dirEntriesUsed];
    StoreField(entry.tag, sizeof(entry.tag), tag);
    entry.offset = 0;
    ++m_dirEntriesUsed;

    off_t position = lseek(m_hFile, 0, SEEK_CUR);
    if (position < 0) {
        ReportSysError("SetFilePointerEx() failed\n", SetLastErrorFromErrno(), __LINE__);
        return 0;
    }
    m_sectionStart = static_cast<ULONGLONG>(position);
    entry.offset = m_sectionStart;

    std::memset(&m_section, 0, sizeof(m_section));
    SectionHeader& s = m_section.record;
    std::memcpy(s.magic, Format::kSectionMagic, kMagicSize);
    StoreField(s.tag, sizeof(s.tag), tag);
    s.dataOffset = kSectionDataOffset;
    s.sectionSize = sizeof(SectionHeaderBlock);
    s.rowCount = 0;

    if (!WriteWhole(m_hFile, &m_section, sizeof(m_section))) {
        ReportSysError("WriteFile() failed\n", GetLastError(), __LINE__);
        return 0;
    }
    ++m_header.record.sectionCount;
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::WriteRowToSection(const unsigned char* row, DWORD type, DWORD length) {
    if (!IsOpenForWriting()) return 0;
    if (!IsSectionOpen()) {
        ReportError("No section is open for the row", __LINE__);
        return 0;
    }
    RowPrefix prefix{type, length};
    if (!Write(&prefix, sizeof(prefix)) || !Write(row, length)) return 0;
    m_section.record.sectionSize += static_cast<ULONGLONG>(length) + sizeof(RowPrefix);
    m_section.record.rowCount += 1;
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::Write(const void* data, DWORD length) {
    if (!IsOpenForWriting() || !m_buffer || !data) return 0;
    if (length == 0) return 1;
    const auto* bytes = static_cast<const unsigned char*>(data);
    DWORD room = m_bufferSize - m_bufferUsed;
    if (length <= room) {
        std::memcpy(m_buffer + m_bufferUsed, bytes, length);
        m_bufferUsed += length;
        return 1;
    }
    // The buffered bytes and the data that fills the buffer go out as one
    // full buffer, then whole runs of 65536 bytes of the data: one write,
    // the data taken straight from the caller's memory. The rest is buffered.
    DWORD rest = length - room;
    DWORD whole = rest - rest % m_bufferSize;
    struct iovec parts[2];
    parts[0].iov_base = m_buffer;
    parts[0].iov_len = m_bufferUsed;
    parts[1].iov_base = const_cast<unsigned char*>(bytes);
    parts[1].iov_len = static_cast<size_t>(room) + whole;
    if (!ByteIo::WriteAllV(m_hFile, parts, 2)) {
        SetLastErrorFromErrno();
        return 0;
    }
    m_bufferUsed = 0;
    bytes += static_cast<size_t>(room) + whole;
    rest -= whole;
    std::memcpy(m_buffer, bytes, rest);
    m_bufferUsed = rest;
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::FlushBuffer() {
    if (!IsOpenForWriting() || !m_buffer) return 0;
    if (m_bufferUsed == 0) return 1;
    size_t padded = (m_bufferUsed + kBlockSize - 1) / kBlockSize * kBlockSize;
    std::memset(m_buffer + m_bufferUsed, 0, padded - m_bufferUsed);
    if (!WriteWhole(m_hFile, m_buffer, padded)) return 0;
    m_bufferUsed = 0;
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::PadToBlockBoundry() {
    return FlushBuffer();
}

template <class Format>
int CvPushFileVersion<Format>::CloseSection() {
    if (!IsOpenForWriting()) return 0;
    if (!IsSectionOpen()) {
        // Without a section start the header record would go to offset 0.
        ReportError("No section is open", __LINE__);
        return 0;
    }
    if (!PadToBlockBoundry()) return 0;
    if (!WriteWholeAt(m_hFile, &m_directory, sizeof(m_directory), m_header.record.directoryOffset)) return 0;
    if (!WriteWholeAt(m_hFile, &m_section.record, sizeof(m_section.record), m_sectionStart)) return 0;
    m_header.record.accumulatedSize += m_section.record.sectionSize;
    m_sectionStart = 0;
    std::memset(m_section.record.magic, 0, kMagicSize);
    return 1;
}

// Hands the five parts of a stored version to the caller; 1.
static int SplitVersion(const FileVersion& v, BYTE& major, BYTE& minor, WORD& build1, WORD& build2, WORD& build3) {
    major = v.major;
    minor = v.minor;
    build1 = v.build1;
    build2 = v.build2;
    build3 = v.build3;
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::GetSchemaVersion(BYTE& major, BYTE& minor, WORD& build1, WORD& build2,
                                                WORD& build3) {
    FileVersion v = kReportedVersionV1;
    if constexpr (Format::kStoresVersions) v = m_header.record.schemaVersion;
    return SplitVersion(v, major, minor, build1, build2, build3);
}

template <class Format>
int CvPushFileVersion<Format>::GetSourceVersion(BYTE& major, BYTE& minor, WORD& build1, WORD& build2,
                                                WORD& build3) {
    FileVersion v = kReportedVersionV1;
    if constexpr (Format::kStoresVersions) v = m_header.record.sourceVersion;
    return SplitVersion(v, major, minor, build1, build2, build3);
}

template <class Format>
int CvPushFileVersion<Format>::GetSectionCount(DWORD& count) {
    count = m_header.record.sectionCount;
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::GetTimeRange(SYSTEMTIME& start, SYSTEMTIME& end) {
    start = m_header.record.startTime;
    end = m_header.record.endTime;
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::GetUniqueIdRange(char* first, DWORD firstSize, char* last, DWORD lastSize) {
    if (!first || !last || firstSize == 0 || lastSize == 0) return 0;
    const Header& h = m_header.record;
    if (strnlen(h.firstUniqueId, sizeof(h.firstUniqueId)) >= firstSize ||
        strnlen(h.lastUniqueId, sizeof(h.lastUniqueId)) >= lastSize) {
        ReportError(CvFormat("Buffer too small for the unique identifier range '%s' to '%s'", h.firstUniqueId,
                          h.lastUniqueId),
                 __LINE__);
        return 0;
    }
    CopyField(first, firstSize, h.firstUniqueId, sizeof(h.firstUniqueId));
    CopyField(last, lastSize, h.lastUniqueId, sizeof(h.lastUniqueId));
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::GetServerType(eCvPFServerType& type) {
    type = static_cast<eCvPFServerType>(m_header.record.serverType);
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::GetMachineType(eCvPFMachineType& type) {
    type = static_cast<eCvPFMachineType>(m_header.record.machineType);
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::GetSrcServerName(char* buffer, DWORD size) {
    return CopyFieldOut(buffer, size, m_header.record.srcServer);
}

template <class Format>
int CvPushFileVersion<Format>::GetSrcDatabaseName(char* buffer, DWORD size) {
    return CopyFieldOut(buffer, size, m_header.record.srcDatabase);
}

template <class Format>
int CvPushFileVersion<Format>::GetDestRepositoryName(char* buffer, DWORD size) {
    return CopyFieldOut(buffer, size, m_header.record.destRepository);
}

template <class Format>
int CvPushFileVersion<Format>::OpenSection(const char* tag, DWORD& rowCount, int& notFound) {
    rowCount = 0;
    notFound = 0;
    if (!tag) return 0;
    // The header was checked when the file was opened; the bound keeps the
    // directory walk inside its 25 entries whatever the count says.
    DWORD count = m_header.record.sectionCount;
    if (count > kMaxSections) count = kMaxSections;
    const DirectoryEntry* found = nullptr;
    for (DWORD i = 0; i < count && !found; ++i) {
        char entryTag[kDirectoryTagSize + 1] = {};
        std::memcpy(entryTag, m_directory.entries[i].tag, kDirectoryTagSize);
        if (TagsMatch(tag, entryTag)) found = &m_directory.entries[i];
    }
    if (!found) {
        notFound = 1;
        return 1;
    }

    // Until the new header is read whole and checked there is no current
    // section: rows are never read by a header that did not come in whole.
    std::memset(&m_section, 0, sizeof(m_section));
    m_sectionStart = 0;
    m_sectionOffset = 0;
    m_rowIndex = 0;
    // Rows are read from the file as it is now, not from an older window.
    if (!m_bWrite) m_bufferUsed = 0;

    SectionHeader record;
    if (!ReadFileAt(m_hFile, &record, sizeof(record), found->offset)) {
        ReportSysError("ReadFile() failed\n", GetLastError(), __LINE__);
        return 0;
    }
    if (!FieldIsTerminated(record.tag, sizeof(record.tag))) {
        ReportError(CvFormat("Invalid CvPF format, section tag without its terminator, '%s'", m_fullPath), __LINE__);
        return 0;
    }
    m_section.record = record;
    m_sectionStart = found->offset;
    m_sectionOffset = record.dataOffset;
    m_rowIndex = 0;
    rowCount = record.rowCount;
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::ReadNextRowFromSection(unsigned char* buffer, DWORD size, DWORD& bytesRead,
                                                      DWORD& rowType, int& endOfSection) {
    endOfSection = 0;
    bytesRead = 0;
    if (m_rowIndex >= m_section.record.rowCount) {
        endOfSection = 1;
        return 1;
    }
    if (!buffer) return 0;
    ULONGLONG position = m_sectionStart + m_sectionOffset;
    RowPrefix prefix;
    if (!ReadThroughBuffer(position, &prefix, sizeof(prefix))) {
        ReportSysError("ReadFile() failed\n", GetLastError(), __LINE__);
        return 0;
    }
    rowType = prefix.type;
    if (size < prefix.length) {
        ReportError("Buffer too small to read row\n", __LINE__);
        return 0;
    }
    // A row of length 0 is no write of ours, but it is well-formed: it is
    // handed out as a row of no bytes.
    if (!ReadThroughBuffer(position + sizeof(prefix), buffer, prefix.length)) {
        ReportSysError("ReadFile() failed\n", GetLastError(), __LINE__);
        return 0;
    }
    bytesRead = prefix.length;
    m_sectionOffset += static_cast<ULONGLONG>(prefix.length) + sizeof(prefix);
    m_rowIndex += 1;
    return 1;
}

template <class Format>
bool CvPushFileVersion<Format>::ReadThroughBuffer(ULONGLONG offset, void* data, size_t length) {
    auto* out = static_cast<unsigned char*>(data);
    // A writer's buffer holds its rows, not a window.
    if (!m_buffer || m_bWrite) return ReadFileAt(m_hFile, out, length, offset);
    if (offset >= m_bufferOffset && offset - m_bufferOffset < m_bufferUsed) {
        size_t at = static_cast<size_t>(offset - m_bufferOffset);
        size_t take = std::min<size_t>(length, m_bufferUsed - at);
        std::memcpy(out, m_buffer + at, take);
        out += take;
        offset += take;
        length -= take;
    }
    if (length == 0) return true;
    if (!ByteIo::FitsOffset(offset, length)) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    // Bytes a small read takes into the window at once; a large one goes
    // straight to the caller and brings only the next row's prefix along.
    // The window ends where the file does: nothing beyond it is ever read.
    const bool direct = length >= kReadAheadSize;
    size_t ahead = direct ? kRowPrefixSize : kReadAheadSize - length;
    if (!ByteIo::FitsOffset(offset, length + ahead)) ahead = 0;
    struct iovec parts[2];
    parts[0].iov_base = direct ? out : m_buffer;
    parts[0].iov_len = length;
    parts[1].iov_base = direct ? m_buffer : m_buffer + length;
    parts[1].iov_len = ahead;
    m_bufferUsed = 0;
    ptrdiff_t got = ByteIo::ReadAtV(m_hFile, parts, 2, offset);
    if (got < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (static_cast<size_t>(got) < length) {
        SetLastError(ERROR_HANDLE_EOF);
        return false;
    }
    if (direct) {
        m_bufferOffset = offset + length;
        m_bufferUsed = static_cast<DWORD>(got - static_cast<ptrdiff_t>(length));
        return true;
    }
    m_bufferOffset = offset;
    m_bufferUsed = static_cast<DWORD>(got);
    std::memcpy(out, m_buffer, length);
    return true;
}

template <class Format>
int CvPushFileVersion<Format>::GetCurrentSectionTag(char* buffer, DWORD size) {
    return CopyFieldOut(buffer, size, m_section.record.tag);
}

template <class Format>
int CvPushFileVersion<Format>::GetCurrentSectionSize(LONGLONG& size) {
    size = static_cast<LONGLONG>(m_section.record.sectionSize);
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::GetCurrentSectionRowCount(LONGLONG& count) {
    count = static_cast<LONGLONG>(m_section.record.rowCount);
    return 1;
}

template <class Format>
int CvPushFileVersion<Format>::GetCurrentSectionRawDataOffset(LONGLONG& offset) {
    offset = static_cast<LONGLONG>(m_section.record.dataOffset + m_sectionOffset);
    return 1;
}

template class CvPushFileVersion<FormatV2>;
template class CvPushFileVersion<FormatV1>;
