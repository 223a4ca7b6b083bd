// Logged changes: what a session's INSERT, UPDATE and DELETE statements,
// transactions, CHECKPOINT and BACKUP do to the live image of an imaged
// database (LiveImage.h), turned into the image builder's operations.
//
// Every row a statement changes in a table of a live image is seen through
// SQLite's pre-update hook; when the statement has succeeded its net
// changes (an inserted row as the identity and timestamp triggers left it)
// become builder lines: the transaction's BEGIN_XACT at its first change
// (spid, uid, time and name: the statement's own name for a statement
// outside a transaction, "user_transaction" or the BEGIN TRAN name,
// "implicit_transaction" in manual-commit mode), then one row operation a
// row, and the builder decides the shape SQL Server writes (heap or
// clustered, in place, forwarded, split). SQLite's commit is the
// transaction's commit: the statement's records are whole in the log
// before it, the transaction is named committed in the database's SQLite
// file by the same SQLite transaction, and COMMIT_XACT follows it (a
// statement outside a transaction commits so too). A server killed before
// SQLite's commit leaves the change in neither (the image opened again
// rolls the log's transaction back), one killed after it in both (the
// image opened again writes the COMMIT_XACT). A rollback writes the
// compensation records before SQLite rolls back, and the rows come back in
// both.
//
// A live database is shared by every session of the process that writes
// it (LiveDatabase, below, behind its mutex): changes are built and
// published one at a time, each whole on disk before its statement is
// reported done.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LiveImage.h"

namespace SqlStandin {
namespace Engine {

// One imaged database made live, shared by the sessions that write it.
struct LiveDatabase {
    std::mutex mutex;  // guards everything below
    std::string name;  // as sysdatabases spells it
    std::unique_ptr<Image::LiveImage> image;
    std::set<std::string> tables;  // lower-case names of the image's user tables
    // The builder's label of each row, by lower-case table and SQLite rowid.
    std::map<std::string, std::map<int64_t, std::string>> labels;
    uint64_t nextLabel = 1;
    uint64_t nextXact = 1;
    uint64_t nextBackup = 1;
    std::set<std::string> openXacts;  // builder transaction labels begun and not ended
};

// The live database whose data file is `dataPath`, opened (its script run
// again, unfinished transactions ended) the first time the process needs
// it; null with err empty when the database has no live image. A
// transaction the log left open ends as SQLite ended it: committed when
// the database's SQLite file, attached to `db` as `schema`, holds its
// commit mark (see Session::LogMarkCommits), rolled back otherwise (also
// when no connection is given).
std::shared_ptr<LiveDatabase> OpenLiveDatabase(const std::string& dataPath, const std::string& database,
                                               std::string& err, sqlite3* db = nullptr,
                                               const std::string& schema = std::string());
// Opens, and so recovers, the live image of every database of the
// instance served from one, as SQL Server recovers its databases when it
// starts, before a client uses them. Gives "database: why" for each one
// whose image (or SQLite file) cannot be opened; such a database is left
// unopened, and its sessions get the error when they use it.
std::vector<std::string> RecoverLiveDatabases(const std::string& instanceDir);
// Lets the process go of a live database: the next session opens it again
// from its files and script, as a server started again does. Sessions
// that hold it keep it until they end.
void ReleaseLiveDatabase(const std::string& dataPath);

// A row change the pre-update hook saw: a value is a builder value text
// (NULL for a null value).
struct RowChange {
    std::string table;  // lower case
    bool inserted = false, deleted = false;
    int64_t oldRowid = 0, newRowid = 0;
    std::vector<std::string> before, after;  // by SQLite column
};

// The session's part: the capture of one statement's changes, the
// builder transaction of each live database the session's transaction has
// changed, and the live databases it has met.
class LoggedChanges {
public:
    explicit LoggedChanges(sqlite3* db);
    ~LoggedChanges();
    LoggedChanges(const LoggedChanges&) = delete;
    LoggedChanges& operator=(const LoggedChanges&) = delete;

    // Changes to tables of `live` in SQLite schema `schema` are collected
    // from now until Take or Discard.
    void Capture(const std::string& schema, std::shared_ptr<LiveDatabase> live);
    // The net changes of the statement, in the order the rows were first
    // changed; capture ends.
    std::vector<RowChange> Take();
    void Discard();

    // The columns of a table as SQLite holds them (lower-case names), and
    // the names to give the builder; empty when the table is unknown.
    const std::vector<std::string>& Columns(const std::string& schema, const std::string& table);
    // A table made or dropped: its columns are looked up again.
    void ForgetColumns(const std::string& schema, const std::string& table);

    // The name and start time BEGIN_XACT takes when the session's
    // transaction writes its first change.
    void StartTransaction(const std::string& name);
    const std::string& TransactionName() const { return m_tranName; }
    const std::string& TransactionTime() const { return m_tranTime; }

    struct OpenXact {
        std::shared_ptr<LiveDatabase> live;
        std::string schema;      // the SQLite schema its database is attached as
        std::string label;
        std::string commitTime;  // of its COMMIT_XACT, as its commit mark names it
        std::vector<std::string> undoNotes;  // the label notes that reverse its row changes, newest last
    };
    std::map<LiveDatabase*, OpenXact>& Xacts() { return m_xacts; }
    // The live database of a schema, from the session's cache; `known`
    // false when the schema was never looked at.
    std::shared_ptr<LiveDatabase> Cached(const std::string& schema, bool& known) const;
    void Remember(const std::string& schema, std::shared_ptr<LiveDatabase> live);
    void Forget(const std::string& schema);

    // The time now as the builder writes it ("YYYY-MM-DDThh:mm:ss.fff",
    // local time).
    static std::string Now();

    // A WRITETEXT or UPDATETEXT: the write that follows changes one text,
    // ntext or image value in place, and is logged as that change of its
    // text pages, not as an update of its row.
    struct TextChange {
        std::string statement;      // WRITETEXT or UPDATETEXT
        std::string column;
        int64_t at = 0, remove = 0;  // UPDATETEXT: in the column's units
        std::string data;           // the data put in, as the column holds it
        bool binary = false;        // image: data is bytes
    };
    void ExpectText(TextChange change) { m_text = std::move(change); }
    std::optional<TextChange> TakeText() {
        std::optional<TextChange> t = std::move(m_text);
        m_text.reset();
        return t;
    }

private:
    static void Hook(void* self, sqlite3* db, int op, const char* schema, const char* table, sqlite3_int64 oldKey,
                     sqlite3_int64 newKey);
    void Seen(int op, const std::string& table, sqlite3_int64 oldKey, sqlite3_int64 newKey);

    sqlite3* m_db;
    bool m_capturing = false;
    std::string m_schema;
    std::shared_ptr<LiveDatabase> m_live;
    std::vector<RowChange> m_changes;
    std::map<std::pair<std::string, int64_t>, size_t> m_byRow;  // (table, current rowid) -> index in m_changes
    std::map<std::string, std::vector<std::string>> m_columns;  // "schema\ttable" -> column names
    std::string m_tranName, m_tranTime;
    std::map<LiveDatabase*, OpenXact> m_xacts;
    std::map<std::string, std::shared_ptr<LiveDatabase>> m_cache;  // schema -> live database or null
    std::optional<TextChange> m_text;
};

// A test hook, inert unless the environment variable
// VANTREL_TEST_HOOK_KILL_AT names `point`: the process then kills itself
// (SIGKILL) there, so a test can stop a server between SQLite's commit and
// the live log's. The points: "before-sqlite-commit" (the logs hold the
// transaction's rows, SQLite its commit mark, uncommitted),
// "after-sqlite-commit" (SQLite has committed, the logs have no
// COMMIT_XACT yet), "before-sqlite-rollback" (the logs have rolled back).
void KillAtTestHook(const char* point);

// The live script's note of a row's label moving from one SQLite rowid to
// another (-1: none) in builder transaction `xact`, and the note that
// undoes it.
std::string RowLabelNote(const std::string& xact, const std::string& table, int64_t from, int64_t to,
                         const std::string& label);
std::string ReverseRowLabelNote(const std::string& note);

// A value as a builder script value: NULL, or quoted text ("..." with \",
// \\ and \n for a line break, so any byte survives the line), binary as
// 0x hex. False for the text NULL (any case), which the script takes for
// the null value.
bool ScriptValue(sqlite3_value* v, std::string& out);

}  // namespace Engine
}  // namespace SqlStandin
