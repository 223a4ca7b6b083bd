// The rows of a push file's sections as the import reads them: row types,
// the fields of the text rows, and the binary SELECT / EXECUTE record of
// the audit data files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CvTypes.h"

namespace ImportRow {

constexpr uint32_t kLogRecord = 1;
constexpr uint32_t kColumnDetail = 2;
constexpr uint32_t kKeyPart = 3;
constexpr uint32_t kLogin = 4;
constexpr uint32_t kLogout = 5;
constexpr uint32_t kSchemaObject = 6;
constexpr uint32_t kEvent = 8;
constexpr uint32_t kMonitorStarted = 9;
constexpr uint32_t kMonitorStopped = 10;
constexpr uint32_t kAbortedTransaction = 12;
constexpr uint32_t kSelect = 13;  // in version 1: an existing session
constexpr uint32_t kExistingSession = 15;
constexpr uint32_t kLoginFailure = 16;
constexpr uint32_t kExecute = 17;
constexpr uint32_t kTypeCount = 18;  // types 0 to 17

// Log record row (type 1): the fields read and the count a row has.
namespace Log {
constexpr unsigned kTime = 0, kTransactionId = 3, kOperation = 4, kContext = 5, kObjectId = 6, kIndexName = 7,
                   kOwner = 8, kSpid = 9, kDescription = 10, kRowAddress = 11, kSequence = 12, kLogAddress = 13,
                   kAborted = 22;
constexpr unsigned kFieldCount = 23;
}  // namespace Log

namespace Detail {
constexpr unsigned kColumn = 0, kFirstValue = 1, kSecondValue = 2, kFieldCount = 3;
}
namespace Key {
constexpr unsigned kColumn = 0, kValue = 1, kFieldCount = 2;
}
namespace Aborted {
constexpr unsigned kTransactionId = 0, kFieldCount = 1;
}
namespace Session {
constexpr unsigned kEventTime = 0, kStartTime = 1, kSpid = 2, kLogin = 3, kApplication = 4, kHost = 6,
                   kDomain = 7, kUser = 8, kFieldCount = 9;
}
namespace Object {
constexpr unsigned kName = 0, kObjectId = 1, kKind = 2, kSystem = 3, kFieldCount = 4;
}
namespace Event {
constexpr unsigned kCode = 1, kStartTime = 3, kText = 5, kSuccess = 6, kSpid = 7, kDatabaseId = 8, kObjectId = 10,
                   kObjectType = 11, kOwner = 13, kFieldCount = 17;
}

// SELECT (13) and EXECUTE (17) records of version 2, little-endian, no
// padding: SPID, start time, failed flag, text length n, text; SELECT then
// has an object count k and k object ids.
namespace Binary {
constexpr size_t kSpid = 0;
constexpr size_t kTime = 4;
constexpr size_t kFailed = 20;
constexpr size_t kTextLength = 21;
constexpr size_t kText = 25;
constexpr size_t kObjectCountSize = 4;
constexpr size_t kObjectIdSize = 4;
static_assert(kTime + sizeof(SYSTEMTIME) == kFailed, "the time is a 16-byte SYSTEMTIME");
static_assert(kTextLength == kFailed + 1 && kText == kTextLength + 4, "flag byte, then the u32 length");
}  // namespace Binary

}  // namespace ImportRow
