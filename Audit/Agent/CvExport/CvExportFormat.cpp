#include "CvExportFormat.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "AcpConversion.h"
#include "LogReader.h"

namespace {

// Appends one field to the row: the formatted text and its zero byte.
class RowWriter {
public:
    RowWriter(char* row, uint32_t room) : m_row(row), m_room(room) {}

    __attribute__((format(printf, 2, 3))) void Field(const char* format, ...) {
        if (m_failed) return;
        va_list args;
        va_start(args, format);
        const uint32_t left = m_room - m_used;
        const int n = left > 0 ? vsnprintf(m_row + m_used, left, format, args) : -1;
        va_end(args);
        if (n < 0 || static_cast<uint32_t>(n) + 1 > left) {
            m_failed = true;
            return;
        }
        m_used += static_cast<uint32_t>(n) + 1;
    }
    void Text(const char* text) { Field("%s", text ? text : ""); }
    void Time(const SYSTEMTIME& t) {
        Field("%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
              t.wMilliseconds);
    }
    void Time(const TIMESTAMP_STRUCT& t) {
        Field("%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
              static_cast<int>(t.fraction / 1000000));
    }
    int Finish(uint32_t& length) {
        if (m_failed) return 0;
        length = m_used;
        return 1;
    }

private:
    char* m_row;
    uint32_t m_room;
    uint32_t m_used = 0;
    bool m_failed = false;
};

// A wide text in the task's narrow character set, at most 511 bytes.
void Narrow(const char16_t* wide, char (&buffer)[512], uint32_t maxChars = 511) {
    buffer[0] = '\0';
    if (!wide) return;
    if (WideCharToTChar(buffer, maxChars + 1, wide) <= 0) buffer[0] = '\0';
    buffer[maxChars] = '\0';
}

uint16_t ReadU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint32_t ReadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

CvExportFormat::CvExportFormat(const SYSTEMTIME& windowStart, const SYSTEMTIME& windowEnd)
    : m_windowStart(windowStart), m_windowEnd(windowEnd) {}

int CvExportFormat::MSSQLLogRecordToSchemaRow(const LOGREC_HDR& record, CLogReader* reader, int aborted,
                                              uint32_t number, char* row, uint32_t& length) {
    RowWriter w(row, length);
    const SYSTEMTIME& time = (record.time.wYear == 0 || record.time.wYear == 1900) ? m_windowStart : record.time;
    w.Time(time);
    w.Field("%d", 0);
    w.Field("%d", static_cast<int>(number));
    w.Field("%04x:%08x", record.xactId.high, record.xactId.low);
    char text[512];
    CLogReader::GetOpCodeLit(record, text, sizeof text);
    w.Text(text);
    CLogReader::GetContextLit(record.context, text, sizeof text);
    w.Text(text);
    w.Field("%d", static_cast<int>(ReadU32(record.rowLocator + kRowLocatorObjectIdOffset)));
    if (record.indexName) {
        Narrow(record.indexName, text);
        w.Text(text);
    } else {
        w.Text("NULL");
    }
    text[0] = '\0';
    if (!reader || !reader->GetUID(record.uid, text, sizeof text)) text[0] = '\0';
    w.Text(text);
    w.Field("%d", static_cast<int>(record.spid));
    char16_t xactName[65];
    std::memcpy(xactName, record.xactName, sizeof record.xactName);
    xactName[64] = u'\0';
    Narrow(xactName, text);
    w.Text(text);
    // The changed row's identifier: page, file, slot.
    const uint32_t page = ReadU32(record.rowLocator);
    const uint16_t file = ReadU16(record.rowLocator + 4);
    const uint16_t slot = ReadU16(record.rowLocator + 6);
    w.Field("%04x.%08x.%04x", file, page, slot);
    w.Field("%08x:%08x:%04x", record.lsn.vlfNum, record.lsn.blockNum, record.lsn.slotNum);
    w.Field("%08x:%08x:%04x", record.lsn.vlfNum, record.lsn.blockNum, record.lsn.slotNum);
    w.Field("%d", 0);
    w.Field("%d", CLogReader::IsInsertRecord(record));
    w.Field("%d", CLogReader::IsUpdateRecord(record));
    w.Field("%d", CLogReader::IsDeleteRecord(record));
    w.Field("%d", CLogReader::IsInternalRecord(record));
    w.Field("%d", CLogReader::IsXactBeginRecord(record));
    w.Field("%d", CLogReader::IsXactCommitRecord(record));
    w.Field("%d", CLogReader::IsXactAbortRecord(record));
    w.Field("%d", aborted ? 1 : 0);
    return w.Finish(length);
}

int CvExportFormat::MSSQLColumnToSchemaRow(const char* name, const uint8_t* before, const uint8_t* after,
                                           char* row, uint32_t& length) {
    RowWriter w(row, length);
    w.Text(name);
    w.Text(reinterpret_cast<const char*>(before));
    w.Text(reinterpret_cast<const char*>(after));
    return w.Finish(length);
}

int CvExportFormat::MSSQLKeyToSchemaRow(const char* name, const uint8_t* value, char* row, uint32_t& length) {
    RowWriter w(row, length);
    w.Text(name ? name : "NULL");
    w.Text(value ? reinterpret_cast<const char*>(value) : "NULL");
    return w.Finish(length);
}

int CvExportFormat::MSSQLAbortedTransToSchemaRow(uint16_t high, uint32_t low, char* row, uint32_t& length) {
    RowWriter w(row, length);
    w.Field("%04x:%08x", high, low);
    return w.Finish(length);
}

int CvExportFormat::MSSQLSessionToSchemaRow(const SYSTEMTIME& first, const SYSTEMTIME& second, const uint32_t& spid,
                                            const char* login, const char* application, uint32_t number,
                                            const char* host, const char* domain, const char* user, char* row,
                                            uint32_t& length) {
    RowWriter w(row, length);
    if (first.wYear == 0) w.Text(""); else w.Time(first);
    if (second.wYear == 0) w.Text(""); else w.Time(second);
    w.Field("%d", static_cast<int>(spid));
    w.Text(login);
    w.Text(application);
    w.Field("%d", static_cast<int>(number));
    w.Text(host);
    w.Text(domain);
    w.Text(user);
    return w.Finish(length);
}

int CvExportFormat::MSSQLSchemaObjectToSchemaRow(const char* fullName, const char* kind, uint32_t objectId,
                                                 int system, char* row, uint32_t& length) {
    RowWriter w(row, length);
    w.Text(fullName);
    w.Field("%d", static_cast<int>(objectId));
    w.Text(kind);
    w.Field("%d", system);
    return w.Finish(length);
}

int CvExportFormat::MSSQLTraceEventToSchemaRow(int32_t eventClass, int32_t alertType, int32_t eventSubclass,
                                               const TIMESTAMP_STRUCT& eventTime, const TIMESTAMP_STRUCT& eventTime2,
                                               const char* text, int32_t success, int32_t spid, int32_t databaseId,
                                               const char* databaseName, int32_t objectId, int32_t objectType,
                                               const char* objectName, const char* objectOwner,
                                               const char* targetRole, const char* targetLogin,
                                               const char* targetUser, char* row, uint32_t& length) {
    RowWriter w(row, length);
    w.Field("%d", eventClass);
    w.Field("%d", alertType);
    w.Field("%d", eventSubclass);
    w.Time(eventTime);
    w.Time(eventTime2);
    w.Text(text);
    w.Field("%d", success);
    w.Field("%d", spid);
    w.Field("%d", databaseId);
    w.Text(databaseName);
    w.Field("%d", objectId);
    w.Field("%d", objectType);
    w.Text(objectName);
    w.Text(objectOwner);
    w.Text(targetRole);
    w.Text(targetLogin);
    w.Text(targetUser);
    return w.Finish(length);
}

int CvExportFormat::MSSQLInferredEventToSchemaRow(const SYSTEMTIME& time, const LSN& lsn, const char16_t* a,
                                                  const char16_t* b, const char16_t* c, uint32_t number, int flag,
                                                  char* row, uint32_t& length) {
    RowWriter w(row, length);
    char text[512];
    w.Time(time);
    w.Field("%x:%x:%x", lsn.vlfNum, lsn.blockNum, lsn.slotNum);
    Narrow(a, text, 128);
    w.Text(text);
    // The work buffer bounds the second text to 511 bytes.
    Narrow(b, text);
    w.Text(text);
    Narrow(c, text);
    w.Text(text);
    w.Field("%d", static_cast<int>(number));
    w.Field("%d", flag);
    return w.Finish(length);
}
