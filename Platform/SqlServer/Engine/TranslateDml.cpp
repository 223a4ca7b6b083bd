// DML: INSERT, UPDATE, DELETE, TRUNCATE TABLE, DECLARE CURSOR, the
// variables of DECLARE and the text forms (READTEXT, WRITETEXT, UPDATETEXT).
#include "TranslatorParser.h"

namespace SqlStandin {
namespace Engine {
namespace Translation {

// Reads the comma-separated list that follows DECLARE. out.names and out.columns grow together,
// one entry per variable, so the same index in both describes the same variable. TypeName leaves
// the parser just past the type, where either a comma starts the next variable or the list ends.
void Parser::DeclareVariables(Translated& out) {
    out.kind = StmtKind::Declare;
    out.family = "declare";
    do {
        if (Peek().kind != TokKind::Variable || AtEnd()) Fail(Peek());
        const std::string written = Next().text;
        // Names are kept in lower case, so @Id and @ID are one variable; Primary and TextValue
        // lower a name the same way before they look it up. The spelling in the statement survives
        // in written, for the error text.
        const std::string name = Lower(written);
        Accept("as");
        if (Word("cursor") || Word("table")) Fail(Peek());
        ColumnDef c;
        bool hasLength = false;
        TypeName(c.typeName, c.size, c.scale, hasLength);
        // This test needs the name TypeName has already put in lower case and reduced from its
        // synonyms.
        if (c.typeName == "text" || c.typeName == "ntext" || c.typeName == "image")
            Fail(2739, "42000", "The text, ntext, and image data types are invalid for local variables.");
        // A name may clash with one earlier in this statement or with one the batch declared
        // before, and m_declared may be null. DECLARE @a int, @A int fails on its second name,
        // since out.names already holds "a" by then.
        bool again = std::find(out.names.begin(), out.names.end(), name) != out.names.end() ||
                     (m_declared && std::find(m_declared->begin(), m_declared->end(), name) != m_declared->end());
        if (again)
            Fail(134, "42000", "The variable name '@" + written +
                                   "' has already been declared. Variable names must be unique within a query batch "
                                   "or stored procedure.");
        c.name = name;
        out.names.push_back(name);
        out.columns.push_back(c);
    } while (Accept(TokKind::Comma));
}

// Reads one operand of a text statement as a value rather than as SQL: a variable, a string, a
// binary constant, a whole number or, where allowNull permits it, NULL. Expressions are not taken,
// so whatever follows the operand is left for the caller.
TextOperand Parser::TextValue(bool allowNull) {
    TextOperand v;
    if (AtEnd()) Fail(Peek());
    const Token& t = Peek();
    bool negative = false;
    // A minus sign is folded into the number after it: for -5 the parser steps over the sign, u
    // becomes the token 5 and the value ends up as -5. A minus before anything else stays in place
    // and fails in the default case.
    if (t.kind == TokKind::Op && t.text == "-" && Peek(1).kind == TokKind::Number) {
        ++m_p;
        negative = true;
    }
    const Token& u = Peek();
    switch (u.kind) {
    case TokKind::Variable:
        if (negative) Fail(u);
        // Primary is called for its check and for moving past the token; the SQL text it returns
        // is dropped. The operand keeps the variable's name, not its present value.
        Primary();  // the variable must be declared
        v.variable = Lower(u.text);
        return v;
    case TokKind::String:
    case TokKind::NString:
        if (negative) Fail(u);
        ++m_p;
        v.value.kind = Wire::ValueKind::Text;
        v.value.bytes = u.text;
        v.national = u.kind == TokKind::NString;
        return v;
    case TokKind::Hex: {
        if (negative) Fail(u);
        ++m_p;
        // An odd number of digits gets a leading zero, so that the digits pair up from the right:
        // 0xABC becomes 0ABC, which gives the bytes 0A and BC.
        std::string digits = u.text.size() % 2 ? "0" + u.text : u.text;
        v.value.kind = Wire::ValueKind::Blob;
        for (size_t i = 0; i < digits.size(); i += 2)
            v.value.bytes += static_cast<char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
        return v;
    }
    case TokKind::Number:
        // Whole numbers alone are accepted: a decimal point or an exponent is a character outside
        // 0-9 and fails here.
        if (u.text.find_first_not_of("0123456789") != std::string::npos) Fail(u);
        ++m_p;
        v.value.kind = Wire::ValueKind::Int;
        v.value.i = std::strtoll(u.text.c_str(), nullptr, 10) * (negative ? -1 : 1);
        return v;
    default:
        if (!negative && allowNull && IsWord(u, "null")) {
            // NULL is returned as the operand in its initial state, with neither a variable name
            // nor a value filled in.
            ++m_p;
            return v;
        }
        Fail(u);
    }
}

// Reads the table.column and the text pointer with which a text statement begins. The function
// argument is the name that goes into the error for a column of the wrong type.
void Parser::TextTarget(Translated& out, const char* function) {
    std::vector<std::string> parts = ObjectName();
    // The last part is the column and the parts before it name the table, so at least two are
    // needed: dbo.notes.body gives the column body and leaves dbo.notes for Resolve.
    if (parts.size() < 2) Fail(Peek());
    out.textColumn = parts.back();
    parts.pop_back();
    out.target = Resolve(parts, true);
    // Without m_r there is no catalog to ask, so the column stays as written and textType and
    // textKey are not set.
    if (m_r) {
        ColumnInfo col;
        bool found = false;
        for (const ColumnInfo& c : TableColumns(out.target.schema, out.target.table))
            if (Eq(c.name, out.textColumn.c_str())) {
                col = c;
                found = true;
            }
        if (!found) Fail(207, "42S22", "Invalid column name '" + out.textColumn + "'.");
        if (col.typeName != "text" && col.typeName != "ntext" && col.typeName != "image")
            Fail(8116, "42000", "Argument data type " + col.typeName + " is invalid for argument 1 of " +
                                    std::string(function) + " function.");
        // From here on the column has the spelling of the table's definition. The key is computed
        // from that spelling, as the textptr and textvalid branches of Function do, so that one
        // column gives one key however a statement writes it.
        out.textColumn = col.name;
        out.textType = col.typeName;
        out.textKey = TextPointerKey(out.target.schema, out.target.table, col.name);
    }
    out.textPointer = TextValue(true);
}


// Builds an INSERT for its three sources: DEFAULT VALUES, VALUES rows or a SELECT. The column list
// is settled first, because both VALUES and SELECT match their values to cols by position.
void Parser::Insert(Translated& out) {
    out.kind = StmtKind::Insert;
    out.family = "insert";
    Accept("into");
    std::vector<std::string> parts = ObjectName();
    out.target = WriteTarget(parts);
    std::vector<std::string> cols;
    bool listed = false;
    // A parenthesis right after the table opens a column list unless SELECT follows it; then it
    // encloses the row source and is left for the SELECT branch below.
    if (Peek().kind == TokKind::LParen && !IsWord(Peek(1), "select")) {
        ++m_p;
        listed = true;
        do cols.push_back(Name());
        while (Accept(TokKind::Comma));
        Expect(TokKind::RParen);
    }
    std::vector<ColumnInfo> tableCols;
    if (m_r) tableCols = TableColumns(out.target.schema, out.target.table);
    if (listed) {
        for (const std::string& c : cols)
            for (const ColumnInfo& tc : tableCols)
                if (tc.identity && Eq(tc.name, c.c_str())) out.namesIdentity = true;
    } else if (m_r) {
        // With no list in the statement, the columns that take values are spelled out: identity
        // and hidden columns are left out, so the values line up with the remaining ones in table
        // order.
        for (const ColumnInfo& tc : tableCols)
            if (!tc.identity && !tc.hidden) cols.push_back(tc.name);
    }
    std::string sql = "INSERT INTO " + TableSql(out.target);
    // Returns before the column list is added, since SQLite's DEFAULT VALUES form takes none.
    if (Accept("default")) {
        Expect("values");
        out.sql = sql + " DEFAULT VALUES";
        return;
    }
    if (!cols.empty()) {
        sql += " (";
        for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + QuoteIdent(cols[i]);
        sql += ")";
    }
    if (Accept("values")) {
        sql += " VALUES ";
        bool firstRow = true;
        do {
            Expect(TokKind::LParen);
            std::vector<std::string> values;
            std::vector<bool> texts;  // whether each value is character text (CharacterOperand)
            do {
                // The value's range of tokens is remembered because CharacterOperand judges the
                // tokens, not the SQL text Expr returns. texts gets one entry per value, DEFAULT
                // included, to stay in step with values.
                const size_t from = m_p;
                if (Accept("default")) values.push_back("NULL");
                else values.push_back(Expr());
                texts.push_back(CharacterOperand(from, m_p));
            } while (Accept(TokKind::Comma));
            Expect(TokKind::RParen);
            bool hasIdentity = false;
            for (const ColumnInfo& tc : tableCols) hasIdentity = hasIdentity || tc.identity;
            // Exactly one value too many, in a table with an identity column, is taken as an
            // attempt to fill that column. For a table (id identity, a, b), cols holds 2 names, so
            // VALUES (1, 2, 3) has 2 + 1 values and gets error 8101. This has to come before the
            // general count check, which would report 213 instead.
            if (m_r && !listed && hasIdentity && values.size() == cols.size() + 1)
                Fail(8101, "23000", "An explicit value for the identity column in table '" + out.target.table +
                                        "' can only be specified when a column list is used and IDENTITY_INSERT is ON.");
            // The loop stops at the shorter of the two lists, as their lengths have not been
            // compared yet. A value whose text starts with '?' passes, because its content is not
            // known while the statement is translated.
            for (size_t i = 0; i < values.size() && i < cols.size(); ++i)
                for (const ColumnInfo& tc : tableCols)
                    if (tc.typeName == "timestamp" && Eq(tc.name, cols[i].c_str()) && values[i] != "NULL" &&
                        values[i][0] != '?')
                        Fail(273, "23000", "Cannot insert a non-null value into a timestamp column. Use INSERT with a "
                                           "column list or with a default of NULL for the timestamp column.");
            if (m_r && values.size() != cols.size())
                Fail(213, "21S01",
                     "Insert Error: Column name or number of supplied values does not match table definition.");
            if (!firstRow) sql += ", ";
            firstRow = false;
            sql += "(";
            for (size_t i = 0; i < values.size(); ++i) {
                // Each value as its column stores it (Stored): a datetime
                // as SQL Server's canonical text, whatever form of date the
                // statement gave, a char value padded to its length.
                const ColumnInfo* column = nullptr;
                for (const ColumnInfo& tc : tableCols)
                    if (i < cols.size() && Eq(tc.name, cols[i].c_str())) column = &tc;
                sql += (i ? ", " : "") + (column ? Stored(*column, values[i], texts[i]) : values[i]);
            }
            sql += ")";
        } while (Accept(TokKind::Comma));
        out.sql = sql;
        return;
    }
    if (Word("select") || (Peek().kind == TokKind::LParen && IsWord(Peek(1), "select"))) {
        bool paren = Accept(TokKind::LParen);
        const std::string select = Select(false);
        if (paren) Expect(TokKind::RParen);
        // Each value as its column stores it (Stored), as in VALUES: the
        // select's rows are named by position and each column of them
        // fitted to its column of the table.
        std::string fitted;
        // Becomes true as soon as Stored changes the text for one column. If it changes none, the
        // select is used directly and the WITH wrapper is not needed.
        bool fits = false;
        for (size_t i = 0; i < cols.size(); ++i) {
            const std::string value = QuoteIdent("c" + std::to_string(i + 1));
            std::string stored = value;
            for (const ColumnInfo& tc : tableCols)
                if (Eq(tc.name, cols[i].c_str())) stored = Stored(tc, value);
            fits = fits || stored != value;
            fitted += (i ? ", " : "") + stored;
        }
        // For INSERT INTO t (a, d) SELECT x, y FROM s, where d needs fitting, the rows are named
        // c1 and c2 and the text becomes WITH rows (c1, c2) AS (SELECT x, y FROM s) SELECT c1,
        // fitted c2 FROM rows. Naming by position works whatever the select calls its columns, or
        // if it repeats a name.
        if (fits) {
            std::string names;
            for (size_t i = 0; i < cols.size(); ++i) names += (i ? ", " : "") + QuoteIdent("c" + std::to_string(i + 1));
            const std::string rows = QuoteIdent("standin$rows");
            const std::string from = " WITH " + rows + " (" + names + ") AS (" + select + ") SELECT " + fitted +
                                     " FROM " + rows;
            out.sql = sql + from;
            out.limitedSql = sql + from + " LIMIT " + kRowCountParam;
            return;
        }
        out.sql = sql + " " + select;
        // The select is wrapped before LIMIT is added, because a select that already ends in a
        // LIMIT of its own cannot take a second one in SQLite.
        out.limitedSql = sql + " SELECT * FROM (" + select + ") LIMIT " + kRowCountParam;
        return;
    }
    Fail(Peek());
}

// Writes the head of the UPDATE with its SET list, then leaves the WHERE clause and the
// row-limited form to WriteWhere, as Delete does.
void Parser::Update(Translated& out) {
    out.kind = StmtKind::Update;
    out.family = "update";
    std::vector<std::string> parts = ObjectName();
    out.target = WriteTarget(parts);
    Hints();
    Expect("set");
    std::vector<ColumnInfo> tableCols;
    if (m_r) tableCols = TableColumns(out.target.schema, out.target.table);
    std::string sql = "UPDATE " + TableSql(out.target) + " SET ";
    // The SET values name the table's columns, as its WHERE clause does
    // (a character column's text set into a datetime column is read as
    // text).
    m_fromTables = {out.target};
    m_fromAliases = {out.target.table};
    bool firstItem = true;
    do {
        // A qualified name such as t.col is accepted, but its last part alone is written, since
        // SQLite takes a bare column name on the left of SET.
        std::vector<std::string> col;
        do col.push_back(Name());
        while (Accept(TokKind::Dot));
        if (!AcceptOp("=")) Fail(Peek());
        if (!firstItem) sql += ", ";
        firstItem = false;
        const ColumnInfo* column = nullptr;
        for (const ColumnInfo& tc : tableCols)
            if (Eq(tc.name, col.back().c_str())) column = &tc;
        // Expr has to run in its own statement before CharacterOperand is called, because the
        // operand's range ends where Expr leaves m_p.
        const size_t from = m_p;
        std::string value = Expr();
        sql += QuoteIdent(col.back()) + " = " + (column ? Stored(*column, value, CharacterOperand(from, m_p)) : value);
        out.names.push_back(Lower(col.back()));
    } while (Accept(TokKind::Comma));
    if (Word("from")) Fail(Peek());
    // Set again so that the WHERE clause starts from the target table alone, whatever reading the
    // SET expressions did to these lists.
    m_fromTables = {out.target};
    m_fromAliases = {out.target.table};
    WriteWhere(out, sql);
}

// Recognises CURRENT OF [GLOBAL] name after WHERE. Both words must be there before anything is
// consumed, so on false the parser has not moved and WriteWhere can read the same tokens as an
// ordinary condition.
bool Parser::CurrentOf(Translated& out) {
    if (!Word("current") || !IsWord(Peek(1), "of")) return false;
    m_p += 2;
    Accept("global");
    out.cursorName = Name();
    return true;
}

void Parser::Delete(Translated& out) {
    out.kind = StmtKind::Delete;
    out.family = "delete";
    Accept("from");
    std::vector<std::string> parts = ObjectName();
    out.target = WriteTarget(parts);
    Hints();
    std::string sql = "DELETE FROM " + TableSql(out.target);
    // The optional FROM before the table was taken above; one found here would start a second FROM
    // clause that joins other tables, and that form is refused.
    if (Word("from")) Fail(Peek());
    m_fromTables = {out.target};
    m_fromAliases = {out.target.table};
    WriteWhere(out, sql);
}

// Produces no SQL text, just the kind and the resolved target. A table that is not there is
// reported here, with the error that belongs to TRUNCATE.
void Parser::Truncate(Translated& out) {
    out.kind = StmtKind::Truncate;
    out.family = "truncate";
    Expect("table");
    std::vector<std::string> parts = ObjectName();
    out.target = Resolve(parts, false);
    if (m_r && !m_r->TableExists(out.target.schema, out.target.table)) {
        // The database is the third part from the end when the name has one that is not empty:
        // pubs..authors gives pubs, while dbo.authors and .dbo.authors give the current database.
        std::string db = parts.size() >= 3 && !parts[parts.size() - 3].empty() ? parts[parts.size() - 3]
                                                                               : m_r->CurrentDatabaseName();
        Fail(4701, "42000", "Cannot truncate table '" + out.target.written +
                                "', because this table does not exist in database '" + db + "'.");
    }
}

// DECLARE name CURSOR [LOCAL | GLOBAL] [FORWARD_ONLY | SCROLL] [DYNAMIC]
// [READ_ONLY | SCROLL_LOCKS | OPTIMISTIC] FOR select [FOR UPDATE [OF
// columns] | FOR READ ONLY]. The cursor is dynamic: each FETCH NEXT reads
// the first row after the current one in the table's row order as the
// table holds it then, so it sees the changes made since it opened. Its
// select reads one table.
void Parser::DeclareCursor(Translated& out) {
    out.kind = StmtKind::DeclareCursor;
    out.family = "cursor";
    out.cursorName = Name();
    Expect("cursor");
    bool readOnly = false;
    // Options may come in any order and may be repeated. SCROLL_LOCKS and READ_ONLY leave a mark
    // in out.options; the others are read and change nothing, as the cursor is dynamic whatever
    // they say.
    for (;;) {
        if (Accept("scroll_locks")) {
            out.options.push_back("SCROLL_LOCKS");
            continue;
        }
        if (Accept("local") || Accept("global") || Accept("forward_only") || Accept("scroll") ||
            Accept("dynamic") || Accept("optimistic") || Accept("type_warning"))
            continue;
        if (Accept("read_only")) {
            readOnly = true;
            continue;
        }
        break;
    }
    Expect("for");
    // DISTINCT and TOP are refused because the row id is later put straight after the word SELECT,
    // where these words would have to stand, and because a fetched row must stand for one row of
    // the table.
    if (!Word("select") || IsWord(Peek(1), "distinct") || IsWord(Peek(1), "top")) Fail(Peek(1));
    const Token& head = Peek();
    std::string limit;
    std::vector<TableRef> tables;
    std::vector<std::string> aliases;
    std::string select = SelectCore(true, limit, &tables, &aliases);
    // The position of a row is the row id of a single table, so a select that reads several
    // tables, or none, has no position to continue from.
    if (tables.size() != 1) Fail(head);
    if (Accept("for")) {
        if (Accept("update")) {
            if (Accept("of")) {
                // The columns of FOR UPDATE OF are checked to be names and then forgotten; they do
                // not restrict later updates.
                do Name();
                while (Accept(TokKind::Comma));
            }
        } else {
            Expect("read");
            Expect("only");
            readOnly = true;
        }
    }
    // Added after both places that can set the flag, so the option appears once even if READ_ONLY
    // and FOR READ ONLY are both written.
    if (readOnly) out.options.push_back("READ_ONLY");
    out.target = tables[0];
    // SelectCore's text starts "SELECT "; the row id goes first.
    std::string rowId = QuoteIdent(kCursorRowIdColumn);
    // substr(7) drops "SELECT ", which is 7 characters long. SELECT name FROM t becomes SELECT *
    // FROM (SELECT t.rowid AS id, name FROM t) WHERE id > after ORDER BY id LIMIT 1. The row id is
    // therefore the first column of the result, ahead of the columns the statement selected, and
    // is what the next fetch continues after.
    out.sql = "SELECT * FROM (SELECT " + QuoteIdent(aliases[0]) + "." + RowIdOf(tables[0]) + " AS " + rowId + ", " + select.substr(7) +
              ") WHERE " + rowId + " > " + kCursorAfterParam + " ORDER BY " + rowId + " LIMIT 1";
}

}  // namespace Translation
}  // namespace Engine
}  // namespace SqlStandin
