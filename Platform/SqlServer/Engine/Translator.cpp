// The statement and batch level of the translator: SET, transactions, a
// statement's dispatch by its first words, a batch split into its
// statements and their flow, text pointers, and the entry points.
#include "Translator.h"

#include "TranslatorParser.h"

namespace SqlStandin {
namespace Engine {
namespace Translation {

// Translates what follows SET. The forms are tried from the most special to the general: a
// variable, an isolation level, IDENTITY_INSERT, options with a value, then ON/OFF options. The
// results go to out.options and out.value, except for a variable, which becomes a SELECT.
void Parser::Set(Translated& out) {
    out.kind = StmtKind::Set;
    out.family = "set";
    static const char* const onOff[] = {
        "NOCOUNT", "ANSI_NULLS", "ANSI_WARNINGS", "ANSI_PADDING", "ANSI_NULL_DFLT_ON", "ANSI_NULL_DFLT_OFF",
        "ANSI_DEFAULTS", "QUOTED_IDENTIFIER", "CONCAT_NULL_YIELDS_NULL", "ARITHABORT", "ARITHIGNORE",
        "NUMERIC_ROUNDABORT", "XACT_ABORT", "IMPLICIT_TRANSACTIONS", "CURSOR_CLOSE_ON_COMMIT", "FORCEPLAN",
        "REMOTE_PROC_TRANSACTIONS", "NO_BROWSETABLE"};
    static const char* const valued[] = {"TEXTSIZE", "LOCK_TIMEOUT", "ROWCOUNT", "DATEFIRST", "DATEFORMAT",
                                         "LANGUAGE", "DEADLOCK_PRIORITY", "QUERY_GOVERNOR_COST_LIMIT"};
    if (Peek().kind == TokKind::Variable && Peek(1).kind == TokKind::Op && Peek(1).text == "=" && !AtEnd()) {
        // SET @name = expression: a SELECT that assigns the one variable.
        const std::string name = Lower(Peek().text);
        Primary();  // the variable must be declared
        // Primary has stepped over the variable, so this passes the equals sign and from marks the
        // first token of the value. CharacterOperand looks at just those tokens.
        ++m_p;
        out.kind = StmtKind::SelectAssign;
        const size_t from = m_p;
        const std::string value = Expr();
        out.sql = "SELECT " + Assigned(name, value, CharacterOperand(from, m_p)) + " AS " + QuoteIdent("@" + name);
        out.names = {name};
        return;
    }
    if (!IsName(Peek())) Fail(Peek());
    std::string first = Upper(Peek().text);
    if (first == "TRANSACTION") {
        ++m_p;
        Expect("isolation");
        Expect("level");
        // The level's words are checked, but only the option's name is handed on. Expect closes
        // each chain, so any level other than the four is a syntax error.
        if (Accept("read")) {
            if (!Accept("committed")) Expect("uncommitted");
        } else if (Accept("repeatable")) {
            Expect("read");
        } else {
            Expect("serializable");
        }
        out.options.push_back("TRANSACTION ISOLATION LEVEL");
        return;
    }
    if (first == "IDENTITY_INSERT") {
        ++m_p;
        out.options.push_back(first);
        std::vector<std::string> parts = ObjectName();
        // The table must exist when a resolver is present, so a wrong name fails during
        // translation and not when the option is applied.
        out.target = Resolve(parts, true);
        if (Accept("on")) out.value = "ON";
        else { Expect("off"); out.value = "OFF"; }
        return;
    }
    if ((first == "ROWCOUNT" || first == "DATEFORMAT") && Peek(1).kind == TokKind::Variable) {
        // SET ROWCOUNT @n, SET DATEFORMAT @f: the variable's value as the
        // statement runs.
        ++m_p;
        // This branch has to come before the loop over valued, which would store the text of the
        // variable token itself. Primary gives the SQL that stands for the variable, so its value
        // is read when the statement runs.
        out.options.push_back(first);
        out.value = Primary();
        return;
    }
    for (const char* v : valued) {
        if (first == v) {
            ++m_p;
            out.options.push_back(first);
            // The minus sign is a token of its own, so LOCK_TIMEOUT -1 is put together again as
            // "-1".
            bool neg = AcceptOp("-");
            if (AtEnd()) Fail(Peek());
            out.value = (neg ? "-" : "") + Next().text;
            return;
        }
    }
    // Several options may share one setting: SET ANSI_NULLS, QUOTED_IDENTIFIER ON stores two
    // options and a single value. Each name is checked before it is stored, and the first unknown
    // one stops the statement with error 195.
    do {
        if (!IsName(Peek())) Fail(Peek());
        std::string opt = Upper(Peek().text);
        bool known = false;
        for (const char* o : onOff) known = known || opt == o;
        if (!known) Fail(195, "42000", "'" + Peek().text + "' is not a recognized SET option.");
        ++m_p;
        out.options.push_back(opt);
    } while (Accept(TokKind::Comma));
    if (Accept("on")) out.value = "ON";
    else { Expect("off"); out.value = "OFF"; }
}

// Reads what follows BEGIN, COMMIT or ROLLBACK. BEGIN needs TRAN or TRANSACTION; the other two may
// stand alone or be followed by WORK. A transaction name is taken only after TRAN or TRANSACTION.
void Parser::Tran(Translated& out, StmtKind kind) {
    out.kind = kind;
    out.family = "tran";
    bool tranWord = Accept("tran") || Accept("transaction");
    if (!tranWord && kind == StmtKind::BeginTran) Fail(Peek());
    if (!tranWord) Accept("work");
    if (tranWord && !AtEnd() && IsName(Peek())) out.tranName = Next().text;
}

// Chooses a branch by the first word or two and lets it fill out. The order of the tests matters
// where words are shared: BEGIN for a block is tested before BEGIN TRAN, and the two special forms
// of ALTER TABLE before the general one. Each branch has to consume its statement fully, because
// the check at the end refuses any token left over.
void Parser::Statement(bool first, Translated& out) {
    out.line = Peek().line;
    // t remains the statement's first token while m_p moves on, so branches can still test it
    // after they have stepped past it.
    const Token& t = Peek();
    if (t.kind == TokKind::LBrace) {
        // {? = call proc(...)} or {call proc(...)}
        ++m_p;
        if (Accept(TokKind::Param)) {
            // The return value's marker takes its number before the count goes up. In {? = call
            // p(?)} the argument's marker is therefore numbered one higher than the return
            // value's.
            out.returnParam = m_base + static_cast<int>(m_paramsSeen);
            ++m_paramsSeen;
            if (!AcceptOp("=")) Fail(Peek());
        }
        Expect("call");
        Exec(out, true);
        Expect(TokKind::RBrace);
    } else if (IsWord(t, "select")) {
        out.kind = StmtKind::Select;
        out.family = "select";
        out.sql = Select(true);
        if (!m_assign.empty()) {
            // Every top-level item has to be an assignment once one of them is. The names are kept
            // in item order, so that each result column can be matched to its variable.
            if (m_assign.size() != m_items)
                Fail(141, "42000", "A SELECT statement that assigns a value to a variable must not be combined with "
                                   "data-retrieval operations.");
            out.kind = StmtKind::SelectAssign;
            out.names = m_assign;
        }
    } else if (IsWord(t, "writetext")) {
        ++m_p;
        out.kind = StmtKind::WriteText;
        out.family = "update";
        TextTarget(out, "WriteText");
        if (Accept("with")) Expect("log");
        out.textData = TextValue(true);
        out.hasTextData = true;
    } else if (IsWord(t, "updatetext")) {
        ++m_p;
        out.kind = StmtKind::UpdateText;
        out.family = "update";
        TextTarget(out, "UpdateText");
        out.textOffset = TextValue(true);
        out.textLength = TextValue(true);
        if (Accept("with")) Expect("log");
        // The inserted data is optional here. hasTextData tells an UPDATETEXT without data apart
        // from one whose data is empty or NULL.
        if (!AtEnd()) {
            out.textData = TextValue(true);
            out.hasTextData = true;
        }
    } else if (IsWord(t, "readtext")) {
        ++m_p;
        out.kind = StmtKind::ReadText;
        out.family = "select";
        TextTarget(out, "ReadText");
        out.textOffset = TextValue(false);
        out.textLength = TextValue(false);
        Accept("holdlock");
    } else if (IsWord(t, "declare") && Peek(1).kind == TokKind::Variable) {
        // Only the form with a variable comes here. DECLARE name CURSOR fails this test and is
        // caught by its own branch further down.
        ++m_p;
        DeclareVariables(out);
    } else if (IsWord(t, "end")) {
        ++m_p;
        out.kind = StmtKind::BlockEnd;
        out.family = "block";
    } else if (IsWord(t, "if")) {
        // IF condition: the statement or block after it runs when the
        // condition is true (NULL is not), the one after ELSE otherwise.
        ++m_p;
        out.kind = StmtKind::If;
        out.family = "block";
        if (AtEnd()) Fail(Peek());
        // Only the condition is translated. The statement or block it governs is a range of its
        // own, and BatchFlow works out how far it reaches. CASE turns the condition into a plain 1
        // or 0, with NULL falling to ELSE.
        out.sql = "SELECT CASE WHEN " + Expr() + " THEN 1 ELSE 0 END";
    } else if (IsWord(t, "else")) {
        ++m_p;
        out.kind = StmtKind::Else;
        out.family = "block";
    } else if (IsWord(t, "begin") && !IsWord(Peek(1), "tran") && !IsWord(Peek(1), "transaction")) {
        // BEGIN TRAN and BEGIN TRANSACTION are kept out by the test above and reach the
        // transaction branch near the end.
        ++m_p;
        out.kind = StmtKind::BlockBegin;
        out.family = "block";
    } else if (IsWord(t, "insert")) {
        ++m_p;
        Insert(out);
    } else if (IsWord(t, "update")) {
        ++m_p;
        Update(out);
    } else if (IsWord(t, "delete")) {
        ++m_p;
        Delete(out);
    } else if (IsWord(t, "exec") || IsWord(t, "execute")) {
        ++m_p;
        Exec(out, false);
    } else if (IsWord(t, "use")) {
        ++m_p;
        out.kind = StmtKind::Use;
        out.family = "use";
        if (!IsName(Peek()) || AtEnd()) Fail(Peek());
        out.database = Next().text;
    } else if (IsWord(t, "checkpoint")) {
        ++m_p;
        out.kind = StmtKind::Checkpoint;
        out.family = "checkpoint";
    } else if (IsWord(t, "grant") || IsWord(t, "deny") || IsWord(t, "revoke")) {
        Permission(out);
    } else if (IsWord(t, "backup")) {
        // BACKUP LOG|DATABASE db TO DISK = 'file' [WITH option, ...]
        ++m_p;
        out.kind = StmtKind::Backup;
        out.family = "backup";
        if (!Word("log") && !Word("database")) Fail(Peek());
        // Next().text is compared in lower case, so either spelling ends up as the fixed words LOG
        // or DATABASE, which the device rule just below compares against.
        out.value = Lower(Next().text) == "log" ? "LOG" : "DATABASE";
        out.database = Name();
        // BACKUP LOG db WITH {NO_LOG | TRUNCATE_ONLY} names no device.
        const bool device = out.value == "DATABASE" || !Word("with");
        if (device) {
            Expect("to");
            Expect("disk");
            if (!AcceptOp("=") || (Peek().kind != TokKind::String && Peek().kind != TokKind::NString) || AtEnd())
                Fail(Peek());
            out.device = Next().text;
        }
        if (Accept("with")) {
            do {
                // The option's token is kept besides its upper-case text, so an error can point at
                // the word as written. Without a device only NO_LOG and TRUNCATE_ONLY make sense,
                // and any other option is refused.
                if (Peek().kind != TokKind::Ident || AtEnd()) Fail(Peek());
                const Token& word = Next();
                std::string option = word.text;
                for (char& c : option) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (!device && option != "NO_LOG" && option != "TRUNCATE_ONLY") Fail(word);
                out.options.push_back(option);
            } while (Accept(TokKind::Comma));
        }
    } else if ((IsWord(t, "create") || IsWord(t, "alter")) &&
               (IsWord(Peek(1), "proc") || IsWord(Peek(1), "procedure") || IsWord(Peek(1), "view"))) {
        // Only CREATE or ALTER is passed here; the word that tells the kind of module is left for
        // Module to read. first says whether the statement opens its batch.
        ++m_p;
        Module(out, first, IsWord(t, "alter"));
    } else if ((IsWord(t, "create") || IsWord(t, "alter")) && (IsWord(Peek(1), "trigger") || IsWord(Peek(1), "function"))) {
        ++m_p;
        TriggerOrFunction(out, first, IsWord(t, "alter"));
    } else if (IsWord(t, "alter") && IsWord(Peek(1), "table") && AddsColumns()) {
        // ALTER TABLE t ADD column definition [, ...]
        m_p += 2;
        out.kind = StmtKind::AddColumn;
        out.family = "alter";
        std::vector<std::string> parts = ObjectName();
        // The target is resolved with mustExist false, so a table that does not exist is not
        // refused at this point. The other ALTER TABLE forms do the same.
        out.target = Resolve(parts, false);
        Expect("add");
        do {
            // This branch takes column definitions only. A constraint word in any place of the
            // list, even after a column, is a syntax error here.
            if (Word("constraint") || Word("primary") || Word("unique") || Word("foreign") || Word("check"))
                Fail(Peek());
            out.columns.push_back(ColumnDefinition(out));
        } while (Accept(TokKind::Comma));
    } else if (IsWord(t, "alter") && IsWord(Peek(1), "table") && SwitchesTriggers()) {
        // ALTER TABLE t {ENABLE|DISABLE} TRIGGER {ALL | name [, ...]}
        m_p += 2;
        out.kind = StmtKind::TriggerSwitch;
        out.family = "alter";
        std::vector<std::string> parts = ObjectName();
        out.target = Resolve(parts, false);
        // The word is ENABLE or DISABLE, in upper case. With ALL the list of names stays empty,
        // which is how all triggers are told apart from named ones.
        out.value = Upper(Next().text);
        Expect("trigger");
        if (!Accept("all"))
            do out.names.push_back(Name());
            while (Accept(TokKind::Comma));
    } else if (IsWord(t, "alter") && IsWord(Peek(1), "table")) {
        // ALTER TABLE t DROP COLUMN c [, ...], or DROP CONSTRAINT c [, ...]
        // (value "CONSTRAINT").
        m_p += 2;
        // DropColumn is only the starting value. The ADD forms change the kind to CreateIndex and
        // the CHECK or NOCHECK CONSTRAINT form changes it to ConstraintSwitch; DROP keeps it.
        out.kind = StmtKind::DropColumn;
        out.family = "alter";
        std::vector<std::string> parts = ObjectName();
        out.target = Resolve(parts, false);
        // ALTER TABLE t ADD CONSTRAINT c {PRIMARY KEY|UNIQUE} [CLUSTERED|
        // NONCLUSTERED] (columns): the key's index (kind CreateIndex, value
        // "CONSTRAINT").
        // ALTER TABLE t [WITH CHECK|NOCHECK] ADD [CONSTRAINT c] CHECK (...)
        // or ADD [CONSTRAINT c] DEFAULT expr FOR column: the constraint in
        // checkDefaults (kind CreateIndex, value "CONSTRAINT").
        const bool with = Accept("with");
        if (with) {
            // WITH CHECK and WITH NOCHECK are valid only in front of ADD. noCheck is set for
            // NOCHECK alone, so leaving the clause out means the same as WITH CHECK.
            out.noCheck = Accept("nocheck");
            if (!out.noCheck) Expect("check");
            if (!Word("add")) Fail(Peek());
        }
        if (Accept("add")) {
            std::string name;
            if (Accept("constraint")) name = Name();
            else if (!Word("check") && !Word("default")) Fail(Peek());
            out.kind = StmtKind::CreateIndex;
            out.value = "CONSTRAINT";
            if (Word("check")) {
                out.checkDefaults.push_back(CheckConstraint(name));
                std::vector<std::string> names;
                // The check's column references are bound against the table's columns. Without a
                // resolver the columns are unknown and the list stays empty.
                if (m_r)
                    for (const ColumnInfo& c : TableColumns(out.target.schema, out.target.table)) names.push_back(c.name);
                BindChecks(out, names);
            } else if (Accept("default")) {
                // A default has no existing rows to check, so the WITH clause is refused. DEFAULT
                // has already been accepted, hence the step back by one token for the error.
                if (with) Fail(m_t[m_p - 1]);
                const size_t from = m_p;
                const std::string sql = Unary();
                const size_t end = m_p;
                Expect("for");
                const std::string column = Name();
                const size_t after = m_p;
                // The column's name comes after the expression but is needed to build the default.
                // It is read first, then the position goes back to the expression's end for
                // DefaultConstraint and forward again afterwards. In DEFAULT 0 FOR c, end is at
                // FOR and after is behind c.
                m_p = end;
                out.checkDefaults.push_back(DefaultConstraint(name, column, sql, from));
                m_p = after;
                if (Word("with") && IsWord(Peek(1), "values")) m_p += 2;
            } else if (name.empty()) {
                Fail(Peek());
            } else if (Word("foreign")) {
                ForeignKeyDef fk = ForeignKey(name);
                // The columns may be absent from what ForeignKey returns, but a constraint added
                // to a whole table has to name them.
                if (fk.columns.empty()) Fail(Peek());
                out.foreignKeys.push_back(fk);
            } else {
                if (!Word("primary") && !Word("unique")) Fail(Peek());
                IndexDef idx = KeyConstraint(name);
                KeyColumns(idx);
                out.indexes.push_back(idx);
            }
        } else if (!with && (Word("check") || Word("nocheck")) && IsWord(Peek(1), "constraint")) {
            // ALTER TABLE t {CHECK|NOCHECK} CONSTRAINT {ALL | c [, ...]}
            out.kind = StmtKind::ConstraintSwitch;
            // The value is CHECK or NOCHECK; the step after it passes the word CONSTRAINT, which
            // the condition has already seen. With ALL, names stays empty.
            out.value = Upper(Next().text);
            ++m_p;
            if (!Accept("all"))
                do out.names.push_back(Name());
                while (Accept(TokKind::Comma));
        } else {
            Expect("drop");
            // Both DROP forms share the kind DropColumn, so the value is what tells names of
            // constraints from names of columns. Here the word COLUMN is required.
            if (Accept("constraint")) out.value = "CONSTRAINT";
            else Expect("column");
            do out.names.push_back(Name());
            while (Accept(TokKind::Comma));
        }
    } else if (IsWord(t, "create")) {
        ++m_p;
        if (Accept("table")) {
            CreateTable(out);
        } else if (Accept("database")) {
            out.kind = StmtKind::CreateDatabase;
            out.family = "create";
            out.database = Name();
        } else {
            // The words are accepted in this order only: UNIQUE, then CLUSTERED or NONCLUSTERED,
            // then INDEX. NONCLUSTERED adds nothing, since clustered is false without it too.
            bool unique = Accept("unique");
            bool clustered = Accept("clustered");
            if (!clustered) Accept("nonclustered");
            Expect("index");
            CreateIndex(out, unique, clustered);
        }
    } else if (IsWord(t, "drop")) {
        ++m_p;
        out.family = "drop";
        if (Accept("table")) {
            out.kind = StmtKind::DropTable;
            do {
                std::vector<std::string> parts = ObjectName();
                // A table that does not exist is let through, so the translation of a list does
                // not stop at the first name that is absent.
                out.dropTargets.push_back(Resolve(parts, false));
            } while (Accept(TokKind::Comma));
        } else if (Word("proc") || Word("procedure") || Word("view") || Word("trigger") || Word("function")) {
            out.kind = StmtKind::DropModule;
            const Token& what = Next();
            // tranName carries the kind of module in a DROP: V for a view, TR for a trigger, FN
            // for a function and P for a procedure. It has nothing to do with transactions here.
            out.tranName = IsWord(what, "view")      ? "V"
                           : IsWord(what, "trigger")  ? "TR"
                           : IsWord(what, "function") ? "FN"
                                                      : "P";
            do {
                std::vector<std::string> parts = ObjectName();
                out.dropTargets.push_back(Resolve(parts, false));
            } while (Accept(TokKind::Comma));
        } else {
            Expect("index");
            out.kind = StmtKind::DropIndex;
            std::vector<std::string> parts = ObjectName();
            // The index is written behind its table: in dbo.t.i the last part, i, is the index and
            // dbo.t the table. A single part would leave no table to resolve, so at least two are
            // required, and the index is taken off before Resolve runs.
            if (parts.size() < 2) Fail(Peek());
            IndexDef idx;
            idx.name = parts.back();
            parts.pop_back();
            out.target = Resolve(parts, true);
            out.indexes.push_back(idx);
        }
    } else if (IsWord(t, "set")) {
        ++m_p;
        Set(out);
    } else if (IsWord(t, "begin")) {
        ++m_p;
        Tran(out, StmtKind::BeginTran);
    } else if (IsWord(t, "commit")) {
        ++m_p;
        Tran(out, StmtKind::CommitTran);
    } else if (IsWord(t, "rollback")) {
        ++m_p;
        Tran(out, StmtKind::RollbackTran);
    } else if (IsWord(t, "truncate")) {
        ++m_p;
        Truncate(out);
    } else if (IsWord(t, "raiserror")) {
        ++m_p;
        out.kind = StmtKind::Raiserror;
        out.family = "raiserror";
        Expect(TokKind::LParen);
        std::string items;
        size_t count = 0;
        // The arguments become the columns of one SELECT, so variables and expressions among them
        // are evaluated when the statement runs. At least three are needed: the message, its
        // severity and its state.
        do {
            items += (count++ ? ", " : "") + Expr();
        } while (Accept(TokKind::Comma));
        Expect(TokKind::RParen);
        if (count < 3) Fail(Peek());
        if (Accept("with")) {
            do {
                if (!Accept("log") && !Accept("nowait") && !Accept("seterror")) Fail(Peek());
            } while (Accept(TokKind::Comma));
        }
        out.sql = "SELECT " + items;
    } else if (IsWord(t, "return")) {
        ++m_p;
        out.kind = StmtKind::Return;
        out.family = "return";
        // A bare RETURN leaves sql empty. CheckBatch depends on this to tell it from a RETURN with
        // a value, which is allowed only in a procedure.
        if (!AtEnd()) out.sql = "SELECT " + Expr();
    } else if (IsWord(t, "declare") && IsName(Peek(1)) && IsWord(Peek(2), "cursor")) {
        ++m_p;
        DeclareCursor(out);
    } else if (IsWord(t, "open") || IsWord(t, "close") || IsWord(t, "deallocate") || IsWord(t, "fetch")) {
        ++m_p;
        out.family = "cursor";
        if (IsWord(t, "fetch")) {
            out.kind = StmtKind::FetchCursor;
            // Only the forward fetch: the cursor is FORWARD_ONLY.
            Accept("next");
            Accept("from");
        } else {
            // OPEN, CLOSE and DEALLOCATE differ only in their kind. After it, all four cursor
            // statements read an optional GLOBAL and the cursor's name in the same way.
            out.kind = IsWord(t, "open") ? StmtKind::OpenCursor
                       : IsWord(t, "close") ? StmtKind::CloseCursor
                                            : StmtKind::DeallocateCursor;
        }
        Accept("global");
        out.cursorName = Name();
    } else if (IsWord(t, "dbcc")) {
        ++m_p;
        // DBCC library(FREE) unloads an extended-procedure library.
        if (IsName(Peek()) && !Word("loginfo") && Peek(1).kind == TokKind::LParen && IsWord(Peek(2), "free") &&
            Peek(3).kind == TokKind::RParen) {
            out.kind = StmtKind::DbccFree;
            out.family = "dbcc";
            out.procName = Peek().text;
            // The four tokens are the library's name, the opening parenthesis, FREE and the
            // closing one, all seen by the condition above. This branch returns at once, so it
            // makes its own check that nothing follows.
            m_p += 4;
            if (!AtEnd()) Fail(Peek());
            return;
        }
        if (!Accept("loginfo"))
            Fail(2526, "42000",
                 "Incorrect DBCC statement. Check documentation for the correct DBCC syntax and options.");
        out.kind = StmtKind::DbccLogInfo;
        out.family = "dbcc";
        if (Accept(TokKind::LParen)) {
            const Token& db = Peek();
            if (AtEnd()) Fail(db);
            if (IsName(db) || db.kind == TokKind::String || db.kind == TokKind::NString) {
                out.database = db.text;
            } else if (db.kind == TokKind::Number && db.text.find_first_not_of("0123456789") == std::string::npos &&
                       db.text.size() <= 5) {
                // The text is known to hold at most five digits, so the value is at most 99999 and
                // the conversion cannot overflow. A name or string goes to database instead, and a
                // call without parentheses sets neither.
                out.dbid = static_cast<int32_t>(std::atoi(db.text.c_str()));
            } else {
                Fail(db);
            }
            ++m_p;
            Expect(TokKind::RParen);
        }
        if (Accept("with")) {
            do {
                if (Accept("no_infomsgs")) out.options.push_back("NO_INFOMSGS");
                else if (Accept("tableresults")) out.options.push_back("TABLERESULTS");
                else Fail(Peek());
            } while (Accept(TokKind::Comma));
        }
    } else if (first && IsName(t) && !(t.kind == TokKind::Ident && IsReserved(t))) {
        // A batch may start with a procedure's name alone (sp_dboption ...).
        Exec(out, false);
    } else {
        Fail(t);
    }
    // Shared end of the branches: a token that no branch consumed is a syntax error at that token.
    if (!AtEnd()) Fail(Peek());
    Bound(out.sql.size() + out.batchText.size());
    // The parameters are copied last, because any expression in the statement may have added to
    // them.
    out.params = m_params;
}

}  // namespace Translation

using namespace Translation;


// Fills in severity 16 and state 1, which suit the ordinary errors raised here. A caller that
// needs another severity changes it afterwards, as StatementTooComplex does.
Wire::Diag MakeDiag(int32_t native, const std::string& sqlState, const std::string& message, int line) {
    Wire::Diag d;
    d.native = native;
    d.sqlState = sqlState;
    d.message = message;
    d.severity = 16;
    d.state = 1;
    d.line = line;
    return d;
}

Wire::Diag SyntaxError(const std::string& near, int line) {
    return MakeDiag(102, "42000", "Incorrect syntax near '" + near + "'.", line);
}

Wire::Diag StatementTooComplex(int line) {
    Wire::Diag d =
        MakeDiag(8621, "42000", "The query processor ran out of stack space during query optimization.", line);
    d.severity = 17;
    return d;
}

// A double quote inside the name is doubled, so the name cannot end early: a"b becomes "a""b". An
// empty name gives "", which is how unnamed result columns are written.
std::string QuoteIdent(const std::string& name) {
    std::string s = "\"";
    for (char c : name) {
        if (c == '"') s += '"';
        s += c;
    }
    return s + "\"";
}

// Picks a name for the row id that no column of the table has taken over. A table with a column
// called rowid gets _rowid_, and one with both gets oid. If all three are taken, rowid is returned
// all the same.
std::string RowIdName(const std::vector<std::string>& columns) {
    for (const char* name : {"rowid", "_rowid_", "oid"}) {
        bool taken = false;
        for (const std::string& c : columns) taken = taken || Eq(c, name);
        if (!taken) return name;
    }
    return "rowid";
}

// A single quote inside the value is doubled, so it's becomes 'it''s'. Other characters,
// backslashes included, pass through unchanged.
std::string QuoteString(const std::string& value) {
    std::string s = "'";
    for (char c : value) {
        if (c == '\'') s += '\'';
        s += c;
    }
    return s + "'";
}

// Cuts a batch into ranges of tokens, each from begin up to but not including end. Statements need
// no semicolon between them, so at the outer level a word that can begin a statement starts a new
// range unless the rules below see it as part of the current one. SELECT a FROM t UPDATE u SET b =
// 1 gives the ranges 0 to 4 and 4 to 10; the SET stays with its UPDATE.
std::vector<StatementRange> SplitBatch(const std::vector<Token>& tokens) {
    std::vector<StatementRange> out;
    size_t n = tokens.empty() ? 0 : tokens.size() - 1;  // without End
    size_t start = 0;
    int depth = 0;
    int params = 0;
    // Each range carries the number of parameter markers before it, so a statement translated on
    // its own can go on with the batch's numbering.
    int paramsAtStart = 0;
    bool sawValues = false, sawSet = false, sawGrantee = false;
    // An INSERT's SELECT or EXEC has begun: the next SELECT or EXEC at the
    // outer level (but a UNION's) begins a statement of its own.
    bool sawSource = false;
    int cases = 0;  // CASE expressions open (their END is not a block's)
    auto close = [&](size_t at) {
        // Nothing is stored for an empty stretch, so repeated semicolons leave no empty
        // statements. The flags describe the current statement only and are cleared with each cut.
        if (at > start) out.push_back({start, at, paramsAtStart});
        start = at;
        paramsAtStart = params;
        sawValues = sawSet = sawGrantee = sawSource = false;
    };
    for (size_t i = 0; i < n; ++i) {
        const Token& t = tokens[i];
        // CREATE or ALTER of a procedure, view, trigger or function takes
        // the rest of the batch.
        if (i == start && i + 1 < n && (IsWord(t, "create") || IsWord(t, "alter")) &&
            (IsWord(tokens[i + 1], "proc") || IsWord(tokens[i + 1], "procedure") || IsWord(tokens[i + 1], "view") ||
             IsWord(tokens[i + 1], "trigger") || IsWord(tokens[i + 1], "function")))
            break;
        // EXEC p;2: the ';' between a procedure's name and its number
        // belongs to the name.
        const bool numberedProcedure = t.kind == TokKind::Semicolon && i > start && i + 1 < n &&
                                       tokens[i + 1].kind == TokKind::Number &&
                                       (tokens[i - 1].kind == TokKind::Ident || tokens[i - 1].kind == TokKind::QuotedIdent) &&
                                       (IsWord(tokens[start], "exec") || IsWord(tokens[start], "execute"));
        if (t.kind == TokKind::Semicolon && depth == 0 && !numberedProcedure) {
            // The semicolon belongs to neither side: the range ends in front of it and the next
            // one starts behind it.
            close(i);
            start = i + 1;
            continue;
        }
        // INSERT t (SELECT ...): the parenthesised query is the source.
        if (t.kind == TokKind::LParen && depth == 0 && i + 1 < n && IsWord(tokens[i + 1], "select") &&
            IsWord(tokens[start], "insert") && !sawValues)
            sawSource = true;
        // Braces count like parentheses, so nothing inside {call ...} starts a statement. The
        // depth never goes below zero, so a stray closing token cannot keep later statements from
        // being split.
        if (t.kind == TokKind::LParen || t.kind == TokKind::LBrace) ++depth;
        if (t.kind == TokKind::RParen || t.kind == TokKind::RBrace) depth = depth > 0 ? depth - 1 : 0;
        // While a CASE is open, the next END closes it and its ELSE belongs to it. Only with no
        // CASE open can these words be taken for a block's END or an IF's ELSE.
        if (IsWord(t, "case")) {
            ++cases;
        } else if (IsWord(t, "end") && cases > 0) {
            --cases;
        } else if ((IsWord(t, "end") || IsWord(t, "else")) && depth == 0 && cases == 0) {
            // A block's END and an IF's ELSE are statements of their own.
            close(i);
            // The first cut ends the statement before the word and this one makes the word a range
            // of one token. IF @a = 1 SELECT 1 ELSE SELECT 2 comes out as four ranges: the IF with
            // its condition, a SELECT, the ELSE and a SELECT.
            close(i + 1);
            continue;
        }
        if (depth == 0 && i > start && IsStatementWord(t)) {
            const Token& head = tokens[start];
            const Token& prev = tokens[i - 1];
            bool continuation = false;
            if (IsWord(t, "select")) {
                // An INSERT owns one source. In INSERT t SELECT 1 SELECT 2 the first SELECT is the
                // source and the second a new statement; after VALUES even the first is new.
                const bool source = IsWord(head, "insert") && !sawValues && !sawSource;
                continuation = IsWord(prev, "union") || IsWord(prev, "all") || IsWord(prev, "except") ||
                               IsWord(prev, "intersect") || source;
                if (source) sawSource = true;
            } else if (IsWord(t, "set")) {
                // An UPDATE owns its first SET. A later one is a SET statement of its own.
                continuation = IsWord(head, "update") && !sawSet;
                if (continuation) sawSet = true;
            } else if (IsWord(t, "exec") || IsWord(t, "execute")) {
                // INSERT t EXEC p takes its rows from the procedure, so that EXEC belongs to the
                // INSERT. It uses the same flag as SELECT, because either of them fills the single
                // place for a source.
                continuation = IsWord(head, "insert") && !sawValues && !sawSource;
                if (continuation) sawSource = true;
            }
            // ALTER TABLE t DROP COLUMN c
            if (IsWord(head, "alter") && IsWord(tokens[start + 1], "table") && IsWord(t, "drop")) {
                continuation = true;
                // Only the first DROP belongs to the ALTER TABLE. In ALTER TABLE t DROP COLUMN c
                // DROP TABLE u the second one finds an earlier DROP in the range and starts a new
                // statement.
                for (size_t k = start + 1; k < i; ++k) continuation = continuation && !IsWord(tokens[k], "drop");
            }
            // ... REFERENCES t (c) ON DELETE CASCADE / ON UPDATE NO ACTION
            if ((IsWord(t, "delete") || IsWord(t, "update")) && IsWord(prev, "on") &&
                (IsWord(head, "create") || IsWord(head, "alter")))
                continuation = true;
            // IF UPDATE(column): the function of a trigger's body
            if (IsWord(t, "update") && i + 1 < n && tokens[i + 1].kind == TokKind::LParen) continuation = true;
            // DECLARE ... CURSOR FOR select [FOR UPDATE]
            if (IsWord(head, "declare") && (IsWord(t, "select") || IsWord(t, "update")) && IsWord(prev, "for"))
                continuation = true;
            // GRANT SELECT, INSERT ... ON t TO u: the permissions up to TO or FROM.
            if ((IsWord(head, "grant") || IsWord(head, "deny") || IsWord(head, "revoke")) && !sawGrantee)
                continuation = true;
            // ... TO u WITH GRANT OPTION
            if (IsWord(head, "grant") && IsWord(t, "grant") && IsWord(prev, "with")) continuation = true;
            if (!continuation) close(i);
        }
        // The flags and the marker count change after the decision to cut. The tests above
        // therefore see only what came before this token, and a cut at this token does not count
        // it in the number of markers before the new range.
        if (IsWord(t, "values")) sawValues = true;
        if (IsWord(t, "to") || IsWord(t, "from")) sawGrantee = true;
        if (t.kind == TokKind::Param) ++params;
    }
    // The last statement ends with the batch and needs no semicolon. This also closes a module's
    // definition, whose loop was left early so that its body stays in one piece.
    close(n);
    return out;
}

namespace {

enum class FlowKind { Plain, If, Else, Begin, End };

FlowKind Flow(const std::vector<Token>& tokens, const StatementRange& r) {
    const Token& head = tokens[r.begin];
    if (IsWord(head, "if")) return FlowKind::If;
    if (IsWord(head, "else")) return FlowKind::Else;
    if (IsWord(head, "end")) return FlowKind::End;
    // A block's BEGIN stands alone in its range, because the statement behind it starts a new one.
    // BEGIN TRAN has at least two tokens and counts as a plain statement.
    if (IsWord(head, "begin") && r.end == r.begin + 1) return FlowKind::Begin;
    return FlowKind::Plain;
}

// The extents of a batch's statements (see BatchFlow), walked from `i`;
// false with the error of a statement out of place.
class FlowWalk {
public:
    // All four arguments are held by reference and have to outlive the walk. extent must already
    // have one entry for each range, since Extent writes to it by index.
    FlowWalk(const std::vector<Token>& tokens, const std::vector<StatementRange>& ranges, std::vector<size_t>& extent,
             Wire::Diag& error)
        : m_tokens(tokens), m_ranges(ranges), m_extent(extent), m_error(error) {}

    // Finds the index behind statement i and everything it governs, returns it in next and stores
    // it in extent[i]. For the ranges IF, SELECT, ELSE, SELECT the first call gives 4, with 2
    // stored for the first SELECT and 4 for the second. It calls itself for bodies, so nested IFs
    // and blocks are covered by the same rules.
    bool Extent(size_t i, size_t& next) {
        // This is reached when the batch ends right after an IF or an ELSE that still needs its
        // statement.
        if (i >= m_ranges.size()) return Missing();
        // The limit bounds the recursion, so a long chain of nested IFs or blocks ends in error
        // 191 and not in an exhausted stack.
        if (++m_depth > kMaxDepth) {
            m_error = MakeDiag(191, "42000", "Some part of your SQL statement is nested too deeply. Rewrite the query or "
                                             "break it up into smaller queries.", m_tokens[m_ranges[i].begin].line);
            return false;
        }
        bool ok = true;
        next = i + 1;
        switch (Flow(m_tokens, m_ranges[i])) {
        case FlowKind::Else: ok = Unexpected(i); break;
        case FlowKind::End: ok = Unexpected(i); break;
        // Walks the statements of the block one by one until an END stands at next. The index is
        // passed by value, so next can be both the start and the result of the inner call. BEGIN,
        // SELECT, END gives 3 for the BEGIN.
        case FlowKind::Begin:
            while (ok && next < m_ranges.size() && Flow(m_tokens, m_ranges[next]) != FlowKind::End) ok = Extent(next, next);
            if (ok && next >= m_ranges.size()) ok = Missing();
            ++next;  // behind the END
            break;
        case FlowKind::If:
            ok = Extent(i + 1, next);
            // An ELSE goes to the nearest IF before it, because the inner call returns first and
            // has already taken the ELSE that follows its own body. One ELSE at most is taken for
            // each IF.
            if (ok && next < m_ranges.size() && Flow(m_tokens, m_ranges[next]) == FlowKind::Else) ok = Extent(next + 1, next);
            break;
        case FlowKind::Plain: break;
        }
        --m_depth;
        if (ok) m_extent[i] = next;
        return ok;
    }

private:
    // The batch ends where a statement must follow: SQL Server names its
    // last token.
    bool Missing() {
        // The final token is the End marker, so the last one written is the second from the back.
        // A batch with nothing but the marker falls back to it.
        const Token& last = m_tokens.size() >= 2 ? m_tokens[m_tokens.size() - 2] : m_tokens.back();
        m_error = SyntaxError(NearText(last), last.line);
        return false;
    }
    // IF and BEGIN step over their own ELSE and END. One that is met as a statement in its own
    // right therefore has no partner.
    bool Unexpected(size_t i) {
        const Token& t = m_tokens[m_ranges[i].begin];
        m_error = MakeDiag(156, "42000", "Incorrect syntax near the keyword '" + Upper(t.text) + "'.", t.line);
        return false;
    }
    static constexpr int kMaxDepth = 128;
    const std::vector<Token>& m_tokens;
    const std::vector<StatementRange>& m_ranges;
    std::vector<size_t>& m_extent;
    Wire::Diag& m_error;
    int m_depth = 0;
};

}  // namespace

bool BatchFlow(const std::vector<Token>& tokens, const std::vector<StatementRange>& ranges, std::vector<size_t>& extent,
               Wire::Diag& error) {
    extent.assign(ranges.size(), 0);
    // Every entry starts as the next index. ELSE and END are never walked successfully as
    // statements, so they keep this value.
    for (size_t i = 0; i < ranges.size(); ++i) extent[i] = i + 1;
    FlowWalk walk(tokens, ranges, extent, error);
    // Each call covers one outer statement with all it governs and moves i behind it. The first
    // error stops the walk, and error then holds its description.
    for (size_t i = 0; i < ranges.size();)
        if (!walk.Extent(i, i)) return false;
    return true;
}

// Checks a whole batch before any of it runs. Each statement is translated without a resolver,
// which tests its syntax and its variables but looks up no table, so a batch may use a table that
// it creates itself. The result of each translation is dropped.
bool CheckBatch(const std::vector<Token>& tokens, const std::vector<StatementRange>& ranges, Wire::Diag& error,
                const std::vector<std::string>& predeclared, bool procedure) {
    std::vector<std::string> declared = predeclared;
    int blocks = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        Translated st;
        if (!TranslateStatement(tokens, ranges[i], i == 0, nullptr, st, error, &declared)) return false;
        if (st.kind == StmtKind::Return && !procedure && !st.sql.empty()) {
            error = MakeDiag(178, "42000", "A RETURN statement with a return value cannot be used in this context.",
                             st.line);
            return false;
        }
        // Variables are added after their statement has been checked, so they are known to later
        // statements only. The list covers the whole batch, whatever block a DECLARE stands in.
        if (st.kind == StmtKind::Declare) declared.insert(declared.end(), st.names.begin(), st.names.end());
        if (st.kind == StmtKind::BlockBegin) ++blocks;
        // The count falls below zero at an END that has no open BEGIN, and the error names that
        // END. Blocks still open after the loop are reported at the batch's last token instead.
        if (st.kind == StmtKind::BlockEnd && --blocks < 0) {
            error = SyntaxError(NearText(tokens[ranges[i].begin]), st.line);
            return false;
        }
    }
    if (blocks > 0 && tokens.size() >= 2) {
        // A block left open: SQL Server reports the batch's last token.
        const Token& last = tokens[tokens.size() - 2];
        error = SyntaxError(NearText(last), last.line);
        return false;
    }
    std::vector<size_t> extent;
    // How IF, ELSE and blocks fit together is tested last, so a syntax error inside any statement
    // is reported first. The extents are not needed here.
    return BatchFlow(tokens, ranges, extent, error);
}

uint32_t TextPointerKey(const std::string& schema, const std::string& table, const std::string& column) {
    // FNV-1a over the lower-case names.
    uint32_t h = 2166136261u;
    for (const std::string& part : {schema, table, column}) {
        // The tab closes each name, so that moving a letter from one name to the next changes the
        // hashed text: ab and c do not read the same as a and bc. Lower-casing gives one key for
        // all spellings of a column.
        for (char c : Lower(part) + '\t') {
            h ^= static_cast<unsigned char>(c);
            h *= 16777619u;
        }
    }
    return h;
}

// Lays out the 16 bytes that ReadTextPointer takes apart: the key in bytes 2 to 5 and the row id
// in bytes 8 to 15, both with the lowest byte first, and zeros in bytes 0, 1, 6 and 7. The key
// 0x01020304 is stored as 04 03 02 01.
std::string MakeTextPointer(uint32_t key, int64_t rowId) {
    std::string p(16, '\0');
    for (int i = 0; i < 4; ++i) p[2 + i] = static_cast<char>(key >> (8 * i));
    // The row id is made unsigned before the shift, so a negative id keeps its bit pattern and
    // comes back the same when read.
    for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<char>(static_cast<uint64_t>(rowId) >> (8 * i));
    return p;
}

// Reverses MakeTextPointer. Any other length, or a byte other than zero in the four fixed places,
// gives false and leaves both outputs as they were. Passing says only that the layout fits, not
// that the row exists.
bool ReadTextPointer(const std::string& pointer, uint32_t& key, int64_t& rowId) {
    if (pointer.size() != 16 || pointer[0] || pointer[1] || pointer[6] || pointer[7]) return false;
    key = 0;
    uint64_t row = 0;
    // Reads from the highest byte down, so each step shifts the earlier bytes up. The cast to
    // unsigned char keeps a byte above 127 from spreading its sign over the bytes already read.
    for (int i = 3; i >= 0; --i) key = key << 8 | static_cast<unsigned char>(pointer[2 + i]);
    for (int i = 7; i >= 0; --i) row = row << 8 | static_cast<unsigned char>(pointer[8 + i]);
    rowId = static_cast<int64_t>(row);
    return true;
}

// Reads only a procedure's header, for its parameters and the place where its body starts. The
// body is not translated here, so errors in it do not show.
bool ParseProcedure(const std::string& text, ProcDefinition& out, Wire::Diag& error) {
    std::vector<Token> tokens;
    TokenizeError terr;
    if (!Tokenize(text, tokens, terr)) {
        error = SyntaxError(terr.near, terr.line);
        return false;
    }
    // The End token at the back is left out of the range, as SplitBatch does for a batch.
    StatementRange all{0, tokens.size() - 1, 0};
    Parser p(tokens, all, nullptr, nullptr);
    try {
        size_t body = p.ProcedureHeader(out.params);
        // ProcedureHeader returns the index of a token, while callers get an offset into the text.
        // If nothing follows the header, the offset is the text's length and the body is empty.
        out.bodyOffset = body < tokens.size() - 1 ? tokens[body].pos : text.size();
        return true;
    } catch (const ParseFail& f) {
        error = f.diag;
        return false;
    }
}

// Entry point for one range of a batch. The parser reports errors by throwing ParseFail from any
// depth, and this is where that turns into false with the error filled in. Each call has a parser
// of its own, so no state passes from one statement to the next except through declared. After a
// failure out may be partly filled and is not to be used.
bool TranslateStatement(const std::vector<Token>& tokens, const StatementRange& range, bool first,
                        Resolver* resolver, Translated& out, Wire::Diag& error,
                        const std::vector<std::string>* declared) {
    Parser p(tokens, range, resolver, declared);
    try {
        p.Statement(first, out);
        return true;
    } catch (const ParseFail& f) {
        error = f.diag;
        return false;
    }
}

}  // namespace Engine
}  // namespace SqlStandin
