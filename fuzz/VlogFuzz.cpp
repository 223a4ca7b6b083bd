// The virtual log over one backup file of any content: attached as the
// collection task attaches log backups, then walked forward from its start
// and backward from its end, and positioned at a record of the walk.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "QuietLogger.h"
#include "log/SorbexFrame.h"
#include "log/logblock.h"
#include "log/vlog.h"

namespace {

constexpr const char* kDatabase = "Ledger";
constexpr int kMaxRecords = 20000;

// Reads up to kMaxRecords records; the LSNs of the first and the middle one.
int Walk(CVlog& vlog, bool forward, std::vector<LSN>& seen) {
    int records = 0;
    for (; records < kMaxRecords; ++records) {
        const uint8_t* record = nullptr;
        LSN lsn{};
        if (!(forward ? vlog.GetNextRecord(&record, &lsn) : vlog.GetPrevRecord(&record, &lsn)) || !record) break;
        RecordLength(record);
        if (records == 0 || records == 7) seen.push_back(lsn);
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::InputFile input(data, size);
    const std::string path = input.Path();
    const std::u16string name(path.begin(), path.end());
    const char16_t* names[] = {name.c_str()};
    CVlog vlog;
    if (vlog.AttachBackups(kDatabase, 1, names) == 1) {
        LOG_FIGURES figures;
        vlog.GetLogFigures(&figures);
        std::vector<LSN> seen;
        if (vlog.Rewind()) Walk(vlog, true, seen);
        if (vlog.PositionAtEnd()) Walk(vlog, false, seen);
        for (const LSN& lsn : seen) {
            int beforeRange = 0;
            if (vlog.SetPositionChecked(lsn, &beforeRange)) {
                std::vector<LSN> ignored;
                Walk(vlog, true, ignored);
            }
        }
    }
    vlog.ReleaseBackupProxies();
    return 0;
}
