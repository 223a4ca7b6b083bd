// DBCC LOGINFO: the VLFs of a log file, read from their headers in file
// order (the layout the image builder writes, LogLayout.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace SqlStandin {
namespace Engine {

struct VlfInfo {
    uint64_t fileSize = 0;     // bytes of the VLF, its header area included
    uint64_t startOffset = 0;  // of the VLF in its file
    uint32_t sequence = 0;     // 0 for a VLF never used
    int32_t status = 0;        // 2 in use, 0 not
    uint8_t parity = 0;        // 0 for a VLF never used, else 0x40 or 0x80
    // The log's end when the VLF was added to a log already begun; zero
    // for one made with the file. As DBCC LOGINFO's CreateLSN prints it:
    // the sequence number, the block in 10 digits, the slot in 5.
    uint32_t createSeq = 0, createBlock = 0;
    uint16_t createSlot = 0;
    std::string CreateLsnText() const;
};

enum class LogInfoFault {
    None,
    Unreadable,  // the file cannot be opened or read
    Damaged,     // a VLF header is not one (magic, size or offset wrong)
};

// Reads the VLF headers of the log file at `path`. On failure `what` says
// what went wrong, for the server's own log.
LogInfoFault ReadLogInfo(const std::string& path, std::vector<VlfInfo>& vlfs, std::string& what);

}  // namespace Engine
}  // namespace SqlStandin
