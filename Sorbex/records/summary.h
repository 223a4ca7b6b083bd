// The log summary of an attached handle: sizes, the period the log covers,
// the last checkpoint and the last backup dates. The caller of
// Sbx_GetLogSummary receives a byte copy, so the layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/SorbexRecords.h"

#pragma pack(push, 1)
struct LOG_SUMMARY {
    int32_t fileCount;        // source files of the current virtual log
    uint32_t reserved;        // 0
    uint64_t allBytes;        // every VLF, used or not
    uint64_t activeBytes;     // not yet backed up
    uint64_t totalBytes;      // logical size of the readable log
    uint32_t filteredCount;   // records of the enabled filter index, else 0
    int32_t truncLogOnChkpt;  // "trunc. log on chkpt." on
    SYSTEMTIME lastLogBackup;
    SYSTEMTIME lastDbBackup;
    SYSTEMTIME firstTime;
    SYSTEMTIME endTime;
    LSN lastCkptLsn;
    uint8_t unused[22];       // 0
};
#pragma pack(pop)

static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME");
static_assert(offsetof(LOG_SUMMARY, filteredCount) == 32, "summary layout");
static_assert(offsetof(LOG_SUMMARY, lastLogBackup) == 40, "summary layout");
static_assert(offsetof(LOG_SUMMARY, firstTime) == 72, "summary layout");
static_assert(offsetof(LOG_SUMMARY, endTime) == 88, "summary layout");
static_assert(offsetof(LOG_SUMMARY, lastCkptLsn) == 104, "summary layout");
static_assert(sizeof(LOG_SUMMARY) == 136, "summary layout");
