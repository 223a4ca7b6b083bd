// The CSLD section of a database's push file: the data changes of the
// collection window as the log reader hands them out, each change as its
// key rows, its log record row and its column rows, then one row for every
// aborted transaction begun before the range.
#pragma once

#include "CvTypes.h"

class CLogReader;
class ICvPushFile;
class sessFilter;

// Adds one audited table to the reader's table filter; a table the log
// reader does not resolve is reported as a warning and its changes are not
// collected. 1 when the table was added.
int AddAuditedTable(CLogReader* logReader, const char* table, const char* logicalKey, const char* includeColumns,
                    const char* opFilter);

// 1 when the section has been written and closed; 0 with the reason in the
// thread's report text. With no audited table resolved the section is
// written empty and the log is not read.
int DoLogDataExport(CLogReader* logReader, ICvPushFile* pushFile, sessFilter& filter, const SYSTEMTIME& windowStart,
                    const SYSTEMTIME& windowEnd);
