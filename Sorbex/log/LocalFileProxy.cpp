// The local-file proxy and the file access that both local proxies share.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

#include "ByteIo.h"
#include "log/FileProxy.h"
#include "log/LogFormat.h"
#include "Logger.h"
#include "Path.h"
#include "log/SorbexFrame.h"
#include "Win32Error.h"

// Opens and reads backup files on the local disk with positioned reads, and turns errno into a
// logged error. CLocalFileProxy opens its file in the constructor, sends log, data-file and page
// reads alike through ReadLocalFileAt, and closes the file in its destructor. The opening and
// reading functions are free functions because CBackupFileProxy calls them too.
void ReportFileError(DWORD error, const std::string& text) {
    SbxLog(LogError, "%s  (Error %u: %s)", text.c_str(), static_cast<unsigned>(error), GetErrorString(error).c_str());
}

int OpenBackupFileForReading(const std::u16string& fileName) {
    const std::string diskName = LocalDiskPath(fileName);
    // O_CLOEXEC keeps the descriptor out of programs that this process may execute.
    int fd = ::open(diskName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The error is taken from errno directly after the failed call, before another call can
        // change it.
        ReportFileError(SetLastErrorFromErrno(), "Failed to open the backup file");
        return -1;
    }
    return fd;
}

int ReadLocalFileAt(int fd, uint64_t offset, uint32_t length, void* buffer, uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    // An offset beyond what off_t holds fails with EINVAL.
    const ptrdiff_t got = ByteIo::ReadAt(fd, buffer, length, offset);
    if (got < 0) {
        ReportFileError(SetLastErrorFromErrno(), "ReadFile() failed");
        return 0;
    }
    // A short read at the end of the file still succeeds: asking for 8192 bytes when 4096 remain
    // returns 1 with *bytesRead = 4096. Callers that need the full length must compare the count.
    if (bytesRead) *bytesRead = static_cast<uint32_t>(got);
    return 1;
}

CLocalFileProxy::CLocalFileProxy(const std::u16string& fileName) : m_fd(OpenBackupFileForReading(fileName)) {
    m_valid = true;
    m_numberOfFiles = 1;
}

CLocalFileProxy::~CLocalFileProxy() {
    if (m_fd >= 0) ::close(m_fd);
}

int CLocalFileProxy::Attach(const char*, const char*, uint32_t) { return 0; }

int CLocalFileProxy::Detach() { return 0; }

// The file number is ignored, because the proxy stands for a single file.
int CLocalFileProxy::ReadLogFile(uint32_t, uint64_t offset, uint32_t length, void* buffer, uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (m_fd < 0) return 0;
    return ReadLocalFileAt(m_fd, offset, length, buffer, bytesRead);
}

int CLocalFileProxy::ReadPage(uint16_t, uint32_t pageNumber, uint32_t, BYTE** page) {
    if (m_fd < 0 || page == nullptr || *page == nullptr) return 0;
    uint32_t got = 0;
    // The page number is widened before multiplying; in 32 bits, page 524288 * 8192 would wrap to
    // offset 0.
    if (!ReadLocalFileAt(m_fd, static_cast<uint64_t>(pageNumber) * kSqlPageSize, kSqlPageSize, *page, &got)) return 0;
    return got == kSqlPageSize ? 1 : 0;
}

int CLocalFileProxy::ReadDataFile(uint32_t fileId, uint64_t offset, uint32_t length, void* buffer,
                                  uint32_t* bytesRead) {
    return ReadLogFile(fileId, offset, length, buffer, bytesRead);
}

// Requests to a log server have no meaning for a file on the local disk.
int CLocalFileProxy::ReadData(uint32_t, uint32_t, uint64_t, uint32_t, void*, uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    return 0;
}
