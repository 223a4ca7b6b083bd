/*
 * Loops over the POSIX read and write calls until a whole request is moved, the file ends or an
 * error comes, since one call may move less than asked. ReadAt and ReadExactAt share ReadUpTo and
 * differ in whether a short file counts as success. The vectored calls copy the caller's parts
 * into a PartCursor and advance that copy, so the caller's array is never changed. Calls that take
 * an offset check the range before converting it to off_t.
 */
#include "ByteIo.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace ByteIo {

namespace {

// A copy of the caller's parts that a partial transfer can move along.
class PartCursor {
public:
    bool Init(const struct iovec* parts, int count) {
        // The count check protects the fixed array. m_total is added to and never cleared, so a
        // cursor is initialised once.
        if (count < 0 || count > kMaxParts) return false;
        for (int i = 0; i < count; ++i) {
            m_parts[i] = parts[i];
            m_total += parts[i].iov_len;
        }
        m_count = count;
        // Drops leading empty parts. When all parts are empty the cursor is Done() at once, so no
        // system call is made whose zero result would be taken for the end of the file or a failed
        // write.
        Skip(0);
        return true;
    }
    size_t Total() const { return m_total; }
    bool Done() const { return m_next == m_count; }
    const struct iovec* Next() const { return m_parts + m_next; }
    int Left() const { return m_count - m_next; }
    // Moves past `n` transferred bytes (and past empty parts).
    void Skip(size_t n) {
        // With parts of 4, 0 and 10 bytes and n = 6, the first part uses up 4, the empty one is
        // passed, and the third then starts 2 bytes in with 8 left. Because of >=, a part that is
        // filled exactly is passed too.
        while (m_next < m_count && n >= m_parts[m_next].iov_len) {
            n -= m_parts[m_next].iov_len;
            ++m_next;
        }
        if (m_next < m_count) {
            m_parts[m_next].iov_base = static_cast<unsigned char*>(m_parts[m_next].iov_base) + n;
            m_parts[m_next].iov_len -= n;
        }
    }

private:
    struct iovec m_parts[kMaxParts];
    int m_count = 0;
    int m_next = 0;
    size_t m_total = 0;
};

// Reads at `offset` until `length` bytes are in, the file ends or an error
// comes; `got` counts the bytes read in every case.
bool ReadUpTo(int fd, void* data, size_t length, uint64_t offset, size_t& got) {
    got = 0;
    if (!FitsOffset(offset, length)) {
        errno = EINVAL;
        return false;
    }
    auto* bytes = static_cast<unsigned char*>(data);
    while (got < length) {
        ssize_t n = ::pread(fd, bytes + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The end of the file is still a success here; the caller sees it as got being less than
        // length.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ptrdiff_t ReadAt(int fd, void* data, size_t length, uint64_t offset) {
    size_t got = 0;
    if (!ReadUpTo(fd, data, length, offset, got)) return -1;
    return static_cast<ptrdiff_t>(got);
}

ptrdiff_t ReadAtV(int fd, const struct iovec* parts, int count, uint64_t offset) {
    PartCursor cursor;
    // Init comes first because Total() is known only after it has added up the parts.
    if (!cursor.Init(parts, count) || !FitsOffset(offset, cursor.Total())) {
        errno = EINVAL;
        return -1;
    }
    size_t got = 0;
    while (!cursor.Done()) {
        ssize_t n = ::preadv(fd, cursor.Next(), cursor.Left(), static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        // The file offset and the cursor must advance by the same n, or the next preadv would put
        // bytes in the wrong place.
        got += static_cast<size_t>(n);
        cursor.Skip(static_cast<size_t>(n));
    }
    return static_cast<ptrdiff_t>(got);
}

bool ReadExactAt(int fd, void* data, size_t length, uint64_t offset, size_t* done) {
    size_t got = 0;
    bool ok = ReadUpTo(fd, data, length, offset, got);
    if (done) *done = got;
    if (!ok) return false;
    if (got < length) {
        errno = 0;
        return false;
    }
    return true;
}

bool ReadExact(int fd, void* data, size_t length, size_t* done) {
    auto* bytes = static_cast<unsigned char*>(data);
    size_t got = 0;
    bool ok = true;
    while (got < length) {
        ssize_t n = ::read(fd, bytes + got, length - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) {
            // A stream that ends early sets no errno of its own; zero lets the caller tell it from
            // a failed read.
            errno = 0;
            ok = false;
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (done) *done = got;
    return ok;
}

bool WriteAllAt(int fd, const void* data, size_t length, uint64_t offset) {
    if (!FitsOffset(offset, length)) {
        errno = EINVAL;
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t put = 0;
    while (put < length) {
        ssize_t n = ::pwrite(fd, bytes + put, length - put, static_cast<off_t>(offset + put));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A write that accepts nothing sets no errno. Reporting EIO gives the caller a cause
            // and keeps the loop from repeating without progress.
            errno = EIO;
            return false;
        }
        put += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t put = 0;
    while (put < length) {
        ssize_t n = ::write(fd, bytes + put, length - put);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        put += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAllV(int fd, const struct iovec* parts, int count) {
    PartCursor cursor;
    if (!cursor.Init(parts, count)) {
        errno = EINVAL;
        return false;
    }
    while (!cursor.Done()) {
        ssize_t n = ::writev(fd, cursor.Next(), cursor.Left());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        cursor.Skip(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace ByteIo
