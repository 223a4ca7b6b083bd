// Browsing: the public log record and the walk over the records of the
// handle's virtual log with the transaction table, the filter and the
// event analyser.
#include "records/browse.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "DB.h"
#include "records/BrowseSession.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "log/SqlDateTime.h"
#include "log/StatusCallback.h"
#include "StringUtil.h"
#include "log/logblock.h"
#include "log/vlog.h"

namespace {

const char* const kLowOpcodeNames[] = {"NULL",          "FORMAT_PAGE",   "INSERT_ROWS",    "DELETE_ROWS",
                                       "MODIFY_ROW",    "MODIFY_HEADER", "MODIFY_COLUMNS", "SET_BITS",
                                       "SET_MASK_BITS", "DELTA_SYSIND",  "SET_FREE_SPACE", "DELETE_SPLIT",
                                       "UNDO_DELETE_SPLIT", "EXPUNGE_ROWS"};

const char* OpcodeName(uint8_t code) {
    if (code < sizeof(kLowOpcodeNames) / sizeof(kLowOpcodeNames[0])) return kLowOpcodeNames[code];
    switch (code) {
        case 16: return "FILE_HDR_MODIF";
        case 128: return "BEGIN_XACT";
        case 129: return "COMMIT_XACT";
        case 130: return "ABORT_XACT";
        case 136: return "MARK_DDL";
        case 150: return "BEGIN_CKPT";
        case 152: return "XACT_CKPT";
        case 153: return "END_CKPT";
        case 154: return "BUF_WRITE";
        case 170: return "SORT_BEGIN";
        case 173: return "CREATE_INDEX";
        default: return nullptr;
    }
}

const char* const kContextNames[] = {"NULL",          "HEAP",           "CLUSTERED",       "INDEX_LEAF",
                                     "INDEX_INTERIOR", "TEXT_MIX",      "TEXT_TREE",       "DISTRIBUTION",
                                     "GAM",           "SGAM",           "IAM",             "PFS",
                                     "IDENTITY_VALUE", "OBJECT_ID",     "NONSYS_SPLIT",    "CLUSTERED_BULK",
                                     "INDEX_LEAF_BULK", "FILE_HEADER",  "SCHEMA_VERSION",  "MARK_AS_GHOST",
                                     "BOOT_PAGE",     "SYSCONFIG_PAGE", "SORT_MIX",        "BOOT_PAGE_CKPT"};

void WriteName(const char* name, uint32_t code, char* out, uint32_t capacity) {
    if (name != nullptr) {
        StrCopy(out, capacity, name);
    } else {
        std::snprintf(out, capacity, "?? unknown (%d)", static_cast<int>(code));
    }
}

// The index name of a row operation while no dictionary names indexes: the
// index id as decimal text, in the calling thread's buffer.
const char16_t* IndexIdText(uint16_t indexId) {
    thread_local char16_t text[8];
    // The text of the id written last stays until another id is asked for:
    // a walk's rows mostly name one index after another of the same id.
    thread_local int32_t written = -1;
    if (written == indexId) return text;
    written = indexId;
    char16_t digits[6];
    int n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + indexId % 10);
        indexId = static_cast<uint16_t>(indexId / 10);
    } while (indexId != 0);
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = 0;
    return text;
}

bool IsTimedRecord(uint8_t op) {
    return op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT || op == LOP_BEGIN_CKPT || op == LOP_END_CKPT;
}

// Inline: the walk copies the header of every record it reads.
inline __attribute__((always_inline)) void CopyHeaderFields(const LSN& lsn, const uint8_t* record, LOGREC_HDR* out) {
    out->opcode = record[kLogRecordOpcodeOffset];
    out->context = record[kLogRecordContextOffset];
    out->lsn = lsn;
    out->prevLsn = RecordPrevLsn(record);
    out->xactId = RecordXactId(record);
    out->flagBits = ByteIo::GetU16(record + kLogRecordFlagsOffset);
    out->length = RecordLength(record);
    out->body = record + kLogRecordHeaderSize;
    out->rowId = record + kLogRecordHeaderSize;
}

// Zeroes the fields of a public record that FillLogRecord does not always
// write, with the padding between them: the rest it writes for every record,
// so the record comes out as a cleared and filled one would, at the cost of
// a third of the clearing.
void ClearUnfilledFields(LOGREC_HDR* out) {
    auto clear = [out](size_t from, size_t to) { std::memset(reinterpret_cast<char*>(out) + from, 0, to - from); };
    clear(0, offsetof(LOGREC_HDR, opcode));
    clear(offsetof(LOGREC_HDR, rowLocator), offsetof(LOGREC_HDR, xactName));
    clear(offsetof(LOGREC_HDR, xactName) + sizeof(out->xactName), offsetof(LOGREC_HDR, position));
    clear(offsetof(LOGREC_HDR, indexCursor), offsetof(LOGREC_HDR, rowId));
    clear(offsetof(LOGREC_HDR, eventText2), sizeof(LOGREC_HDR));
}

// An end of the walk or a failure before the record was filled leaves the
// record cleared, with the index cursor that the read set.
void ClearKeepingCursor(LOGREC_HDR* out) {
    const uint32_t cursor = out->indexCursor;
    std::memset(out, 0, sizeof(*out));
    out->indexCursor = cursor;
}

bool IsZeroXact(const XactId& id) { return id.low == 0 && id.high == 0; }
bool SameXact(const XactId& a, const XactId& b) { return a.low == b.low && a.high == b.high; }

}  // namespace

const char* LsnToString(const LSN& lsn) {
    thread_local char text[32];
    std::snprintf(text, sizeof(text), "%08x:%08x:%04x", lsn.vlfNum, lsn.blockNum, static_cast<unsigned>(lsn.slotNum));
    return text;
}

const char* XactIdToString(const XactId& id) {
    thread_local char text[24];
    std::snprintf(text, sizeof(text), "%04x:%08x", static_cast<unsigned>(id.high), id.low);
    return text;
}

void GetOpcodeName(uint32_t code, char* out, uint32_t capacity) {
    WriteName(OpcodeName(static_cast<uint8_t>(code)), code & 0xFF, out, capacity);
}

void GetContextName(uint32_t code, char* out, uint32_t capacity) {
    const uint8_t c = static_cast<uint8_t>(code);
    WriteName(c < sizeof(kContextNames) / sizeof(kContextNames[0]) ? kContextNames[c] : nullptr, c, out, capacity);
}

bool IsRowOperation(uint8_t op) {
    return op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS || op == LOP_MODIFY_ROW || op == LOP_MODIFY_COLUMNS;
}

bool IsUserRow(uint8_t op, uint8_t context) {
    return IsRowOperation(op) && (context == LCX_HEAP || context == LCX_CLUSTERED || context == LCX_MARK_AS_GHOST);
}

namespace {

// Inline in the walk's step, which fills every record it reads.
inline __attribute__((always_inline)) void FillRecordOpDetails(const uint8_t* record, LOGREC_HDR* out,
                                                               IObjectNames* dictionary) {
    const uint8_t op = record[kLogRecordOpcodeOffset];
    const uint32_t length = RecordLength(record);
    if (IsRowOperation(op) || op == LOP_DELTA_SYSIND) {
        // A record too short for the locator carries none: its object and
        // index stay unknown.
        if (length >= kRowLocatorOffset + kRowLocatorSize) {
            std::memcpy(out->rowLocator, record + kRowLocatorOffset, kRowLocatorSize);
            const uint32_t objectId = ByteIo::GetU32(record + kRowObjectIdOffset);
            const uint16_t indexId = ByteIo::GetU16(record + kRowIndexIdOffset);
            out->objectType = 0;
            out->objectName = nullptr;
            if (dictionary != nullptr) {
                char type = 0;
                if (const char16_t* name = dictionary->ObjectNameOf(objectId, &type)) {
                    out->objectType = static_cast<uint8_t>(type);
                    out->objectName = name;
                }
                out->indexName = dictionary->IndexNameOf(objectId, indexId);
            } else {
                out->indexName = IndexIdText(indexId);
            }
        }
    } else if (op == LOP_BEGIN_XACT) {
        if (length >= kBeginXactExtraWordOffset + 2)
            out->beginXactWord = ByteIo::GetU16(record + kBeginXactExtraWordOffset);
    } else if (IsTimedRecord(op)) {
        uint8_t dateTime[kSqlDateTimeSize];
        if (RecordDateTime(record, kLogRecordTimeOffset, dateTime)) {
            DateTimeToSystemTime(dateTime, &out->endTime);
            out->time = out->endTime;
        }
    } else if (op == LOP_XACT_NAME) {
        if (length >= kXactNameOffset && ByteIo::GetU16(record + kXactNamePresentOffset) != 0) {
            uint32_t bytes = ByteIo::GetU16(record + kXactNameLengthOffset);
            if (kXactNameOffset + bytes > length) bytes = length - kXactNameOffset;
            CopyXactName(record + kXactNameOffset, bytes, out->xactName);
        }
    }
}

}  // namespace

void FillOpDetails(const uint8_t* record, LOGREC_HDR* out, IObjectNames* dictionary) {
    FillRecordOpDetails(record, out, dictionary);
}

void BuildLogRecord(const LSN& lsn, const uint8_t* record, LOGREC_HDR* out, IObjectNames* dictionary) {
    std::memset(out, 0, sizeof(*out));
    CopyHeaderFields(lsn, record, out);
    FillOpDetails(record, out, dictionary);
    if (IsUserRow(out->opcode, out->context)) out->isUserRow = 1;
}

namespace {

void CopyTransactionFields(const CTdesc& desc, LOGREC_HDR* out) {
    out->uid = desc.uid;
    out->beginWord = desc.beginWord;
    out->spid = desc.spid;
    out->time = desc.beginTime;
    out->beginLsn = desc.beginLsn;
    std::memcpy(out->xactName, desc.name, sizeof(out->xactName));
}

}  // namespace

// Inline in the walk's step, which fills every record it reads: the calls
// and their frames cost more than the filling of a record of a known
// transaction.
inline __attribute__((always_inline)) void CBrowseSession::TrackRecordTransaction(const uint8_t* record,
                                                                                  const LSN& lsn, LOGREC_HDR* out) {
    const XactId id = RecordXactId(record);
    if (IsZeroXact(id)) {
        out->uid = out->beginWord = 0;
        out->spid = 0;
        out->time = SYSTEMTIME{};
        out->beginLsn = LSN{};
        std::memset(out->xactName, 0, sizeof(out->xactName));
        return;
    }
    const uint8_t op = RecordOpcode(record);
    const bool end = op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT;
    // The record's fields are copied out before the descriptor can go.
    if (const CTdesc* desc = m_pTransDesc->Lookup(id)) {
        CopyTransactionFields(*desc, out);
        if (!m_keepDescriptors) {
            if (m_browseDirection == 0 ? end : op == LOP_BEGIN_XACT) m_pTransDesc->Remove(id);
        }
        return;
    }
    TrackNewTransaction(record, lsn, out);
}

inline __attribute__((always_inline)) void CBrowseSession::PlaceRecord(const LSN& lsn, LOGREC_HDR* out) {
    out->position = CompareLsn(lsn, m_startMarkLsn) == 0 ? 0 : m_pCurrentVlog->LsnToOffset(lsn);
    out->source = static_cast<uint32_t>(m_pCurrentVlog->ClassifyLsn(lsn));
}

inline __attribute__((always_inline)) void CBrowseSession::FillRecord(const LSN& lsn, const uint8_t* record,
                                                                      LOGREC_HDR* out) {
    CopyHeaderFields(lsn, record, out);
    TrackRecordTransaction(record, lsn, out);
    // The transaction's name stands over the one a name record carries.
    const bool named = out->opcode == LOP_XACT_NAME;
    char16_t name[64];
    if (named) std::memcpy(name, out->xactName, sizeof(name));
    FillRecordOpDetails(record, out, m_pObjectNames);
    if (named) std::memcpy(out->xactName, name, sizeof(name));
    if (IsUserRow(out->opcode, out->context)) out->isUserRow = 1;
}

// ---- The handle's browsing ----------------------------------------------------

CBrowseSession::CBrowseSession() = default;
CBrowseSession::~CBrowseSession() = default;

int CBrowseSession::AttachBrowsing(std::unique_ptr<CVlog> root) {
    DetachBrowsing();
    CVlog* r = root.get();
    auto clone = [&](std::unique_ptr<CVlog>& out) {
        out = std::make_unique<CVlog>(nullptr, r);
        return out->Clone(*r) && out->Rewind();
    };
    if (!clone(m_pContextVlog[0]) || !clone(m_pContextVlog[1]) || !clone(m_pSideVlog) || !clone(m_pVlog3)) {
        for (auto& v : m_pContextVlog) v.reset();
        m_pSideVlog.reset();
        m_pVlog3.reset();
        r->ReleaseBackupProxies();
        return 0;
    }
    m_pRootVlog = std::move(root);
    m_context = 0;
    m_pCurrentVlog = m_pContextVlog[0].get();
    m_pFilter = std::make_unique<CFilter>(m_pDictionary, m_pProfiler.get());
    m_pTransDesc = std::make_unique<CTransDesc>();
    return 1;
}

void CBrowseSession::DetachBrowsing() {
    m_pCurrentVlog = nullptr;
    for (auto& v : m_pContextVlog) v.reset();
    m_pSideVlog.reset();
    m_pVlog3.reset();
    if (m_pRootVlog) m_pRootVlog->ReleaseBackupProxies();
    m_pRootVlog.reset();
    m_pFilter.reset();
    m_pTransDesc.reset();
    m_filterIndex.Clear();
    m_filterIndex.enabled = 0;
    m_pLastEvent = nullptr;
    m_single = SINGLE_TRANS{};
    m_singleTrans[0] = m_singleTrans[1] = SINGLE_TRANS{};
    m_startMarkSet = m_endMarkSet = m_markNext = 0;
    m_startMarkLsn = m_endMarkLsn = m_startTimeLsn = m_endTimeLsn = LSN{};
}

int CBrowseSession::RequireFilter() {
    if (m_pFilter && m_pTransDesc) return 1;
    SbxSetLastErrorMsg(!m_pFilter ? "new CFilter returned NULL.\r\n" : "new CTransDesc() returned NULL");
    return 0;
}

int CBrowseSession::FillLogRecord(const LSN& lsn, const uint8_t* record, LOGREC_HDR* out) {
    PlaceRecord(lsn, out);
    FillRecord(lsn, record, out);
    return 1;
}

// Reads the next record of the walk: through the filter index or the log.
int CBrowseSession::ReadRecord(int* force, LOGREC_HDR* out, const uint8_t** record, LSN* lsn, int* eof) {
    if (m_filterIndex.enabled && !*force) {
        out->indexCursor = static_cast<uint32_t>(m_filterIndex.GetCursor());
        LSN next{};
        const bool more = m_browseDirection == 0 ? m_filterIndex.Next(&next) : m_filterIndex.Prev(&next);
        if (!more) {
            *eof = 1;
            return 1;
        }
        if (!m_pCurrentVlog->SetPosition(next)) return 0;
        if (!m_pCurrentVlog->GetNextRecord(record, lsn)) return 0;
    } else if (m_browseDirection == 0) {
        if (!m_pCurrentVlog->GetNextRecord(record, lsn)) return 0;
    } else {
        if (!m_pCurrentVlog->GetPrevRecord(record, lsn)) return 0;
    }
    if (*record == nullptr) *eof = 1;
    return 1;
}

int CBrowseSession::GetNextLogRecord(LOGREC_HDR* out, int force, int* eof, SYSTEMTIME* beginTime) {
    if (!RequireFilter()) return 0;
    *eof = 0;
    const bool forward = m_browseDirection == 0;
    // The walk's bounds and modes, taken once for the call: nothing the step
    // calls changes them, and the step asks for every record.
    const LSN& timeLimit = forward ? m_endTimeLsn : m_startTimeLsn;
    const bool timeLimited = timeLimit.vlfNum != 0 || timeLimit.blockNum != 0;
    const bool markLimited = forward ? m_endMarkSet != 0 : m_startMarkSet != 0;
    const bool indexed = m_filterIndex.enabled != 0;
    const bool singleMode = m_single.mode != 0;
    for (;;) {
        ClearUnfilledFields(out);
        if (beginTime) std::memset(beginTime, 0, sizeof(*beginTime));
        if (!force && timeLimited && IsPositionPastTimeLimit()) {
            std::memset(out, 0, sizeof(*out));
            *eof = 1;
            return 1;
        }
        const uint8_t* record = nullptr;
        LSN lsn{};
        // A forward walk of the log itself, the common case, reads from the
        // log at once.
        const bool read = forward && (!indexed || force)
                              ? m_pCurrentVlog->GetNextRecord(&record, &lsn)
                              : ReadRecord(&force, out, &record, &lsn, eof);
        if (!read) {
            ClearKeepingCursor(out);
            return 0;
        }
        if (record == nullptr) {
            *eof = 1;
            std::memset(out, 0, sizeof(*out));
            return 1;
        }
        // With force every record passes, without the filter.
        bool unfiltered = force != 0;
        if ((singleMode && CompareLsn(lsn, m_currentOpLsn) == 0) || CompareLsn(lsn, m_skipAnchor) == 0 || indexed) {
            unfiltered = true;
            force = 1;
        }
        if (!force && (timeLimited || markLimited)) {
            // A record past a time limit ends the walk as a mark does, so
            // that nothing beyond the limit is returned or tracked.
            if ((timeLimited && IsPastTimeLimit(lsn)) ||
                (markLimited && (forward ? CompareLsn(lsn, m_endMarkLsn) > 0 : CompareLsn(lsn, m_startMarkLsn) < 0))) {
                ClearKeepingCursor(out);
                *eof = 1;
                return 1;
            }
        }
        const uint8_t op = RecordOpcode(record);
        const XactId xact = RecordXactId(record);
        bool returnedRecords = false;
        if (op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT) {
            if (const CTdesc* desc = m_pTransDesc->Lookup(xact)) {
                returnedRecords = desc->recordCount != 0;
                if (returnedRecords && !m_userDataOnly) {
                    unfiltered = true;
                    force = 1;
                }
                if (beginTime) *beginTime = desc->beginTime;
            }
        }
        // The record's position and source are placed only when it leaves
        // the step filled: neither the filter nor the event analyser reads
        // them, and a filtered walk passes over most records.
        FillRecord(lsn, record, out);
        if (m_scanForDbEvents && m_pDdlEventLog) {
            m_pLastEvent = m_pDdlEventLog->AnalyzeRecord(*m_pSideVlog, record, lsn);
            if (m_pLastEvent) out->dbEventPending = 1;
        }
        bool returned = false;
        if (singleMode) {
            int singleEof = 0;
            if (CheckSingleTrans(record, lsn, &singleEof)) {
                returned = true;
            } else if (singleEof) {
                PlaceRecord(lsn, out);
                *eof = 1;
                return 1;
            } else if (out->dbEventPending) {
                out->eventOnly = 1;
                returned = true;
            }
        } else if (unfiltered) {
            returned = true;
        } else {
            int filterEof = 0;
            if (m_pFilter->FilterRecord(*out, &filterEof)) {
                returned = !((op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT) && m_userDataOnly && !returnedRecords);
            } else if (filterEof) {
                PlaceRecord(lsn, out);
                *eof = 1;
                return 1;
            } else if (out->dbEventPending) {
                out->eventOnly = 1;
                returned = true;
            }
        }
        if (!returned) continue;
        PlaceRecord(lsn, out);
        g_StatusCallback.CountRecord();
        if (!IsZeroXact(xact)) {
            if (CTdesc* desc = m_pTransDesc->Lookup(xact)) {
                ++desc->recordCount;
                if (beginTime) *beginTime = desc->beginTime;
            }
        }
        if (forward) {
            if (!m_startMarkSet && !force && m_markNext) {
                m_startMarkSet = 1;
                m_startMarkLsn = lsn;
                m_startMarkPosition = m_pCurrentVlog->LsnToOffset(lsn);
                out->position = 0;
            }
        } else if (m_endMarkSet && !force && CompareLsn(lsn, m_endMarkLsn) == 0) {
            out->position = 0xFFFFFFFFFFFFFFFEull;
        }
        return 1;
    }
}

// ---- Transactions -------------------------------------------------------------

// Out of line, so that the walk's step, which the records of known
// transactions take, stays small: this runs once for each transaction.
__attribute__((noinline)) void CBrowseSession::TrackNewTransaction(const uint8_t* record, const LSN& lsn,
                                                                   LOGREC_HDR* out) {
    CTdesc added;
    AddTdesc(record, lsn, &added);
    CopyTransactionFields(added, out);
}

int CBrowseSession::AddTdesc(const uint8_t* record, const LSN& lsn, CTdesc* desc) {
    *desc = EmptyTdesc();
    const uint8_t op = RecordOpcode(record);
    const XactId id = RecordXactId(record);
    CVlog& vlog = *m_pCurrentVlog;
    if (op == LOP_BEGIN_XACT) {
        CopyBeginXact(record, lsn, desc);
    } else if (op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT) {
        desc->flags |= kTdescFromEndRecord;
        desc->state = op == LOP_COMMIT_XACT ? kTdescCommitted : kTdescAborted;
        if (RecordLength(record) >= kEndXactBeginLsnOffset + sizeof(LSN))
            desc->beginLsn = ByteIo::GetLsn<LSN>(record + kEndXactBeginLsnOffset);
        const LSN begin = desc->beginLsn;
        if (CompareLsn(begin, vlog.GetStartLogLsn()) < 0) {
            desc->flags |= kTdescNotByBackPointer;
            SbxLog(3,
                   "CSorbex::AddTdesc() - FAILED to find LOP_BEGIN_XACT for tid %d.%d because it is outside of our "
                   "attach range (%x.%x.%x)",
                   id.high, id.low, begin.vlfNum, begin.blockNum, begin.slotNum);
        } else {
            const int saved = vlog.SaveReadContext();
            if (!vlog.SetPosition(begin)) {
                desc->flags |= kTdescNotByBackPointer;
                SbxLog(3, "CSorbex::AddTdesc() - FAILED to find LOP_BEGIN_XACT for tid %d.%d by backpointer (%x.%x.%x)",
                       id.high, id.low, begin.vlfNum, begin.blockNum, begin.slotNum);
            } else {
                const uint8_t* beginRecord = nullptr;
                LSN at{};
                if (vlog.GetNextRecord(&beginRecord, &at)) {
                    if (beginRecord == nullptr) {
                        desc->flags |= kTdescNotByBackPointer;
                        SbxLog(3,
                               "CSorbex::AddTdesc() - FAILED to find LOP_BEGIN_XACT for tid %d.%d by backpointer "
                               "(%x.%x.%x)",
                               id.high, id.low, begin.vlfNum, begin.blockNum, begin.slotNum);
                    } else {
                        const LSN kept = desc->beginLsn;
                        CopyBeginXact(beginRecord, at, desc);
                        desc->beginLsn = kept;
                    }
                }
            }
            if (saved) vlog.RestoreReadContext();
        }
    } else {
        const int saved = vlog.SaveReadContext();
        desc->flags |= kTdescNotByBackPointer;
        desc->state = kTdescUnknown;
        if (vlog.SetPosition(lsn)) {
            CSearch search;
            search.SetVlog(&vlog);
            search.SetDepth(m_transSearchDepth);
            SEARCH_REQUEST request;
            request.key = id;
            int eof = 0;
            if (!search.FindTransStart(request, &eof)) {
                SbxLog(3, "CSorbex::AddTdesc() - FAILED to find LOP_BEGIN_XACT for tid %d.%d by scanning 2", id.high,
                       id.low);
            } else if (eof) {
                SbxLog(3, "CSorbex::AddTdesc() - FAILED to find LOP_BEGIN_XACT for tid %d.%d by scanning", id.high,
                       id.low);
            } else {
                CopyBeginXact(request.record, request.lsn, desc);
            }
        }
        if (saved) vlog.RestoreReadContext();
    }
    SbxLog(3, "CSorbex::AddTdesc() - Adding tdesc for tid %d.%d", id.high, id.low);
    return m_pTransDesc->Insert(id, *desc);
}

int CBrowseSession::IsAbortedTransaction(const LOGREC_HDR* record, LSN* beginLsn, int* aborted) {
    *aborted = 0;
    *beginLsn = LSN{};
    if (!RequireFilter()) return 0;
    if (!IsRowOperation(record->opcode)) {
        SbxSetLastErrorMsg("Only row operations belong to a transaction that can be aborted.");
        return 0;
    }
    CTdesc* desc = m_pTransDesc->Lookup(record->xactId);
    if (desc == nullptr) {
        SbxSetLastErrorMsg(("No descriptor of transaction " + std::string(XactIdToString(record->xactId))).c_str());
        return 0;
    }
    *beginLsn = desc->beginLsn;
    switch (desc->state) {
        case kTdescCommitted:
        case kTdescNoEnd: return 1;
        case kTdescAborted: *aborted = 1; return 1;
        default: break;
    }
    CVlog& vlog = *m_pCurrentVlog;
    if (!vlog.SaveReadContext()) return 0;
    CSearch search;
    search.SetVlog(&vlog);
    SEARCH_REQUEST request;
    request.key = record->xactId;
    int eof = 0;
    if (!vlog.SetPosition(record->lsn) || !search.FindTransEnd(request, &eof)) {
        vlog.RestoreReadContext();
        return 0;
    }
    vlog.RestoreReadContext();
    if (eof) {
        desc->state = kTdescNoEnd;
    } else if (request.endKind == LOP_ABORT_XACT) {
        desc->state = kTdescAborted;
        *aborted = 1;
    } else {
        desc->state = kTdescCommitted;
    }
    return 1;
}

int CBrowseSession::CheckSingleTrans(const uint8_t* record, const LSN& lsn, int* eof) {
    *eof = 0;
    const XactId id = RecordXactId(record);
    if (SameXact(id, m_single.xactId)) {
        const uint8_t op = RecordOpcode(record);
        if (op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT) {
            m_single.endLsn = lsn;
            m_singleTrans[m_context].endLsn = lsn;
        }
        return 1;
    }
    if (!IsNullLsn(m_single.endLsn) && CompareLsn(m_single.endLsn, lsn) < 0) *eof = 1;
    return 0;
}

void CBrowseSession::SetSingleTransMode(int32_t on, const XactId& id) {
    m_single.mode = on;
    m_single.xactId = id;
    m_single.endLsn = LSN{};
    m_singleTrans[m_context] = m_single;
}

// ---- Contexts, events, decoding -------------------------------------------------

int CBrowseSession::SetContext(int32_t context) {
    if (context < 0 || context > 1) {
        SbxSetLastErrorMsg("Invalid context");
        return 0;
    }
    m_singleTrans[m_context] = m_single;
    m_context = context;
    m_single = m_singleTrans[context];
    m_pCurrentVlog = m_pContextVlog[context].get();
    return 1;
}

const char16_t* CBrowseSession::GetErrFileName() const {
    if (m_pCurrentVlog == nullptr || m_pCurrentVlog->GetLastBackupName().empty()) return nullptr;
    return m_pCurrentVlog->GetLastBackupName().c_str();
}

// ---- Filters ------------------------------------------------------------------

int CBrowseSession::ResetFilter() {
    m_pFilter.reset(new (std::nothrow) CFilter(m_pDictionary, m_pProfiler.get()));
    if (!m_pFilter) {
        SbxSetLastErrorMsg("new CFilter returned NULL.\r\n");
        return 0;
    }
    m_pTransDesc.reset(new (std::nothrow) CTransDesc());
    if (!m_pTransDesc) {
        SbxSetLastErrorMsg("new CTransDesc() returned NULL");
        return 0;
    }
    // The handle's copy of the time range goes with the filter's: rewind,
    // positioning, row history and load analysis read it.
    m_rangeStart = m_rangeEnd = SYSTEMTIME{};
    m_startTimeLsn = m_endTimeLsn = LSN{};
    m_markNext = 0;
    m_filterIndex.Clear();
    m_filterIndex.enabled = 0;
    m_filterIndex.Rewind();
    return 1;
}

int32_t CBrowseSession::SetFilterState(int32_t state) {
    const int32_t former = m_filterState;
    m_filterState = state;
    return former;
}

void CBrowseSession::FilterUserData(int32_t flag) {
    m_userDataOnly = flag;
    if (m_pFilter) m_pFilter->SetUserDataOnly(flag);
}

int CBrowseSession::SetTimeRange(const SYSTEMTIME& start, const SYSTEMTIME& end) {
    if (!RequireFilter()) return 0;
    m_rangeStart = start;
    m_rangeEnd = end;
    m_pFilter->SetTimeRange(start, end);
    m_markNext = 1;
    m_startMarkSet = m_endMarkSet = 0;
    m_startTimeLsn = m_endTimeLsn = LSN{};
    // The places of the two times bound browsing (IsPastTimeLimit); the log
    // is left at the end time's.
    if (IsTimeSet(start)) {
        if (!m_pCurrentVlog->SetTimePosition(start)) return 0;
        m_startTimeLsn = m_pCurrentVlog->GetPosition();
    }
    if (IsTimeSet(end)) {
        if (!m_pCurrentVlog->SetTimePosition(end)) return 0;
        m_endTimeLsn = m_pCurrentVlog->GetPosition();
    }
    return 1;
}

int CBrowseSession::IsPositionPastTimeLimit() { return IsPastTimeLimit(m_pCurrentVlog->GetPosition()); }

int CBrowseSession::DisableIndex() {
    m_filterIndex.savedEnabled = m_filterIndex.enabled;
    m_filterIndex.enabled = 0;
    m_filterIndex.Rewind();
    return 1;
}

int CBrowseSession::EnableIndex() {
    m_filterIndex.enabled = m_filterIndex.savedEnabled;
    m_filterIndex.Rewind();
    return 1;
}

// ---- Logins -------------------------------------------------------------------

void CBrowseSession::SetProfiler(std::unique_ptr<CProfiler> profiler) { m_pProfiler = std::move(profiler); }

int CBrowseSession::ReadCaptureState(char* text, uint32_t capacity) {
    if (m_pDb == nullptr) {
        SbxSetLastErrorMsg("A Server connection is needed for this function");
        return 0;
    }
    DB& db = *m_pDb;
    SQLHSTMT h = db.hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLINTEGER state = 0, unused = 0;
    char message[261] = {0};
    SQLLEN indicators[3] = {0, 0, 0};
    const bool ok = db.SQLSuccess(SQLExecDirect(h, SqlText("exec master..xp_TwServer_SetCaptureState"), SQL_NTS), h) &&
                    db.SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &state, 0, &indicators[0]), h) &&
                    db.SQLSuccess(SQLBindCol(h, 2, SQL_C_SLONG, &unused, 0, &indicators[1]), h) &&
                    db.SQLSuccess(SQLBindCol(h, 3, SQL_C_CHAR, message, sizeof(message), &indicators[2]), h) &&
                    db.SQLSuccess(SQLFetch(h), h);
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    if (!ok) {
        db.LogError(__FILE__, __LINE__);
        return 0;
    }
    m_captureState = state;
    if (text != nullptr && capacity != 0) StrCopy(text, capacity, message);
    return 1;
}

int CBrowseSession::GetLogin(const LOGREC_HDR* record, CLogin* out) {
    if (!m_pProfiler) {
        std::memset(out, 0, sizeof(*out));
        SbxSetLastErrorMsg("The login information needs a server connection.");
        return 0;
    }
    return m_pProfiler->GetLogin(record->spid, record->time, out);
}
