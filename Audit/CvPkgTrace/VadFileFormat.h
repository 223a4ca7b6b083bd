// The audit data file: a version-2 push file with one section "CSSE" of
// SELECT (13), EXECUTE (17) and operation (8) rows, the rows that the
// collection task copies into its push file. Numbers little-endian, no
// padding.
//
// SELECT row:
//   0   u32        SPID
//   4   SYSTEMTIME start time (eight u16)
//   20  u8         1 when the statement failed
//   21  u32        n, bytes of the statement text
//   25  n bytes    text in the ANSI code page, no terminator
//   25+n u32       k, the number of object ids
//   29+n k x u32   object ids, ascending
// EXECUTE row: the first 25 + n bytes of a SELECT row.
// Operation row: kOperationFields NUL-terminated ANSI texts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VadFile {

constexpr char kSectionTag[] = "CSSE";
constexpr char kDirectory[] = "Selects";
constexpr char kDestinationRepository[] = "-";
constexpr char kUniqueIdFirst[] = "0";
constexpr char kUniqueIdLast[] = "0";

constexpr uint32_t kRowTypeOperation = 8;
constexpr uint32_t kRowTypeSelect = 13;
constexpr uint32_t kRowTypeExecute = 17;

constexpr size_t kSpidAt = 0;
constexpr size_t kStartTimeAt = 4;
constexpr size_t kFailedAt = 20;
constexpr size_t kTextLengthAt = 21;
constexpr size_t kTextAt = 25;
constexpr size_t kHeaderBytes = kTextAt;
static_assert(kStartTimeAt + 16 == kFailedAt && kFailedAt + 1 == kTextLengthAt && kTextLengthAt + 4 == kTextAt,
              "row header layout");

constexpr int kOperationFields = 17;
// Field positions of the operation row.
constexpr int kOpCodeField = 1;
constexpr int kOpStartField = 3;
constexpr int kOpEndField = 4;
constexpr int kOpTextField = 5;
constexpr int kOpSucceededField = 6;
constexpr int kOpSpidField = 7;
constexpr int kOpDbidField = 8;
constexpr int kOpDatabaseField = 9;
constexpr int kOpObjectIdField = 10;
constexpr int kOpObjectNameField = 12;
constexpr int kOpOwnerField = 13;

}  // namespace VadFile
