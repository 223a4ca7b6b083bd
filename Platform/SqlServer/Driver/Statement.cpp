#include "Statement.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "Connection.h"
#include "Convert.h"

namespace SqlStandin {
namespace Driver {

namespace {

SQLRETURN Worse(SQLRETURN a, SQLRETURN b) {
    if (a == SQL_ERROR || b == SQL_ERROR) return SQL_ERROR;
    if (a == SQL_SUCCESS_WITH_INFO || b == SQL_SUCCESS_WITH_INFO) return SQL_SUCCESS_WITH_INFO;
    if (a == SQL_NO_DATA || b == SQL_NO_DATA) return SQL_NO_DATA;
    return SQL_SUCCESS;
}

// Bytes one element of a column-wise bound array takes: the buffer length
// for variable-length data, the C type's own size otherwise.
size_t ElementSize(SQLSMALLINT cType, SQLSMALLINT sqlType, SQLLEN bufferLength) {
    if (cType == SQL_C_DEFAULT) cType = DefaultCType(sqlType);
    switch (cType) {
    case SQL_C_SLONG: case SQL_C_LONG: case SQL_C_ULONG: case SQL_C_FLOAT: return 4;
    case SQL_C_SSHORT: case SQL_C_SHORT: case SQL_C_USHORT: return 2;
    case SQL_C_STINYINT: case SQL_C_TINYINT: case SQL_C_UTINYINT: case SQL_C_BIT: return 1;
    case SQL_C_SBIGINT: case SQL_C_UBIGINT: case SQL_C_DOUBLE: return 8;
    case SQL_C_TYPE_TIMESTAMP: case SQL_C_TIMESTAMP: return sizeof(SQL_TIMESTAMP_STRUCT);
    case SQL_C_TYPE_DATE: case SQL_C_DATE: return sizeof(SQL_DATE_STRUCT);
    case SQL_C_TYPE_TIME: case SQL_C_TIME: return sizeof(SQL_TIME_STRUCT);
    default: return bufferLength > 0 ? static_cast<size_t>(bufferLength) : 0;
    }
}

// The first keyword of a statement text, upper-case.
std::string FirstKeyword(const std::string& sql) {
    size_t i = 0;
    for (;;) {
        while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
        if (sql.compare(i, 2, "--") == 0) {
            size_t e = sql.find('\n', i);
            i = e == std::string::npos ? sql.size() : e + 1;
        } else if (sql.compare(i, 2, "/*") == 0) {
            size_t e = sql.find("*/", i + 2);
            i = e == std::string::npos ? sql.size() : e + 2;
        } else {
            break;
        }
    }
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
    return word;
}

// "{? = call ...}": the first marker takes the procedure's return value.
bool HasReturnMarker(const std::string& sql) {
    size_t i = sql.find_first_not_of(" \t\r\n");
    if (i == std::string::npos || sql[i] != '{') return false;
    i = sql.find_first_not_of(" \t\r\n", i + 1);
    if (i == std::string::npos || sql[i] != '?') return false;
    i = sql.find_first_not_of(" \t\r\n", i + 1);
    return i != std::string::npos && sql[i] == '=';
}

void ResetGetData(Stmt& s) {
    s.getDataColumn = 0;
    s.getDataOffset = 0;
    s.getDataDone = false;
}

// Makes result `index` current and reports its diagnostics.
SQLRETURN EnterResult(Stmt& s, size_t index) {
    s.current = index;
    s.row = -1;
    s.rowsetRows = 0;
    ResetGetData(s);
    const Wire::Result& r = s.reply.results[index];
    s.cursorOpen = r.hasRows && !r.error;
    bool error = AddServerDiags(s.diag, r.diags, s.dbc->login.serverName) || r.error;
    if (error) return SQL_ERROR;
    return r.diags.empty() ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
}

void NoteReply(Stmt& s) {
    if (!s.reply.database.empty()) s.dbc->database = s.reply.database;
    if (s.reply.connectionLost) {
        std::lock_guard<std::mutex> hold(s.dbc->io);
        s.dbc->dead = true;
    }
}

// Positions the statement on the first result of a reply.
SQLRETURN TakeReply(Stmt& s, bool mayBeNoData) {
    NoteReply(s);
    s.executed = true;
    SQLRETURN rc = SQL_SUCCESS;
    if (AddServerDiags(s.diag, s.reply.diags, s.dbc->login.serverName)) rc = SQL_ERROR;
    else if (!s.reply.diags.empty()) rc = SQL_SUCCESS_WITH_INFO;
    if (s.reply.results.empty()) {
        s.current = 0;
        s.cursorOpen = false;
        if (s.reply.failed) rc = SQL_ERROR;
        if (rc == SQL_ERROR && s.diag.records.empty()) s.diag.Add("HY000", "The statement failed");
        return rc;
    }
    rc = Worse(rc, EnterResult(s, 0));
    if (s.reply.failed && s.reply.results.size() == 1 && rc != SQL_ERROR) rc = SQL_ERROR;
    if (rc == SQL_SUCCESS && mayBeNoData && s.reply.results.size() == 1) {
        const Wire::Result& r = s.reply.results[0];
        std::string word = FirstKeyword(s.sql);
        if (!r.hasRows && r.rowCount == 0 && (word == "UPDATE" || word == "DELETE" || word == "INSERT") &&
            s.dbc->env->odbcVersion >= static_cast<SQLINTEGER>(SQL_OV_ODBC3))
            rc = SQL_NO_DATA;
    }
    return rc;
}

SQLRETURN WriteOutputs(Stmt& s, const Wire::BatchReply& reply, size_t row) {
    SQLRETURN rc = SQL_SUCCESS;
    std::map<uint32_t, Wire::Value> outputs = reply.outputs;
    if (reply.hasReturnValue && HasReturnMarker(s.sql) && !outputs.count(1)) outputs[1] = reply.returnValue;
    for (const auto& [ordinal, value] : outputs) {
        auto it = s.params.find(static_cast<SQLUSMALLINT>(ordinal));
        if (it == s.params.end()) continue;
        const ParamBinding& p = it->second;
        if (p.ioType != SQL_PARAM_OUTPUT && p.ioType != SQL_PARAM_INPUT_OUTPUT) continue;
        Wire::Column column;
        column.sqlType = p.sqlType;
        column.size = static_cast<uint32_t>(p.columnSize);
        size_t offset = s.paramBindOffset ? static_cast<size_t>(*s.paramBindOffset) : 0;
        char* data = nullptr;
        SQLLEN* ind = nullptr;
        if (s.paramBindType == SQL_PARAM_BIND_BY_COLUMN) {
            if (p.value) data = static_cast<char*>(p.value) + offset + row * ElementSize(p.cType, p.sqlType, p.bufferLength);
            if (p.indicator) ind = reinterpret_cast<SQLLEN*>(reinterpret_cast<char*>(p.indicator + row) + offset);
        } else {
            if (p.value) data = static_cast<char*>(p.value) + offset + row * s.paramBindType;
            if (p.indicator) ind = reinterpret_cast<SQLLEN*>(reinterpret_cast<char*>(p.indicator) + offset + row * s.paramBindType);
        }
        ReadPosition pos;
        SQLSMALLINT cType = p.cType == SQL_C_DEFAULT ? DefaultCType(p.sqlType) : p.cType;
        rc = Worse(rc, ConvertOut(value, column, cType, data, p.bufferLength, ind, pos, s.diag));
    }
    return rc;
}

// Errors among server diagnostics: none, only 3604 (a duplicate key that an
// IGNORE_DUP_KEY index dropped: the statement ran and only the duplicate row
// was left out), or a real one.
enum class Errors { None, IgnoredDuplicates, Real };

Errors ErrorsOf(const std::vector<Wire::Diag>& diags) {
    Errors found = Errors::None;
    for (const Wire::Diag& d : diags) {
        if (d.severity <= 10) continue;
        if (d.native != kNativeDuplicateKeyIgnored) return Errors::Real;
        found = Errors::IgnoredDuplicates;
    }
    return found;
}

// A result that failed for a reason other than ignored duplicates.
bool ResultFailed(const Wire::Result& r) {
    Errors e = ErrorsOf(r.diags);
    return e == Errors::Real || (r.error && e == Errors::None);
}

// How one set of a parameter array went.
SQLUSMALLINT SetStatus(const Wire::BatchReply& reply) {
    bool failed = reply.failed || ErrorsOf(reply.diags) == Errors::Real;
    bool info = !reply.diags.empty();
    for (const Wire::Result& r : reply.results) {
        if (ResultFailed(r)) failed = true;
        if (!r.diags.empty()) info = true;
    }
    if (failed) return SQL_PARAM_ERROR;
    return info ? SQL_PARAM_SUCCESS_WITH_INFO : SQL_PARAM_SUCCESS;
}

// Adds one set's reply to the array's: its diagnostics go on the statement
// at once, in the order of the sets, so that they are there when SQLExecute
// returns; its results follow those of the earlier sets, without their
// diagnostics and without the result of a statement that failed (the set's
// status tells of it).
void Merge(Stmt& s, Wire::BatchReply& into, Wire::BatchReply&& part) {
    AddServerDiags(s.diag, part.diags, s.dbc->login.serverName);
    for (Wire::Result& r : part.results) {
        AddServerDiags(s.diag, r.diags, s.dbc->login.serverName);
        bool failed = ResultFailed(r);
        r.diags.clear();
        r.error = false;
        if (!failed) into.results.push_back(std::move(r));
    }
    into.connectionLost = into.connectionLost || part.connectionLost;
    if (!part.database.empty()) into.database = part.database;
    into.hasReturnValue = part.hasReturnValue;
    into.returnValue = part.returnValue;
    into.outputs = part.outputs;
}

void CollapseCounts(Wire::BatchReply& reply) {
    if (reply.results.size() < 2) return;
    int64_t total = 0;
    bool counted = false;
    for (const Wire::Result& r : reply.results) {
        if (r.hasRows || r.error) return;
        if (r.rowCount >= 0) {
            total += r.rowCount;
            counted = true;
        }
    }
    Wire::Result one;
    one.rowCount = counted ? total : -1;
    reply.results.assign(1, std::move(one));
}

bool SendBatch(Stmt& s, const Wire::ExecRequest& request, Wire::BatchReply& reply) {
    return Call(*s.dbc, Wire::MessageType::ExecDirect, request, Wire::MessageType::BatchReply, reply, s.diag);
}

// A name as a bracketed T-SQL identifier.
std::string Bracketed(const std::string& name) {
    std::string s = "[";
    for (char c : name) {
        s += c;
        if (c == ']') s += ']';
    }
    return s + "]";
}

// A statement runs as a cursor of the server's when its cursor type is
// dynamic or its concurrency locks, as SQL Server's driver opens a server
// cursor for any cursor but the default result set.
bool WantsServerCursor(const Stmt& s) {
    return (s.cursorType == SQL_CURSOR_DYNAMIC || s.concurrency == SQL_CONCUR_LOCK) && FirstKeyword(s.sql) == "SELECT";
}

// Sends a statement of the server cursor's own (its OPEN, FETCH or CLOSE).
bool SendCursorStatement(Stmt& s, const std::string& sql, std::vector<Wire::Param> params, Wire::BatchReply& reply,
                         DiagArea& diag) {
    Wire::ExecRequest request;
    request.sql = sql;
    request.params = std::move(params);
    return Call(*s.dbc, Wire::MessageType::ExecDirect, request, Wire::MessageType::BatchReply, reply, diag);
}

// The values of set `row` of the bound parameters, converted for the wire
// into `out` (its parameters' buffers reused). False when one does not
// convert; its record is then on the statement.
bool ConvertSet(Stmt& s, size_t row, SQLSMALLINT markers, std::vector<Wire::Param>& out) {
    size_t offset = s.paramBindOffset ? static_cast<size_t>(*s.paramBindOffset) : 0;
    out.resize(static_cast<size_t>(markers));
    for (SQLUSMALLINT k = 1; k <= static_cast<SQLUSMALLINT>(markers); ++k) {
        const ParamBinding& p = s.params[k];
        const char* data = nullptr;
        const SQLLEN* ind = nullptr;
        if (s.paramBindType == SQL_PARAM_BIND_BY_COLUMN) {
            if (p.value) data = static_cast<const char*>(p.value) + offset + row * ElementSize(p.cType, p.sqlType, p.bufferLength);
            if (p.indicator) ind = reinterpret_cast<const SQLLEN*>(reinterpret_cast<const char*>(p.indicator + row) + offset);
        } else {
            if (p.value) data = static_cast<const char*>(p.value) + offset + row * s.paramBindType;
            if (p.indicator) ind = reinterpret_cast<const SQLLEN*>(reinterpret_cast<const char*>(p.indicator) + offset + row * s.paramBindType);
        }
        if (ConvertIn(p, data, ind, out[k - 1], s.diag) == SQL_ERROR) return false;
    }
    return true;
}

// Text and binary values may be secrets (a password set through a
// procedure): none stays in the driver's memory after it was sent.
void Wipe(std::vector<Wire::Param>& params) {
    for (Wire::Param& p : params)
        if (p.value.kind == Wire::ValueKind::Text || p.value.kind == Wire::ValueKind::Blob)
            std::fill(p.value.bytes.begin(), p.value.bytes.end(), '\0');
}

// The sets of an array go to the server in requests of at most this many
// sets or, about, bytes of values.
constexpr size_t kMaxSetsPerRequest = 4096;
constexpr size_t kMaxRequestBytes = 16u << 20;

// A parameter array of `sets` sets (more than one). Every set runs, as SQL
// Server's driver runs each of them: a set that fails is marked
// SQL_PARAM_ERROR with its records on the statement, in the order of the
// sets, and the sets after it still run. The sets travel together, many to
// a request, and the server runs them one after another. Only a lost link
// ends the array early; the sets it did not reach stay SQL_PARAM_UNUSED.
SQLRETURN ExecuteArray(Stmt& s, SQLSMALLINT markers, size_t sets) {
    // Every set's values first, into the statement's kept buffers. The
    // records of a set that does not convert are kept aside until its turn
    // comes, so that they stand between the records of the sets around it.
    // The connection's kept buffers, given back when the array is over.
    struct Borrowed {
        Dbc& dbc;
        std::unique_ptr<ParamArrayBuffers> buffers;
        explicit Borrowed(Dbc& d) : dbc(d) {
            std::lock_guard<std::mutex> hold(dbc.arraysLock);
            buffers = std::move(dbc.spareArrays);
        }
        ~Borrowed() {
            std::lock_guard<std::mutex> hold(dbc.arraysLock);
            if (!dbc.spareArrays) dbc.spareArrays = std::move(buffers);
        }
    } borrowed(*s.dbc);
    if (!borrowed.buffers) borrowed.buffers = std::make_unique<ParamArrayBuffers>();
    ParamArrayBuffers& kept = *borrowed.buffers;
    if (kept.sets.size() < sets) kept.sets.resize(sets);
    std::vector<ParamArrayBuffers::Set>& all = kept.sets;
    for (size_t row = 0; row < sets; ++row) {
        size_t before = s.diag.records.size();
        all[row].refused.clear();
        all[row].converted = ConvertSet(s, row, markers, all[row].params);
        if (!all[row].converted) {
            all[row].refused.assign(s.diag.records.begin() + static_cast<std::ptrdiff_t>(before), s.diag.records.end());
            s.diag.records.resize(before);
            Wipe(all[row].params);
        }
    }

    Wire::BatchReply merged;
    merged.results.reserve(sets);
    SQLRETURN rc = SQL_SUCCESS;
    size_t succeeded = 0;
    bool linkFailed = false;
    size_t row = 0;
    // The sets up to `upTo` that never reached the server: each fails on
    // its own, with the driver's record.
    auto refuseUpTo = [&](size_t upTo) {
        for (; row < upTo; ++row) {
            for (DiagRecord& d : all[row].refused) s.diag.records.push_back(std::move(d));
            if (s.paramStatus) s.paramStatus[row] = SQL_PARAM_ERROR;
            if (s.paramsProcessed) *s.paramsProcessed = row + 1;
        }
    };
    Wire::ArrayRequest& request = kept.request;
    std::vector<size_t>& rows = kept.rows;
    request.sql = s.sql;
    request.paramCount = static_cast<uint32_t>(markers);
    while (row < sets && !linkFailed) {
        // The request lends each set's values (a swap, nothing copied) and
        // gives them back once sent.
        rows.clear();
        request.sets.clear();
        size_t bytes = 0;
        for (size_t r = row; r < sets && rows.size() < kMaxSetsPerRequest && bytes < kMaxRequestBytes; ++r) {
            if (!all[r].converted) continue;
            for (const Wire::Param& p : all[r].params) bytes += p.value.bytes.size() + 16;
            rows.push_back(r);
            request.sets.emplace_back().swap(all[r].params);
        }
        if (rows.empty()) {
            refuseUpTo(sets);
            break;
        }
        Wire::ArrayReply reply;
        bool sent = Call(*s.dbc, Wire::MessageType::ExecArray, request, Wire::MessageType::ArrayReply, reply, s.diag,
                         kept.frame, kept.reply);
        std::fill(kept.frame.Data().begin(), kept.frame.Data().end(), '\0');
        for (size_t k = 0; k < rows.size(); ++k) all[rows[k]].params.swap(request.sets[k]);
        if (sent && reply.sets.size() > rows.size()) {
            s.diag.Add("08S01", "Protocol error in TDS stream");
            sent = false;
        }
        if (!sent) {
            refuseUpTo(rows[0]);
            if (s.paramStatus) s.paramStatus[rows[0]] = SQL_PARAM_ERROR;
            if (s.paramsProcessed) *s.paramsProcessed = rows[0] + 1;
            linkFailed = true;
            break;
        }
        for (size_t k = 0; k < reply.sets.size(); ++k) {
            size_t at = rows[k];
            refuseUpTo(at);
            Wire::BatchReply& one = reply.sets[k];
            SQLRETURN out = WriteOutputs(s, one, at);
            SQLUSMALLINT status = SetStatus(one);
            if (s.paramStatus) s.paramStatus[at] = status;
            if (s.paramsProcessed) *s.paramsProcessed = at + 1;
            if (status != SQL_PARAM_ERROR) ++succeeded;
            rc = Worse(rc, out);
            Merge(s, merged, std::move(one));
            row = at + 1;
            if (merged.connectionLost) {
                linkFailed = true;
                break;
            }
        }
    }
    // Values are wiped when the array is over, not as each request is
    // sent: the sets the server leaves for another request go again.
    for (size_t r = 0; r < sets; ++r) Wipe(all[r].params);
    CollapseCounts(merged);
    s.reply = std::move(merged);
    TakeReply(s, false);
    // ODBC's rule for arrays: SQL_ERROR only when no set succeeded (or the
    // link failed), success with information when some set failed or
    // reported something.
    if (linkFailed || succeeded == 0) return SQL_ERROR;
    if (!s.diag.records.empty()) return SQL_SUCCESS_WITH_INFO;
    return rc;
}

}  // namespace

SQLSMALLINT CountParameterMarkers(const std::string& sql) {
    int count = 0;
    size_t i = 0, n = sql.size();
    while (i < n) {
        char c = sql[i];
        if (c == '\'' || c == '"' || c == '[') {
            char close = c == '[' ? ']' : c;
            ++i;
            while (i < n) {
                if (sql[i] == close) {
                    if (i + 1 < n && sql[i + 1] == close) {
                        i += 2;
                        continue;
                    }
                    break;
                }
                ++i;
            }
            ++i;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            size_t e = sql.find('\n', i);
            i = e == std::string::npos ? n : e + 1;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            size_t e = sql.find("*/", i + 2);
            i = e == std::string::npos ? n : e + 2;
        } else {
            if (c == '?') ++count;
            ++i;
        }
    }
    return static_cast<SQLSMALLINT>(std::min(count, 32767));
}

std::string CursorNameOf(const Stmt& s) {
    if (!s.cursorName.empty()) return s.cursorName;
    char name[64];
    std::snprintf(name, sizeof name, "SQL_CUR%p", static_cast<const void*>(&s));
    return name;
}

SQLRETURN SetCursorName(Stmt& s, bool given, const std::string& name) {
    if (!given) {
        s.diag.Add("HY009", "Invalid use of null pointer");
        return SQL_ERROR;
    }
    if (s.executed && s.cursorOpen) {
        s.diag.Add("24000", "Invalid cursor state");
        return SQL_ERROR;
    }
    if (name.empty() || name.size() > 128 || strncasecmp(name.c_str(), "SQLCUR", 6) == 0 ||
        strncasecmp(name.c_str(), "SQL_CUR", 7) == 0) {
        s.diag.Add("34000", "Invalid cursor name");
        return SQL_ERROR;
    }
    for (const Stmt* other : s.dbc->statements) {
        if (other != &s && strcasecmp(other->cursorName.c_str(), name.c_str()) == 0) {
            s.diag.Add("3C000", "Duplicate cursor name");
            return SQL_ERROR;
        }
    }
    s.cursorName = name;
    return SQL_SUCCESS;
}

void CloseCursor(Stmt& s) {
    // A result still streaming from the server is ended there.
    if (s.reply.streaming && s.dbc->connected) SendAttention(*s.dbc);
    if (s.serverCursor) {
        // The server's cursor goes with the result; a failure to reach the
        // server leaves nothing to close.
        s.serverCursor = false;
        Wire::BatchReply ignored;
        DiagArea quiet;
        std::string name = Bracketed(CursorNameOf(s));
        if (s.dbc->connected) SendCursorStatement(s, "close " + name + "; deallocate " + name, {}, ignored, quiet);
    }
    s.executed = false;
    s.cursorOpen = false;
    s.reply = Wire::BatchReply{};
    s.current = 0;
    s.row = -1;
    s.rowsetRows = 0;
    ResetGetData(s);
}

namespace {
SQLRETURN OpenServerCursor(Stmt& s, SQLSMALLINT markers);
}  // namespace

SQLRETURN ExecuteStatement(Stmt& s) {
    CloseCursor(s);
    if (!s.dbc->connected) {
        s.diag.Add("08003", "Connection not open");
        return SQL_ERROR;
    }
    SQLSMALLINT markers = CountParameterMarkers(s.sql);
    for (SQLUSMALLINT k = 1; k <= static_cast<SQLUSMALLINT>(markers); ++k) {
        if (!s.params.count(k)) {
            s.diag.Add("07002", "COUNT field incorrect");
            return SQL_ERROR;
        }
    }
    size_t sets = s.paramsetSize == 0 ? 1 : static_cast<size_t>(s.paramsetSize);
    if (markers == 0) sets = 1;
    if (s.paramStatus)
        for (size_t r = 0; r < sets; ++r) s.paramStatus[r] = SQL_PARAM_UNUSED;
    if (s.paramsProcessed) *s.paramsProcessed = 0;

    if (sets > 1) return ExecuteArray(s, markers, sets);
    if (WantsServerCursor(s)) return OpenServerCursor(s, markers);

    Wire::ExecRequest request;
    request.sql = s.sql;
    bool converted = ConvertSet(s, 0, markers, request.params);
    if (s.paramsProcessed) *s.paramsProcessed = 1;
    if (!converted) {
        // The value never reached the server.
        if (s.paramStatus) s.paramStatus[0] = SQL_PARAM_ERROR;
        Wipe(request.params);
        return SQL_ERROR;
    }
    Wire::BatchReply reply;
    bool sent = SendBatch(s, request, reply);
    Wipe(request.params);
    if (!sent) {
        if (s.paramStatus) s.paramStatus[0] = SQL_PARAM_ERROR;
        s.reply = Wire::BatchReply{};
        TakeReply(s, false);
        return SQL_ERROR;
    }
    SQLRETURN out = WriteOutputs(s, reply, 0);
    s.reply = std::move(reply);
    SQLRETURN one = Worse(TakeReply(s, true), out);
    if (s.paramStatus)
        s.paramStatus[0] = one == SQL_ERROR ? SQL_PARAM_ERROR
                           : one == SQL_SUCCESS_WITH_INFO ? SQL_PARAM_SUCCESS_WITH_INFO
                                                          : SQL_PARAM_SUCCESS;
    return one;
}

SQLRETURN RunCatalog(Stmt& s, const std::string& function, const std::vector<std::string>& args,
                     const std::vector<bool>& argNull) {
    CloseCursor(s);
    s.prepared = false;
    s.described = false;
    s.sql.clear();
    if (!s.dbc->connected) {
        s.diag.Add("08003", "Connection not open");
        return SQL_ERROR;
    }
    Wire::CatalogRequest request;
    request.function = function;
    request.args = args;
    request.argNull = argNull;
    Wire::BatchReply reply;
    if (!Call(*s.dbc, Wire::MessageType::Catalog, request, Wire::MessageType::BatchReply, reply, s.diag))
        return SQL_ERROR;
    s.reply = std::move(reply);
    return TakeReply(s, false);
}

const std::vector<Wire::Column>* ResultColumns(Stmt& s) {
    static const std::vector<Wire::Column> none;
    if (s.executed) {
        if (s.current < s.reply.results.size()) return &s.reply.results[s.current].columns;
        return &none;
    }
    if (!s.prepared) {
        s.diag.Add("HY010", "Function sequence error");
        return nullptr;
    }
    if (!s.described) {
        Wire::PrepareRequest request;
        request.sql = s.sql;
        Wire::DescribeReply reply;
        if (!Call(*s.dbc, Wire::MessageType::Prepare, request, Wire::MessageType::DescribeReply, reply, s.diag))
            return nullptr;
        bool error = AddServerDiags(s.diag, reply.diags, s.dbc->login.serverName);
        if (!reply.ok || error) {
            if (!error) s.diag.Add("HY000", "The statement could not be prepared");
            return nullptr;
        }
        s.description = std::move(reply);
        s.described = true;
    }
    return &s.description.columns;
}

SQLRETURN Fetch(Stmt& s) {
    if (!s.cursorOpen || s.current >= s.reply.results.size()) {
        s.diag.Add("24000", "Invalid cursor state");
        return SQL_ERROR;
    }
    if (s.serverCursor) {
        // The rowset comes from the server, a row a FETCH, and takes the
        // place of the last one.
        std::vector<std::vector<Wire::Value>> rows;
        size_t wanted = s.rowArraySize == 0 ? 1 : static_cast<size_t>(s.rowArraySize);
        std::string fetch = "fetch next from " + Bracketed(CursorNameOf(s));
        while (rows.size() < wanted) {
            Wire::BatchReply reply;
            if (!SendCursorStatement(s, fetch, {}, reply, s.diag)) return SQL_ERROR;
            bool error = AddServerDiags(s.diag, reply.diags, s.dbc->login.serverName) || reply.failed;
            const Wire::Result* r = reply.results.empty() ? nullptr : &reply.results[0];
            if (r) error = AddServerDiags(s.diag, r->diags, s.dbc->login.serverName) || r->error || error;
            if (error || !r || !r->hasRows) {
                if (s.diag.records.empty()) s.diag.Add("HY000", "The fetch failed");
                return SQL_ERROR;
            }
            if (r->rows.empty()) break;
            rows.push_back(r->rows[0]);
        }
        s.reply.results[s.current].rows = std::move(rows);
        s.row = -1;
        s.rowsetRows = 0;
    }
    // The last result of a streaming reply brings its rows as the server
    // has them: when the rows at hand are read, the fetch waits for more.
    while (s.reply.streaming && s.current + 1 == s.reply.results.size()) {
        const size_t at = s.row < 0 ? 0 : static_cast<size_t>(s.row) + s.rowsetRows;
        if (at < s.reply.results[s.current].rows.size()) break;
        std::string payload;
        Wire::StreamRowsReply more;
        if (!Exchange(*s.dbc, Wire::MessageType::StreamFetch, std::string(), Wire::MessageType::StreamRows, payload,
                      s.diag))
            return SQL_ERROR;
        Wire::Decoder d(payload.data(), payload.size());
        if (!Wire::Decode(d, more)) {
            s.dbc->dead = true;
            s.diag.Add("08S01", "Protocol error in TDS stream");
            return SQL_ERROR;
        }
        if (more.ended) s.reply.streaming = false;
        if (more.cancelled) {
            s.diag.Add("HY008", "Operation canceled");
            return SQL_ERROR;
        }
        if (!more.rows.empty()) {
            s.reply.results[s.current].rows = std::move(more.rows);
            s.row = -1;
            s.rowsetRows = 0;
        }
    }
    const Wire::Result& r = s.reply.results[s.current];
    size_t available = r.rows.size();
    if (s.maxRows > 0) available = std::min(available, static_cast<size_t>(s.maxRows));
    size_t start = s.row < 0 ? 0 : static_cast<size_t>(s.row) + s.rowsetRows;
    size_t arraySize = s.rowArraySize == 0 ? 1 : static_cast<size_t>(s.rowArraySize);
    ResetGetData(s);
    if (start >= available) {
        s.row = static_cast<int64_t>(available);
        s.rowsetRows = 0;
        if (s.rowsFetched) *s.rowsFetched = 0;
        if (s.rowStatus)
            for (size_t k = 0; k < arraySize; ++k) s.rowStatus[k] = SQL_ROW_NOROW;
        return SQL_NO_DATA;
    }
    size_t n = std::min(arraySize, available - start);
    s.row = static_cast<int64_t>(start);
    s.rowsetRows = n;
    size_t offset = s.rowBindOffset ? static_cast<size_t>(*s.rowBindOffset) : 0;
    SQLRETURN rc = SQL_SUCCESS;
    bool anyError = false;
    for (size_t k = 0; k < n; ++k) {
        const std::vector<Wire::Value>& values = r.rows[start + k];
        SQLRETURN rowRc = SQL_SUCCESS;
        for (const auto& [ordinal, b] : s.cols) {
            if (ordinal == 0 || ordinal > r.columns.size() || ordinal > values.size()) continue;
            const Wire::Column& column = r.columns[ordinal - 1];
            char* data = nullptr;
            SQLLEN* ind = nullptr;
            if (s.rowBindType == SQL_BIND_BY_COLUMN) {
                if (b.value) data = static_cast<char*>(b.value) + offset + k * ElementSize(b.cType, column.sqlType, b.bufferLength);
                if (b.indicator) ind = reinterpret_cast<SQLLEN*>(reinterpret_cast<char*>(b.indicator + k) + offset);
            } else {
                if (b.value) data = static_cast<char*>(b.value) + offset + k * s.rowBindType;
                if (b.indicator) ind = reinterpret_cast<SQLLEN*>(reinterpret_cast<char*>(b.indicator) + offset + k * s.rowBindType);
            }
            ReadPosition pos;
            rowRc = Worse(rowRc, ConvertOut(values[ordinal - 1], column, b.cType, data, b.bufferLength, ind, pos, s.diag));
        }
        if (rowRc == SQL_ERROR) anyError = true;
        if (s.rowStatus)
            s.rowStatus[k] = rowRc == SQL_ERROR ? SQL_ROW_ERROR
                             : rowRc == SQL_SUCCESS_WITH_INFO ? SQL_ROW_SUCCESS_WITH_INFO
                                                              : SQL_ROW_SUCCESS;
        if (rowRc == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS_WITH_INFO;
    }
    if (s.rowStatus)
        for (size_t k = n; k < arraySize; ++k) s.rowStatus[k] = SQL_ROW_NOROW;
    if (s.rowsFetched) *s.rowsFetched = n;
    if (anyError) return n == 1 ? SQL_ERROR : SQL_SUCCESS_WITH_INFO;
    return rc;
}

namespace {

// A SELECT as a cursor of the server's: the columns described first (a
// cursor's OPEN gives no result set), then DECLARE ... CURSOR and OPEN with
// the statement's parameters; the result is positioned before the first
// row, which the first fetch reads.
SQLRETURN OpenServerCursor(Stmt& s, SQLSMALLINT markers) {
    Wire::PrepareRequest describe;
    describe.sql = s.sql;
    Wire::DescribeReply described;
    if (!Call(*s.dbc, Wire::MessageType::Prepare, describe, Wire::MessageType::DescribeReply, described, s.diag))
        return SQL_ERROR;
    if (AddServerDiags(s.diag, described.diags, s.dbc->login.serverName) || !described.ok) {
        if (s.diag.records.empty()) s.diag.Add("HY000", "The statement could not be prepared");
        return SQL_ERROR;
    }
    std::vector<Wire::Param> params;
    bool converted = ConvertSet(s, 0, markers, params);
    if (s.paramsProcessed) *s.paramsProcessed = 1;
    if (!converted) {
        if (s.paramStatus) s.paramStatus[0] = SQL_PARAM_ERROR;
        Wipe(params);
        return SQL_ERROR;
    }
    std::string name = Bracketed(CursorNameOf(s));
    std::string options = s.concurrency == SQL_CONCUR_LOCK ? "scroll_locks" : "read_only";
    Wire::BatchReply opened;
    bool sent = SendCursorStatement(s, "declare " + name + " cursor dynamic " + options + " for " + s.sql + "; open " + name,
                                    std::move(params), opened, s.diag);
    if (!sent) return SQL_ERROR;
    NoteReply(s);
    bool error = AddServerDiags(s.diag, opened.diags, s.dbc->login.serverName) || opened.failed;
    for (const Wire::Result& r : opened.results)
        error = AddServerDiags(s.diag, r.diags, s.dbc->login.serverName) || r.error || error;
    if (error) {
        // A DECLARE that went through leaves a cursor to take away.
        Wire::BatchReply ignored;
        DiagArea quiet;
        SendCursorStatement(s, "deallocate " + name, {}, ignored, quiet);
        if (s.paramStatus) s.paramStatus[0] = SQL_PARAM_ERROR;
        return SQL_ERROR;
    }
    s.serverCursor = true;
    s.reply = Wire::BatchReply{};
    Wire::Result result;
    result.hasRows = true;
    result.rowCount = -1;
    result.columns = std::move(described.columns);
    s.reply.results.push_back(std::move(result));
    if (s.paramStatus) s.paramStatus[0] = SQL_PARAM_SUCCESS;
    return Worse(TakeReply(s, false), s.diag.records.empty() ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO);
}

}  // namespace

SQLRETURN GetData(Stmt& s, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target, SQLLEN bufferLength,
                  SQLLEN* indicator) {
    if (!s.cursorOpen || s.current >= s.reply.results.size() || s.row < 0 || s.rowsetRows == 0) {
        s.diag.Add("24000", "Invalid cursor state");
        return SQL_ERROR;
    }
    const Wire::Result& r = s.reply.results[s.current];
    if (column == 0 || column > r.columns.size()) {
        s.diag.Add("07009", "Invalid descriptor index");
        return SQL_ERROR;
    }
    if (!IsKnownCType(cType) && cType != SQL_ARD_TYPE) {
        s.diag.Add("HY003", "Program type out of range");
        return SQL_ERROR;
    }
    if (cType == SQL_ARD_TYPE) {
        auto it = s.cols.find(column);
        cType = it == s.cols.end() ? SQL_C_DEFAULT : it->second.cType;
    }
    const std::vector<Wire::Value>& values = r.rows[static_cast<size_t>(s.row)];
    if (column > values.size()) {
        s.diag.Add("07009", "Invalid descriptor index");
        return SQL_ERROR;
    }
    if (s.getDataColumn != column) {
        s.getDataColumn = column;
        s.getDataOffset = 0;
        s.getDataDone = false;
    }
    ReadPosition pos;
    pos.offset = s.getDataOffset;
    pos.done = s.getDataDone;
    SQLRETURN rc = ConvertOut(values[column - 1], r.columns[column - 1], cType, target, bufferLength, indicator, pos,
                              s.diag);
    s.getDataOffset = pos.offset;
    s.getDataDone = pos.done;
    return rc;
}

SQLRETURN MoreResults(Stmt& s) {
    if (!s.executed) return SQL_NO_DATA;
    if (s.current + 1 >= s.reply.results.size()) {
        s.cursorOpen = false;
        s.current = s.reply.results.size();
        s.row = -1;
        s.rowsetRows = 0;
        return SQL_NO_DATA;
    }
    return EnterResult(s, s.current + 1);
}

SQLLEN RowCount(const Stmt& s) {
    if (!s.executed || s.current >= s.reply.results.size()) return -1;
    return static_cast<SQLLEN>(s.reply.results[s.current].rowCount);
}

SQLRETURN ExecuteOnConnection(Dbc& dbc, const std::string& sql) {
    Wire::ExecRequest request;
    request.sql = sql;
    Wire::BatchReply reply;
    if (!Call(dbc, Wire::MessageType::ExecDirect, request, Wire::MessageType::BatchReply, reply, dbc.diag))
        return SQL_ERROR;
    if (!reply.database.empty()) dbc.database = reply.database;
    bool error = AddServerDiags(dbc.diag, reply.diags, dbc.login.serverName) || reply.failed;
    bool info = !reply.diags.empty();
    for (const Wire::Result& r : reply.results) {
        if (AddServerDiags(dbc.diag, r.diags, dbc.login.serverName) || r.error) error = true;
        if (!r.diags.empty()) info = true;
    }
    if (error) return SQL_ERROR;
    return info ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

}  // namespace Driver
}  // namespace SqlStandin
