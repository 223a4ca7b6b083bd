// The XpOds.h calls over the host's procedure handle.
#include <cstring>

#include "XpCall.h"

using namespace SqlStandin::Xp;

namespace {

// Parameters count from 1 and the vector from 0: with two arguments, n = 2 gives element 1, and n
// = 3 gives null. The test for n < 1 comes before the cast, which would turn a negative n into a
// huge index. The pointer leads into the host's own vector, not to a copy.
const Argument* Arg(SRV_PROC* p, int n) {
    if (!p || !p->args || n < 1 || static_cast<size_t>(n) > p->args->size()) return nullptr;
    return &(*p->args)[static_cast<size_t>(n) - 1];
}

uint8_t TypeCode(ArgKind kind) {
    switch (kind) {
        case ArgKind::Null:
        case ArgKind::Int:
            return SRVINTN;  // a NULL constant is an int, as in SQL Server
        case ArgKind::VarChar:
            return SRVBIGVARCHAR;
        case ArgKind::NVarChar:
            return SRVNVARCHAR;
        case ArgKind::VarBinary:
            return SRVBIGVARBINARY;
    }
    return SRVINTN;
}

// The argument's bytes as the procedure sees them: an int as 4 bytes in
// the machine's order.
const void* Bytes(const Argument& a, uint32_t& length) {
    switch (a.kind) {
        case ArgKind::Null:
            length = 0;
            return nullptr;
        case ArgKind::Int:
            length = 4;
            return &a.i;
        default:
            length = static_cast<uint32_t>(a.bytes.size());
            return a.bytes.data();
    }
}

// The limit of the type in bytes, not the length of the value. For nvarchar 8000 bytes are 4000
// characters.
uint32_t MaxLength(const Argument& a) {
    switch (a.kind) {
        case ArgKind::Null:
        case ArgKind::Int:
            return 4;
        case ArgKind::NVarChar:
            return 8000;
        default:
            return 8000;
    }
}

// SRV_NULLTERM (-1) measures "abc" as 3; any other negative length counts as 0. A positive length
// is taken as given, so embedded NULs are kept.
size_t TextLength(const char* text, int length) {
    if (!text) return 0;
    return length == SRV_NULLTERM ? std::strlen(text) : length < 0 ? 0 : static_cast<size_t>(length);
}

// A new description after rows were sent starts the next result set.
void FinishResult(SRV_PROC* p) {
    // Both are reset together: with rowsSent left set, the next srv_sendrow would add its rows to
    // the previous result set.
    p->described.clear();
    p->rowsSent = false;
}

}  // namespace

extern "C" {

int srv_rpcparams(SRV_PROC* p) {
    if (!p || !p->args || p->args->empty()) return -1;
    return static_cast<int>(p->args->size());
}

int srv_paraminfo(SRV_PROC* p, int n, uint8_t* type, uint32_t* maxLength, uint32_t* actualLength, uint8_t* data,
                  int* isNull) {
    const Argument* a = Arg(p, n);
    if (!a) return XP_FAIL;
    uint32_t length = 0;
    const void* bytes = Bytes(*a, length);
    if (type) *type = TypeCode(a->kind);
    if (maxLength) *maxLength = MaxLength(*a);
    if (actualLength) *actualLength = length;
    if (isNull) *isNull = a->kind == ArgKind::Null;
    // The caller's buffer must hold the actual length, which a first call with a null `data`
    // reports. A null value leaves the buffer untouched, and no terminator is added.
    if (data && bytes && length) std::memcpy(data, bytes, length);
    return XP_SUCCEED;
}

void* srv_paramdata(SRV_PROC* p, int n) {
    const Argument* a = Arg(p, n);
    if (!a) return nullptr;
    uint32_t length = 0;
    // The cast is there for the interface's plain pointer. It points at the host's own argument,
    // so the procedure should only read through it.
    return const_cast<void*>(Bytes(*a, length));
}

// A null value and an empty string both give 0; the null flag of srv_paraminfo tells them apart.
int srv_paramlen(SRV_PROC* p, int n) {
    const Argument* a = Arg(p, n);
    if (!a) return -1;
    uint32_t length = 0;
    Bytes(*a, length);
    return static_cast<int>(length);
}

int srv_sendmsg(SRV_PROC* p, int type, DBINT number, DBTINYINT severity, DBTINYINT state, const DBCHAR*, int,
                DBUSMALLINT, const DBCHAR* text, int textLength) {
    if (!p || !p->result || (type != SRV_MSG_INFO && type != SRV_MSG_ERROR)) return XP_FAIL;
    Message m;
    m.number = number;
    m.severity = severity;
    m.state = state;
    m.error = type == SRV_MSG_ERROR;
    if (text) m.text.assign(text, TextLength(text, textLength));
    // Counts the result sets begun so far, which later places the message among them. A set begins
    // with its first row, so a message sent between srv_describe and that row still goes before
    // the set.
    m.resultIndex = p->result->results.size();
    p->result->messages.push_back(std::move(m));
    return XP_SUCCEED;
}

int srv_describe(SRV_PROC* p, int colNumber, const DBCHAR* name, int nameLength, DBINT destType, DBINT destLength,
                 DBINT, DBINT srcLength, void* srcData) {
    if (!p || !p->result) return 0;
    // Must come before the number check: after a two-column result with rows, a new column 1 would
    // otherwise be refused because 3 is expected.
    if (p->rowsSent) FinishResult(p);
    if (colNumber != static_cast<int>(p->described.size()) + 1) return 0;
    SRV_PROC::DescribedColumn c;
    if (name) c.column.name.assign(name, TextLength(name, nameLength));
    c.column.type = destType;
    c.column.maxLength = destLength;
    // Only the pointer is kept. The bytes are read at each srv_sendrow, so the buffer must live
    // until then and may be refilled between rows.
    c.data = srcData;
    c.length = srcLength;
    p->described.push_back(std::move(c));
    return colNumber;
}

int srv_setcollen(SRV_PROC* p, int colNumber, int length) {
    if (!p || colNumber < 1 || static_cast<size_t>(colNumber) > p->described.size() || length < 0) return XP_FAIL;
    p->described[static_cast<size_t>(colNumber) - 1].length = length;
    return XP_SUCCEED;
}

int srv_setcoldata(SRV_PROC* p, int colNumber, void* data) {
    if (!p || colNumber < 1 || static_cast<size_t>(colNumber) > p->described.size()) return XP_FAIL;
    p->described[static_cast<size_t>(colNumber) - 1].data = data;
    return XP_SUCCEED;
}

int srv_sendrow(SRV_PROC* p) {
    if (!p || !p->result || p->described.empty()) return XP_FAIL;
    // The first row opens the result set with the columns described so far; later rows join it.
    if (!p->rowsSent) {
        ResultSet r;
        for (const SRV_PROC::DescribedColumn& c : p->described) r.columns.push_back(c.column);
        p->result->results.push_back(std::move(r));
        p->rowsSent = true;
    }
    std::vector<std::optional<std::string>> row;
    for (const SRV_PROC::DescribedColumn& c : p->described) {
        // The pointer alone decides null: a length of 0 with a pointer is an empty value.
        if (!c.data)
            row.emplace_back(std::nullopt);
        else
            row.emplace_back(std::string(static_cast<const char*>(c.data), static_cast<size_t>(c.length)));
    }
    p->result->results.back().rows.push_back(std::move(row));
    return XP_SUCCEED;
}

int srv_senddone(SRV_PROC* p, DBUSMALLINT status, DBUSMALLINT, DBINT count) {
    if (!p || !p->result) return XP_FAIL;
    // A result described but sent without rows is still a result set.
    if (!p->described.empty() && !p->rowsSent) {
        ResultSet r;
        for (const SRV_PROC::DescribedColumn& c : p->described) r.columns.push_back(c.column);
        p->result->results.push_back(std::move(r));
    }
    // Without this the next srv_describe of column 1 could be refused. When nothing was described,
    // the call adds just a done record.
    FinishResult(p);
    p->result->dones.push_back({status, count});
    return XP_SUCCEED;
}

}  // extern "C"
