#include "records/transdesc.h"

#include <cstring>

#include "ByteIo.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "log/SqlDateTime.h"
#include "log/logblock.h"
#include "log/vlog.h"


CTdesc EmptyTdesc() {
    CTdesc desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.spid = 0xFFFFFFFF;
    desc.uid = 0xFFFF;
    desc.beginWord = 0xFFFF;
    return desc;
}

void CopyXactName(const uint8_t* name, uint32_t bytes, char16_t out[64]) {
    std::memset(out, 0, 64 * sizeof(char16_t));
    if (bytes + 2 > 64) bytes = kXactNameMaxBytes;
    for (uint32_t i = 0; i + 1 < bytes; i += 2) out[i / 2] = static_cast<char16_t>(ByteIo::GetU16(name + i));
}

void CopyBeginXact(const uint8_t* record, const LSN& lsn, CTdesc* desc) {
    const uint32_t length = RecordLength(record);
    if (length >= kBeginXactWordOffset + 2) {
        desc->uid = ByteIo::GetU16(record + kBeginXactUidOffset);
        desc->beginWord = ByteIo::GetU16(record + kBeginXactWordOffset);
    }
    if (length >= kBeginXactSpidOffset + 4) desc->spid = ByteIo::GetU32(record + kBeginXactSpidOffset);
    uint8_t dateTime[kSqlDateTimeSize];
    if (RecordDateTime(record, kBeginXactTimeOffset, dateTime)) DateTimeToSystemTime(dateTime, &desc->beginTime);
    desc->beginLsn = lsn;
    std::memset(desc->name, 0, sizeof(desc->name));
    if (length >= kBeginXactNameOffset && ByteIo::GetU16(record + kBeginXactNamePresentOffset) != 0) {
        uint32_t bytes = ByteIo::GetU16(record + kBeginXactNameLengthOffset);
        // A name longer than its record is cut at the record's end.
        if (kBeginXactNameOffset + bytes > length) bytes = length - kBeginXactNameOffset;
        CopyXactName(record + kBeginXactNameOffset, bytes, desc->name);
    }
    desc->flags |= kTdescBeginCopied;
}

CTransDesc::~CTransDesc() { Clear(); }

int CTransDesc::Insert(const XactId& id, const CTdesc& desc) {
    const uint64_t key = Key(id);
    void* block = m_spareBlock != nullptr ? m_spareBlock : TheTdescPool.getBuf();
    m_spareBlock = nullptr;
    if (block == nullptr) {
        // No block for a new entry; one held takes the copy all the same.
        if (CTdesc* held = FindInTable(key)) {
            std::memcpy(held, &desc, sizeof(desc));
            return 1;
        }
        SbxSetLastErrorMsg("new CTdesc returned NULL");
        return 0;
    }
    // One search of the table places the entry or finds the id's own.
    bool added = false;
    Slot& slot = m_table.Place(key, [key](const Slot& s) { return s.key == key; }, &added);
    if (!added) {
        std::memcpy(slot.desc, &desc, sizeof(desc));
        m_spareBlock = static_cast<CTdesc*>(block);
        return 1;
    }
    std::memcpy(block, &desc, sizeof(desc));
    slot.key = key;
    slot.desc = static_cast<CTdesc*>(block);
    // The transaction's next records look it up.
    m_lastKey = key;
    m_last = slot.desc;
    m_lastRemoved = false;
    return 1;
}

CTdesc* CTransDesc::FindInTable(uint64_t key) const {
    const Slot* slot = m_table.Find(key, [key](const Slot& s) { return s.key == key; });
    if (slot == nullptr) return nullptr;
    m_lastKey = key;
    m_last = slot->desc;
    return m_last;
}

int CTransDesc::Find(const XactId& id, CTdesc* out) const {
    const CTdesc* desc = FindEntry(Key(id));
    if (desc == nullptr) return 0;
    std::memcpy(out, desc, sizeof(CTdesc));
    return 1;
}

void CTransDesc::Remove(const XactId& id) {
    const uint64_t key = Key(id);
    Slot removed{};
    if (!m_table.Erase(key, [key](const Slot& s) { return s.key == key; }, &removed)) return;
    // The id's next look-up, by the record that ended the transaction,
    // answers that it is gone without the table.
    m_lastKey = key;
    m_last = nullptr;
    m_lastRemoved = true;
    if (m_spareBlock == nullptr) {
        m_spareBlock = removed.desc;
    } else {
        TheTdescPool.freeBuf(removed.desc);
    }
    // The last entry releases an array that grew past twice its first size
    // (many transactions were open at once). A first-size one stays: a
    // walk that meets its transactions one after another would otherwise
    // make and free it for each of them.
    if (m_table.Size() == 0 && m_table.Capacity() > 2 * kInitialSlots) m_table.Clear();
}

void CTransDesc::Clear() {
    m_last = nullptr;
    m_lastRemoved = false;
    if (m_spareBlock != nullptr) TheTdescPool.freeBuf(m_spareBlock);
    m_spareBlock = nullptr;
    m_table.ForEach([](const Slot& slot) { TheTdescPool.freeBuf(slot.desc); });
    m_table.Clear();
}

namespace {

// The time a record carries, as SQL Server's days and ticks (1/300 s):
// commits, aborts and checkpoints at their own offset, BEGIN_XACT at its.
bool RecordLogTime(const uint8_t* record, int64_t* ticks) {
    const uint8_t op = RecordOpcode(record);
    uint32_t offset = 0;
    if (op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT || op == LOP_BEGIN_CKPT || op == LOP_END_CKPT)
        offset = kLogRecordTimeOffset;
    else if (op == LOP_BEGIN_XACT)
        offset = kBeginXactTimeOffset;
    else
        return false;
    uint8_t dateTime[kSqlDateTimeSize];
    if (!RecordDateTime(record, offset, dateTime)) return false;
    const int64_t days = static_cast<int32_t>(ByteIo::GetU32(dateTime + 4));
    *ticks = days * 86400 * 300 + ByteIo::GetU32(dateTime);
    return true;
}

}  // namespace

int CSearch::FindTransStart(SEARCH_REQUEST& request, int* eof) {
    SbxLog(3, "CSearch::FindTransStart() called, tid: %d.%d", request.key.high, request.key.low);
    *eof = 0;
    request.recordsRead = 0;
    // The depth is counted in records and in log time (the span between the
    // newest time met and the one of the record read), never on the clock:
    // the same log gives the same answer on any machine.
    bool timeSeen = false;
    int64_t newest = 0, current = 0;
    bool beyondTime = false;
    for (;;) {
        if (request.recordsRead >= m_depth.records || beyondTime) {
            SbxLog(3, "CSearch::FindTransStart() gave up after %u records, tid: %d.%d", request.recordsRead,
                   request.key.high, request.key.low);
            *eof = 1;
            return 1;
        }
        const uint8_t* record = nullptr;
        LSN lsn{};
        if (!m_vlog->GetPrevRecord(&record, &lsn)) return 0;
        if (record == nullptr) {
            *eof = 1;
            return 1;
        }
        ++request.recordsRead;
        if (RecordLogTime(record, &current)) {
            if (!timeSeen) {
                timeSeen = true;
                newest = current;
            } else if (m_depth.seconds != 0 && newest - current > static_cast<int64_t>(m_depth.seconds) * 300) {
                beyondTime = true;
            }
        }
        if (RecordOpcode(record) != LOP_BEGIN_XACT) continue;
        const XactId id = RecordXactId(record);
        if (id.low != request.key.low || id.high != request.key.high) continue;
        request.record = record;
        request.lsn = lsn;
        SbxLog(3, "CSearch::FindTransStart() returning (%u)", request.recordsRead);
        return 1;
    }
}

int CSearch::FindTransEnd(SEARCH_REQUEST& request, int* eof) {
    SbxLog(3, "CSearch::FindTransEnd() called, %d.%d", request.key.high, request.key.low);
    *eof = 0;
    for (;;) {
        const uint8_t* record = nullptr;
        LSN lsn{};
        if (!m_vlog->GetNextRecord(&record, &lsn)) return 0;
        if (record == nullptr) {
            *eof = 1;
            SbxLog(3, "CSearch::FindTransEnd() returning eof=TRUE, %d.%d", request.key.high, request.key.low);
            return 1;
        }
        const uint8_t op = RecordOpcode(record);
        if (op != LOP_COMMIT_XACT && op != LOP_ABORT_XACT) continue;
        const XactId id = RecordXactId(record);
        if (id.low != request.key.low || id.high != request.key.high) continue;
        request.record = record;
        request.endLsn = lsn;
        request.endKind = op;
        uint8_t dateTime[kSqlDateTimeSize];
        if (RecordDateTime(record, kLogRecordTimeOffset, dateTime)) DateTimeToSystemTime(dateTime, &request.endTime);
        request.beginLsn = RecordLength(record) >= kEndXactBeginLsnOffset + sizeof(LSN)
                               ? ByteIo::GetLsn<LSN>(record + kEndXactBeginLsnOffset)
                               : LSN{};
        if (CompareLsn(request.beginLsn, lsn) >= 0) request.beginLsn = RecordPrevLsn(record);
        SbxLog(3, "CSearch::FindTransEnd() returning,%d.%d", request.key.high, request.key.low);
        return 1;
    }
}
