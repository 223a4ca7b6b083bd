// The trace packager's statement classification over any statement text:
// the first byte picks the application name and the database the statement
// ran in, the rest is the text as UTF-16LE. The kind must be one of the
// kinds the handler knows, and the context information's text must come
// from the bytes it was given.
#include <cstdint>
#include <cstring>
#include <string>

#include "AuditConfig.h"
#include "SqlStatement.h"

namespace {

class FuzzConfig : public AuditedObjects {
public:
    FuzzConfig() {
        SetInstanceName(u"SRV\\INST");
        SetServerCollation(GetMssqlCollation(u"SQL_Latin1_General_CP1_CI_AS"));
        AddDatabase(1, 5, u"Sales", GetMssqlCollation(u"SQL_Latin1_General_CP1_CI_AS"));
        AddDatabase(2, 6, u"Exact", GetMssqlCollation(u"Latin1_General_BIN"));
        AddObject(u"Sales", 100, u"dbo", u"t", u"SELECT,UPDATE");
        AddObject(u"Exact", 200, u"", u"T", u"UPDATE");
    }
    void Load() override {}
};

bool KnownKind(int kind) {
    switch (kind) {
    case StatementNotAudited:
    case StatementIgnored:
    case StatementNotClassified:
    case StatementSelect:
    case StatementAlterDatabase:
    case StatementTruncateTable:
    case StatementRestoreFileListOnly:
    case StatementRestoreHeaderOnly:
    case StatementRestoreLabelOnly:
    case StatementRestoreVerifyOnly:
    case StatementSetContextInfo:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzConfig config;
    if (size < 1) return 0;
    const uint8_t options = data[0];
    ++data;
    --size;
    StatementRecord record;
    record.applicationName = options & 1 ? u"Vantrel Collector" : u"isql";
    record.dbid = static_cast<int16_t>((options >> 1) & 7);
    record.text.assign(size / 2, u'\0');
    if (size >= 2) std::memcpy(record.text.data(), data, size / 2 * 2);
    const std::u16string before = record.text;
    int kind = ParseSqlStatement(record, config);
    if (!KnownKind(kind)) __builtin_trap();
    // Only the context information rule changes the text, and only by
    // appending to its trimmed start.
    if (record.text != before && kind != StatementSetContextInfo) __builtin_trap();
    if (kind == StatementTruncateTable && record.objectId == 0) __builtin_trap();

    std::u16string text;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (ContextInfoToText(bytes, text) && text.size() > bytes.size()) __builtin_trap();
    IsOwnApplication(before);
    return 0;
}
