// The driver's handles: an environment, connections and statements, each
// with its diagnostic area. The driver manager hands these pointers back to
// every entry point; a magic number at the start tells a live handle of the
// expected kind from anything else.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Protocol.h"

namespace SqlStandin {
namespace Driver {

static_assert(sizeof(SQLWCHAR) == 2, "wide ODBC text is UTF-16");

// SQL Server driver connection attributes the system sets.
constexpr SQLINTEGER kCoptUseProcForPrep = 1202;
constexpr SQLINTEGER kCoptIntegratedSecurity = 1203;
constexpr SQLINTEGER kCoptBcp = 1219;

// SQL Server's message "Duplicate key was ignored.": an index made WITH
// IGNORE_DUP_KEY dropped a duplicate row and kept the others.
constexpr int32_t kNativeDuplicateKeyIgnored = 3604;

// SQL Server's own diagnostic fields.
constexpr SQLSMALLINT kDiagSsMsgState = -1150;
constexpr SQLSMALLINT kDiagSsSeverity = -1151;
constexpr SQLSMALLINT kDiagSsSrvName = -1152;
constexpr SQLSMALLINT kDiagSsProcName = -1153;
constexpr SQLSMALLINT kDiagSsLine = -1154;

// The prefixes of the real driver's message texts: its own messages, and
// those that come from the server.
constexpr const char* kDriverPrefix = "[Microsoft][ODBC SQL Server Driver]";
constexpr const char* kServerPrefix = "[Microsoft][ODBC SQL Server Driver][SQL Server]";

struct DiagRecord {
    std::string state;
    int32_t native = 0;
    std::string message;  // with its prefix
    int32_t severity = 0;
    int32_t msgState = 0;
    int32_t line = 0;
    std::string serverName;
};

struct DiagArea {
    std::vector<DiagRecord> records;
    SQLRETURN returnCode = SQL_SUCCESS;
    SQLLEN rowCount = 0;

    void Clear() {
        records.clear();
        returnCode = SQL_SUCCESS;
    }
    // A record of the driver's own, "[Microsoft][ODBC SQL Server Driver]<text>".
    void Add(const char* state, const std::string& text, int32_t native = 0);
    // A server message: its SQLSTATE (42000 for an error without one, 01000
    // for information), number and text behind the server prefix.
    void AddServer(const Wire::Diag& d, const std::string& serverName);
};

enum class HandleKind : uint32_t { Env = 0x56454e56, Dbc = 0x56444243, Stmt = 0x56535453 };

struct Env {
    HandleKind kind = HandleKind::Env;
    DiagArea diag;
    SQLINTEGER odbcVersion = SQL_OV_ODBC3;
    SQLUINTEGER pooling = SQL_CP_OFF;
    SQLUINTEGER poolMatch = SQL_CP_STRICT_MATCH;
};

struct Stmt;

// What a parameter array's execution keeps for the next one on its
// connection: each set's converted values, the request and both frames. A
// bulk copy runs one array per batch, often on a statement of its own;
// made and freed every time, these had the C library hand the heap back to
// the system and fault it in again on every batch. Values are wiped once
// the array is over, so what is kept holds no secret.
struct ParamArrayBuffers {
    struct Set {
        std::vector<Wire::Param> params;
        bool converted = false;
        std::vector<DiagRecord> refused;  // the driver's records of a set that does not convert
    };
    std::vector<Set> sets;  // only grows; an array uses its first sets
    Wire::ArrayRequest request;
    std::vector<size_t> rows;  // the set each entry of request.sets stands for
    Wire::Encoder frame;
    std::string reply;
};

struct Dbc {
    HandleKind kind = HandleKind::Dbc;
    Env* env = nullptr;
    DiagArea diag;

    // Guards fd and the request/reply exchange on it.
    std::mutex io;
    // Guards the sending of a frame: an exchange sends under it, and so does
    // SQLCancel's attention, which another thread sends while the exchange
    // of a streaming fetch waits for its reply.
    std::mutex sendLock;
    int fd = -1;
    bool connected = false;
    bool dead = false;  // the link failed; every request fails with 08S01

    // Attributes.
    bool autocommit = true;
    SQLUINTEGER loginTimeout = 15;
    SQLUINTEGER connectionTimeout = 0;
    SQLUINTEGER txnIsolation = SQL_TXN_READ_COMMITTED;
    SQLUINTEGER accessMode = SQL_MODE_READ_WRITE;
    SQLUINTEGER packetSize = 4096;
    bool integratedSecurity = false;
    bool bulkCopy = false;
    bool useProcForPrepare = true;
    std::string initialCatalog;  // SQL_ATTR_CURRENT_CATALOG set before connecting

    // What the login gave.
    Wire::LoginReply login;
    std::string database;
    std::string dsn;
    std::string uid;
    std::string server;

    std::vector<Stmt*> statements;

    // The buffers of the last parameter array run on the connection, for
    // the next (a statement running one takes them meanwhile).
    std::mutex arraysLock;
    std::unique_ptr<ParamArrayBuffers> spareArrays;
};

struct ParamBinding {
    SQLSMALLINT ioType = SQL_PARAM_INPUT;
    SQLSMALLINT cType = SQL_C_DEFAULT;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    SQLULEN columnSize = 0;
    SQLSMALLINT digits = 0;
    SQLPOINTER value = nullptr;
    SQLLEN bufferLength = 0;
    SQLLEN* indicator = nullptr;
};

struct ColBinding {
    SQLSMALLINT cType = SQL_C_DEFAULT;
    SQLPOINTER value = nullptr;
    SQLLEN bufferLength = 0;
    SQLLEN* indicator = nullptr;
};

struct Stmt {
    HandleKind kind = HandleKind::Stmt;
    Dbc* dbc = nullptr;
    DiagArea diag;

    // The statement text of SQLPrepare (or of the last SQLExecDirect).
    std::string sql;
    bool prepared = false;
    bool described = false;  // `description` holds the server's answer
    Wire::DescribeReply description;

    // Results of the last execution: reply.results[current] is the current
    // result; row is the index of the current row (-1 before the first).
    bool executed = false;
    Wire::BatchReply reply;
    size_t current = 0;
    int64_t row = -1;
    size_t rowsetRows = 0;  // rows of the current rowset
    bool cursorOpen = false;

    // SQLGetData's position: column last read and bytes of it already given.
    SQLUSMALLINT getDataColumn = 0;
    size_t getDataOffset = 0;
    bool getDataDone = false;

    std::map<SQLUSMALLINT, ParamBinding> params;
    std::map<SQLUSMALLINT, ColBinding> cols;

    // Statement attributes.
    SQLULEN queryTimeout = 0;
    SQLULEN maxRows = 0;
    SQLULEN maxLength = 0;
    SQLULEN noScan = SQL_NOSCAN_OFF;
    SQLULEN rowArraySize = 1;
    SQLULEN rowBindType = SQL_BIND_BY_COLUMN;
    SQLUSMALLINT* rowStatus = nullptr;
    SQLULEN* rowsFetched = nullptr;
    SQLLEN* rowBindOffset = nullptr;
    SQLULEN paramsetSize = 1;
    SQLULEN paramBindType = SQL_PARAM_BIND_BY_COLUMN;
    SQLUSMALLINT* paramStatus = nullptr;
    SQLULEN* paramsProcessed = nullptr;
    SQLLEN* paramBindOffset = nullptr;
    SQLULEN retrieveData = SQL_RD_ON;
    SQLULEN concurrency = SQL_CONCUR_READ_ONLY;
    SQLULEN cursorType = SQL_CURSOR_FORWARD_ONLY;
    SQLULEN sensitivity = SQL_UNSPECIFIED;

    // SQLSetCursorName's name; empty until set (SQLGetCursorName then
    // gives the driver's own, which begins "SQL_CUR").
    std::string cursorName;
    // The open result is a cursor of the server's (a SELECT run with a
    // dynamic cursor type or locking concurrency): each fetch reads the
    // next row from the server, and a positioned UPDATE or DELETE (WHERE
    // CURRENT OF the cursor's name) on another statement of the connection
    // changes the row it stands on.
    bool serverCursor = false;

};

// The cursor name of a statement: the one set, or the driver's own.
std::string CursorNameOf(const Stmt& s);

}  // namespace Driver
}  // namespace SqlStandin
