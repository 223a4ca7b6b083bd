// The SELECT-activity rows that the collection copies from the audit data
// files of the trace packager into the CSSE section of its push file.
// Binary rows (13 SELECT, 17 EXECUTE): spid (u32 at 0), time (SYSTEMTIME at
// 4), failed flag (byte 20), text length L (u32 at 21), the text from 25;
// a SELECT row then holds a count N (u32) and N object ids (u32). Operation
// rows (8) are 17 zero-terminated text fields: spid in field 8, the time in
// field 4.
#pragma once

#include <cstdint>
#include <string>

#include "CvTypes.h"

class ICvPushFile;
class sessFilter;

constexpr uint32_t kSelectRowType = 13;
constexpr uint32_t kExecuteRowType = 17;
constexpr uint32_t kOperationRowType = 8;
constexpr uint32_t kSelectRowHeadSize = 25;
// Rows longer than this are cut to it.
constexpr uint32_t kSelectRowLimit = 32768;
// The buffer of one row read from an audit data file.
constexpr uint32_t kSelectRowBufferSize = 512 * 1024;

// The spid and time under which a row is filtered. false, with the reason,
// for a row whose lengths or fields do not fit it; for a row type without
// a session (unknown here) hasSession is false.
bool ReadSelectRowSession(const uint8_t* row, uint32_t length, uint32_t rowType, uint32_t& spid, SYSTEMTIME& time,
                          bool& hasSession, std::string& reason);

// Cuts a row above kSelectRowLimit bytes at the end of its statement text,
// keeping the head and the object ids whole. false, with the reason, when
// the row's lengths do not fit it or its ids alone exceed the limit.
bool TruncateRow(uint8_t* row, uint32_t& length, uint32_t rowType, std::string& reason);

// Copies the CSSE rows of one audit data file into the open CSSE section
// of pushFile, leaving out the rows of trusted sessions; a row that does
// not hold together is dropped with a warning. 1 after the last row; 0
// when the file cannot be read or a row cannot be written.
int ProcessTraceEAD(const char* dataFilePath, ICvPushFile* pushFile, sessFilter& filter);
