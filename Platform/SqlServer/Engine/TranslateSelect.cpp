// SELECT: object names resolved, the select list, FROM with its joins
// and table hints, literals.
#include "TranslatorParser.h"

namespace SqlStandin {
namespace Engine {
namespace Translation {

// Reads a dotted name by taking turns between a wanted name and a dot. A dot found while a name is
// still wanted stands for an omitted part and stores an empty string, so db..t gives {"db", "",
// "t"} and .t gives {"", "t"}. The parts stay in written order, which is why callers count from
// the back.
std::vector<std::string> Parser::ObjectName() {
    std::vector<std::string> parts;
    bool wantName = true;
    while (!AtEnd()) {
        const Token& t = Peek();
        // The reserved-word test applies to unquoted identifiers only, so a quoted name may be
        // spelled like a keyword. An unquoted keyword ends the name and is left for the caller.
        if (wantName && IsName(t) && !(t.kind == TokKind::Ident && IsReserved(t))) {
            parts.push_back(t.text);
            ++m_p;
            wantName = false;
            continue;
        }
        if (t.kind == TokKind::Dot) {
            if (wantName) parts.push_back("");
            wantName = true;
            ++m_p;
            continue;
        }
        break;
    }
    // Three shapes are refused here: no name at all, a name that ends in a dot (wantName is still
    // true) and more than four parts. A caller may therefore use parts.back() without a check.
    if (parts.empty() || wantName || parts.size() > 4) Fail(Peek());
    return parts;
}

// Turns the parts into a table reference. The table is the last part and the database the third
// from the end, so for db..t that is parts[0]; the owner part only shows up in ref.written, the
// text the error messages quote. With mustExist false a table that is not there is not refused,
// which DROP TABLE and ALTER TABLE use.
TableRef Parser::Resolve(const std::vector<std::string>& parts, bool mustExist) {
    TableRef ref;
    ref.table = parts.back();
    std::string db = parts.size() >= 3 ? parts[parts.size() - 3] : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) ref.written += ".";
        ref.written += parts[i];
    }
    if (parts.size() == 4) {
        // The stand-in has no linked servers.
        Fail(7202, "42000", "Could not find server '" + parts[0] +
                                "' in sysservers. Execute sp_addlinkedserver to add the server to sysservers.");
    }
    // Without a resolver, as when CheckBatch runs, no name can be looked up. The reference then
    // carries just the table and its written form, and a table that does not exist is no error at
    // this stage.
    if (!m_r) return ref;
    // A trigger's inserted and deleted rows: a table of the connection's
    // own, which the statement names by the word it wrote.
    if (std::string pseudo; parts.size() == 1 && m_r->PseudoTable(Lower(ref.table), pseudo)) {
        // ref.table now differs from the word in the statement. TableSource relies on that
        // difference to give the table an alias under the written word, so that references such as
        // inserted.c still work.
        ref.schema = "temp";
        ref.table = pseudo;
        return ref;
    }
    // The two-character prefix has to be tested first, since a name that begins with ## also
    // begins with #. A global temporary table goes on through the normal schema lookup with tempdb
    // as its database, whatever database was written; a local one lives in the temp schema and
    // returns early.
    if (ref.table.rfind("##", 0) == 0) {
        db = "tempdb";
        ref.globalTemp = true;
    } else if (ref.table.rfind("#", 0) == 0) {
        ref.schema = "temp";
        if (mustExist && !m_r->TableExists(ref.schema, ref.table))
            Fail(208, "42S02", "Invalid object name '" + ref.written + "'.");
        return ref;
    }
    Wire::Diag err;
    if (!m_r->Schema(db, ref.schema, err)) {
        // The line is filled in here, from the token the parser has reached, before the resolver's
        // error is thrown on as a parse failure.
        err.line = Peek().line;
        throw ParseFail{err};
    }
    if (mustExist && !m_r->TableExists(ref.schema, ref.table))
        Fail(208, "42S02", "Invalid object name '" + ref.written + "'.");
    // Only tables found through a database schema are reported to the resolver. Pseudo tables and
    // local temporary tables have returned before this point.
    if (mustExist) m_r->Referenced(ref);
    return ref;
}

// Resolves the target of a statement that changes rows. The pseudo-table test has to come before
// Resolve, which would map inserted or deleted to its temp table and accept it like any other
// table.
TableRef Parser::WriteTarget(const std::vector<std::string>& parts) {
    if (std::string pseudo; m_r && parts.size() == 1 && m_r->PseudoTable(Lower(parts.back()), pseudo))
        Fail(286, "42000", "The logical tables INSERTED and DELETED cannot be updated.");
    return Resolve(parts, true);
}

std::string Parser::Literal(const Wire::Value& v) {
    switch (v.kind) {
    case Wire::ValueKind::Null: return "NULL";
    case Wire::ValueKind::Int: return std::to_string(v.i);
    case Wire::ValueKind::Real: {
        char buf[64];
        // Seventeen significant digits are enough for a double to come back unchanged when the
        // text is parsed again; 0.1 is written as 0.10000000000000001.
        snprintf(buf, sizeof buf, "%.17g", v.r);
        return buf;
    }
    case Wire::ValueKind::Text: return QuoteString(v.bytes);
    case Wire::ValueKind::Blob: {
        static const char* hex = "0123456789ABCDEF";
        std::string s = "X'";
        // The loop variable is unsigned, so a byte above 127 cannot become a negative index into
        // hex. Each byte gives two digits, high half first: 0x4F becomes 4F.
        for (unsigned char c : v.bytes) {
            s += hex[c >> 4];
            s += hex[c & 15];
        }
        return s + "'";
    }
    }
    return "NULL";
}


// Builds a whole query: one SelectCore, further ones joined by set operators, then ORDER BY and
// the row limit. TOP stands at the front of the source but LIMIT at the end of the result, so
// SelectCore hands the count back through limit and it is appended last: SELECT TOP 5 a FROM t
// ORDER BY a ends in LIMIT 5.
std::string Parser::Select(bool topLevel) {
    Depth guard(*this);
    std::string limit;
    std::string sql = SelectCore(topLevel, limit);
    while (Word("union") || Word("except") || Word("intersect")) {
        std::string op = Upper(Next().text);
        if (op == "UNION" && Accept("all")) op += " ALL";
        std::string dummy;
        if (Accept(TokKind::LParen)) {
            // Later branches are read with topLevel false, so their items do not add to m_items
            // and expressions in them get no forced alias. The parentheses around a branch are
            // consumed but not written.
            sql += " " + op + " " + SelectCore(false, dummy);
            Expect(TokKind::RParen);
        } else {
            sql += " " + op + " " + SelectCore(false, dummy);
        }
    }
    if (Accept("order")) {
        Expect("by");
        sql += " ORDER BY ";
        bool firstItem = true;
        do {
            if (!firstItem) sql += ", ";
            firstItem = false;
            const size_t itemStart = m_p;
            std::string e = Expr();
            sql += e;
            // The collation is added per sort item unless the item names its own or is a column
            // that takes none. It belongs to the expression, so it must be written before ASC or
            // DESC.
            if (ExplicitCollation(m_p).empty() && !UncollatedColumn(itemStart, m_p)) sql += " COLLATE standin_ci";
            if (Accept("asc")) sql += " ASC";
            else if (Accept("desc")) sql += " DESC";
        } while (Accept(TokKind::Comma));
    }
    if (Word("for") || Word("compute") || Word("option")) Fail(Peek());
    if (!limit.empty()) sql += " LIMIT " + limit;
    return sql;
}

// Translates one SELECT up to HAVING and leaves ORDER BY to Select. The items are translated
// before the FROM clause but put together with it afterwards, because a star may have to be
// rewritten once the tables are known. limit is set only when TOP is present.
std::string Parser::SelectCore(bool topLevel, std::string& limit, std::vector<TableRef>* tablesOut,
                               std::vector<std::string>* aliasesOut) {
    Expect("select");
    std::string sql = "SELECT ";
    if (Accept("distinct")) sql += "DISTINCT ";
    else Accept("all");
    if (Accept("top")) {
        bool paren = Accept(TokKind::LParen);
        // Only a plain row count such as TOP 10 or TOP (10) passes. A variable, an expression or a
        // number with a point, such as 1.5, is a syntax error, as are PERCENT and WITH after the
        // count.
        if (Peek().kind != TokKind::Number || Peek().text.find_first_not_of("0123456789") != std::string::npos)
            Fail(Peek());
        limit = Next().text;
        if (paren) Expect(TokKind::RParen);
        if (Word("percent") || Word("with")) Fail(Peek());
    }
    // TEXTPTR in an item needs the table of its column, which the FROM
    // list after the items names, and LEN, DATALENGTH, CONVERT and CAST
    // the type of their argument: the list is read ahead (and read again
    // in its place).
    const std::vector<TableRef> outerTables = m_fromTables;
    const std::vector<std::string> outerAliases = m_fromAliases;
    // Puts the enclosing query's tables back on every way out, including a ParseFail thrown from
    // deep inside. It holds references to the two copies above it, which are declared first and so
    // outlive it.
    struct RestoreFrom {
        Parser& p;
        const std::vector<TableRef>& tables;
        const std::vector<std::string>& aliases;
        ~RestoreFrom() {
            p.m_fromTables = tables;
            p.m_fromAliases = aliases;
        }
    } restoreFrom{*this, outerTables, outerAliases};
    m_fromTables.clear();
    m_fromAliases.clear();
    {
        bool needsFrom = false;
        // Zero can mean that no FROM was found, because the SELECT keyword always comes before it.
        // Only a FROM outside parentheses counts: in SELECT (SELECT a FROM t) FROM u the scan
        // stops at the second one. The functions that need the tables count at any depth.
        size_t from = 0;
        int depth = 0;
        for (size_t i = m_p; i < m_end && !from; ++i) {
            const Token& t = m_t[i];
            if (t.kind == TokKind::LParen) ++depth;
            else if (t.kind == TokKind::RParen) --depth;
            else if ((IsWord(t, "textptr") || IsWord(t, "len") || IsWord(t, "datalength") || IsWord(t, "convert") ||
                      IsWord(t, "cast")) &&
                     i + 1 < m_end && m_t[i + 1].kind == TokKind::LParen)
                needsFrom = true;
            else if (depth == 0 && IsWord(t, "from")) from = i;
        }
        if (needsFrom && from && m_r) {
            // Reading the list ahead moves the position and may count parameter markers. All three
            // are saved and put back, even after a failure, or the markers in the FROM clause
            // would be numbered twice.
            const size_t at = m_p, seen = m_paramsSeen;
            const std::vector<int> params = m_params;
            m_p = from + 1;
            try {
                FromList(m_fromTables, m_fromAliases);
            } catch (const ParseFail&) {
                // Reported where the list is read in its place.
            }
            m_p = at;
            m_paramsSeen = seen;
            m_params = params;
        }
    }
    std::vector<Star> stars;
    std::string items;
    SelectItems(topLevel, stars, items);
    if (Word("into")) Fail(Peek());
    std::vector<TableRef> tables;
    std::vector<std::string> aliases;
    std::string from;
    if (Accept("from")) {
        from = " FROM " + FromList(tables, aliases);
        // FromList leaves m_fromTables as it was at the last ON condition, if there was one.
        // Setting the full list here lets WHERE, GROUP BY and HAVING see every table entered.
        m_fromTables = tables;
        m_fromAliases = aliases;
    }
    // SELECT * leaves out hidden columns (a login's password hash), so a
    // star over a table that has any is spelled out.
    for (auto it = stars.rbegin(); it != stars.rend(); ++it) {
        // The stars are handled from last to first, because a replacement changes the length of
        // the text behind it while the recorded positions of earlier stars stay right.
        std::string expansion;
        bool hidden = false;
        for (size_t i = 0; i < tables.size(); ++i) {
            // A qualified star such as a.* takes in only the tables whose alias matches; a bare
            // star has an empty qualifier and takes them all. aliases[i] belongs to tables[i].
            if (!it->qualifier.empty() && !Eq(aliases[i], it->qualifier.c_str())) continue;
            if (!m_r) continue;
            std::vector<ColumnInfo> cols = TableColumns(tables[i].schema, tables[i].table);
            std::string q = QuoteIdent(aliases[i]);
            for (const ColumnInfo& c : cols) {
                if (c.hidden) {
                    hidden = true;
                    continue;
                }
                if (!expansion.empty()) expansion += ", ";
                expansion += q + "." + QuoteIdent(c.name);
            }
        }
        if (hidden) {
            // Text is replaced only when a hidden column was met, so an ordinary star stays a
            // star. If hidden columns are all there is, NULL keeps the select list from being
            // empty.
            items.replace(it->pos, it->length, expansion.empty() ? "NULL" : expansion);
        }
    }
    sql += items + from;
    if (Accept("where")) sql += " WHERE " + Expr();
    if (Accept("group")) {
        Expect("by");
        sql += " GROUP BY ";
        bool firstItem = true;
        do {
            if (!firstItem) sql += ", ";
            firstItem = false;
            sql += Expr();
        } while (Accept(TokKind::Comma));
    }
    if (Accept("having")) sql += " HAVING " + Expr();
    if (tablesOut) *tablesOut = tables;
    if (aliasesOut) *aliasesOut = aliases;
    return sql;
}

// Select items. Top-level items get an alias: the column's own name for a
// column, the given alias, or an empty name for an expression, which is how
// SQL Server names its result columns.
void Parser::SelectItems(bool topLevel, std::vector<Star>& stars, std::string& text) {
    bool firstItem = true;
    do {
        if (!firstItem) text += ", ";
        firstItem = false;
        // Statement compares this count with the size of m_assign. SELECT @a = 1, b gives two
        // items and one assignment, which it refuses with error 141.
        if (topLevel) ++m_items;
        // @name = expression: the item's value goes to the variable.
        if (topLevel && Peek().kind == TokKind::Variable && Peek(1).kind == TokKind::Op && Peek(1).text == "=" &&
            !AtEnd()) {
            const std::string name = Lower(Peek().text);
            // The result is not used: the call steps over the variable and fails if it is unknown.
            // The next step passes the equals sign, so that the tokens from there on are the value
            // alone.
            Primary();  // the variable must be declared
            ++m_p;
            m_assign.push_back(name);
            const size_t from = m_p;
            const std::string value = Expr();
            text += Assigned(name, value, CharacterOperand(from, m_p)) + " AS " + QuoteIdent("@" + name);
            continue;
        }
        if (Peek().kind == TokKind::Op && Peek().text == "*" && !AtEnd()) {
            ++m_p;
            // The position is taken before the text is appended, so it points at the star itself.
            // SelectCore later replaces exactly this stretch; for a qualified star the length
            // includes the quotes, so "t".* counts five characters.
            stars.push_back({text.size(), 1, ""});
            text += "*";
            continue;
        }
        if (IsName(Peek()) && Peek(1).kind == TokKind::Dot && Peek(2).kind == TokKind::Op && Peek(2).text == "*") {
            std::string q = Next().text;
            m_p += 2;
            std::string item = QuoteIdent(q) + ".*";
            stars.push_back({text.size(), item.size(), q});
            text += item;
            continue;
        }
        std::string alias;
        bool aliasFirst = false;
        // The alias may come before its expression: total = a + b is written as a + b AS "total".
        // An equals sign after the first name is therefore read as naming the item, not as a
        // comparison.
        if ((IsName(Peek()) || Peek().kind == TokKind::String) && Peek(1).kind == TokKind::Op &&
            Peek(1).text == "=" && !(Peek().kind == TokKind::Ident && IsReserved(Peek()))) {
            alias = Next().text;
            ++m_p;
            aliasFirst = true;
        }
        size_t exprStart = m_p;
        std::string e = Expr();
        // A lone column reference (a.b or b) keeps its own name.
        std::string columnName;
        bool plainColumn = true;
        // A column reference has names at even offsets and dots at odd ones. For dbo.t.c that is
        // five tokens, and the last name seen, c, becomes the column name. The odd-count test
        // below rules out an expression that ends in a dot or has no tokens.
        for (size_t q = exprStart; q < m_p; ++q) {
            bool even = (q - exprStart) % 2 == 0;
            if (even ? !IsName(m_t[q]) : m_t[q].kind != TokKind::Dot) plainColumn = false;
            if (even) columnName = m_t[q].text;
        }
        plainColumn = plainColumn && (m_p - exprStart) % 2 == 1 &&
                      !(m_t[exprStart].kind == TokKind::Ident && IsReserved(m_t[exprStart]));
        if (!aliasFirst) {
            if (Accept("as")) {
                if (!IsName(Peek()) && Peek().kind != TokKind::String) Fail(Peek());
                alias = Next().text;
            } else if (!AtEnd() && ((IsName(Peek()) && !(Peek().kind == TokKind::Ident && IsReserved(Peek()))) ||
                                    Peek().kind == TokKind::String)) {
                alias = Next().text;
            } else if (plainColumn) {
                alias = columnName;
            }
        }
        text += e;
        // Below the top level an expression without an alias gets no AS at all, while a lone
        // column still gets its own name.
        if (topLevel || !alias.empty()) text += " AS " + QuoteIdent(alias);
    } while (Accept(TokKind::Comma));
}

// Consumes one optional group of hints and writes nothing. TableSource calls it before and after
// the alias, since both t (nolock) a and t a (nolock) occur. A parenthesis that opens with no
// known hint is an error.
void Parser::Hints() {
    // (nolock), (NOLOCK), with (nolock), (index=...): locking hints do not
    // change what a SELECT returns here, so they are accepted and dropped.
    bool with = false;
    if (Word("with") && Peek(1).kind == TokKind::LParen) {
        ++m_p;
        with = true;
    }
    if (Peek().kind != TokKind::LParen) {
        if (with) Fail(Peek());
        return;
    }
    size_t save = m_p;
    ++m_p;
    bool any = false;
    while (!AtEnd()) {
        if (IsLockHint(Peek())) {
            ++m_p;
            any = true;
        } else if (Word("index")) {
            ++m_p;
            if (AcceptOp("=")) {
                Next();
            } else {
                Expect(TokKind::LParen);
                while (!AtEnd() && Peek().kind != TokKind::RParen) Next();
                Expect(TokKind::RParen);
            }
            any = true;
        } else {
            break;
        }
        if (!Accept(TokKind::Comma)) break;
    }
    if (!any) {
        // Going back to the parenthesis makes Peek(1) the first token inside it, which is the one
        // the error names.
        m_p = save;
        Fail(Peek(1));
    }
    Expect(TokKind::RParen);
}

// Reads one entry of a FROM list: a derived table, a system function or a named table. Only a
// named table is entered in tables and aliases, always in both, so that the two lists keep
// matching indexes.
std::string Parser::TableSource(std::vector<TableRef>& tables, std::vector<std::string>& aliases) {
    std::string sql;
    if (Peek().kind == TokKind::LParen && IsWord(Peek(1), "select")) {
        ++m_p;
        sql = "(" + Select(false) + ")";
        Expect(TokKind::RParen);
        Accept("as");
        std::string alias = Name();
        sql += " AS " + QuoteIdent(alias);
        return sql;
    }
    if (Peek().kind == TokKind::Op && Peek().text == "::") return SystemFunctionSource();
    std::vector<std::string> parts = ObjectName();
    TableRef ref = Resolve(parts, true);
    sql = TableSql(ref);
    Hints();
    std::string alias;
    // An unquoted reserved word or lock hint after the table is not taken as its alias, so it
    // stays in place for the code that reads on.
    if (Accept("as")) alias = Name();
    else if (IsName(Peek()) && !(Peek().kind == TokKind::Ident && (IsReserved(Peek()) || IsLockHint(Peek()))))
        alias = Next().text;
    Hints();
    // inserted and deleted keep their names as the statement wrote them.
    if (alias.empty() && ref.schema == "temp" && parts.size() == 1 && !Eq(ref.table, parts.back().c_str()))
        alias = parts.back();
    if (!alias.empty()) sql += " AS " + QuoteIdent(alias);
    tables.push_back(ref);
    aliases.push_back(alias.empty() ? ref.table : alias);
    return sql;
}

std::string Parser::SystemFunctionSource() {
    // ::fn_trace_getinfo(id | DEFAULT | 0): the rows of the session's copy
    // of the instance's trace properties (Session::RefreshTraceInfo); 0 and
    // DEFAULT give every trace's.
    const Token& at = Next();
    if (!IsWord(Peek(), "fn_trace_getinfo")) Fail(Peek().kind == TokKind::End ? at : Peek());
    ++m_p;
    Expect(TokKind::LParen);
    // DEFAULT leaves NULL here, which coalesce turns into 0. The filter 0 IN (0, traceid) holds
    // for every row, while an id of 2 keeps only the rows whose traceid is 2.
    std::string id = "NULL";
    if (!Accept("default")) id = Expr();
    Expect(TokKind::RParen);
    std::string alias = "fn_trace_getinfo";
    if (Accept("as")) alias = Name();
    else if (IsName(Peek()) && !(Peek().kind == TokKind::Ident && (IsReserved(Peek()) || IsLockHint(Peek()))))
        alias = Next().text;
    return "(SELECT traceid, property, value FROM temp.\"standin$traceinfo\" WHERE coalesce(" + id +
           ", 0) IN (0, traceid)) AS " + QuoteIdent(alias);
}

// Reads table sources joined by commas or join words until neither follows. Both lists grow from
// left to right, so each ON condition is translated against the tables to its left and the one
// just joined.
std::string Parser::FromList(std::vector<TableRef>& tables, std::vector<std::string>& aliases) {
    std::string sql = TableSource(tables, aliases);
    for (;;) {
        if (Accept(TokKind::Comma)) {
            sql += ", " + TableSource(tables, aliases);
            continue;
        }
        std::string join;
        if (Accept("join")) join = "JOIN";
        else if (Accept("inner")) { Expect("join"); join = "INNER JOIN"; }
        else if (Word("left") || Word("right") || Word("full")) {
            // OUTER is optional in the source but always written, so LEFT JOIN and LEFT OUTER JOIN
            // give the same text.
            join = Upper(Next().text);
            Accept("outer");
            Expect("join");
            join += " OUTER JOIN";
        } else if (Accept("cross")) { Expect("join"); join = "CROSS JOIN"; }
        if (join.empty()) break;
        sql += " " + join + " " + TableSource(tables, aliases);
        if (join != "CROSS JOIN") {
            Expect("on");
            // The join condition sees the tables joined so far.
            m_fromTables = tables;
            m_fromAliases = aliases;
            sql += " ON " + Expr();
        }
    }
    return sql;
}

}  // namespace Translation
}  // namespace Engine
}  // namespace SqlStandin
