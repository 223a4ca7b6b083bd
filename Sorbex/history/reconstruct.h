// Whole rows from modify records, which carry only the changed bytes.
// CReconstruct undoes one MODIFY_ROW or MODIFY_COLUMNS record on a row
// image (the row before the record), and computes a row's image as of an
// LSN from the live table and the log (ComputeBase). CReconstructBlob
// applies the record forward instead (the row after it), for redo scripts.
#pragma once

#include <cstdint>

#include "log/SorbexRecords.h"
#include "history/rowrev.h"

class CColDescHash;
class CDBObject;
class CVlog;
class DB;
class IFileProxy;

// A row image buffer: its bytes, their capacity and the length in use.
struct RECON_IMAGE {
    uint8_t* bytes;
    uint16_t capacity;
    uint16_t length;
};

// A record's row offset, replaced length and element count (body 24, 26,
// 28) and the first element's length, as a failed undo dumps them.
constexpr uint32_t kModifyRowOffsetOffset = 48;
constexpr uint32_t kModifyReplacedLengthOffset = 50;
constexpr uint32_t kModifyElementCountOffset = 52;
constexpr uint32_t kModifyElementLengthsOffset = 54;
// Bit 0 of the flags word: written while its transaction rolled back.
constexpr uint16_t kRecordFlagRollback = 0x0001;

class CReconstruct {
public:
    // Every source may be null for an object that only undoes records
    // (Reconstruct); ComputeBase needs them all.
    CReconstruct(DB* connection, CDBObject* dictionary, CColDescHash* columns, CVlog* vlog, IFileProxy* proxy,
                 const char* databaseName);
    virtual ~CReconstruct();
    CReconstruct(const CReconstruct&) = delete;
    CReconstruct& operator=(const CReconstruct&) = delete;

    // The row (length bytes in a buffer of capacity bytes) before the
    // record, in place; 0 with the last error.
    int Reconstruct(const LOGREC_HDR& record, uint8_t* row, uint32_t capacity, uint16_t* length);
    int ReconstructRaw(const uint8_t* raw, uint32_t rawLength, uint8_t* row, uint32_t capacity, uint16_t* length);

    // The record's row as of lsnLimit (rolled back from the live row), in
    // the base image; the data and previous images are work space.
    int ComputeBase(const LOGREC_HDR& record, const LSN& lsnLimit, RECON_IMAGE* data, RECON_IMAGE* base,
                    RECON_IMAGE* previous);
    int SetRowBase(const LOGREC_HDR& record, const LSN& lsnLimit, int lookInLog, int* found);
    int RebuildRowHistory(const ROWID& rowId, const LSN& lsnLimit, RECON_IMAGE* data, RECON_IMAGE* base,
                          RECON_IMAGE* previous);

    // The row history object of the last SetRowBase (none before).
    CRowRev* GetRowRev() { return m_rowRev; }
    // Passed on to the row histories this object makes.
    void SetProbeTransactions(CProbeTransactions* probes) { m_probes = probes; }
    void EnablePseudoDelete(int on) { m_pseudoDelete = on ? 1 : 0; }

protected:
    // Undo (CReconstruct) or apply (CReconstructBlob) the bound record.
    virtual int ApplyModifyRow(uint32_t offset, uint32_t replacedLength);
    virtual int ApplyDeltaDiffs();
    // The MODIFY_COLUMNS pairs, undone (forward 0) or applied (1).
    int ApplyDiffs(int forward);
    // "p1:  0x<row bytes>\np2:  0x<record bytes>\n" into the work buffer's dump.
    const char* Dump(const uint8_t* rowBytes, uint32_t rowLength, const uint8_t* recordBytes, uint32_t recordLength);
    int GetWorkBuffer();

    // The record bound by Reconstruct.
    uint8_t* m_rowBuffer = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_rowLength = 0;
    uint16_t m_flags = 0;
    const uint8_t* m_raw = nullptr;
    uint32_t m_rawLength = 0;
    uint8_t* m_work = nullptr;  // TheSqlBufPool
    char* m_dump = nullptr;     // TheSqlBufPool

private:
    int UndoColumnUpdate(const LSN& lsnLimit, RECON_IMAGE* data, RECON_IMAGE* base, RECON_IMAGE* previous);
    int Bind(const uint8_t* raw, uint32_t rawLength, uint8_t* row, uint32_t capacity, uint16_t length);
    int Dispatch(uint8_t opcode, int rawForm);

    DB* m_db;
    CDBObject* m_dictionary;
    CColDescHash* m_columns;
    CVlog* m_vlog;
    IFileProxy* m_proxy;
    char m_databaseName[129];
    CRowRev* m_rowRev = nullptr;  // TheRowRevPool, kept for the object's life
    CProbeTransactions* m_probes = nullptr;
    int m_pseudoDelete = 0;
};

class CReconstructBlob : public CReconstruct {
public:
    using CReconstruct::CReconstruct;

protected:
    int ApplyModifyRow(uint32_t offset, uint32_t replacedLength) override;
    int ApplyDeltaDiffs() override;
};
