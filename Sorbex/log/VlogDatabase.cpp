/*
 * Puts a virtual log's questions to SQL Server over the connection in m_db. The three reads follow
 * one path: clear the output, take the first statement handle with FreshStatement, run the text
 * with Execute, bind columns to locals, fetch, and unbind before returning. They share that
 * handle, so calls on one connection must not overlap. Without a connection the reads return 0 and
 * Checkpoint does nothing.
 */
#include "log/VlogDatabase.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "DB.h"
#include "log/vlog.h"

// a]b becomes [a]]b]; a lone ] would end the identifier early.
std::string SqlIdentifier(const std::string& name) {
    std::string out = "[";
    for (char c : name) {
        out += c;
        if (c == ']') out += ']';
    }
    return out + "]";
}

// it's becomes 'it''s', so the quote stays part of the text.
std::string SqlLiteral(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

namespace {

// The first statement handle, closed and unbound for a new statement.
SQLHSTMT FreshStatement(DB& db) {
    // Other code uses this handle too. Closing drops a result set left open there, and unbinding
    // keeps the next fetch from writing to old buffers.
    SQLHSTMT h = db.hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    return h;
}

int Execute(DB& db, SQLHSTMT h, const std::string& statement) {
    if (db.SQLSuccess(SQLExecDirect(h, SqlText(statement.c_str()), SQL_NTS), h)) return 1;
    db.LogError(__FILE__, __LINE__);
    return 0;
}

// The bound buffers are locals of the calling method, so they are unbound before it returns.
int Fail(DB& db, SQLHSTMT h) {
    db.LogError(__FILE__, __LINE__);
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    return 0;
}

void Close(SQLHSTMT h) {
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
}

}  // namespace

int CVlogOdbcDatabase::ReadTruncLogOnChkpt(const std::string& database, int* on) {
    *on = 0;
    if (m_db == nullptr) return 0;
    DB& db = *m_db;
    SQLHSTMT h = FreshStatement(db);
    if (!Execute(db, h, "sp_dboption " + SqlLiteral(database) + ", 'trunc. log on chkpt.'")) return 0;
    char value[64] = {};
    SQLLEN ind = 0;
    // Column 2 holds the setting. Its first two letters decide, in either case: "ON" gives 1,
    // "off" and NULL give 0.
    if (!db.SQLSuccess(SQLBindCol(h, 2, SQL_C_CHAR, value, sizeof value, &ind), h) ||
        !db.SQLSuccess(SQLFetch(h), h))
        return Fail(db, h);
    *on = ind != SQL_NULL_DATA && strncasecmp(value, "on", 2) == 0 ? 1 : 0;
    Close(h);
    return 1;
}

int CVlogOdbcDatabase::ReadLogFiles(const std::string& database,
                                    std::vector<std::pair<uint16_t, std::u16string>>* files) {
    files->clear();
    if (m_db == nullptr) return 0;
    DB& db = *m_db;
    SQLHSTMT h = FreshStatement(db);
    if (!Execute(db, h,
                 "select fileid, filename from " + SqlIdentifier(database) +
                     "..sysfiles where (status & 0x40) <> 0 order by fileid"))
        return 0;
    SQLUSMALLINT fileId = 0;
    // Room for 260 units and the NUL; SQLBindCol takes the size in bytes, here 522.
    char16_t name[261] = {};
    SQLLEN ind[2] = {};
    if (!db.SQLSuccess(SQLBindCol(h, 1, SQL_C_USHORT, &fileId, 0, &ind[0]), h) ||
        !db.SQLSuccess(SQLBindCol(h, 2, SQL_C_WCHAR, name, sizeof name, &ind[1]), h))
        return Fail(db, h);
    for (;;) {
        // A NULL column leaves the buffer untouched, so the previous row's name would otherwise be
        // read again.
        std::memset(name, 0, sizeof name);
        const SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        // Rows read before a failure stay in files; only a return of 1 means the list is complete.
        if (!db.SQLSuccess(rc, h)) return Fail(db, h);
        std::u16string text(name);
        while (!text.empty() && text.back() == u' ') text.pop_back();
        files->emplace_back(static_cast<uint16_t>(fileId), text);
    }
    Close(h);
    return 1;
}

int CVlogOdbcDatabase::ReadLogInfo(const std::string& database, std::vector<LOGINFO_ROW>* rows) {
    rows->clear();
    if (m_db == nullptr) return 0;
    DB& db = *m_db;
    SQLHSTMT h = FreshStatement(db);
    if (!Execute(db, h, "dbcc loginfo(" + SqlIdentifier(database) + ") with tableresults ")) return 0;
    SQLINTEGER fileId = 0, fileSize = 0, seq = 0, status = 0, parity = 0;
    // Fetched as text and parsed by strtoull, since an offset such as 5000000000 does not fit the
    // SQLINTEGER used for the other columns.
    char startOffset[64] = {};
    SQLLEN ind[6] = {};
    // Bound by position, so the server's column order matters; status is bound but not copied to
    // the row.
    if (!db.SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &fileId, 0, &ind[0]), h) ||
        !db.SQLSuccess(SQLBindCol(h, 2, SQL_C_SLONG, &fileSize, 0, &ind[1]), h) ||
        !db.SQLSuccess(SQLBindCol(h, 3, SQL_C_CHAR, startOffset, sizeof startOffset, &ind[2]), h) ||
        !db.SQLSuccess(SQLBindCol(h, 4, SQL_C_SLONG, &seq, 0, &ind[3]), h) ||
        !db.SQLSuccess(SQLBindCol(h, 5, SQL_C_SLONG, &status, 0, &ind[4]), h) ||
        !db.SQLSuccess(SQLBindCol(h, 6, SQL_C_SLONG, &parity, 0, &ind[5]), h))
        return Fail(db, h);
    for (;;) {
        const SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        if (!db.SQLSuccess(rc, h)) return Fail(db, h);
        LOGINFO_ROW row;
        row.fileId = static_cast<uint32_t>(fileId);
        row.size = static_cast<uint32_t>(fileSize);
        row.startOffset = std::strtoull(startOffset, nullptr, 10);
        row.sequence = static_cast<uint32_t>(seq);
        row.parity = static_cast<uint8_t>(parity);
        rows->push_back(row);
    }
    Close(h);
    return 1;
}

void CVlogOdbcDatabase::Checkpoint(const std::string& database) {
    if (m_db == nullptr) return;
    DB& db = *m_db;
    SQLHSTMT h = FreshStatement(db);
    // The connection stays in this database afterwards.
    if (Execute(db, h, "use " + SqlIdentifier(database) + "; checkpoint")) {
        // Steps through the batch's remaining results before Close, which discards what is
        // pending.
        while (SQLMoreResults(h) == SQL_SUCCESS) {
        }
    }
    Close(h);
}
