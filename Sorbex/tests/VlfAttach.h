// The online attach of the reader's tests without a server: an image's
// data and log files held in memory by the test proxy, and the online log
// file's VLFs read as the online attach reads them.
#pragma once

#include <optional>
#include <string>

#include "MemoryFileProxy.h"
#include "log/SorbexFrame.h"
#include "log/vlog.h"

namespace SorbexTesting {

// File 0 the data file, file 1 the log file.
struct ImageFileProxy : MemoryFileProxy {
    ImageFileProxy(const std::string& data, const std::string& log) { m_valid = Load(0, data) && Load(1, log); }
};

// Reads the online log file's VLFs as the online attach does, under the
// file name `name`; `dbBackup`, when given, stands for the boot page's last
// database backup LSN.
inline int AttachOnlineLog(CVlog& vlog, const std::u16string& name, const std::optional<LSN>& dbBackup = std::nullopt,
                           int startAtBackup = 0) {
    vlog.AddOnlineFiles(1, {name});
    if (!vlog.ReadBootPage()) return 0;
    if (dbBackup) vlog.SetBootLsns(vlog.GetLastBackupLsn(), *dbBackup, vlog.GetLastCkptLsn());
    vlog.SetOnlineState(1, 0, startAtBackup);
    if (!vlog.ScanLogFiles(true)) return 0;
    vlog.ComputeLogicalOffsets();
    vlog.FindEndTime();
    if (!vlog.DetermineRange()) return 0;
    vlog.ReadRangeTimes();
    return 1;
}

}  // namespace SorbexTesting
