// The SQL Server stand-in's wire protocol, spoken between the ODBC driver
// and the server process over a Unix socket or a loopback TCP connection.
//
// Every message is one frame: a 32-bit little-endian length (of what
// follows), one byte of MessageType, then the message's fields. Fields are
// encoded by Encoder/Decoder below: integers little-endian, texts and byte
// strings as a 32-bit length and the bytes (texts are UTF-8), vectors as a
// 32-bit count and the elements. A frame longer than kMaxFrame is refused.
//
// The conversation: the client sends Login and gets LoginReply (ok or the
// diagnostics of the refusal); then any number of requests, each answered
// by exactly one reply; Close (or the end of the connection) ends it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace SqlStandin {
namespace Wire {

constexpr uint32_t kMaxFrame = 256u * 1024u * 1024u;
constexpr uint32_t kProtocolVersion = 1;

enum class MessageType : uint8_t {
    // client to server
    Login = 1,
    ExecDirect = 2,   // ExecRequest
    Prepare = 3,      // PrepareRequest: describe without running
    SetAutocommit = 4,
    EndTran = 5,      // EndTranRequest
    Catalog = 6,      // CatalogRequest
    Cancel = 7,
    Close = 8,
    ExecArray = 9,    // ArrayRequest: a parameter array
    // While a batch's result streams (BatchReply::streaming): the next rows,
    // waited for; and the client's attention, which ends the stream (the
    // fetch waiting, if any, is answered as cancelled; otherwise nothing is).
    StreamFetch = 10,
    Attention = 11,
    // server to client
    LoginReply = 64,
    BatchReply = 65,      // to ExecDirect and Catalog
    DescribeReply = 66,   // to Prepare
    StatusReply = 67,     // to SetAutocommit, EndTran, Cancel
    ArrayReply = 68,      // to ExecArray
    StreamRows = 69,      // to StreamFetch
};

enum class ValueKind : uint8_t { Null = 0, Int = 1, Real = 2, Text = 3, Blob = 4 };

// One value of a row or parameter. Text is UTF-8; Blob holds raw bytes in
// `bytes`. Dates travel as text in "YYYY-MM-DD hh:mm:ss.fff".
struct Value {
    ValueKind kind = ValueKind::Null;
    int64_t i = 0;
    double r = 0;
    std::string bytes;  // Text or Blob
};

inline Value NullValue() { return Value(); }
inline Value IntValue(int64_t i) {
    Value v;
    v.kind = ValueKind::Int;
    v.i = i;
    return v;
}
inline Value RealValue(double r) {
    Value v;
    v.kind = ValueKind::Real;
    v.r = r;
    return v;
}
inline Value TextValue(std::string text) {
    Value v;
    v.kind = ValueKind::Text;
    v.bytes = std::move(text);
    return v;
}
inline Value BlobValue(std::string bytes) {
    Value v;
    v.kind = ValueKind::Blob;
    v.bytes = std::move(bytes);
    return v;
}

// A result column as ODBC describes it. sqlType is the ODBC SQL type
// (SQL_INTEGER, SQL_VARCHAR, SQL_WVARCHAR, SQL_TYPE_TIMESTAMP, SQL_BINARY,
// ...), size the column size, digits the decimal digits. typeName is SQL
// Server's own name ("int", "varchar", "timestamp", ...).
struct Column {
    std::string name;
    int16_t sqlType = 0;
    uint32_t size = 0;
    int16_t digits = 0;
    bool nullable = true;
    bool autoIncrement = false;
    std::string typeName;
    std::string table;
};

// One diagnostic record: SQLSTATE, SQL Server's native error number, its
// severity and state, and the text. Severity 10 and below is information
// (SQL_SUCCESS_WITH_INFO), above 10 an error.
struct Diag {
    std::string sqlState;
    int32_t native = 0;
    int32_t severity = 16;
    int32_t state = 1;
    int32_t line = 1;
    std::string message;
};

// What one statement of a batch produced: a result set (hasRows, even when
// it holds no rows), or a row count (-1 when the statement counts none).
// Its diagnostics are reported with it. `error` marks a failed statement.
struct Result {
    bool hasRows = false;
    std::vector<Column> columns;
    std::vector<std::vector<Value>> rows;
    int64_t rowCount = -1;
    bool error = false;
    std::vector<Diag> diags;
};

// The reply to a batch: its results in order, diagnostics that belong to
// no result, a procedure's return value ({? = call ...}), output
// parameters by ordinal (1-based), and the database current after it.
struct BatchReply {
    std::vector<Result> results;
    std::vector<Diag> diags;
    bool failed = false;  // nothing ran, or the batch was ended by an error
    bool hasReturnValue = false;
    Value returnValue;
    std::map<uint32_t, Value> outputs;
    std::string database;
    bool connectionLost = false;  // the server ends the connection after it
    // The last result set goes on past the rows given: its further rows
    // come with StreamFetch (sp_trace_getdata's rowset).
    bool streaming = false;
};

// The rows a StreamFetch brings; `ended`: the result set is over (no rows
// follow), `cancelled`: the client's attention ended it.
struct StreamRowsReply {
    std::vector<std::vector<Value>> rows;
    bool ended = false;
    bool cancelled = false;
};

struct Param {
    Value value;
    int16_t sqlType = 0;  // the SQL type the application bound
    bool output = false;  // SQL_PARAM_OUTPUT or SQL_PARAM_INPUT_OUTPUT
};

struct LoginRequest {
    uint32_t protocolVersion = kProtocolVersion;
    // Connection attributes as the application gave them, keys upper-case:
    // SERVER, DATABASE, UID, PWD, APP, WSID, TRUSTED_CONNECTION, LANGUAGE.
    std::map<std::string, std::string> attributes;
    std::string osUser;  // the client's OS user, for integrated security
};

struct LoginReply {
    bool ok = false;
    std::vector<Diag> diags;  // the refusal, or information (database changed)
    int32_t spid = 0;
    std::string serverName;   // @@SERVERNAME
    std::string dbmsName;     // "Microsoft SQL Server"
    std::string dbmsVersion;  // "07.00.0623" or "08.00.0194" style
    std::string database;
    std::string user;
};

struct ExecRequest {
    std::string sql;
    std::vector<Param> params;
};

// A parameter array: one statement text run once for each set of values,
// every set holding paramCount values (at least one). The reply holds the
// BatchReply of each set that ran, in order: of every set, or of the first
// ones only when their replies outgrew kArrayReplyBytes (the client sends
// the others again), never of none.
struct ArrayRequest {
    std::string sql;
    uint32_t paramCount = 0;
    std::vector<std::vector<Param>> sets;
};

struct ArrayReply {
    std::vector<BatchReply> sets;
};

// The server stops running an array's sets once their replies take this
// many bytes, so that the reply frame stays far below kMaxFrame.
constexpr uint32_t kArrayReplyBytes = kMaxFrame / 4;

struct PrepareRequest {
    std::string sql;
};

struct DescribeReply {
    bool ok = false;
    std::vector<Diag> diags;
    std::vector<Column> columns;  // of the first result set; empty if none
    uint32_t paramCount = 0;
};

struct EndTranRequest {
    bool commit = true;
};

struct SetAutocommitRequest {
    bool on = true;
};

// The catalogue functions: function is "tables", "columns", "primarykeys"
// or "typeinfo"; args are the ODBC call's arguments in order (catalog,
// schema, table, column / table type, or the data type as text), with
// argNull[i] set where the application passed a null pointer.
struct CatalogRequest {
    std::string function;
    std::vector<std::string> args;
    std::vector<bool> argNull;
};

struct StatusReply {
    bool ok = true;
    std::vector<Diag> diags;
};

// Encoding of the fields above. Decoder functions return false on a short
// or malformed frame, never reading past its end.
class Encoder {
public:
    void U8(uint8_t v);
    void U32(uint32_t v);
    void I32(int32_t v);
    void I64(int64_t v);
    void F64(double v);
    void Bytes(const std::string& v);
    std::string& Data() { return m_data; }
    const std::string& Data() const { return m_data; }

private:
    std::string m_data;
};

class Decoder {
public:
    Decoder(const char* data, size_t size) : m_p(data), m_end(data + size) {}
    bool U8(uint8_t& v);
    bool U32(uint32_t& v);
    bool I32(int32_t& v);
    bool I64(int64_t& v);
    bool F64(double& v);
    bool Bytes(std::string& v);
    bool AtEnd() const { return m_p == m_end; }
    size_t Remaining() const { return static_cast<size_t>(m_end - m_p); }

private:
    const char* m_p;
    const char* m_end;
};

void Encode(Encoder& e, const LoginRequest& m);
void Encode(Encoder& e, const LoginReply& m);
void Encode(Encoder& e, const ExecRequest& m);
void Encode(Encoder& e, const PrepareRequest& m);
void Encode(Encoder& e, const BatchReply& m);
void Encode(Encoder& e, const DescribeReply& m);
void Encode(Encoder& e, const EndTranRequest& m);
void Encode(Encoder& e, const SetAutocommitRequest& m);
void Encode(Encoder& e, const CatalogRequest& m);
void Encode(Encoder& e, const StatusReply& m);
void Encode(Encoder& e, const ArrayRequest& m);
void Encode(Encoder& e, const ArrayReply& m);
void Encode(Encoder& e, const StreamRowsReply& m);

// An ArrayReply encoded as its sets run: each set's reply is appended as it
// comes, so the server knows the size so far without encoding anything
// twice. Data() is the same as Encode of the ArrayReply of those sets.
class ArrayReplyEncoder {
public:
    ArrayReplyEncoder() { m_e.U32(0); }
    // Appends a set's reply; false, with nothing appended, when the data
    // would reach `limit` bytes.
    bool Add(const BatchReply& reply, size_t limit = SIZE_MAX);
    size_t Size() const { return m_e.Data().size(); }
    uint32_t Count() const { return m_count; }
    const std::string& Data();

private:
    Encoder m_e;
    uint32_t m_count = 0;
};

bool Decode(Decoder& d, LoginRequest& m);
bool Decode(Decoder& d, LoginReply& m);
bool Decode(Decoder& d, ExecRequest& m);
bool Decode(Decoder& d, PrepareRequest& m);
bool Decode(Decoder& d, BatchReply& m);
bool Decode(Decoder& d, DescribeReply& m);
bool Decode(Decoder& d, EndTranRequest& m);
bool Decode(Decoder& d, SetAutocommitRequest& m);
bool Decode(Decoder& d, CatalogRequest& m);
bool Decode(Decoder& d, StatusReply& m);
bool Decode(Decoder& d, ArrayRequest& m);
bool Decode(Decoder& d, ArrayReply& m);
bool Decode(Decoder& d, StreamRowsReply& m);

// Blocking frame I/O on a connected socket. SendFrame writes the whole
// frame (retrying on EINTR, with MSG_NOSIGNAL); RecvFrame reads one frame,
// refusing one longer than kMaxFrame. Both return false with errno set on
// failure; RecvFrame returns false with errno 0 at a clean end of stream.
bool SendFrame(int fd, MessageType type, const std::string& payload);
bool RecvFrame(int fd, MessageType& type, std::string& payload);

// Where the driver finds a running instance: the server writes this file,
// "<machine root>/sqlserver/<INSTANCE>.instance", once it listens, with
// lines "socket=PATH", "port=N", "pid=N"; and removes it when it stops.
// The default instance is named MSSQLSERVER.
std::string InstanceFilePath(const std::string& machineRoot, const std::string& instance);

}  // namespace Wire
}  // namespace SqlStandin
