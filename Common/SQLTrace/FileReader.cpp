/*
 * Serves a file's bytes as pointers into one buffer that slides forward over the file. Open fills
 * the buffer; Read and TakeRemaining hand out ranges of it and refill it through Fill when it runs
 * short. While a file is open, its kernel offset equals m_bufferOffset + m_dataEnd, so code that
 * moves or drops buffered bytes must keep that sum right.
 */
#include "FileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "CvException.h"
#include "CvFormat.h"
#include "Path.h"
#include "Win32Error.h"

namespace {

// Nothrow new lets a failed allocation surface as CvOutOfMemoryException instead of
// std::bad_alloc.
std::unique_ptr<uint8_t[]> AllocateBuffer(size_t bytes) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bytes]);
    if (!buffer) throw CvOutOfMemoryException(__FILE__, __LINE__);
    return buffer;
}

size_t RoundUpToUnit(size_t bytes) {
    return (bytes + FileReader::kBufferUnit - 1) / FileReader::kBufferUnit * FileReader::kBufferUnit;
}

}  // namespace

void FileReader::Open(const std::u16string& fileName) {
    Close();
    m_name = fileName;
    int fd = ::open(LocalDiskPath(fileName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Taken before CvFormat runs, which could change errno.
        DWORD code = SetLastErrorFromErrno();
        std::string detail = CvFormat("open file '%ls' for read", fileName.c_str());
        Win32::HandleError("CreateFileW", code, detail.c_str());
    }
    // Stored before the allocation, so that Close or the destructor releases the descriptor if a
    // later step throws.
    m_file = fd;
    struct stat st{};
    if (fstat(fd, &st) == 0) m_fileSize = static_cast<uint64_t>(st.st_size);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    m_buffer = AllocateBuffer(kBufferUnit);
    m_capacity = kBufferUnit;
    m_dataEnd = m_position = 0;
    m_hasKeep = false;
    m_bufferOffset = 0;
    Fill();
}

void FileReader::Close() {
    if (m_file >= 0) ::close(m_file);
    m_file = -1;
    m_buffer.reset();
    m_capacity = m_dataEnd = m_position = 0;
    m_hasKeep = false;
    m_bufferOffset = 0;
}

size_t FileReader::Fill() {
    // Zero means a full buffer as well as the end of the file, so callers make room first.
    if (m_file < 0 || m_dataEnd >= m_capacity) return 0;
    for (;;) {
        ssize_t got = ::read(m_file, m_buffer.get() + m_dataEnd, m_capacity - m_dataEnd);
        if (got >= 0) {
            m_dataEnd += static_cast<size_t>(got);
            return static_cast<size_t>(got);
        }
        if (errno == EINTR) continue;
        DWORD code = SetLastErrorFromErrno();
        Win32::HandleError("ReadFile", code);
    }
}

const uint8_t* FileReader::Read(size_t count, bool required) {
    if (m_dataEnd - m_position < count) {
        // Bytes before the keep mark, or without one before the position, may go. With 65536 bytes
        // buffered, position 65000 and count 1000, the last 536 move to the front; with a mark at
        // 100, 65900 bytes are needed and the buffer grows to 131072.
        size_t from = m_hasKeep ? m_keep : m_position;
        size_t needed = m_position + count - from;
        if (needed > m_capacity) {
            size_t capacity = RoundUpToUnit(needed);
            std::unique_ptr<uint8_t[]> bigger = AllocateBuffer(capacity);
            std::memcpy(bigger.get(), m_buffer.get() + from, m_dataEnd - from);
            m_buffer = std::move(bigger);
            m_capacity = capacity;
        } else if (from > 0) {
            std::memmove(m_buffer.get(), m_buffer.get() + from, m_dataEnd - from);
        }
        m_bufferOffset += from;
        m_dataEnd -= from;
        m_position -= from;
        if (m_hasKeep) m_keep = 0;
        // A regular file gives all it has in one read; a short read of
        // another kind of file is followed up until the bytes are there.
        while (m_dataEnd - m_position < count && Fill() > 0) {
        }
        // Tell is unchanged by a failed read, so a smaller Read can still succeed.
        if (m_dataEnd - m_position < count) {
            if (required) throw CvAppException("End of file reached.");
            return nullptr;
        }
    }
    const uint8_t* p = m_buffer.get() + m_position;
    m_position += count;
    return p;
}

void FileReader::Seek(uint64_t offset) {
    // The end of the data counts as inside; the next Read then refills without lseek.
    if (offset >= m_bufferOffset && offset <= m_bufferOffset + m_dataEnd) {
        m_position = static_cast<size_t>(offset - m_bufferOffset);
        return;
    }
    if (::lseek(m_file, static_cast<off_t>(offset), SEEK_SET) < 0) {
        DWORD code = SetLastErrorFromErrno();
        Win32::HandleError("SetFilePointer", code);
    }
    m_bufferOffset = offset;
    m_dataEnd = m_position = 0;
    m_hasKeep = false;
    Fill();
}

const uint8_t* FileReader::TakeRemaining(size_t& count) {
    if (m_position >= m_dataEnd) {
        m_bufferOffset += m_dataEnd;
        m_dataEnd = m_position = 0;
        // The refill overwrites the buffer from its start, so the mark cannot survive it.
        m_hasKeep = false;
        Fill();
    }
    count = m_dataEnd - m_position;
    if (count == 0) return nullptr;
    const uint8_t* p = m_buffer.get() + m_position;
    m_position = m_dataEnd;
    return p;
}

// The mark still names the same byte after Read has slid the data, because Read then sets m_keep
// to 0.
void FileReader::RewindToKeepMark() {
    if (m_hasKeep) m_position = m_keep;
    m_hasKeep = false;
}
