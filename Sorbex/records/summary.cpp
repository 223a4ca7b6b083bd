// The log summary of an attached handle, and the last backup dates that
// msdb keeps for its database.
#include <cstring>

#include "records/BrowseSession.h"
#include "DB.h"
#include "log/SorbexFrame.h"
#include "log/VlogDatabase.h"
#include "log/vlog.h"

// Hands out the figures of the last RefreshSummary without reading the log again.
int CBrowseSession::GetLogSummary(LOG_SUMMARY* out) {
    std::memcpy(out, &m_summary, sizeof m_summary);
    return 1;
}

// Returns 0 without a current log or when a backup query fails; in the latter case the figures
// already copied stay in m_summary.
int CBrowseSession::RefreshSummary(const char* database) {
    m_summary = LOG_SUMMARY{};
    if (m_pCurrentVlog == nullptr) return 0;
    LOG_FIGURES figures;
    m_pCurrentVlog->GetLogFigures(&figures);
    m_summary.fileCount = static_cast<int32_t>(figures.fileCount);
    m_summary.allBytes = figures.allBytes;
    m_summary.activeBytes = figures.activeBytes;
    m_summary.totalBytes = figures.totalBytes;
    m_summary.truncLogOnChkpt = figures.truncLogOnChkpt;
    m_summary.firstTime = figures.firstTime;
    m_summary.lastCkptLsn = figures.lastCkptLsn;
    m_summary.endTime = figures.endTime;
    if (m_filterIndex.enabled) m_summary.filteredCount = static_cast<uint32_t>(m_filterIndex.Count());
    // Without a last backup LSN the database backup date is not queried and stays zero. A missing
    // backup row is not a failure.
    if (!IsNullLsn(m_pCurrentVlog->GetLastBackupLsn()) && !GetLastBackupDate(database, "D", &m_summary.lastDbBackup))
        return 0;
    if (!GetLastBackupDate(database, "L", &m_summary.lastLogBackup)) return 0;
    // With no first time from the log, the period starts at the last log backup, say 02:00, or, if
    // there is none, at the end time, which leaves an empty period.
    const SYSTEMTIME& first = m_summary.firstTime;
    if (first.wYear == 0 && first.wMonth == 0 && first.wDay == 0) {
        const SYSTEMTIME& log = m_summary.lastLogBackup;
        m_summary.firstTime = log.wMonth != 0 && log.wDay != 0 ? log : m_summary.endTime;
    }
    return 1;
}

// Returns 1 with the output untouched when there is no connection or no backup, so the caller must
// zero it first, as RefreshSummary does.
int CBrowseSession::GetLastBackupDate(const char* database, const char* type, SYSTEMTIME* out) {
    if (m_pDb == nullptr) return 1;
    DB& db = *m_pDb;
    SQLHSTMT h = db.hstmt[0];
    // Statement handle 0 is shared with other direct queries, so a cursor or binding left on it is
    // dropped first.
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    // The descending order puts the newest backup first, so a single fetch is enough. Types D and
    // L are full database and log backups.
    const std::string statement =
        "select backup_finish_date from msdb..backupset where database_name = " + SqlLiteral(database ? database : "") +
        " and type = " + SqlLiteral(type ? type : "") + " order by backup_finish_date desc";
    TIMESTAMP_STRUCT finished{};
    SQLLEN indicator = 0;
    if (!db.SQLSuccess(SQLExecDirect(h, SqlText(statement.c_str()), SQL_NTS), h) ||
        !db.SQLSuccess(SQLBindCol(h, 1, SQL_C_TYPE_TIMESTAMP, &finished, sizeof finished, &indicator), h)) {
        db.LogError(__FILE__, __LINE__);
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
        return 0;
    }
    const SQLRETURN rc = SQLFetch(h);
    const bool row = rc != SQL_NO_DATA;
    if (row && !db.SQLSuccess(rc, h)) {
        db.LogError(__FILE__, __LINE__);
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
        return 0;
    }
    // The bound buffers are locals, so every exit after the execution has to unbind them.
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    if (!row || indicator == SQL_NULL_DATA) return 1;
    *out = SYSTEMTIME{};
    out->wYear = static_cast<WORD>(finished.year);
    out->wMonth = finished.month;
    out->wDay = finished.day;
    out->wHour = finished.hour;
    out->wMinute = finished.minute;
    out->wSecond = finished.second;
    return 1;
}
