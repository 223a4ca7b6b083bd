// Placing a browsing handle: at the start or the end of the browse range,
// at an LSN, a time, a percentage, a number of passing records away, at
// the tail of a growing online log, and the refreshes of the online log.
#include <string>
#include <vector>

#include "records/BrowseSession.h"
#include "log/VlogDatabase.h"
#include "log/FileProxy.h"
#include "log/SorbexFrame.h"
#include "TimeUtil.h"
#include "log/vlog.h"

namespace {

// The byte step that percent positioning adds or takes off a former
// position, so that a move of a few percent does not land where it was.
constexpr uint64_t kRelativeStep = 512;

}  // namespace

int CBrowseSession::PositionAtEntry(size_t entry) {
    if (entry >= m_filterIndex.Count()) return 0;
    return m_filterIndex.Find(m_filterIndex.At(entry));
}

int CBrowseSession::RewindLog() {
    if (m_browseDirection != 0) {
        m_browseDirection = 0;
        const int result = SetLogAtEnd();
        m_browseDirection = 1;
        return result;
    }
    if (IndexInUse()) {
        m_markNext = 1;
        m_filterIndex.Rewind();
        return 1;
    }
    int ok;
    if (m_filterState == 1 || !IsTimeSet(m_rangeStart)) {
        ok = m_pCurrentVlog->Rewind();
    } else if (m_startMarkSet) {
        ok = m_pCurrentVlog->SetPosition(m_startMarkLsn);
    } else {
        ok = SetLogTimePosition(m_rangeStart);
    }
    if (ok) m_markNext = 1;
    return ok;
}

int CBrowseSession::SetLogAtEnd() {
    int eof = 0;
    if (m_browseDirection != 0) {
        m_browseDirection = 0;
        const int result = RewindLog();
        if (result) SkipRecords(m_pCurrentVlog->GetPosition(), 1, m_filterState, &eof);
        m_browseDirection = 1;
        return result;
    }
    m_markNext = 0;
    if (IndexInUse()) {
        m_filterIndex.SetCursor(static_cast<int64_t>(m_filterIndex.Count()) - 1);
        m_endMarkSet = 1;
        return 1;
    }
    int ok;
    if (m_filterState == 1 || !IsTimeSet(m_rangeEnd)) {
        ok = m_pCurrentVlog->PositionAtEnd();
    } else if (m_endMarkSet) {
        ok = m_pCurrentVlog->SetPosition(m_endMarkLsn);
    } else {
        ok = SetLogTimePosition(m_rangeEnd);
    }
    if (!ok) return 0;
    // The end mark is the first passing record at or before the end. A
    // skip of one record back from the end would step over the log's last
    // record even when it passes, and backward browsing would never return it.
    const LSN end = m_pCurrentVlog->GetPosition();
    const int32_t keep = m_keepDescriptors;
    m_keepDescriptors = 1;
    m_browseDirection = 1;
    LOGREC_HDR last;
    const int read = m_pCurrentVlog->SetPosition(end) && GetNextLogRecord(&last, m_filterState, &eof);
    m_browseDirection = 0;
    m_keepDescriptors = keep;
    if (!read) return 0;
    const LSN mark = eof ? end : last.lsn;
    if (!m_pCurrentVlog->SetPosition(mark)) return 0;
    m_endMarkSet = 1;
    m_endMarkLsn = mark;
    return 1;
}

int CBrowseSession::SetLogPosition(const LSN& lsn) {
    m_markNext = 0;
    if (IndexInUse()) m_filterIndex.Find(lsn);
    return m_pCurrentVlog->SetPosition(lsn);
}

int CBrowseSession::SetLogTimePosition(const SYSTEMTIME& time) {
    m_markNext = 0;
    if (!m_pCurrentVlog->SetTimePosition(time)) return 0;
    if (IndexInUse()) {
        // The first passing record from the new place, read beside the
        // index, is where the index's cursor goes.
        m_filterIndex.enabled = 0;
        LOGREC_HDR record;
        int eof = 0;
        const int read = GetNextLogRecord(&record, 0, &eof);
        m_filterIndex.enabled = 1;
        m_filterIndex.Rewind();
        if (read && !eof) m_filterIndex.Find(record.lsn);
    }
    if (CompareTime(&time, &m_rangeStart) == 0) m_markNext = 1;
    return 1;
}

int CBrowseSession::SkipRecords(const LSN& lsn, int32_t count, int force, int* eof) {
    *eof = 0;
    if (count == 0) return 1;
    if (!SetLogPosition(lsn)) return 0;
    const int32_t direction = m_browseDirection;
    if (count < 0) {
        m_browseDirection = direction == 0 ? 1 : 0;
        count = -count;
    }
    const int32_t keep = m_keepDescriptors;
    m_keepDescriptors = 1;
    auto restore = [&]() {
        m_browseDirection = direction;
        m_skipAnchor = LSN{};
        m_keepDescriptors = keep;
    };
    m_skipAnchor = lsn;
    LSN last{};
    // The record at the anchor first, then `count` passing records.
    for (int32_t n = 0; n <= count; ++n) {
        LOGREC_HDR record;
        const int read = GetNextLogRecord(&record, force, eof);
        m_skipAnchor = LSN{};
        if (!read) {
            restore();
            return 0;
        }
        if (*eof) {
            restore();
            return 1;
        }
        last = record.lsn;
    }
    const int placed = m_pCurrentVlog->SetPosition(last);
    restore();
    return placed;
}

int CBrowseSession::SetLogRelativePos(int32_t percent, int32_t formerPercent, uint64_t formerPosition) {
    if (percent == 0) return RewindLog();
    if (percent == 100) return SetLogAtEnd();
    if (IndexInUse()) {
        const size_t entry = static_cast<size_t>(percent * 0.01 * static_cast<double>(m_filterIndex.Count()));
        return PositionAtEntry(entry);
    }
    const int32_t skip = percent < formerPercent ? -1 : 1;
    int64_t p = percent, q = formerPercent;
    if (m_browseDirection != 0) {
        p = 100 - p;
        q = 100 - q;
    }
    LOG_FIGURES figures;
    m_pCurrentVlog->GetLogFigures(&figures);
    const uint64_t total = figures.totalBytes;
    uint64_t position = static_cast<uint64_t>(p) * total / 100;
    if (m_startMarkSet && position < m_startMarkPosition) position += m_startMarkPosition;
    if (q > 0 && formerPosition > 0) {
        const int64_t moved = (p - q) * static_cast<int64_t>(total) / 100;
        int64_t at = static_cast<int64_t>(formerPosition) + moved;
        at += p >= q ? static_cast<int64_t>(kRelativeStep) : -static_cast<int64_t>(kRelativeStep);
        position = at < 0 ? 0 : static_cast<uint64_t>(at);
    }
    if (!m_pCurrentVlog->PositionAtOffset(position)) return 0;
    const LSN reached = m_pCurrentVlog->GetPosition();
    int eof = 0;
    if (!SkipRecords(reached, skip, m_filterState, &eof)) return 0;
    if (!eof) return 1;
    if (!SkipRecords(reached, -1, m_filterState, &eof)) return 0;
    if (eof) return 1;
    return SkipRecords(m_pCurrentVlog->GetPosition(), -1, 1, &eof);
}

int CBrowseSession::PositionLogAtEnd() {
    if (IVlogDatabase* database = m_pCurrentVlog->GetDatabase()) database->Checkpoint(m_pCurrentVlog->GetDatabaseName());
    if (!m_pCurrentVlog->ReadBootPage()) {
        if (SbxGetLastErrorMsg().empty()) SbxSetLastErrorMsg("was not able to read the database boot record");
        return 0;
    }
    return m_pCurrentVlog->PositionAtEnd();
}

int CBrowseSession::GetTailLogRecord(LOGREC_HDR* out, int force, int* eof) {
    const int32_t endMark = m_endMarkSet, startMark = m_startMarkSet, markNext = m_markNext;
    const LSN startMarkLsn = m_startMarkLsn;
    const int32_t direction = m_browseDirection, indexEnabled = m_filterIndex.enabled;
    m_endMarkSet = 0;
    m_browseDirection = 0;
    m_filterIndex.enabled = 0;
    m_filterIndex.Rewind();
    m_pCurrentVlog->SetSinglePackageMode(1);
    const int read = GetNextLogRecord(out, force, eof);
    m_pCurrentVlog->SetSinglePackageMode(0);
    m_endMarkSet = endMark;
    m_startMarkSet = startMark;
    m_startMarkLsn = startMarkLsn;
    m_markNext = markNext;
    m_browseDirection = direction;
    m_filterIndex.enabled = indexEnabled;
    m_filterIndex.Rewind();
    if (!read) return 0;
    if (!*eof) {
        m_nav.tailLsn = out->lsn;
        return 1;
    }
    // At the end: a VLF that the server began since the log was scanned
    // is read on into by the next call; of several, the first.
    IVlogDatabase* database = m_pCurrentVlog->GetDatabase();
    if (database == nullptr) return 1;
    std::vector<LOGINFO_ROW> rows;
    if (!database->ReadLogInfo(m_pCurrentVlog->GetDatabaseName(), &rows)) return 0;
    const uint32_t lastSeq = m_pCurrentVlog->GetLastVlfSeq();
    const LOGINFO_ROW* next = nullptr;
    for (const LOGINFO_ROW& row : rows)
        if (row.sequence > lastSeq && (next == nullptr || row.sequence < next->sequence)) next = &row;
    if (next == nullptr) return 1;
    return m_pCurrentVlog->AddVlfFromLogInfo(*next);
}

int CBrowseSession::Flush() {
    if (!IsServerConnected()) {
        SbxSetLastErrorMsg("A Server connection is needed for this function");
        return 0;
    }
    if (m_pProfiler) m_pProfiler->FreeLogins();
    m_pFileProxy->FlushCache();
    m_endMarkSet = 0;
    if (!m_pContextVlog[0]->RefreshOnlineLog()) return 0;
    if (!m_pContextVlog[1]->Clone(*m_pContextVlog[0])) return 0;
    if (m_filterIndex.enabled) {
        m_filterIndex.enabled = 0;
        // An empty index has no last entry to continue from: the extension
        // starts at the range start, as filling it would.
        const int placed = m_filterIndex.Count() == 0
                               ? m_pCurrentVlog->Rewind()
                               : m_pCurrentVlog->SetPosition(m_filterIndex.At(m_filterIndex.Count() - 1));
        if (!placed) return 0;
        if (!AppendPassingRecords(true)) return 0;
        m_filterIndex.enabled = 1;
        m_filterIndex.Rewind();
    }
    RefreshSummary(m_databaseName.c_str());
    if (m_filterIndex.enabled) m_summary.filteredCount = static_cast<uint32_t>(m_filterIndex.Count());
    return 1;
}

void CBrowseSession::SkipBackedUpLog(int32_t startAtBackup) {
    if (!IsServerConnected()) return;
    const int former = m_pCurrentVlog->GetStartAtBackupLsn();
    m_pCurrentVlog->ResetStart(startAtBackup);
    if (former != (startAtBackup ? 1 : 0)) RefreshSummary(m_databaseName.c_str());
    for (auto& v : m_pContextVlog)
        if (v) v->ResetStart(startAtBackup);
    if (m_pSideVlog) m_pSideVlog->ResetStart(startAtBackup);
    if (m_pVlog3) m_pVlog3->ResetStart(startAtBackup);
    m_startMarkSet = m_endMarkSet = 0;
}

int CBrowseSession::AppendPassingRecords(bool onlyLater) {
    const int32_t direction = m_browseDirection;
    m_browseDirection = 0;
    int ok = 1;
    for (int eof = 0; ok;) {
        LOGREC_HDR record;
        ok = GetNextLogRecord(&record, 0, &eof);
        if (!ok || eof) break;
        const size_t n = m_filterIndex.Count();
        if (!onlyLater || n == 0 || CompareLsn(record.lsn, m_filterIndex.At(n - 1)) > 0) m_filterIndex.Add(record.lsn);
    }
    m_browseDirection = direction;
    return ok;
}

int CBrowseSession::CreateFilterIndex() {
    if (!RequireFilter()) return 0;
    // Read beside the index while it fills: entries already in it stay.
    m_filterIndex.enabled = 0;
    if (!AppendPassingRecords(false)) return 0;
    m_summary.filteredCount = static_cast<uint32_t>(m_filterIndex.Count());
    m_filterIndex.enabled = 1;
    m_filterIndex.Rewind();
    return 1;
}
