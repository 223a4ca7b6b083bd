// What a finished statement of a trace was: the classification of its text
// by a few leading tokens (not a parser of T-SQL), which decides whether it
// leaves SELECT and EXECUTE records, one operation record or nothing, and
// finds the database and object that an operation names.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CvTypes.h"

class IAuditConfig;
class SqlTokenizer;

enum StatementKind : int {
    StatementAuditedObject = -4,  // inside the classification only
    StatementNotAudited = -3,
    StatementIgnored = -2,
    StatementNotClassified = -1,
    StatementSelect = 60,
    StatementAlterDatabase = 103,
    StatementTruncateTable = 281,
    StatementRestoreFileListOnly = 2003,
    StatementRestoreHeaderOnly = 2004,
    StatementRestoreLabelOnly = 2005,
    StatementRestoreVerifyOnly = 2006,
    StatementSetContextInfo = 3026,
};

struct ExecutedProcedure {
    std::u16string database;
    std::u16string owner;
    std::u16string procedure;
};

// The open statement of one SPID.
struct StatementRecord {
    DWORD spid = 0;
    std::u16string applicationName;
    SYSTEMTIME startTime{};
    bool succeeded = true;
    int16_t dbid = 0;  // SQL Server database id
    std::u16string dbName;
    std::u16string ownerName;
    DWORD objectId = 0;
    std::u16string objectName;
    std::u16string text;
    std::u16string permissionText;
    std::set<std::pair<uint32_t, uint32_t>> objectsRead;  // (product database id, object id)
    std::vector<ExecutedProcedure> proceduresExecuted;
};

int ParseSqlStatement(StatementRecord& record, IAuditConfig& config);
int ParseObjectName(SqlTokenizer& tokens, StatementRecord& record, IAuditConfig& config);
// The application names of the system's own programs.
bool IsOwnApplication(const std::u16string& applicationName);
// The bytes of a CONTEXT_INFO value as text, when enough of them are
// printable.
bool ContextInfoToText(const std::string& bytes, std::u16string& text);
