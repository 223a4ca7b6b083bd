// The stand-in's own little-endian field access and whole-buffer file
// calls. The stand-in plays another vendor's server and shares no code with
// the system, so it keeps this one copy for all its parts (image builder,
// tape-format writer, engine, server).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace Standin {

inline uint16_t GetU16(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t GetU32(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

inline uint64_t GetU64(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return GetU32(b) | (static_cast<uint64_t>(GetU32(b + 4)) << 32);
}

inline void PutU16(void* p, uint16_t value) {
    auto* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(value);
    b[1] = static_cast<unsigned char>(value >> 8);
}

inline void PutU32(void* p, uint32_t value) {
    auto* b = static_cast<unsigned char*>(p);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void PutU64(void* p, uint64_t value) {
    auto* b = static_cast<unsigned char*>(p);
    PutU32(b, static_cast<uint32_t>(value));
    PutU32(b + 4, static_cast<uint32_t>(value >> 32));
}

// Reads up to `length` bytes at `offset`, stopping only at the end of the
// file; -1 on an error (errno set). Retries on EINTR.
inline ptrdiff_t ReadAt(int fd, void* data, size_t length, uint64_t offset) {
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

// Exactly `length` bytes at `offset`; a short file is a failure (errno 0).
inline bool ReadExactAt(int fd, void* data, size_t length, uint64_t offset) {
    ptrdiff_t got = ReadAt(fd, data, length, offset);
    if (got < 0) return false;
    if (static_cast<size_t>(got) < length) {
        errno = 0;
        return false;
    }
    return true;
}

inline bool WriteAllAt(int fd, const void* data, size_t length, uint64_t offset) {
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

inline bool WriteAll(int fd, const void* data, size_t length) {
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

// Replaces the file at `path` with `text` whole: written to a new file
// beside it (never through a link left there), synced, renamed over it and
// the directory synced, so a reader or a crash sees the old file or the new
// one, never a part. False with `err` naming the file.
inline bool ReplaceFile(const std::string& path, const std::string& text, mode_t mode, std::string& err) {
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    auto fail = [&](const std::string& what) {
        err = what + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    };
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail("cannot create " + temp);
    bool written = WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    int saved = errno;
    bool closed = ::close(fd) == 0;
    if (!written) errno = saved;
    if (!written || !closed) return fail("cannot write " + temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot rename " + temp + " to " + path);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace Standin
