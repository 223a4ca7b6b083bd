// VLFs that the server lists beyond the virtual log's table: the online
// log grows by whole VLFs, and a reader at the tail reads on into them.
#include "log/vlog.h"

#include "log/SorbexFrame.h"

int CVlog::AddVlfFromLogInfo(const LOGINFO_ROW& row) {
    int32_t file = -1;
    for (size_t i = 0; i < m_files.size(); ++i)
        if (m_files[i].online && m_files[i].fileId == row.fileId) file = static_cast<int32_t>(i);
    if (file < 0) {
        SbxSetLastErrorMsg("Log file not found for specified fileid");
        return 0;
    }
    VLF_ENTRY vlf{};
    vlf.file = file;
    vlf.size = row.size;
    vlf.fileOffset = row.startOffset;
    vlf.firstBlockOffset = kOnlineFirstBlockOffset;
    vlf.logicalOffset = m_vlfs.empty() ? 0 : m_vlfs.back().logicalOffset + m_vlfs.back().size;
    vlf.vlfLsn = vlf.firstLsn = LSN{row.sequence, 0, 0};
    vlf.parity = row.parity;
    m_vlfs.push_back(vlf);
    m_files[static_cast<size_t>(file)].hasVlfs = true;
    m_totalBytes += row.size;
    PositionAtVlf(static_cast<int32_t>(m_vlfs.size()) - 1, 0);
    return 1;
}
