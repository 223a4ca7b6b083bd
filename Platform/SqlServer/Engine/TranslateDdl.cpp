// DDL: CREATE TABLE and its column definitions and constraints, ALTER
// TABLE, CREATE INDEX, GRANT, REVOKE and DENY.
#include "TranslatorParser.h"

namespace SqlStandin {
namespace Engine {
namespace Translation {

// An index's or key's column list, "(a [ASC|DESC], ...)"; the order
// words are accepted and not kept.
void Parser::KeyColumns(IndexDef& idx) {
    // Names are appended to whatever idx.columns already holds, so callers pass an IndexDef whose
    // list is still empty.
    Expect(TokKind::LParen);
    do {
        idx.columns.push_back(Name());
        if (!Accept("asc")) Accept("desc");
    } while (Accept(TokKind::Comma));
    Expect(TokKind::RParen);
}

// Serves both forms: the table-level FOREIGN KEY (a, b) REFERENCES t (x, y), and the column-level
// one, which may start at REFERENCES. Which form was met shows only in fk.columns, empty when no
// list was written, so each caller checks it: CreateTable refuses an empty list, ColumnDefinition
// a filled one.
ForeignKeyDef Parser::ForeignKey(const std::string& name) {
    ForeignKeyDef fk;
    fk.name = name;
    if (Accept("foreign")) {
        Expect("key");
        if (Peek().kind == TokKind::LParen) {
            // The temporary IndexDef exists only to borrow KeyColumns for the parsing; just its
            // column names are taken.
            IndexDef cols;
            KeyColumns(cols);
            fk.columns = cols.columns;
        }
    }
    Expect("references");
    std::vector<std::string> parts = ObjectName();
    fk.references = Resolve(parts, false);
    // Without a list after the referenced table, refColumns stays empty, and whoever uses the
    // result has to handle that.
    if (Peek().kind == TokKind::LParen) {
        IndexDef cols;
        KeyColumns(cols);
        fk.refColumns = cols.columns;
    }
    // ON DELETE and ON UPDATE, each CASCADE or NO ACTION (the only two
    // actions SQL Server 2000 has), in either order.
    while (Accept("on")) {
        const bool del = Accept("delete");
        if (!del) Expect("update");
        // NO ACTION is stored as false. A repeated ON DELETE or ON UPDATE is not refused; the last
        // one written wins.
        const bool cascade = Accept("cascade");
        if (!cascade) {
            Expect("no");
            Expect("action");
        }
        (del ? fk.deleteCascade : fk.updateCascade) = cascade;
    }
    if (Accept("not")) {
        Expect("for");
        Expect("replication");
    }
    return fk;
}

CheckDefaultDef Parser::CheckConstraint(const std::string& name) {
    Expect("check");
    CheckDefaultDef d;
    d.name = name;
    // NOT FOR REPLICATION is accepted before the parenthesis and leaves no trace in d.
    if (Accept("not")) {
        Expect("for");
        Expect("replication");
    }
    Expect(TokKind::LParen);
    // Expr moves m_p past the expression, so from and the new m_p bound its tokens. The same range
    // feeds ConstraintText and the scan for names below.
    const size_t from = m_p;
    d.sql = Expr();
    d.text = "(" + ConstraintText(from, m_p) + ")";
    // Gathers the names the expression may read. A name before "(" is a function and one before
    // "." a qualifier, so t.a gives only a. Duplicates and names that are no column can remain;
    // BindChecks copes with both.
    for (size_t q = from; q < m_p; ++q)
        if ((m_t[q].kind == TokKind::QuotedIdent || (m_t[q].kind == TokKind::Ident && !IsReserved(m_t[q]))) &&
            m_t[q + 1].kind != TokKind::LParen && m_t[q + 1].kind != TokKind::Dot)
            d.reads.push_back(m_t[q].text);
    Expect(TokKind::RParen);
    return d;
}

// A CHECK that reads one column of the table alone is that column's.
void Parser::BindChecks(Translated& out, const std::vector<std::string>& columns) {
    // Runs once all column names are known. With columns a and b, CHECK (a > 0 AND a < 10) is
    // bound to a, while CHECK (a < b) ends with an empty column, even if it was written on a's
    // definition.
    for (CheckDefaultDef& d : out.checkDefaults) {
        if (!d.check) continue;
        std::string only;
        bool one = true;
        for (const std::string& n : d.reads) {
            auto c = std::find_if(columns.begin(), columns.end(), [&](const std::string& x) { return Eq(x, n.c_str()); });
            // Names that are not columns of this table don't count for or against the binding.
            if (c == columns.end()) continue;
            if (!only.empty() && !Eq(only, c->c_str())) one = false;
            only = *c;
        }
        // When no column was found at all, d.column keeps what it had: the defining column for a
        // column-level check, set by ColumnDefinition.
        if (!one) d.column.clear();
        else if (!only.empty()) d.column = only;
    }
}

// SQL Server 2000 keeps a constraint's expression as it decompiles it: a
// column in brackets, keywords, types and function names in lower case,
// one blank between operands and operators, none after a comma, and a
// list `c IN (a, b)` as "c = b or (c = a)", the last value first.
std::string Parser::ConstraintText(size_t from, size_t to) const {
    // Rebuilds the text token by token from [from, to). For example, LEN(a)>0 becomes len([a]) >
    // 0, and CheckConstraint adds the outer parentheses.
    std::string out;
    bool glue = true;  // no blank before the next token
    // Two things can suppress the blank: tight belongs to the token being written, glue was left
    // by the token before it. put clears glue, so the main loop must set it again after each call.
    auto put = [&](const std::string& text, bool tight) {
        if (!glue && !tight) out += ' ';
        out += text;
        glue = false;
    };
    auto token = [&](size_t q) -> std::string {
        const Token& t = m_t[q];
        switch (t.kind) {
            case TokKind::Ident: {
                // The lookahead stops at to, so a parenthesis that lies after the expression can't
                // turn its last name into a call.
                const bool call = q + 1 < to && m_t[q + 1].kind == TokKind::LParen;
                // CONVERT(type, ...) and CAST(... AS type) name a type.
                const bool type = q > from && FindType(Lower(t.text)) &&
                                  (IsWord(m_t[q - 1], "as") ||
                                   (m_t[q - 1].kind == TokKind::LParen && q - 1 > from && IsWord(m_t[q - 2], "convert")));
                if (IsReserved(t) || call || type) return Lower(t.text);
                return "[" + t.text + "]";
            }
            case TokKind::QuotedIdent: {
                // A closing bracket inside the name is doubled, or it would end the name early:
                // a]b is written [a]]b].
                std::string n = "[";
                for (char c : t.text) n += c == ']' ? std::string("]]") : std::string(1, c);
                return n + "]";
            }
            case TokKind::String:
            case TokKind::NString: {
                // Token text holds the bare value, so the quotes are put back and inner ones
                // doubled: it's becomes 'it''s'.
                std::string v = t.kind == TokKind::NString ? "N'" : "'";
                for (char c : t.text) v += c == '\'' ? std::string("''") : std::string(1, c);
                return v + "'";
            }
            case TokKind::Hex: return "0x" + t.text;
            case TokKind::Variable: return t.text;
            case TokKind::SysVariable: return "@@" + t.text;
            default: return t.text;
        }
    };
    for (size_t q = from; q < to; ++q) {
        const Token& t = m_t[q];
        // operand IN (v1, ..., vn) of one name and single-token values.
        if (q + 3 < to && IsName(t) && IsWord(m_t[q + 1], "in") && m_t[q + 2].kind == TokKind::LParen) {
            std::vector<std::string> values;
            size_t r = q + 3;
            bool simple = true;
            for (;;) {
                const TokKind k = m_t[r].kind;
                // Stops at an empty list, at a nested parenthesis, or when no room is left in the
                // range for the closing one.
                if (r + 1 >= to || k == TokKind::LParen || k == TokKind::RParen || k == TokKind::Comma) {
                    simple = false;
                    break;
                }
                values.push_back(token(r));
                if (m_t[r + 1].kind == TokKind::Comma) {
                    r += 2;
                    continue;
                }
                // After a value only a comma or the closing parenthesis will do; any other token
                // means the value is an expression of several tokens.
                simple = m_t[r + 1].kind == TokKind::RParen;
                ++r;
                break;
            }
            if (simple && r < to && m_t[r].kind == TokKind::RParen && !values.empty()) {
                const std::string column = token(q);
                // Each further value wraps what is there already, which puts the last one first. c
                // IN (1, 2, 3) grows from ([c] = 1) to ([c] = 2 or ([c] = 1)) and ends as [c] = 3
                // or ([c] = 2 or ([c] = 1)).
                std::string list = "(" + column + " = " + values.front() + ")";
                for (size_t i = 1; i < values.size(); ++i)
                    list = "(" + column + " = " + values[i] + " or " + list + ")";
                // Drops the outermost pair of parentheses, which the loop above adds on every
                // turn.
                put(list.substr(1, list.size() - 2), false);
                // r is at the closing parenthesis; the loop's own increment then steps past it.
                q = r;
                continue;
            }
        }
        // An opening parenthesis is tight only after a non-reserved word, as in a function call;
        // after a keyword or operator it keeps its blank.
        const bool tight = t.kind == TokKind::RParen || t.kind == TokKind::Comma || t.kind == TokKind::Dot ||
                           (t.kind == TokKind::LParen && q > from && m_t[q - 1].kind == TokKind::Ident &&
                            !IsReserved(m_t[q - 1]));
        put(token(q), tight);
        // A sign is glued to its operand only where it must be unary: at the start, or after "(",
        // "," or another operator. So a > -1 gives [a] > -1, but a-1 gives [a] - 1.
        glue = t.kind == TokKind::LParen || t.kind == TokKind::Dot || t.kind == TokKind::Comma ||
               (t.kind == TokKind::Op && (t.text == "-" || t.text == "+" || t.text == "~") &&
                (q == from || m_t[q - 1].kind == TokKind::LParen || m_t[q - 1].kind == TokKind::Comma ||
                 m_t[q - 1].kind == TokKind::Op));
    }
    return out;
}

// The caller must have seen PRIMARY or UNIQUE already, since the else branch skips its token
// unchecked. The columns are left empty: CreateTable reads a list next, ColumnDefinition adds its
// own column.
IndexDef Parser::KeyConstraint(const std::string& name) {
    IndexDef idx;
    if (Accept("primary")) {
        Expect("key");
        idx.primaryKey = true;
    } else {
        ++m_p;
        idx.uniqueConstraint = true;
    }
    idx.unique = true;
    idx.name = name;
    // A primary key is clustered by default and a UNIQUE constraint is not; an explicit word
    // overrides either.
    idx.clustered = idx.primaryKey;
    if (Accept("clustered")) idx.clustered = true;
    else if (Accept("nonclustered")) idx.clustered = false;
    return idx;
}

// A column definition of CREATE TABLE or ALTER TABLE ADD: name, type and
// its IDENTITY, NULL, NOT NULL, DEFAULT, COLLATE and ROWGUIDCOL; a PRIMARY
// KEY or UNIQUE on it goes into out's indexes.
ColumnDef Parser::ColumnDefinition(Translated& out) {
    ColumnDef c;
    c.name = Name();
    uint32_t length = 0;
    int16_t scale = 0;
    bool hasLength = false;
    TypeName(c.typeName, length, scale, hasLength);
    c.size = length;
    c.scale = scale;
    if (c.typeName == "timestamp") {
        c.timestamp = true;
        c.nullable = false;
    }
    // Takes the attributes in any order, one per turn, until a token starts none of them. That
    // token, usually a comma or the closing parenthesis, is left for the caller.
    for (;;) {
        // Declared inside the loop so that a constraint's name applies to the one attribute after
        // it and not to later ones.
        std::string colConstraint;
        if (Accept("constraint")) colConstraint = Name();
        if (Accept("identity")) {
            c.identity = true;
            c.nullable = false;
            // A bare IDENTITY leaves seed and increment at ColumnDef's defaults.
            if (Accept(TokKind::LParen)) {
                // The sign is a separate token, so IDENTITY(-5, 2) is read as "-", 5, 2 and stored
                // as seed -5, increment 2.
                bool neg = AcceptOp("-");
                if (Peek().kind != TokKind::Number) Fail(Peek());
                c.seed = std::strtoll(Next().text.c_str(), nullptr, 10) * (neg ? -1 : 1);
                Expect(TokKind::Comma);
                neg = AcceptOp("-");
                if (Peek().kind != TokKind::Number) Fail(Peek());
                c.increment = std::strtoll(Next().text.c_str(), nullptr, 10) * (neg ? -1 : 1);
                Expect(TokKind::RParen);
                if (c.increment == 0) Fail(Peek());
            }
        } else if (Accept("not")) {
            if (Accept("for")) {
                Expect("replication");
                c.notForReplication = true;
            } else {
                Expect("null");
                c.nullable = false;
            }
        } else if (Accept("null")) {
            if (c.identity || c.timestamp) Fail(Peek());
            c.nullable = true;
        } else if (Word("primary") || Word("unique")) {
            IndexDef idx = KeyConstraint(colConstraint);
            if (idx.primaryKey) c.nullable = false;
            idx.columns.push_back(c.name);
            out.indexes.push_back(idx);
        } else if (Word("references") || Word("foreign")) {
            ForeignKeyDef fk = ForeignKey(colConstraint);
            // A column-level key may not list columns of its own; the column being defined is the
            // only one.
            if (!fk.columns.empty()) Fail(Peek());
            fk.columns.push_back(c.name);
            fk.columnLevel = true;
            out.foreignKeys.push_back(fk);
        } else if (Word("check")) {
            CheckDefaultDef d = CheckConstraint(colConstraint);
            d.column = c.name;
            out.checkDefaults.push_back(d);
        } else if (Accept("default")) {
            // Remembers where the default's tokens begin, before Unary moves m_p, so that
            // DefaultConstraint can go back to them.
            const size_t from = m_p;
            // Reads one operand rather than a full expression, so in DEFAULT 0 NOT NULL the NOT
            // NULL is left for the next turn of the loop.
            c.defaultSql = Unary();
            out.checkDefaults.push_back(DefaultConstraint(colConstraint, c.name, c.defaultSql, from));
            // Both words are checked before either is consumed, so a WITH that isn't followed by
            // VALUES stays unread.
            if (Word("with") && IsWord(Peek(1), "values")) {
                m_p += 2;
                c.withValues = true;
            }
        } else if (Accept("collate")) {
            Name();
        } else if (Accept("rowguidcol")) {
            c.rowGuid = true;
        } else {
            // A CONSTRAINT name with nothing after it to name is an error.
            if (!colConstraint.empty()) Fail(Peek());
            break;
        }
    }
    return c;
}

// At ALTER TABLE: whether the statement adds columns (ADD followed by no
// constraint).
bool Parser::AddsColumns() {
    // Lookahead only: steps over ALTER TABLE and the table's name, however many parts it has, then
    // puts m_p back so the statement can be parsed from its start.
    const size_t at = m_p;
    m_p += 2;
    ObjectName();
    const bool adds = Word("add") && !IsWord(Peek(1), "constraint") && !IsWord(Peek(1), "check") &&
                      !IsWord(Peek(1), "default");
    m_p = at;
    return adds;
}

// At ALTER TABLE: whether ENABLE TRIGGER or DISABLE TRIGGER follows the table's name. Like
// AddsColumns, it restores m_p and consumes nothing.
bool Parser::SwitchesTriggers() {
    const size_t at = m_p;
    m_p += 2;
    ObjectName();
    const bool switches = (Word("enable") || Word("disable")) && IsWord(Peek(1), "trigger");
    m_p = at;
    return switches;
}

void Parser::CreateTable(Translated& out) {
    out.kind = StmtKind::CreateTable;
    out.family = "create";
    std::vector<std::string> parts = ObjectName();
    out.target = Resolve(parts, false);
    // Without a resolver in m_r the existence check is skipped and the statement is still
    // translated.
    if (m_r && m_r->TableExists(out.target.schema, out.target.table))
        Fail(2714, "42S01", "There is already an object named '" + out.target.table + "' in the database.");
    Expect(TokKind::LParen);
    do {
        std::string constraintName;
        if (Accept("constraint")) constraintName = Name();
        if (Word("primary") || Word("unique")) {
            IndexDef idx = KeyConstraint(constraintName);
            KeyColumns(idx);
            out.indexes.push_back(idx);
            // In a do-while, continue jumps to the condition, so the comma after the constraint is
            // still consumed there.
            continue;
        }
        if (Word("foreign")) {
            ForeignKeyDef fk = ForeignKey(constraintName);
            if (fk.columns.empty()) Fail(Peek());
            out.foreignKeys.push_back(fk);
            continue;
        }
        if (Word("check")) {
            out.checkDefaults.push_back(CheckConstraint(constraintName));
            continue;
        }
        if (!constraintName.empty()) Fail(Peek());
        // The column itself is returned, while keys, foreign keys, checks and defaults written on
        // it go straight into out.
        out.columns.push_back(ColumnDefinition(out));
    } while (Accept(TokKind::Comma));
    Expect(TokKind::RParen);
    if (Accept("on")) Name();
    if (Accept("textimage_on")) Name();
    if (out.columns.empty()) Fail(Peek());
    int pkCount = 0;
    // Checked only after the whole list is read, because a table-level key may stand before the
    // columns it names. Column-level keys are in the same list, so pkCount covers both kinds.
    for (IndexDef& idx : out.indexes) {
        if (idx.primaryKey) ++pkCount;
        for (const std::string& col : idx.columns) {
            bool found = false;
            for (ColumnDef& c : out.columns)
                if (Eq(c.name, col.c_str())) {
                    found = true;
                    // Columns of a table-level primary key become NOT NULL here, and a NULL
                    // written after a column-level PRIMARY KEY is overridden.
                    if (idx.primaryKey) c.nullable = false;
                }
            if (!found)
                Fail(1911, "42000", "Column name '" + col + "' does not exist in the target table.");
        }
    }
    std::vector<std::string> names;
    for (const ColumnDef& c : out.columns) names.push_back(c.name);
    BindChecks(out, names);
    if (pkCount > 1)
        Fail(8110, "42000", "Cannot add multiple PRIMARY KEY constraints to table '" + out.target.table + "'.");
    int identities = 0, stamps = 0;
    for (const ColumnDef& c : out.columns) {
        identities += c.identity;
        stamps += c.timestamp;
    }
    if (identities > 1)
        Fail(2744, "42000", "Multiple identity columns specified for table '" + out.target.table +
                                "'. Only one identity column per table is allowed.");
    if (stamps > 1) Fail(2738, "42000", "A table can only have one timestamp column. Because table '" +
                                            out.target.table + "' already has one, the column '" +
                                            out.columns.back().name + "' cannot be added.");
}

// GRANT|DENY|REVOKE {ALL [PRIVILEGES] | permission, ...} [ON object]
// {TO|FROM} name, ...: object permissions (SELECT, INSERT, UPDATE,
// DELETE, REFERENCES, EXECUTE) on a table, view or procedure, or
// statement permissions (CREATE TABLE, BACKUP LOG, ...) without ON.
void Parser::Permission(Translated& out) {
    out.kind = StmtKind::Permission;
    const std::string verb = Lower(Next().text);
    // Anything but GRANT and DENY counts as REVOKE, so the caller must come here only at one of
    // the three verbs.
    out.value = verb == "grant" ? "GRANT" : verb == "deny" ? "DENY" : "REVOKE";
    out.family = "grant";
    if (out.value == "REVOKE" && Word("grant")) {
        Next();
        if (!Accept("option") || !Accept("for")) Fail(Peek());
        out.grantOption = true;
    }
    do {
        if (Accept("all")) {
            Accept("privileges");
            out.options.push_back("ALL");
            continue;
        }
        if (Word("create") || Word("backup")) {
            // Statement permissions are stored as two upper-case words: create proc becomes CREATE
            // PROCEDURE, backup log becomes BACKUP LOG.
            std::string words = Lower(Next().text) == "create" ? "CREATE " : "BACKUP ";
            if (Peek().kind != TokKind::Ident || AtEnd()) Fail(Peek());
            std::string what = Lower(Next().text);
            if (what == "proc") what = "procedure";
            // The cast to unsigned char is needed because toupper is undefined for negative char
            // values.
            for (char& c : what) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            out.options.push_back(words + what);
            continue;
        }
        if (Word("select") || Word("insert") || Word("update") || Word("delete") || Word("references") ||
            Word("execute") || Word("exec")) {
            std::string p = Lower(Next().text);
            if (p == "exec") p = "execute";
            for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            out.options.push_back(p);
            continue;
        }
        Fail(Peek());
    } while (Accept(TokKind::Comma));
    // The column list goes after the permissions or after the object.
    auto columns = [&] {
        // Called at both places a list may stand, and does nothing once one has been read. In
        // GRANT SELECT (a) ON t (b) the second list stays unread and the check for TO then fails.
        if (!out.permissionColumns.empty() || !Accept(TokKind::LParen)) return;
        do {
            out.permissionColumns.push_back(Name());
        } while (Accept(TokKind::Comma));
        if (!Accept(TokKind::RParen)) Fail(Peek());
    };
    columns();
    if (Accept("on")) {
        std::vector<std::string> parts = ObjectName();
        out.target = Resolve(parts, false);
        columns();
    }
    // A column list makes sense only with an object, so one without ON is refused.
    if (!out.permissionColumns.empty() && out.target.table.empty()) Fail(Peek());
    // TO is accepted for all three verbs, FROM for REVOKE alone.
    if (!Accept("to") && !(out.value == "REVOKE" && Accept("from"))) Fail(Peek());
    do {
        out.names.push_back(Name());
    } while (Accept(TokKind::Comma));
    if (out.value == "GRANT" && Accept("with")) {
        if (!Accept("grant") || !Accept("option")) Fail(Peek());
        out.grantOption = true;
    }
    if (out.value != "GRANT" && Accept("cascade")) out.cascade = true;
    // The grant option and CASCADE are of object permissions only.
    if ((out.grantOption || out.cascade) && out.target.table.empty()) Fail(Peek());
    if (Accept("as")) out.grantor = Name();
}

// The caller has already read UNIQUE and CLUSTERED and passes them in; parsing starts at the
// index's name.
void Parser::CreateIndex(Translated& out, bool unique, bool clustered) {
    out.kind = StmtKind::CreateIndex;
    out.family = "create";
    IndexDef idx;
    idx.unique = unique;
    idx.clustered = clustered;
    idx.name = Name();
    Expect("on");
    std::vector<std::string> parts = ObjectName();
    out.target = Resolve(parts, true);
    KeyColumns(idx);
    if (Accept("with")) {
        do {
            // IGNORE_DUP_KEY is the only option kept. FILLFACTOR must have "= number", but its
            // value is skipped, and the other listed options are accepted and dropped; an unlisted
            // word fails.
            if (Accept("ignore_dup_key")) idx.ignoreDupKey = true;
            else if (Accept("fillfactor")) {
                if (!AcceptOp("=")) Fail(Peek());
                if (Peek().kind != TokKind::Number) Fail(Peek());
                ++m_p;
            } else if (!(Accept("pad_index") || Accept("sort_in_tempdb") || Accept("drop_existing") ||
                         Accept("statistics_norecompute") || Accept("ignore_dup_row") ||
                         Accept("allow_dup_row"))) {
                Fail(Peek());
            }
        } while (Accept(TokKind::Comma));
    }
    // The name after this second ON is read and not kept.
    if (Accept("on")) Name();
    out.indexes.push_back(idx);
}

}  // namespace Translation
}  // namespace Engine
}  // namespace SqlStandin
