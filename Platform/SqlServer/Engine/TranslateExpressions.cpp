// Expressions: predicates, operators, operand types, ODBC escapes,
// CAST and CONVERT, and the built-in functions.
#include "TranslatorParser.h"

#include "Cp1252.h"

namespace SqlStandin {
namespace Engine {
namespace Translation {

// Entry point for a whole expression. The precedence comes from the order of the calls: OR is read
// here, AND in AndExpr, NOT in NotExpr, and comparisons and arithmetic below them. The result has
// no parentheses of its own around OR and AND, so a caller that puts it next to an operator has to
// add them, as Primary does.
std::string Parser::Expr() {
    Depth guard(*this);
    std::string e = AndExpr();
    while (Accept("or")) {
        e += " OR ";
        e += AndExpr();
        // The length is checked on each turn, so a very long chain of ORs is stopped while it
        // grows and not after it is built.
        Bound(e.size());
    }
    return e;
}

std::string Parser::AndExpr() {
    std::string e = NotExpr();
    while (Accept("and")) {
        e += " AND ";
        e += NotExpr();
        Bound(e.size());
    }
    return e;
}

std::string Parser::NotExpr() {
    // NOT NOT NOT ... recurses here without passing through Expr, so this level needs a depth
    // guard of its own.
    Depth guard(*this);
    if (Accept("not")) return "NOT (" + NotExpr() + ")";
    return Predicate();
}

// Gives the type of the column named by the tokens from..to (to excluded), or "" when they are
// anything but one column that can be found without doubt. Callers use the empty result to mean
// "not a column", so literals, calls and arithmetic all end up there.
std::string Parser::OperandColumnType(size_t from, size_t to) {
    // Names joined by dots always make an odd number of tokens: c is 1, t.c is 3, dbo.t.c is 5. An
    // even count cannot be a column.
    if (!m_r || to <= from || (to - from) % 2 == 0) return "";
    std::vector<std::string> parts;
    for (size_t q = from; q < to; ++q) {
        const bool even = (q - from) % 2 == 0;
        if (even ? !IsName(m_t[q]) : m_t[q].kind != TokKind::Dot) return "";
        if (even) parts.push_back(m_t[q].text);
    }
    // An unquoted reserved word such as NULL looks like a name but is none. When it is quoted it
    // counts as a column, which is why the token's kind is tested too.
    if (parts.size() > 4 || (m_t[from].kind == TokKind::Ident && IsReserved(m_t[from]))) return "";
    const std::string& name = parts.back();
    // The part before the column is compared with the aliases; owner and database parts further
    // left play no role.
    const std::string qualifier = parts.size() >= 2 ? parts[parts.size() - 2] : "";
    std::string type;
    int matches = 0;
    for (size_t i = 0; i < m_fromTables.size() && i < m_fromAliases.size(); ++i) {
        if (!qualifier.empty() && !Eq(m_fromAliases[i], qualifier.c_str())) continue;
        for (const ColumnInfo& c : TableColumns(m_fromTables[i].schema, m_fromTables[i].table)) {
            if (!Eq(c.name, name.c_str())) continue;
            type = c.typeName;
            ++matches;
        }
    }
    // A name that two tables of the FROM clause share has no certain type, so it yields "" rather
    // than the type of the last match.
    return matches == 1 ? type : "";
}

// Wider than OperandColumnType: it also types literals, variables, CURRENT_TIMESTAMP, calls to
// getdate, convert and cast, and expressions that contain national text. Cast uses the result to
// choose a conversion, and LEN and DATALENGTH to choose how to count.
std::string Parser::OperandType(size_t from, size_t to) {
    if (!m_r || to <= from) return "";
    std::string type = OperandColumnType(from, to);
    if (!type.empty()) return type;
    const Token& t = m_t[from];
    if (to - from == 1) {
        if (t.kind == TokKind::String) return "varchar";
        if (t.kind == TokKind::NString) return "nvarchar";
        if (t.kind == TokKind::Hex) return "varbinary";
        if (t.kind == TokKind::Variable) return m_r->VariableType(Lower(t.text));
        if (t.kind == TokKind::Ident && IsWord(t, "current_timestamp")) return "datetime";
    }
    // A call that spans the whole operand: f( ... ).
    size_t close = 0;
    if (t.kind == TokKind::Ident && to - from >= 3 && m_t[from + 1].kind == TokKind::LParen) {
        int depth = 0;
        // Finds the parenthesis that closes the call. In getdate() + 1 it lies before the last
        // token, so the operand is not taken for the call alone.
        for (size_t q = from + 1; q < to && !close; ++q) {
            if (m_t[q].kind == TokKind::LParen) ++depth;
            else if (m_t[q].kind == TokKind::RParen && --depth == 0) close = q;
        }
    }
    if (close == to - 1) {
        if (IsWord(t, "getdate")) return "datetime";
        if (IsWord(t, "convert") && IsName(m_t[from + 2])) return Lower(m_t[from + 2].text);
        if (IsWord(t, "cast")) {
            // The AS that counts is the one at depth 0. In cast(cast(x as int) as datetime) the
            // inner AS lies at depth 1 and is passed over, and the type found is datetime.
            int depth = 0;
            for (size_t q = from + 2; q + 1 < close; ++q) {
                if (m_t[q].kind == TokKind::LParen) ++depth;
                else if (m_t[q].kind == TokKind::RParen) --depth;
                else if (depth == 0 && IsWord(m_t[q], "as") && IsName(m_t[q + 1])) return Lower(m_t[q + 1].text);
            }
        }
    }
    // Last resort for a compound operand: one national part makes the whole national, as in a +
    // N'x'. Tokens after a dot are skipped, because the name in front of the dot has already been
    // looked up together with them as a range of three tokens.
    for (size_t q = from; q < to; ++q) {
        std::string operand;
        if (m_t[q].kind == TokKind::NString) return "nvarchar";
        if (m_t[q].kind == TokKind::Variable) operand = m_r->VariableType(Lower(m_t[q].text));
        else if (IsName(m_t[q]) && (q == from || m_t[q - 1].kind != TokKind::Dot))
            operand = q + 2 < to && m_t[q + 1].kind == TokKind::Dot ? OperandColumnType(q, q + 3)
                                                                      : OperandColumnType(q, q + 1);
        if (TypeBytes(operand) == -2) return "nvarchar";
    }
    return "";
}

// Reads one condition, or just a value when no predicate operator follows. The token ranges of
// both sides are kept along with their SQL text, because date conversion, exact numbers and
// collation are all decided from the tokens.
std::string Parser::Predicate() {
    if (Accept("exists")) {
        Expect(TokKind::LParen);
        std::string s = "EXISTS (" + Select(false) + ")";
        Expect(TokKind::RParen);
        return s;
    }
    const size_t leftStart = m_p;
    std::string left = AddExpr();
    const std::string leftCollation = ExplicitCollation(m_p);
    // A datetime or smalldatetime column compared with a value of another
    // type (a string, a parameter): the value is converted to the column's
    // type, so '2024-01-02 10:30' equals the stored 10:30:00.000.
    const std::string leftDate = OperandDateConversion(leftStart, m_p);
    const size_t leftEnd = m_p;
    if (Peek().kind == TokKind::Op && !AtEnd()) {
        std::string op = Peek().text;
        std::string sqlOp;
        // The T-SQL spellings become standard ones: !< means "not less than" and so turns into >=,
        // and !> turns into <=. An operator outside this list leaves sqlOp empty and is not
        // consumed.
        if (op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=") sqlOp = op;
        else if (op == "!=") sqlOp = "<>";
        else if (op == "!<") sqlOp = ">=";
        else if (op == "!>") sqlOp = "<=";
        if (!sqlOp.empty()) {
            ++m_p;
            const size_t rightStart = m_p;
            std::string right = AddExpr();
            const std::string rightDate = OperandDateConversion(rightStart, m_p);
            // Conversion happens when exactly one side is a date column. Two date columns are
            // compared as stored, and with none on either side both texts stay as they are.
            if (!leftDate.empty() && rightDate.empty())
                right = Converted(leftDate, right, CharacterOperand(rightStart, m_p));
            else if (leftDate.empty() && !rightDate.empty())
                left = Converted(rightDate, left, CharacterOperand(leftStart, leftEnd));
            // A decimal or money column compared with a number: the number
            // as the column holds it.
            const std::string leftType = OperandColumnType(leftStart, leftEnd);
            const std::string rightType = OperandColumnType(rightStart, m_p);
            // The number is adjusted when the other side is the column. When both sides are
            // columns, neither is touched.
            if (rightType.empty()) right = ExactComparand(leftType, right, rightStart, m_p);
            else if (leftType.empty()) left = ExactComparand(rightType, left, leftStart, leftEnd);
            // Comparisons follow the server's default collation (case and
            // trailing blanks do not count) unless a side names its own;
            // two sides naming different ones conflict.
            std::string rightCollation = ExplicitCollation(m_p);
            if (!leftCollation.empty() && !rightCollation.empty() && leftCollation != rightCollation)
                Fail(468, "42000", "Cannot resolve collation conflict for " + op + " operation.");
            // With a collation written in the statement, or a column for which UncollatedColumn
            // holds, the default collation must not be added, as it would override the one that
            // applies.
            if (!leftCollation.empty() || !rightCollation.empty() || UncollatedColumn(leftStart, leftEnd) ||
                UncollatedColumn(rightStart, m_p))
                return "(" + left + " " + sqlOp + " " + right + ")";
            // In SQLite a COLLATE after one operand governs the whole comparison, and it binds
            // tighter than arithmetic. This works because Chain puts parentheses around an operand
            // that has operators.
            return "(" + left + " " + sqlOp + " " + right + " COLLATE standin_ci)";
        }
    }
    bool negate = false;
    // NOT is consumed only if IN, LIKE or BETWEEN comes right after it. Any other NOT here is left
    // for the caller to deal with.
    if (Word("not") && (IsWord(Peek(1), "in") || IsWord(Peek(1), "like") || IsWord(Peek(1), "between"))) {
        ++m_p;
        negate = true;
    }
    std::string n = negate ? "NOT " : "";
    if (Accept("in")) {
        Expect(TokKind::LParen);
        std::string list;
        if (Word("select")) {
            list = Select(false);
        } else {
            do {
                if (!list.empty()) list += ", ";
                // Each item's range starts here, so it is converted by its own tokens: in d IN
                // ('2024-01-02', @p), with d a datetime column, both items are brought to d's type
                // separately. Rows from a subselect are not converted.
                const size_t from = m_p;
                const std::string item = Expr();
                list += leftDate.empty() ? ExactComparand(OperandColumnType(leftStart, leftEnd), item, from, m_p)
                                         : Converted(leftDate, item, CharacterOperand(from, m_p));
            } while (Accept(TokKind::Comma));
        }
        Expect(TokKind::RParen);
        if (!leftCollation.empty() || UncollatedColumn(leftStart, leftEnd))
            return "(" + left + " " + n + "IN (" + list + "))";
        // SQLite takes the collation of an IN from its left operand, so COLLATE goes there and not
        // behind the list as in a comparison.
        return "(" + left + " COLLATE standin_ci " + n + "IN (" + list + "))";
    }
    if (Accept("like")) {
        std::string pattern = AddExpr();
        std::string s = "(" + left + " " + n + "LIKE " + pattern;
        if (Accept("escape")) s += " ESCAPE " + AddExpr();
        return s + ")";
    }
    if (Accept("between")) {
        // The bounds are read with AddExpr, which stops at AND; Expr would take the AND of BETWEEN
        // as a logical one. Each bound's range must be used before the parser moves on, so lo is
        // converted ahead of Expect("and").
        size_t from = m_p;
        std::string lo = AddExpr();
        lo = Converted(leftDate, lo, CharacterOperand(from, m_p));
        Expect("and");
        from = m_p;
        std::string hi = AddExpr();
        hi = Converted(leftDate, hi, CharacterOperand(from, m_p));
        return "(" + left + " " + n + "BETWEEN " + lo + " AND " + hi + ")";
    }
    if (negate) Fail(Peek());
    if (Accept("is")) {
        bool isNot = Accept("not");
        Expect("null");
        return "(" + left + (isNot ? " IS NOT NULL)" : " IS NULL)");
    }
    // No operator followed, so the operand itself is the result. This is how plain values in
    // select lists, arguments and parentheses come through Expr.
    return left;
}

// Reads a left-associative chain of operators of one precedence with a loop instead of recursion,
// so a long a + b + c + ... does not use up depth. The steps are collected first and the text is
// written afterwards in one pass, which copies each operand once instead of once per operator.
template <size_t N>
std::string Parser::Chain(const ChainOperator (&ops)[N], std::string (Parser::*operand)()) {
    std::string first = (this->*operand)();
    struct Step {
        const ChainOperator* op;
        std::string right;
    };
    std::vector<Step> steps;
    size_t size = first.size();
    for (;;) {
        const ChainOperator* found = nullptr;
        // AcceptOp consumes the operator it matches, so the test of found must come first;
        // otherwise a later entry could swallow another operator.
        for (const ChainOperator& o : ops)
            if (!found && AcceptOp(o.op)) found = &o;
        if (!found) break;
        steps.push_back({found, (this->*operand)()});
        // The operator, its operand and, at most, an opening and a closing.
        size += std::strlen(found->sql) + steps.back().right.size() + 14;
        Bound(size);
    }
    if (steps.empty()) return first;
    // Runs of one group, each written around the runs before it: their
    // openings come first, the latest outermost, then every operand once.
    struct Run {
        size_t begin, end;  // steps
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < steps.size(); ++i) {
        const ChainOperator* op = steps[i].op;
        // A run goes on while the group stays the same and, for operators written as functions,
        // while the call takes more arguments. With begin 0 and i 3, extending gives 4 steps plus
        // the leading operand, 5 arguments, which is allowed if 3 - 0 + 1 is below
        // kMaxCallOperands. A full call is closed and becomes the first argument of the next.
        bool extend = !runs.empty() && steps[runs.back().begin].op->group == op->group &&
                      (!op->function || (op->variadic && i - runs.back().begin + 1 < kMaxCallOperands));
        if (extend) runs.back().end = i + 1;
        else runs.push_back({i, i + 1});
    }
    std::string e;
    e.reserve(size);
    // Written backwards because the last run encloses all earlier ones. For a variadic function f
    // and an infix minus of another group, a f b f c - d has the runs [b, c] and [d]: the openings
    // are "(" and "f(", and the result is (f(a, b, c) - d).
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        const ChainOperator* op = steps[it->begin].op;
        if (op->function) e += op->sql;
        e += '(';
    }
    e += first;
    for (const Run& run : runs) {
        for (size_t i = run.begin; i < run.end; ++i) {
            e += steps[i].op->function ? ", " : steps[i].op->sql;
            e += steps[i].right;
        }
        e += ')';
    }
    return e;
}

std::string Parser::AddExpr() { return Chain(kAddOperators, &Parser::MulExpr); }

std::string Parser::MulExpr() { return Chain(kMulOperators, &Parser::Unary); }

// Handles signs, bitwise NOT and a trailing COLLATE. COLLATE belongs to the primary value, so in
// -x COLLATE c it is applied to x before the sign.
std::string Parser::Unary() {
    Depth guard(*this);
    // The blank after the minus matters: Primary can return a negative number for a variable, and
    // without the blank "(-" and "-5" would join into "--", which starts a comment in SQL.
    if (AcceptOp("-")) return "(- " + Unary() + ")";
    if (AcceptOp("+")) return Unary();
    if (AcceptOp("~")) return "(~ " + Unary() + ")";
    std::string e = Primary();
    if (Accept("collate")) {
        if (!IsName(Peek()) || AtEnd()) Fail(Peek());
        std::string name = Next().text;
        std::string collation = CollationFor(name);
        if (collation.empty()) Fail(448, "42000", "Invalid collation '" + name + "'.");
        e = "(" + e + " COLLATE " + collation + ")";
    }
    return e;
}

// The opening brace has been consumed by Primary. Each branch takes the closing one itself.
std::string Parser::OdbcEscape() {
    // {ts '...'}, {d '...'}, {t '...'} and {fn f(...)}.
    if (Accept("ts") || Accept("d") || Accept("t")) {
        // This is the word just accepted; it is needed below to tell a time, which stays a plain
        // string, from a date or timestamp.
        const Token& kind = m_t[m_p - 1];
        if (Peek().kind != TokKind::String) Fail(Peek());
        std::string v = Next().text;
        Expect(TokKind::RBrace);
        if (IsWord(kind, "t")) return QuoteString(v);
        // An escape's date is year, month and day whatever SET DATEFORMAT
        // says: it is given as the value the stand-in holds.
        std::string held;
        // A date that can be read now becomes a constant in the SQL. One that cannot is handed to
        // standin_datetime, which deals with it when the statement runs.
        if (StoredDateTime("datetime", v, held, "ymd")) return QuoteString(held);
        return "standin_datetime(" + QuoteString(v) + ")";
    }
    if (Accept("fn")) {
        std::string name = Name();
        std::string e = Function(name);
        Expect(TokKind::RBrace);
        return e;
    }
    Fail(Peek());
}

// Reads the smallest units: constants, parameters, variables, parentheses, escapes, CASE, calls
// and column names. Each branch moves past all it has read, and the text returned is ready to be
// put into the SQL.
std::string Parser::Primary() {
    if (AtEnd()) Fail(Peek());
    const Token& t = Peek();
    switch (t.kind) {
    case TokKind::Number: ++m_p; return t.text;
    case TokKind::String:
    case TokKind::NString: ++m_p; return QuoteString(t.text);
    case TokKind::Hex: {
        ++m_p;
        std::string digits = t.text;
        if (digits.size() % 2) digits = "0" + digits;
        // Next to an arithmetic or bitwise operator a binary constant is
        // the integer it spells ((status & 0x40) <> 0), as SQL Server
        // converts it; elsewhere it stays binary. + stays binary too: it
        // joins two binary values, and standin_add takes a binary value
        // with a number as that number.
        auto arithmetic = [](const Token& op) {
            return op.kind == TokKind::Op && std::string("&|^-*/%~").find(op.text) != std::string::npos;
        };
        // m_p already stands behind the constant, so the token before it is at m_p - 2. The test
        // against m_begin keeps the look back inside this statement.
        bool before = m_p - 1 > m_begin && arithmetic(m_t[m_p - 2]);
        bool after = !AtEnd() && arithmetic(Peek());
        // Sixteen digits are 64 bits, the most an integer can hold; longer constants stay binary.
        // The bits are taken as signed, so 0xFFFFFFFFFFFFFFFF next to an operator becomes -1.
        if ((before || after) && !digits.empty() && digits.size() <= 16)
            return std::to_string(static_cast<int64_t>(std::strtoull(digits.c_str(), nullptr, 16)));
        return "X'" + digits + "'";
    }
    case TokKind::Param: ++m_p; return Param();
    case TokKind::SysVariable: {
        ++m_p;
        std::string name = Upper(t.text);
        // With no server to ask, as when just the syntax is read, the name cannot be checked and
        // NULL takes the value's place.
        if (!m_r) return "NULL";
        Wire::Value v;
        if (!m_r->SystemVariable(name, v)) Fail(137, "42000", "Must declare the variable '@@" + t.text + "'.");
        return Literal(v);
    }
    case TokKind::Variable: {
        const std::string name = Lower(t.text);
        bool declared = m_declared && std::find(m_declared->begin(), m_declared->end(), name) != m_declared->end();
        Wire::Value v;
        // With m_r the variable must have a value there; without it, being declared in the batch
        // is enough. The value is written into the SQL as a literal, so the text holds the value
        // of the moment of translation. TextValue relies on this check for its own operands.
        if (m_r ? !m_r->Variable(name, v) : !declared)
            Fail(137, "42000", "Must declare the variable '@" + t.text + "'.");
        ++m_p;
        return Literal(v);
    }
    case TokKind::LParen: {
        ++m_p;
        std::string e;
        if (Word("select")) e = "(" + Select(false) + ")";
        else e = "(" + Expr() + ")";
        Expect(TokKind::RParen);
        return e;
    }
    case TokKind::LBrace: ++m_p; return OdbcEscape();
    case TokKind::Ident:
    case TokKind::QuotedIdent: break;
    default: Fail(t);
    }
    // The special words count only when unquoted: a quoted "null" or "case" goes on to the column
    // names below.
    if (t.kind == TokKind::Ident) {
        if (Eq(t.text, "null")) { ++m_p; return "NULL"; }
        // CURRENT_TIMESTAMP is the ANSI spelling of getdate(), written without
        // parentheses.
        if (Eq(t.text, "current_timestamp")) { ++m_p; return "standin_getdate()"; }
        if (Eq(t.text, "case")) {
            ++m_p;
            std::string s = "CASE";
            // Both forms of CASE share this code. If WHEN does not come at once, the expression
            // before it is the value to compare, as in CASE x WHEN 1 THEN 'a' END. At least one
            // WHEN is required.
            if (!Word("when")) s += " " + Expr();
            if (!Word("when")) Fail(Peek());
            while (Accept("when")) {
                s += " WHEN " + Expr();
                Expect("then");
                s += " THEN " + Expr();
            }
            if (Accept("else")) s += " ELSE " + Expr();
            Expect("end");
            return s + " END";
        }
        // Tested ahead of IsReserved, so a word that may not be used as a column name can still be
        // called as a function. Function expects the parser to stand on the opening parenthesis,
        // which is where this step puts it.
        if (Peek(1).kind == TokKind::LParen) {
            ++m_p;
            return Function(t.text);
        }
        if (IsReserved(t)) Fail(t);
    }
    std::vector<std::string> parts;
    for (;;) {
        if (!IsName(Peek()) || AtEnd()) Fail(Peek());
        if (Peek().kind == TokKind::Ident && IsReserved(Peek())) Fail(Peek());
        parts.push_back(Next().text);
        // The dot is consumed only if a name follows, so in t.* the dot and the star are left for
        // the caller.
        if (Peek().kind == TokKind::Dot && !AtEnd() && IsName(Peek(1))) {
            ++m_p;
            continue;
        }
        break;
    }
    // [db.]owner.function(...): a user-defined function, which this server
    // keeps but cannot run.
    if (parts.size() >= 2 && parts.size() <= 3 && Peek().kind == TokKind::LParen && !AtEnd()) {
        if (!m_r) {  // the batch's syntax alone: the arguments are read
            ++m_p;
            if (!Accept(TokKind::RParen)) {
                do Expr();
                while (Accept(TokKind::Comma));
                Expect(TokKind::RParen);
            }
            return "NULL";
        }
        std::string written, schema;
        for (const std::string& part : parts) written += (written.empty() ? "" : ".") + part;
        Wire::Diag ignored;
        // Both outcomes are errors; the lookup decides which one. A function the database holds
        // gives 50000 and an unknown one gives 208. With three parts the first is the database,
        // with two the current one is meant.
        if (m_r && m_r->Schema(parts.size() == 3 ? parts[0] : std::string(), schema, ignored) &&
            m_r->FunctionExists(schema, parts.back()))
            Fail(50000, "42000", "The user-defined function '" + written + "' cannot be run by this server.");
        Fail(208, "42S02", "Invalid object name '" + written + "'.");
    }
    // owner.table.column keeps table.column; SQLite has no owners.
    if (parts.size() > 2) parts.erase(parts.begin(), parts.end() - 2);
    std::string s;
    for (const std::string& part : parts) {
        if (!s.empty()) s += ".";
        s += QuoteIdent(part);
    }
    return s;
}

// Reads a type name with an optional (length) or (precision, scale) and returns the plain name in
// lower case. decimal(10,2) gives length 10 and scale 2. hasLength tells a written length from the
// default one, a difference Cast depends on.
void Parser::TypeName(std::string& type, uint32_t& length, int16_t& scale, bool& hasLength) {
    if (!IsName(Peek())) Fail(Peek());
    std::string name = Lower(Next().text);
    // Types of two words are joined before FindType is asked: double precision is looked up as
    // float and char varying as varchar.
    if (name == "double" && Accept("precision")) name = "float";
    if ((name == "char" || name == "character") && Accept("varying")) name = "varchar";
    const TypeInfo* info = FindType(name);
    if (!info) Fail(2715, "42000", "Column or parameter #1: Cannot find data type " + name + ".");
    // The remaining synonyms are replaced after the lookup, so callers that compare type names
    // meet one spelling for each of these types.
    if (name == "integer") name = "int";
    if (name == "character") name = "char";
    if (name == "dec") name = "decimal";
    if (name == "rowversion") name = "timestamp";
    type = name;
    length = info->defaultLength;
    scale = 0;
    hasLength = false;
    // For a type that takes no length the parenthesis is left unread, and the caller fails on it
    // unless it belongs there.
    if (info->takesLength && Peek().kind == TokKind::LParen) {
        ++m_p;
        if (Peek().kind != TokKind::Number) Fail(Peek());
        length = static_cast<uint32_t>(std::strtoul(Next().text.c_str(), nullptr, 10));
        hasLength = true;
        if (Accept(TokKind::Comma)) {
            if (Peek().kind != TokKind::Number) Fail(Peek());
            scale = static_cast<int16_t>(std::atoi(Next().text.c_str()));
        }
        Expect(TokKind::RParen);
    }
    if (name == "sysname") length = 128;
}

// Writes the SQL for CAST and CONVERT, which differ in that CAST passes an empty style. Numbers,
// dates and binary return early; what remains is conversion to text, with the length applied last.
// fromType is "" when OperandType could not tell the type of the value.
std::string Parser::Cast(const std::string& type, uint32_t length, bool hasLength, const std::string& e,
                         const std::string& style, const std::string& fromType) {
    if (type == "int" || type == "smallint" || type == "tinyint" || type == "bigint" || type == "bit")
        return "CAST(" + e + " AS INTEGER)";
    if (type == "decimal" || type == "numeric" || type == "money" || type == "smallmoney")
        return "CAST(" + e + " AS NUMERIC)";
    if (type == "float" || type == "real") return "CAST(" + e + " AS REAL)";
    // Character text takes SET DATEFORMAT's order whatever its form.
    const std::string close = IsCharacterType(fromType) ? ", 1)" : ")";
    if (type == "datetime") return "standin_datetime(" + e + close;
    if (type == "smalldatetime") return "standin_smalldatetime(" + e + close;
    if (type == "binary" || type == "varbinary" || type == "image" || type == "timestamp")
        return "CAST(" + e + " AS BLOB)";
    // A date converts in its style, style 0 when none is given; the style
    // of a value that is no date does not count.
    std::string text = IsDateType(fromType) ? "standin_datestyle(" + e + ", " + (style.empty() ? "0" : style) + ")"
                       : style.empty() || !fromType.empty() ? "CAST(" + e + " AS TEXT)"
                                                            : "standin_datestyle(" + e + ", " + style + ")";
    // A length left out is 30, as CAST and CONVERT take it; char and
    // nchar hold their whole length, padded with blanks.
    const uint32_t size = hasLength ? length : 30;
    // Padding adds a full length of blanks and cuts afterwards: for char(5) and 'ab' the text is
    // first 2 + 5 = 7 characters long and its first 5 are 'ab' and three blanks. Longer text is
    // cut by the same substr. The bound on size keeps the run of blanks written into the SQL
    // short.
    if ((type == "char" || type == "nchar") && size <= 8000)
        return "substr(" + text + " || " + QuoteString(std::string(size, ' ')) + ", 1, " + std::to_string(size) + ")";
    if (hasLength || type == "varchar" || type == "nvarchar")
        return "substr(" + text + ", 1, " + std::to_string(size) + ")";
    return text;
}

// Translates a call whose name has been read, with the parser on the opening parenthesis. Each
// branch reads its arguments and the closing parenthesis. Names are compared in lower case;
// rawName is kept for the error on an unknown function.
std::string Parser::Function(const std::string& rawName) {
    std::string name = Lower(rawName);
    Expect(TokKind::LParen);
    // Reads the whole argument list through the closing parenthesis and checks the count. On
    // return m_p is therefore one past the parenthesis, which the LEN branch has to allow for.
    auto args = [&](size_t min, size_t max) {
        std::vector<std::string> a;
        if (Peek().kind != TokKind::RParen) {
            do a.push_back(Expr());
            while (Accept(TokKind::Comma));
        }
        Expect(TokKind::RParen);
        if (a.size() < min || a.size() > max)
            Fail(174, "42000", "The " + name + " function requires " + std::to_string(min) + " argument(s).");
        return a;
    };
    // UPDATE(column) and COLUMNS_UPDATED() of a trigger's body: what its
    // statement's SET list (or INSERT) named.
    if (name == "update") {
        // The argument is a bare name, not an expression. It is lowered because the names a
        // statement sets are recorded in lower case, as Update does.
        const std::string column = Lower(Name());
        Expect(TokKind::RParen);
        return "standin_updated(" + QuoteString(column) + ")";
    }
    if (name == "columns_updated") {
        Expect(TokKind::RParen);
        return "standin_columns_updated()";
    }
    if (name == "count" || name == "sum" || name == "avg" || name == "min" || name == "max") {
        // The star has to be caught before Expr, which could not read it as a value.
        if (name == "count" && Peek().kind == TokKind::Op && Peek().text == "*") {
            ++m_p;
            Expect(TokKind::RParen);
            return "count(*)";
        }
        std::string d;
        if (Accept("distinct")) d = "DISTINCT ";
        else Accept("all");
        std::string e = Expr();
        Expect(TokKind::RParen);
        return name + "(" + d + e + ")";
    }
    if (name == "convert") {
        std::string type;
        uint32_t length = 0;
        int16_t scale = 0;
        bool hasLength = false;
        TypeName(type, length, scale, hasLength);
        Expect(TokKind::Comma);
        const size_t from = m_p;
        std::string e = Expr();
        // The type must be found before the style is read, since the range of the value ends where
        // m_p stands now.
        const std::string fromType = OperandType(from, m_p);
        std::string style;
        if (Accept(TokKind::Comma)) style = Expr();
        Expect(TokKind::RParen);
        return Cast(type, length, hasLength, e, style, fromType);
    }
    if (name == "cast") {
        const size_t from = m_p;
        std::string e = Expr();
        // Taken before AS is consumed, so that the range covers the value and nothing else.
        const std::string fromType = OperandType(from, m_p);
        Expect("as");
        std::string type;
        uint32_t length = 0;
        int16_t scale = 0;
        bool hasLength = false;
        TypeName(type, length, scale, hasLength);
        Expect(TokKind::RParen);
        return Cast(type, length, hasLength, e, "", fromType);
    }
    if (name == "object_id") {
        // A literal name may name another database: attach it now, since
        // the lookup runs while the statement does.
        if (m_r && (Peek().kind == TokKind::String || Peek().kind == TokKind::NString) &&
            Peek(1).kind == TokKind::RParen) {
            std::string n = Peek().text;
            size_t dots = n.find('.');
            // Two dots are needed for a database part: pubs..authors gives pubs, while dbo.authors
            // has one dot and attaches nothing. Schema is called for its effect; its result does
            // not matter, as the lookup itself decides what the function returns.
            if (dots != std::string::npos && n.find('.', dots + 1) != std::string::npos) {
                std::string db = n.substr(0, dots);
                if (db.size() > 2 && db.front() == '[' && db.back() == ']') db = db.substr(1, db.size() - 2);
                std::string schema;
                Wire::Diag ignored;
                m_r->Schema(db, schema, ignored);
            }
        }
        return "standin_object_id(" + args(1, 1)[0] + ")";
    }
    // SQL Server 6.5 has no SERVERPROPERTY: the name is unknown to it.
    if (name == "serverproperty" && !(m_r && m_r->ServerVersion() == 6))
        return "standin_serverproperty(" + args(1, 1)[0] + ")";
    if (name == "databasepropertyex") {
        auto a = args(2, 2);
        return "standin_databasepropertyex(" + a[0] + ", " + a[1] + ")";
    }
    if (name == "is_srvrolemember") return "standin_is_srvrolemember(" + args(1, 1)[0] + ")";
    if (name == "objectproperty") {
        auto a = args(2, 2);
        return "standin_objectproperty(" + a[0] + ", " + a[1] + ")";
    }
    if (name == "rtrim" || name == "ltrim" || name == "upper" || name == "lower" || name == "abs")
        return name + "(" + args(1, 1)[0] + ")";
    if (name == "char" || name == "nchar") {
        // CHAR(n): the character of byte n of the server's code page (1252),
        // NULL outside 0-255; NCHAR(n): the Unicode character n, NULL
        // outside 0-65535.
        const std::string a = "(" + args(1, 1)[0] + ")";
        // The argument's text is repeated in the test and in the call, so it is held in
        // parentheses to stay one value wherever it lands. A CASE without ELSE gives NULL outside
        // the range.
        if (name == "nchar") return "(CASE WHEN " + a + " BETWEEN 0 AND 65535 THEN char(" + a + ") END)";
        // Bytes 0x80-0x9F of 1252 (its five undefined ones stand for the C1
        // control characters of the same number).
        std::string high;
        // The string holds the 32 characters for the bytes 128 to 159 in order, and substr counts
        // from 1, so CHAR(128) takes position 128 - 127 = 1 and CHAR(159) position 32. From 160
        // on, code page 1252 and Unicode use the same numbers, and char() serves directly.
        for (unsigned b = 0x80; b < 0xA0; ++b) Standin::AppendUtf8(high, Standin::Cp1252High(static_cast<uint8_t>(b)));
        return "(CASE WHEN " + a + " BETWEEN 128 AND 159 THEN substr('" + high + "', " + a +
               " - 127, 1) WHEN " + a + " BETWEEN 0 AND 255 THEN char(" + a + ") END)";
    }
    if (name == "len" || name == "datalength") {
        // The argument's type decides: DATALENGTH counts a national
        // character as two bytes and a fixed type by its size, LEN counts
        // the characters of a date as it converts to a string (style 0).
        const size_t from = m_p;
        const std::string a = args(1, 1)[0];
        // args has consumed the closing parenthesis, so the argument ends one token earlier, at
        // m_p - 1.
        const std::string type = OperandType(from, m_p - 1);
        if (name == "datalength") return "standin_datalength(" + a + ", " + std::to_string(TypeBytes(type)) + ")";
        return "standin_len(" + (IsDateType(type) ? "standin_datestyle(" + a + ", 0)" : a) + ")";
    }
    if (name == "isnull") {
        auto a = args(2, 2);
        return "ifnull(" + a[0] + ", " + a[1] + ")";
    }
    if (name == "coalesce") {
        // The upper bound of 64 is checked by args, which reads all the arguments before it counts
        // them.
        auto a = args(2, 64);
        std::string s = "coalesce(";
        for (size_t i = 0; i < a.size(); ++i) s += (i ? ", " : "") + a[i];
        return s + ")";
    }
    if (name == "nullif") {
        auto a = args(2, 2);
        return "nullif(" + a[0] + ", " + a[1] + ")";
    }
    if (name == "getdate") {
        args(0, 0);
        return "standin_getdate()";
    }
    if (name == "substring") {
        auto a = args(3, 3);
        return "substr(" + a[0] + ", " + a[1] + ", " + a[2] + ")";
    }
    if (name == "left") {
        auto a = args(2, 2);
        return "substr(" + a[0] + ", 1, " + a[1] + ")";
    }
    if (name == "right") {
        auto a = args(2, 2);
        return "substr(" + a[0] + ", -(" + a[1] + "))";
    }
    if (name == "charindex") {
        auto a = args(2, 2);
        // The operands change places: CHARINDEX takes the text sought first, instr takes it
        // second. CHARINDEX('b', 'abc') becomes instr('abc', 'b'), which is 2.
        return "instr(" + a[1] + ", " + a[0] + ")";
    }
    if (name == "replace") {
        auto a = args(3, 3);
        return "replace(" + a[0] + ", " + a[1] + ", " + a[2] + ")";
    }
    if (name == "round") {
        auto a = args(2, 2);
        return "round(" + a[0] + ", " + a[1] + ")";
    }
    if (name == "textptr") {
        // The argument must name a column, since a pointer refers to a place in a table and not to
        // a value. Its parts are therefore read as names and not through Expr.
        std::vector<std::string> parts;
        do parts.push_back(Name());
        while (Accept(TokKind::Dot));
        Expect(TokKind::RParen);
        if (!m_r) return "NULL";
        TableRef table;
        std::string alias;
        ColumnInfo col;
        if (!TextColumn(parts, m_fromTables, m_fromAliases, table, alias, col))
            Fail(207, "42S22", "Invalid column name '" + parts.back() + "'.");
        if (col.typeName != "text" && col.typeName != "ntext" && col.typeName != "image")
            Fail(8116, "42000", "Argument data type " + col.typeName + " is invalid for argument 1 of textptr function.");
        const std::string q = QuoteIdent(alias) + ".";
        // The pointer is made from the key of the column and the id of the row, the two things
        // textvalid takes apart again. The column is qualified with its alias so that it stays
        // clear in a join.
        return "standin_textptr(" + std::to_string(TextPointerKey(table.schema, table.table, col.name)) + ", " + q +
               RowIdOf(table) + ", " + q + QuoteIdent(col.name) + ")";
    }
    if (name == "textvalid") {
        // TEXTVALID('table.column', pointer): 1 when the pointer points into
        // that column of a row that is there, else 0.
        if ((Peek().kind != TokKind::String && Peek().kind != TokKind::NString) || AtEnd()) Fail(Peek());
        const std::string spec = Next().text;
        Expect(TokKind::Comma);
        const std::string pointer = Expr();
        Expect(TokKind::RParen);
        if (!m_r) return "NULL";
        std::vector<std::string> parts;
        size_t start = 0;
        // Splits the string at its dots and strips brackets from each part. An empty part is kept,
        // so 'pubs..t.c' gives the four parts pubs, an empty owner, t and c.
        for (;;) {
            size_t dot = spec.find('.', start);
            std::string part = spec.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (part.size() >= 2 && part.front() == '[' && part.back() == ']') part = part.substr(1, part.size() - 2);
            parts.push_back(part);
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        if (parts.size() < 2 || parts.size() > 4 || parts.back().empty()) Fail(Peek());
        const std::string column = parts.back();
        parts.pop_back();
        TableRef table = Resolve(parts, true);
        std::string found;
        // found takes the spelling of the table's definition, because the key below must equal the
        // one textptr computed from that spelling.
        for (const ColumnInfo& c : TableColumns(table.schema, table.table))
            if (Eq(c.name, column.c_str())) found = c.name;
        if (found.empty()) Fail(207, "42S22", "Invalid column name '" + column + "'.");
        // The key is compared first, then the row is looked up. A pointer to another column, to a
        // deleted row or to a column that is now NULL gives 0.
        return "(CASE WHEN standin_textptr_key(" + pointer + ") = " +
               std::to_string(TextPointerKey(table.schema, table.table, found)) + " AND EXISTS (SELECT 1 FROM " +
               TableSql(table) + " WHERE " + RowIdOf(table) + " = standin_textptr_row(" + pointer + ") AND " +
               QuoteIdent(found) + " IS NOT NULL) THEN 1 ELSE 0 END)";
    }
    if (name == "db_name") {
        args(0, 0);
        return m_r ? QuoteString(m_r->CurrentDatabaseName()) : "NULL";
    }
    // Reached when no branch knew the name, and also for SERVERPROPERTY on version 6.5, which the
    // test above lets fall through.
    Fail(195, "42000", "'" + rawName + "' is not a recognized function name.");
}

// Finds the column that parts names among the given tables, and sets table, alias and column to
// the match. It returns false when there is none, leaving the error to the caller, but an
// ambiguous name fails here. OperandColumnType searches in the same way and answers ambiguity with
// an empty type instead.
bool Parser::TextColumn(const std::vector<std::string>& parts, const std::vector<TableRef>& tables,
                        const std::vector<std::string>& aliases, TableRef& table, std::string& alias,
                        ColumnInfo& column) {
    const std::string& name = parts.back();
    const std::string qualifier = parts.size() >= 2 ? parts[parts.size() - 2] : "";
    int matches = 0;
    for (size_t i = 0; i < tables.size(); ++i) {
        // With a qualifier, just the tables under that alias are searched; without one, all of
        // them are, and that is how a name can match twice.
        if (!qualifier.empty() && !Eq(aliases[i], qualifier.c_str())) continue;
        for (const ColumnInfo& c : TableColumns(tables[i].schema, tables[i].table)) {
            if (!Eq(c.name, name.c_str())) continue;
            table = tables[i];
            alias = aliases[i];
            column = c;
            ++matches;
        }
    }
    if (matches > 1) Fail(209, "42000", "Ambiguous column name '" + name + "'.");
    return matches == 1;
}

// Finishes an UPDATE or DELETE. head is the statement up to its WHERE, and out.target must already
// be set, since the row id and the table text are taken from it.
void Parser::WriteWhere(Translated& out, const std::string& head) {
    const std::string rowId = RowIdOf(out.target);
    std::string where;
    if (Accept("where")) {
        if (CurrentOf(out)) {
            // A positioned write touches the one row the cursor stands on, found by its row id, so
            // no row-limited form is made.
            out.sql = head + " WHERE " + rowId + " = " + kCursorRowParam;
            return;
        }
        where = Expr();
    }
    out.sql = where.empty() ? head : head + " WHERE " + where;
    // The limit goes into a subselect of row ids, since plain SQLite has no LIMIT on UPDATE or
    // DELETE unless it is built with that option. DELETE FROM t WHERE a > 1 becomes DELETE FROM t
    // WHERE rowid IN (SELECT rowid FROM t WHERE a > 1 LIMIT n). Without a condition the subselect
    // takes the first n rows it meets.
    out.limitedSql = head + " WHERE " + rowId + " IN (SELECT " + rowId + " FROM " + TableSql(out.target) +
                     (where.empty() ? "" : " WHERE " + where) + " LIMIT " + kRowCountParam + ")";
}

}  // namespace Translation
}  // namespace Engine
}  // namespace SqlStandin
