// The driver's ODBC entry points, narrow and wide. The narrow forms take
// and give UTF-8 (the process code page); the wide forms UTF-16, with the
// buffer lengths in the units ODBC defines for each call. Functions the
// driver does not export are answered by the driver manager with IM001.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Connection.h"
#include "Convert.h"
#include "Handles.h"
#include "Machine.h"
#include "Statement.h"

#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

using namespace SqlStandin::Driver;
namespace Wire = SqlStandin::Wire;

namespace {

constexpr const char* kDriverFileName = "libvantrel-sqlsrv-odbc.so";
constexpr const char* kDriverVersion = "03.85.1132";
constexpr const char* kDriverOdbcVersion = "03.52";

Env* EnvOf(SQLHANDLE h) {
    Env* e = static_cast<Env*>(h);
    return e && e->kind == HandleKind::Env ? e : nullptr;
}
Dbc* DbcOf(SQLHANDLE h) {
    Dbc* d = static_cast<Dbc*>(h);
    return d && d->kind == HandleKind::Dbc ? d : nullptr;
}
Stmt* StmtOf(SQLHANDLE h) {
    Stmt* s = static_cast<Stmt*>(h);
    return s && s->kind == HandleKind::Stmt ? s : nullptr;
}

DiagArea* DiagOf(SQLSMALLINT type, SQLHANDLE h) {
    switch (type) {
    case SQL_HANDLE_ENV: { Env* e = EnvOf(h); return e ? &e->diag : nullptr; }
    case SQL_HANDLE_DBC: { Dbc* d = DbcOf(h); return d ? &d->diag : nullptr; }
    case SQL_HANDLE_STMT: { Stmt* s = StmtOf(h); return s ? &s->diag : nullptr; }
    default: return nullptr;
    }
}

SQLRETURN Done(DiagArea& diag, SQLRETURN rc) {
    // Records added on a successful path make it success with information.
    if (rc == SQL_SUCCESS && !diag.records.empty()) rc = SQL_SUCCESS_WITH_INFO;
    diag.returnCode = rc;
    return rc;
}

std::string Narrow(const SQLCHAR* text, SQLINTEGER length) {
    if (!text) return std::string();
    const char* p = reinterpret_cast<const char*>(text);
    if (length == SQL_NTS) return std::string(p);
    if (length < 0) return std::string();
    return std::string(p, static_cast<size_t>(length));
}

std::string FromWide(const SQLWCHAR* text, SQLINTEGER length) {
    if (!text) return std::string();
    const char16_t* p = reinterpret_cast<const char16_t*>(text);
    size_t n = 0;
    if (length == SQL_NTS) {
        while (p[n]) ++n;
    } else if (length > 0) {
        n = static_cast<size_t>(length);
    }
    return Platform::Machine::Utf16ToUtf8(p, n);
}

// Writes text into an application buffer. Narrow: bytes. Wide: UTF-16
// units, with bufferLength and *outLength in bytes when `bytes`, else in
// characters. Truncation gives 01004 on `diag` (when one is given).
template <typename L>
SQLRETURN PutText(const std::string& text, bool wide, bool bytes, SQLPOINTER buffer, SQLLEN bufferLength, L* outLength,
                  DiagArea* diag) {
    bool truncated = false;
    if (!wide) {
        if (outLength) *outLength = static_cast<L>(text.size());
        if (buffer && bufferLength > 0) {
            size_t take = std::min(text.size(), static_cast<size_t>(bufferLength - 1));
            if (take < text.size()) {
                truncated = true;
                while (take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
            }
            std::memcpy(buffer, text.data(), take);
            static_cast<char*>(buffer)[take] = 0;
        } else if (!text.empty() && buffer) {
            truncated = true;
        }
    } else {
        std::u16string w = Platform::Machine::Utf8ToUtf16(text);
        if (outLength) *outLength = static_cast<L>(bytes ? w.size() * 2 : w.size());
        SQLLEN units = bytes ? bufferLength / 2 : bufferLength;
        if (buffer && units > 0) {
            size_t take = std::min(w.size(), static_cast<size_t>(units - 1));
            if (take < w.size()) {
                truncated = true;
                if (take > 0 && w[take - 1] >= 0xD800 && w[take - 1] <= 0xDBFF) --take;
            }
            std::memcpy(buffer, w.data(), take * 2);
            static_cast<char16_t*>(buffer)[take] = 0;
        } else if (!w.empty() && buffer) {
            truncated = true;
        }
    }
    if (truncated && diag) {
        diag->Add("01004", "String data, right truncation");
        return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
}

// ---- handles ------------------------------------------------------------------

SQLRETURN AllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
    if (!output) return SQL_ERROR;
    switch (type) {
    case SQL_HANDLE_ENV:
        *output = new Env();
        return SQL_SUCCESS;
    case SQL_HANDLE_DBC: {
        Env* env = EnvOf(input);
        if (!env) return SQL_INVALID_HANDLE;
        env->diag.Clear();
        Dbc* dbc = new Dbc();
        dbc->env = env;
        *output = dbc;
        return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT: {
        Dbc* dbc = DbcOf(input);
        if (!dbc) return SQL_INVALID_HANDLE;
        dbc->diag.Clear();
        if (!dbc->connected) {
            dbc->diag.Add("08003", "Connection not open");
            return Done(dbc->diag, SQL_ERROR);
        }
        Stmt* s = new Stmt();
        s->dbc = dbc;
        dbc->statements.push_back(s);
        *output = s;
        return SQL_SUCCESS;
    }
    default: {
        Dbc* dbc = DbcOf(input);
        if (dbc) {
            dbc->diag.Clear();
            dbc->diag.Add("HYC00", "Optional feature not implemented");
            return Done(dbc->diag, SQL_ERROR);
        }
        return SQL_ERROR;
    }
    }
}

void DropStatement(Stmt* s) {
    CloseCursor(*s);
    Dbc* dbc = s->dbc;
    auto& list = dbc->statements;
    list.erase(std::remove(list.begin(), list.end(), s), list.end());
    s->kind = HandleKind{};
    delete s;
}

SQLRETURN FreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
    switch (type) {
    case SQL_HANDLE_ENV: {
        Env* env = EnvOf(handle);
        if (!env) return SQL_INVALID_HANDLE;
        env->kind = HandleKind{};
        delete env;
        return SQL_SUCCESS;
    }
    case SQL_HANDLE_DBC: {
        Dbc* dbc = DbcOf(handle);
        if (!dbc) return SQL_INVALID_HANDLE;
        if (dbc->connected) {
            dbc->diag.Clear();
            dbc->diag.Add("HY010", "Function sequence error");
            return Done(dbc->diag, SQL_ERROR);
        }
        while (!dbc->statements.empty()) DropStatement(dbc->statements.back());
        dbc->kind = HandleKind{};
        delete dbc;
        return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT: {
        Stmt* s = StmtOf(handle);
        if (!s) return SQL_INVALID_HANDLE;
        DropStatement(s);
        return SQL_SUCCESS;
    }
    default:
        return SQL_ERROR;
    }
}

// ---- attributes ---------------------------------------------------------------

SQLULEN AsULen(SQLPOINTER value) { return static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value)); }

SQLRETURN SetConnectAttr(Dbc& dbc, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length, bool wide) {
    switch (attribute) {
    case SQL_ATTR_AUTOCOMMIT: {
        bool on = AsULen(value) != SQL_AUTOCOMMIT_OFF;
        if (dbc.connected && on != dbc.autocommit) {
            Wire::SetAutocommitRequest request;
            request.on = on;
            Wire::StatusReply reply;
            if (!Call(dbc, Wire::MessageType::SetAutocommit, request, Wire::MessageType::StatusReply, reply, dbc.diag))
                return SQL_ERROR;
            if (AddServerDiags(dbc.diag, reply.diags, dbc.login.serverName) || !reply.ok) return SQL_ERROR;
        }
        dbc.autocommit = on;
        return SQL_SUCCESS;
    }
    case SQL_ATTR_LOGIN_TIMEOUT: dbc.loginTimeout = static_cast<SQLUINTEGER>(AsULen(value)); return SQL_SUCCESS;
    case SQL_ATTR_CONNECTION_TIMEOUT: dbc.connectionTimeout = static_cast<SQLUINTEGER>(AsULen(value)); return SQL_SUCCESS;
    case SQL_ATTR_TXN_ISOLATION: dbc.txnIsolation = static_cast<SQLUINTEGER>(AsULen(value)); return SQL_SUCCESS;
    case SQL_ATTR_ACCESS_MODE: dbc.accessMode = static_cast<SQLUINTEGER>(AsULen(value)); return SQL_SUCCESS;
    case SQL_ATTR_PACKET_SIZE: dbc.packetSize = static_cast<SQLUINTEGER>(AsULen(value)); return SQL_SUCCESS;
    case SQL_ATTR_QUIET_MODE:
    case SQL_ATTR_ODBC_CURSORS:
    case SQL_ATTR_TRACE:
    case SQL_ATTR_TRACEFILE:
    case SQL_ATTR_TRANSLATE_LIB:
    case SQL_ATTR_TRANSLATE_OPTION:
        return SQL_SUCCESS;
    case SQL_ATTR_CURRENT_CATALOG: {
        std::string name = wide ? FromWide(static_cast<SQLWCHAR*>(value), length == SQL_NTS ? SQL_NTS : length / 2)
                                : Narrow(static_cast<SQLCHAR*>(value), length);
        if (!dbc.connected) {
            dbc.initialCatalog = name;
            return SQL_SUCCESS;
        }
        std::string quoted = "[";
        for (char c : name) {
            quoted.push_back(c);
            if (c == ']') quoted.push_back(']');
        }
        return ExecuteOnConnection(dbc, "USE " + quoted + "]");
    }
    case kCoptUseProcForPrep: dbc.useProcForPrepare = AsULen(value) != 0; return SQL_SUCCESS;
    case kCoptIntegratedSecurity: dbc.integratedSecurity = AsULen(value) == 1; return SQL_SUCCESS;
    case kCoptBcp: dbc.bulkCopy = AsULen(value) == 1; return SQL_SUCCESS;
    default:
        dbc.diag.Add("HY092", "Invalid attribute/option identifier");
        return SQL_ERROR;
    }
}

SQLRETURN GetConnectAttr(Dbc& dbc, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                         SQLINTEGER* length, bool wide) {
    auto put = [&](SQLUINTEGER v) {
        if (value) std::memcpy(value, &v, sizeof v);
        if (length) *length = sizeof v;
        return SQL_SUCCESS;
    };
    switch (attribute) {
    case SQL_ATTR_AUTOCOMMIT: return put(dbc.autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
    case SQL_ATTR_LOGIN_TIMEOUT: return put(dbc.loginTimeout);
    case SQL_ATTR_CONNECTION_TIMEOUT: return put(dbc.connectionTimeout);
    case SQL_ATTR_TXN_ISOLATION: return put(dbc.txnIsolation);
    case SQL_ATTR_ACCESS_MODE: return put(dbc.accessMode);
    case SQL_ATTR_PACKET_SIZE: return put(dbc.packetSize);
    case SQL_ATTR_CONNECTION_DEAD: return put(dbc.connected && !dbc.dead ? SQL_CD_FALSE : SQL_CD_TRUE);
    case SQL_ATTR_CURRENT_CATALOG:
        return PutText(dbc.connected ? dbc.database : dbc.initialCatalog, wide, true, value, bufferLength, length,
                       &dbc.diag);
    case kCoptUseProcForPrep: return put(dbc.useProcForPrepare ? 1 : 0);
    case kCoptIntegratedSecurity: return put(dbc.integratedSecurity ? 1 : 0);
    case kCoptBcp: return put(dbc.bulkCopy ? 1 : 0);
    default:
        dbc.diag.Add("HY092", "Invalid attribute/option identifier");
        return SQL_ERROR;
    }
}

SQLRETURN SetStmtAttr(Stmt& s, SQLINTEGER attribute, SQLPOINTER value) {
    SQLULEN v = AsULen(value);
    switch (attribute) {
    case SQL_ATTR_QUERY_TIMEOUT: s.queryTimeout = v; return SQL_SUCCESS;
    case SQL_ATTR_MAX_ROWS: s.maxRows = v; return SQL_SUCCESS;
    case SQL_ATTR_MAX_LENGTH: s.maxLength = v; return SQL_SUCCESS;
    case SQL_ATTR_NOSCAN: s.noScan = v; return SQL_SUCCESS;
    case SQL_ATTR_ROW_ARRAY_SIZE:
    case SQL_ROWSET_SIZE:
        if (v == 0) {
            s.diag.Add("HY024", "Invalid attribute value");
            return SQL_ERROR;
        }
        s.rowArraySize = v;
        return SQL_SUCCESS;
    case SQL_ATTR_ROW_BIND_TYPE: s.rowBindType = v; return SQL_SUCCESS;
    case SQL_ATTR_ROW_STATUS_PTR: s.rowStatus = static_cast<SQLUSMALLINT*>(value); return SQL_SUCCESS;
    case SQL_ATTR_ROWS_FETCHED_PTR: s.rowsFetched = static_cast<SQLULEN*>(value); return SQL_SUCCESS;
    case SQL_ATTR_ROW_BIND_OFFSET_PTR: s.rowBindOffset = static_cast<SQLLEN*>(value); return SQL_SUCCESS;
    case SQL_ATTR_PARAMSET_SIZE:
        if (v == 0) {
            s.diag.Add("HY024", "Invalid attribute value");
            return SQL_ERROR;
        }
        s.paramsetSize = v;
        return SQL_SUCCESS;
    case SQL_ATTR_PARAM_BIND_TYPE: s.paramBindType = v; return SQL_SUCCESS;
    case SQL_ATTR_PARAM_STATUS_PTR: s.paramStatus = static_cast<SQLUSMALLINT*>(value); return SQL_SUCCESS;
    case SQL_ATTR_PARAMS_PROCESSED_PTR: s.paramsProcessed = static_cast<SQLULEN*>(value); return SQL_SUCCESS;
    case SQL_ATTR_PARAM_BIND_OFFSET_PTR: s.paramBindOffset = static_cast<SQLLEN*>(value); return SQL_SUCCESS;
    case SQL_ATTR_RETRIEVE_DATA: s.retrieveData = v; return SQL_SUCCESS;
    // Forward-only and dynamic cursors, read-only or locking; a dynamic
    // cursor sees the changes made while it is open (sensitive).
    case SQL_ATTR_CURSOR_TYPE:
        if (v != SQL_CURSOR_FORWARD_ONLY && v != SQL_CURSOR_DYNAMIC) {
            s.diag.Add("01S02", "Option value changed");
            return SQL_SUCCESS_WITH_INFO;
        }
        s.cursorType = v;
        return SQL_SUCCESS;
    case SQL_ATTR_CONCURRENCY:
        if (v != SQL_CONCUR_READ_ONLY && v != SQL_CONCUR_LOCK) {
            s.diag.Add("01S02", "Option value changed");
            return SQL_SUCCESS_WITH_INFO;
        }
        s.concurrency = v;
        return SQL_SUCCESS;
    case SQL_ATTR_CURSOR_SENSITIVITY:
        if (v != SQL_UNSPECIFIED && v != SQL_SENSITIVE) {
            s.diag.Add("HYC00", "Optional feature not implemented");
            return SQL_ERROR;
        }
        s.sensitivity = v;
        if (v == SQL_SENSITIVE) s.cursorType = SQL_CURSOR_DYNAMIC;
        return SQL_SUCCESS;
    case SQL_ATTR_CURSOR_SCROLLABLE:
        if (v != 0) {
            s.diag.Add("HYC00", "Optional feature not implemented");
            return SQL_ERROR;
        }
        return SQL_SUCCESS;
    case SQL_ATTR_USE_BOOKMARKS:
    case SQL_ATTR_ASYNC_ENABLE:
    case SQL_ATTR_ENABLE_AUTO_IPD:
        if (v != 0) {
            s.diag.Add("HYC00", "Optional feature not implemented");
            return SQL_ERROR;
        }
        return SQL_SUCCESS;
    case SQL_ATTR_SIMULATE_CURSOR:
    case SQL_ATTR_KEYSET_SIZE:
        return SQL_SUCCESS;
    default:
        s.diag.Add("HY092", "Invalid attribute/option identifier");
        return SQL_ERROR;
    }
}

SQLRETURN GetStmtAttr(Stmt& s, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER* length) {
    auto put = [&](SQLULEN v) {
        if (value) std::memcpy(value, &v, sizeof v);
        if (length) *length = sizeof v;
        return SQL_SUCCESS;
    };
    auto putPtr = [&](void* p) {
        if (value) std::memcpy(value, &p, sizeof p);
        if (length) *length = sizeof p;
        return SQL_SUCCESS;
    };
    switch (attribute) {
    case SQL_ATTR_QUERY_TIMEOUT: return put(s.queryTimeout);
    case SQL_ATTR_MAX_ROWS: return put(s.maxRows);
    case SQL_ATTR_MAX_LENGTH: return put(s.maxLength);
    case SQL_ATTR_NOSCAN: return put(s.noScan);
    case SQL_ATTR_ROW_ARRAY_SIZE: case SQL_ROWSET_SIZE: return put(s.rowArraySize);
    case SQL_ATTR_ROW_BIND_TYPE: return put(s.rowBindType);
    case SQL_ATTR_ROW_STATUS_PTR: return putPtr(s.rowStatus);
    case SQL_ATTR_ROWS_FETCHED_PTR: return putPtr(s.rowsFetched);
    case SQL_ATTR_ROW_BIND_OFFSET_PTR: return putPtr(s.rowBindOffset);
    case SQL_ATTR_PARAMSET_SIZE: return put(s.paramsetSize);
    case SQL_ATTR_PARAM_BIND_TYPE: return put(s.paramBindType);
    case SQL_ATTR_PARAM_STATUS_PTR: return putPtr(s.paramStatus);
    case SQL_ATTR_PARAMS_PROCESSED_PTR: return putPtr(s.paramsProcessed);
    case SQL_ATTR_PARAM_BIND_OFFSET_PTR: return putPtr(s.paramBindOffset);
    case SQL_ATTR_RETRIEVE_DATA: return put(s.retrieveData);
    case SQL_ATTR_CURSOR_TYPE: return put(s.cursorType);
    case SQL_ATTR_CONCURRENCY: return put(s.concurrency);
    case SQL_ATTR_CURSOR_SCROLLABLE: return put(SQL_NONSCROLLABLE);
    case SQL_ATTR_CURSOR_SENSITIVITY:
        return put(s.sensitivity != SQL_UNSPECIFIED ? s.sensitivity
                   : s.cursorType == SQL_CURSOR_DYNAMIC ? SQL_SENSITIVE : SQL_INSENSITIVE);
    case SQL_ATTR_USE_BOOKMARKS: return put(SQL_UB_OFF);
    case SQL_ATTR_ASYNC_ENABLE: return put(SQL_ASYNC_ENABLE_OFF);
    case SQL_ATTR_ENABLE_AUTO_IPD: return put(SQL_FALSE);
    case SQL_ATTR_SIMULATE_CURSOR: return put(SQL_SC_UNIQUE);
    case SQL_ATTR_KEYSET_SIZE: return put(0);
    case SQL_ATTR_ROW_NUMBER:
        return put(s.cursorOpen && s.row >= 0 && s.rowsetRows > 0 ? static_cast<SQLULEN>(s.row + 1) : 0);
    default:
        // The descriptor handles among them: descriptors are not offered.
        s.diag.Add("HY092", "Invalid attribute/option identifier");
        return SQL_ERROR;
    }
}

// ---- connecting -----------------------------------------------------------------

SQLRETURN DriverConnect(Dbc& dbc, const std::string& in, std::string& completed, SQLUSMALLINT completion) {
    std::map<std::string, std::string> attributes;
    if (!ParseConnectionString(in, attributes)) {
        dbc.diag.Add("08001", "Invalid connection string attribute");
        return SQL_ERROR;
    }
    if (completion != SQL_DRIVER_NOPROMPT && completion != SQL_DRIVER_COMPLETE &&
        completion != SQL_DRIVER_COMPLETE_REQUIRED && completion != SQL_DRIVER_PROMPT) {
        dbc.diag.Add("HY110", "Invalid driver completion");
        return SQL_ERROR;
    }
    std::map<std::string, std::string> reported = attributes;
    SQLRETURN rc = Connect(dbc, attributes);
    for (auto& [key, value] : attributes) std::fill(value.begin(), value.end(), '\0');
    if (SQL_SUCCEEDED(rc)) {
        if (!reported.count("DATABASE") && !dbc.database.empty()) reported["DATABASE"] = dbc.database;
        if (!reported.count("WSID")) reported["WSID"] = Platform::Machine::LocalName();
        completed = CompletedConnectionString(reported);
    }
    for (auto& [key, value] : reported) std::fill(value.begin(), value.end(), '\0');
    return rc;
}

SQLRETURN ConnectDsn(Dbc& dbc, const std::string& dsn, const std::string& uid, std::string& pwd) {
    std::map<std::string, std::string> attributes;
    attributes["DSN"] = dsn;
    if (!uid.empty()) attributes["UID"] = uid;
    attributes["PWD"] = pwd;
    std::fill(pwd.begin(), pwd.end(), '\0');
    return Connect(dbc, attributes);
}

// ---- information --------------------------------------------------------------

struct InfoValue {
    enum Kind { Text, U16, U32, ULen } kind = Text;
    std::string text;
    uint64_t number = 0;
};

bool LookUpInfo(Dbc& dbc, SQLUSMALLINT type, InfoValue& v) {
    auto text = [&](std::string s) { v.kind = InfoValue::Text; v.text = std::move(s); return true; };
    auto u16 = [&](uint64_t n) { v.kind = InfoValue::U16; v.number = n; return true; };
    auto u32 = [&](uint64_t n) { v.kind = InfoValue::U32; v.number = n; return true; };
    auto ulen = [&](uint64_t n) { v.kind = InfoValue::ULen; v.number = n; return true; };
    switch (type) {
    case SQL_DBMS_NAME: return text(dbc.login.dbmsName.empty() ? "Microsoft SQL Server" : dbc.login.dbmsName);
    case SQL_DBMS_VER: return text(dbc.login.dbmsVersion);
    case SQL_DRIVER_NAME: return text(kDriverFileName);
    case SQL_DRIVER_VER: return text(kDriverVersion);
    case SQL_DRIVER_ODBC_VER: return text(kDriverOdbcVersion);
    case SQL_ODBC_VER: return text("03.52.0000");
    case SQL_SERVER_NAME: return text(dbc.login.serverName);
    case SQL_DATABASE_NAME: return text(dbc.database);
    case SQL_USER_NAME: return text(dbc.login.user);
    case SQL_DATA_SOURCE_NAME: return text(dbc.dsn);
    case SQL_DRIVER_HDBC: return ulen(reinterpret_cast<uintptr_t>(&dbc));
    case SQL_DRIVER_HENV: return ulen(reinterpret_cast<uintptr_t>(dbc.env));
    case SQL_CATALOG_NAME: return text("Y");
    case SQL_CATALOG_NAME_SEPARATOR: return text(".");
    case SQL_CATALOG_TERM: return text("database");
    case SQL_SCHEMA_TERM: return text("owner");
    case SQL_TABLE_TERM: return text("table");
    case SQL_PROCEDURE_TERM: return text("stored procedure");
    case SQL_IDENTIFIER_QUOTE_CHAR: return text("\"");
    case SQL_SEARCH_PATTERN_ESCAPE: return text("\\");
    case SQL_SPECIAL_CHARACTERS: return text("#$");
    case SQL_KEYWORDS: return text("");
    case SQL_ACCESSIBLE_TABLES: return text("Y");
    case SQL_ACCESSIBLE_PROCEDURES: return text("Y");
    case SQL_DATA_SOURCE_READ_ONLY: return text(dbc.accessMode == SQL_MODE_READ_ONLY ? "Y" : "N");
    case SQL_MULT_RESULT_SETS: return text("Y");
    case SQL_MULTIPLE_ACTIVE_TXN: return text("Y");
    case SQL_NEED_LONG_DATA_LEN: return text("Y");
    case SQL_ORDER_BY_COLUMNS_IN_SELECT: return text("N");
    case SQL_PROCEDURES: return text("Y");
    case SQL_OUTER_JOINS: return text("Y");
    case SQL_EXPRESSIONS_IN_ORDERBY: return text("Y");
    case SQL_COLUMN_ALIAS: return text("Y");
    case SQL_DESCRIBE_PARAMETER: return text("N");
    case SQL_INTEGRITY: return text("Y");
    case SQL_ROW_UPDATES: return text("N");
    case SQL_LIKE_ESCAPE_CLAUSE: return text("Y");
    case SQL_MAX_ROW_SIZE_INCLUDES_LONG: return text("N");
    case SQL_COLLATION_SEQ: return text("");
    case SQL_XOPEN_CLI_YEAR: return text("1995");
    case SQL_DM_VER: return text("03.52.0000.0000");
    case SQL_MAX_CONCURRENT_ACTIVITIES: return u16(1);
    case SQL_MAX_DRIVER_CONNECTIONS: return u16(0);
    case SQL_TXN_CAPABLE: return u16(SQL_TC_ALL);
    case SQL_CURSOR_COMMIT_BEHAVIOR: return u16(SQL_CB_PRESERVE);
    case SQL_CURSOR_ROLLBACK_BEHAVIOR: return u16(SQL_CB_PRESERVE);
    case SQL_MAX_COLUMN_NAME_LEN: case SQL_MAX_TABLE_NAME_LEN: case SQL_MAX_SCHEMA_NAME_LEN:
    case SQL_MAX_CATALOG_NAME_LEN: case SQL_MAX_IDENTIFIER_LEN: case SQL_MAX_PROCEDURE_NAME_LEN:
    case SQL_MAX_CURSOR_NAME_LEN:
        return u16(128);
    case SQL_MAX_COLUMNS_IN_TABLE: case SQL_MAX_COLUMNS_IN_SELECT: return u16(4096);
    case SQL_MAX_COLUMNS_IN_GROUP_BY: case SQL_MAX_COLUMNS_IN_ORDER_BY: case SQL_MAX_COLUMNS_IN_INDEX:
    case SQL_MAX_TABLES_IN_SELECT:
        return u16(0);
    case SQL_MAX_USER_NAME_LEN: return u16(128);
    case SQL_IDENTIFIER_CASE: return u16(SQL_IC_MIXED);
    case SQL_QUOTED_IDENTIFIER_CASE: return u16(SQL_IC_MIXED);
    case SQL_NON_NULLABLE_COLUMNS: return u16(SQL_NNC_NON_NULL);
    case SQL_NULL_COLLATION: return u16(SQL_NC_LOW);
    case SQL_CONCAT_NULL_BEHAVIOR: return u16(SQL_CB_NULL);
    case SQL_CORRELATION_NAME: return u16(SQL_CN_ANY);
    case SQL_GROUP_BY: return u16(SQL_GB_GROUP_BY_CONTAINS_SELECT);
    case SQL_CATALOG_LOCATION: return u16(SQL_CL_START);
    case SQL_FILE_USAGE: return u16(SQL_FILE_NOT_SUPPORTED);
    case SQL_TXN_ISOLATION_OPTION:
        return u32(SQL_TXN_READ_UNCOMMITTED | SQL_TXN_READ_COMMITTED | SQL_TXN_REPEATABLE_READ | SQL_TXN_SERIALIZABLE);
    case SQL_DEFAULT_TXN_ISOLATION: return u32(SQL_TXN_READ_COMMITTED);
    case SQL_GETDATA_EXTENSIONS: return u32(SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER | SQL_GD_BOUND);
    case SQL_SCROLL_OPTIONS: return u32(SQL_SO_FORWARD_ONLY | SQL_SO_DYNAMIC);
    case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1: return u32(SQL_CA1_NEXT);
    case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2: return u32(SQL_CA2_READ_ONLY_CONCURRENCY | SQL_CA2_MAX_ROWS_SELECT);
    case SQL_STATIC_CURSOR_ATTRIBUTES1: case SQL_STATIC_CURSOR_ATTRIBUTES2:
    case SQL_KEYSET_CURSOR_ATTRIBUTES1: case SQL_KEYSET_CURSOR_ATTRIBUTES2:
        return u32(0);
    case SQL_DYNAMIC_CURSOR_ATTRIBUTES1:
        return u32(SQL_CA1_NEXT | SQL_CA1_POSITIONED_UPDATE | SQL_CA1_POSITIONED_DELETE);
    case SQL_DYNAMIC_CURSOR_ATTRIBUTES2:
        return u32(SQL_CA2_READ_ONLY_CONCURRENCY | SQL_CA2_LOCK_CONCURRENCY | SQL_CA2_SENSITIVITY_ADDITIONS |
                   SQL_CA2_SENSITIVITY_DELETIONS | SQL_CA2_SENSITIVITY_UPDATES);
    case SQL_PARAM_ARRAY_ROW_COUNTS: return u32(SQL_PARC_NO_BATCH);
    case SQL_PARAM_ARRAY_SELECTS: return u32(SQL_PAS_NO_SELECT);
    case SQL_BATCH_SUPPORT: return u32(SQL_BS_SELECT_EXPLICIT | SQL_BS_ROW_COUNT_EXPLICIT | SQL_BS_SELECT_PROC | SQL_BS_ROW_COUNT_PROC);
    case SQL_BATCH_ROW_COUNT: return u32(SQL_BRC_EXPLICIT | SQL_BRC_PROCEDURES);
    case SQL_ASYNC_MODE: return u32(SQL_AM_NONE);
    case SQL_MAX_ASYNC_CONCURRENT_STATEMENTS: return u32(0);
    case SQL_ODBC_INTERFACE_CONFORMANCE: return u32(SQL_OIC_CORE);
    case SQL_SQL_CONFORMANCE: return u32(SQL_SC_SQL92_ENTRY);
    case SQL_ODBC_API_CONFORMANCE: return u16(SQL_OAC_LEVEL1);
    case SQL_ODBC_SQL_CONFORMANCE: return u16(SQL_OSC_CORE);
    case SQL_ODBC_SAG_CLI_CONFORMANCE: return u16(SQL_OSCC_COMPLIANT);
    case SQL_SCHEMA_USAGE: case SQL_CATALOG_USAGE:
        return u32(SQL_SU_DML_STATEMENTS | SQL_SU_PROCEDURE_INVOCATION | SQL_SU_TABLE_DEFINITION |
                   SQL_SU_INDEX_DEFINITION | SQL_SU_PRIVILEGE_DEFINITION);
    case SQL_CONVERT_FUNCTIONS: return u32(SQL_FN_CVT_CONVERT | SQL_FN_CVT_CAST);
    case SQL_NUMERIC_FUNCTIONS: case SQL_STRING_FUNCTIONS: case SQL_SYSTEM_FUNCTIONS:
    case SQL_TIMEDATE_FUNCTIONS: case SQL_TIMEDATE_ADD_INTERVALS: case SQL_TIMEDATE_DIFF_INTERVALS:
        return u32(0);
    case SQL_CONVERT_BIGINT: case SQL_CONVERT_BINARY: case SQL_CONVERT_BIT: case SQL_CONVERT_CHAR:
    case SQL_CONVERT_DATE: case SQL_CONVERT_DECIMAL: case SQL_CONVERT_DOUBLE: case SQL_CONVERT_FLOAT:
    case SQL_CONVERT_INTEGER: case SQL_CONVERT_LONGVARCHAR: case SQL_CONVERT_NUMERIC: case SQL_CONVERT_REAL:
    case SQL_CONVERT_SMALLINT: case SQL_CONVERT_TIME: case SQL_CONVERT_TIMESTAMP: case SQL_CONVERT_TINYINT:
    case SQL_CONVERT_VARBINARY: case SQL_CONVERT_VARCHAR: case SQL_CONVERT_LONGVARBINARY:
    case SQL_CONVERT_WCHAR: case SQL_CONVERT_WVARCHAR: case SQL_CONVERT_WLONGVARCHAR:
        return u32(0);
    case SQL_POS_OPERATIONS: case SQL_STATIC_SENSITIVITY: case SQL_LOCK_TYPES: case SQL_BOOKMARK_PERSISTENCE:
    case SQL_ALTER_TABLE: case SQL_DATETIME_LITERALS: case SQL_SQL92_PREDICATES: case SQL_SQL92_VALUE_EXPRESSIONS:
    case SQL_SQL92_STRING_FUNCTIONS: case SQL_SQL92_NUMERIC_VALUE_FUNCTIONS: case SQL_SQL92_DATETIME_FUNCTIONS:
    case SQL_SQL92_GRANT: case SQL_SQL92_REVOKE: case SQL_SQL92_RELATIONAL_JOIN_OPERATORS:
    case SQL_SQL92_ROW_VALUE_CONSTRUCTOR: case SQL_SQL92_FOREIGN_KEY_DELETE_RULE:
    case SQL_SQL92_FOREIGN_KEY_UPDATE_RULE: case SQL_AGGREGATE_FUNCTIONS: case SQL_DDL_INDEX:
    case SQL_CREATE_TABLE: case SQL_CREATE_VIEW: case SQL_DROP_TABLE: case SQL_DROP_VIEW: case SQL_INDEX_KEYWORDS:
    case SQL_INSERT_STATEMENT:
        return u32(0);
    case SQL_UNION: return u32(SQL_U_UNION | SQL_U_UNION_ALL);
    case SQL_OJ_CAPABILITIES:
        return u32(SQL_OJ_LEFT | SQL_OJ_RIGHT | SQL_OJ_FULL | SQL_OJ_NESTED | SQL_OJ_NOT_ORDERED | SQL_OJ_INNER |
                   SQL_OJ_ALL_COMPARISON_OPS);
    case SQL_SUBQUERIES:
        return u32(SQL_SQ_COMPARISON | SQL_SQ_EXISTS | SQL_SQ_IN | SQL_SQ_QUANTIFIED | SQL_SQ_CORRELATED_SUBQUERIES);
    case SQL_ACTIVE_ENVIRONMENTS: return u16(0);
    case SQL_MAX_STATEMENT_LEN: case SQL_MAX_ROW_SIZE: case SQL_MAX_CHAR_LITERAL_LEN: case SQL_MAX_BINARY_LITERAL_LEN:
    case SQL_MAX_INDEX_SIZE:
        return u32(0);
    case SQL_CURSOR_SENSITIVITY: return u32(SQL_INSENSITIVE);
    case SQL_DTC_TRANSITION_COST: return u32(0);
    default: return false;
    }
}

SQLRETURN GetInfo(Dbc& dbc, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT bufferLength, SQLSMALLINT* length,
                  bool wide) {
    InfoValue v;
    if (!LookUpInfo(dbc, type, v)) {
        dbc.diag.Add("HY096", "Information type out of range");
        return SQL_ERROR;
    }
    switch (v.kind) {
    case InfoValue::Text: return PutText(v.text, wide, true, value, bufferLength, length, &dbc.diag);
    case InfoValue::U16: {
        SQLUSMALLINT n = static_cast<SQLUSMALLINT>(v.number);
        if (value) std::memcpy(value, &n, sizeof n);
        if (length) *length = sizeof n;
        return SQL_SUCCESS;
    }
    case InfoValue::U32: {
        SQLUINTEGER n = static_cast<SQLUINTEGER>(v.number);
        if (value) std::memcpy(value, &n, sizeof n);
        if (length) *length = sizeof n;
        return SQL_SUCCESS;
    }
    case InfoValue::ULen: {
        SQLULEN n = static_cast<SQLULEN>(v.number);
        if (value) std::memcpy(value, &n, sizeof n);
        if (length) *length = sizeof n;
        return SQL_SUCCESS;
    }
    }
    return SQL_SUCCESS;
}

// The functions the driver exports.
const SQLUSMALLINT kFunctions[] = {
    SQL_API_SQLALLOCHANDLE, SQL_API_SQLFREEHANDLE, SQL_API_SQLFREESTMT, SQL_API_SQLSETENVATTR,
    SQL_API_SQLGETENVATTR, SQL_API_SQLSETCONNECTATTR, SQL_API_SQLGETCONNECTATTR, SQL_API_SQLDRIVERCONNECT,
    SQL_API_SQLCONNECT, SQL_API_SQLDISCONNECT, SQL_API_SQLEXECDIRECT, SQL_API_SQLPREPARE, SQL_API_SQLEXECUTE,
    SQL_API_SQLNUMPARAMS, SQL_API_SQLBINDPARAMETER, SQL_API_SQLBINDCOL, SQL_API_SQLFETCH,
    SQL_API_SQLFETCHSCROLL, SQL_API_SQLGETDATA, SQL_API_SQLNUMRESULTCOLS, SQL_API_SQLDESCRIBECOL,
    SQL_API_SQLCOLATTRIBUTE, SQL_API_SQLROWCOUNT, SQL_API_SQLMORERESULTS, SQL_API_SQLCLOSECURSOR,
    SQL_API_SQLENDTRAN, SQL_API_SQLGETDIAGREC, SQL_API_SQLGETDIAGFIELD, SQL_API_SQLGETINFO,
    SQL_API_SQLGETFUNCTIONS, SQL_API_SQLGETTYPEINFO, SQL_API_SQLTABLES, SQL_API_SQLCOLUMNS,
    SQL_API_SQLPRIMARYKEYS, SQL_API_SQLCANCEL, SQL_API_SQLNATIVESQL, SQL_API_SQLSETSTMTATTR,
    SQL_API_SQLGETSTMTATTR, SQL_API_SQLSETCURSORNAME, SQL_API_SQLGETCURSORNAME,
};

SQLRETURN GetFunctions(Dbc& dbc, SQLUSMALLINT id, SQLUSMALLINT* supported) {
    if (!supported) {
        dbc.diag.Add("HY009", "Invalid use of null pointer");
        return SQL_ERROR;
    }
    if (id == SQL_API_ODBC3_ALL_FUNCTIONS) {
        std::memset(supported, 0, sizeof(SQLUSMALLINT) * SQL_API_ODBC3_ALL_FUNCTIONS_SIZE);
        for (SQLUSMALLINT f : kFunctions) supported[f >> 4] |= static_cast<SQLUSMALLINT>(1u << (f & 15));
        return SQL_SUCCESS;
    }
    if (id == SQL_API_ALL_FUNCTIONS) {
        std::memset(supported, 0, sizeof(SQLUSMALLINT) * 100);
        for (SQLUSMALLINT f : kFunctions)
            if (f < 100) supported[f] = SQL_TRUE;
        return SQL_SUCCESS;
    }
    *supported = SQL_FALSE;
    for (SQLUSMALLINT f : kFunctions)
        if (f == id) *supported = SQL_TRUE;
    return SQL_SUCCESS;
}

// ---- statements -----------------------------------------------------------------

SQLRETURN Prepare(Stmt& s, std::string sql) {
    CloseCursor(s);
    s.sql = std::move(sql);
    s.prepared = true;
    s.described = false;
    return SQL_SUCCESS;
}

SQLRETURN ExecDirect(Stmt& s, std::string sql) {
    Prepare(s, std::move(sql));
    s.prepared = false;
    return ExecuteStatement(s);
}

SQLRETURN Execute(Stmt& s) {
    if (!s.prepared) {
        s.diag.Add("HY010", "Function sequence error");
        return SQL_ERROR;
    }
    return ExecuteStatement(s);
}

SQLRETURN BindParameter(Stmt& s, SQLUSMALLINT number, SQLSMALLINT ioType, SQLSMALLINT cType, SQLSMALLINT sqlType,
                        SQLULEN columnSize, SQLSMALLINT digits, SQLPOINTER value, SQLLEN bufferLength,
                        SQLLEN* indicator) {
    if (number == 0) {
        s.diag.Add("07009", "Invalid descriptor index");
        return SQL_ERROR;
    }
    if (ioType != SQL_PARAM_INPUT && ioType != SQL_PARAM_OUTPUT && ioType != SQL_PARAM_INPUT_OUTPUT) {
        s.diag.Add("HY105", "Invalid parameter type");
        return SQL_ERROR;
    }
    if (!IsKnownCType(cType)) {
        s.diag.Add("HY003", "Program type out of range");
        return SQL_ERROR;
    }
    ParamBinding& p = s.params[number];
    p.ioType = ioType;
    p.cType = cType;
    p.sqlType = sqlType;
    p.columnSize = columnSize;
    p.digits = digits;
    p.value = value;
    p.bufferLength = bufferLength;
    p.indicator = indicator;
    return SQL_SUCCESS;
}

SQLRETURN BindCol(Stmt& s, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER value, SQLLEN bufferLength,
                  SQLLEN* indicator) {
    if (column == 0) {
        s.diag.Add("07009", "Invalid descriptor index");
        return SQL_ERROR;
    }
    if (!value && !indicator) {
        s.cols.erase(column);
        return SQL_SUCCESS;
    }
    if (!IsKnownCType(cType)) {
        s.diag.Add("HY003", "Program type out of range");
        return SQL_ERROR;
    }
    if (bufferLength < 0) {
        s.diag.Add("HY090", "Invalid string or buffer length");
        return SQL_ERROR;
    }
    ColBinding& b = s.cols[column];
    b.cType = cType;
    b.value = value;
    b.bufferLength = bufferLength;
    b.indicator = indicator;
    return SQL_SUCCESS;
}

const Wire::Column* ColumnAt(Stmt& s, SQLUSMALLINT column, SQLRETURN& rc) {
    const std::vector<Wire::Column>* columns = ResultColumns(s);
    if (!columns) {
        rc = SQL_ERROR;
        return nullptr;
    }
    if (column == 0 || column > columns->size()) {
        s.diag.Add("07009", "Invalid descriptor index");
        rc = SQL_ERROR;
        return nullptr;
    }
    rc = SQL_SUCCESS;
    return &(*columns)[column - 1];
}

SQLRETURN DescribeCol(Stmt& s, SQLUSMALLINT column, SQLPOINTER name, SQLSMALLINT bufferLength,
                      SQLSMALLINT* nameLength, SQLSMALLINT* dataType, SQLULEN* columnSize, SQLSMALLINT* digits,
                      SQLSMALLINT* nullable, bool wide) {
    SQLRETURN rc;
    const Wire::Column* c = ColumnAt(s, column, rc);
    if (!c) return rc;
    rc = PutText(c->name, wide, false, name, bufferLength, nameLength, &s.diag);
    if (dataType) *dataType = c->sqlType;
    if (columnSize) *columnSize = c->size;
    if (digits) *digits = c->digits;
    if (nullable) *nullable = c->nullable ? SQL_NULLABLE : SQL_NO_NULLS;
    return rc;
}

std::string LiteralPrefix(SQLSMALLINT t) {
    if (IsCharacterType(t)) return t == SQL_WCHAR || t == SQL_WVARCHAR || t == SQL_WLONGVARCHAR ? "N'" : "'";
    if (t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY) return "0x";
    if (t == SQL_TYPE_TIMESTAMP || t == SQL_TIMESTAMP) return "'";
    return "";
}

SQLRETURN ColAttribute(Stmt& s, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER text, SQLSMALLINT bufferLength,
                       SQLSMALLINT* textLength, SQLLEN* numeric, bool wide) {
    if (field == SQL_DESC_COUNT || field == SQL_COLUMN_COUNT) {
        const std::vector<Wire::Column>* columns = ResultColumns(s);
        if (!columns) return SQL_ERROR;
        if (numeric) *numeric = static_cast<SQLLEN>(columns->size());
        return SQL_SUCCESS;
    }
    SQLRETURN rc;
    const Wire::Column* c = ColumnAt(s, column, rc);
    if (!c) return rc;
    auto str = [&](const std::string& v) { return PutText(v, wide, true, text, bufferLength, textLength, &s.diag); };
    auto num = [&](SQLLEN v) {
        if (numeric) *numeric = v;
        return SQL_SUCCESS;
    };
    bool dateType = c->sqlType == SQL_TYPE_TIMESTAMP || c->sqlType == SQL_TIMESTAMP;
    switch (field) {
    case SQL_DESC_NAME: case SQL_COLUMN_NAME: case SQL_DESC_LABEL: case SQL_DESC_BASE_COLUMN_NAME:
        return str(c->name);
    case SQL_DESC_TYPE_NAME: return str(c->typeName);
    case SQL_DESC_LOCAL_TYPE_NAME: return str(c->typeName);
    case SQL_DESC_TABLE_NAME: case SQL_DESC_BASE_TABLE_NAME: return str(c->table);
    case SQL_DESC_SCHEMA_NAME: return str(c->table.empty() ? "" : "dbo");
    case SQL_DESC_CATALOG_NAME: return str(c->table.empty() ? "" : s.dbc->database);
    case SQL_DESC_LITERAL_PREFIX: return str(LiteralPrefix(c->sqlType));
    case SQL_DESC_LITERAL_SUFFIX: {
        std::string p = LiteralPrefix(c->sqlType);
        return str(p.empty() || p == "0x" ? "" : "'");
    }
    case SQL_DESC_CONCISE_TYPE: return num(c->sqlType);
    case SQL_DESC_TYPE: return num(dateType ? SQL_DATETIME : c->sqlType);
    case SQL_DESC_LENGTH: case SQL_COLUMN_LENGTH: return num(dateType ? 16 : static_cast<SQLLEN>(c->size));
    case SQL_DESC_OCTET_LENGTH: return num(OctetLength(*c));
    case SQL_DESC_PRECISION: case SQL_COLUMN_PRECISION:
        return num(dateType ? c->digits : static_cast<SQLLEN>(c->size));
    case SQL_DESC_SCALE: case SQL_COLUMN_SCALE: return num(c->digits);
    case SQL_DESC_DISPLAY_SIZE: return num(DisplaySize(*c));
    case SQL_DESC_NULLABLE: case SQL_COLUMN_NULLABLE: return num(c->nullable ? SQL_NULLABLE : SQL_NO_NULLS);
    case SQL_DESC_AUTO_UNIQUE_VALUE: return num(c->autoIncrement ? SQL_TRUE : SQL_FALSE);
    case SQL_DESC_UNSIGNED: {
        bool numericType = !IsCharacterType(c->sqlType) && !dateType && c->sqlType != SQL_BINARY &&
                           c->sqlType != SQL_VARBINARY && c->sqlType != SQL_LONGVARBINARY;
        return num(!numericType || IsUnsignedType(c->sqlType) ? SQL_TRUE : SQL_FALSE);
    }
    case SQL_DESC_CASE_SENSITIVE: return num(SQL_FALSE);
    case SQL_DESC_SEARCHABLE:
        return num(c->sqlType == SQL_LONGVARCHAR || c->sqlType == SQL_WLONGVARCHAR ? SQL_PRED_CHAR
                   : c->sqlType == SQL_LONGVARBINARY                               ? SQL_PRED_NONE
                                                                                   : SQL_PRED_SEARCHABLE);
    case SQL_DESC_UPDATABLE: return num(SQL_ATTR_READWRITE_UNKNOWN);
    case SQL_DESC_FIXED_PREC_SCALE: return num(SQL_FALSE);
    case SQL_DESC_NUM_PREC_RADIX:
        return num(c->sqlType == SQL_REAL || c->sqlType == SQL_FLOAT || c->sqlType == SQL_DOUBLE ? 2
                   : IsCharacterType(c->sqlType) || dateType || c->sqlType == SQL_BINARY ||
                           c->sqlType == SQL_VARBINARY || c->sqlType == SQL_LONGVARBINARY
                       ? 0
                       : 10);
    case SQL_DESC_UNNAMED: return num(c->name.empty() ? SQL_UNNAMED : SQL_NAMED);
    default:
        s.diag.Add("HY091", "Invalid descriptor field identifier");
        return SQL_ERROR;
    }
}

SQLRETURN NumResultCols(Stmt& s, SQLSMALLINT* count) {
    const std::vector<Wire::Column>* columns = ResultColumns(s);
    if (!columns) return SQL_ERROR;
    if (count) *count = static_cast<SQLSMALLINT>(columns->size());
    return SQL_SUCCESS;
}

SQLRETURN EndTran(Dbc& dbc, SQLSMALLINT completion) {
    if (completion != SQL_COMMIT && completion != SQL_ROLLBACK) {
        dbc.diag.Add("HY012", "Invalid transaction operation code");
        return SQL_ERROR;
    }
    if (!dbc.connected) {
        dbc.diag.Add("08003", "Connection not open");
        return SQL_ERROR;
    }
    Wire::EndTranRequest request;
    request.commit = completion == SQL_COMMIT;
    Wire::StatusReply reply;
    if (!Call(dbc, Wire::MessageType::EndTran, request, Wire::MessageType::StatusReply, reply, dbc.diag))
        return SQL_ERROR;
    if (AddServerDiags(dbc.diag, reply.diags, dbc.login.serverName) || !reply.ok) return SQL_ERROR;
    return SQL_SUCCESS;
}

// A catalogue argument: null, or text of the given length (in characters
// for the wide forms).
struct CatalogArg {
    std::string text;
    bool null = true;
};

CatalogArg ArgOf(const SQLCHAR* p, SQLSMALLINT n) {
    CatalogArg a;
    if (p) {
        a.null = false;
        a.text = Narrow(p, n);
    }
    return a;
}

CatalogArg ArgOf(const SQLWCHAR* p, SQLSMALLINT n) {
    CatalogArg a;
    if (p) {
        a.null = false;
        a.text = FromWide(p, n);
    }
    return a;
}

SQLRETURN Catalog(Stmt& s, const char* function, std::initializer_list<CatalogArg> list) {
    std::vector<std::string> args;
    std::vector<bool> nulls;
    for (const CatalogArg& a : list) {
        args.push_back(a.text);
        nulls.push_back(a.null);
    }
    return RunCatalog(s, function, args, nulls);
}

// ---- diagnostics ------------------------------------------------------------------

// The ODBC version the application asked for on the handle's environment.
SQLINTEGER OdbcVersionOf(SQLSMALLINT type, SQLHANDLE h) {
    switch (type) {
    case SQL_HANDLE_ENV: return EnvOf(h)->odbcVersion;
    case SQL_HANDLE_DBC: return DbcOf(h)->env->odbcVersion;
    default: return StmtOf(h)->dbc->env->odbcVersion;
    }
}

// An ODBC 2 application gets the SQLSTATEs of ODBC 2.
std::string StateFor(const std::string& state, SQLINTEGER version) {
    if (version != SQL_OV_ODBC2) return state;
    static const char* const map[][2] = {
        {"42S01", "S0001"}, {"42S02", "S0002"}, {"42S11", "S0011"}, {"42S12", "S0012"}, {"42S21", "S0021"},
        {"42S22", "S0022"}, {"07009", "S1002"}, {"HY000", "S1000"}, {"HY001", "S1001"}, {"HY003", "S1003"},
        {"HY004", "S1004"}, {"HY008", "S1008"}, {"HY009", "S1009"}, {"HY010", "S1010"}, {"HY090", "S1090"},
        {"HY091", "S1091"}, {"HY092", "S1092"}, {"HY096", "S1096"}, {"HY106", "S1106"}, {"HYC00", "S1C00"},
        {"HYT00", "S1T00"}, {"HY024", "S1009"}, {"HY105", "S1093"}, {"22018", "22005"}, {"07002", "07001"},
    };
    for (const auto& m : map)
        if (state == m[0]) return m[1];
    return state;
}

SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLPOINTER state, SQLINTEGER* native,
                     SQLPOINTER message, SQLSMALLINT bufferLength, SQLSMALLINT* textLength, bool wide) {
    DiagArea* diag = DiagOf(type, handle);
    if (!diag) return SQL_INVALID_HANDLE;
    if (record < 1 || bufferLength < 0) return SQL_ERROR;
    if (static_cast<size_t>(record) > diag->records.size()) return SQL_NO_DATA;
    const DiagRecord& r = diag->records[static_cast<size_t>(record - 1)];
    if (state) PutText<SQLSMALLINT>(StateFor(r.state, OdbcVersionOf(type, handle)), wide, false, state, 6, nullptr, nullptr);
    if (native) *native = r.native;
    SQLSMALLINT length = 0;
    PutText(r.message, wide, false, message, bufferLength, &length, nullptr);
    if (textLength) *textLength = length;
    return message && length >= bufferLength ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

std::string ClassOrigin(const std::string& state, bool subclass) {
    static const char* const odbcStates[] = {"01S00", "01S01", "01S02", "01S06", "01S07", "07S01", "08S01",
                                             "21S01", "21S02", "25S01", "25S02", "25S03", "42S01", "42S02",
                                             "42S11", "42S12", "42S21", "42S22", "HY095", "HY097", "HY098",
                                             "HY099", "HY100", "HY101", "HY105", "HY107", "HY109", "HY110",
                                             "HY111", "HYT00", "HYT01", "IM001", "IM002", "IM003", "IM004",
                                             "IM005", "IM006", "IM007", "IM008", "IM010", "IM011", "IM012"};
    if (!subclass) return state.compare(0, 2, "IM") == 0 ? "ODBC 3.0" : "ISO 9075";
    for (const char* s : odbcStates)
        if (state == s) return "ODBC 3.0";
    return "ISO 9075";
}

SQLRETURN GetDiagField(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                       SQLSMALLINT bufferLength, SQLSMALLINT* length, bool wide) {
    DiagArea* diag = DiagOf(type, handle);
    if (!diag) return SQL_INVALID_HANDLE;
    auto putInt = [&](SQLINTEGER v) {
        if (value) std::memcpy(value, &v, sizeof v);
        return SQL_SUCCESS;
    };
    switch (field) {
    case SQL_DIAG_NUMBER: return putInt(static_cast<SQLINTEGER>(diag->records.size()));
    case SQL_DIAG_RETURNCODE: {
        SQLRETURN rc = diag->returnCode;
        if (value) std::memcpy(value, &rc, sizeof rc);
        return SQL_SUCCESS;
    }
    case SQL_DIAG_ROW_COUNT:
    case SQL_DIAG_CURSOR_ROW_COUNT: {
        if (type != SQL_HANDLE_STMT) return SQL_ERROR;
        SQLLEN n = RowCount(*StmtOf(handle));
        if (value) std::memcpy(value, &n, sizeof n);
        return SQL_SUCCESS;
    }
    case SQL_DIAG_DYNAMIC_FUNCTION:
        if (type != SQL_HANDLE_STMT) return SQL_ERROR;
        return PutText(std::string(), wide, true, value, bufferLength, length, nullptr);
    case SQL_DIAG_DYNAMIC_FUNCTION_CODE:
        if (type != SQL_HANDLE_STMT) return SQL_ERROR;
        return putInt(SQL_DIAG_UNKNOWN_STATEMENT);
    default:
        break;
    }
    if (record < 1) return SQL_ERROR;
    if (static_cast<size_t>(record) > diag->records.size()) return SQL_NO_DATA;
    const DiagRecord& r = diag->records[static_cast<size_t>(record - 1)];
    switch (field) {
    case SQL_DIAG_SQLSTATE:
        return PutText(StateFor(r.state, OdbcVersionOf(type, handle)), wide, true, value, bufferLength, length, nullptr);
    case SQL_DIAG_NATIVE: return putInt(r.native);
    case SQL_DIAG_MESSAGE_TEXT: return PutText(r.message, wide, true, value, bufferLength, length, nullptr);
    case SQL_DIAG_CLASS_ORIGIN: return PutText(ClassOrigin(r.state, false), wide, true, value, bufferLength, length, nullptr);
    case SQL_DIAG_SUBCLASS_ORIGIN: return PutText(ClassOrigin(r.state, true), wide, true, value, bufferLength, length, nullptr);
    case SQL_DIAG_CONNECTION_NAME: return PutText(std::string(), wide, true, value, bufferLength, length, nullptr);
    case SQL_DIAG_SERVER_NAME: return PutText(r.serverName, wide, true, value, bufferLength, length, nullptr);
    case SQL_DIAG_ROW_NUMBER: {
        SQLLEN n = SQL_ROW_NUMBER_UNKNOWN;
        if (value) std::memcpy(value, &n, sizeof n);
        return SQL_SUCCESS;
    }
    case SQL_DIAG_COLUMN_NUMBER: return putInt(SQL_COLUMN_NUMBER_UNKNOWN);
    case kDiagSsMsgState: return putInt(r.msgState);
    case kDiagSsSeverity: return putInt(r.severity);
    case kDiagSsLine: return putInt(r.line);
    case kDiagSsSrvName: return PutText(r.serverName, wide, true, value, bufferLength, length, nullptr);
    case kDiagSsProcName: return PutText(std::string(), wide, true, value, bufferLength, length, nullptr);
    default: return SQL_ERROR;
    }
}

}  // namespace

// ===== exported entry points ======================================================

#define STMT_ENTRY(handle)                       \
    Stmt* s = StmtOf(handle);                    \
    if (!s) return SQL_INVALID_HANDLE;           \
    s->diag.Clear()

#define DBC_ENTRY(handle)                        \
    Dbc* dbc = DbcOf(handle);                    \
    if (!dbc) return SQL_INVALID_HANDLE;         \
    dbc->diag.Clear()

DRIVER_EXPORT SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
    return AllocHandle(type, input, output);
}

DRIVER_EXPORT SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) { return FreeHandle(type, handle); }

DRIVER_EXPORT SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT handle, SQLUSMALLINT option) {
    STMT_ENTRY(handle);
    switch (option) {
    case SQL_CLOSE: CloseCursor(*s); return SQL_SUCCESS;
    case SQL_UNBIND: s->cols.clear(); return SQL_SUCCESS;
    case SQL_RESET_PARAMS: s->params.clear(); return SQL_SUCCESS;
    case SQL_DROP: DropStatement(s); return SQL_SUCCESS;
    default:
        s->diag.Add("HY092", "Invalid attribute/option identifier");
        return Done(s->diag, SQL_ERROR);
    }
}

DRIVER_EXPORT SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
    Env* env = EnvOf(handle);
    if (!env) return SQL_INVALID_HANDLE;
    env->diag.Clear();
    SQLULEN v = AsULen(value);
    switch (attribute) {
    case SQL_ATTR_ODBC_VERSION: env->odbcVersion = static_cast<SQLINTEGER>(v); return SQL_SUCCESS;
    case SQL_ATTR_CONNECTION_POOLING: env->pooling = static_cast<SQLUINTEGER>(v); return SQL_SUCCESS;
    case SQL_ATTR_CP_MATCH: env->poolMatch = static_cast<SQLUINTEGER>(v); return SQL_SUCCESS;
    case SQL_ATTR_OUTPUT_NTS:
        if (v == SQL_TRUE) return SQL_SUCCESS;
        env->diag.Add("HYC00", "Optional feature not implemented");
        return Done(env->diag, SQL_ERROR);
    default:
        env->diag.Add("HY092", "Invalid attribute/option identifier");
        return Done(env->diag, SQL_ERROR);
    }
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER,
                                              SQLINTEGER* length) {
    Env* env = EnvOf(handle);
    if (!env) return SQL_INVALID_HANDLE;
    env->diag.Clear();
    SQLUINTEGER v;
    switch (attribute) {
    case SQL_ATTR_ODBC_VERSION: v = static_cast<SQLUINTEGER>(env->odbcVersion); break;
    case SQL_ATTR_CONNECTION_POOLING: v = env->pooling; break;
    case SQL_ATTR_CP_MATCH: v = env->poolMatch; break;
    case SQL_ATTR_OUTPUT_NTS: v = SQL_TRUE; break;
    default:
        env->diag.Add("HY092", "Invalid attribute/option identifier");
        return Done(env->diag, SQL_ERROR);
    }
    if (value) std::memcpy(value, &v, sizeof v);
    if (length) *length = sizeof v;
    return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                                  SQLINTEGER length) {
    DBC_ENTRY(handle);
    return Done(dbc->diag, SetConnectAttr(*dbc, attribute, value, length, false));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                                   SQLINTEGER length) {
    DBC_ENTRY(handle);
    return Done(dbc->diag, SetConnectAttr(*dbc, attribute, value, length, true));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                                  SQLINTEGER bufferLength, SQLINTEGER* length) {
    DBC_ENTRY(handle);
    return Done(dbc->diag, GetConnectAttr(*dbc, attribute, value, bufferLength, length, false));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                                   SQLINTEGER bufferLength, SQLINTEGER* length) {
    DBC_ENTRY(handle);
    return Done(dbc->diag, GetConnectAttr(*dbc, attribute, value, bufferLength, length, true));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLDriverConnect(SQLHDBC handle, SQLHWND, SQLCHAR* in, SQLSMALLINT inLength,
                                                 SQLCHAR* out, SQLSMALLINT outSize, SQLSMALLINT* outLength,
                                                 SQLUSMALLINT completion) {
    DBC_ENTRY(handle);
    std::string text = Narrow(in, inLength);
    std::string completed;
    SQLRETURN rc = DriverConnect(*dbc, text, completed, completion);
    std::fill(text.begin(), text.end(), '\0');
    if (SQL_SUCCEEDED(rc) && (out || outLength))
        rc = std::max(rc, PutText(completed, false, false, out, outSize, outLength, &dbc->diag));
    std::fill(completed.begin(), completed.end(), '\0');
    return Done(dbc->diag, rc);
}

DRIVER_EXPORT SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC handle, SQLHWND, SQLWCHAR* in, SQLSMALLINT inLength,
                                                  SQLWCHAR* out, SQLSMALLINT outSize, SQLSMALLINT* outLength,
                                                  SQLUSMALLINT completion) {
    DBC_ENTRY(handle);
    std::string text = FromWide(in, inLength);
    std::string completed;
    SQLRETURN rc = DriverConnect(*dbc, text, completed, completion);
    std::fill(text.begin(), text.end(), '\0');
    if (SQL_SUCCEEDED(rc) && (out || outLength))
        rc = std::max(rc, PutText(completed, true, false, out, outSize, outLength, &dbc->diag));
    std::fill(completed.begin(), completed.end(), '\0');
    return Done(dbc->diag, rc);
}

DRIVER_EXPORT SQLRETURN SQL_API SQLConnect(SQLHDBC handle, SQLCHAR* dsn, SQLSMALLINT dsnLength, SQLCHAR* uid,
                                           SQLSMALLINT uidLength, SQLCHAR* pwd, SQLSMALLINT pwdLength) {
    DBC_ENTRY(handle);
    std::string password = Narrow(pwd, pwdLength);
    return Done(dbc->diag, ConnectDsn(*dbc, Narrow(dsn, dsnLength), Narrow(uid, uidLength), password));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLConnectW(SQLHDBC handle, SQLWCHAR* dsn, SQLSMALLINT dsnLength, SQLWCHAR* uid,
                                            SQLSMALLINT uidLength, SQLWCHAR* pwd, SQLSMALLINT pwdLength) {
    DBC_ENTRY(handle);
    std::string password = FromWide(pwd, pwdLength);
    return Done(dbc->diag, ConnectDsn(*dbc, FromWide(dsn, dsnLength), FromWide(uid, uidLength), password));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLDisconnect(SQLHDBC handle) {
    DBC_ENTRY(handle);
    if (!dbc->connected) {
        dbc->diag.Add("08003", "Connection not open");
        return Done(dbc->diag, SQL_ERROR);
    }
    while (!dbc->statements.empty()) DropStatement(dbc->statements.back());
    Disconnect(*dbc);
    return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQL_API SQLExecDirect(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER length) {
    STMT_ENTRY(handle);
    return Done(s->diag, ExecDirect(*s, Narrow(text, length)));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT handle, SQLWCHAR* text, SQLINTEGER length) {
    STMT_ENTRY(handle);
    return Done(s->diag, ExecDirect(*s, FromWide(text, length)));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLPrepare(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER length) {
    STMT_ENTRY(handle);
    return Done(s->diag, Prepare(*s, Narrow(text, length)));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLPrepareW(SQLHSTMT handle, SQLWCHAR* text, SQLINTEGER length) {
    STMT_ENTRY(handle);
    return Done(s->diag, Prepare(*s, FromWide(text, length)));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLExecute(SQLHSTMT handle) {
    STMT_ENTRY(handle);
    return Done(s->diag, Execute(*s));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLNumParams(SQLHSTMT handle, SQLSMALLINT* count) {
    STMT_ENTRY(handle);
    if (!s->prepared && !s->executed) {
        s->diag.Add("HY010", "Function sequence error");
        return Done(s->diag, SQL_ERROR);
    }
    if (count) *count = CountParameterMarkers(s->sql);
    return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQL_API SQLBindParameter(SQLHSTMT handle, SQLUSMALLINT number, SQLSMALLINT ioType,
                                                 SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN columnSize,
                                                 SQLSMALLINT digits, SQLPOINTER value, SQLLEN bufferLength,
                                                 SQLLEN* indicator) {
    STMT_ENTRY(handle);
    return Done(s->diag, BindParameter(*s, number, ioType, cType, sqlType, columnSize, digits, value, bufferLength,
                                       indicator));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLBindCol(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER value,
                                           SQLLEN bufferLength, SQLLEN* indicator) {
    STMT_ENTRY(handle);
    return Done(s->diag, BindCol(*s, column, cType, value, bufferLength, indicator));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLFetch(SQLHSTMT handle) {
    STMT_ENTRY(handle);
    return Done(s->diag, Fetch(*s));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT handle, SQLSMALLINT orientation, SQLLEN) {
    STMT_ENTRY(handle);
    if (orientation != SQL_FETCH_NEXT) {
        s->diag.Add("HY106", "Fetch type out of range");
        return Done(s->diag, SQL_ERROR);
    }
    return Done(s->diag, Fetch(*s));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetData(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                                           SQLLEN bufferLength, SQLLEN* indicator) {
    STMT_ENTRY(handle);
    return Done(s->diag, GetData(*s, column, cType, target, bufferLength, indicator));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT handle, SQLSMALLINT* count) {
    STMT_ENTRY(handle);
    return Done(s->diag, NumResultCols(*s, count));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT handle, SQLUSMALLINT column, SQLCHAR* name,
                                               SQLSMALLINT bufferLength, SQLSMALLINT* nameLength,
                                               SQLSMALLINT* dataType, SQLULEN* columnSize, SQLSMALLINT* digits,
                                               SQLSMALLINT* nullable) {
    STMT_ENTRY(handle);
    return Done(s->diag, DescribeCol(*s, column, name, bufferLength, nameLength, dataType, columnSize, digits,
                                     nullable, false));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT handle, SQLUSMALLINT column, SQLWCHAR* name,
                                                SQLSMALLINT bufferLength, SQLSMALLINT* nameLength,
                                                SQLSMALLINT* dataType, SQLULEN* columnSize, SQLSMALLINT* digits,
                                                SQLSMALLINT* nullable) {
    STMT_ENTRY(handle);
    return Done(s->diag, DescribeCol(*s, column, name, bufferLength, nameLength, dataType, columnSize, digits,
                                     nullable, true));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLColAttribute(SQLHSTMT handle, SQLUSMALLINT column, SQLUSMALLINT field,
                                                SQLPOINTER text, SQLSMALLINT bufferLength, SQLSMALLINT* textLength,
                                                SQLLEN* numeric) {
    STMT_ENTRY(handle);
    return Done(s->diag, ColAttribute(*s, column, field, text, bufferLength, textLength, numeric, false));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT handle, SQLUSMALLINT column, SQLUSMALLINT field,
                                                 SQLPOINTER text, SQLSMALLINT bufferLength, SQLSMALLINT* textLength,
                                                 SQLLEN* numeric) {
    STMT_ENTRY(handle);
    return Done(s->diag, ColAttribute(*s, column, field, text, bufferLength, textLength, numeric, true));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLRowCount(SQLHSTMT handle, SQLLEN* count) {
    STMT_ENTRY(handle);
    if (!s->executed) {
        s->diag.Add("HY010", "Function sequence error");
        return Done(s->diag, SQL_ERROR);
    }
    if (count) *count = RowCount(*s);
    return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQL_API SQLMoreResults(SQLHSTMT handle) {
    STMT_ENTRY(handle);
    return Done(s->diag, MoreResults(*s));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT handle) {
    STMT_ENTRY(handle);
    if (!s->executed) {
        s->diag.Add("24000", "Invalid cursor state");
        return Done(s->diag, SQL_ERROR);
    }
    CloseCursor(*s);
    return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQL_API SQLCancel(SQLHSTMT handle) {
    Stmt* s = StmtOf(handle);
    if (!s) return SQL_INVALID_HANDLE;
    // A result that streams (sp_trace_getdata's) may have a fetch waiting
    // for its rows on another thread: the server's answer to the attention
    // ends that fetch with HY008, and the statement is left to that thread.
    if (s->reply.streaming && s->dbc && s->dbc->connected) {
        SendAttention(*s->dbc);
        return SQL_SUCCESS;
    }
    s->diag.Clear();
    // Every other call runs to its end before it returns, so nothing is in
    // progress on the statement: as in ODBC 2, a cancel closes the cursor.
    CloseCursor(*s);
    return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT completion) {
    if (type == SQL_HANDLE_ENV) {
        Env* env = EnvOf(handle);
        if (!env) return SQL_INVALID_HANDLE;
        env->diag.Clear();
        return SQL_SUCCESS;
    }
    if (type != SQL_HANDLE_DBC) return SQL_ERROR;
    DBC_ENTRY(handle);
    return Done(dbc->diag, EndTran(*dbc, completion));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR* state,
                                              SQLINTEGER* native, SQLCHAR* message, SQLSMALLINT bufferLength,
                                              SQLSMALLINT* textLength) {
    return GetDiagRec(type, handle, record, state, native, message, bufferLength, textLength, false);
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record,
                                               SQLWCHAR* state, SQLINTEGER* native, SQLWCHAR* message,
                                               SQLSMALLINT bufferLength, SQLSMALLINT* textLength) {
    return GetDiagRec(type, handle, record, state, native, message, bufferLength, textLength, true);
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record,
                                                SQLSMALLINT field, SQLPOINTER value, SQLSMALLINT bufferLength,
                                                SQLSMALLINT* length) {
    return GetDiagField(type, handle, record, field, value, bufferLength, length, false);
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record,
                                                 SQLSMALLINT field, SQLPOINTER value, SQLSMALLINT bufferLength,
                                                 SQLSMALLINT* length) {
    return GetDiagField(type, handle, record, field, value, bufferLength, length, true);
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetInfo(SQLHDBC handle, SQLUSMALLINT type, SQLPOINTER value,
                                           SQLSMALLINT bufferLength, SQLSMALLINT* length) {
    DBC_ENTRY(handle);
    return Done(dbc->diag, GetInfo(*dbc, type, value, bufferLength, length, false));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetInfoW(SQLHDBC handle, SQLUSMALLINT type, SQLPOINTER value,
                                            SQLSMALLINT bufferLength, SQLSMALLINT* length) {
    DBC_ENTRY(handle);
    return Done(dbc->diag, GetInfo(*dbc, type, value, bufferLength, length, true));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetFunctions(SQLHDBC handle, SQLUSMALLINT id, SQLUSMALLINT* supported) {
    DBC_ENTRY(handle);
    return Done(dbc->diag, GetFunctions(*dbc, id, supported));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetTypeInfo(SQLHSTMT handle, SQLSMALLINT dataType) {
    STMT_ENTRY(handle);
    CatalogArg type;
    type.null = false;
    type.text = std::to_string(dataType);
    return Done(s->diag, Catalog(*s, "typeinfo", {type}));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetTypeInfoW(SQLHSTMT handle, SQLSMALLINT dataType) {
    return SQLGetTypeInfo(handle, dataType);
}

DRIVER_EXPORT SQLRETURN SQL_API SQLTables(SQLHSTMT handle, SQLCHAR* catalog, SQLSMALLINT catalogLength,
                                          SQLCHAR* schema, SQLSMALLINT schemaLength, SQLCHAR* table,
                                          SQLSMALLINT tableLength, SQLCHAR* type, SQLSMALLINT typeLength) {
    STMT_ENTRY(handle);
    return Done(s->diag, Catalog(*s, "tables", {ArgOf(catalog, catalogLength), ArgOf(schema, schemaLength),
                                                ArgOf(table, tableLength), ArgOf(type, typeLength)}));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLTablesW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                                           SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                                           SQLSMALLINT tableLength, SQLWCHAR* type, SQLSMALLINT typeLength) {
    STMT_ENTRY(handle);
    return Done(s->diag, Catalog(*s, "tables", {ArgOf(catalog, catalogLength), ArgOf(schema, schemaLength),
                                                ArgOf(table, tableLength), ArgOf(type, typeLength)}));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLColumns(SQLHSTMT handle, SQLCHAR* catalog, SQLSMALLINT catalogLength,
                                           SQLCHAR* schema, SQLSMALLINT schemaLength, SQLCHAR* table,
                                           SQLSMALLINT tableLength, SQLCHAR* column, SQLSMALLINT columnLength) {
    STMT_ENTRY(handle);
    return Done(s->diag, Catalog(*s, "columns", {ArgOf(catalog, catalogLength), ArgOf(schema, schemaLength),
                                                 ArgOf(table, tableLength), ArgOf(column, columnLength)}));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLColumnsW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                                            SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                                            SQLSMALLINT tableLength, SQLWCHAR* column, SQLSMALLINT columnLength) {
    STMT_ENTRY(handle);
    return Done(s->diag, Catalog(*s, "columns", {ArgOf(catalog, catalogLength), ArgOf(schema, schemaLength),
                                                 ArgOf(table, tableLength), ArgOf(column, columnLength)}));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLPrimaryKeys(SQLHSTMT handle, SQLCHAR* catalog, SQLSMALLINT catalogLength,
                                               SQLCHAR* schema, SQLSMALLINT schemaLength, SQLCHAR* table,
                                               SQLSMALLINT tableLength) {
    STMT_ENTRY(handle);
    return Done(s->diag, Catalog(*s, "primarykeys", {ArgOf(catalog, catalogLength), ArgOf(schema, schemaLength),
                                                     ArgOf(table, tableLength)}));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLPrimaryKeysW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                                                SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                                                SQLSMALLINT tableLength) {
    STMT_ENTRY(handle);
    return Done(s->diag, Catalog(*s, "primarykeys", {ArgOf(catalog, catalogLength), ArgOf(schema, schemaLength),
                                                     ArgOf(table, tableLength)}));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLNativeSql(SQLHDBC handle, SQLCHAR* in, SQLINTEGER inLength, SQLCHAR* out,
                                             SQLINTEGER outSize, SQLINTEGER* outLength) {
    DBC_ENTRY(handle);
    // The server takes the ODBC escapes itself, so the text stays as it is.
    return Done(dbc->diag, PutText(Narrow(in, inLength), false, false, out, outSize, outLength, &dbc->diag));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLNativeSqlW(SQLHDBC handle, SQLWCHAR* in, SQLINTEGER inLength, SQLWCHAR* out,
                                              SQLINTEGER outSize, SQLINTEGER* outLength) {
    DBC_ENTRY(handle);
    return Done(dbc->diag, PutText(FromWide(in, inLength), true, false, out, outSize, outLength, &dbc->diag));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLSetCursorName(SQLHSTMT handle, SQLCHAR* name, SQLSMALLINT length) {
    STMT_ENTRY(handle);
    return Done(s->diag, SetCursorName(*s, name != nullptr, Narrow(name, length)));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLSetCursorNameW(SQLHSTMT handle, SQLWCHAR* name, SQLSMALLINT length) {
    STMT_ENTRY(handle);
    return Done(s->diag, SetCursorName(*s, name != nullptr, FromWide(name, length)));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetCursorName(SQLHSTMT handle, SQLCHAR* name, SQLSMALLINT size, SQLSMALLINT* length) {
    STMT_ENTRY(handle);
    return Done(s->diag, PutText(CursorNameOf(*s), false, false, name, size, length, &s->diag));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetCursorNameW(SQLHSTMT handle, SQLWCHAR* name, SQLSMALLINT size,
                                                 SQLSMALLINT* length) {
    STMT_ENTRY(handle);
    return Done(s->diag, PutText(CursorNameOf(*s), true, false, name, size, length, &s->diag));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
    STMT_ENTRY(handle);
    return Done(s->diag, SetStmtAttr(*s, attribute, value));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value,
                                                SQLINTEGER length) {
    return SQLSetStmtAttr(handle, attribute, value, length);
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER,
                                               SQLINTEGER* length) {
    STMT_ENTRY(handle);
    return Done(s->diag, GetStmtAttr(*s, attribute, value, length));
}

DRIVER_EXPORT SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value,
                                                SQLINTEGER bufferLength, SQLINTEGER* length) {
    return SQLGetStmtAttr(handle, attribute, value, bufferLength, length);
}
