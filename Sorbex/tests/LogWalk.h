// Walks of the virtual log for the reader's tests: every record read in one
// direction, with its LSN and its bytes, up to the end of the log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/SorbexFrame.h"
#include "log/logblock.h"
#include "log/vlog.h"

namespace SorbexTesting {

struct WalkedRecord {
    LSN lsn;
    std::vector<uint8_t> bytes;
};

struct Walked {
    bool ok = true;
    std::string error;  // the last error text of a failed read
    std::vector<WalkedRecord> records;
};

// Reads records forward (or backward) until the end of the log, at most
// `limit`; a failed read ends the walk with ok false.
inline Walked Walk(CVlog& vlog, bool forward, size_t limit = SIZE_MAX) {
    Walked walked;
    while (walked.records.size() < limit) {
        const uint8_t* record = nullptr;
        LSN lsn{};
        const int ok = forward ? vlog.GetNextRecord(&record, &lsn) : vlog.GetPrevRecord(&record, &lsn);
        if (!ok) {
            walked.ok = false;
            walked.error = SbxGetLastErrorMsg();
            break;
        }
        if (record == nullptr) break;
        walked.records.push_back({lsn, std::vector<uint8_t>(record, record + RecordLength(record))});
    }
    return walked;
}

}  // namespace SorbexTesting
