// SQLite's errors as SQL Server reports them: the native number, SQLSTATE
// and message text the system looks at.
#include "Errors.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "EngineSql.h"
#include "Session.h"

namespace SqlStandin {
namespace Engine {
namespace {

using Standin::Lower;

// How a rule's message is made.
enum class MessageForm {
    Named,   // the rule's text with the name SQLite's message ends with
    Fixed,   // the rule's text as it is
    Passed,  // SQLite's message as it is (the engine's own functions wrote it)
    Syntax,  // "Incorrect syntax near ..." with what SQLite's message quotes
    TooComplex,  // SQL Server's error for a statement too complex to compile
};

struct MessageRule {
    const char* match;
    bool prefix;  // `match` begins the message; otherwise it occurs in it
    int32_t native;
    const char* sqlState;
    MessageForm form;
    const char* text;  // Named: a "%s" for the name; Fixed: the message
};

// SQLite's messages in the order they are tried; the first that matches
// gives the error.
constexpr MessageRule kMessageRules[] = {
    {"no such column: ", true, 207, "42S22", MessageForm::Named, "Invalid column name '%s'."},
    {"ambiguous column name: ", true, 209, "42000", MessageForm::Named, "Ambiguous column name '%s'."},
    {"no such table: ", true, 208, "42S02", MessageForm::Named, "Invalid object name '%s'."},
    {"values for", false, 213, "21S01", MessageForm::Fixed,
     "Insert Error: Column name or number of supplied values does not match table definition."},
    {"values were supplied", false, 213, "21S01", MessageForm::Fixed,
     "Insert Error: Column name or number of supplied values does not match table definition."},
    {"out-of-range datetime value", false, 242, "22008", MessageForm::Passed, nullptr},
    {"out-of-range smalldatetime value", false, 296, "22008", MessageForm::Passed, nullptr},
    {"converting datetime", false, 241, "22007", MessageForm::Passed, nullptr},
    {"to smalldatetime data type", false, 295, "22007", MessageForm::Passed, nullptr},
    {"would be truncated", false, 8152, "22001", MessageForm::Passed, nullptr},
    {"Arithmetic overflow error for data type", false, 220, "22003", MessageForm::Passed, nullptr},
    {"Arithmetic overflow", false, 8115, "22003", MessageForm::Passed, nullptr},
    {"Syntax error converting the varchar value", false, 245, "22018", MessageForm::Passed, nullptr},
    {kViewCheckFailed, true, 550, "44000", MessageForm::Fixed, kViewCheckFailed},
    {"syntax error", false, 102, "42000", MessageForm::Syntax, nullptr},
    {"Expression tree is too large", true, 8621, "42000", MessageForm::TooComplex, nullptr},
    {"parser stack overflow", true, 8621, "42000", MessageForm::TooComplex, nullptr},
    {"too many terms in compound SELECT", true, 8621, "42000", MessageForm::TooComplex, nullptr},
};

std::string After(const std::string& msg, const char* prefix) {
    size_t at = msg.find(prefix);
    return at == std::string::npos ? std::string() : msg.substr(at + std::strlen(prefix));
}

Wire::Diag ByRule(const MessageRule& rule, const std::string& msg, int line) {
    switch (rule.form) {
    case MessageForm::Named: {
        // A qualified name ("s.t.c") is reported by its last part.
        std::string name = msg.substr(std::strlen(rule.match));
        size_t dot = name.rfind('.');
        if (dot != std::string::npos) name = name.substr(dot + 1);
        std::string text = rule.text;
        text.replace(text.find("%s"), 2, name);
        return MakeDiag(rule.native, rule.sqlState, text, line);
    }
    case MessageForm::Fixed: return MakeDiag(rule.native, rule.sqlState, rule.text, line);
    case MessageForm::Passed: return MakeDiag(rule.native, rule.sqlState, msg, line);
    case MessageForm::TooComplex: return StatementTooComplex(line);
    case MessageForm::Syntax: {
        std::string near = After(msg, "near \"");
        size_t q = near.find('"');
        return SyntaxError(q == std::string::npos ? near : near.substr(0, q), line);
    }
    }
    return MakeDiag(50000, "HY000", msg, line);
}

// A duplicate key: "UNIQUE constraint failed: t.a, t.b" names the columns,
// and the engine's index list gives the index (or key constraint) that
// holds them and whether it ignores duplicates.
Wire::Diag DuplicateKey(sqlite3* db, int rc, const std::string& msg, const Translated& st, bool* ignoreDup) {
    std::string cols = After(msg, "failed: ");
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < cols.size()) {
        size_t comma = cols.find(", ", pos);
        std::string c = cols.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t dot = c.find('.');
        names.push_back(Lower(dot == std::string::npos ? c : c.substr(dot + 1)));
        pos = comma == std::string::npos ? cols.size() : comma + 2;
    }
    std::string schema = st.target.schema, table = st.target.table;
    std::string indexName = "PK_" + table, kind = rc == SQLITE_CONSTRAINT_PRIMARYKEY ? "pk" : "ix";
    bool found = false;
    StmtPtr s = PrepareRaw(db, "SELECT sqlname, name, kind, ignoredup FROM " + QuoteIdent(schema) +
                                   ".\"standin$index\" WHERE tbl = ?1");
    if (s) {
        BindText(s.get(), 1, table);
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            std::string sqlname = ColumnText(s.get(), 0), k = ColumnText(s.get(), 2);
            bool match = false;
            // A primary key of CREATE TABLE is SQLite's; one that ALTER TABLE
            // added is a unique index of SQLite's, by its name.
            if (k == "pk" && sqlname.empty()) {
                match = rc == SQLITE_CONSTRAINT_PRIMARYKEY;
            } else if (rc == SQLITE_CONSTRAINT_UNIQUE) {
                StmtPtr info =
                    PrepareRaw(db, "PRAGMA " + QuoteIdent(schema) + ".index_info(" + QuoteString(sqlname) + ")");
                std::vector<std::string> icols;
                while (info && sqlite3_step(info.get()) == SQLITE_ROW) icols.push_back(Lower(ColumnText(info.get(), 2)));
                match = icols == names;
            }
            if (match) {
                indexName = ColumnText(s.get(), 1);
                kind = k;
                if (ignoreDup) *ignoreDup = sqlite3_column_int(s.get(), 3) != 0;
                found = true;
                break;
            }
        }
    }
    // The unique key of a table its database's image gave (an index
    // standin$key<indid>$<table>): its sysindexes row names it, and tells
    // a primary key (0x800) or unique constraint (0x1000) from an index.
    if (!found && rc == SQLITE_CONSTRAINT_UNIQUE) {
        StmtPtr k = PrepareRaw(db, "SELECT i.name, i.status FROM " + QuoteIdent(schema) + ".sqlite_master m JOIN " +
                                       QuoteIdent(schema) + ".sysindexes i ON 'standin$key' || i.indid || '$' || ?1 = "
                                       "m.name COLLATE NOCASE AND i.id = (SELECT id FROM " + QuoteIdent(schema) +
                                       ".sysobjects WHERE name = ?1 COLLATE NOCASE AND rtrim(xtype) = 'U') "
                                       "WHERE m.type = 'index' AND m.tbl_name = ?1 COLLATE NOCASE AND "
                                       "(SELECT group_concat(lower(name), ',') FROM pragma_index_info(m.name, ?3)) = ?2");
        if (k) {
            std::string list;
            for (const std::string& n : names) list += (list.empty() ? "" : ",") + n;
            BindText(k.get(), 1, table);
            BindText(k.get(), 2, list);
            BindText(k.get(), 3, schema);
            if (sqlite3_step(k.get()) == SQLITE_ROW) {
                std::string name = ColumnText(k.get(), 0);
                while (!name.empty() && name.back() == ' ') name.pop_back();
                const int status = sqlite3_column_int(k.get(), 1);
                indexName = name;
                kind = status & 0x800 ? "pk" : status & 0x1000 ? "uq" : "ix";
            }
        }
    }
    if (kind == "pk")
        return MakeDiag(2627, "23000", "Violation of PRIMARY KEY constraint '" + indexName +
                                           "'. Cannot insert duplicate key in object '" + table + "'.", st.line);
    if (kind == "uq")
        return MakeDiag(2627, "23000", "Violation of UNIQUE KEY constraint '" + indexName +
                                           "'. Cannot insert duplicate key in object '" + table + "'.", st.line);
    return MakeDiag(2601, "23000", "Cannot insert duplicate key row in object '" + table + "' with unique index '" +
                                       indexName + "'.", st.line);
}

}  // namespace

int32_t AddErrorResult(Wire::Diag d, int line, Wire::BatchReply& reply) {
    d.line = line;
    const int32_t native = d.native;
    Wire::Result r;
    r.error = true;
    r.diags.push_back(std::move(d));
    reply.results.push_back(std::move(r));
    return native;
}

void AddStatementTerminated(Wire::BatchReply& reply, size_t first) {
    // The errors SQL Server 2000 follows with 3621 when they end a write:
    // a CHECK or FOREIGN KEY conflict, a duplicate key of a constraint or
    // of a unique index, a NULL into a NOT NULL column, a value too long,
    // a row a view WITH CHECK OPTION would not show.
    constexpr int32_t kTerminating[] = {547, 2627, 2601, 515, 8152, 550};
    constexpr int32_t kTerminated = 3621;
    if (reply.results.size() <= first) return;
    Wire::Result& r = reply.results.back();
    if (!r.error) return;
    const Wire::Diag* ended = nullptr;
    for (const Wire::Diag& d : r.diags) {
        // The last result may be a trigger's write that ended so, already
        // followed by its own 3621.
        if (d.native == kTerminated) return;
        if (!ended && std::find(std::begin(kTerminating), std::end(kTerminating), d.native) != std::end(kTerminating))
            ended = &d;
    }
    if (!ended) return;
    Wire::Diag terminated = InfoMessage(kTerminated, "The statement has been terminated.");
    terminated.line = ended->line;
    r.diags.push_back(std::move(terminated));
}

Wire::Diag InfoMessage(int32_t native, const std::string& message) {
    Wire::Diag d = MakeDiag(native, "01000", message);
    d.severity = 10;
    return d;
}

Wire::Diag TokenizeDiag(const TokenizeError& error) {
    if (error.native == 105)
        return MakeDiag(105, "42000", "Unclosed quotation mark before the character string '" + error.near + "'.",
                        error.line);
    if (error.native == 113) return MakeDiag(113, "42000", "Missing end comment mark '*/'.", error.line);
    return SyntaxError(error.near, error.line);
}

Wire::Diag Session::MapError(int rc, const Translated& st, bool* ignoreDup) {
    std::string msg = sqlite3_errmsg(m_db);
    int primary = rc & 0xFF;
    if (ignoreDup) *ignoreDup = false;
    if (NullDuplicateMessage(msg)) rc = SQLITE_CONSTRAINT_UNIQUE;
    if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
        return DuplicateKey(m_db, rc, msg, st, ignoreDup);
    std::string conflict;
    if (ConflictMessage(msg, conflict)) return MakeDiag(547, "23000", conflict, st.line);
    if (rc == SQLITE_CONSTRAINT_NOTNULL) {
        std::string c = After(msg, "failed: ");
        size_t dot = c.find('.');
        std::string table = dot == std::string::npos ? st.target.table : c.substr(0, dot);
        std::string col = dot == std::string::npos ? c : c.substr(dot + 1);
        return MakeDiag(515, "23000", "Cannot insert the value NULL into column '" + col + "', table '" + table +
                                          "'; column does not allow nulls. " +
                                          (st.kind == StmtKind::Update ? "UPDATE" : "INSERT") + " fails.", st.line);
    }
    if (rc == SQLITE_BUSY_SNAPSHOT) {
        return MakeDiag(1205, "40001",
                        "Transaction (Process ID " + std::to_string(m_spid) +
                            ") was deadlocked on lock resources with another process and has been chosen as the "
                            "deadlock victim. Rerun the transaction.",
                        st.line);
    }
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        return MakeDiag(1222, "HYT00", "Lock request time out period exceeded.", st.line);
    for (const MessageRule& rule : kMessageRules) {
        bool match = rule.prefix ? msg.rfind(rule.match, 0) == 0 : msg.find(rule.match) != std::string::npos;
        if (match) return ByRule(rule, msg, st.line);
    }
    return MakeDiag(50000, "HY000", msg, st.line);
}

}  // namespace Engine
}  // namespace SqlStandin
