// The extracts of a handle: the schema file of remote analysis (the
// dictionary of the attached database in tape-format framing, which
// Sbx_DictionaryConnect loads on another machine), and the extract of the
// decoded log into five SQL tables.
#pragma once

#include <cstdint>

#include "CvTypes.h"

class CColDescHash;
class CDBList;
class CDBObject;

// Result codes of the schema-file writer beside 0 and the Win32 errors of a
// failed open.
constexpr DWORD kExtractInvalidName = 87;
constexpr DWORD kExtractAllocationFailure = 8;
constexpr DWORD kExtractFailure = 0x11000000;

// Writes the schema file: TAPE, SSET, the seven dictionary streams and
// ESET, each block padded to a 512-byte boundary. The tables' column
// descriptors come from the column cache (a table whose descriptor cannot
// be had gives no column records). 0, or a code above with the last error
// text set.
DWORD WriteSchemaFile(const char* fileName, int keepExisting, CDBObject& dictionary, CDBList* databases,
                      CColDescHash& columns);
