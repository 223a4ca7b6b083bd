// The extract of the decoded log into five SQL tables.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "scripts/ScriptSession.h"
#include "CodePage.h"
#include "CvFormat.h"
#include "DB.h"
#include "OdbcApi.h"
#include "log/PageCache.h"
#include "log/SorbexFrame.h"
#include "log/StatusCallback.h"
#include "TimeUtil.h"
#include "log/VlogDatabase.h"
#include "records/browse.h"
#include "scripts/extract.h"
#include "log/FileProxy.h"
#include "log/logblock.h"
#include "scripts/rollback.h"
#include "scripts/rollforwardahead.h"
#include "records/transdesc.h"
#include "log/vlog.h"

namespace {

constexpr const char* kExistingTable =
    "You selected an existing table in your database.\r\nPlease choose another name.";
constexpr size_t kNameField = 64;        // TableName, IndexName, Uid, Description: 63 characters
// One character below the width of the varchar(3000) columns that receive these values.
constexpr size_t kDetailChars = 2999;    // [N_details] values
constexpr size_t kKeyChars = 3999;       // [N_keys] values
constexpr size_t kDdlChars = 3999;       // [N_ddl] statements
// The two settings given to the file proxy: this one while the log is read for the extract,
// kReadSingle afterwards.
constexpr int kReadAheadForward = 1;
constexpr int kReadSingle = 0;

int Fail(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

// The base name comes from the caller: the extract's table names are
// bracketed with "]" doubled (SqlIdentifier) and, inside object_id, quoted
// with "'" doubled (SqlLiteral), so that a name cannot end its identifier.
std::string Ident(const std::string& name) { return SqlIdentifier(name); }
std::string Literal(const std::string& text) { return SqlLiteral(text); }

// Null and an empty text both come back empty, so a caller that must tell NULL from empty has to
// test the pointer itself.
std::string Cut(const char* text, size_t chars) {
    std::string s = text != nullptr ? text : "";
    if (s.size() > chars) s.resize(chars);
    return s;
}

// Text of at most 63 characters in the ANSI code page, as the name fields
// hold it.
std::string NameField(const char16_t* text) {
    if (text == nullptr) return "";
    std::u16string w(text);
    // The cut counts UTF-16 units before the conversion. In a double-byte code page 63 of them can
    // become 126 bytes, which still fits the varchar(128) columns.
    if (w.size() > kNameField - 1) w.resize(kNameField - 1);
    return Utf16ToAnsi(w);
}

// Puts both halves of a transaction id into one map key: high 1 and low 0x2a give 0x10000002a. The
// cast comes before the shift because shifting a 32-bit value by 32 is undefined. Status takes key
// 0 as no transaction.
uint64_t Key(const XactId& x) { return (static_cast<uint64_t>(x.high) << 32) | x.low; }

// Seconds since the year 0 of a time, for the whole seconds between two.
long long Seconds(const SYSTEMTIME& t) {
    int y = t.wYear, m = t.wMonth;
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year.
    if (m <= 2) {
        y -= 1;
        m += 12;
    }
    // (153 * (m - 3) + 2) / 5 is the number of days from the first of March to the first of month
    // m: 0 for March, 31 for April, 61 for May. Only differences between two results are
    // meaningful, and milliseconds are ignored.
    const long long days = 365LL * y + y / 4 - y / 100 + y / 400 + (153 * (m - 3) + 2) / 5 + t.wDay;
    return ((days * 24 + t.wHour) * 60 + t.wMinute) * 60 + t.wSecond;
}

// One prepared insert that is run again for every row: Prepare once, then for each row Clear, the
// parameters in column order, and Execute. ODBC keeps the addresses given at binding and reads
// them at execution, so each value has its own heap object; values stored directly in the vectors
// would move when these grow.
class Statement {
public:
    explicit Statement(DB& db) : m_db(db) { SQLAllocHandle(SQL_HANDLE_STMT, db.hdbc, &m_h); }
    ~Statement() {
        if (m_h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, m_h);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    SQLHSTMT Handle() const { return m_h; }
    int Prepare(const std::string& text) {
        return m_h != SQL_NULL_HSTMT && m_db.SQLSuccess(SQLPrepare(m_h, SqlText(text.c_str()), SQL_NTS), m_h);
    }
    // Parameters in order: integers, narrow texts (null: NULL) and wide texts.
    void Clear() {
        // The bindings go first, so that the driver holds no address of a buffer freed below.
        SQLFreeStmt(m_h, SQL_RESET_PARAMS);
        m_ints.clear();
        m_texts.clear();
        m_wide.clear();
        m_lengths.clear();
        // ODBC numbers parameters from 1.
        m_next = 1;
    }
    void Int(int32_t v) {
        m_ints.push_back(std::make_unique<SQLINTEGER>(v));
        m_lengths.push_back(std::make_unique<SQLLEN>(0));
        SQLBindParameter(m_h, m_next++, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, m_ints.back().get(), 0,
                         m_lengths.back().get());
    }
    void Text(const std::string* v) {
        m_texts.push_back(std::make_unique<std::string>(v != nullptr ? *v : std::string()));
        // An empty text is sent with length 0 and stays an empty string; only a null pointer is
        // sent as SQL NULL.
        m_lengths.push_back(std::make_unique<SQLLEN>(v != nullptr ? static_cast<SQLLEN>(v->size()) : SQL_NULL_DATA));
        std::string& s = *m_texts.back();
        // The column size includes the terminator, so an empty text is bound with size 1 and not
        // 0.
        SQLBindParameter(m_h, m_next++, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, s.size() + 1, 0, s.data(),
                         static_cast<SQLLEN>(s.size() + 1), m_lengths.back().get());
    }
    void Text(const std::string& v) { Text(&v); }
    void Wide(const std::u16string& v) {
        m_wide.push_back(std::make_unique<std::u16string>(v));
        std::u16string& s = *m_wide.back();
        // ODBC wants bytes here, not characters: three characters give a length of 6 and a buffer
        // of 8.
        m_lengths.push_back(std::make_unique<SQLLEN>(static_cast<SQLLEN>(s.size() * 2)));
        SQLBindParameter(m_h, m_next++, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, s.size() + 1, 0, s.data(),
                         static_cast<SQLLEN>((s.size() + 1) * 2), m_lengths.back().get());
    }
    int Execute() {
        const int ok = m_db.SQLSuccess(SQLExecute(m_h), m_h);
        if (!ok) m_db.LogError(__FILE__, __LINE__);
        // Closing drops only the cursor; the prepared statement and its bindings stay for the next
        // row.
        SQLFreeStmt(m_h, SQL_CLOSE);
        return ok;
    }

private:
    DB& m_db;
    SQLHSTMT m_h = SQL_NULL_HSTMT;
    std::vector<std::unique_ptr<SQLINTEGER>> m_ints;
    std::vector<std::unique_ptr<std::string>> m_texts;
    std::vector<std::unique_ptr<std::u16string>> m_wide;
    std::vector<std::unique_ptr<SQLLEN>> m_lengths;
    SQLUSMALLINT m_next = 1;
};

// One statement run directly; *text the first column of its first row
// (*has 0 for no row or NULL).
int Query(DB& db, const std::string& text, std::string* value, bool* has, bool logFailure = true) {
    // The connection's shared handle is used, so one query must be finished before the next
    // starts. It is closed on entry and again before returning.
    SQLHSTMT h = db.hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    if (has) *has = false;
    int ok = db.SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h);
    if (ok && value != nullptr && SQL_SUCCEEDED(SQLFetch(h))) {
        char buffer[512] = {};
        SQLLEN length = 0;
        // Numbers arrive as text too, as MAX(tid) does. A value of more than 511 characters is cut
        // to the buffer and still counts as read. For NULL or no row, the caller's string stays as
        // it was.
        if (SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_CHAR, buffer, sizeof buffer, &length)) && length != SQL_NULL_DATA) {
            *value = buffer;
            if (has) *has = true;
        }
    }
    if (!ok && logFailure) db.LogError(__FILE__, __LINE__);
    SQLFreeStmt(h, SQL_CLOSE);
    return ok;
}

struct TransEnd {
    SYSTEMTIME time;
};

// Holds the state of one run into the extract tables. The calls build on each other: CheckNames
// must pass before CreateTables and Start touch a table, Start sets the m_tid that Position uses
// to find the last row, and Loop needs the statements of Prepare and a positioned log.
class Extraction {
public:
    Extraction(CScriptSession& h, DB& db, const std::string& base) : m_h(h), m_db(db), m_base(base) {}

    // An extract table is known by its last column, "$$##". A name that does not exist gives no
    // row and passes; an ordinary table whose last column is, say, Total is refused. This check
    // keeps Start from truncating a table that is not an extract's.
    int CheckNames() {
        for (const char* suffix : {"", "_details", "_keys", "_login", "_ddl"}) {
            std::string last;
            bool has = false;
            if (!Query(m_db,
                       "select name from syscolumns(nolock) where id = object_id(" + Literal(Ident(m_base + suffix)) +
                           ") order by colid desc",
                       &last, &has))
                return 0;
            if (has && last != "$$##") return Fail(kExistingTable);
        }
        return 1;
    }

    void CreateTables() {
        const std::string n = Ident(m_base), d = Ident(m_base + "_details"), k = Ident(m_base + "_keys"),
                          l = Ident(m_base + "_login"), x = Ident(m_base + "_ddl");
        // The inserts name no columns, so the order here must match the order in which parameters
        // are bound. "$$##" has to stay last in each table, because CheckNames looks only at the
        // highest colid.
        const std::string statements[] = {
            "create table " + n +
                " (tid int not null, SessionId int NOT NULL, time char(30) NULL, Duration int NULL, TransId char(13) "
                "NULL, OpCode varchar(20) NULL, Context varchar(20) NULL, TableName varchar(128) NULL, IndexName "
                "varchar(128) NULL, Uid varchar(128) NULL, spid int NULL, Description varchar(128) NULL, PageFile int "
                "NULL, PageNum int NULL, Slot int NULL, Lsn char(22) NULL, Status char(22) NULL, [$$##] int NULL)",
            "create unique index idx1 on " + n + " (tid)",
            "create table " + d +
                " (tid int, colname nvarchar(128) NULL, val1 varchar(3000) NULL, val2 varchar(3000) NULL, [$$##] int "
                "NULL)",
            "create index idx1 on " + d + " (tid)",
            "create table " + k + " (tid int, colname nvarchar(128) NULL, val varchar(4000) NULL, [$$##] int NULL)",
            "create index idx1 on " + k + " (tid)",
            "create table " + l +
                " (SessionId int NOT NULL, spid int NOT NULL, StartTime datetime NULL, NTUserName nvarchar(256) NULL, "
                "NTDomainName nvarchar(256) NULL, ClientHostName nvarchar(256) NULL, AppName nvarchar(256) NULL, "
                "LoginName nvarchar(256) NULL, [$$##] int NULL)",
            "create index idx1 on " + l + " (SessionId)",
            "create table " + x + " (tid int, ddlCommand nvarchar(4000) NULL, [$$##] int NULL)",
            "create index idx1 on " + x + " (tid)"};
        // Existing extract tables stay: their errors are passed over.
        for (const std::string& s : statements) Query(m_db, s, nullptr, nullptr, false);
    }

    // Sets the first tid and session number. Without append the tables are emptied, so that old
    // tids cannot collide with the unique index when counting starts again at 1.
    int Start(int append) {
        m_tid = 1;
        m_session = 0;
        if (append) {
            std::string v;
            bool has = false;
            if (!Query(m_db, "select MAX(tid) from " + Ident(m_base), &v, &has)) return 0;
            // A highest tid of 41 makes the next one 42. An empty table gives NULL, so has stays
            // false and the tid stays 1.
            if (has) m_tid = std::atoi(v.c_str()) + 1;
            // A login an earlier run wrote keeps its session number.
            if (!LoadExtractSessions(m_db, Ident(m_base + "_login"), &m_sessions, &m_session)) return 0;
        } else {
            for (const char* suffix : {"", "_details", "_keys", "_login", "_ddl"})
                Query(m_db, "truncate table " + Ident(m_base + suffix), nullptr, nullptr, false);
        }
        // Still 0 only when not appending, since LoadExtractSessions gives at least 1. Numbers
        // start at 1 because 0 in a main row means that the record has no session.
        if (m_session == 0) m_session = 1;
        return 1;
    }

    // Positions the main log: at the filter's start time, else at the start
    // of the range or, appending, after the record of the last row's LSN.
    int Position(int append) {
        CVlog& log = *m_h.GetCurrentVlog();
        CFilter* filter = m_h.GetFilter();
        if (filter != nullptr && IsTimeSet(filter->GetStartTime())) return log.SetTimePosition(filter->GetStartTime());
        if (!log.Rewind()) return 0;
        // When appending to an empty table there is no last row to go on from, so the run starts
        // at the beginning of the range.
        if (!append || m_tid <= 1) return 1;
        std::string text;
        bool has = false;
        if (!Query(m_db, CvFormat("select Lsn from %s (nolock) where tid = %d", Ident(m_base).c_str(), m_tid - 1), &text,
                   &has))
            return 0;
        unsigned a = 0, b = 0, c = 0;
        // Reads back the form in which WriteRecord stores the LSN: "0000002a:00000010:0003" gives
        // VLF 0x2a, block 0x10, slot 3. A text that does not parse, or a zero VLF or block, leaves
        // the log at the start of the range.
        if (!has || std::sscanf(text.c_str(), "%x:%x:%x", &a, &b, &c) != 3 || a == 0 || b == 0) return 1;
        const LSN lsn{a, b, static_cast<uint16_t>(c)};
        if (!m_h.SetLogPosition(lsn)) return 1;
        LOGREC_HDR r;
        int eof = 0;
        // Reads the record already extracted and drops it, so that the loop begins with the one
        // after it.
        m_h.GetNextLogRecord(&r, 1, &eof);
        return 1;
    }

    int Prepare() {
        m_main = std::make_unique<Statement>(m_db);
        m_details = std::make_unique<Statement>(m_db);
        m_keys = std::make_unique<Statement>(m_db);
        m_login = std::make_unique<Statement>(m_db);
        m_ddl = std::make_unique<Statement>(m_db);
        // The chain stops at the first statement that fails. The main insert has 17 markers for
        // its 17 columns before "$$##", which gets the literal NULL.
        const bool ok =
            m_main->Prepare("insert into " + Ident(m_base) +
                            " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)") &&
            m_details->Prepare("insert into " + Ident(m_base + "_details") + " values (?, ?, ?, ?, NULL)") &&
            m_keys->Prepare("insert into " + Ident(m_base + "_keys") + " values (?, ?, ?, NULL)") &&
            m_login->Prepare("insert into " + Ident(m_base + "_login") + " values (?, ?, ?, ?, ?, ?, ?, ?, NULL)") &&
            m_ddl->Prepare("insert into " + Ident(m_base + "_ddl") + " values (?, ?, NULL)");
        if (!ok) m_db.LogError(__FILE__, __LINE__);
        return ok;
    }

    // Writes record after record until the log ends, the user cancels, or a failure has to stop
    // the run. *count grows with each main row, so it is right on a failed return too.
    int Loop(int withDetails, int stopOnError, int reconstruct, int skipAborted, int32_t* count) {
        // Finding how a transaction ends means reading far ahead. A second reader cloned from the
        // main log does that, so the main position does not move.
        m_lookAhead = std::make_unique<CVlog>(nullptr, m_h.GetCurrentVlog()->GetRoot());
        if (!m_lookAhead->Clone(*m_h.GetCurrentVlog())) return 0;
        for (;;) {
            if (g_StatusCallback.CheckCancelled()) return Fail(kCancelled);
            // When the online log is to be ignored, reaching its VLF is a normal end of the run,
            // not a failure.
            if (m_h.GetIgnoreOnlineLog() == 1 && m_h.GetCurrentVlog()->IsCurrentVlfOnline() == 1) return 1;
            LOGREC_HDR r;
            int eof = 0;
            if (!m_h.GetNextLogRecord(&r, 0, &eof)) return 0;
            if (eof) return 1;
            const uint64_t key = Key(r.xactId);
            if (r.opcode == LOP_COMMIT_XACT || r.opcode == LOP_ABORT_XACT) {
                m_committed.erase(key);
                m_aborted.erase(key);
            }
            int status = 0;  // 0 open, 1 committed, 2 aborted
            SYSTEMTIME end{};
            if (!Status(r, &status, &end)) return 0;
            // A skipped record takes no tid, so the numbers stay without gaps. Records of
            // transactions that are still open are written.
            if (status == 2 && skipAborted) continue;
            // Once its main row is written the record has its tid, whether
            // or not its details could be written: the next record takes the
            // next tid, and the unique tid index is never met twice.
            const int ok = WriteRecord(r, status, end, withDetails, reconstruct);
            if (m_mainWritten) {
                ++*count;
                ++m_tid;
            }
            // Without stopOnError a failed record is passed over, and the run can still return 1.
            if (!ok && stopOnError) return 0;
        }
    }

private:
    // Finds how the record's transaction ended: first in the two maps, then by reading ahead. When
    // no end is found, the caller's values stay, status 0 for open and an unset time. 0 is
    // returned only when the look-ahead itself fails.
    int Status(const LOGREC_HDR& r, int* status, SYSTEMTIME* end) {
        const uint64_t key = Key(r.xactId);
        auto c = m_committed.find(key);
        if (c != m_committed.end()) {
            *status = 1;
            *end = c->second.time;
            return 1;
        }
        auto a = m_aborted.find(key);
        if (a != m_aborted.end()) {
            *status = 2;
            *end = a->second.time;
            return 1;
        }
        // Once the look-ahead has reached the end of the log, a transaction in neither map has no
        // end to find, and searching again would be useless.
        if (m_lookAheadEnd || key == 0) return 1;
        uint8_t endOp = 0;
        // Keeps each end handed to it, not just the one looked for. If the search for transaction
        // A passes the commit of B, B's later records are answered from the map, and the log ahead
        // need not be read anew for every transaction.
        const auto seen = [&](uint8_t op, const XactId& xact, const uint8_t* raw, const LSN& lsn) {
            LOGREC_HDR e;
            BuildLogRecord(lsn, raw, &e, nullptr);
            (op == LOP_COMMIT_XACT ? m_committed : m_aborted)[Key(xact)] = TransEnd{e.endTime};
            if (Key(xact) == key) *end = e.endTime;
            return 1;
        };
        if (!LookAheadToEnd(*m_lookAhead, r.lsn, r.xactId, false, seen, &m_lookAheadEnd, &endOp)) return 0;
        // endOp is still 0 when the log ended before the transaction did; the status then stays
        // open.
        if (endOp != 0) *status = endOp == LOP_COMMIT_XACT ? 1 : 2;
        return 1;
    }

    // Gives the session number for the record's login and writes a login row the first time that
    // login is met. Session 0 with a return of 1 means no login is known; 0 is returned when the
    // login cannot be read or its row cannot be written.
    int Session(const LOGREC_HDR& r, int32_t* session) {
        *session = 0;
        // Without login capture on the server there are no login details:
        // the record has no session, as one whose details have no start time.
        if (!m_h.IsLoginInfoAvailable()) return 1;
        CLogin login;
        if (!m_h.GetLogin(&r, &login)) return 0;
        if (!IsTimeSet(login.startTime)) return 1;
        // The server gives a spid out again after a logout, so the spid alone would merge
        // different logins; the start time separates them.
        const std::string key = ExtractSessionKey(r.spid, login.startTime);
        auto it = m_sessions.find(key);
        if (it != m_sessions.end()) {
            *session = it->second;
            return 1;
        }
        // The number is used up even if the insert fails. The key is stored only after a
        // successful insert, so the next record of that login tries again with a new number.
        const int32_t number = m_session++;
        const SYSTEMTIME& t = login.startTime;
        m_login->Clear();
        m_login->Int(number);
        m_login->Int(static_cast<int32_t>(r.spid));
        m_login->Text(CvFormat("%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                               t.wSecond, t.wMilliseconds));
        // The order of this list is the order of the login table's columns after StartTime.
        for (const char16_t* text : {login.ntUserName, login.ntDomainName, login.clientHostName,
                                     login.applicationName, login.sqlLoginName})
            m_login->Wide(text);
        if (!m_login->Execute()) return 0;
        m_sessions[key] = number;
        *session = number;
        return 1;
    }

    int WriteRecord(const LOGREC_HDR& r, int status, const SYSTEMTIME& end, int withDetails, int reconstruct) {
        // Cleared before the first step that can fail, so that Loop does not count a record left
        // without its main row.
        m_mainWritten = false;
        int32_t session = 0;
        if (!Session(r, &session)) return 0;
        const bool timed = IsTimeSet(r.time);
        // The time from the record to the end of its transaction, in milliseconds but counted in
        // whole seconds: from 01.900 to 03.100 gives 2000. It is -1 when either time is unset, as
        // for an open transaction.
        const std::string duration =
            timed && IsTimeSet(end) ? CvFormat("%d", static_cast<int>((Seconds(end) - Seconds(r.time)) * 1000)) : "-1";
        char op[kOpNameBytes] = {}, context[kOpNameBytes] = {};
        CBrowseSession::GetOpcodeName(r.opcode, op);
        CBrowseSession::GetContextName(r.context, context);
        const char16_t* uid = m_h.GetDictionary() != nullptr ? m_h.GetDictionary()->GetUidName(r.uid) : nullptr;
        const bool rowOp = IsRowOperation(r.opcode) != 0;
        // The record's table by the dictionary's name of its object id.
        const char16_t* tableName = r.objectName;
        // The name carried by the record is preferred. The dictionary is asked only for row
        // operations, whose locator holds the object id.
        if (tableName == nullptr && rowOp && m_h.GetDictionary() != nullptr) {
            char type = 0;
            int found = 0;
            tableName = m_h.GetDictionary()->GetObjectName(ByteIo::GetU32(r.rowLocator + kRowLocatorObjectIdOffset),
                                                           &type, &found);
            if (!found) tableName = nullptr;
        }
        const std::string table = NameField(tableName), index = NameField(r.indexName), user = NameField(uid),
                          description = NameField(r.xactName);
        // The locator begins with the page number in 4 bytes, then the file id and the slot in 2
        // bytes each. They are written only for row operations; other records get 0 in these
        // columns.
        const uint32_t page = ByteIo::GetU32(r.rowLocator);
        const uint16_t file = ByteIo::GetU16(r.rowLocator + 4), slot = ByteIo::GetU16(r.rowLocator + 6);
        m_main->Clear();
        m_main->Int(m_tid);
        m_main->Int(session);
        m_main->Text(CvFormat("%02d/%02d/%02d %02d:%02d:%02d.%03d", r.time.wMonth, r.time.wDay, r.time.wYear,
                              r.time.wHour, r.time.wMinute, r.time.wSecond, r.time.wMilliseconds));
        m_main->Text(duration);
        // 4 and 8 hex digits with the colon fill the char(13) column exactly: high 0 and low 0x2a
        // give "0000:0000002a".
        m_main->Text(CvFormat("%04x:%08x", r.xactId.high, r.xactId.low));
        m_main->Text(std::string(op));
        m_main->Text(std::string(context));
        m_main->Text(table);
        m_main->Text(index);
        m_main->Text(user);
        m_main->Int(static_cast<int32_t>(r.spid));
        m_main->Text(description);
        m_main->Int(rowOp ? file : 0);
        m_main->Int(rowOp ? static_cast<int32_t>(page) : 0);
        m_main->Int(rowOp ? slot : 0);
        // Fixed widths give the 22 characters of the column. Position parses this text when a
        // later run appends, so both must change together.
        m_main->Text(CvFormat("%08x:%08x:%04x", r.lsn.vlfNum, r.lsn.blockNum, r.lsn.slotNum));
        m_main->Text(std::string(status == 1 ? "Committed" : status == 2 ? "Aborted" : "Open"));
        if (!m_main->Execute()) return 0;
        // From here on the tid is taken, even if the statement or detail rows below fail.
        m_mainWritten = true;
        if (r.dbEventPending && m_h.GetLastDbEvent() != nullptr) {
            MsDdlEvent* event = m_h.GetLastDbEvent();
            const char16_t* text = nullptr;
            // The redo statement is preferred and the plain one is the fallback; a negative result
            // means failure. An event that yields no text is passed over, and the main row stands
            // alone.
            if (event->Analyze() >= 0 && (event->GetRedoSql(&text) >= 0 || event->GetSql(&text) >= 0) &&
                text != nullptr) {
                std::u16string statement(text);
                // The column holds 4000 characters, so a text of exactly that length goes in
                // whole; a longer one is cut to 3999.
                if (statement.size() > 4000) statement.resize(kDdlChars);
                m_ddl->Clear();
                m_ddl->Int(m_tid);
                m_ddl->Wide(statement);
                if (!m_ddl->Execute()) return 0;
            }
        }
        if (!withDetails || r.eventOnly || !rowOp) return 1;
        CHandleDecoding& decoding = m_h.GetDecoding();
        const bool modify = r.opcode == LOP_MODIFY_ROW || r.opcode == LOP_MODIFY_COLUMNS;
        // A record that cannot be decoded simply has no detail rows. It counts as a failure only
        // for a modify whose reconstruction was asked for.
        if (!decoding.DecodeData(r, modify ? reconstruct : 0)) return modify && reconstruct ? 0 : 1;
        if (!modify) {
            // Other row operations have one value per column, written to val1 with val2 NULL. A
            // failed read ends the columns just as their end does, and the record still counts as
            // written.
            for (;;) {
                const char16_t* name = nullptr;
                const char* value = nullptr;
                int32_t eof = 0;
                if (!decoding.GetNextColumnData(m_h.GetNoReconstructBlobs(), &name, &value, &eof) || eof) return 1;
                if (!Detail(name, value, nullptr)) return 0;
            }
        }
        for (;;) {
            const char16_t* name = nullptr;
            const char* before = nullptr;
            const char* after = nullptr;
            uint32_t length = 0;
            int32_t eof = 0;
            // A modify gives two values per column, before in val1 and after in val2. The end of
            // the columns leads on to the key values below, which tell which row was changed.
            if (!decoding.GetNextModifyData(m_h.GetNoReconstructBlobs(), &name, &length, &before, &after, &eof) || eof)
                break;
            const std::string b = Cut(before, kDetailChars);
            if (!Detail(name, before, after)) return 0;
        }
        for (;;) {
            const char16_t* name = nullptr;
            const char* value = nullptr;
            int32_t eof = 0;
            if (!decoding.GetNextKeyData(&name, &value, &eof) || eof) return 1;
            m_keys->Clear();
            m_keys->Int(m_tid);
            m_keys->Wide(name != nullptr ? name : u"");
            const std::string v = Cut(value, kKeyChars);
            // The cut text cannot tell NULL from empty, so the original pointer decides.
            m_keys->Text(value != nullptr ? &v : nullptr);
            if (!m_keys->Execute()) return 0;
        }
    }

    // Writes one row of the details table under the current tid. A null value becomes SQL NULL,
    // while an empty one stays an empty string.
    int Detail(const char16_t* name, const char* first, const char* second) {
        m_details->Clear();
        m_details->Int(m_tid);
        m_details->Wide(name != nullptr ? name : u"");
        const std::string a = Cut(first, kDetailChars), b = Cut(second, kDetailChars);
        m_details->Text(first != nullptr ? &a : nullptr);
        m_details->Text(second != nullptr ? &b : nullptr);
        return m_details->Execute();
    }

    CScriptSession& m_h;
    DB& m_db;
    std::string m_base;
    // The tid of the next main row. The statement, detail and key rows of the record in hand carry
    // the same value, so Loop raises it only after WriteRecord has returned.
    int32_t m_tid = 1;
    // The number the next new login will get.
    int32_t m_session = 1;
    std::unique_ptr<Statement> m_main, m_details, m_keys, m_login, m_ddl;
    std::unique_ptr<CVlog> m_lookAhead;
    // Set by the look-ahead when it meets the end of the log; from then on Status answers from the
    // maps alone.
    bool m_lookAheadEnd = false;
    bool m_mainWritten = false;  // the record in hand has its main row
    // Transaction ends met by the look-ahead, by the key of the transaction. Loop drops an entry
    // when it reaches that transaction's commit or abort record.
    std::unordered_map<uint64_t, TransEnd> m_committed, m_aborted;
    // Numbers of the logins that already have a row, by ExtractSessionKey. Appending fills it from
    // the table before the first record.
    std::map<std::string, int32_t> m_sessions;
};

}  // namespace

// Session builds this key from the log's login time and LoadExtractSessions from the stored
// StartTime, and both must agree. Milliseconds are left out because a datetime column rounds them
// to steps of 1/300 second.
std::string ExtractSessionKey(uint32_t spid, const SYSTEMTIME& start) {
    return CvFormat("%u/%04d%02d%02d%02d%02d%02d", spid, start.wYear, start.wMonth, start.wDay, start.wHour,
                    start.wMinute, start.wSecond);
}

int LoadExtractSessions(DB& db, const std::string& loginTable, std::map<std::string, int32_t>* sessions,
                        int32_t* next) {
    sessions->clear();
    *next = 1;
    SQLHSTMT h = db.hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    // Column bindings left on the shared handle would be filled by this fetch as well.
    SQLFreeStmt(h, SQL_UNBIND);
    const std::string query = "select SessionId, spid, StartTime from " + loginTable + " (nolock)";
    SQLINTEGER number = 0, spid = 0;
    char start[64] = {};
    SQLLEN numberLength = 0, spidLength = 0, startLength = 0;
    int ok = db.SQLSuccess(SQLExecDirect(h, SqlText(query.c_str()), SQL_NTS), h) &&
             db.SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &number, 0, &numberLength), h) &&
             db.SQLSuccess(SQLBindCol(h, 2, SQL_C_SLONG, &spid, 0, &spidLength), h) &&
             db.SQLSuccess(SQLBindCol(h, 3, SQL_C_CHAR, start, sizeof start, &startLength), h);
    while (ok) {
        // Cleared for each row, so that no text of the row before can be taken for this one's
        // start time.
        std::memset(start, 0, sizeof start);
        const SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        if (!db.SQLSuccess(rc, h)) {
            ok = 0;
            break;
        }
        // Every row counts towards the highest number, including one skipped below for lack of a
        // start time; otherwise its number could be given out twice.
        if (number >= *next) *next = number + 1;
        SYSTEMTIME t{};
        if (startLength == SQL_NULL_DATA || !StringToSYSTEMTIME(t, start)) continue;
        (*sessions)[ExtractSessionKey(static_cast<uint32_t>(spid), t)] = number;
    }
    if (!ok) db.LogError(__FILE__, __LINE__);
    SQLFreeStmt(h, SQL_CLOSE);
    // The bindings point at local variables of this function, so they must be gone before it
    // returns.
    SQLFreeStmt(h, SQL_UNBIND);
    return ok;
}

int ExtractToSql(CScriptSession& h, const char* server, const char* database, const char* login, const char* password,
                 const char* baseName, int withDetails, int append, int stopOnError, int reconstructUpdates,
                 int skipAborted, int32_t* count) {
    if (count) *count = 0;
    if (!h.IsAttached()) {
        RefuseNotAttached();
        return 0;
    }
    const std::string base = baseName != nullptr ? baseName : "";
    if (base.empty()) return Fail(kExistingTable);
    // The extract writes over a connection of its own, apart from the one the handle may hold.
    DB db(CLogSession::StripUncPrefix(server != nullptr ? server : "").c_str(), database, login, password, nullptr);
    if (!db.isObjectReady()) {
        db.LogError(__FILE__, __LINE__);
        return 0;
    }
    // Declared after the connection and so destroyed before it: the statement handles are freed
    // while the connection still exists.
    Extraction run(h, db, base);
    // The check must come before the tables are created and emptied, since both act on names
    // chosen by the caller.
    if (!run.CheckNames()) return 0;
    run.CreateTables();
    if (!run.Start(append)) return 0;
    CVlog& log = *h.GetCurrentVlog();
    // The run moves the handle's own log, so its position is kept here and put back after the
    // loop, as is the browse direction.
    const LSN kept = log.GetPosition();
    if (!run.Position(append)) return 0;
    const int32_t direction = h.GetBrowseDirection();
    h.SetBrowseDirection(0);
    IFileProxy* proxy = h.GetFileProxy();
    if (proxy != nullptr) proxy->SetReadAhead(kReadAheadForward);
    h.ScanForDbEvents(1);
    int32_t written = 0;
    // A failure is only kept in ok, so the steps below still run and give the handle back its
    // read-ahead, event scan, direction and position. A return added between here and there would
    // skip them.
    const int ok = run.Prepare() && run.Loop(withDetails, stopOnError, reconstructUpdates, skipAborted, &written);
    if (proxy != nullptr) proxy->SetReadAhead(kReadSingle);
    h.ScanForDbEvents(0);
    h.SetBrowseDirection(direction);
    log.SetPosition(kept);
    // Set after a failure too: it is the number of main rows that are in the table.
    if (count) *count = written;
    return ok;
}
