#include "ImportRowReader.h"

#include <cstring>

#include "ImportRowFormat.h"

namespace ImportRow {

bool SplitFields(const unsigned char* row, uint32_t length, std::vector<const char*>& fields) {
    fields.clear();
    if (!row || length == 0 || row[length - 1] != 0) return false;
    const char* p = reinterpret_cast<const char*>(row);
    const char* end = p + length;
    while (p < end) {
        fields.push_back(p);
        p += std::strlen(p) + 1;  // bounded: the row's last byte is a NUL
    }
    return true;
}

namespace {

// The fields a text row of the type needs, 0 for a row no handler reads,
// -1 for a binary record.
int FieldsNeeded(uint32_t type, int major) {
    const bool v2 = major == 2;
    switch (type) {
    case kLogRecord: return Log::kFieldCount;
    case kColumnDetail: return Detail::kFieldCount;
    case kKeyPart: return Key::kFieldCount;
    case kAbortedTransaction: return Aborted::kFieldCount;
    case kLogin:
    case kLogout:
    case kMonitorStarted:
    case kMonitorStopped: return Session::kFieldCount;
    case kSchemaObject: return Object::kFieldCount;
    case kEvent: return Event::kFieldCount;
    case kSelect: return v2 ? -1 : static_cast<int>(Session::kFieldCount);
    case kExistingSession:
    case kLoginFailure: return v2 ? static_cast<int>(Session::kFieldCount) : 0;
    case kExecute: return v2 ? -1 : 0;
    default: return 0;
    }
}

uint32_t ReadU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t ReadU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

const char* Check(uint32_t type, int major, const unsigned char* row, uint32_t length) {
    if (!row || length == 0) return "the row is empty";
    if (type == 0 || type >= kTypeCount) return "no handler takes this row type";
    int needed = FieldsNeeded(type, major);
    if (needed == 0) return nullptr;
    if (needed < 0) {
        ActivityRecord record;
        return ReadActivityRecord(row, length, type, record);
    }
    std::vector<const char*> fields;
    if (!SplitFields(row, length, fields)) return "its last field has no terminating NUL";
    if (fields.size() < static_cast<size_t>(needed)) return "it has fewer fields than its type needs";
    return nullptr;
}

uint32_t ActivityRecord::ObjectId(uint32_t i) const { return ReadU32(objectIds + 4 * static_cast<size_t>(i)); }

const char* ReadActivityRecord(const unsigned char* row, uint32_t length, uint32_t type, ActivityRecord& out) {
    out = ActivityRecord{};
    if (!row || length < Binary::kText) return "the record is shorter than its 25-byte head";
    out.spid = ReadU32(row + Binary::kSpid);
    WORD* t[] = {&out.time.wYear, &out.time.wMonth, &out.time.wDayOfWeek, &out.time.wDay,
                 &out.time.wHour, &out.time.wMinute, &out.time.wSecond,   &out.time.wMilliseconds};
    for (size_t i = 0; i < 8; ++i) *t[i] = ReadU16(row + Binary::kTime + 2 * i);
    out.failed = row[Binary::kFailed] != 0;
    out.textLength = ReadU32(row + Binary::kTextLength);
    const uint64_t end = Binary::kText + static_cast<uint64_t>(out.textLength);
    if (end > length) return "the statement text runs past the row";
    out.text = reinterpret_cast<const char*>(row + Binary::kText);
    if (type != kSelect) return nullptr;
    if (end + Binary::kObjectCountSize > length) return "the object count is missing";
    out.objectCount = ReadU32(row + end);
    if (end + Binary::kObjectCountSize + static_cast<uint64_t>(out.objectCount) * Binary::kObjectIdSize > length)
        return "the object ids run past the row";
    out.objectIds = row + end + Binary::kObjectCountSize;
    return nullptr;
}

bool ParseCompound(const char* text, char separator, unsigned count, int32_t* parts) {
    if (!text) return false;
    const char* p = text;
    for (unsigned i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        const char* end = last ? p + std::strlen(p) : std::strchr(p, separator);
        if (!end || end == p) return false;
        while (p + 1 < end && *p == '0') ++p;
        if (end - p > 8) return false;
        uint32_t v = 0;
        for (const char* q = p; q < end; ++q) {
            int d;
            if (*q >= '0' && *q <= '9') d = *q - '0';
            else if (*q >= 'a' && *q <= 'f') d = *q - 'a' + 10;
            else if (*q >= 'A' && *q <= 'F') d = *q - 'A' + 10;
            else return false;
            v = v * 16 + static_cast<uint32_t>(d);
        }
        parts[i] = static_cast<int32_t>(v);
        p = last ? end : end + 1;
    }
    return true;
}

std::string EscapeKeyPart(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == ';' || *p == '\\') out += '\\';
        out += *p;
    }
    return out;
}

}  // namespace ImportRow
