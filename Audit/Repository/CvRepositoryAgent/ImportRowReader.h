// Reading the rows of a push file's sections without trusting them: every
// field scan is bounded by the row's length, and a row that lacks what its
// type needs is refused with the reason, before any handler reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CvTypes.h"

namespace ImportRow {

// The fields of a text row: each a NUL-terminated text inside the row.
// False for an empty row or one whose last byte is not a NUL.
bool SplitFields(const unsigned char* row, uint32_t length, std::vector<const char*>& fields);

// Null when the row has what its handler reads (for the push file's major
// version); else why it is refused.
const char* Check(uint32_t type, int major, const unsigned char* row, uint32_t length);

// A SELECT (13) or EXECUTE (17) record of version 2, checked by Check.
struct ActivityRecord {
    uint32_t spid = 0;
    SYSTEMTIME time{};
    bool failed = false;
    const char* text = nullptr;
    uint32_t textLength = 0;
    uint32_t objectCount = 0;            // SELECT only
    const unsigned char* objectIds = nullptr;  // objectCount little-endian u32 values
    uint32_t ObjectId(uint32_t i) const;
};
// Null on success, else why the record is refused.
const char* ReadActivityRecord(const unsigned char* row, uint32_t length, uint32_t type, ActivityRecord& out);

// A compound hexadecimal value ("001a:000000ff", "0001.00000010.0002")
// of `count` parts: each part without its leading zeros, read as a signed
// 32-bit number. False when a separator, a part or a digit is missing, or
// a part has more than eight digits.
bool ParseCompound(const char* text, char separator, unsigned count, int32_t* parts);

// A key part as it goes into the key lists: a backslash before every ';'
// and every backslash.
std::string EscapeKeyPart(const char* text);

}  // namespace ImportRow
