// The audit path of the session handle and its row-history entry points.
//
// The log is read backward from the end of the attached range. Each row
// record is applied to the before-image table before it is handed out, so
// the table holds every touched row as it was just before the record: an
// insert removes the row, a delete stores its image, a modify undoes its
// change on the stored image (the first one met is rolled back from the
// live row to the end of the range).
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "ByteIo.h"
#include "history/AuditSession.h"
#include "CodePage.h"
#include "DB.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "rows/column.h"
#include "rows/dataparser.h"
#include "rows/datarow.h"
#include "rows/modrow.h"
#include "rows/page.h"
#include "history/probes.h"
#include "history/reconstruct.h"
#include "history/rollbacktable.h"
#include "history/rowrev.h"
#include "records/transdesc.h"
#include "log/vlog.h"

namespace {

// Which modify record's key text a key buffer holds.
struct KeyTextSource {
    LSN lsn{};
    const CColumnDesc* desc = nullptr;  // none: the buffer holds no record's key
    bool Holds(const LOGREC_HDR& record, const CColumnDesc* d) const {
        return desc != nullptr && desc == d && CompareLsn(lsn, record.lsn) == 0;
    }
};

}  // namespace

struct CAuditSession::AUDIT_STATE {
    std::unique_ptr<CvRollbackTable> baseTable;  // m_browseBaseTable
    // The three images of a before-image row and the key text, each a
    // TheBufPool buffer.
    uint8_t* dataImage = nullptr;
    uint8_t* baseImage = nullptr;
    uint8_t* previousImage = nullptr;
    char* keyText = nullptr;
    LSN savedLsn{};  // where the backward read started
    std::unique_ptr<CReconstruct> reconstruct;
    // Undoes a record on an image the table holds while no reconstructor
    // was needed; kept for the session, with its work buffer.
    std::unique_ptr<CReconstruct> undo;
    // The modify record and the table descriptor whose key text keyText
    // holds: the record's decoding after its apply takes the same key.
    KeyTextSource keySource;
    CModRow* modRow = nullptr;   // TheModrowPool
    CDataRow* dataRow = nullptr;  // TheDatarowPool
    Mutex lock;                  // the audit lock: the buffers and the table
    CProbeTransactions probes;
    int32_t pseudoDelete = 0;
    CRowRev* rowRev = nullptr;  // the row history, TheRowRevPool

    void FreeBuffers() {
        for (void* b : {static_cast<void*>(dataImage), static_cast<void*>(baseImage),
                        static_cast<void*>(previousImage), static_cast<void*>(keyText)})
            if (b != nullptr) TheBufPool.freeBuf(b);
        dataImage = baseImage = previousImage = nullptr;
        keyText = nullptr;
        keySource.desc = nullptr;
    }
    ~AUDIT_STATE() {
        FreeBuffers();
        delete modRow;
        delete dataRow;
        delete rowRev;
    }
};

void CAuditSession::AuditStateDeleter::operator()(AUDIT_STATE* state) const { delete state; }

namespace {

int Fail(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

uint32_t ObjectIdOf(const LOGREC_HDR& record) { return ByteIo::GetU32(record.rowLocator + kRowLocatorObjectIdOffset); }

ROWID RowIdOf(const LOGREC_HDR& record) {
    ROWID id;
    std::memcpy(&id, record.rowLocator, sizeof id);
    return id;
}

uint32_t BufferBytes() { return static_cast<uint32_t>(TheBufPool.GetBufSiz()); }

// The before-image row over the session's buffers, images empty.
CvRollbackImage ImageOver(uint8_t* data, uint8_t* base, uint8_t* previous) {
    CvRollbackImage image;
    const uint16_t capacity = static_cast<uint16_t>(BufferBytes() > 0xFFFF ? 0xFFFF : BufferBytes());
    image.data = data;
    image.data_cap = capacity;
    image.base = base;
    image.base_cap = capacity;
    image.prev = previous;
    image.prev_cap = capacity;
    return image;
}

// The texts one caller of LookUpBaseRow writes.
struct BaseLookupTexts {
    const char* allocationFailure;  // the last error
    const char* keyFromModFailed;
    const char* rollbackRowClFailed;
    const char* rollbackRowFailed;
    const char* notFoundClust;  // %s: the key text
    const char* notFoundHeap;   // %x.%x.%x: file, page, slot
};
constexpr BaseLookupTexts kDecodeDataTexts = {
    "CSorbex::Audit_DecodeData(), CModRow allocation failure",
    "CSorbex::Audit_DecodeData(), GetKeyFromMod() failed",
    "CSorbex::Audit_DecodeData(), GetRollbackRow_cl() failed",
    "CSorbex::Audit_DecodeData(), GetRollbackRow() failed",
    "CSorbex::Audit_DecodeData(), base not found for clust key %s",
    "CSorbex::Audit_DecodeData(), base not found for heap row %x.%x.%x"};
constexpr BaseLookupTexts kDecodeKeyTexts = {
    "CSorbex::Audit_DecodeKey(),Allocation failure",
    "CSorbex::Audit_DecodeKey(),GetKeyFromMod() failed",
    "CSorbex::Audit_DecodeKey(),GetRollbackRow_cl() failed",
    "CSorbex::Audit_DecodeKey(),GetRollbackRow() failed",
    "CSorbex::Audit_DecodeKey(), base not found for clust key %s",
    "CSorbex::Audit_DecodeKey(), base not found for heap row %x.%x.%x"};

// The before image of a modify record's row from the before-image table,
// under the audit lock: by the record's clustered key (taken into keyText
// through the session's modify decoder, made on first use) or by its heap
// row id. A row the table does not hold clears found and is logged.
int LookUpBaseRow(const LOGREC_HDR& record, uint32_t objectId, const CColumnDesc* desc, CvRollbackTable* table,
                  Mutex& lock, char* keyText, KeyTextSource& keySource, CModRow*& modRow,
                  const BaseLookupTexts& texts, CvRollbackImage* image, int* found) {
    *found = 0;
    {
        MutexHolder hold(lock);
        const CvRollbackKey key = RollbackKeyOf(RowIdOf(record), objectId);
        if (desc->GetKeyColCnt() != 0 && !keySource.Holds(record, desc)) {
            keySource.desc = nullptr;
            keyText[0] = '\0';  // the key text writer ends its text itself
            if (modRow == nullptr) {
                try {
                    modRow = new CModRow(desc);
                } catch (const std::bad_alloc&) {
                    return Fail(texts.allocationFailure);
                }
            }
            if (!GetKeyFromMod(record, keyText, BufferBytes(), desc, modRow)) {
                DiagPrint(5, "%s", texts.keyFromModFailed);
                return 0;
            }
            keySource.lsn = record.lsn;
            keySource.desc = desc;
        }
        if (desc->GetKeyColCnt() != 0) {
            if (!table->GetRollbackRow_cl(keyText, key, image, found)) {
                DiagPrint(5, "%s", texts.rollbackRowClFailed);
                return 0;
            }
        } else if (!table->GetRollbackRow(key, image, found)) {
            DiagPrint(5, "%s", texts.rollbackRowFailed);
            return 0;
        }
    }
    if (!*found) {
        const ROWID id = RowIdOf(record);
        if (desc->GetKeyColCnt() != 0)
            DiagPrint(5, texts.notFoundClust, keyText);
        else
            DiagPrint(5, texts.notFoundHeap, id.file, id.page, id.slot);
    }
    return 1;
}

bool IsRowRecord(uint8_t op) {
    return op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS || op == LOP_MODIFY_ROW || op == LOP_MODIFY_COLUMNS;
}

// The update-pair flag of a DELETE_ROWS or INSERT_ROWS: bit 0 of the u16
// that follows the row offset.
constexpr uint32_t kUpdatePairOffset = 50;

}  // namespace

CAuditSession::AUDIT_STATE& CAuditSession::Audit() {
    if (!m_audit) m_audit.reset(new AUDIT_STATE);
    return *m_audit;
}

CProbeTransactions& CAuditSession::GetProbeTransactions() { return Audit().probes; }
CvRollbackTable* CAuditSession::GetBaseRowTable() { return m_audit ? m_audit->baseTable.get() : nullptr; }
void CAuditSession::SetPseudoDeleteProbe(int32_t on) { Audit().pseudoDelete = on ? 1 : 0; }
int32_t CAuditSession::GetPseudoDeleteProbe() const { return m_audit ? m_audit->pseudoDelete : 0; }
CRowRev* CAuditSession::GetRowRev() { return m_audit ? m_audit->rowRev : nullptr; }

void CAuditSession::ReleaseAuditState() {
    if (!m_audit) return;
    BaseRowCollectionOff();
    delete m_audit->rowRev;
    m_audit->rowRev = nullptr;
    m_audit->reconstruct.reset();
    m_audit->undo.reset();
    delete m_audit->modRow;
    m_audit->modRow = nullptr;
    delete m_audit->dataRow;
    m_audit->dataRow = nullptr;
}

CAuditSession::CAuditSession() = default;
CAuditSession::~CAuditSession() = default;

int CAuditSession::StartAuditAtEnd() {
    m_browseDirection = 1;
    // A backward browse starts at the end of the attached range.
    if (!RewindLog()) return 0;
    Audit().savedLsn = m_pCurrentVlog->GetPosition();
    return BaseRowCollectionOn();
}

int CAuditSession::BaseRowCollectionOn() {
    DiagPrint(3, "CSorbex::BaseRowCollectionOn() called");
    AUDIT_STATE& a = Audit();
    if (a.baseTable) return 1;
    const char* database = m_pCurrentVlog != nullptr ? m_pCurrentVlog->GetDatabaseName().c_str() : "";
    try {
        a.baseTable = std::make_unique<CvRollbackTable>(m_serverName.c_str(), database, m_login.c_str(), "");
    } catch (const std::bad_alloc&) {
        a.baseTable.reset();
    }
    a.dataImage = static_cast<uint8_t*>(TheBufPool.getBuf());
    a.previousImage = static_cast<uint8_t*>(TheBufPool.getBuf());
    a.baseImage = static_cast<uint8_t*>(TheBufPool.getBuf());
    a.keyText = static_cast<char*>(TheBufPool.getBuf());
    if (!a.baseTable || a.dataImage == nullptr || a.previousImage == nullptr || a.baseImage == nullptr ||
        a.keyText == nullptr) {
        a.baseTable.reset();
        a.FreeBuffers();
        DiagPrint(5, "CSorbex::BaseRowCollectionOn(),allocation failure");
        return Fail("CSorbex::BaseRowCollectionOn(),allocation failure");
    }
    return 1;
}

int CAuditSession::BaseRowCollectionOff() {
    DiagPrint(3, "CSorbex::BaseRowCollectionOff() called");
    if (!m_audit) return 1;
    MutexHolder hold(m_audit->lock);
    m_audit->baseTable.reset();
    m_audit->FreeBuffers();
    return 1;
}

bool CAuditSession::IsOwnOrServerTransaction(const LOGREC_HDR& record) const {
    if (record.xactName[0] == 0) return false;
    if (IsServerInternalTransaction(record.spid, record.xactName)) return true;
    return m_audit && m_audit->probes.IsProbe(record.spid, record.xactName);
}

int CAuditSession::Audit_GetNextLogRecord(LOGREC_HDR* out, int force, int* eof, int* status, SYSTEMTIME* beginTime) {
    *status = 1;
    for (;;) {
        if (!GetNextLogRecord(out, force, eof, beginTime)) {
            DiagPrint(5, "CSorbex::Audit_GetNextLogRecord(), GetNextLogRecord() failed");
            return 0;
        }
        if (*eof) return 1;
        if (!IsOwnOrServerTransaction(*out)) break;
    }
    if (m_browseDirection != 1) {
        DiagPrint(5, "CSorbex::Audit_GetNextLogRecord(), WRONG DIRECTION\n");
        return 1;
    }
    if (m_pTransDesc) {
        if (CTdesc* desc = m_pTransDesc->Lookup(out->xactId)) {
            if (desc->state == kTdescAborted) return 1;
            // Once a rollback-time record is met, the transaction's earlier
            // changes and the records that undid them cancel out.
            if (out->flagBits & kRecordFlagRollback) {
                desc->state = kTdescAborted;
                return 1;
            }
        }
    }
    if (ApplyToBaseRowTable(*out))
        *status = 0;
    else
        DiagPrint(5, "CSorbex::Audit_GetNextLogRecord(), ApplyToBaseRowTable() failed, lsn = %08x:%08x:%08x\n",
                  out->lsn.vlfNum, out->lsn.blockNum, out->lsn.slotNum);
    return 1;
}

int CAuditSession::ApplyToBaseRowTable(const LOGREC_HDR& record) {
    if (!m_audit || !m_audit->baseTable) {
        DiagPrint(5, "CSorbex::ApplyToBaseRowTable(), m_browseBaseTable == NULL");
        return 1;
    }
    if (!IsRowRecord(record.opcode)) return 1;
    // Only rows of tables: text pages and index rows have no before-image.
    if (record.context != LCX_HEAP && record.context != LCX_CLUSTERED && record.context != LCX_MARK_AS_GHOST) return 1;
    if (record.opcode == LOP_INSERT_ROWS || record.opcode == LOP_DELETE_ROWS) return InsertDeleteToBaseTable(record);
    return ModifyToBaseTable(record);
}

int CAuditSession::InsertDeleteToBaseTable(const LOGREC_HDR& record) {
    AUDIT_STATE& a = Audit();
    MutexHolder hold(a.lock);
    const uint32_t objectId = ObjectIdOf(record);
    const ROWID rowId = RowIdOf(record);
    uint16_t length = 0;
    const uint8_t* row = GetLogRecordRow(record, &length);
    if (row == nullptr) {
        DiagPrint(5, "CSorbex::InsertDeleteToBaseTable(),pRow == NULL for row %x.%x.%x", rowId.file, rowId.page,
                  rowId.slot);
        return 0;
    }
    // An empty row, or one longer than any row a page holds, is a damaged
    // record; nothing of it is read.
    if (length == 0 || length > kMaxRowImage) return Fail(kDamagedRowLength);
    CColumnDesc* desc = nullptr;
    if (!m_pColDescHash || !m_pColDescHash->GetColumnDesc(objectId, &desc) || desc == nullptr) {
        DiagPrint(5, "CSorbex::InsertDeleteToBaseTable(),GetColumnDesc() returned false for objid %d",
                  static_cast<int32_t>(objectId));
        return 0;
    }
    // Forwarding stubs and index rows are not the table's rows.
    const uint8_t type = GetRowType(row);
    if (type != Row::kPrimary && type != Row::kForwarded && type != Row::kGhostData) return 1;
    a.keySource.desc = nullptr;
    a.keyText[0] = '\0';  // the key text writer ends its text itself
    const bool clustered = desc->GetKeyColCnt() != 0;
    if (clustered) {
        if (a.dataRow == nullptr) {
            try {
                a.dataRow = new CDataRow(desc);
            } catch (const std::bad_alloc&) {
                return Fail("CDataRow allocation failure");
            }
        }
        if (!GetKeyFromRow(a.keyText, BufferBytes(), row, length, desc, a.dataRow)) {
            DiagPrint(5, "GetKeyFromRow() failed");
            return 0;
        }
    }
    const CvRollbackKey key = RollbackKeyOf(rowId, objectId);
    CvRollbackTable& table = *a.baseTable;
    if (record.opcode == LOP_INSERT_ROWS) {
        const int ok = clustered ? table.DeleteRollbackRow_cl(a.keyText, key) : table.DeleteRollbackRow(key);
        if (!ok) {
            DiagPrint(5, clustered ? "CvRollbackTable->DeleteRollbackRow_cl() failed\n"
                                   : "CvRollbackTable->DeleteRollbackRow() failed\n");
            return 0;
        }
        return 1;
    }
    if (length == 0) {
        DiagPrint(5, "CSorbex::InsertDeleteToBaseTable(), rimage.base_len == 0");
        return 0;
    }
    CvRollbackImage image = ImageOver(a.dataImage, a.baseImage, a.previousImage);
    image.type = 'I';
    std::memcpy(a.baseImage, row, length);
    image.base_len = length;
    const int ok = clustered ? table.InsertRollbackRow_cl('I', a.keyText, key, &image, desc)
                             : table.InsertRollbackRow('I', key, &image, desc);
    if (!ok) {
        DiagPrint(5, clustered ? "CvRollbackTable->InsertRollbackRow_cl() failed\n"
                               : "CvRollbackTable->InsertRollbackRow() failed\n");
        return 0;
    }
    return 1;
}

int CAuditSession::ModifyToBaseTable(const LOGREC_HDR& record) {
    AUDIT_STATE& a = Audit();
    MutexHolder hold(a.lock);
    a.keySource.desc = nullptr;
    a.keyText[0] = '\0';  // the key text writer ends its text itself
    const uint32_t objectId = ObjectIdOf(record);
    const ROWID rowId = RowIdOf(record);
    CColumnDesc* desc = nullptr;
    if (!m_pColDescHash || !m_pColDescHash->GetColumnDesc(objectId, &desc) || desc == nullptr) {
        DiagPrint(5, "CSorbex::ModifyToBaseTable(), GetColumnDesc() failed for objid %d", static_cast<int32_t>(objectId));
        return 0;
    }
    const bool clustered = desc->GetKeyColCnt() != 0;
    const CvRollbackKey key = RollbackKeyOf(rowId, objectId);
    CvRollbackTable& table = *a.baseTable;
    CvRollbackImage image = ImageOver(a.dataImage, a.baseImage, a.previousImage);
    int found = 0;
    if (clustered) {
        if (a.modRow == nullptr) {
            try {
                a.modRow = new CModRow(desc);
            } catch (const std::bad_alloc&) {
                DiagPrint(5, "CSorbex::ModifyToBaseTable(), CModRow allocation failure");
                return 0;
            }
        }
        if (!GetKeyFromMod(record, a.keyText, BufferBytes(), desc, a.modRow)) {
            DiagPrint(5, "CSorbex::ModifyToBaseTable(), GetKeyFromMod() failed");
            return 0;
        }
        a.keySource.lsn = record.lsn;
        a.keySource.desc = desc;
        if (!table.GetRollbackRow_cl(a.keyText, key, &image, &found)) {
            DiagPrint(5, "CSorbex::ModifyToBaseTable(), GetRollbackRow_cl() failed");
            return 0;
        }
    } else if (!table.GetRollbackRow(key, &image, &found)) {
        DiagPrint(5, "CSorbex::ModifyToBaseTable(), GetRollbackRow() failed");
        return 0;
    }
    if (!found) {
        // No later record of the range touched the row: its image at the
        // end of the range is the row just after this record.
        if (!a.reconstruct) {
            try {
                a.reconstruct = std::make_unique<CReconstruct>(m_pDb, m_pDictionary, m_pColDescHash.get(),
                                                               m_pVlog3.get(), m_pFileProxy,
                                                               m_pCurrentVlog->GetDatabaseName().c_str());
            } catch (const std::bad_alloc&) {
                DiagPrint(5, "CSorbex::ModifyToBaseTable(), CReconstruct allocation failure");
                return 0;
            }
        }
        a.reconstruct->SetProbeTransactions(&a.probes);
        a.reconstruct->EnablePseudoDelete(a.pseudoDelete);
        RECON_IMAGE data{image.data, image.data_cap, 0}, base{image.base, image.base_cap, 0},
            previous{image.prev, image.prev_cap, 0};
        if (!a.reconstruct->ComputeBase(record, a.savedLsn, &data, &base, &previous)) {
            DiagPrint(5, "CSorbex::ModifyToBaseTable(), m_pReconstruct->ComputeBase() failed");
            return 0;
        }
        image.base_len = base.length;
        image.data_len = image.prev_len = 0;
        image.type = 'I';
    }
    if (!a.reconstruct && !a.undo) {
        try {
            a.undo = std::make_unique<CReconstruct>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        } catch (const std::bad_alloc&) {
            DiagPrint(5, "CSorbex::ModifyToBaseTable(), CReconstruct allocation failure");
            return 0;
        }
    }
    CReconstruct& reconstruct = a.reconstruct ? *a.reconstruct : *a.undo;
    uint16_t length = image.base_len;
    if (!reconstruct.Reconstruct(record, image.base, image.base_cap, &length)) {
        DiagPrint(5, "CSorbex::ModifyToBaseTable(), m_pReconstruct->Reconstruct() failed");
        return 0;
    }
    image.base_len = length;
    if (image.base_len == 0) {
        const uint8_t* raw = RawRecordOf(record);
        DiagPrint(5,
                  "CSorbex::ModifyToBaseTable(), m_rimage.base_len == 0, %x:%x:%x NoBase=%x bClust=%x\nDump Log Record "
                  "Data:\nopcode: %d\nobject: %d\noff: %d,repLen: %d,nElements: %d,len: %d\n",
                  record.lsn.vlfNum, record.lsn.blockNum, record.lsn.slotNum, found ? 0 : 1, clustered ? 1 : 0,
                  record.opcode, static_cast<int32_t>(objectId), ByteIo::GetU16(raw + kModifyRowOffsetOffset),
                  ByteIo::GetU16(raw + kModifyReplacedLengthOffset), ByteIo::GetU16(raw + kModifyElementCountOffset),
                  ByteIo::GetU16(raw + kModifyElementLengthsOffset));
        return 0;
    }
    int ok = 0;
    if (!found) {
        ok = clustered ? table.InsertRollbackRow_cl('I', a.keyText, key, &image, desc)
                       : table.InsertRollbackRow('I', key, &image, desc);
        if (!ok)
            DiagPrint(5, clustered ? "CvRollbackTable->InsertRollbackRow_cl() failed\n"
                                   : "CvRollbackTable->InsertRollbackRow() failed\n");
    } else {
        ok = clustered ? table.ApplyChangeToRow_cl(a.keyText, key, &image) : table.ApplyChangeToRow(key, &image);
        if (!ok)
            DiagPrint(5, clustered ? "CvRollbackTable->ApplyChangeToRow_cl() failed\n"
                                   : "CvRollbackTable->ApplyChangeToRow() failed\n");
    }
    return ok;
}

int CAuditSession::Audit_DecodeData(const LOGREC_HDR& record, int noBaseRows) {
    if (!IsRowRecord(record.opcode)) {
        DiagPrint(5, "CSorbex::Audit_DecodeData(),This operation contains no data");
        return Fail("This operation contains no data");
    }
    const uint32_t objectId = ObjectIdOf(record);
    const bool modify = record.opcode == LOP_MODIFY_ROW || record.opcode == LOP_MODIFY_COLUMNS;
    CvRollbackTable* table = GetBaseRowTable();
    if (!modify || table == nullptr || noBaseRows) return m_decoding.DecodeData(record, 0);
    CDataParser* parser = nullptr;
    if (!m_decoding.SelectDecoder(objectId, &parser)) return 0;
    if (parser == nullptr) {
        uint32_t alias = 0;
        if (m_pDictionary == nullptr || !m_pDictionary->GetObjectAlias(objectId, &alias))
            DiagPrint(3, "CSorbex::Audit_DecodeData(),unknown table object id, probably a temporary table. Objid=%d\n",
                      static_cast<int32_t>(objectId));
        return 1;
    }
    AUDIT_STATE& a = Audit();
    const CColumnDesc* desc = parser->GetDesc();
    int found = 0;
    CvRollbackImage image = ImageOver(a.dataImage, a.baseImage, a.previousImage);
    if (!LookUpBaseRow(record, objectId, desc, table, a.lock, a.keyText, a.keySource, a.modRow,
                       kDecodeDataTexts, &image, &found))
        return 0;
    if (!found) return Fail("Base row not found");
    return parser->DecodeRowData(record, image.base, image.base_len);
}

int CAuditSession::Audit_DecodeData2(const LOGREC_HDR& deleteRecord, const LOGREC_HDR& insertRecord) {
    if (deleteRecord.opcode != LOP_DELETE_ROWS || insertRecord.opcode != LOP_INSERT_ROWS) {
        DiagPrint(3, "CSorbex::Audit_DecodeData(),Invalid opcode for this routine\n");
        return Fail("Invalid opcode for this routine");
    }
    const uint32_t objectId = ObjectIdOf(deleteRecord);
    if (objectId != ObjectIdOf(insertRecord)) {
        DiagPrint(3, "CSorbex::Audit_DecodeData(),Target object mismatch\n");
        return Fail("Target object mismatch");
    }
    CDataParser* parser = nullptr;
    if (!m_decoding.SelectDecoder(objectId, &parser)) {
        DiagPrint(5, "CSorbex::Audit_DecodeData(),Failed to get column description. Objid=%d",
                  static_cast<int32_t>(objectId));
        return 0;
    }
    if (parser == nullptr) {
        uint32_t alias = 0;
        if (m_pDictionary == nullptr || !m_pDictionary->GetObjectAlias(objectId, &alias))
            DiagPrint(3, "CSorbex::Audit_DecodeData(),unknown table object id, probably a temporary table. Objid=%d",
                      static_cast<int32_t>(objectId));
        return 1;
    }
    return parser->DecodeInsDelPair(deleteRecord, insertRecord);
}

int CAuditSession::Audit_DecodeKey(const LOGREC_HDR& record, int noBaseRows) {
    if (record.opcode == LOP_INSERT_ROWS || record.opcode == LOP_DELETE_ROWS) return m_decoding.DecodeData(record, 0);
    if (record.opcode != LOP_MODIFY_ROW && record.opcode != LOP_MODIFY_COLUMNS) {
        DiagPrint(5, "CSorbex::Audit_DecodeKey(),This operation contains no data");
        return Fail("This operation contains no data");
    }
    const uint32_t objectId = ObjectIdOf(record);
    CColumnDesc* desc = nullptr;
    if (!m_pColDescHash || !m_pColDescHash->GetColumnDesc(objectId, &desc) || desc == nullptr) {
        DiagPrint(5, "CSorbex::Audit_DecodeKey(), GetColumnDesc() failed for objid=%d", static_cast<int32_t>(objectId));
        return 0;
    }
    CvRollbackTable* table = GetBaseRowTable();
    if (table == nullptr || noBaseRows) {
        // A clustered table's modify record carries its key; a heap's not.
        if (desc->GetKeyColCnt() != 0) return m_decoding.DecodeData(record, 0);
        DiagPrint(5, "CSorbex::Audit_DecodeKey(),Sorbex is not maintaining a base table");
        return Fail("Sorbex is not maintaining a base table");
    }
    AUDIT_STATE& a = Audit();
    int found = 0;
    CvRollbackImage image = ImageOver(a.dataImage, a.baseImage, a.previousImage);
    if (!LookUpBaseRow(record, objectId, desc, table, a.lock, a.keyText, a.keySource, a.modRow,
                       kDecodeKeyTexts, &image, &found))
        return 0;
    if (!found) return Fail("Failed to find base row");
    CDataParser* parser = nullptr;
    if (!m_decoding.SelectDecoder(objectId, &parser)) return Fail("Failed to get column description\n");
    if (parser == nullptr) {
        DiagPrint(3, "CSorbex::Audit_DecodeKey(),unknown table object id, probably a temporary table\n");
        return 1;
    }
    return parser->DecodeRow(image.base, image.base_len);
}

int CAuditSession::Audit_GetInsDelPartner(const LOGREC_HDR& record, LOGREC_HDR* partner, int* notFound) {
    *notFound = 0;
    std::memset(partner, 0, sizeof *partner);
    const bool insert = record.opcode == LOP_INSERT_ROWS;
    if ((!insert && record.opcode != LOP_DELETE_ROWS) || record.body == nullptr || record.length < 52 ||
        (ByteIo::GetU16(RawRecordOf(record) + kUpdatePairOffset) & 1) == 0) {
        DiagPrint(3, "CSorbex::Audit_GetInsDelPartner(),Invalid opcode for this routine\n");
        return Fail("Invalid opcode for this routine");
    }
    CVlog* vlog = m_pVlog3.get();
    if (vlog == nullptr || !vlog->SetPosition(record.lsn)) return 0;
    const uint32_t objectId = ObjectIdOf(record);
    const uint8_t* raw = nullptr;
    LSN lsn{};
    // The record itself comes first.
    if (!(insert ? vlog->GetPrevRecord(&raw, &lsn) : vlog->GetNextRecord(&raw, &lsn))) return 0;
    for (;;) {
        if (!(insert ? vlog->GetPrevRecord(&raw, &lsn) : vlog->GetNextRecord(&raw, &lsn))) {
            DiagPrint(3, "CSorbex::Audit_GetInsDelPartner(),Log data reading failure\n");
            return Fail("Log data reading failure");
        }
        if (raw == nullptr || (insert && vlog->GetBeforeRange())) {
            *notFound = 1;
            return 1;
        }
        const XactId xact{ByteIo::GetU32(raw + kLogRecordXactOffset), ByteIo::GetU16(raw + kLogRecordXactHighOffset)};
        if (xact.low != record.xactId.low || xact.high != record.xactId.high) continue;
        const uint8_t op = raw[kLogRecordOpcodeOffset];
        if ((insert && op == LOP_BEGIN_XACT) || (!insert && (op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT))) {
            *notFound = 1;
            return 1;
        }
        if (op != (insert ? LOP_DELETE_ROWS : LOP_INSERT_ROWS)) continue;
        if (ByteIo::GetU16(raw + kLogRecordLengthOffset) < 48 || ByteIo::GetU32(raw + kRowObjectIdOffset) != objectId)
            continue;
        return FillLogRecord(lsn, raw, partner);
    }
}

// ---- Row history ------------------------------------------------------------------------

int CAuditSession::ListRowRevs(const char16_t* tableName, int32_t objectId, int32_t flag) {
    if (!IsServerConnected()) return Fail("A Server connection is needed for this function");
    AUDIT_STATE& a = Audit();
    uint32_t id = static_cast<uint32_t>(objectId);
    char type = 0;
    const std::string database = m_pCurrentVlog->GetDatabaseName();
    if (id == 0 && (m_pDictionary == nullptr || tableName == nullptr ||
                    !m_pDictionary->GetObjectIdByName(database.c_str(), tableName, &id, &type)))
        return 0;
    delete a.rowRev;
    a.rowRev = nullptr;
    std::u16string fullName;
    int found = 0;
    if (m_pDictionary != nullptr) m_pDictionary->GetFullTableName(id, &type, &fullName, &found);
    if (!found) return Fail("TableId not found in the hash table");
    if (type != 'U' && type != 'u') return Fail("This operation is not supported for system tables");
    CColumnDesc* desc = nullptr;
    if (!m_pColDescHash || !m_pColDescHash->GetColumnDesc(id, &desc) || desc == nullptr) return 0;
    try {
        a.rowRev = new CRowRev(m_pDb, database.c_str(), fullName.c_str(), id, m_pFileProxy);
    } catch (const std::bad_alloc&) {
        return Fail("new CRowRev returned NULL");
    }
    a.rowRev->SetProbeTransactions(&a.probes);
    a.rowRev->EnablePseudoDelete(a.pseudoDelete);
    a.rowRev->Initialize(&m_rangeStart, m_pVlog3.get(), desc, flag != 0 ? flag : 1);
    return 1;
}

int CAuditSession::ListRowRevs2(const LOGREC_HDR& record) {
    if (!IsServerConnected()) return Fail("A Server connection is needed for this function");
    if (!record.isUserRow) return Fail("No user data available");
    const uint32_t objectId = ObjectIdOf(record);
    if (!ListRowRevs(nullptr, static_cast<int32_t>(objectId), 1)) return 0;
    CRowRev* rev = m_audit->rowRev;
    // The earlier of the range's start and the record's time bounds the walk.
    SYSTEMTIME start = m_rangeStart;
    const bool rangeSet = start.wMonth != 0 && start.wDay != 0;
    auto before = [](const SYSTEMTIME& x, const SYSTEMTIME& y) {
        const uint16_t a[] = {x.wYear, x.wMonth, x.wDay, x.wHour, x.wMinute, x.wSecond, x.wMilliseconds};
        const uint16_t b[] = {y.wYear, y.wMonth, y.wDay, y.wHour, y.wMinute, y.wSecond, y.wMilliseconds};
        for (int i = 0; i < 7; ++i)
            if (a[i] != b[i]) return a[i] < b[i];
        return false;
    };
    if (!rangeSet || before(record.time, start)) start = record.time;
    CColumnDesc* desc = nullptr;
    m_pColDescHash->GetColumnDesc(objectId, &desc);
    rev->Initialize(&start, m_pVlog3.get(), desc, 1);
    if (!rev->SetBase(record, 1, 1)) return 0;
    if (!rev->IsClustered()) {
        // A heap row: the revisions after the record are passed, so the
        // walk starts at the record.
        for (;;) {
            ROW_REVISION r{};
            int end = 0;
            if (!rev->GetNextRevision(&r, &end)) return 0;
            if (end || CompareLsn(r.readLsn, record.lsn) <= 0) break;
        }
        if (rev->FoundRowAgain()) {
            rev->Clear();
            if (!rev->SetBase(record, 1, 1)) return 0;
        } else {
            rev->UseSavedBase();
        }
    }
    return 1;
}

int CAuditSession::SetRowKey(const char16_t* keyText) {
    CRowRev* rev = GetRowRev();
    if (rev == nullptr) return Fail("m_pRowRev == NULL");
    return rev->SetKey(keyText);
}

int CAuditSession::GetNextRevision(LSN* lsn, int32_t* opcode, XactId* xactId, SYSTEMTIME* time, int32_t* eof) {
    *lsn = LSN{};
    *opcode = 0;
    *xactId = XactId{};
    *time = SYSTEMTIME{};
    *eof = 1;
    CRowRev* rev = GetRowRev();
    if (rev == nullptr) return Fail("m_pRowRev == NULL");
    ROW_REVISION r{};
    int end = 0;
    const int ok = rev->GetNextRevision(&r, &end);
    *eof = end;
    *lsn = r.readLsn;
    *opcode = r.opcode;
    *xactId = r.xactId;
    *time = r.endTime;
    return ok;
}

int CAuditSession::GetNextRevData(const char16_t** name, const char** value, int32_t* eof) {
    *name = nullptr;
    *value = nullptr;
    *eof = 1;
    CRowRev* rev = GetRowRev();
    if (rev == nullptr) return Fail("m_pRowRev == NULL");
    int end = 0;
    const int ok = rev->GetNextRevData(name, value, &end);
    *eof = end;
    return ok;
}

int CAuditSession::GetNextTransRevision(LOGREC_HDR* out, int32_t* eof) {
    std::memset(out, 0, sizeof *out);
    *eof = 0;
    CRowRev* rev = GetRowRev();
    if (rev == nullptr) return Fail("m_pRowRev == NULL");
    if (!m_pCurrentVlog->IsContiguous() || !m_pCurrentVlog->IsOnline()) rev->SetTransMode();
    const uint8_t* raw = nullptr;
    LSN lsn{};
    ROW_REVISION r{};
    if (!rev->GetNextTransRevision(&raw, &lsn, &r)) return 0;
    if (raw == nullptr) {
        *eof = 1;
        return 1;
    }
    if (!FillLogRecord(lsn, raw, out)) return 0;
    // The other context's log finds the transaction's end and its time.
    CVlog* other = m_pContextVlog[m_context == 0 ? 1 : 0].get();
    if (other == nullptr || !other->SetPosition(lsn)) return 0;
    SEARCH_REQUEST request;
    request.key = out->xactId;
    CSearch search;
    search.SetVlog(other);
    int end = 0;
    if (!search.FindTransEnd(request, &end)) return 0;
    if (!end && request.endKind != 0) out->time = out->endTime = request.endTime;
    return 1;
}

int AuditGetNextLogRecord(CAuditSession& handle, LOGREC_HDR* out, int force, int* eof, int* status, SYSTEMTIME* beginTime) {
    return handle.Audit_GetNextLogRecord(out, force, eof, status, beginTime);
}
