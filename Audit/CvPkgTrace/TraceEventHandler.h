// The trace event handler: puts a statement's starting event and its
// permission checks together per SPID, and when the statement is over
// classifies it and writes its audit records to the sink.
#pragma once

#include <map>
#include <string>

#include "SqlStatement.h"
#include "TraceFileReader.h"

class AuditDataSink;
class IAuditConfig;

class TraceEventListener {
public:
    virtual ~TraceEventListener() = default;
    virtual void Begin() = 0;
    virtual void OnPermEvent(const SYSTEMTIME& startTime, DWORD spid, const std::u16string& text, DWORD permissions,
                             bool success, const char16_t* database, size_t databaseLength, const char16_t* owner,
                             size_t ownerLength, const char16_t* object, size_t objectLength) = 0;
    virtual void OnStmtStartEvent(const SYSTEMTIME& startTime, DWORD spid, const std::u16string& applicationName,
                                  uint16_t dbid, const std::u16string& text, bool storedProcedure) = 0;
    virtual void OnExceptionEvent(DWORD spid, const std::u16string& text) = 0;
    virtual void OnEndOfFile(TraceEndKind endKind) = 0;
    virtual void End() = 0;
};

// The permission values of the Audit Object Permission event.
constexpr DWORD kPermissionSelect = 1;
constexpr DWORD kPermissionExecute = 32;

extern const char16_t* const g_profilerGapText;
extern const char16_t* const g_diskLimitGapText;

class CVantrelTraceEventHandler : public TraceEventListener {
public:
    CVantrelTraceEventHandler(IAuditConfig* config, AuditDataSink* sink);

    void Begin() override;
    void OnPermEvent(const SYSTEMTIME& startTime, DWORD spid, const std::u16string& text, DWORD permissions,
                     bool success, const char16_t* database, size_t databaseLength, const char16_t* owner,
                     size_t ownerLength, const char16_t* object, size_t objectLength) override;
    void OnStmtStartEvent(const SYSTEMTIME& startTime, DWORD spid, const std::u16string& applicationName, uint16_t dbid,
                          const std::u16string& text, bool storedProcedure) override;
    void OnExceptionEvent(DWORD spid, const std::u16string& text) override;
    void OnEndOfFile(TraceEndKind endKind) override;
    void End() override;

private:
    void FlushStatement(StatementRecord& record);
    void FlushAll();
    static void StartFromPermission(StatementRecord& record, const SYSTEMTIME& startTime, DWORD spid,
                                    const std::u16string& text, bool success);

    IAuditConfig* m_config;
    AuditDataSink* m_sink;
    std::map<DWORD, StatementRecord> m_statements;  // by SPID, ascending
};
