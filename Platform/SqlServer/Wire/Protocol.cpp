#include "Protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "Bytes.h"

namespace SqlStandin {
namespace Wire {

// ---- Encoder / Decoder ------------------------------------------------------

void Encoder::U8(uint8_t v) { m_data.push_back(static_cast<char>(v)); }

void Encoder::U32(uint32_t v) {
    char b[4];
    Standin::PutU32(b, v);
    m_data.append(b, 4);
}

void Encoder::I32(int32_t v) { U32(static_cast<uint32_t>(v)); }

void Encoder::I64(int64_t v) {
    char b[8];
    Standin::PutU64(b, static_cast<uint64_t>(v));
    m_data.append(b, 8);
}

void Encoder::F64(double v) {
    uint64_t u;
    static_assert(sizeof(u) == sizeof(v));
    std::memcpy(&u, &v, sizeof(u));
    I64(static_cast<int64_t>(u));
}

void Encoder::Bytes(const std::string& v) {
    U32(static_cast<uint32_t>(v.size()));
    m_data.append(v);
}

bool Decoder::U8(uint8_t& v) {
    if (m_end - m_p < 1) return false;
    v = static_cast<uint8_t>(*m_p++);
    return true;
}

bool Decoder::U32(uint32_t& v) {
    if (m_end - m_p < 4) return false;
    v = Standin::GetU32(m_p);
    m_p += 4;
    return true;
}

bool Decoder::I32(int32_t& v) {
    uint32_t u;
    if (!U32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
}

bool Decoder::I64(int64_t& v) {
    if (m_end - m_p < 8) return false;
    v = static_cast<int64_t>(Standin::GetU64(m_p));
    m_p += 8;
    return true;
}

bool Decoder::F64(double& v) {
    int64_t i;
    if (!I64(i)) return false;
    uint64_t u = static_cast<uint64_t>(i);
    std::memcpy(&v, &u, sizeof(v));
    return true;
}

bool Decoder::Bytes(std::string& v) {
    uint32_t n;
    const char* start = m_p;
    if (!U32(n)) return false;
    if (static_cast<size_t>(m_end - m_p) < n) {
        m_p = start;
        return false;
    }
    v.assign(m_p, n);
    m_p += n;
    return true;
}

// ---- field helpers ----------------------------------------------------------
//
// Booleans are one byte, 0 or 1; 16-bit integers travel as 32 bits and are
// refused on decoding when out of range. Every element of a vector takes at
// least one byte, so a forged count cannot make a decoder loop longer than
// the frame is long.

namespace {

void Bool(Encoder& e, bool v) { e.U8(v ? 1 : 0); }

bool Bool(Decoder& d, bool& v) {
    uint8_t b;
    if (!d.U8(b) || b > 1) return false;
    v = b == 1;
    return true;
}

void I16(Encoder& e, int16_t v) { e.I32(v); }

bool I16(Decoder& d, int16_t& v) {
    int32_t i;
    if (!d.I32(i) || i < INT16_MIN || i > INT16_MAX) return false;
    v = static_cast<int16_t>(i);
    return true;
}

void Put(Encoder& e, const Value& v) {
    e.U8(static_cast<uint8_t>(v.kind));
    switch (v.kind) {
    case ValueKind::Null: break;
    case ValueKind::Int: e.I64(v.i); break;
    case ValueKind::Real: e.F64(v.r); break;
    case ValueKind::Text:
    case ValueKind::Blob: e.Bytes(v.bytes); break;
    }
}

bool Get(Decoder& d, Value& v) {
    uint8_t kind;
    if (!d.U8(kind)) return false;
    v = Value{};
    switch (kind) {
    case static_cast<uint8_t>(ValueKind::Null): v.kind = ValueKind::Null; return true;
    case static_cast<uint8_t>(ValueKind::Int): v.kind = ValueKind::Int; return d.I64(v.i);
    case static_cast<uint8_t>(ValueKind::Real): v.kind = ValueKind::Real; return d.F64(v.r);
    case static_cast<uint8_t>(ValueKind::Text): v.kind = ValueKind::Text; return d.Bytes(v.bytes);
    case static_cast<uint8_t>(ValueKind::Blob): v.kind = ValueKind::Blob; return d.Bytes(v.bytes);
    default: return false;
    }
}

void Put(Encoder& e, const Column& c) {
    e.Bytes(c.name);
    I16(e, c.sqlType);
    e.U32(c.size);
    I16(e, c.digits);
    Bool(e, c.nullable);
    Bool(e, c.autoIncrement);
    e.Bytes(c.typeName);
    e.Bytes(c.table);
}

bool Get(Decoder& d, Column& c) {
    return d.Bytes(c.name) && I16(d, c.sqlType) && d.U32(c.size) && I16(d, c.digits) &&
           Bool(d, c.nullable) && Bool(d, c.autoIncrement) && d.Bytes(c.typeName) && d.Bytes(c.table);
}

void Put(Encoder& e, const Diag& g) {
    e.Bytes(g.sqlState);
    e.I32(g.native);
    e.I32(g.severity);
    e.I32(g.state);
    e.I32(g.line);
    e.Bytes(g.message);
}

bool Get(Decoder& d, Diag& g) {
    return d.Bytes(g.sqlState) && d.I32(g.native) && d.I32(g.severity) && d.I32(g.state) &&
           d.I32(g.line) && d.Bytes(g.message);
}

void Put(Encoder& e, const std::string& s) { e.Bytes(s); }
bool Get(Decoder& d, std::string& s) { return d.Bytes(s); }

template <typename T> void Put(Encoder& e, const std::vector<T>& v);
template <typename T> bool Get(Decoder& d, std::vector<T>& v);
void Put(Encoder& e, const BatchReply& m);
bool Get(Decoder& d, BatchReply& m);

void Put(Encoder& e, const Param& p) {
    Put(e, p.value);
    I16(e, p.sqlType);
    Bool(e, p.output);
}

bool Get(Decoder& d, Param& p) { return Get(d, p.value) && I16(d, p.sqlType) && Bool(d, p.output); }

void Put(Encoder& e, const Result& r) {
    Bool(e, r.hasRows);
    Put(e, r.columns);
    Put(e, r.rows);
    e.I64(r.rowCount);
    Bool(e, r.error);
    Put(e, r.diags);
}

bool Get(Decoder& d, Result& r) {
    return Bool(d, r.hasRows) && Get(d, r.columns) && Get(d, r.rows) && d.I64(r.rowCount) &&
           Bool(d, r.error) && Get(d, r.diags);
}

template <typename T> void Put(Encoder& e, const std::vector<T>& v) {
    e.U32(static_cast<uint32_t>(v.size()));
    for (const T& x : v) Put(e, x);
}

template <typename T> bool Get(Decoder& d, std::vector<T>& v) {
    uint32_t n;
    if (!d.U32(n)) return false;
    v.clear();
    for (uint32_t k = 0; k < n; ++k) {
        T x{};
        if (!Get(d, x)) return false;
        v.push_back(std::move(x));
    }
    return true;
}

void PutBools(Encoder& e, const std::vector<bool>& v) {
    e.U32(static_cast<uint32_t>(v.size()));
    for (bool b : v) Bool(e, b);
}

bool GetBools(Decoder& d, std::vector<bool>& v) {
    uint32_t n;
    if (!d.U32(n)) return false;
    v.clear();
    for (uint32_t k = 0; k < n; ++k) {
        bool b;
        if (!Bool(d, b)) return false;
        v.push_back(b);
    }
    return true;
}

void Put(Encoder& e, const BatchReply& m) {
    Put(e, m.results);
    Put(e, m.diags);
    Bool(e, m.failed);
    Bool(e, m.hasReturnValue);
    Put(e, m.returnValue);
    e.U32(static_cast<uint32_t>(m.outputs.size()));
    for (const auto& [ordinal, value] : m.outputs) {
        e.U32(ordinal);
        Put(e, value);
    }
    e.Bytes(m.database);
    Bool(e, m.connectionLost);
    Bool(e, m.streaming);
}

bool Get(Decoder& d, BatchReply& m) {
    uint32_t n;
    if (!Get(d, m.results) || !Get(d, m.diags) || !Bool(d, m.failed) || !Bool(d, m.hasReturnValue) ||
        !Get(d, m.returnValue) || !d.U32(n))
        return false;
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t ordinal;
        Value value;
        if (!d.U32(ordinal) || !Get(d, value)) return false;
        m.outputs[ordinal] = std::move(value);
    }
    return d.Bytes(m.database) && Bool(d, m.connectionLost) && Bool(d, m.streaming);
}

// The fewest bytes a parameter takes: its value's kind, its SQL type and
// its output flag.
constexpr size_t kMinParamBytes = 1 + 4 + 1;

// A message decodes only when the frame holds exactly its fields; nothing
// is kept of one that does not.
template <typename M, typename F> bool DecodeWhole(Decoder& d, M& m, F fields) {
    m = M{};
    if (fields() && d.AtEnd()) return true;
    m = M{};
    return false;
}

}  // namespace

// ---- messages ---------------------------------------------------------------

void Encode(Encoder& e, const LoginRequest& m) {
    e.U32(m.protocolVersion);
    e.U32(static_cast<uint32_t>(m.attributes.size()));
    for (const auto& [k, v] : m.attributes) {
        e.Bytes(k);
        e.Bytes(v);
    }
    e.Bytes(m.osUser);
}

bool Decode(Decoder& d, LoginRequest& m) {
    return DecodeWhole(d, m, [&] {
        uint32_t n;
        if (!d.U32(m.protocolVersion) || !d.U32(n)) return false;
        for (uint32_t k = 0; k < n; ++k) {
            std::string key, value;
            if (!d.Bytes(key) || !d.Bytes(value)) return false;
            m.attributes[key] = std::move(value);
        }
        return d.Bytes(m.osUser);
    });
}

void Encode(Encoder& e, const LoginReply& m) {
    Bool(e, m.ok);
    Put(e, m.diags);
    e.I32(m.spid);
    e.Bytes(m.serverName);
    e.Bytes(m.dbmsName);
    e.Bytes(m.dbmsVersion);
    e.Bytes(m.database);
    e.Bytes(m.user);
}

bool Decode(Decoder& d, LoginReply& m) {
    return DecodeWhole(d, m, [&] {
        return Bool(d, m.ok) && Get(d, m.diags) && d.I32(m.spid) && d.Bytes(m.serverName) &&
               d.Bytes(m.dbmsName) && d.Bytes(m.dbmsVersion) && d.Bytes(m.database) && d.Bytes(m.user);
    });
}

void Encode(Encoder& e, const ExecRequest& m) {
    e.Bytes(m.sql);
    Put(e, m.params);
}

bool Decode(Decoder& d, ExecRequest& m) {
    return DecodeWhole(d, m, [&] { return d.Bytes(m.sql) && Get(d, m.params); });
}

void Encode(Encoder& e, const PrepareRequest& m) { e.Bytes(m.sql); }

bool Decode(Decoder& d, PrepareRequest& m) {
    return DecodeWhole(d, m, [&] { return d.Bytes(m.sql); });
}

void Encode(Encoder& e, const BatchReply& m) { Put(e, m); }

bool Decode(Decoder& d, BatchReply& m) {
    return DecodeWhole(d, m, [&] { return Get(d, m); });
}

void Encode(Encoder& e, const DescribeReply& m) {
    Bool(e, m.ok);
    Put(e, m.diags);
    Put(e, m.columns);
    e.U32(m.paramCount);
}

bool Decode(Decoder& d, DescribeReply& m) {
    return DecodeWhole(d, m, [&] {
        return Bool(d, m.ok) && Get(d, m.diags) && Get(d, m.columns) && d.U32(m.paramCount);
    });
}

void Encode(Encoder& e, const EndTranRequest& m) { Bool(e, m.commit); }

bool Decode(Decoder& d, EndTranRequest& m) {
    return DecodeWhole(d, m, [&] { return Bool(d, m.commit); });
}

void Encode(Encoder& e, const SetAutocommitRequest& m) { Bool(e, m.on); }

bool Decode(Decoder& d, SetAutocommitRequest& m) {
    return DecodeWhole(d, m, [&] { return Bool(d, m.on); });
}

void Encode(Encoder& e, const CatalogRequest& m) {
    e.Bytes(m.function);
    Put(e, m.args);
    PutBools(e, m.argNull);
}

bool Decode(Decoder& d, CatalogRequest& m) {
    return DecodeWhole(d, m, [&] { return d.Bytes(m.function) && Get(d, m.args) && GetBools(d, m.argNull); });
}

void Encode(Encoder& e, const StatusReply& m) {
    Bool(e, m.ok);
    Put(e, m.diags);
}

bool Decode(Decoder& d, StatusReply& m) {
    return DecodeWhole(d, m, [&] { return Bool(d, m.ok) && Get(d, m.diags); });
}

void Encode(Encoder& e, const ArrayRequest& m) {
    e.Bytes(m.sql);
    e.U32(m.paramCount);
    e.U32(static_cast<uint32_t>(m.sets.size()));
    for (const std::vector<Param>& set : m.sets)
        for (const Param& p : set) Put(e, p);
}

bool Decode(Decoder& d, ArrayRequest& m) {
    return DecodeWhole(d, m, [&] {
        uint32_t sets;
        if (!d.Bytes(m.sql) || !d.U32(m.paramCount) || !d.U32(sets)) return false;
        // Counts are checked against the bytes that follow before anything
        // is made of them: a forged count is refused at once.
        if (m.paramCount == 0 || sets == 0 ||
            static_cast<uint64_t>(sets) * m.paramCount > d.Remaining() / kMinParamBytes)
            return false;
        m.sets.resize(sets);
        for (std::vector<Param>& set : m.sets) {
            set.resize(m.paramCount);
            for (Param& p : set)
                if (!Get(d, p)) return false;
        }
        return true;
    });
}

void Encode(Encoder& e, const ArrayReply& m) { Put(e, m.sets); }

bool ArrayReplyEncoder::Add(const BatchReply& reply, size_t limit) {
    size_t before = m_e.Data().size();
    Put(m_e, reply);
    if (m_e.Data().size() >= limit) {
        m_e.Data().resize(before);
        return false;
    }
    ++m_count;
    return true;
}

const std::string& ArrayReplyEncoder::Data() {
    Standin::PutU32(m_e.Data().data(), m_count);
    return m_e.Data();
}

// The fewest bytes a BatchReply takes: its counts, flags, a NULL return
// value and an empty database name.
constexpr size_t kMinBatchReplyBytes = 4 + 4 + 1 + 1 + 1 + 4 + 4 + 1 + 1;

void Encode(Encoder& e, const StreamRowsReply& m) {
    Put(e, m.rows);
    Bool(e, m.ended);
    Bool(e, m.cancelled);
}

bool Decode(Decoder& d, StreamRowsReply& m) {
    return DecodeWhole(d, m, [&] { return Get(d, m.rows) && Bool(d, m.ended) && Bool(d, m.cancelled); });
}

bool Decode(Decoder& d, ArrayReply& m) {
    return DecodeWhole(d, m, [&] {
        uint32_t n;
        if (!d.U32(n) || n == 0 || n > d.Remaining() / kMinBatchReplyBytes) return false;
        m.sets.resize(n);
        for (BatchReply& set : m.sets)
            if (!Get(d, set)) return false;
        return true;
    });
}

// ---- frames -----------------------------------------------------------------

namespace {

bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly n bytes. `got` says how many arrived before a failure, so
// the caller can tell a clean end of stream (nothing read) from a cut frame.
bool RecvAll(int fd, char* p, size_t n, size_t& got) {
    got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, p + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {
            errno = got == 0 ? 0 : ECONNRESET;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

bool SendFrame(int fd, MessageType type, const std::string& payload) {
    if (payload.size() >= kMaxFrame) {
        errno = EMSGSIZE;
        return false;
    }
    uint32_t length = static_cast<uint32_t>(payload.size()) + 1;
    std::string head(5, '\0');
    Standin::PutU32(head.data(), length);
    head[4] = static_cast<char>(type);
    // Small frames go in one send so a request is not split into two packets.
    if (payload.size() <= 64 * 1024) {
        head.append(payload);
        return SendAll(fd, head.data(), head.size());
    }
    return SendAll(fd, head.data(), head.size()) && SendAll(fd, payload.data(), payload.size());
}

bool RecvFrame(int fd, MessageType& type, std::string& payload) {
    payload.clear();
    unsigned char head[5];
    size_t got;
    if (!RecvAll(fd, reinterpret_cast<char*>(head), 4, got)) return false;
    uint32_t length = Standin::GetU32(head);
    if (length == 0) {
        errno = EPROTO;  // a frame always holds its type byte
        return false;
    }
    if (length > kMaxFrame) {
        errno = EMSGSIZE;
        return false;
    }
    if (!RecvAll(fd, reinterpret_cast<char*>(head + 4), 1, got)) {
        if (errno == 0) errno = ECONNRESET;
        return false;
    }
    type = static_cast<MessageType>(head[4]);
    // The buffer grows with what arrives rather than with what the length
    // claims, so a forged length costs no memory the peer does not send.
    size_t want = length - 1;
    constexpr size_t kStep = 1024 * 1024;
    while (payload.size() < want) {
        size_t have = payload.size();
        size_t chunk = std::min(kStep, want - have);
        payload.resize(have + chunk);
        if (!RecvAll(fd, payload.data() + have, chunk, got)) {
            if (errno == 0) errno = ECONNRESET;
            payload.clear();
            return false;
        }
    }
    return true;
}

// ---- instance file ----------------------------------------------------------

std::string InstanceFilePath(const std::string& machineRoot, const std::string& instance) {
    // Instance names compare without regard to case, so the file name is the
    // upper-case name. A name that could leave the directory names no file.
    std::string name = instance.empty() ? std::string("MSSQLSERVER") : instance;
    if (name == "." || name == "..") return std::string();
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == '\0') return std::string();
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::string root = machineRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root + "/sqlserver/" + name + ".instance";
}

}  // namespace Wire
}  // namespace SqlStandin
