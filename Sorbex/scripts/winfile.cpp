/*
 * Gives files Win32-style calls over POSIX descriptors, and writes UTF-16 scripts through a C
 * stream. CWinFile maps access and disposition values to open flags and turns errno into the
 * thread's last error. CBufferedWinFile collects small writes in memory under a lock and empties
 * that memory through Flush before the descriptor is moved, asked for its position or closed, so
 * that bytes land in call order. CScriptFile stands apart: the caller opens it, writes the
 * byte-order mark, then the text, and has to check the result of Close.
 */
#include "scripts/winfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "ByteIo.h"
#include "CvFormat.h"
#include "log/SorbexFrame.h"
#include "Win32Error.h"

CWinFile::~CWinFile() {
    if (m_hFile != kInvalidHandle) ::close(m_hFile);
}

int CWinFile::Open(const char* name, DWORD access, DWORD /*shareMode*/, void* /*securityAttributes*/,
                   DWORD creationDisposition, DWORD /*flagsAndAttributes*/) {
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    int flags = O_CLOEXEC;
    bool reads = (access & GENERIC_READ) != 0;
    bool writes = (access & GENERIC_WRITE) != 0;
    flags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    switch (creationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    }
    std::string path(name);
    for (char& c : path)
        if (c == '\\') c = '/';
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        // CreateFile reports an existing file of CREATE_NEW as this code.
        if (errno == EEXIST) SetLastError(ERROR_FILE_EXISTS);
        else SetLastErrorFromErrno();
        return 0;
    }
    m_hFile = fd;
    return 1;
}

int CWinFile::Close() {
    if (m_hFile == kInvalidHandle) return -1;
    int fd = m_hFile;
    // Cleared before the close, so that a failed close is not tried again on a descriptor number
    // the system may have given to another open.
    m_hFile = kInvalidHandle;
    if (::close(fd) != 0) {
        SetLastErrorFromErrno();
        return 0;
    }
    return 1;
}

int CWinFile::Write(const void* buffer, DWORD count, DWORD* written) {
    if (m_hFile == kInvalidHandle) return 0;
    if (buffer == nullptr || count == 0) {
        if (written != nullptr) *written = 0;
        return 1;
    }
    if (!ByteIo::WriteAll(m_hFile, buffer, count)) {
        SetLastErrorFromErrno();
        if (written != nullptr) *written = 0;
        return 0;
    }
    if (written != nullptr) *written = count;
    return 1;
}

int CWinFile::Read(void* buffer, DWORD count, DWORD* read) {
    if (read != nullptr) *read = 0;
    if (m_hFile == kInvalidHandle || buffer == nullptr) return 0;
    size_t done = 0;
    // A short count at the end of the file is the outcome, not an error.
    if (!ByteIo::ReadExact(m_hFile, buffer, count, &done) && errno != 0) SetLastErrorFromErrno();
    if (read != nullptr) *read = static_cast<DWORD>(done);
    return 0;
}

int CWinFile::Seek(LONG distanceLow, LONG distanceHigh, DWORD method) {
    if (m_hFile == kInvalidHandle) return 0;
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
    if (whence < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The low half goes through uint32_t so that its sign does not spread over the high half. To
    // move back 10 bytes a caller passes low -10 and high -1, giving 0xFFFFFFFFFFFFFFF6, which is
    // -10 as a 64-bit off_t; with high 0 the same low half means 4,294,967,286 bytes forward.
    uint64_t distance = (static_cast<uint64_t>(static_cast<uint32_t>(distanceHigh)) << 32) |
                        static_cast<uint32_t>(distanceLow);
    if (::lseek(m_hFile, static_cast<off_t>(distance), whence) < 0) {
        // The origin has been checked above, so EINVAL is taken to mean a position before the
        // start of the file.
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : Win32ErrorFromErrno(errno));
        return 0;
    }
    return 1;
}

int CWinFile::Tell(uint64_t* position) {
    if (m_hFile == kInvalidHandle) return 0;
    off_t at = ::lseek(m_hFile, 0, SEEK_CUR);
    if (at < 0) {
        SetLastErrorFromErrno();
        return 0;
    }
    if (position != nullptr) *position = static_cast<uint64_t>(at);
    return 1;
}

// Takes the object's lock for one operation, waiting at most 50 minutes;
// without a lock (an object without buffer) there is nothing to take.
class CBufferedWinFile::LockHolder {
public:
    explicit LockHolder(std::recursive_timed_mutex* lock) : m_lock(lock) {
        m_held = m_lock == nullptr || m_lock->try_lock_for(std::chrono::milliseconds(kLockWaitMs));
        m_owns = m_held && m_lock != nullptr;
    }
    ~LockHolder() {
        if (m_owns) m_lock->unlock();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool Held() const { return m_held; }

private:
    std::recursive_timed_mutex* m_lock;
    bool m_held = false;
    bool m_owns = false;
};

CBufferedWinFile::CBufferedWinFile() = default;

CBufferedWinFile::CBufferedWinFile(DWORD capacity) { Allocate(capacity); }

CBufferedWinFile::CBufferedWinFile(const char* name, DWORD access, DWORD shareMode, void* securityAttributes,
                                   DWORD creationDisposition, DWORD flagsAndAttributes, DWORD capacity) {
    Allocate(capacity);
    Open(name, access, shareMode, securityAttributes, creationDisposition, flagsAndAttributes);
}

// The flush has to happen here: the base destructor only closes the descriptor, and the buffered
// bytes would be lost.
CBufferedWinFile::~CBufferedWinFile() { Close(); }

void CBufferedWinFile::Allocate(DWORD capacity) {
    if (capacity == 0) return;
    m_buffer.reset(new (std::nothrow) BYTE[capacity]());
    if (!m_buffer) return;
    m_lock.reset(new (std::nothrow) std::recursive_timed_mutex);
    if (!m_lock) {
        m_buffer.reset();
        return;
    }
    // Set last, so a capacity other than 0 means that both buffer and lock exist. With 0, Write
    // passes its bytes straight to the file.
    m_capacity = capacity;
}

int CBufferedWinFile::Open(const char* name, DWORD access, DWORD shareMode, void* securityAttributes,
                           DWORD creationDisposition, DWORD flagsAndAttributes) {
    // CWinFile::Open overwrites the handle, so the earlier file has to be flushed and closed
    // first.
    Close();
    return CWinFile::Open(name, access, shareMode, securityAttributes, creationDisposition, flagsAndAttributes);
}

int CBufferedWinFile::Flush() {
    // Write, Seek, Tell and Close call this with the lock already held, which works because the
    // mutex is recursive.
    LockHolder hold(m_lock.get());
    if (!hold.Held()) return 0;
    if (m_used == 0) return 1;
    DWORD written = 0;
    if (!CWinFile::Write(m_buffer.get(), m_used, &written)) return 0;
    std::memset(m_buffer.get(), 0, m_used);
    m_used = 0;
    return 1;
}

int CBufferedWinFile::Write(const void* buffer, DWORD count, DWORD* written) {
    LockHolder hold(m_lock.get());
    if (!hold.Held()) return 0;
    if (written != nullptr) *written = 0;
    if (!IsOpen()) return 0;
    if (buffer == nullptr || count == 0) return 1;
    // The subtraction cannot wrap, since m_used never exceeds m_capacity, whereas m_used + count
    // could. With capacity 4096 and 4000 bytes used, a write of 200 exceeds the 96 free, so the
    // buffer is flushed and the 200 bytes are copied to its start; a write of 5000 follows the
    // flushed bytes directly to the file.
    if (count > m_capacity - m_used) {
        if (!Flush()) return 0;
        if (count > m_capacity) return CWinFile::Write(buffer, count, written);
    }
    std::memcpy(m_buffer.get() + m_used, buffer, count);
    m_used += count;
    // Counts bytes accepted into the buffer; an error in writing them out shows up only in a later
    // call that flushes.
    if (written != nullptr) *written = count;
    return 1;
}

// Does not flush, so it reads at the descriptor's position, which leaves out bytes still buffered.
int CBufferedWinFile::Read(void* buffer, DWORD count, DWORD* read) { return CWinFile::Read(buffer, count, read); }

int CBufferedWinFile::FlushAndRead(void* buffer, DWORD count, DWORD* read) {
    if (read != nullptr) *read = 0;
    if (!Flush()) return 0;
    return CWinFile::Read(buffer, count, read);
}

int CBufferedWinFile::Seek(LONG distanceLow, LONG distanceHigh, DWORD method) {
    LockHolder hold(m_lock.get());
    if (!hold.Held()) return 0;
    // Buffered bytes belong at the old position and would otherwise be written at the new one.
    if (!Flush()) return 0;
    return CWinFile::Seek(distanceLow, distanceHigh, method);
}

int CBufferedWinFile::Tell(uint64_t* position) {
    LockHolder hold(m_lock.get());
    if (!hold.Held()) return 0;
    if (!Flush()) return 0;
    return CWinFile::Tell(position);
}

int CBufferedWinFile::Close() {
    LockHolder hold(m_lock.get());
    if (!hold.Held()) return kWaitTimeout;
    if (!IsOpen()) return 1;
    bool flushed = Flush() != 0;
    // Saved because closing the descriptor may replace the last error, and the flush failure is
    // the one reported.
    DWORD flushError = flushed ? 0 : GetLastError();
    // Bytes that could not be written are dropped with the handle; the
    // failure tells the caller that the file lacks them.
    if (m_used != 0) {
        // Without this reset the next file opened on this object would receive the old file's
        // bytes.
        std::memset(m_buffer.get(), 0, m_used);
        m_used = 0;
    }
    int closed = CWinFile::Close();
    if (!flushed) {
        SetLastError(flushError);
        return 0;
    }
    return closed == 1 ? 1 : 0;
}

// Closes without reporting errors; a caller that needs to know the script is complete calls Close
// first.
CScriptFile::~CScriptFile() {
    if (m_stream != nullptr) std::fclose(m_stream);
}

int CScriptFile::Open(const char* name) {
    if (m_stream != nullptr) Close();
    std::string path(name != nullptr ? name : "");
    for (char& c : path)
        if (c == '\\') c = '/';
    m_stream = path.empty() ? nullptr : std::fopen(path.c_str(), "wb");
    if (m_stream == nullptr) {
        // fopen is not called for a null or empty name, so errno says nothing about it and ENOENT
        // is used.
        int err = path.empty() ? ENOENT : errno;
        SbxSetLastErrorMsg(CvFormat("Failed to open the output file, %s", std::strerror(err)).c_str());
        return 0;
    }
    return 1;
}

int CScriptFile::Failed(int err) {
    SbxSetLastErrorMsg(CvFormat("Failed to write to the output file, %s", std::strerror(err)).c_str());
    return 0;
}

int CScriptFile::WriteBom() {
    static const unsigned char kBom[2] = {0xFF, 0xFE};
    if (m_stream == nullptr) return Failed(EBADF);
    if (std::fwrite(kBom, 1, sizeof kBom, m_stream) != sizeof kBom) return Failed(errno);
    return 1;
}

int CScriptFile::Write(const char16_t* text, size_t units) {
    if (m_stream == nullptr) return Failed(EBADF);
    if (units == 0) return 1;
    // Little-endian on disk whatever the host order.
    unsigned char chunk[4096];
    size_t at = 0;
    while (at < units) {
        // The chunk holds 2048 units, so 5000 units go out as 2048, 2048 and 904. fwrite counts
        // two-byte items, hence the comparison with n.
        size_t n = std::min(units - at, sizeof chunk / 2);
        for (size_t i = 0; i < n; ++i) {
            chunk[2 * i] = static_cast<unsigned char>(text[at + i] & 0xFF);
            chunk[2 * i + 1] = static_cast<unsigned char>(text[at + i] >> 8);
        }
        if (std::fwrite(chunk, 2, n, m_stream) != n) return Failed(errno);
        at += n;
    }
    return 1;
}

int CScriptFile::Write(const char16_t* text) {
    return Write(text, text != nullptr ? std::char_traits<char16_t>::length(text) : 0);
}

int CScriptFile::WriteLineEnd() { return Write(u"\r\n", 2); }

int CScriptFile::WriteLine(const char16_t* text) { return Write(text) && WriteLineEnd(); }

int CScriptFile::Close() {
    if (m_stream == nullptr) return -1;
    std::FILE* stream = m_stream;
    m_stream = nullptr;
    int flushed = std::fflush(stream);
    // errno is taken after each call because fclose may overwrite it; when both fail, the flush
    // error is reported.
    int flushErr = errno;
    int closed = std::fclose(stream);
    int closeErr = errno;
    if (flushed != 0) return Failed(flushErr);
    if (closed != 0) return Failed(closeErr);
    return 1;
}
