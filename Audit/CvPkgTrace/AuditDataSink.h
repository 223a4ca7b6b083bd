// Where the trace event handler's audit records go, and the writer of the
// audit data files that takes them: one file per audited database and run,
// registered in the configuration database while it is written and when
// it is complete.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "CvTypes.h"
#include "Path.h"

class DataFileStatusSink;
class IAuditConfig;
class ICvPushFile;

class AuditDataSink {
public:
    virtual ~AuditDataSink() = default;
    virtual void Begin() = 0;
    // objects: (product database id, object id) pairs.
    virtual void Select(DWORD spid, const SYSTEMTIME* startTime, bool failed, const std::u16string& sqlText,
                        const std::set<std::pair<uint32_t, uint32_t>>& objects) = 0;
    virtual void Execute(DWORD spid, const SYSTEMTIME* startTime, bool failed, const std::u16string& sqlText,
                         const std::u16string& database, const std::u16string& owner,
                         const std::u16string& procedure) = 0;
    virtual void Operation(uint32_t productDatabaseId, DWORD spid, const SYSTEMTIME* startTime, bool failed,
                           int operationCode, int16_t sqlServerDatabaseId, const std::u16string& databaseName,
                           const std::u16string& owner, DWORD objectId, const std::u16string& objectName,
                           const std::u16string& sqlText) = 0;
    virtual void AuditGap(const std::u16string& text) = 0;
    virtual void End() = 0;
};

class VadFileWriter : public AuditDataSink {
public:
    VadFileWriter(IAuditConfig* config, DataFileStatusSink* status);
    ~VadFileWriter() override;
    VadFileWriter(const VadFileWriter&) = delete;
    VadFileWriter& operator=(const VadFileWriter&) = delete;

    void Begin() override;
    void Select(DWORD spid, const SYSTEMTIME* startTime, bool failed, const std::u16string& sqlText,
                const std::set<std::pair<uint32_t, uint32_t>>& objects) override;
    void Execute(DWORD spid, const SYSTEMTIME* startTime, bool failed, const std::u16string& sqlText,
                 const std::u16string& database, const std::u16string& owner,
                 const std::u16string& procedure) override;
    void Operation(uint32_t productDatabaseId, DWORD spid, const SYSTEMTIME* startTime, bool failed, int operationCode,
                   int16_t sqlServerDatabaseId, const std::u16string& databaseName, const std::u16string& owner,
                   DWORD objectId, const std::u16string& objectName, const std::u16string& sqlText) override;
    void AuditGap(const std::u16string& text) override;
    void End() override;

private:
    struct OpenFile {
        ICvPushFile* file;
        std::u16string relativeName;  // "Selects\<name>"
    };

    OpenFile& NewVadFile(uint32_t productDatabaseId);
    Path VadFileName(const std::u16string& databaseName);
    void WriteRow(uint32_t productDatabaseId, DWORD type, const std::string& row);

    IAuditConfig* m_config;
    DataFileStatusSink* m_status;
    std::map<uint32_t, OpenFile> m_files;  // by product database id
};

// One name part of an audit data file name: control characters and the
// characters that Windows file names may not hold become '_', blanks at
// both ends go.
std::u16string CleanFileNamePart(const std::u16string& text);
// The comment line of an EXECUTE row's name: a regular identifier as it
// is, an empty one as "", anything else in double quotes (doubled inside).
std::u16string QuoteProcedureNamePart(const std::u16string& name);
