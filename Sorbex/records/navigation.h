// What a browsing handle keeps for positioning, for the open transaction
// it selected and for its scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/SorbexRecords.h"

struct NAV_STATE {
    LSN tailLsn{};                      // of the last record Sbx_GetTailLogRecord returned
    int64_t openSelected = -1;          // Sbx_ListOpenTran's entry; -1: none
    int32_t openDone = 0;
    int32_t scriptTransaction = 0;      // Sbx_StartScript began a transaction
};

// The tape-format files of a backup directory, each as "DIR/NAME" in name
// order; "." and ".." and other names that begin with '.', and
// directories, are left out. 0 with "Invalid directory name specified." for a directory that
// cannot be read.
int ListBackupFiles(const char* directory, std::vector<std::string>* files);
