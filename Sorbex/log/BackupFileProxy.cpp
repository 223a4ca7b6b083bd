// The backup-file proxy: one log backup on the local disk, in front of the
// online log's proxy.
#include <unistd.h>

#include "log/FileProxy.h"

// Serves reads for one log backup, a local file opened once in the constructor and closed in the
// destructor. Log reads with a nonzero file number go to that file; file number 0, data-file reads
// and pages go to the parent proxy, and fail when it is null. Results are 1 or 0, as the parent or
// ReadLocalFileAt gives them.
CBackupFileProxy::CBackupFileProxy(const std::u16string& fileName, IFileProxy* parent)
    : m_fd(OpenBackupFileForReading(fileName)), m_parent(parent) {
    if (m_fd >= 0) {
        m_numberOfFiles = 1;
        m_valid = true;
    }
}

CBackupFileProxy::~CBackupFileProxy() {
    if (m_fd >= 0) ::close(m_fd);
}

// A log backup is read from the local disk, never through a log server.
int CBackupFileProxy::Attach(const char*, const char*, uint32_t) { return 0; }

int CBackupFileProxy::Detach() { return 0; }

int CBackupFileProxy::ReadData(uint32_t, uint32_t, uint64_t, uint32_t, void*, uint32_t* bytesRead) {
    // The count is cleared although nothing is read, so a caller that looks only at it sees no
    // data.
    if (bytesRead) *bytesRead = 0;
    return 0;
}

int CBackupFileProxy::ReadLogFile(uint32_t fileNumber, uint64_t offset, uint32_t length, void* buffer,
                                  uint32_t* bytesRead) {
    // File number 0 means the primary data file, which a log backup does not hold. Numbers 1, 2
    // and up all read the same descriptor, since there is just one file.
    if (fileNumber == 0) {
        if (bytesRead) *bytesRead = 0;
        return m_parent ? m_parent->ReadLogFile(fileNumber, offset, length, buffer, bytesRead) : 0;
    }
    if (bytesRead) *bytesRead = 0;
    if (m_fd < 0) return 0;
    return ReadLocalFileAt(m_fd, offset, length, buffer, bytesRead);
}

int CBackupFileProxy::ReadPage(uint16_t fileId, uint32_t pageNumber, uint32_t objectId, BYTE** page) {
    // Without a parent *page is left untouched, so callers must test the result before using it.
    return m_parent ? m_parent->ReadPage(fileId, pageNumber, objectId, page) : 0;
}

int CBackupFileProxy::ReadDataFile(uint32_t fileId, uint64_t offset, uint32_t length, void* buffer,
                                   uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    return m_parent ? m_parent->ReadDataFile(fileId, offset, length, buffer, bytesRead) : 0;
}

void CBackupFileProxy::SetReadAhead(int mode) {
    if (m_parent) m_parent->SetReadAhead(mode);
}

void CBackupFileProxy::FlushCache() {
    if (m_parent) m_parent->FlushCache();
}
