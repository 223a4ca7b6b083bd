/*
 * Takes a row image and one logged change and works out the row before that change or, in
 * CReconstructBlob, after it. The record and row are bound to the object, Dispatch picks the
 * handler by opcode, and the handler builds the result through a pooled scratch buffer. The later
 * methods walk a whole history: SetRowBase must first point the reused CRowRev at the row, then
 * RebuildRowHistory steps back through its revisions to an LSN limit. Record, row and scratch
 * buffer are shared state, so one object handles one call at a time.
 */
#include "history/reconstruct.h"

#include <cstring>
#include <new>
#include <string>

#include "ByteIo.h"
#include "log/LogFormat.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "rows/column.h"
#include "rows/datarow.h"
#include "rows/dbobject.h"

namespace {

// MODIFY_COLUMNS element 0: one entry per range, its row offset first.
constexpr uint32_t kRangeEntrySize = 4;

int Fail(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

// An image longer than the target is cut without an error, and the target's length says what was
// kept: 300 bytes into a capacity of 256 leave 256. The move also allows both images to share a
// buffer.
void CopyImage(RECON_IMAGE* to, const RECON_IMAGE& from) {
    const uint16_t n = from.length <= to->capacity ? from.length : to->capacity;
    if (n != 0) std::memmove(to->bytes, from.bytes, n);
    to->length = n;
}

}  // namespace

CReconstruct::CReconstruct(DB* connection, CDBObject* dictionary, CColDescHash* columns, CVlog* vlog,
                           IFileProxy* proxy, const char* databaseName)
    : m_db(connection), m_dictionary(dictionary), m_columns(columns), m_vlog(vlog), m_proxy(proxy) {
    std::memset(m_databaseName, 0, sizeof m_databaseName);
    // The array is zeroed first and at most its size less one is copied, so a long name is cut but
    // still terminated.
    if (databaseName != nullptr) std::strncpy(m_databaseName, databaseName, sizeof m_databaseName - 1);
}

// Only the row history object and the two pool buffers are owned here; the connection, dictionary,
// columns, log and proxy passed to the constructor must outlive this object and are not freed.
CReconstruct::~CReconstruct() {
    delete m_rowRev;
    if (m_work != nullptr) TheSqlBufPool.freeBuf(m_work);
    if (m_dump != nullptr) TheSqlBufPool.freeBuf(m_dump);
}

// Fetched on first use and kept until the destructor, so its contents last only until the next
// method that writes to it.
int CReconstruct::GetWorkBuffer() {
    if (m_work == nullptr) m_work = static_cast<uint8_t*>(TheSqlBufPool.getBuf());
    return m_work != nullptr;
}

const char* CReconstruct::Dump(const uint8_t* rowBytes, uint32_t rowLength, const uint8_t* recordBytes,
                               uint32_t recordLength) {
    if (m_dump == nullptr) m_dump = static_cast<char*>(TheSqlBufPool.getBuf());
    if (m_dump == nullptr) return "";
    const uint32_t capacity = static_cast<uint32_t>(TheSqlBufPool.GetBufSiz());
    // Each line gets half the buffer: "pN:  0x", two digits a byte, "...\n".
    const uint32_t perLine = (capacity / 2 - 16) / 2;
    static const char kDigits[] = "0123456789abcdef";
    uint32_t at = 0;
    auto line = [&](const char* label, const uint8_t* bytes, uint32_t length) {
        // Labels must be exactly 7 characters long, as "p1:  0x" is; the copy does not look for a
        // terminator.
        std::memcpy(m_dump + at, label, 7);
        at += 7;
        const uint32_t shown = length <= perLine ? length : perLine;
        for (uint32_t i = 0; i < shown; ++i) {
            m_dump[at++] = kDigits[bytes[i] >> 4];
            m_dump[at++] = kDigits[bytes[i] & 15];
        }
        if (shown < length) {
            std::memcpy(m_dump + at, "...", 3);
            at += 3;
        }
        m_dump[at++] = '\n';
    };
    line("p1:  0x", rowBytes, rowLength);
    line("p2:  0x", recordBytes, recordLength);
    m_dump[at] = '\0';
    return m_dump;
}

int CReconstruct::Bind(const uint8_t* raw, uint32_t rawLength, uint8_t* row, uint32_t capacity, uint16_t length) {
    m_raw = raw;
    m_rawLength = rawLength;
    m_rowBuffer = row;
    m_capacity = capacity;
    m_rowLength = length;
    // A record too short to hold the flags counts as not written during a rollback, which selects
    // the stricter comparison with the row's bytes.
    m_flags = rawLength >= kLogRecordFlagsOffset + 2 ? ByteIo::GetU16(raw + kLogRecordFlagsOffset) : 0;
    return 1;
}

int CReconstruct::Dispatch(uint8_t opcode, int rawForm) {
    if (opcode == LOP_MODIFY_ROW) {
        // The two fields read next lie below this offset, so the length is tested before they are
        // touched. For MODIFY_COLUMNS the bounds are left to the element reader.
        if (m_rawLength < kModifyElementLengthsOffset) return Fail(kInvalidElements);
        const uint32_t offset = ByteIo::GetU16(m_raw + kModifyRowOffsetOffset);
        const uint32_t replaced = ByteIo::GetU16(m_raw + kModifyReplacedLengthOffset);
        if (!ApplyModifyRow(offset, replaced)) {
            DiagPrint(5, "CReconstruct::Reconstruct(),ApplyModifyRow() failed\n");
            return 0;
        }
        return 1;
    }
    if (opcode == LOP_MODIFY_COLUMNS) {
        if (!ApplyDeltaDiffs()) {
            DiagPrint(5, "CReconstruct::Reconstruct(),ApplyDeltaDiffs() failed\n");
            return 0;
        }
        return 1;
    }
    DiagPrint(5, "CReconstruct::Reconstruct(), opcode not supported, %d\n", opcode);
    if (rawForm) SbxSetLastErrorMsg("opcode not supported");
    return 0;
}

int CReconstruct::Reconstruct(const LOGREC_HDR& record, uint8_t* row, uint32_t capacity, uint16_t* length) {
    if (*length == 0) {
        DiagPrint(5, "CReconstruct::Reconstruct(), rowlen == 0\n");
        return Fail("CReconstruct::Reconstruct(), rowlen == 0");
    }
    if (record.body == nullptr) return Fail(kInvalidElements);
    // Elements lie on 4-byte boundaries of the record's log block: a copy
    // made elsewhere is brought back to that alignment first.
    const uint8_t* raw = RawRecordOf(record);
    const uintptr_t inBlock = BlockAddressOf(record) & 3u;
    // The handlers pass the pointer's own address to the element reader as the base for alignment,
    // so its low two bits must equal those in the log block. A record at a block address ending in
    // 2 whose copy starts at a multiple of 4 would have its elements looked for 2 bytes off.
    if ((reinterpret_cast<uintptr_t>(raw) & 3u) != inBlock) {
        if (!GetWorkBuffer()) return Fail("TheSqlBufPool.getBuf() returned NULL");
        // The second half of the work buffer holds the aligned copy.
        const uint32_t half = static_cast<uint32_t>(TheSqlBufPool.GetBufSiz()) / 2;
        // The extra 4 leave room for the shift of up to 3 bytes in front of the copy.
        if (static_cast<uint32_t>(record.length) + 4 > half) return Fail(kInvalidElements);
        uint8_t* copy = m_work + half + inBlock;
        std::memcpy(copy, raw, record.length);
        raw = copy;
    }
    Bind(raw, record.length, row, capacity, *length);
    // The handlers work on m_rowLength and change the row only after their last check, so on
    // failure both the caller's row and *length are as they were.
    if (!Dispatch(record.opcode, 0)) return 0;
    *length = static_cast<uint16_t>(m_rowLength);
    return 1;
}

int CReconstruct::ReconstructRaw(const uint8_t* raw, uint32_t rawLength, uint8_t* row, uint32_t capacity,
                                 uint16_t* length) {
    if (*length == 0) {
        DiagPrint(5, "CReconstruct::Reconstruct(), rowlen == 0\n");
        return Fail("CReconstruct::Reconstruct(), rowlen == 0");
    }
    // The opcode and flags come from the raw bytes, so a full header is required. No aligned copy
    // is made here: the pointer must already have the alignment the record had in its log block.
    if (raw == nullptr || rawLength < kLogRecordHeaderSize) return Fail(kInvalidElements);
    Bind(raw, rawLength, row, capacity, *length);
    if (!Dispatch(raw[kLogRecordOpcodeOffset], 1)) return 0;
    *length = static_cast<uint16_t>(m_rowLength);
    return 1;
}

// The record's first two elements: the bytes before and after the change.
static int ModifyRowElements(const uint8_t* raw, uint32_t rawLength, const uint8_t** before, uint16_t* beforeLength,
                             const uint8_t** after, uint16_t* afterLength) {
    CRecordElements elements;
    if (!elements.Init(raw, rawLength, RawRecord::kInsertCountOffset, reinterpret_cast<uintptr_t>(raw))) return 0;
    if (elements.Count() > 3) return Fail("cannot decode this record, nElements > 3");
    *before = *after = nullptr;
    *beforeLength = *afterLength = 0;
    // A missing element stays null with length 0, so a record with one element is a change whose
    // after side is empty. A third element is allowed but not read.
    if (elements.Count() >= 1 && !elements.Next(before, beforeLength)) return 0;
    if (elements.Count() >= 2 && !elements.Next(after, afterLength)) return 0;
    return 1;
}

int CReconstruct::ApplyModifyRow(uint32_t offset, uint32_t /*replacedLength*/) {
    if (!GetWorkBuffer()) {
        DiagPrint(5, "CReconstruct::DecodeModifyRow(),TheBufPool.getBuf() failed\n");
        return Fail("TheSqlBufPool.getBuf() returned NULL");
    }
    const uint8_t *before = nullptr, *after = nullptr;
    uint16_t beforeLength = 0, afterLength = 0;
    if (!ModifyRowElements(m_raw, m_rawLength, &before, &beforeLength, &after, &afterLength)) return 0;
    const bool rolledBack = (m_flags & kRecordFlagRollback) != 0;
    // The after bytes are replaced; in a rollback-time record only as many
    // as the row still has behind the offset.
    uint32_t replaced = afterLength;
    if (offset > m_rowLength) return Fail("CReconstruct::DecodeModifyRow(), updates are missing.");
    // The clamp applies to rollback records only; for the others too few bytes behind the offset
    // are an error below, where the length is tested before memcmp so that the comparison stays
    // inside the row.
    if (rolledBack && replaced > m_rowLength - offset) replaced = m_rowLength - offset;
    if (!rolledBack && (replaced > m_rowLength - offset || std::memcmp(m_rowBuffer + offset, after, replaced) != 0)) {
        const uint32_t shown = m_rowLength - offset < replaced ? m_rowLength - offset : replaced;
        DiagPrint(5, "CReconstruct::DecodeModifyRow(), updates are missing.\n%s\n",
                  Dump(m_rowBuffer + offset, shown, after, afterLength));
        return Fail("CReconstruct::DecodeModifyRow(), updates are missing.");
    }
    // A row of 10 bytes with offset 4, 3 after bytes and 5 before bytes keeps a rest of 10 - 4 - 3
    // = 3 and grows to 4 + 5 + 3 = 12.
    const uint32_t rest = m_rowLength - offset - replaced;
    const uint32_t newLength = offset + beforeLength + rest;
    if (newLength > m_capacity || newLength > kMaxRowImage) return Fail(kInvalidDataRow);
    // The tail is set aside first: before bytes that are longer than the after bytes would
    // overwrite it in the row.
    std::memcpy(m_work, m_rowBuffer + offset + replaced, rest);
    if (beforeLength != 0) std::memcpy(m_rowBuffer + offset, before, beforeLength);
    std::memcpy(m_rowBuffer + offset + beforeLength, m_work, rest);
    m_rowLength = newLength;
    return 1;
}

int CReconstruct::ApplyDeltaDiffs() { return ApplyDiffs(0); }

// One pass over the row with two cursors, in for the current row and out for the result in the
// work buffer. Undoing a 20-byte row with ranges at 6 (4 before, 2 after) and 14 (3 and 3): the
// first copies 6 bytes and writes 4, leaving in 8 and out 10; the second copies 4 and writes 3,
// leaving 15 and 17; the last 5 bytes make 22.
int CReconstruct::ApplyDiffs(int forward) {
    CRecordElements elements;
    if (!elements.Init(m_raw, m_rawLength, RawRecord::kInsertCountOffset, reinterpret_cast<uintptr_t>(m_raw)))
        return 0;
    const uint32_t count = elements.Count();
    // Without the three leading elements there are no ranges, and the row stays as it is with
    // success.
    if (count < 3) return 1;
    if (count % 2 == 0) {
        DiagPrint(5, "CReconstruct::ApplyDiffs(),not an even number of elements\n");
        return Fail("not an even number of elements");
    }
    if (!GetWorkBuffer()) {
        DiagPrint(5, "CReconstruct::ApplyDiffs(),TheSqlBufPool.getBuf() returned NULL\n");
        return Fail("TheSqlBufPool.getBuf() returned NULL");
    }
    const uint8_t *offsets = nullptr, *lengths = nullptr, *unused = nullptr;
    uint16_t offsetsLength = 0, lengthsLength = 0, unusedLength = 0;
    if (!elements.Next(&offsets, &offsetsLength) || !elements.Next(&lengths, &lengthsLength) ||
        !elements.Next(&unused, &unusedLength))
        return 0;
    // Three leading elements, then a before and an after element for each range: 7 elements are 2
    // pairs. They need 8 bytes of offsets and, in a rollback record, 4 bytes of lengths.
    const uint32_t pairs = (count - 3) / 2;
    const bool rolledBack = (m_flags & kRecordFlagRollback) != 0;
    if (offsetsLength < kRangeEntrySize * pairs || (rolledBack && lengthsLength < 2 * pairs))
        return Fail(kInvalidElements);
    const uint32_t workLimit = kMaxRowImage;
    uint32_t in = 0, out = 0;
    for (uint32_t k = 0; k < pairs; ++k) {
        const uint8_t *before = nullptr, *after = nullptr;
        uint16_t beforeLength = 0, afterLength = 0;
        if (!elements.Next(&before, &beforeLength) || !elements.Next(&after, &afterLength)) return 0;
        const uint32_t offset = ByteIo::GetU16(offsets + kRangeEntrySize * k);
        const uint32_t loggedBefore = rolledBack ? ByteIo::GetU16(lengths + 2 * k) : beforeLength;
        // The offsets are those of the row before the change: the output's
        // when undoing, the input's when applying.
        const uint32_t position = forward ? in : out;
        // Ranges must come in ascending order without overlap; otherwise the unsigned gap would
        // wrap round to a huge length.
        if (offset < position) return Fail("CReconstruct::ApplyDiffs(), updates are missing");
        const uint32_t gap = offset - position;
        if (in + gap > m_rowLength || out + gap > workLimit) return Fail("CReconstruct::ApplyDiffs(), updates are missing");
        std::memcpy(m_work + out, m_rowBuffer + in, gap);
        in += gap;
        out += gap;
        const uint8_t* expected = forward ? before : after;
        const uint32_t expectedLength = forward ? loggedBefore : afterLength;
        // In a rollback record the row's bytes are not compared, and the before length comes from
        // the second element instead of from the before element itself.
        if (!rolledBack) {
            if (expectedLength > m_rowLength - in || std::memcmp(m_rowBuffer + in, expected, expectedLength) != 0) {
                const uint32_t shown = m_rowLength - in < expectedLength ? m_rowLength - in : expectedLength;
                DiagPrint(5, "CReconstruct::ApplyDiffs(), updates are missing\n%s\n",
                          Dump(m_rowBuffer + in, shown, expected, expectedLength));
                return Fail("CReconstruct::ApplyDiffs(), updates are missing");
            }
        }
        const uint8_t* written = forward ? after : before;
        const uint32_t writtenLength = forward ? afterLength : (rolledBack ? loggedBefore : beforeLength);
        if (out + writtenLength > workLimit) return Fail(kInvalidDataRow);
        if (writtenLength != 0) std::memcpy(m_work + out, written, writtenLength);
        out += writtenLength;
        in += expectedLength;
    }
    // Only a rollback record can get here with in too large, since the comparison above bounds it
    // for the others. Without the test the rest below would wrap.
    if (in > m_rowLength) {
        DiagPrint(5, "CReconstruct::ApplyDiffs(), updates are missing 2\n Rowlen: %d, offset: %d", m_rowLength, in);
        return Fail("CReconstruct::ApplyDiffs(), updates are missing 2");
    }
    const uint32_t rest = m_rowLength - in;
    if (out + rest > workLimit || out + rest > m_capacity) return Fail(kInvalidDataRow);
    std::memcpy(m_work + out, m_rowBuffer + in, rest);
    out += rest;
    // The row is overwritten only now, after all ranges have passed, so a failure in a later range
    // leaves no half-changed row.
    std::memcpy(m_rowBuffer, m_work, out);
    m_rowLength = out;
    return 1;
}

// The forward counterpart of the row version: before bytes give way to after bytes. Offset 4 in a
// 10-byte image with 3 before and 5 after bytes gives 12.
int CReconstructBlob::ApplyModifyRow(uint32_t offset, uint32_t replacedLength) {
    if (!GetWorkBuffer()) return Fail("TheSqlBufPool.getBuf() returned NULL");
    const uint8_t *before = nullptr, *after = nullptr;
    uint16_t beforeLength = 0, afterLength = 0;
    if (!ModifyRowElements(m_raw, m_rawLength, &before, &beforeLength, &after, &afterLength)) return 0;
    const bool rolledBack = (m_flags & kRecordFlagRollback) != 0;
    const uint32_t replaced = rolledBack ? replacedLength : beforeLength;
    // A row that does not hold the before bytes has the change already.
    if (offset > m_rowLength || replaced > m_rowLength - offset) return 1;
    if (!rolledBack && std::memcmp(m_rowBuffer + offset, before, replaced) != 0) return 1;
    const uint32_t rest = m_rowLength - offset - replaced;
    const uint32_t newLength = offset + afterLength + rest;
    if (newLength > m_capacity || newLength > kMaxRowImage) return Fail(kInvalidDataRow);
    std::memcpy(m_work, m_rowBuffer + offset + replaced, rest);
    if (afterLength != 0) std::memcpy(m_rowBuffer + offset, after, afterLength);
    std::memcpy(m_rowBuffer + offset + afterLength, m_work, rest);
    m_rowLength = newLength;
    return 1;
}

// Here a range whose before bytes do not match is an error, unlike in ApplyModifyRow above, which
// takes a mismatch for a change already made.
int CReconstructBlob::ApplyDeltaDiffs() { return ApplyDiffs(1); }

// The return value and *found answer different questions: 0 means the history could not be set up,
// 1 with *found at 0 means it was set up but no base row was located. Callers have to test both.
int CReconstruct::SetRowBase(const LOGREC_HDR& record, const LSN& lsnLimit, int lookInLog, int* found) {
    *found = 0;
    const uint32_t objectId = ByteIo::GetU32(record.rowLocator + kRowLocatorObjectIdOffset);
    std::u16string tableName;
    char type = 0;
    int known = 0;
    if (m_dictionary != nullptr) m_dictionary->GetFullTableName(objectId, &type, &tableName, &known);
    if (!known) {
        DiagPrint(5, "CReconstruct::SetRowBase(),Table name not found, objid=%u", objectId);
        return Fail("Table name not found");
    }
    if (m_rowRev == nullptr) {
        try {
            m_rowRev = new CRowRev(m_db, m_databaseName, tableName.c_str(), objectId, m_proxy);
        } catch (const std::bad_alloc&) {
            m_rowRev = nullptr;
        }
        if (m_rowRev == nullptr) {
            DiagPrint(5, "CReconstruct::SetRowBase(),m_pRowRev == NULL\n");
            return Fail("CReconstruct::SetRowBase(),m_pRowRev == NULL");
        }
    }
    CColumnDesc* desc = nullptr;
    if (m_columns == nullptr || !m_columns->GetColumnDesc(objectId, &desc) || desc == nullptr) {
        DiagPrint(5, "CReconstruct::SetRowBase(),m_pColDescHash->GetColumnDesc() failed, objid=%u", objectId);
        return 0;
    }
    // The history object is created once and reused, so each call has to move it to the record's
    // table, columns and LSN limit; otherwise it would go on with those of the last row.
    if (!m_rowRev->Reinitialize(nullptr, m_vlog, desc, 1, m_db, m_databaseName, tableName.c_str(), objectId, m_proxy,
                                &lsnLimit)) {
        DiagPrint(5, "CReconstruct::SetRowBase(),m_pRowRev->Reinitialize() failed\n");
        return 0;
    }
    m_rowRev->SetProbeTransactions(m_probes);
    m_rowRev->EnablePseudoDelete(m_pseudoDelete);
    if (m_rowRev->SetBase(record, 1, lookInLog))
        *found = 1;
    else
        DiagPrint(5, "CReconstruct::SetRowBase(), CRowRev::SetBase() returned false");
    return 1;
}

int CReconstruct::ComputeBase(const LOGREC_HDR& record, const LSN& lsnLimit, RECON_IMAGE* data, RECON_IMAGE* base,
                              RECON_IMAGE* previous) {
    int found = 0;
    if (!SetRowBase(record, lsnLimit, 0, &found)) {
        DiagPrint(5, "CReconstruct::ComputeBase(), SetRowBase() failed");
        return 0;
    }
    // A missing base, which SetRowBase reports as success, becomes a failure here, since there is
    // nothing to step back from.
    if (!found) {
        DiagPrint(5, "CReconstruct::ComputeBase(), base not found\n");
        return 0;
    }
    ROWID rowId{};
    std::memcpy(&rowId, record.rowLocator, sizeof rowId);
    if (!RebuildRowHistory(rowId, lsnLimit, data, base, previous)) {
        DiagPrint(5, "CReconstruct::ComputeBase(), RebuildRowHistory() failed\n");
        return 0;
    }
    return 1;
}

int CReconstruct::RebuildRowHistory(const ROWID& /*rowId*/, const LSN& lsnLimit, RECON_IMAGE* data,
                                    RECON_IMAGE* base, RECON_IMAGE* previous) {
    if (m_rowRev == nullptr) return Fail("Base row not found");
    const int ok = UndoColumnUpdate(lsnLimit, data, base, previous);
    // For a heap a changed base is only noted in the diagnostics; the images and the result are
    // returned all the same.
    if (!m_rowRev->IsClustered() && m_rowRev->HasBaseChanged())
        DiagPrint(5, "CReconstruct::RebuildRowHistory(), UNHANDLED STATE,Base Changed");
    return ok;
}

// Fills data with the newest image, then steps back until a revision's readLsn is at or below the
// limit. With limit 50 and revisions at 80, 60 and 40, base ends as the image read at 60 and
// previous as the one read at 40.
int CReconstruct::UndoColumnUpdate(const LSN& lsnLimit, RECON_IMAGE* data, RECON_IMAGE* base,
                                   RECON_IMAGE* previous) {
    data->length = base->length = previous->length = 0;
    ROW_REVISION rev{};
    uint32_t length = 0;
    int end = 0;
    if (!m_rowRev->GetNextRow(&rev, data->bytes, data->capacity, &length, &end)) {
        DiagPrint(5, "CReconstruct::UndoColumnUpdate(), m_pRowRev->GetNextRow()\n");
        return 0;
    }
    if (end) {
        DiagPrint(5, "CReconstruct::UndoColumnUpdate(),Base Row not found");
        return Fail("Base row not found");
    }
    data->length = static_cast<uint16_t>(length);
    CopyImage(base, *data);
    CopyImage(previous, *data);
    // The chain already starts before the limit, so there is nothing to undo and the three images
    // stay equal.
    if (CompareLsn(m_rowRev->GetChainLsn(), lsnLimit) < 0) return 1;
    for (;;) {
        if (!m_rowRev->GetNextRow(&rev, previous->bytes, previous->capacity, &length, &end)) {
            DiagPrint(5, "CReconstruct::UndoColumnUpdate(), GetNextRow() 2 failed\n");
            return 0;
        }
        // Running out of revisions is success: base then holds the oldest image that was read.
        if (end) {
            DiagPrint(5, "CReconstruct::UndoColumnUpdate(), bEof == TRUE\n");
            return 1;
        }
        previous->length = static_cast<uint16_t>(length);
        if (CompareLsn(rev.readLsn, lsnLimit) <= 0) return 1;
        CopyImage(base, *previous);
    }
}
