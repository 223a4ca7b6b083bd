// CAuditSession: the audit part of a session handle, over its row part:
// the audit path (the log read backward with every touched row's image as
// of the read position kept in the before-image table, so that a modify
// record decodes with its row before and after it) and the row history.
#pragma once

#include <cstdint>
#include <memory>

#include "rows/RowSession.h"

class CvRollbackTable;
class CProbeTransactions;
class CRowRev;

class CAuditSession : public CRowSession {
public:
    CAuditSession();
    ~CAuditSession();

    // The audit path (audit.cpp).
    int BaseRowCollectionOn();
    int BaseRowCollectionOff();
    // status: 0 when the record was applied to the before-image table.
    int Audit_GetNextLogRecord(LOGREC_HDR* out, int force, int* eof, int* status, SYSTEMTIME* beginTime = nullptr);
    int ApplyToBaseRowTable(const LOGREC_HDR& record);
    int InsertDeleteToBaseTable(const LOGREC_HDR& record);
    int ModifyToBaseTable(const LOGREC_HDR& record);
    int Audit_DecodeData(const LOGREC_HDR& record, int noBaseRows);
    int Audit_DecodeData2(const LOGREC_HDR& deleteRecord, const LOGREC_HDR& insertRecord);
    int Audit_DecodeKey(const LOGREC_HDR& record, int noBaseRows);
    int Audit_GetInsDelPartner(const LOGREC_HDR& record, LOGREC_HDR* partner, int* notFound);
    // 1 when the audit path passes over the record's transaction: one of
    // the handle's own probes (its connection's spid and a name it made),
    // or a housekeeping transaction of one of the server's own sessions.
    bool IsOwnOrServerTransaction(const LOGREC_HDR& record) const;
    CvRollbackTable* GetBaseRowTable();
    CProbeTransactions& GetProbeTransactions();
    // The live-table probe that deletes the live row and rolls it back (off
    // unless set): it fires the table's DELETE triggers and needs DELETE
    // rights, so rows are found read-only unless it is switched on.
    void SetPseudoDeleteProbe(int32_t on);
    int32_t GetPseudoDeleteProbe() const;

    // Row history (audit.cpp): the handle's current CRowRev.
    int ListRowRevs(const char16_t* tableName, int32_t objectId, int32_t flag);
    int ListRowRevs2(const LOGREC_HDR& record);
    int SetRowKey(const char16_t* keyText);
    int GetNextRevision(LSN* lsn, int32_t* opcode, XactId* xactId, SYSTEMTIME* time, int32_t* eof);
    int GetNextRevData(const char16_t** name, const char** value, int32_t* eof);
    int GetNextTransRevision(LOGREC_HDR* out, int32_t* eof);
    CRowRev* GetRowRev();
    // Switches base-row collection off and releases the row history and
    // the reconstruction; detaching calls it first.
    void ReleaseAuditState();

protected:
    struct AUDIT_STATE;
    struct AuditStateDeleter {
        void operator()(AUDIT_STATE* state) const;
    };
    AUDIT_STATE& Audit();
    // Sets the read backward from the end of the attached range and
    // switches base-row collection on: the audit path's attach, after the
    // handle attached the virtual log.
    int StartAuditAtEnd();

    std::unique_ptr<AUDIT_STATE, AuditStateDeleter> m_audit;  // made on first use
};

// The auditing path's read (CAuditSession::Audit_GetNextLogRecord): the
// next record whose transaction is neither one of the handle's own probes
// nor a housekeeping transaction of one of the server's own sessions. Only
// a backward read applies row records to the base-row table; without
// base-row collection the status is 1 (not applied) for every record.
int AuditGetNextLogRecord(CAuditSession& handle, LOGREC_HDR* out, int force, int* eof, int* status,
                          SYSTEMTIME* beginTime = nullptr);
