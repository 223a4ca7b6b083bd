#include "CvPushFile.h"

#include <fcntl.h>

#include <cstring>
#include <new>

#include "ByteIo.h"
#include "CvFormat.h"
#include "CvPushFile_V_1_0.h"
#include "CvPushFile_V_2_0.h"
#include "FileDescriptor.h"
#include "Logger.h"
#include "Path.h"
#include "StringUtil.h"
#include "PushFileFormat.h"
#include "Win32Error.h"

using namespace PushFile;

namespace {

int InvalidParameters(int line) {
    logger.Log(LogError, "Invalid parameter(s)", __FILE__, line);
    return 0;
}

template <class T>
T* AllocateVersion() {
    try {
        return new T();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

int _AllocationCvPFInterface(ICvPushFile** out) {
    if (!out) return 0;
    *out = AllocateVersion<CvPushFile>();
    return *out ? 1 : 0;
}

void CvPushFile::Release() {
    delete this;
}

int CvPushFile::DoFileVersionInit(const char* path) {
    unsigned char probe[kProbeSize] = {};
    {
        FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            DWORD error = SetLastErrorFromErrno();
            logger.Log(LogError, CvFormat("Failed to open file '%s'", path).c_str(), error, __FILE__, __LINE__);
            return 0;
        }
        if (ByteIo::ReadAt(fd.get(), probe, sizeof(probe), 0) < 0) {
            DWORD error = SetLastErrorFromErrno();
            logger.Log(LogError, CvFormat("Failed to read file '%s'", path).c_str(), error, __FILE__, __LINE__);
            return 0;
        }
    }

    // Bytes the file does not have read as zero in the probe.
    ICvPushFile* version = nullptr;
    if (std::memcmp(probe, kFileMagicV1, kMagicSize) == 0) {
        version = AllocateVersion<CvPushFile_V_1_0>();
    } else if (std::memcmp(probe, kFileMagicV2, kMagicSize) == 0) {
        const unsigned char* schema = probe + V2::kSchemaVersion;
        if (schema[0] != kSchemaVersionV2.major) {
            logger.Log(LogError,
                       CvFormat("Unsupported CvPF schema version for file'%s', version: %d.%d.%d.%d.%d", path,
                                schema[0], schema[1], ByteIo::GetU16(schema + 2), ByteIo::GetU16(schema + 4),
                                ByteIo::GetU16(schema + 6))
                           .c_str(),
                       __FILE__, __LINE__);
            return 0;
        }
        version = AllocateVersion<CvPushFile_V_2_0>();
    } else {
        logger.Log(LogError, CvFormat("Invalid CvPF format, invalid signature, '%s'", path).c_str(), __FILE__,
                   __LINE__);
        return 0;
    }
    if (!version) {
        logger.Log(LogError, "Allocation failure", ERROR_NOT_ENOUGH_MEMORY, __FILE__, __LINE__);
        return 0;
    }
    m_file.reset(version);
    return 1;
}

int CvPushFile::OpenFile(const char* path, int write) {
    if (!path || path[0] == '\0') return InvalidParameters(__LINE__);
    // A path of the system's settings (a drive letter or an administrative
    // share, as an archive or queue directory is written) is a file of that
    // machine's disk.
    const std::string disk = LocalDiskPath(TStringToWideString(path));
    m_file.reset();
    if (write) {
        ICvPushFile* version = AllocateVersion<CvPushFile_V_2_0>();
        if (!version) return 0;
        m_file.reset(version);
    } else if (!DoFileVersionInit(disk.c_str())) {
        return 0;
    }
    return m_file->OpenFile(disk.c_str(), write);
}

int CvPushFile::CloseFile() {
    if (!m_file) return 0;
    int result = m_file->CloseFile();
    if (result) m_file.reset();
    return result;
}

int CvPushFile::DeleteFile() {
    if (!m_file) return 0;
    int result = m_file->DeleteFile();
    m_file.reset();
    return result;
}

const char* CvPushFile::GetFileName() { return m_file ? m_file->GetFileName() : nullptr; }

const char* CvPushFile::GetPathAndFileName() { return m_file ? m_file->GetPathAndFileName() : nullptr; }

int CvPushFile::GetFileSize(LONGLONG& size) { return m_file ? m_file->GetFileSize(size) : 0; }

int CvPushFile::GetFileHandle(int& handle) { return m_file ? m_file->GetFileHandle(handle) : 0; }

int CvPushFile::Initialize(eCvPFMachineType machine, eCvPFServerType server, const char* srcServer,
                           const char* srcDatabase, const char* destRepository) {
    if (!srcServer || !srcDatabase || !destRepository) return InvalidParameters(__LINE__);
    return m_file ? m_file->Initialize(machine, server, srcServer, srcDatabase, destRepository) : 0;
}

int CvPushFile::SetAgentVersion(BYTE major, BYTE minor, WORD build1, WORD build2, WORD build3) {
    return m_file ? m_file->SetAgentVersion(major, minor, build1, build2, build3) : 0;
}

int CvPushFile::SetTimeRange(const SYSTEMTIME& start, const SYSTEMTIME& end) {
    return m_file ? m_file->SetTimeRange(start, end) : 0;
}

int CvPushFile::SetUniqueIdRange(const char* first, const char* last) {
    if (!first || !last) return InvalidParameters(__LINE__);
    return m_file ? m_file->SetUniqueIdRange(first, last) : 0;
}

int CvPushFile::CreateSection(const char* tag) {
    // A tag must fit the directory's field with its NUL, or it could not be
    // found again.
    if (!tag || tag[0] == '\0' || strnlen(tag, kDirectoryTagSize) >= kDirectoryTagSize)
        return InvalidParameters(__LINE__);
    return m_file ? m_file->CreateSection(tag) : 0;
}

int CvPushFile::WriteRowToSection(const unsigned char* row, DWORD type, DWORD length) {
    if (!row || length == 0) return InvalidParameters(__LINE__);
    return m_file ? m_file->WriteRowToSection(row, type, length) : 0;
}

int CvPushFile::CloseSection() { return m_file ? m_file->CloseSection() : 0; }

int CvPushFile::GetSchemaVersion(BYTE& major, BYTE& minor, WORD& build1, WORD& build2, WORD& build3) {
    return m_file ? m_file->GetSchemaVersion(major, minor, build1, build2, build3) : 0;
}

int CvPushFile::GetSourceVersion(BYTE& major, BYTE& minor, WORD& build1, WORD& build2, WORD& build3) {
    return m_file ? m_file->GetSourceVersion(major, minor, build1, build2, build3) : 0;
}

int CvPushFile::GetSectionCount(DWORD& count) { return m_file ? m_file->GetSectionCount(count) : 0; }

int CvPushFile::GetTimeRange(SYSTEMTIME& start, SYSTEMTIME& end) {
    return m_file ? m_file->GetTimeRange(start, end) : 0;
}

int CvPushFile::GetUniqueIdRange(char* first, DWORD firstSize, char* last, DWORD lastSize) {
    if (!first || firstSize == 0 || !last || lastSize == 0) return InvalidParameters(__LINE__);
    return m_file ? m_file->GetUniqueIdRange(first, firstSize, last, lastSize) : 0;
}

int CvPushFile::GetServerType(eCvPFServerType& type) { return m_file ? m_file->GetServerType(type) : 0; }

int CvPushFile::GetMachineType(eCvPFMachineType& type) { return m_file ? m_file->GetMachineType(type) : 0; }

int CvPushFile::GetSrcServerName(char* buffer, DWORD size) {
    if (!buffer || size == 0) return InvalidParameters(__LINE__);
    return m_file ? m_file->GetSrcServerName(buffer, size) : 0;
}

int CvPushFile::GetSrcDatabaseName(char* buffer, DWORD size) {
    if (!buffer || size == 0) return InvalidParameters(__LINE__);
    return m_file ? m_file->GetSrcDatabaseName(buffer, size) : 0;
}

int CvPushFile::GetDestRepositoryName(char* buffer, DWORD size) {
    if (!buffer || size == 0) return InvalidParameters(__LINE__);
    return m_file ? m_file->GetDestRepositoryName(buffer, size) : 0;
}

int CvPushFile::OpenSection(const char* tag, DWORD& rowCount, int& notFound) {
    if (!tag) return InvalidParameters(__LINE__);
    return m_file ? m_file->OpenSection(tag, rowCount, notFound) : 0;
}

int CvPushFile::ReadNextRowFromSection(unsigned char* buffer, DWORD size, DWORD& bytesRead, DWORD& rowType,
                                       int& endOfSection) {
    if (!buffer || size == 0) return InvalidParameters(__LINE__);
    return m_file ? m_file->ReadNextRowFromSection(buffer, size, bytesRead, rowType, endOfSection) : 0;
}

int CvPushFile::GetCurrentSectionTag(char* buffer, DWORD size) {
    if (!buffer || size == 0) return InvalidParameters(__LINE__);
    return m_file ? m_file->GetCurrentSectionTag(buffer, size) : 0;
}

int CvPushFile::GetCurrentSectionSize(LONGLONG& size) { return m_file ? m_file->GetCurrentSectionSize(size) : 0; }

int CvPushFile::GetCurrentSectionRowCount(LONGLONG& count) {
    return m_file ? m_file->GetCurrentSectionRowCount(count) : 0;
}

int CvPushFile::GetCurrentSectionRawDataOffset(LONGLONG& offset) {
    return m_file ? m_file->GetCurrentSectionRawDataOffset(offset) : 0;
}

DWORD CvPushFile::GetCurrentSectionRow() { return m_file ? m_file->GetCurrentSectionRow() : 0; }

void CvPushFile::GetCurrentSectionOffset(LONGLONG& offset) {
    offset = 0;
    if (m_file) m_file->GetCurrentSectionOffset(offset);
}
