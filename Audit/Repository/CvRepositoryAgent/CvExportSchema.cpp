#include "CvExportSchema.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "AcpConversion.h"
#include "BulkCopy.h"
#include "ImportRowFormat.h"
#include "ImportRowReader.h"
#include "Logger.h"
#include "ODBC.h"
#include "OpCodes.h"
#include "TimeUtil.h"

namespace {

// Serialises the find-or-insert of source server and database rows of all
// imports of the process.
std::mutex g_sourceRowLock;

constexpr size_t kListBytes = 65536;

// corvtransactions cells, in bind order.
enum Tx { ACTIVITYID, DATABASEID, SERVERID, TIME, OPCODEID, SESSIONID, SEQNUM1, SEQNUM2, SEQNUM3, TRANSID1,
          TRANSID2, TRANSID3, TABLEID, KEYID, OWNERID, ABORTED_OP, FAILED, kTxCells };
const char* const kTxNames[kTxCells] = {"ACTIVITYID", "DATABASEID", "SERVERID", "TIME", "OPCODEID", "SESSIONID",
                                        "SEQNUM1", "SEQNUM2", "SEQNUM3", "TRANSID1", "TRANSID2", "TRANSID3",
                                        "TABLEID", "KEYID", "OWNERID", "ABORTED_OP", "FAILED"};
// corvphysicalattributes cells, in bind order.
enum Ph { P_ACTIVITYID, PHYSADDR1, PHYSADDR2, PHYSADDR3, LOGRECADDR1, LOGRECADDR2, LOGRECADDR3, INDEXNAME, CONTEXT,
          DESCRIPTION, kPhCells };
const char* const kPhNames[kPhCells] = {"ACTIVITYID", "PHYSADDR1", "PHYSADDR2", "PHYSADDR3", "LOGRECADDR1",
                                        "LOGRECADDR2", "LOGRECADDR3", "INDEXNAME", "CONTEXT", "DESCRIPTION"};

bool TimeOf(const char* text, TIMESTAMP_STRUCT& ts) {
    ts = TIMESTAMP_STRUCT{};
    if (text && *text) StringToSQLTime(text, &ts);
    return ts.year != 0;
}

uint32_t Decimal(const char* text) { return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0; }

}  // namespace

using ImportRow::ParseCompound;
using ImportRow::SplitFields;

// ---- cells ----

int32_t CvExportSchema::Cell::Length() const {
    int32_t n;
    std::memcpy(&n, m_buffer.data(), 4);
    return n;
}

void CvExportSchema::Cell::SetLength(int32_t n) { std::memcpy(m_buffer.data(), &n, 4); }

void CvExportSchema::Cell::SetText(const char* text, size_t maxChars) {
    size_t n = std::min({std::strlen(text), maxChars, m_buffer.size() - 4});
    std::memcpy(m_buffer.data() + 4, text, n);
    SetLength(static_cast<int32_t>(n));
}

void CvExportSchema::Cell::SetFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(m_buffer.data() + 4, m_buffer.size() - 4, format, args);
    va_end(args);
    SetLength(n < 0 ? -1 : static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(n), m_buffer.size() - 5)));
}

void CvExportSchema::Cell::SetWide(const char* ansi, size_t ansiLength, size_t maxUnits) {
    size_t units = std::min(maxUnits, (m_buffer.size() - 4) / 2 - 1);
    std::vector<char16_t> wide(units + 1);
    unsigned out = 0;
    ConvertAcpToUtf16(wide.data(), static_cast<unsigned>(units + 1), &out, ansi, static_cast<unsigned>(ansiLength));
    std::memcpy(m_buffer.data() + 4, wide.data(), out * 2);
    SetLength(static_cast<int32_t>(out * 2));
}

// ---- construction ----

CvExportSchema::CvExportSchema() : m_transaction(kTxCells, Cell(264)), m_physical(kPhCells, Cell(264)) {
    for (Handler& h : m_handlers) h = &CvExportSchema::EmptyHandler;
    m_frequency = static_cast<uint64_t>(GetHighResFrequency());
    ResetBoundBuffers();
}

CvExportSchema::~CvExportSchema() {
    try {
        if (m_cache) m_cache->Flush();
    } catch (const CvException& e) {
        CvError("ODBC Error:\n%s", e.GetMessage());
    }
    m_cache.reset();
    m_db.reset();
    for (int s = 0; s < kStreamCount; ++s) {
        m_bulk[s].reset();
        m_bulkConnections[s].reset();
    }
}

int CvExportSchema::InitJumpTable(int major, int minor, int build1, int build2, int build3) {
    (void)minor, (void)build1, (void)build2, (void)build3;
    for (Handler& h : m_handlers) h = &CvExportSchema::EmptyHandler;
    using namespace ImportRow;
    m_major = major;
    if (major != 0 && major != 1 && major != 2) {
        logger.Log(10, "Unsupported intermediate data version\n", __FILE__, __LINE__);
        return 0;
    }
    const bool v2 = major == 2;
    m_handlers[kLogRecord] = m_handlers[kColumnDetail] = m_handlers[kKeyPart] = &CvExportSchema::HandleLogRecordV1;
    Handler session = v2 ? &CvExportSchema::RowToSessionStatementV2 : &CvExportSchema::RowToSessionStatementV1;
    m_handlers[kLogin] = m_handlers[kLogout] = m_handlers[kMonitorStarted] = m_handlers[kMonitorStopped] = session;
    m_handlers[kSchemaObject] = &CvExportSchema::RowToTablesStatementV1;
    m_handlers[kEvent] = &CvExportSchema::HandleTraceEventV1;
    m_handlers[kAbortedTransaction] = &CvExportSchema::RowToAbortedXactV1;
    m_handlers[kSelect] = v2 ? &CvExportSchema::HandleSelectOrExecV1 : &CvExportSchema::RowToSessionStatementV1;
    if (v2) {
        m_handlers[kExistingSession] = m_handlers[kLoginFailure] = &CvExportSchema::RowToSessionStatementV2;
        m_handlers[kExecute] = &CvExportSchema::HandleSelectOrExecV1;
    }
    return 1;
}

int CvExportSchema::Initialize(IImportRepository* repository, const SYSTEMTIME* from, const SYSTEMTIME* to,
                               int major, int minor, int build1, int build2, int build3) {
    if (!repository) {
        logger.Log(10, "Bad Parameters, Invalid repository object\n", __FILE__, __LINE__);
        return 0;
    }
    std::string server, login, password;
    if (!repository->GetServerLogin(server, login, password)) {
        logger.Log(10, "Bad Parameters,Invalid server object\n", __FILE__, __LINE__);
        return 0;
    }
    m_repository.Reset(repository);
    if (!InitJumpTable(major, minor, build1, build2, build3)) {
        CvError("Invalid source version, %d.%d.%d.%d.%d", major, minor, build1, build2, build3);
        return 0;
    }
    m_cache.reset();
    m_db = std::make_unique<DB>(server.c_str(), repository->GetDatabase(), login.c_str(), password.c_str(), nullptr);
    if (!m_db->isObjectReady()) {
        CvError("DB connectivity failure\n\n%s", m_db->GetSTMTError());
        m_db.reset();
        return 0;
    }
    m_cache = std::make_unique<ImporterCache>(repository, 1000, from, to);
    if (!m_cache->isObjectReady()) {
        logger.Log(10, "Import cache initialization failed\n", __FILE__, __LINE__);
        m_cache.reset();
        m_db.reset();
        return 0;
    }
    m_transactionRows = 0;
    return 1;
}

void CvExportSchema::ResetHandles() {
    for (int i = 1; i < DB::kStatementCount; ++i) {
        SQLFreeStmt(m_db->hstmt[i], SQL_CLOSE);
        SQLFreeStmt(m_db->hstmt[i], SQL_UNBIND);
        SQLFreeStmt(m_db->hstmt[i], SQL_RESET_PARAMS);
    }
}

// ---- source server and database ----

int CvExportSchema::InsertSrcServerAndDB(const char* serverName, const char* databaseName, uint32_t& serverId,
                                         uint32_t& databaseId) {
    if (!serverName || !*serverName || !databaseName || !*databaseName || !m_db) {
        logger.Log(10, "Invalid parameter input", __FILE__, __LINE__);
        return 0;
    }
    std::string host(serverName, std::min<size_t>(std::strcspn(serverName, "\\"), 259));
    return InsertSrcServer(serverName, host.c_str(), serverId) && InsertSrcDatabase(databaseName, serverId, databaseId);
}

namespace {

// Runs a statement with up to two text parameters and one integer; with
// `id` it fetches the first column of the first row into it.
int RunSourceStatement(DB& db, const char* sql, const char* text1, const char* text2, SQLINTEGER* intParam,
                       bool intFirst, uint32_t* id, int& found) {
    SQLHSTMT h = db.hstmt[1];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    SQLLEN nts1 = SQL_NTS, nts2 = SQL_NTS;
    SQLUSMALLINT n = 1;
    int ok = 1;
    if (intParam && intFirst)
        ok = db.SQLSuccess(SQLBindParameter(h, n++, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, intParam, 0, nullptr), h);
    if (ok && text1)
        ok = db.SQLSuccess(SQLBindParameter(h, n++, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 260, 0,
                                            const_cast<char*>(text1), 0, &nts1), h);
    if (ok && text2)
        ok = db.SQLSuccess(SQLBindParameter(h, n++, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 260, 0,
                                            const_cast<char*>(text2), 0, &nts2), h);
    if (ok && intParam && !intFirst)
        ok = db.SQLSuccess(SQLBindParameter(h, n++, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, intParam, 0, nullptr), h);
    if (ok) ok = db.SQLSuccess(SQLExecDirect(h, SqlText(sql), SQL_NTS), h);
    found = 0;
    if (ok && id) {
        SQLINTEGER value = 0;
        SQLLEN ind = 0;
        ok = db.SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &value, 0, &ind), h);
        if (ok) {
            SQLRETURN rc = SQLFetch(h);
            if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
                found = 1;
                *id = static_cast<uint32_t>(value);
            } else if (rc != SQL_NO_DATA) {
                ok = db.SQLSuccess(rc, h);
            }
        }
    }
    if (!ok) CvError("%s", db.GetSTMTError());
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    return ok;
}

}  // namespace

int CvExportSchema::InsertSrcServer(const char* serverName, const char* host, uint32_t& serverId) {
    int found = 0;
    {
        std::lock_guard<std::mutex> hold(g_sourceRowLock);
        if (!RunSourceStatement(*m_db, "select SERVERID from corvservers (nolock) where SERVERNAME = ?", serverName,
                                nullptr, nullptr, false, &serverId, found))
            return 0;
        if (found) return 1;
        if (!RunSourceStatement(*m_db, "insert into corvservers(SERVERNAME, HOST) values(?,?)", serverName, host,
                                nullptr, false, nullptr, found))
            return 0;
    }
    if (!RunSourceStatement(*m_db, "select SERVERID from corvservers (nolock) where SERVERNAME = ?", serverName,
                            nullptr, nullptr, false, &serverId, found))
        return 0;
    return found;
}

int CvExportSchema::InsertSrcDatabase(const char* databaseName, uint32_t serverId, uint32_t& databaseId) {
    SQLINTEGER server = static_cast<SQLINTEGER>(serverId);
    const char* find = "select DATABASEID from corvdatabases (nolock) where SERVERID = ? AND DATABASENAME = ?";
    int found = 0;
    {
        std::lock_guard<std::mutex> hold(g_sourceRowLock);
        if (!RunSourceStatement(*m_db, find, databaseName, nullptr, &server, true, &databaseId, found)) return 0;
        if (found) return 1;
        if (!RunSourceStatement(*m_db, "insert into corvdatabases(DATABASENAME, SERVERID) values(?,?)", databaseName,
                                nullptr, &server, false, nullptr, found))
            return 0;
    }
    if (!RunSourceStatement(*m_db, find, databaseName, nullptr, &server, true, &databaseId, found)) return 0;
    return found;
}

// ---- preparation ----

int CvExportSchema::Prepare_SessionAndTableData() {
    if (!m_db || !m_cache) return 0;
    ResetHandles();
    if (!m_cache->PrepareSessionImport()) return 0;
    SQLHSTMT h = m_db->hstmt[5];
    DB& db = *m_db;
    bool ok =
        db.SQLSuccess(SQLPrepare(h, SqlText("INSERT INTO corvtables(DATABASEID, OWNERID, TABLENAME, OBJECTID, "
                                            "IS_SYSTABLE, OBJTYPE) VALUES(?,?,?,?,?,?)"), SQL_NTS), h) &&
        db.SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &m_objDatabaseId, 0, nullptr), h) &&
        db.SQLSuccess(SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &m_objOwnerId, 0, nullptr), h) &&
        db.SQLSuccess(SQLBindParameter(h, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 128, 0, m_objName,
                                       sizeof m_objName, &m_nts), h) &&
        db.SQLSuccess(SQLBindParameter(h, 4, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 32, 0, m_objId, sizeof m_objId,
                                       &m_nts), h) &&
        db.SQLSuccess(SQLBindParameter(h, 5, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 1, 0, m_objSystem,
                                       sizeof m_objSystem, &m_nts), h) &&
        db.SQLSuccess(SQLBindParameter(h, 6, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &m_objType, 0, nullptr), h);
    if (!ok) {
        db.LogError(__FILE__, __LINE__);
        return 0;
    }
    return 1;
}

int CvExportSchema::UnPrepare_SessionAndTableData() {
    if (m_cache) m_cache->UnPrepareSessionImport();
    if (m_db) ResetHandles();
    return 1;
}

int CvExportSchema::Prepare_LogData() {
    if (!m_db || !m_cache) return 0;
    ResetHandles();
    if (!m_cache->PrepareLogDataImport()) return 0;
    std::string server, login, password;
    m_repository->GetServerLogin(server, login, password);
    const char* database = m_repository->GetDatabase();
    static const char* const kTables[kStreamCount] = {"corvtransactions", "corvphysicalattributes", "corvdetails",
                                                      "corvtracedetails", "corvtranstables"};
    try {
        for (int s = 0; s < kStreamCount; ++s) {
            DBMSINFO info = {DBMS_SQLSERVER};
            m_bulkConnections[s] = std::make_unique<ODBC::blkConnection>(
                server.c_str(), database, login.c_str(), password.c_str(), "Corvane Repository Agent BlkCpy", info);
            m_bulk[s] = std::make_unique<ODBC::blkStatement>(*m_bulkConnections[s], database, kTables[s], 500);
        }
        for (int c = 0; c < kTxCells; ++c)
            m_bulk[kTransactions]->Bind(kTxNames[c], SQLCHARACTER, m_transaction[c].Bound(), SQL_VARLEN_DATA, 4, nullptr, 0);
        if (m_importId) m_importCell.SetFormat("%llu", static_cast<unsigned long long>(m_importId));
        else m_importCell.SetNull();
        m_bulk[kTransactions]->Bind("IMPORTID", SQLCHARACTER, m_importCell.Bound(), SQL_VARLEN_DATA, 4, nullptr, 0);
        for (int c = 0; c < kPhCells; ++c)
            m_bulk[kPhysical]->Bind(kPhNames[c], SQLCHARACTER, m_physical[c].Bound(), SQL_VARLEN_DATA, 4, nullptr, 0);
        m_bulk[kDetails]->Bind("ACTIVITYID", SQLCHARACTER, m_detailActivity.Bound(), SQL_VARLEN_DATA, 4, nullptr, 0);
        m_bulk[kDetails]->Bind("COLNAME", SQLNTEXT, m_colName.Bound(), SQL_VARLEN_DATA, 4, nullptr, 0);
        m_bulk[kDetails]->Bind("VAL1", SQLNTEXT, m_val1.Bound(), SQL_VARLEN_DATA, 4, nullptr, 0);
        m_bulk[kDetails]->Bind("VAL2", SQLNTEXT, m_val2.Bound(), SQL_VARLEN_DATA, 4, nullptr, 0);
        m_bulk[kDetails]->Bind("RECONST", SQLCHARACTER, m_reconst.Bound(), SQL_VARLEN_DATA, 4, nullptr, 0);
        m_bulk[kTraceDetails]->Bind("ACTIVITYID", SQLCHARACTER, m_traceActivity.Bound(), SQL_VARLEN_DATA, 4, nullptr, 0);
        m_bulk[kTraceDetails]->Bind("DETAILTEXT", SQLNTEXT, m_detailText.Bound(), SQL_VARLEN_DATA, 4, nullptr, 0);
        m_bulk[kTransTables]->Bind("ACTIVITYID", SQLCHARACTER, m_ttActivity.Bound(), SQL_VARLEN_DATA, 4, nullptr, 0);
        m_bulk[kTransTables]->Bind("TABLEID", SQLCHARACTER, m_ttTable.Bound(), SQL_VARLEN_DATA, 4, nullptr, 0);
    } catch (const CvException& e) {
        CvError("Allocation failure\n%s", e.GetMessage());
        for (int s = 0; s < kStreamCount; ++s) {
            m_bulk[s].reset();
            m_bulkConnections[s].reset();
        }
        return 0;
    }
    SQLHSTMT h = m_db->hstmt[2];
    if (!m_db->SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3,
                                           &m_failedTime, 0, nullptr), h) ||
        !m_db->SQLSuccess(SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &m_failedServer, 0,
                                           nullptr), h) ||
        !m_db->SQLSuccess(SQLPrepare(h, SqlText("select SESSIONID from corvsessions (nolock) where STARTTIME = ? and "
                                                "SPID = 0 and SERVERID = ?"), SQL_NTS), h))
        m_db->LogError(__FILE__, __LINE__);
    return 1;
}

void CvExportSchema::Flush() {
    static const Stream kOrder[] = {kTransactions, kDetails, kTraceDetails, kPhysical, kTransTables};
    for (Stream s : kOrder)
        if (m_bulk[s]) m_bulk[s]->Batch();
}

void CvExportSchema::Finalize() {
    static const Stream kOrder[] = {kTransactions, kDetails, kTransTables, kTraceDetails, kPhysical};
    for (Stream s : kOrder)
        if (m_bulk[s]) m_bulk[s]->Done();
}

void CvExportSchema::CleanCache(uint32_t serverId, uint32_t databaseId) {
    if (m_pending.code != 0) WritePendingEvent(serverId, databaseId);
    if (m_cache) m_cache->Flush();
}

// ---- rows ----

int CvExportSchema::InsertRow(const unsigned char* row, uint32_t type, uint32_t length, uint32_t serverId,
                              uint32_t databaseId) {
    if (!m_db || !m_db->isObjectReady()) {
        CvError("Refused row of type %u: no connection to the repository database", type);
        return 0;
    }
    if (const char* why = ImportRow::Check(type, m_major, row, length)) {
        if (row && length) Refuse(row, length, type, why);
        else CvError("Refused row of type %u: %s", type, why);
        return 0;
    }
    return (this->*m_handlers[type])(row, length, serverId, databaseId, type) > 0;
}

void CvExportSchema::Refuse(const unsigned char* row, uint32_t length, uint32_t type, const char* why) {
    std::string text;
    for (uint32_t i = 0; i < length && text.size() < 400; ++i) {
        unsigned char c = row[i];
        if (c == 0) text += "|";
        else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        } else text += static_cast<char>(c);
    }
    CvError("Refused row of type %u (%u bytes), %s: %s", type, length, why, text.c_str());
}

void CvExportSchema::ResetBoundBuffers() {
    for (Cell& c : m_transaction) c.SetNull();
    for (Cell& c : m_physical) c.SetNull();
    m_transaction[ABORTED_OP].SetText("0", 1);
    m_transaction[FAILED].SetText("0", 1);
    m_detailActivity.SetNull();
    m_colName.SetNull();
    m_val1.SetNull();
    m_val2.SetNull();
    m_reconst.SetText("0", 1);
    m_traceActivity.SetNull();
    m_detailText.SetNull();
    m_ttActivity.SetNull();
    m_ttTable.SetNull();
}

int CvExportSchema::NewActivity() {
    uint64_t id = 0;
    if (!m_repository || !m_repository->GetNextTid(id)) {
        CvError("The repository gave no new activity id");
        return 0;
    }
    m_activityId = id;
    if (m_firstActivity == 0) m_firstActivity = id;
    return 1;
}

void CvExportSchema::SendTransTable(uint32_t tableId) {
    m_ttActivity.SetFormat("%llu", static_cast<unsigned long long>(m_activityId));
    m_ttTable.SetFormat("%u", tableId);
    m_bulk[kTransTables]->Execute();
}

void CvExportSchema::SendTransaction() {
    m_bulk[kTransactions]->Execute();
    ++m_transactionRows;
}

int CvExportSchema::GetTableId(uint32_t databaseId, const char* objectIdText, uint32_t& tableId) {
    return m_cache && m_cache->GetTableId(objectIdText, databaseId, tableId) > 0;
}

int CvExportSchema::GetOwnerId(const char* ownerName, uint32_t& ownerId) {
    return m_cache && m_cache->LookupOwner(ownerName, ownerId);
}

int CvExportSchema::InsertKey(const char* objectIdText, uint32_t databaseId, const char* names, const char* values,
                              uint64_t& keyId) {
    if (!m_cache || !m_cache->GetKeyId(values, names, objectIdText, databaseId, keyId)) {
        logger.Log(10, "m_pCache->GetKeyId() failed\n", __FILE__, __LINE__);
        return 0;
    }
    return 1;
}

int CvExportSchema::GetSessionId(uint32_t serverId, const TIMESTAMP_STRUCT& time, const char* spidText,
                                 uint64_t& sessionId) {
    SYSTEMTIME st{};
    SqlToSysTime(&st, &time);
    int found = 0;
    return m_cache && m_cache->GetSession(serverId, st, Decimal(spidText), found, sessionId) > 0 && found;
}

int CvExportSchema::GetFailedSessionId(uint32_t serverId, const TIMESTAMP_STRUCT& time, uint64_t& sessionId) {
    sessionId = 0;
    SQLHSTMT h = m_db->hstmt[2];
    m_failedServer = static_cast<SQLINTEGER>(serverId);
    m_failedTime = time;
    SQLUBIGINT value = 0;
    SQLLEN ind = 0;
    SQLFreeStmt(h, SQL_CLOSE);
    int ok = m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_UBIGINT, &value, 0, &ind), h) &&
             m_db->SQLSuccess(SQLExecute(h), h);
    int found = 0;
    if (ok) {
        SQLRETURN rc = SQLFetch(h);
        found = rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
        if (found) sessionId = value;
    }
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    return ok && found;
}

// Log data: key parts collect until their transaction row, which takes the
// key; detail rows follow their transaction row.
int CvExportSchema::HandleLogRecordV1(const unsigned char* row, uint32_t length, uint32_t serverId,
                                      uint32_t databaseId, uint32_t type) {
    std::vector<const char*> f;
    if (!SplitFields(row, length, f)) {
        Refuse(row, length, type, "its last field has no terminating NUL");
        return 0;
    }
    if (type == ImportRow::kKeyPart) {
        if (f.size() < ImportRow::Key::kFieldCount) {
            Refuse(row, length, type, "a key part needs a column name and a value");
            return 0;
        }
        if (m_keyState != KeyState::Collecting) {
            m_keyState = KeyState::Collecting;
            m_keyCount = 0;
            m_keyNames.clear();
            m_keyValues.clear();
        }
        std::string value = ImportRow::EscapeKeyPart(f[ImportRow::Key::kValue]);
        std::string name = ImportRow::EscapeKeyPart(f[ImportRow::Key::kColumn]);
        const size_t separator = m_keyCount > 0 ? 1 : 0;
        if (m_keyValues.size() + separator + value.size() + 1 > kListBytes ||
            m_keyNames.size() + separator + name.size() + 1 > kListBytes) {
            Refuse(row, length, type, "the key does not fit into its 64 KB list");
            return 0;
        }
        if (separator) {
            m_keyValues += ';';
            m_keyNames += ';';
        }
        m_keyValues += value;
        m_keyNames += name;
        ++m_keyCount;
        return 1;
    }
    if (type == ImportRow::kLogRecord) {
        if (f.size() < ImportRow::Log::kFieldCount) {
            Refuse(row, length, type, "a log record row needs 23 fields");
            m_keyState = KeyState::Idle;
            return 0;
        }
        uint64_t keyId = 0;
        if (m_keyState == KeyState::Collecting &&
            !InsertKey(f[ImportRow::Log::kObjectId], databaseId, m_keyNames.c_str(), m_keyValues.c_str(), keyId)) {
            m_keyState = KeyState::Idle;
            return 0;
        }
        m_keyState = KeyState::AfterTransaction;
        if (!NewActivity() || !WriteTransaction(f, serverId, databaseId, keyId)) {
            m_keyState = KeyState::Idle;
            m_activityId = 0;
            return 0;
        }
        return 1;
    }
    // A column detail.
    if (m_keyState != KeyState::AfterTransaction) {
        m_keyState = KeyState::Idle;
        Refuse(row, length, type, "a column detail must follow its log record row");
        return 0;
    }
    if (f.size() < ImportRow::Detail::kFieldCount) {
        Refuse(row, length, type, "a column detail needs a name and two values");
        m_keyState = KeyState::Idle;
        return 0;
    }
    if (!WriteDetail(f)) {
        m_keyState = KeyState::Idle;
        m_activityId = 0;
        return 0;
    }
    return 1;
}

int CvExportSchema::WriteTransaction(const std::vector<const char*>& f, uint32_t serverId, uint32_t databaseId,
                                     uint64_t keyId) {
    using namespace ImportRow::Log;
    try {
        ResetBoundBuffers();
        m_transaction[ACTIVITYID].SetFormat("%llu", static_cast<unsigned long long>(m_activityId));
        m_physical[P_ACTIVITYID].SetFormat("%llu", static_cast<unsigned long long>(m_activityId));
        if (keyId) m_transaction[KEYID].SetFormat("%llu", static_cast<unsigned long long>(keyId));
        if (databaseId) m_transaction[DATABASEID].SetFormat("%d", static_cast<int>(databaseId));
        if (serverId) m_transaction[SERVERID].SetFormat("%d", static_cast<int>(serverId));
        TIMESTAMP_STRUCT time{};
        const bool hasTime = TimeOf(f[kTime], time);
        if (hasTime) m_transaction[TIME].SetText(f[kTime], 32);
        int32_t parts[3];
        if (ParseCompound(f[kTransactionId], ':', 2, parts)) {
            m_transaction[TRANSID3].SetFormat("%d", parts[0]);
            m_transaction[TRANSID2].SetFormat("%d", parts[1]);
        }
        m_transaction[OPCODEID].SetFormat("%u", LogOperationId(f[kOperation]));
        if (*f[kContext]) m_physical[CONTEXT].SetText(f[kContext], 256);
        if (*f[kIndexName]) m_physical[INDEXNAME].SetText(f[kIndexName], 256);
        if (*f[kDescription]) m_physical[DESCRIPTION].SetText(f[kDescription], 256);
        if (*f[kObjectId]) {
            uint32_t tableId = 0;
            if (GetTableId(databaseId, f[kObjectId], tableId)) {
                SendTransTable(tableId);
            } else if (m_warnTable) {
                m_warnTable = false;
                CvError("GetTableId() failed - %s\n", f[kObjectId]);
            }
        }
        if (*f[kOwner]) {
            uint32_t owner = 0;
            GetOwnerId(f[kOwner], owner);
            m_transaction[OWNERID].SetFormat("%d", static_cast<int>(owner));
        }
        if (ParseCompound(f[kRowAddress], '.', 3, parts)) {
            m_physical[PHYSADDR3].SetFormat("%d", parts[0]);
            m_physical[PHYSADDR2].SetFormat("%d", parts[1]);
            m_physical[PHYSADDR1].SetFormat("%d", parts[2]);
        }
        if (ParseCompound(f[kSequence], ':', 3, parts)) {
            m_transaction[SEQNUM3].SetFormat("%d", parts[0]);
            m_transaction[SEQNUM2].SetFormat("%d", parts[1]);
            m_transaction[SEQNUM1].SetFormat("%d", parts[2]);
        }
        if (ParseCompound(f[kLogAddress], ':', 3, parts)) {
            m_physical[LOGRECADDR3].SetFormat("%d", parts[0]);
            m_physical[LOGRECADDR2].SetFormat("%d", parts[1]);
            m_physical[LOGRECADDR1].SetFormat("%d", parts[2]);
        }
        m_transaction[ABORTED_OP].SetText(f[kAborted], 4);
        if (hasTime) {
            uint64_t session = 0;
            if (GetSessionId(serverId, time, f[kSpid], session)) {
                m_transaction[SESSIONID].SetFormat("%llu", static_cast<unsigned long long>(session));
            } else if (m_warnSession) {
                m_warnSession = false;
                CvWarning("GetSessionId() failed. Spid=%s, Server=%d, Time='%04d-%02d-%02d %02d:%02d:%02d.%08d'",
                          f[kSpid], static_cast<int>(serverId), time.year, time.month, time.day, time.hour,
                          time.minute, time.second, static_cast<int>(time.fraction));
            }
        }
        SendTransaction();
        m_bulk[kPhysical]->Execute();
        return 1;
    } catch (const ODBC::Exception& e) {
        CvError("ODBC Error:\n%s", e.GetMessage());
    } catch (const CvAppException& e) {
        CvError("Application Error:\n%s", e.GetMessage());
    }
    return 0;
}

int CvExportSchema::WriteDetail(const std::vector<const char*>& f) {
    using namespace ImportRow::Detail;
    try {
        ResetBoundBuffers();
        m_detailActivity.SetFormat("%llu", static_cast<unsigned long long>(m_activityId));
        if (*f[kColumn]) m_colName.SetWide(f[kColumn], std::strlen(f[kColumn]), 255);
        m_val2.SetWide(f[kFirstValue], std::strlen(f[kFirstValue]), 32765);
        m_val1.SetWide(f[kSecondValue], std::strlen(f[kSecondValue]), 32766);
        m_bulk[kDetails]->Execute();
        return 1;
    } catch (const ODBC::Exception& e) {
        CvError("ODBC Error:\n%s", e.GetMessage());
    } catch (const CvAppException& e) {
        CvError("Application Error:\n%s", e.GetMessage());
    }
    return 0;
}

// Marks the rows of the aborted transaction that this import wrote; the
// transaction ids of a database repeat over time (after a restore), so
// rows of earlier imports are not touched.
int CvExportSchema::RowToAbortedXactV1(const unsigned char* row, uint32_t length, uint32_t, uint32_t databaseId,
                                       uint32_t type) {
    std::vector<const char*> f;
    int32_t parts[2];
    if (!SplitFields(row, length, f) || f.empty()) {
        Refuse(row, length, type, "its last field has no terminating NUL");
        return 0;
    }
    try {
        if (m_bulk[kTransactions]) m_bulk[kTransactions]->Batch();
    } catch (const ODBC::Exception& e) {
        CvError("ODBC Error:\n%s", e.GetMessage());
        return 0;
    }
    if (!ParseCompound(f[ImportRow::Aborted::kTransactionId], ':', 2, parts)) {
        Refuse(row, length, type, "the transaction id is not of the form hhhh:hhhhhhhh");
        return 0;
    }
    if (m_firstActivity == 0) return 1;  // nothing of this import to mark
    char sql[512];
    std::snprintf(sql, sizeof sql,
                  "update corvtransactions set [ABORTED_OP]='1' where [TRANSID2]='%d' AND [TRANSID3]='%d' AND "
                  "[DATABASEID]=%d AND [ACTIVITYID]>=%llu AND [ACTIVITYID]<=%llu",
                  parts[1], parts[0], static_cast<int>(databaseId), static_cast<unsigned long long>(m_firstActivity),
                  static_cast<unsigned long long>(m_activityId));
    SQLHSTMT h = m_db->hstmt[1];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLRETURN rc = SQLExecDirect(h, SqlText(sql), SQL_NTS);
    int ok = rc == SQL_NO_DATA || m_db->SQLSuccess(rc, h);
    if (!ok) CvError("%s", m_db->GetSTMTError());
    SQLFreeStmt(h, SQL_CLOSE);
    return ok;
}

int CvExportSchema::SessionRow(const unsigned char* row, uint32_t length, uint32_t serverId, uint32_t type,
                               bool version1) {
    using namespace ImportRow::Session;
    std::vector<const char*> f;
    if (!SplitFields(row, length, f)) {
        Refuse(row, length, type, "its last field has no terminating NUL");
        return 0;
    }
    if (f.size() < kFieldCount) {
        Refuse(row, length, type, "a session row needs 9 fields");
        return 0;
    }
    if (!m_cache) return 0;
    TIMESTAMP_STRUCT eventTime{}, startTime{};
    TimeOf(f[kEventTime], eventTime);
    TimeOf(f[kStartTime], startTime);
    char login[129], application[261], host[261], domain[261], user[261];
    std::snprintf(login, sizeof login, "%s", f[kLogin]);
    std::snprintf(application, sizeof application, "%s", f[kApplication]);
    std::snprintf(host, sizeof host, "%s", f[kHost]);
    std::snprintf(domain, sizeof domain, "%s", f[kDomain]);
    std::snprintf(user, sizeof user, "%s", f[kUser]);
    const uint32_t spid = Decimal(f[kSpid]);
    int ok = version1 ? m_cache->ImportSessionV1(serverId, type, eventTime, startTime, spid, login, application, host,
                                                 domain, user)
                      : m_cache->ImportSession(serverId, type, eventTime, startTime, spid, login, application, host,
                                               domain, user);
    if (!ok) logger.Log(10, "ImportSession() failed\n", __FILE__, __LINE__);
    return ok;
}

int CvExportSchema::RowToSessionStatementV1(const unsigned char* row, uint32_t length, uint32_t serverId, uint32_t,
                                            uint32_t type) {
    return SessionRow(row, length, serverId, type, true);
}

int CvExportSchema::RowToSessionStatementV2(const unsigned char* row, uint32_t length, uint32_t serverId, uint32_t,
                                            uint32_t type) {
    return SessionRow(row, length, serverId, type, false);
}

int CvExportSchema::RowToTablesStatementV1(const unsigned char* row, uint32_t length, uint32_t, uint32_t databaseId,
                                           uint32_t type) {
    using namespace ImportRow::Object;
    std::vector<const char*> f;
    if (!SplitFields(row, length, f)) {
        Refuse(row, length, type, "its last field has no terminating NUL");
        return 0;
    }
    if (f.size() < kFieldCount) {
        Refuse(row, length, type, "a schema object row needs 4 fields");
        return 0;
    }
    m_objDatabaseId = static_cast<SQLINTEGER>(databaseId);
    m_objOwnerId = 0;
    if (const char* dot = std::strchr(f[kName], '.')) {
        std::string owner(f[kName], std::min<size_t>(static_cast<size_t>(dot - f[kName]), 63));
        uint32_t id = 0;
        if (GetOwnerId(owner.c_str(), id)) m_objOwnerId = static_cast<SQLINTEGER>(id);
    }
    std::snprintf(m_objName, sizeof m_objName, "%s", f[kName]);
    std::snprintf(m_objId, 33, "%s", f[kObjectId]);
    m_objType = strcasecmp(f[kKind], "TABL") == 0 ? 1 : strcasecmp(f[kKind], "VIEW") == 0 ? 2 : 0;
    m_objSystem[0] = f[kSystem][0];
    m_objSystem[1] = 0;
    SQLHSTMT h = m_db->hstmt[5];
    SQLRETURN rc = SQLExecute(h);
    int ok = m_db->SQLSuccess(rc, h);
    SQLFreeStmt(h, SQL_CLOSE);
    if (!ok && m_db->GetNativeError() == 2601) return 1;  // already known
    if (!ok) CvError("%s", m_db->GetSTMTError());
    return ok;
}

// ---- events ----

int CvExportSchema::WritePendingEvent(uint32_t serverId, uint32_t databaseId) {
    std::vector<const char*> f;
    std::vector<unsigned char> row = std::move(m_pending.row);
    m_pending = PendingEvent{};
    SplitFields(row.data(), static_cast<uint32_t>(row.size()), f);
    return NewActivity() && WriteEvent(f, serverId, databaseId, nullptr);
}

int CvExportSchema::HandleTraceEventV1(const unsigned char* row, uint32_t length, uint32_t serverId,
                                       uint32_t databaseId, uint32_t type) {
    using namespace ImportRow::Event;
    std::vector<const char*> f;
    if (!SplitFields(row, length, f)) {
        Refuse(row, length, type, "its last field has no terminating NUL");
        return 0;
    }
    if (f.size() < kFieldCount) {
        Refuse(row, length, type, "an event row needs 17 fields");
        return 0;
    }
    const uint32_t code = Decimal(f[kCode]);
    const uint32_t spid = Decimal(f[kSpid]);
    uint32_t objectType = Decimal(f[kObjectType]);
    if (code == 1801 || code == 1803) {
        int ok = 1;
        if (m_pending.code != 0) ok = WritePendingEvent(serverId, databaseId);
        m_pending.code = code;
        m_pending.spid = spid;
        m_pending.objectType = objectType;
        m_pending.objectId = f[kObjectId];
        m_pending.row.assign(row, row + length);
        return ok;
    }
    if (m_pending.code == 0) return NewActivity() && WriteEvent(f, serverId, databaseId, nullptr);
    if (m_pending.spid != spid) {
        int first = WritePendingEvent(serverId, databaseId);
        int second = NewActivity() && WriteEvent(f, serverId, databaseId, nullptr);
        return first && second;
    }
    const bool pair = (m_pending.code == 1803 && code == 201) || (m_pending.code == 1801 && code == 101);
    if (!pair) {
        int first = WritePendingEvent(serverId, databaseId);
        int second = NewActivity() && WriteEvent(f, serverId, databaseId, nullptr);
        return first && second;
    }
    if (m_pending.code == 1803) {
        if (objectType == 1 && m_pending.objectType == 22) objectType = 22;
        if (objectType != m_pending.objectType) return NewActivity() && WriteEvent(f, serverId, databaseId, nullptr);
    }
    std::vector<unsigned char> pendingRow = std::move(m_pending.row);
    m_pending = PendingEvent{};
    std::vector<const char*> pf;
    SplitFields(pendingRow.data(), static_cast<uint32_t>(pendingRow.size()), pf);
    return NewActivity() && WriteEvent(f, serverId, databaseId, &pf);
}

int CvExportSchema::WriteEvent(const std::vector<const char*>& f, uint32_t serverId, uint32_t databaseId,
                               const std::vector<const char*>* merged) {
    using namespace ImportRow::Event;
    try {
        ResetBoundBuffers();
        m_transaction[ACTIVITYID].SetFormat("%llu", static_cast<unsigned long long>(m_activityId));
        m_traceActivity.SetFormat("%llu", static_cast<unsigned long long>(m_activityId));
        m_transaction[SERVERID].SetFormat("%d", static_cast<int>(serverId));
        TIMESTAMP_STRUCT time{};
        const bool hasTime = TimeOf(f[kStartTime], time);
        if (hasTime) m_transaction[TIME].SetText(f[kStartTime], 32);
        const char* text = merged ? (*merged)[kText] : f[kText];
        if (*text) m_detailText.SetWide(text, std::strlen(text), 32766);
        m_transaction[FAILED].SetText(!merged && f[kSuccess][0] == '0' ? "1" : "0", 1);
        m_physical[DESCRIPTION].SetText("DDL", 3);
        if (merged || (std::strcmp(f[kDatabaseId], "0") != 0 && databaseId != 0))
            m_transaction[DATABASEID].SetFormat("%d", static_cast<int>(databaseId));
        uint32_t tableId = 0;
        if (GetTableId(databaseId, f[kObjectId], tableId)) {
            SendTransTable(tableId);
        } else if (merged && m_warnMergeTable) {
            m_warnMergeTable = false;
            logger.Log(9, "GetTableId() failed\n", __FILE__, __LINE__);
        }
        if (*f[kOwner]) {
            uint32_t owner = 0;
            if (GetOwnerId(f[kOwner], owner) && owner) m_transaction[OWNERID].SetFormat("%d", static_cast<int>(owner));
        }
        const uint32_t code = Decimal(f[kCode]);
        if (hasTime) {
            uint64_t session = 0;
            bool found = code == 1101 ? GetFailedSessionId(serverId, time, session)
                                      : GetSessionId(serverId, time, f[kSpid], session);
            if (found) {
                m_transaction[SESSIONID].SetFormat("%llu", static_cast<unsigned long long>(session));
            } else if (m_warnSession) {
                m_warnSession = false;
                CvWarning("GetSessionId() failed. Spid=%s, Server=%d, Time='%04d-%02d-%02d %02d:%02d:%02d.%08d'",
                          f[kSpid], static_cast<int>(serverId), time.year, time.month, time.day, time.hour,
                          time.minute, time.second, static_cast<int>(time.fraction));
            }
        }
        m_transaction[OPCODEID].SetFormat("%d", static_cast<int32_t>(GetOpCodeId(code, Decimal(f[kObjectType]))));
        SendTransaction();
        m_bulk[kTraceDetails]->Execute();
        return 1;
    } catch (const ODBC::Exception& e) {
        CvError("ODBC Error:\n%s", e.GetMessage());
    } catch (const CvAppException& e) {
        CvError("Application Error:\n%s", e.GetMessage());
    }
    return 0;
}

// ---- SELECT and EXECUTE records ----

int CvExportSchema::HandleSelectOrExecV1(const unsigned char* row, uint32_t length, uint32_t serverId,
                                         uint32_t databaseId, uint32_t type) {
    ImportRow::ActivityRecord record;
    if (const char* why = ImportRow::ReadActivityRecord(row, length, type, record)) {
        Refuse(row, length, type, why);
        return 0;
    }
    if (!NewActivity()) return 0;
    try {
        ResetBoundBuffers();
        m_transaction[ACTIVITYID].SetFormat("%llu", static_cast<unsigned long long>(m_activityId));
        m_traceActivity.SetFormat("%llu", static_cast<unsigned long long>(m_activityId));
        m_transaction[DATABASEID].SetFormat("%d", static_cast<int>(databaseId));
        m_transaction[SERVERID].SetFormat("%d", static_cast<int>(serverId));
        const SYSTEMTIME& st = record.time;
        if (st.wYear != 0)
            m_transaction[TIME].SetFormat("%04d-%02d-%02d %02d:%02d:%02d.%03d", st.wYear, st.wMonth, st.wDay, st.wHour,
                                          st.wMinute, st.wSecond, st.wMilliseconds);
        if (record.failed) m_transaction[FAILED].SetText("1", 1);
        for (uint32_t i = 0; i < record.objectCount; ++i) {
            char text[16];
            std::snprintf(text, sizeof text, "%u", record.ObjectId(i));
            uint32_t tableId = 0;
            if (GetTableId(databaseId, text, tableId)) SendTransTable(tableId);
        }
        if (record.textLength) m_detailText.SetWide(record.text, record.textLength, 32765);
        const bool select = type == ImportRow::kSelect;
        m_physical[DESCRIPTION].SetText(select ? "select" : "execute", 7);
        m_transaction[OPCODEID].SetFormat("%u", select ? kOpSelect : kOpExecute);
        TIMESTAMP_STRUCT time{};
        SysToSqlTime(&time, &st);
        char spidText[16];
        std::snprintf(spidText, sizeof spidText, "%u", record.spid);
        uint64_t session = 0;
        if (GetSessionId(serverId, time, spidText, session)) {
            m_transaction[SESSIONID].SetFormat("%llu", static_cast<unsigned long long>(session));
        } else if (m_warnSession && st.wYear != 0) {
            m_warnSession = false;
            CvWarning("GetSessionId() failed. Spid=%s, Server=%d, Time='%04d-%02d-%02d %02d:%02d:%02d.%08d'", spidText,
                      static_cast<int>(serverId), time.year, time.month, time.day, time.hour, time.minute,
                      time.second, static_cast<int>(time.fraction));
        }
        SendTransaction();
        m_bulk[kTraceDetails]->Execute();
        return 1;
    } catch (const ODBC::Exception& e) {
        CvError("ODBC Error:\n%s", e.GetMessage());
    } catch (const CvAppException& e) {
        CvError("Application Error:\n%s", e.GetMessage());
    }
    return 0;
}

// ---- counts and purges ----

uint64_t CvExportSchema::getTransTableCount(uint64_t first, uint64_t last) {
    if (!m_db || !m_repository) return 0;
    ResetHandles();
    std::string sql = "select count(*) from " + ODBC::QuoteIdentifier(std::string(m_repository->GetDatabase())) +
                      "..corvtransactions where [ACTIVITYID]>=" + std::to_string(first) +
                      " and [ACTIVITYID]<" + std::to_string(last);
    SQLHSTMT h = m_db->hstmt[1];
    SQLBIGINT count = 0;
    SQLLEN ind = 0;
    uint64_t result = 0;
    if (m_db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h) &&
        m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_SBIGINT, &count, 0, &ind), h)) {
        SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) result = static_cast<uint64_t>(count);
        else if (rc != SQL_NO_DATA && !m_db->SQLSuccess(rc, h)) CvError("%s", m_db->GetSTMTError());
    } else {
        CvError("%s", m_db->GetSTMTError());
    }
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    return result;
}

bool CvExportSchema::UseRepository(SQLHSTMT h) {
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    std::string use = "use " + ODBC::QuoteIdentifier(std::string(m_repository->GetDatabase()));
    const bool ok = m_db->SQLSuccess(SQLExecDirect(h, SqlText(use.c_str()), SQL_NTS), h);
    if (!ok) m_db->LogError(__FILE__, __LINE__);
    SQLFreeStmt(h, SQL_CLOSE);
    return ok;
}

int CvExportSchema::RunProcedure(SQLHSTMT h, const char* sql, bool bound) {
    int ok = bound;
    if (ok) {
        SQLRETURN rc = SQLExecDirect(h, SqlText(sql), SQL_NTS);
        ok = rc == SQL_NO_DATA || m_db->SQLSuccess(rc, h);
        while (ok && SQLMoreResults(h) == SQL_SUCCESS) {
        }
    }
    if (!ok) m_db->LogError(__FILE__, __LINE__);
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    return ok;
}

int CvExportSchema::TruncateRepository(const SYSTEMTIME& before) {
    if (!m_db) return 0;
    SQLHSTMT h = m_db->hstmt[1];
    TIMESTAMP_STRUCT ts{};
    SysToSqlTime(&ts, &before);
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    const bool bound = m_db->SQLSuccess(
        SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &ts, 0, nullptr), h);
    return RunProcedure(h, "exec corvtruncaterep ?", bound);
}

int CvExportSchema::TruncateRepository(const SYSTEMTIME& from, const SYSTEMTIME& to, const char* serverName,
                                       const char* databaseName) {
    if (!m_db || !m_repository || !serverName || !databaseName) return 0;
    SQLHSTMT h = m_db->hstmt[1];
    if (!UseRepository(h)) return 0;
    TIMESTAMP_STRUCT a{}, b{};
    SysToSqlTime(&a, &from);
    SysToSqlTime(&b, &to);
    if (from.wYear == 0 && from.wMonth == 0 && from.wDay == 0) {
        a = TIMESTAMP_STRUCT{};
        a.year = 1753;
        a.month = 1;
        a.day = 1;
    }
    SQLLEN nts1 = SQL_NTS, nts2 = SQL_NTS;
    const bool bound =
        m_db->SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &a, 0,
                                          nullptr), h) &&
        m_db->SQLSuccess(SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &b, 0,
                                          nullptr), h) &&
        m_db->SQLSuccess(SQLBindParameter(h, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 260, 0,
                                          const_cast<char*>(serverName), 0, &nts1), h) &&
        m_db->SQLSuccess(SQLBindParameter(h, 4, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 260, 0,
                                          const_cast<char*>(databaseName), 0, &nts2), h);
    return RunProcedure(h, "exec corvtruncaterep;2 ?,?,?,?", bound);
}

int CvExportSchema::PurgeImport(uint64_t historyRowKey) {
    if (!m_db || !m_repository || historyRowKey == 0) return 0;
    SQLHSTMT h = m_db->hstmt[1];
    if (!UseRepository(h)) return 0;
    SQLBIGINT key = static_cast<SQLBIGINT>(historyRowKey);
    const bool bound = m_db->SQLSuccess(
        SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &key, 0, nullptr), h);
    return RunProcedure(h, "exec corvtruncaterep;3 ?", bound);
}
