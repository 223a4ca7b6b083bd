#include "SelectRows.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Path.h"
#include "StringUtil.h"
#include "ICvPushFile.h"
#include "Logger.h"
#include "SessionFilter.h"
#include "TimeUtil.h"

namespace {

uint32_t GetU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

constexpr uint32_t kTextLengthOffset = 21;
constexpr uint32_t kOperationFields = 17;

// The object-id part of a SELECT row behind a text of textLength bytes, or
// false when the lengths run past the row.
bool IdPart(const uint8_t* row, uint32_t length, uint32_t textLength, uint64_t& trailer) {
    const uint64_t idsAt = uint64_t{kSelectRowHeadSize} + textLength;
    if (idsAt + 4 > length) return false;
    const uint64_t count = GetU32(row + idsAt);
    trailer = 4 + 4 * count;
    return idsAt + trailer <= length;
}

bool CheckBinary(const uint8_t* row, uint32_t length, uint32_t rowType, uint32_t& textLength, uint64_t& trailer,
                 std::string& reason) {
    trailer = 0;
    if (length < kSelectRowHeadSize) {
        reason = "the row is shorter than its head";
        return false;
    }
    textLength = GetU32(row + kTextLengthOffset);
    if (uint64_t{kSelectRowHeadSize} + textLength > length) {
        reason = "its statement text runs past the end of the row";
        return false;
    }
    if (rowType == kSelectRowType && !IdPart(row, length, textLength, trailer)) {
        reason = "its object ids run past the end of the row";
        return false;
    }
    return true;
}

}  // namespace

bool ReadSelectRowSession(const uint8_t* row, uint32_t length, uint32_t rowType, uint32_t& spid, SYSTEMTIME& time,
                          bool& hasSession, std::string& reason) {
    hasSession = false;
    if (rowType == kSelectRowType || rowType == kExecuteRowType) {
        uint32_t textLength = 0;
        uint64_t trailer = 0;
        if (!CheckBinary(row, length, rowType, textLength, trailer, reason)) return false;
        spid = GetU32(row);
        std::memcpy(&time, row + 4, sizeof time);
        hasSession = true;
        return true;
    }
    if (rowType != kOperationRowType) return true;
    // Seventeen zero-terminated fields filling the row.
    const char* fields[kOperationFields];
    uint32_t at = 0;
    for (uint32_t i = 0; i < kOperationFields; ++i) {
        const void* end = at < length ? std::memchr(row + at, 0, length - at) : nullptr;
        if (!end) {
            reason = "it does not hold the fields of an operation row";
            return false;
        }
        fields[i] = reinterpret_cast<const char*>(row + at);
        at = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - row) + 1;
    }
    char* stop = nullptr;
    const unsigned long value = std::strtoul(fields[7], &stop, 10);
    SYSTEMTIME t{};
    if (!*fields[7] || *stop != '\0' || value > 0xFFFFFFFFul || !StringToSYSTEMTIME(t, fields[3])) {
        reason = "its session id or time does not read";
        return false;
    }
    spid = static_cast<uint32_t>(value);
    time = t;
    hasSession = true;
    return true;
}

bool TruncateRow(uint8_t* row, uint32_t& length, uint32_t rowType, std::string& reason) {
    if (length <= kSelectRowLimit) return true;
    if (rowType != kSelectRowType && rowType != kExecuteRowType) return true;  // text rows stay whole
    uint32_t textLength = 0;
    uint64_t trailer = 0;
    if (!CheckBinary(row, length, rowType, textLength, trailer, reason)) return false;
    // Cutting the text shortens only a row that its head, text and ids fill:
    // the bytes of a longer one belong to none of them, and would stay above
    // the limit or, counted as text, be made a statement nobody ran.
    if (uint64_t{kSelectRowHeadSize} + textLength + trailer != length) {
        reason = "it holds bytes beyond its statement text and object ids";
        return false;
    }
    const uint64_t room = kSelectRowLimit - kSelectRowHeadSize;
    if (trailer > room) {
        reason = "its object ids alone exceed the row limit";
        return false;
    }
    const uint32_t newText = static_cast<uint32_t>(room - trailer);
    PutU32(row + kTextLengthOffset, newText);
    if (trailer)
        std::memmove(row + kSelectRowHeadSize + newText, row + kSelectRowHeadSize + textLength,
                     static_cast<size_t>(trailer));
    length = static_cast<uint32_t>(kSelectRowHeadSize + newText + trailer);
    return true;
}

int ProcessTraceEAD(const char* dataFilePath, ICvPushFile* pushFile, sessFilter& filter) {
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(kSelectRowBufferSize);
    } catch (const std::bad_alloc&) {
        CvError("Allocation failure\n");
        return 0;
    }
    ICvPushFile* raw = nullptr;
    if (!_AllocationCvPFInterface(&raw) || !raw) {
        CvError("Failed to allocate an cvpf interface");
        return 0;
    }
    struct Release {
        void operator()(ICvPushFile* f) const { f->Release(); }
    };
    std::unique_ptr<ICvPushFile, Release> reader(raw);
    // The list names the files below the data-file share as the server
    // components wrote them; the share maps to this machine's disk.
    const std::string localPath = LocalDiskPath(TStringToWideString(dataFilePath));
    if (!reader->OpenFile(localPath.c_str(), 0)) return 0;
    DWORD rowCount = 0;
    int notFound = 0;
    if (!reader->OpenSection("CSSE", rowCount, notFound)) return 0;
    if (notFound) {
        CvError("CVSCH_SEGMENT_SELECTS not found in '%s'\n", dataFilePath);
        return 0;
    }
    for (DWORD index = 0;; ++index) {
        DWORD length = 0, rowType = 0;
        int end = 0;
        if (!reader->ReadNextRowFromSection(buffer.data(), kSelectRowBufferSize, length, rowType, end)) return 0;
        if (end) break;
        uint32_t spid = 0;
        SYSTEMTIME time{};
        bool hasSession = false;
        std::string reason;
        uint32_t rowLength = length;
        if (!ReadSelectRowSession(buffer.data(), rowLength, rowType, spid, time, hasSession, reason) ||
            !TruncateRow(buffer.data(), rowLength, rowType, reason)) {
            CvWarning("Row %lu (type %lu) of the audit data file '%s' is not collected: %s.\n",
                      static_cast<unsigned long>(index), static_cast<unsigned long>(rowType), dataFilePath,
                      reason.c_str());
            continue;
        }
        if (hasSession && !filter.CheckFilter(spid, time)) continue;
        if (!pushFile->WriteRowToSection(buffer.data(), rowType, rowLength)) return 0;
    }
    return 1;
}
