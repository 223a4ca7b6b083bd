// Client-side bulk copy over plain ODBC.
//
// The functions keep the calling convention of a SQL Server bulk-copy
// library: a bulk copy runs on an ODBC connection handle, program variables
// are bound to the table's columns by ordinal, every bcp_sendrow copies the
// bound values into the current batch, and bcp_batch / bcp_done send that
// batch. Here a batch is held in memory and sent as one prepared INSERT with
// a parameter array inside one transaction of its own, so any ODBC driver
// behind unixODBC will do and no transaction stays open between batches.
// A batch that fails is rolled back as a whole: only its rows are lost, and
// the server's records of the failure come before the library's own. A
// duplicate key that the table's IGNORE_DUP_KEY index drops (SQL Server's
// message 3604, "Duplicate key was ignored.") is no failure: the server
// leaves that row out and keeps the others, the batch is committed and the
// row counts as sent.
//
// Diagnostics of a call are kept per connection until the next bulk-copy
// call on that connection (those of a failure, and the server's information
// of a batch that succeeded, the ignored duplicates among it);
// bcp_getdiagrecW reads them in the manner of SQLGetDiagRecW.
#pragma once

// The header needs no ODBC header of its own: a connection handle is the
// driver manager's HDBC (a pointer), wide text is UTF-16 (SQLWCHAR) and the
// results are ODBC return codes (16-bit).
#include <cstdint>

typedef int32_t DBINT;
typedef int32_t BCPINT;
typedef int16_t BCPRETCODE;

// Results of bcp_initW, bcp_bind, bcp_sendrow and bcp_control.
constexpr BCPRETCODE SUCCEED = 1;
constexpr BCPRETCODE FAIL = 0;

// Direction of bcp_initW; only copying into the table is supported.
constexpr BCPINT DB_IN = 1;
constexpr BCPINT DB_OUT = 2;

// Data length of bcp_bind: the length comes from the prefix or the terminator
// (or the type, for fixed-length types). SQL_NULL_DATA sends NULL.
constexpr DBINT SQL_VARLEN_DATA = -10;

// Options of bcp_control.
constexpr BCPINT BCPBATCH = 4;  // rows after which bcp_sendrow sends the batch itself; 0 = never

// Program variable types of bcp_bind (the server's type tokens).
constexpr BCPINT SQLIMAGE = 0x22;
constexpr BCPINT SQLTEXT = 0x23;
constexpr BCPINT SQLVARBINARY = 0x25;
constexpr BCPINT BCP_SQLVARCHAR = 0x27;  // SQLVARCHAR, a name the ODBC headers already use
constexpr BCPINT SQLBINARY = 0x2d;
constexpr BCPINT SQLCHARACTER = 0x2f;
constexpr BCPINT SQLINT1 = 0x30;
constexpr BCPINT SQLBIT = 0x32;
constexpr BCPINT SQLINT2 = 0x34;
constexpr BCPINT SQLINT4 = 0x38;
constexpr BCPINT SQLFLT4 = 0x3b;
constexpr BCPINT SQLFLT8 = 0x3e;
constexpr BCPINT SQLNTEXT = 0x63;
constexpr BCPINT SQLINT8 = 0x7f;
constexpr BCPINT SQLBIGVARBINARY = 0xa5;
constexpr BCPINT SQLBIGVARCHAR = 0xa7;
constexpr BCPINT SQLBIGBINARY = 0xad;
constexpr BCPINT SQLBIGCHAR = 0xaf;
constexpr BCPINT SQLNVARCHAR = 0xe7;
constexpr BCPINT SQLNCHAR = 0xef;

#ifdef __cplusplus
extern "C" {
#endif

// Starts a bulk copy into the table (a name of one to three parts, each bare,
// in [] or in ""). Data and error files are not supported and must be null.
BCPRETCODE bcp_initW(void* connection, const char16_t* table, const char16_t* dataFile, const char16_t* errorFile,
                  BCPINT direction);
// The same with a UTF-8 table name.
BCPRETCODE bcp_initA(void* connection, const char* table, const char* dataFile, const char* errorFile,
                  BCPINT direction);

// Binds a program variable to column `ordinal` (from 1). indicatorLength is
// the size of a length prefix in front of the data (0, 1, 2, 4 or 8 bytes);
// dataLength a fixed length, SQL_VARLEN_DATA or SQL_NULL_DATA; terminator an
// optional byte sequence that ends the data.
BCPRETCODE bcp_bind(void* connection, const unsigned char* data, BCPINT indicatorLength, DBINT dataLength, const unsigned char* terminator,
                 BCPINT terminatorLength, BCPINT dataType, BCPINT ordinal);

// Copies the bound values into the current batch.
BCPRETCODE bcp_sendrow(void* connection);

// Sends and commits the current batch. Returns the rows sent in it (rows
// whose duplicate key the server ignored among them), or -1 when the batch
// failed (its rows are not in the table).
DBINT bcp_batch(void* connection);

// Sends the last batch and ends the bulk copy. Returns the rows sent in that
// batch, as bcp_batch, or -1.
DBINT bcp_done(void* connection);

BCPRETCODE bcp_control(void* connection, BCPINT option, void* value);

// Diagnostic record `record` (from 1) of the last bulk-copy call on the
// connection: SQL_SUCCESS (0), or SQL_NO_DATA (100) past the last record. state holds
// six units; message takes at most bufferLength units with the NUL.
int16_t bcp_getdiagrecW(void* connection, int16_t record, char16_t* state, int32_t* nativeError, char16_t* message,
                        int16_t bufferLength, int16_t* textLength);

#ifdef __cplusplus
}
#endif
