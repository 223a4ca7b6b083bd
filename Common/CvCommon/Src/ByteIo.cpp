#include "ByteIo.h"

#include <unistd.h>

#include <cerrno>

namespace ByteIo {

ptrdiff_t ReadAt(int fd, void* data, size_t length, uint64_t offset) {
    if (!FitsOffset(offset, length)) {
        errno = EINVAL;
        return -1;
    }
    auto* bytes = static_cast<unsigned char*>(data);
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, bytes + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ptrdiff_t>(got);
}

bool ReadExactAt(int fd, void* data, size_t length, uint64_t offset, size_t* done) {
    if (done) *done = 0;
    ptrdiff_t got = ReadAt(fd, data, length, offset);
    if (got < 0) return false;
    if (done) *done = static_cast<size_t>(got);
    if (static_cast<size_t>(got) < length) {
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

}  // namespace ByteIo
