#include "LogInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LogLayout.h"

namespace SqlStandin {
namespace Engine {
namespace {

namespace L = Image::LogLayout;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) { return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

LogInfoFault ReadLogInfo(const std::string& path, std::vector<VlfInfo>& vlfs, std::string& what) {
    vlfs.clear();
    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        what = "cannot open " + path + ": " + std::strerror(errno);
        return LogInfoFault::Unreadable;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < L::kFirstVlfOffset) {
        what = path + " is shorter than its file header page";
        return LogInfoFault::Damaged;
    }
    uint64_t offset = L::kFirstVlfOffset;
    while (offset < size) {
        uint8_t h[L::kVlfHeaderBytes];
        ssize_t n;
        do n = ::pread(file.fd, h, sizeof h, static_cast<off_t>(offset));
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            what = "cannot read " + path + ": " + std::strerror(errno);
            return LogInfoFault::Unreadable;
        }
        const std::string at = path + " at offset " + std::to_string(offset);
        if (static_cast<size_t>(n) < sizeof h) {
            what = "the VLF header is cut short in " + at;
            return LogInfoFault::Damaged;
        }
        if (h[L::kVlfMagic] != L::kVlfMagicByte) {
            what = "no VLF header in " + at;
            return LogInfoFault::Damaged;
        }
        VlfInfo v;
        v.fileSize = Get32(h + L::kVlfSize);
        v.startOffset = Get64(h + L::kVlfFileOffset);
        if (v.startOffset != offset || v.fileSize < L::kVlfMinimumSize || v.fileSize > size - offset) {
            what = "the VLF header's offset or size is wrong in " + at;
            return LogInfoFault::Damaged;
        }
        v.sequence = Get32(h + L::kVlfSequence);
        v.parity = h[L::kVlfParity];
        v.status = Get16(h + L::kVlfStatus) == L::kVlfStatusUsed ? 2 : 0;
        vlfs.push_back(v);
        offset += v.fileSize;
    }
    return LogInfoFault::None;
}

}  // namespace Engine
}  // namespace SqlStandin
