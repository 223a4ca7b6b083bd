#include "LogDataExport.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "CommandLine.h"
#include "CvExportFormat.h"
#include "ICvPushFile.h"
#include "LogReader.h"
#include "Reporting.h"
#include "SessionFilter.h"

namespace {

constexpr uint32_t kRowBufferSize = 65536;

uint32_t GetU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint16_t GetU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void Warn() {
    ReportWarning();
    LastErrorString() = "";
}

}  // namespace

int AddAuditedTable(CLogReader* logReader, const char* table, const char* logicalKey, const char* includeColumns,
                    const char* opFilter) {
    if (logReader->FilterTable(table, logicalKey, includeColumns, opFilter)) return 1;
    LastErrorString().Format(
        "The audited table %s of Database=%s on Audited Server=%s is not known to the transaction log reader; its "
        "changes are not collected.\n%s\n",
        table ? table : "", logReader->GetDBName(), g_run.targetServer.c_str(), logReader->GetErrorText());
    Warn();
    return 0;
}

int DoLogDataExport(CLogReader* logReader, ICvPushFile* pushFile, sessFilter& filter, const SYSTEMTIME& windowStart,
                    const SYSTEMTIME& windowEnd) {
    CvExportFormat format(windowStart, windowEnd);
    std::vector<char> buffer(kRowBufferSize);
    char* row = buffer.data();
    if (!pushFile->CreateSection("CSLD")) {
        LastErrorCode() = GetLastError();
        LastErrorString() = "PrepareForExport(),CreateSection() FAILED!!!\n";
        return 0;
    }
    auto write = [&](uint32_t type, uint32_t length) {
        if (pushFile->WriteRowToSection(reinterpret_cast<const unsigned char*>(row), type, length)) return true;
        // The file's own error (a full disk, say) goes into the report.
        LastErrorCode() = GetLastError();
        LastErrorString() = "Failed to write a row of log data to the intermediate file.\n";
        return false;
    };
    // Without an audited table the reader's table filter is not active and
    // would hand out every table's changes: nothing is read.
    const bool readLog = logReader->GetFilteredTableCount() > 0;
    LOGREC_HDR record{};
    int end = 0;
    while (readLog) {
        if (!logReader->GetNextRecord(&record, 0, end)) {
            char lsn[32];
            logReader->GetLastReadLogAddress(lsn);
            LastErrorString().Format("GetNextRecord(),FAILED. Last read lsn = %s.\n%s\n", lsn,
                                     logReader->GetErrorText());
            return 0;
        }
        if (end) break;
        const SYSTEMTIME& when =
            (record.time.wYear == 0 || record.time.wYear == 1900) ? windowStart : record.time;
        if (!filter.CheckFilter(record.spid, when)) continue;
        const int aborted = logReader->IsAbortedTransaction(&record);
        const int dml = CLogReader::IsDML(record);
        const char* lsnText = ReportLsn(record.lsn.vlfNum, record.lsn.blockNum, record.lsn.slotNum);
        const std::string lsn = lsnText ? lsnText : "";
        if (dml && !aborted) {
            const uint32_t objectId = GetU32(record.rowLocator + kRowLocatorObjectIdOffset);
            if (!logReader->IsClusteredTable(objectId) && logReader->GetCollectMode() == kCollectNoreconst) {
                char locator[64];
                std::snprintf(locator, sizeof locator, "%d.%d.%d", GetU16(record.rowLocator + 4),
                              static_cast<int>(GetU32(record.rowLocator)), GetU16(record.rowLocator + 6));
                uint32_t length = kRowBufferSize;
                if (!format.MSSQLKeyToSchemaRow("file.page.slot", reinterpret_cast<const uint8_t*>(locator), row,
                                                length)) {
                    LastErrorString() = "Failed to fetch detail data from column=file.page.slot.\n";
                    return 0;
                }
                if (!write(kRowKey, length)) return 0;
            } else if (!logReader->DecodeKey(&record)) {
                LastErrorString().Format(
                    "DecodeKey() failed to determine logical key for Audited Server=%s Database=%s, lsn=%s\n%s\n",
                    logReader->GetServerName(), logReader->GetDBName(), lsn.c_str(), logReader->GetErrorText());
                Warn();
            } else {
                for (;;) {
                    char* name = nullptr;
                    uint8_t* value = nullptr;
                    int keysEnd = 0;
                    if (!logReader->GetNextKeyData(name, value, keysEnd)) {
                        LastErrorString().Format(
                            "GetNextKey() failed to get details of a transaction for Audited Server=%s "
                            "Database=%s, lsn=%x:%x:%x\n%s\n",
                            logReader->GetServerName(), logReader->GetDBName(), record.lsn.vlfNum,
                            record.lsn.blockNum, record.lsn.slotNum, logReader->GetErrorText());
                        Warn();
                        break;
                    }
                    if (keysEnd) break;
                    uint32_t length = kRowBufferSize;
                    if (!format.MSSQLKeyToSchemaRow(name, value, row, length)) {
                        LastErrorString().Format("Failed to fetch detail data from column=%s.\n", name ? name : "");
                        return 0;
                    }
                    if (!write(kRowKey, length)) return 0;
                }
            }
        }
        uint32_t length = kRowBufferSize;
        if (!format.MSSQLLogRecordToSchemaRow(record, logReader, aborted, 0, row, length)) {
            LastErrorString() = "Failed to create a detailed row of data for the intermediate file.\n";
            return 0;
        }
        if (!write(kRowLogRecord, length)) return 0;
        if (!dml || !record.isUserRow || aborted) continue;
        if (!logReader->DecodeData(&record)) {
            LastErrorString().Format(
                "DecodeKey() failed to determine logical key for Audited Server=%s Database=%s, lsn=%s\n%s\n",
                logReader->GetServerName(), logReader->GetDBName(), lsn.c_str(), logReader->GetErrorText());
            Warn();
            continue;
        }
        for (;;) {
            char* name = nullptr;
            uint8_t* after = nullptr;
            uint8_t* before = nullptr;
            uint32_t zero = 0;
            int columnsEnd = 0;
            if (!logReader->GetNextColumnData(name, after, before, zero, columnsEnd)) {
                LastErrorString().Format(
                    "Failed to fetch data from column=%s at lsn=%s\n. Audited Server=%s Database=%s\n%s\n",
                    name ? name : "", lsn.c_str(), g_run.targetServer.c_str(), logReader->GetDBName(),
                    logReader->GetErrorText());
                Warn();
                break;
            }
            if (columnsEnd) break;
            static const uint8_t kEmpty[] = "";
            if (logReader->GetCollectMode() == kCollectNoreconst) before = after = const_cast<uint8_t*>(kEmpty);
            uint32_t columnLength = kRowBufferSize;
            if (!format.MSSQLColumnToSchemaRow(name, before, after, row, columnLength)) {
                LastErrorString().Format(
                    "Failed to format detail data from column=%s. Audited Server=%s Database=%s\n", name ? name : "",
                    g_run.targetServer.c_str(), logReader->GetDBName());
                return 0;
            }
            if (!write(kRowColumn, columnLength)) return 0;
        }
    }
    if (readLog) {
        logReader->ListAbortedXacts();
        for (;;) {
            uint16_t high = 0;
            uint32_t low = 0;
            int done = 0;
            if (!logReader->GetNextAbortedXact(high, low, done) || done) break;
            uint32_t length = kRowBufferSize;
            if (!format.MSSQLAbortedTransToSchemaRow(high, low, row, length) || !write(kRowAbortedXact, length))
                return 0;
        }
    }
    if (!pushFile->CloseSection()) {
        LastErrorCode() = GetLastError();
        LastErrorString() = "Failed to close a section after writing to the intermediate file.\n";
        return 0;
    }
    return 1;
}
