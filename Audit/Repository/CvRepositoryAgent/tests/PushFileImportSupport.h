// Push files for the import tests: written by the push-file writer from
// rows built in the test, and imported section by section as the import
// worker does.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CvExportSchema.h"
#include "ICvPushFile.h"
#include "ImportRowFormat.h"
#include "ImportTestSupport.h"

namespace PushFileTesting {

using Rowset = std::vector<std::pair<uint32_t, std::string>>;
using Sections = std::vector<std::pair<std::string, Rowset>>;

// The default hour written into a push file's header; ImportPushFile reads it back and hands it to
// the schema.
inline const SYSTEMTIME kFrom = Time(2026, 1, 5, 10, 0, 0);
inline const SYSTEMTIME kTo = Time(2026, 1, 5, 11, 0, 0);

inline bool WritePushFile(const std::string& path, const Sections& sections, const char* destination = "(local):repo",
                          const char* sourceServer = "AUDITED\\INST1", const char* sourceDatabase = "sales",
                          const SYSTEMTIME& from = kFrom, const SYSTEMTIME& to = kTo) {
    ICvPushFile* file = nullptr;
    if (!_AllocationCvPFInterface(&file)) return false;
    // The chain stops at the first step that fails, and ok then holds back every later write. The
    // result is true only when all steps succeeded.
    bool ok = file->OpenFile(path.c_str(), 1) &&
              file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, sourceServer, sourceDatabase,
                               destination) &&
              file->SetAgentVersion(2, 0, 0, 0, 0) && file->SetTimeRange(from, to) &&
              file->SetUniqueIdRange("0", "0");
    for (const auto& [tag, rows] : sections) {
        // A section is closed before the next is created. An empty rowset still produces its
        // section, with no rows in it.
        ok = ok && file->CreateSection(tag.c_str());
        for (const auto& [type, row] : rows)
            ok = ok && file->WriteRowToSection(reinterpret_cast<const unsigned char*>(row.data()), type,
                                               static_cast<DWORD>(row.size()));
        ok = ok && file->CloseSection();
    }
    // CloseFile stands on the left so that it runs even after a failed step.
    ok = file->CloseFile() && ok;
    file->Release();
    return ok;
}

// What the import worker does with one file: the sessions and schema
// objects in the session phase, then the log data, events and SELECT
// activity by bulk copy; each section between two CleanCache calls and
// followed by a Flush. Returns the number of refused rows, -1 when the
// import could not start.
inline int ImportPushFile(const std::string& path, IImportRepository& repository, CvExportSchema& schema) {
    ICvPushFile* file = nullptr;
    if (!_AllocationCvPFInterface(&file) || !file->OpenFile(path.c_str(), 0)) return -1;
    BYTE major = 0, minor = 0;
    WORD b1 = 0, b2 = 0, b3 = 0;
    SYSTEMTIME from{}, to{};
    char server[260] = {}, database[260] = {};
    file->GetSourceVersion(major, minor, b1, b2, b3);
    file->GetTimeRange(from, to);
    file->GetSrcServerName(server, sizeof server);
    file->GetSrcDatabaseName(database, sizeof database);
    uint32_t serverId = 0, databaseId = 0;
    // Stays -1 until both schema calls succeed, which keeps a failed start apart from an import
    // with no refused rows.
    int refused = -1;
    if (schema.Initialize(&repository, &from, &to, major, minor, b1, b2, b3) &&
        schema.InsertSrcServerAndDB(server, database, serverId, databaseId)) {
        refused = 0;
        // One buffer serves all sections; each row is inserted before the next read overwrites it.
        std::vector<unsigned char> buffer(65536);
        auto section = [&](const char* tag) {
            DWORD count = 0;
            int notFound = 0;
            // An absent section is skipped without CleanCache or Flush and is no error, so a test
            // can write just the sections it needs.
            if (!file->OpenSection(tag, count, notFound) || notFound) return;
            schema.CleanCache(serverId, databaseId);
            for (;;) {
                DWORD bytes = 0, type = 0;
                int end = 0;
                // The end flag is checked before the insert, so the read that reports the end adds
                // no row.
                if (!file->ReadNextRowFromSection(buffer.data(), static_cast<DWORD>(buffer.size()), bytes, type, end) ||
                    end)
                    break;
                // A refused row is counted and the loop goes on, so one bad row does not hide the
                // ones after it.
                if (!schema.InsertRow(buffer.data(), type, bytes, serverId, databaseId)) ++refused;
            }
            schema.CleanCache(serverId, databaseId);
            schema.Flush();
        };
        if (schema.Prepare_SessionAndTableData()) {
            section("CSLI");
            section("CSSO");
        } else {
            refused = -1;
        }
        // Runs whether or not the prepare succeeded, and before the log data phase is prepared.
        schema.UnPrepare_SessionAndTableData();
        // Refused session rows do not block this phase; only a failed first prepare, marked by -1,
        // does.
        if (refused >= 0 && schema.Prepare_LogData()) {
            section("CSLD");
            section("CSET");
            section("CSSE");
            // Called once, after the last of the three sections, and not when Prepare_LogData
            // failed.
            schema.Finalize();
        } else {
            refused = -1;
        }
    }
    file->CloseFile();
    file->Release();
    return refused;
}

inline std::string SessionRowText(const std::string& eventTime, const std::string& startTime, int spid, const std::string& login) {
    return TextRow({eventTime, startTime, std::to_string(spid), login, "isql", "0", "HOST1", "CORP", "jdoe"});
}

// A log record row of 23 fields.
inline std::string LogRow(const std::string& time, const std::string& xid, const std::string& op, const std::string& objectId,
                   const std::string& owner, const std::string& spid, const std::string& rowAddress,
                   const std::string& lsn, const std::string& aborted = "0") {
    // The numbers are passed as text, so a test can put in any spelling, NULL included. The one
    // lsn fills both the 13th and the 14th field.
    return TextRow({time, "0", "0", xid, op, "LCX_HEAP", objectId, "NULL", owner, spid, "user_transaction",
                    rowAddress, lsn, lsn, "0", "0", "1", "0", "0", "0", "0", "0", aborted});
}

inline std::string EventRow(int code, const std::string& time, const std::string& text, int spid, int objectId, int objectType,
                     const std::string& success = "1") {
    // A row of 17 fields, where the one time fills both the fourth and the fifth.
    return TextRow({"0", std::to_string(code), "0", time, time, text, success, std::to_string(spid), "5", "sales",
                    std::to_string(objectId), std::to_string(objectType), "orders", "dbo", "", "", ""});
}

inline std::string SelectRecord(uint32_t type, uint32_t spid, const SYSTEMTIME& time, bool failed, const std::string& text,
                         const std::vector<uint32_t>& objects) {
    // Unlike the text rows, this is a fixed binary head of kText bytes, zero-filled, with the text
    // straight after it. The text has no NUL, so its length in the head is what marks its end.
    std::string row(ImportRow::Binary::kText, '\0');
    // Copied by memcpy because the offsets need not be aligned for the type, and in the byte order
    // of the machine.
    std::memcpy(&row[ImportRow::Binary::kSpid], &spid, 4);
    std::memcpy(&row[ImportRow::Binary::kTime], &time, sizeof time);
    row[ImportRow::Binary::kFailed] = failed ? 1 : 0;
    uint32_t n = static_cast<uint32_t>(text.size());
    std::memcpy(&row[ImportRow::Binary::kTextLength], &n, 4);
    row += text;
    // Only this type carries an object list, a 4-byte count and then 4 bytes per id; for others
    // the objects argument is ignored. With 8 characters of text and two objects the row is kText
    // + 8 + 4 + 8 bytes long.
    if (type == ImportRow::kSelect) {
        uint32_t k = static_cast<uint32_t>(objects.size());
        row.append(reinterpret_cast<const char*>(&k), 4);
        for (uint32_t id : objects) row.append(reinterpret_cast<const char*>(&id), 4);
    }
    return row;
}

}  // namespace PushFileTesting

using namespace PushFileTesting;
