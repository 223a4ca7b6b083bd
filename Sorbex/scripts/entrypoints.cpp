// The handle's side of the row-history, script, undo and salvage entry
// points: scripts run on the handle's connection, and the backup files of
// a directory for the salvage path.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "scripts/ScriptSession.h"
#include "CodePage.h"
#include "CvFormat.h"
#include "DB.h"
#include "log/SorbexFrame.h"
#include "log/VlogDatabase.h"
#include "log/vlog.h"
#include "log/vlogmtf.h"

// Returns 1 with the paths of the tape files directly in the directory, each as directory, "/" and
// name. Only a directory that is missing or cannot be opened returns 0; one without tape files
// gives 1 and an empty list.
int ListBackupFiles(const char* directory, std::vector<std::string>* files) {
    files->clear();
    if (directory == nullptr || directory[0] == 0) {
        SbxSetLastErrorMsg("Invalid directory name specified.");
        return 0;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory), closedir);
    if (!dir) {
        SbxSetLastErrorMsg("Invalid directory name specified.");
        return 0;
    }
    std::vector<std::string> names;
    // Entries come in no fixed order: "." and ".." are known by their
    // names, never by where they come.
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (name[0] == '.') continue;
        names.emplace_back(name);
    }
    // Sorted by byte value, so the order is repeatable but not numeric: "b10" comes before "b2".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string local = std::string(directory) + "/" + name;
        struct stat st;
        // stat follows links, so a link to a file counts as that file. An entry that has vanished
        // since the listing is skipped without failing the call.
        if (stat(local.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        int tape = 0;
        if (CVlogMtf::IsTapeFile(AnsiToUtf16(local), &tape) && tape) files->push_back(local);
    }
    return 1;
}

int CScriptSession::StartScript(int32_t transaction) {
    if (!IsServerConnected()) {
        SbxSetLastErrorMsg("A Server connection is needed for this function");
        return 0;
    }
    // RunCmd and EndScript end a transaction only when this flag is set, so it becomes 1 only
    // after BeginTransaction has succeeded.
    m_nav.scriptTransaction = 0;
    DB& db = *m_pDb;
    SQLHSTMT h = db.hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    const std::string use = "use " + SqlIdentifier(m_pCurrentVlog->GetDatabaseName());
    if (!db.SQLSuccess(SQLExecDirect(h, SqlText(use.c_str()), SQL_NTS), h)) {
        db.LogError(__FILE__, __LINE__);
        return 0;
    }
    SQLFreeStmt(h, SQL_CLOSE);
    if (transaction == 1) {
        if (!db.BeginTransaction()) return 0;
        m_nav.scriptTransaction = 1;
    }
    return 1;
}

// Runs one statement or batch on the same handle StartScript used; a null statement runs as an
// empty one. After a failure the script's transaction is ended with 0 and the flag cleared, so a
// later EndScript finds nothing to end with 1.
int CScriptSession::RunCmd(const char16_t* statement) {
    if (!IsServerConnected()) {
        SbxSetLastErrorMsg("A Server connection is needed for this function");
        return 0;
    }
    DB& db = *m_pDb;
    SQLHSTMT h = db.hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    if (db.SQLSuccess(SQLExecDirectW(h, SqlText(statement ? statement : u""), SQL_NTS), h)) {
        // Steps through the further results of a batch, which closing the cursor at once would
        // discard.
        while (SQLMoreResults(h) == SQL_SUCCESS) {
        }
        SQLFreeStmt(h, SQL_CLOSE);
        return 1;
    }
    db.LogError(__FILE__, __LINE__);
    SQLFreeStmt(h, SQL_CLOSE);
    if (m_nav.scriptTransaction) {
        db.EndTransaction(0);
        m_nav.scriptTransaction = 0;
    }
    return 0;
}

// Without an open script transaction this only releases the cursor and the column bindings, and
// still returns 1.
int CScriptSession::EndScript() {
    if (!IsServerConnected()) {
        SbxSetLastErrorMsg("A Server connection is needed for this function");
        return 0;
    }
    DB& db = *m_pDb;
    if (m_nav.scriptTransaction) {
        db.EndTransaction(1);
        m_nav.scriptTransaction = 0;
    }
    SQLFreeStmt(db.hstmt[0], SQL_CLOSE);
    SQLFreeStmt(db.hstmt[0], SQL_UNBIND);
    return 1;
}
