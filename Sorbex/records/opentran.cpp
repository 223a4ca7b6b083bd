// The transactions open at the database's last checkpoint, and browsing
// one transaction at a time: its start, its end, its next or previous
// operation, and the next or previous transaction.
#include <cstring>
#include <string>

#include "ByteIo.h"
#include "records/BrowseSession.h"
#include "CvFormat.h"
#include "log/VlogDatabase.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "records/browse.h"
#include "log/logblock.h"
#include "records/transdesc.h"
#include "log/vlog.h"

namespace {

bool SameXact(const XactId& a, const XactId& b) { return a.low == b.low && a.high == b.high; }

bool IsEnd(uint8_t op) { return op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT; }

// The record that ends its transaction in the browse direction.
bool IsLastInDirection(uint8_t op, int32_t direction) { return direction == 0 ? IsEnd(op) : op == LOP_BEGIN_XACT; }

}  // namespace

// Returns 0 with the error message set when the record is malformed. Both length checks come
// before the loop, so a rejected record adds nothing, and entries go after those already in the
// list, which lets several records build up one list.
int AppendXactCkptEntries(const uint8_t* record, const LSN& lsn, std::vector<OPEN_XACT>* list) {
    const uint32_t length = RecordLength(record);
    // The two bytes of the count must lie inside the record before they are read.
    if (length < kXactCkptCountOffset + 2) {
        SbxSetLastErrorMsg(CvFormat("The checkpoint's transaction list at %s is shorter than its entry count (%u bytes)",
                                    LsnToString(lsn), length)
                               .c_str());
        return 0;
    }
    const uint32_t count = ByteIo::GetU16(record + kXactCkptCountOffset);
    // The entries must lie inside the record; a count beyond them is damage.
    const uint64_t needed = kXactCkptEntriesOffset + static_cast<uint64_t>(count) * kXactCkptEntrySize;
    // A count of 0 is accepted even when the record stops short of where the entries would begin.
    if (count != 0 && needed > length) {
        // The last figure is the number of whole entries that fit, rounded down. Its length test
        // keeps the unsigned subtraction from wrapping when the record ends before the entries
        // start.
        SbxSetLastErrorMsg(CvFormat("The checkpoint's transaction list at %s names %u transactions, but its %u bytes "
                                    "hold %u",
                                    LsnToString(lsn), count, length,
                                    length > kXactCkptEntriesOffset
                                        ? (length - kXactCkptEntriesOffset) / kXactCkptEntrySize
                                        : 0u)
                               .c_str());
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = record + kXactCkptEntriesOffset + i * kXactCkptEntrySize;
        OPEN_XACT open;
        open.xactId.low = ByteIo::GetU32(entry + kXactCkptEntryXactOffset);
        // The id is stored as a 32-bit low part directly followed by a 16-bit high part.
        open.xactId.high = ByteIo::GetU16(entry + kXactCkptEntryXactOffset + 4);
        open.firstLsn = ByteIo::GetLsn<LSN>(entry + kXactCkptEntryFirstLsnOffset);
        open.lastLsn = ByteIo::GetLsn<LSN>(entry + kXactCkptEntryLastLsnOffset);
        list->push_back(open);
    }
    return 1;
}

// Goes from the boot page to the checkpoint's begin record, then gathers the transaction lists up
// to the matching end record. Success leaves the log positioned at the first listed transaction's
// first record, or just past the checkpoint when none was open, so a caller's former position is
// lost.
int CVlog::ListOpenTransactions() {
    m_openTransactions.clear();
    // Asked for before the boot page is read, so that the page can already name the new
    // checkpoint. Without a database the page is used as it stands.
    if (m_database != nullptr) m_database->Checkpoint(GetDatabaseName());
    // The boot page names the last checkpoint. Over log backups alone it
    // bounds nothing, so the log keeps the end it found there.
    const LSN lastBackup = m_lastBackupLsn, lastDbBackup = m_lastDBBackupLsn, end = m_lastCkptLsn;
    if (!ReadBootPage()) {
        // A more exact message already set by the failed read is kept.
        if (SbxGetLastErrorMsg().empty()) SbxSetLastErrorMsg("was not able to read the database boot record");
        return 0;
    }
    // Must be taken before SetBootLsns puts the former values back, which would overwrite it.
    const LSN checkpoint = m_lastCkptLsn;
    if (!m_online) SetBootLsns(lastBackup, lastDbBackup, end);
    if (!SetPosition(checkpoint)) return 0;
    const uint8_t* record = nullptr;
    LSN lsn{};
    if (!GetNextRecord(&record, &lsn)) return 0;
    // A successful read with a null record means the end of the log, not an error; here it is
    // turned into one.
    if (record == nullptr) {
        SbxSetLastErrorMsg("Most recent checkpoint record not found");
        return 0;
    }
    if (RecordOpcode(record) != LOP_BEGIN_CKPT) {
        SbxSetLastErrorMsg("ckpt lsn does not point to LOP_BEGIN_CKPT");
        return 0;
    }
    const LSN begin = lsn;
    // Collected aside and handed over only once the end record is found, so a failure on the way
    // leaves the member list empty rather than partial.
    std::vector<OPEN_XACT> list;
    for (;;) {
        if (!GetNextRecord(&record, &lsn)) return 0;
        if (record == nullptr) {
            SbxSetLastErrorMsg(CvFormat("The log ends before the END_CKPT of the checkpoint at %s", LsnToString(begin))
                                   .c_str());
            return 0;
        }
        const uint8_t op = RecordOpcode(record);
        if (op == LOP_XACT_CKPT) {
            if (!AppendXactCkptEntries(record, lsn, &list)) return 0;
        } else if (op == LOP_END_CKPT && CompareLsn(RecordPrevLsn(record), begin) == 0) {
            // An END_CKPT counts only if its previous LSN is this checkpoint's begin record; one
            // that points elsewhere is read past.
            break;
        }
    }
    m_openTransactions = std::move(list);
    if (!m_openTransactions.empty() && !SetPosition(m_openTransactions.front().firstLsn)) return 0;
    return 1;
}

int CBrowseSession::GetOpenTransCount(int32_t* count) {
    *count = 0;
    // The selection is an index into the list about to be rebuilt, so it is dropped first, even if
    // the listing then fails.
    m_nav.openSelected = -1;
    if (!m_pCurrentVlog->ListOpenTransactions()) return 0;
    *count = static_cast<int32_t>(m_pCurrentVlog->GetOpenTransactions().size());
    return 1;
}

// Takes a zero-based index into the list that GetOpenTransCount filled, and must precede
// GetNextOpenRecord, which reads on from the position set here.
int CBrowseSession::ListOpenTran(int32_t index) {
    const std::vector<OPEN_XACT>& open = m_pCurrentVlog->GetOpenTransactions();
    if (index < 0 || static_cast<size_t>(index) >= open.size()) {
        SbxSetLastErrorMsg("No such transaction number");
        return 0;
    }
    m_nav.openSelected = index;
    if (!SetLogPosition(open[static_cast<size_t>(index)].firstLsn)) return 0;
    m_nav.openDone = 0;
    return 1;
}

// Reads straight from the log, so neither the filter nor the browse direction applies. It resumes
// at the log's current position, hence moving the log between calls changes what comes next. With
// nothing selected it reports eof and returns 1.
int CBrowseSession::GetNextOpenRecord(LOGREC_HDR* out, int* eof) {
    *eof = 0;
    const std::vector<OPEN_XACT>& list = m_pCurrentVlog->GetOpenTransactions();
    if (m_nav.openDone || m_nav.openSelected < 0 || static_cast<size_t>(m_nav.openSelected) >= list.size()) {
        *eof = 1;
        return 1;
    }
    const OPEN_XACT open = list[static_cast<size_t>(m_nav.openSelected)];
    for (;;) {
        const uint8_t* record = nullptr;
        LSN lsn{};
        if (!m_pCurrentVlog->GetNextRecord(&record, &lsn)) return 0;
        // Tested before the end check, so the record at lastLsn is itself returned. With the
        // transaction's records at 100 and 120, another's at 110 and 130, and lastLsn 120, the
        // calls return 100, then 120, then eof on reading 130.
        if (record != nullptr && SameXact(RecordXactId(record), open.xactId)) {
            std::memset(out, 0, sizeof(*out));
            FillLogRecord(lsn, record, out);
            return 1;
        }
        if (record == nullptr || CompareLsn(lsn, open.lastLsn) >= 0) {
            *eof = 1;
            // Later calls report eof without reading until ListOpenTran selects again.
            m_nav.openDone = 1;
            return 1;
        }
    }
}

namespace {

// The end record of the record's transaction, read forward from the record.
int FindEndFrom(CVlog& vlog, const LOGREC_HDR* record, SEARCH_REQUEST* request, int* eof) {
    if (!vlog.SetPosition(record->lsn)) return 0;
    CSearch search;
    search.SetVlog(&vlog);
    // The search is keyed by transaction id; callers take the begin and end LSNs from the same
    // request afterwards.
    request->key = record->xactId;
    return search.FindTransEnd(*request, eof);
}

}  // namespace

int CBrowseSession::SetStartOfTransForward(const LOGREC_HDR* record, int* eof) {
    *eof = 0;
    LSN start = record->beginLsn;
    // Block number 0 marks a record that does not know its begin LSN. The transaction's end is
    // then searched for, as the request carries the begin LSN too; if no end is found, eof is set
    // and the log is not moved to the start.
    if (start.blockNum == 0) {
        SEARCH_REQUEST request;
        if (!FindEndFrom(*m_pCurrentVlog, record, &request, eof)) return 0;
        if (*eof) return 1;
        start = request.beginLsn;
    }
    if (!m_pCurrentVlog->SetPosition(start)) return 0;
    m_currentOpLsn = start;
    return 1;
}

int CBrowseSession::SetEndOfTransForward(const LOGREC_HDR* record, int* eof) {
    *eof = 0;
    SEARCH_REQUEST request;
    if (!FindEndFrom(*m_pCurrentVlog, record, &request, eof)) return 0;
    if (*eof) return 1;
    if (!m_pCurrentVlog->SetPosition(request.endLsn)) return 0;
    m_currentOpLsn = request.endLsn;
    return 1;
}

int CBrowseSession::SetStartOfTrans(const LOGREC_HDR* record, int* eof) {
    if (m_browseDirection == 0) return SetStartOfTransForward(record, eof);
    // Browsing backward, a transaction starts at its end record.
    m_browseDirection = 0;
    // The result is held so that the direction is restored on failure as well.
    const int result = SetEndOfTransForward(record, eof);
    m_browseDirection = 1;
    return result;
}

// Browsing backward, a transaction ends at its begin record, so the forward start is looked up
// instead.
int CBrowseSession::SetEndOfTrans(const LOGREC_HDR* record, int* eof) {
    if (m_browseDirection == 0) return SetEndOfTransForward(record, eof);
    m_browseDirection = 0;
    const int result = SetStartOfTransForward(record, eof);
    m_browseDirection = 1;
    return result;
}

int CBrowseSession::ListTrans(const LOGREC_HDR* record, int* eof) {
    if (!SetStartOfTrans(record, eof)) return 0;
    // Entered only when the start was found; at eof the former mode stays.
    if (!*eof) SetSingleTransMode(1, record->xactId);
    return 1;
}

void CBrowseSession::EndSingleTransMode() { SetSingleTransMode(0, XactId{}); }

// Leaves the log at the found operation, so that the next read returns it. A filter must exist
// even when noFilter is 1.
int CBrowseSession::SetNextOp(const LOGREC_HDR* record, int noFilter, int* eof) {
    *eof = 0;
    if (!RequireFilter()) return 0;
    if (IsLastInDirection(record->opcode, m_browseDirection)) {
        *eof = 1;
        return 1;
    }
    if (!m_pCurrentVlog->SetPosition(record->lsn)) return 0;
    const int32_t keep = m_keepDescriptors;
    // The descriptor flag is raised for the read alone and put back whatever its result, so no
    // return path below has to restore it.
    auto read = [&](LOGREC_HDR* r) {
        m_keepDescriptors = 1;
        const int ok = GetNextLogRecord(r, 1, eof);
        m_keepDescriptors = keep;
        return ok;
    };
    LOGREC_HDR r;
    // The record itself comes first.
    if (!read(&r)) return 0;
    if (*eof) return 1;
    for (;;) {
        if (!read(&r)) return 0;
        if (*eof) return 1;
        // Skipped ahead of the filter test, so other transactions' records do not add to the
        // filter's miss count or move its times.
        if (!SameXact(r.xactId, record->xactId)) continue;
        int filterEof = 0;
        if (noFilter == 1 || m_pFilter->FilterRecord(r, &filterEof)) {
            // The read has already gone past the record, so the log is set back onto it.
            if (!m_pCurrentVlog->SetPosition(r.lsn)) return 0;
            m_currentOpLsn = r.lsn;
            return 1;
        }
        // Checked after the filter, so an end record that passes is still delivered. With only
        // LOP_INSERT_ROWS accepted, a BEGIN, MODIFY_ROW, COMMIT transaction walked from its BEGIN
        // gives eof at the COMMIT.
        if (filterEof || IsLastInDirection(r.opcode, m_browseDirection)) {
            *eof = 1;
            return 1;
        }
    }
}

// Runs SetNextOp with the direction reversed, so on a forward handle the walk stops at BEGIN_XACT.
int CBrowseSession::SetPrevOp(const LOGREC_HDR* record, int noFilter, int* eof) {
    const int32_t direction = m_browseDirection;
    m_browseDirection = direction == 0 ? 1 : 0;
    const int result = SetNextOp(record, noFilter, eof);
    m_browseDirection = direction;
    return result;
}

// Stops at the first record read that belongs to another transaction, which need not be that
// transaction's first.
int CBrowseSession::SkipToNextTrans(const LOGREC_HDR* record, int force, int* eof) {
    *eof = 0;
    if (!m_pCurrentVlog->SetPosition(record->lsn)) return 0;
    for (;;) {
        LOGREC_HDR r;
        if (!GetNextLogRecord(&r, force, eof)) return 0;
        if (*eof) return 1;
        if (SameXact(r.xactId, record->xactId)) continue;
        // In the backward direction another transaction's commit or abort is passed over, and the
        // walk goes on to an earlier record.
        if (m_browseDirection != 0 && IsEnd(r.opcode)) continue;
        return m_pCurrentVlog->SetPosition(r.lsn);
    }
}

// On a forward handle the reversed direction also brings in the backward rule: from a record at
// 30, another transaction's commit at 20 is passed over and its insert at 10 is where the log is
// placed.
int CBrowseSession::SkipToPrevTrans(const LOGREC_HDR* record, int force, int* eof) {
    const int32_t direction = m_browseDirection;
    m_browseDirection = direction == 0 ? 1 : 0;
    const int result = SkipToNextTrans(record, force, eof);
    m_browseDirection = direction;
    return result;
}
