// SQL Server 2000's server-side trace: the trace file layout the stand-in
// writes, the signal fields of sp_trace_getdata's rowset, the column ids
// and their value types, the event classes the server raises, and the
// numbers its trace procedures take and answer. All numbers little-endian.
//
// Trace file (.trc):
//   offset 0    u16   Unicode marker 0xFEFF, then two zero bytes
//   offset 4    u32   file offset of the record stream (the header's size)
//   offset 8    128   provider name "Microsoft SQL Server", UTF-16, zero-padded
//   offset 136  u8    major version (8), u8 minor version (0), u16 build
//   offset 140  u32   the trace's options
//   offset 144  128   server name, UTF-16, zero-padded
//   offset 272        the record stream: column records to the end of the file
// A column record: u16 column id | u8 length (255: a u32 length follows) |
// data. An event is an EVENT_BEGIN record (u16 class, u16 number of the
// column records that follow and belong to it) and its column records; a
// repeated-columns record among them lists (u16 each) the columns whose
// values equal those of the previous event of the same SPID in the file.
// A stopped trace ends its file with a trace stop record; a file that
// reached its maximum size just ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace SqlStandin {
namespace Trace {

constexpr uint16_t kUnicodeMarker = 0xFEFF;
constexpr size_t kStreamOffsetAt = 4;
constexpr size_t kProviderNameAt = 8;
constexpr size_t kNameBytes = 128;
constexpr size_t kMajorVersionAt = kProviderNameAt + kNameBytes;
constexpr size_t kMinorVersionAt = kMajorVersionAt + 1;
constexpr size_t kBuildAt = kMinorVersionAt + 1;
constexpr size_t kOptionsAt = kBuildAt + 2;
constexpr size_t kServerNameAt = kOptionsAt + 4;
constexpr size_t kHeaderBytes = kServerNameAt + kNameBytes;
static_assert(kMajorVersionAt == 136 && kOptionsAt == 140 && kServerNameAt == 144 && kHeaderBytes == 272,
              "trace file header layout");
constexpr uint8_t kMajorVersion = 8;
constexpr uint16_t kBuild = 194;

constexpr uint8_t kLongLength = 255;  // a u32 length follows
constexpr size_t kRecordHeadBytes = 3;
constexpr size_t kLongRecordHeadBytes = 7;

// Column ids with a meaning of their own, in files and in the rowset.
constexpr uint16_t kEventBegin = 0xFFF6;
constexpr uint16_t kTraceStop = 0xFFF9;
constexpr uint16_t kRepeatedColumns = 0xFFF3;

constexpr uint16_t kMaxColumn = 44;
constexpr uint16_t kMinEvent = 10;   // ids below are reserved
constexpr uint16_t kMaxEvent = 118;

// The value type of a column.
enum class ColumnType : uint8_t { None = 0, Int = 1, BigInt = 2, Bytes = 3, Text = 4, Time = 5 };
constexpr size_t kIntBytes = 4;
constexpr size_t kBigIntBytes = 8;
constexpr size_t kTimeBytes = 16;  // SYSTEMTIME: eight u16

namespace Col {
constexpr uint16_t TextData = 1, BinaryData = 2, DatabaseID = 3, TransactionID = 4, ConnectionID = 5,
                   NTUserName = 6, NTDomainName = 7, ClientHostName = 8, ClientProcessID = 9,
                   ApplicationName = 10, SQLSecurityLoginName = 11, SPID = 12, Duration = 13, StartTime = 14,
                   EndTime = 15, Reads = 16, Writes = 17, CPU = 18, Permissions = 19, Severity = 20,
                   EventSubClass = 21, ObjectID = 22, Success = 23, IndexID = 24, IntegerData = 25,
                   ServerName = 26, EventClass = 27, ObjectType = 28, NestLevel = 29, State = 30, Error = 31,
                   Mode = 32, Handle = 33, ObjectName = 34, DatabaseName = 35, Filename = 36, ObjectOwner = 37,
                   TargetRoleName = 38, TargetUserName = 39, DatabaseUserName = 40, LoginSID = 41,
                   TargetLoginName = 42, TargetLoginSID = 43, ColumnPermissionsSet = 44;
}

// The type of column `id`, None outside 1 to kMaxColumn.
ColumnType TypeOf(uint16_t id);

// SQL Server 7.0's column mask bit of column `id` (0 when 7.0 has none).
uint32_t Version7Bit(uint16_t id);
// The columns of a row of xp_trace_getevents after its EventClass, in
// order; each is there when the queue's mask has its bit.
constexpr uint16_t kVersion7ColumnOrder[] = {21, 25, 26, 1, 2, 20, 3, 22, 24, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                             13, 14, 15, 16, 17, 18};

namespace Event {
constexpr uint16_t Login = 14, Logout = 15, LoginFailed = 20, ErrorLog = 22, Exception = 33, SqlStmtStarting = 40,
                   SpStmtStarting = 44, SpStmtCompleted = 45, ObjectCreated = 46, ObjectDeleted = 47,
                   AuditStatementGdr = 102, AuditObjectGdr = 103, AuditAddLogin = 104, AuditLoginGdr = 105,
                   AuditLoginChangeProperty = 106, AuditLoginChangePassword = 107, AuditAddLoginToServerRole = 108,
                   AuditAddDbUser = 109, AuditAddMemberToDbRole = 110, AuditAddRole = 111,
                   AuditAppRoleChangePassword = 112, AuditStatementPermission = 113, AuditObjectPermission = 114,
                   AuditBackupRestore = 115, AuditDbcc = 116, AuditChangeAudit = 117,
                   AuditObjectDerivedPermission = 118;
}

// sp_trace_create's options.
constexpr int32_t kOptionRowset = 1;
constexpr int32_t kOptionFileRollover = 2;
constexpr int32_t kOptionShutdownOnError = 4;
constexpr int32_t kOptionBlackbox = 8;
constexpr int64_t kDefaultMaxFileMb = 5;

// sp_trace_setfilter's operators.
constexpr int32_t kLogicalAnd = 0, kLogicalOr = 1;
constexpr int32_t kEqual = 0, kNotEqual = 1, kGreater = 2, kLess = 3, kGreaterEqual = 4, kLessEqual = 5, kLike = 6,
                  kNotLike = 7;

// sp_trace_setstatus's statuses.
constexpr int32_t kStatusStop = 0, kStatusStart = 1, kStatusClose = 2;

// The return codes of the trace procedures, as SQL Server 2000 gives them.
namespace Rc {
constexpr int32_t Ok = 0, Unknown = 1, TraceRunning = 2, BadEvent = 3, BadColumn = 4, ColumnNotFilterable = 5,
                  BadComparison = 6, BadLogical = 7, BadStatus = 8, BadHandle = 9, BadOptions = 10,
                  FileNotCreated = 12, OutOfMemory = 13, BadStopTime = 14, BadParameters = 15,
                  NotForThisTrace = 16;
}

// fn_trace_getinfo's properties.
namespace Property {
constexpr int32_t Options = 1, FileName = 2, MaxSize = 3, StopTime = 4, Status = 5;
}

}  // namespace Trace
}  // namespace SqlStandin
