#include "LogInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Bytes.h"
#include "LogLayout.h"

namespace SqlStandin {
namespace Engine {
namespace {

namespace L = Image::LogLayout;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string VlfInfo::CreateLsnText() const {
    if (createSeq == 0) return "0";
    char text[40];
    std::snprintf(text, sizeof text, "%u%010u%05u", createSeq, createBlock, static_cast<unsigned>(createSlot));
    return text;
}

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
        ptrdiff_t n = Standin::ReadAt(file.fd, h, sizeof h, offset);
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
        v.fileSize = Standin::GetU32(h + L::kVlfSize);
        v.startOffset = Standin::GetU64(h + L::kVlfFileOffset);
        if (v.startOffset != offset || v.fileSize < L::kVlfMinimumSize || v.fileSize > size - offset) {
            what = "the VLF header's offset or size is wrong in " + at;
            return LogInfoFault::Damaged;
        }
        v.sequence = Standin::GetU32(h + L::kVlfSequence);
        v.parity = h[L::kVlfParity];
        v.status = Standin::GetU16(h + L::kVlfStatus) == L::kVlfStatusUsed ? 2 : 0;
        v.createSeq = Standin::GetU32(h + L::kVlfCreateLsn + L::kLsnSequence);
        v.createBlock = Standin::GetU32(h + L::kVlfCreateLsn + L::kLsnBlock);
        v.createSlot = Standin::GetU16(h + L::kVlfCreateLsn + L::kLsnSlot);
        vlfs.push_back(v);
        offset += v.fileSize;
    }
    return LogInfoFault::None;
}

}  // namespace Engine
}  // namespace SqlStandin
