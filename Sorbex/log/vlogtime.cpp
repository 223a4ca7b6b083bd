// Placing the virtual log at a point in time. Only a few kinds of record
// carry a time, so each VLF is bisected by byte offset, finding a log block
// at each probe, and the last stretch is walked timed record by timed record.
#include "log/vlog.h"

#include "TimeUtil.h"

namespace {

// Steps shorter than a sector find the same block again.
constexpr uint64_t kSmallestStep = 512;
// After the bisection: timed records walked, and the records of other
// transactions read before one of them counts as found.
constexpr int kWalkedTimedRecords = 201;
constexpr uint32_t kWalkLimit = 100;

bool Later(const SYSTEMTIME& a, const SYSTEMTIME& b) { return CompareTime(&a, &b) > 0; }

}  // namespace

int CVlog::SetTimePosition(const SYSTEMTIME& time) {
    ClearReadContext();
    if (CompareTime(&time, &m_firstTime) != 0) {
        for (int32_t i = static_cast<int32_t>(m_vlfs.size()) - 1; i >= 0; --i)
            if (FindTimeInVlf(i, time)) return 1;
    }
    // Earlier than every timed record, or exactly the first time.
    Rewind();
    return 1;
}

int CVlog::FindTimeInVlf(int32_t index, const SYSTEMTIME& time) {
    const VLF_ENTRY vlf = m_vlfs[static_cast<size_t>(index)];
    if (vlf.firstLsn.vlfNum == m_startLogLsn.vlfNum) {
        if (!SetPosition(m_startLogLsn)) return 0;
    } else if (IsBeforeStart(vlf.firstLsn) && !IsNullLsn(vlf.firstLsn)) {
        // A VLF wholly before the range start holds no time of the range.
        return 0;
    } else {
        PositionAtVlf(index, 0);
    }
    SYSTEMTIME found{};
    LSN best{};
    if (!GetNextRecordTime(&found, &best, 0)) return 0;
    if (Later(found, time)) return 0;

    uint64_t lo = vlf.firstBlockOffset;
    const uint64_t usable = vlf.size / 256 * 256;
    uint64_t h = usable > lo ? (usable - lo) / 2 : 0;
    uint64_t o = lo + h;
    while (h > kSmallestStep) {
        // The probe reads blocks before the backed-up part too, so that a
        // block there is recognised as lying before the range.
        const int startAtBackup = m_startAtBackupLsn;
        ResetStart(0);
        int noBlock = 0;
        const int aligned = Align(index, o, &noBlock);
        ResetStart(startAtBackup);
        if (!aligned) return 0;
        bool later = false;
        if (!noBlock) {
            const PACKAGE_HDR* block = CurrentPackage();
            if (block != nullptr && IsBeforeStart(block->lsn)) {
                SetPosition(m_startLogLsn);
                return 0;
            }
            SYSTEMTIME probeTime{};
            LSN probeLsn{};
            int end = 0;
            if (!GetNextRecordTime(&probeTime, &probeLsn, 0, &end)) {
                if (!end) return 0;
                // No timed record after the probe: the time lies before it.
                noBlock = 1;
            } else {
                later = Later(probeTime, time);
                if (!later) best = probeLsn;
            }
        }
        h /= 2;
        if (noBlock || later) {
            o = lo + h;
        } else {
            lo = o;
            o = o + h;
        }
    }

    if (!SetPosition(best)) return 0;
    SYSTEMTIME walked = found;
    for (int n = 0; n < kWalkedTimedRecords; ++n) {
        LSN at{};
        if (!GetNextRecordTime(&walked, &at, kWalkLimit)) break;
        if (Later(walked, time)) break;
        best = at;
    }
    return SetPosition(best);
}
