// The T-SQL parser's class and the helpers its source files share (one
// job each: SELECT and FROM, expressions and functions, DML, DDL,
// procedures and modules, and the statement and batch level in
// Translator.cpp). Nothing outside the translator includes it.
#pragma once

#include "Translator.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "Dates.h"
#include "Text.h"
#include "TypeMap.h"

namespace SqlStandin {
namespace Engine {
namespace Translation {


using Standin::Lower;

inline std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

inline bool Eq(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Words that end an expression or a table source, so they are never taken
// for an alias.
inline bool IsReserved(const Token& t) {
    static const char* const words[] = {
        "from", "where", "group", "order", "having", "union", "join", "inner", "left", "right", "full",
        "outer", "cross", "on", "and", "or", "not", "as", "select", "into", "values", "set", "with",
        "compute", "for", "option", "is", "null", "like", "in", "between", "escape", "asc", "desc",
        "then", "else", "end", "when", "case", "insert", "update", "delete", "use", "exec", "execute",
        "create", "drop", "begin", "commit", "rollback", "checkpoint", "dbcc", "by", "distinct", "top",
        "all", "exists", "default", "except", "intersect", "save", "print", "declare", "if", "while",
        "return", "goto", "grant", "revoke", "deny", "truncate", "alter", "holdlock", "readpast", "collate",
        "current", "of", "open", "close", "fetch", "deallocate", "writetext", "updatetext", "readtext"};
    if (t.kind != TokKind::Ident) return false;
    for (const char* w : words)
        if (Eq(t.text, w)) return true;
    return false;
}

inline bool IsStatementWord(const Token& t) {
    static const char* const words[] = {"select", "insert", "update", "delete", "use", "exec", "execute",
                                        "create", "drop", "set", "begin", "commit", "rollback",
                                        "checkpoint", "dbcc", "save", "declare", "print", "if", "backup",
                                        "while", "truncate", "alter", "grant", "revoke", "deny", "return", "open",
                                        "close", "fetch", "deallocate", "writetext", "updatetext", "readtext",
                                        "raiserror"};
    if (t.kind != TokKind::Ident) return false;
    for (const char* w : words)
        if (Eq(t.text, w)) return true;
    return false;
}

inline bool IsLockHint(const Token& t) {
    static const char* const words[] = {"nolock", "holdlock", "nowait", "paglock", "readcommitted",
                                        "readpast", "readuncommitted", "repeatableread", "rowlock",
                                        "serializable", "tablock", "tablockx", "updlock", "xlock",
                                        "fastfirstrow"};
    if (t.kind != TokKind::Ident) return false;
    for (const char* w : words)
        if (Eq(t.text, w)) return true;
    return false;
}

// The name parts of an identifier token (bare or quoted).
inline bool IsName(const Token& t) { return t.kind == TokKind::Ident || t.kind == TokKind::QuotedIdent; }

struct ParseFail {
    Wire::Diag diag;
};

// Types a column or CAST may name, with the length SQL Server implies.
struct TypeInfo {
    const char* name;
    bool takesLength;
    uint32_t defaultLength;
};

inline const TypeInfo* FindType(const std::string& name) {
    static const TypeInfo types[] = {
        {"int", false, 0},        {"integer", false, 0},      {"smallint", false, 0},
        {"tinyint", false, 0},    {"bigint", false, 0},       {"bit", false, 0},
        {"decimal", true, 18},    {"numeric", true, 18},      {"dec", true, 18},
        {"money", false, 0},      {"smallmoney", false, 0},   {"float", true, 53},
        {"real", false, 0},       {"datetime", false, 0},     {"smalldatetime", false, 0},
        {"char", true, 1},        {"character", true, 1},     {"varchar", true, 1},
        {"nchar", true, 1},       {"nvarchar", true, 1},      {"text", false, 0},
        {"ntext", false, 0},      {"binary", true, 1},        {"varbinary", true, 1},
        {"image", false, 0},      {"timestamp", false, 0},    {"rowversion", false, 0},
        {"uniqueidentifier", false, 0}, {"sysname", false, 0}, {"sql_variant", false, 0},
    };
    for (const TypeInfo& t : types)
        if (Eq(name, t.name)) return &t;
    return nullptr;
}

// What DATALENGTH gives for a value of type `t` ("int", "decimal(10,2)",
// "nvarchar(5)"): the type's fixed size in bytes; -2 for a type of two
// bytes a character (nchar, nvarchar, ntext, sysname); -1 where the bytes
// are the value's own (char, varchar, text in the server's single-byte
// code page, one a character; binary values; a type not known).
inline int TypeBytes(const std::string& t) {
    const std::string base = Lower(t.substr(0, t.find('(')));
    const size_t open = t.find('(');
    const unsigned long size = open == std::string::npos ? 0 : std::strtoul(t.c_str() + open + 1, nullptr, 10);
    if (base == "nchar" || base == "nvarchar" || base == "ntext" || base == "sysname") return -2;
    if (base == "int" || base == "real" || base == "smallmoney" || base == "smalldatetime") return 4;
    if (base == "bigint" || base == "money" || base == "datetime" || base == "timestamp") return 8;
    if (base == "smallint") return 2;
    if (base == "tinyint" || base == "bit") return 1;
    if (base == "uniqueidentifier") return 16;
    if (base == "float") return size && size <= 24 ? 4 : 8;
    if (base == "decimal" || base == "numeric") {
        const unsigned long precision = size ? size : 18;
        return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
    }
    return -1;
}

inline bool IsDateType(const std::string& t) { return t == "datetime" || t == "smalldatetime"; }

// The SQLite collation that compares as a SQL Server collation does:
// standin_ci when case does not count, standin_cs when it does (the _CS
// and binary collations); empty for a name that is no collation. Accent,
// kana and width sensitivity are not told apart.
inline std::string CollationFor(const std::string& name) {
    std::string n = Lower(name);
    if (n == "database_default") return "standin_ci";
    auto has = [&](const char* part) {
        size_t at = n.find(part);
        size_t len = std::strlen(part);
        return at != std::string::npos && at > 0 && (at + len == n.size() || n[at + len] == '_');
    };
    if (has("_bin") || has("_bin2") || has("_cs")) return "standin_cs";
    if (has("_ci")) return "standin_ci";
    return "";
}

// T-SQL's operators of one precedence, left to right, and how each one is
// written for SQLite. A run of operators of one group is written as one
// term: an infix group as "(a - b - c)" (SQLite groups them left to right
// too; & and | form one group, as SQLite ranks them alike), and ^, SQL
// Server's exclusive or, as one call over all its operands,
// "standin_xor(a, b, c)". + (SQL Server's: concatenation or arithmetic) is
// a call of two operands each, nested.
struct ChainOperator {
    const char* op;
    const char* sql;  // the infix operator, or the function's name
    int group;
    bool function;
    bool variadic;  // a function that folds any number of operands
};
inline constexpr ChainOperator kAddOperators[] = {
    {"+", "standin_add", 0, true, false}, {"-", "standin_sub", 1, true, false}, {"&", " & ", 2, false, false},
    {"|", " | ", 2, false, false},        {"^", "standin_xor", 3, true, true},
};
inline constexpr ChainOperator kMulOperators[] = {
    {"*", " * ", 0, false, false}, {"/", " / ", 0, false, false}, {"%", " % ", 0, false, false}};
// The operands one call takes at most (SQLite allows 127); a longer run is
// written as nested calls.
inline constexpr size_t kMaxCallOperands = 100;

class Parser {
public:
    Parser(const std::vector<Token>& tokens, const StatementRange& range, Resolver* resolver,
           const std::vector<std::string>* declared)
        : m_t(tokens), m_p(range.begin), m_begin(range.begin), m_end(range.end), m_base(range.paramBase), m_r(resolver),
          m_declared(declared) {}

    void Statement(bool first, Translated& out);
    // CREATE|ALTER PROC[EDURE] name [;n] [(] @p type [= constant] [OUTPUT],
    // ... [)] [WITH ...] [FOR REPLICATION] AS: the parameters, and the
    // token the body starts at.
    size_t ProcedureHeader(std::vector<ProcParam>& params);

private:
    const Token& Peek(size_t ahead = 0) const {
        size_t i = m_p + ahead;
        return i < m_end ? m_t[i] : m_t.back();
    }
    bool AtEnd() const { return m_p >= m_end; }
    const Token& Next() {
        const Token& t = Peek();
        if (!AtEnd()) ++m_p;
        return t;
    }
    [[noreturn]] void Fail(const Token& t) const {
        // At the end of a statement SQL Server quotes its last token.
        if ((t.kind == TokKind::End || &t == &m_t.back() || m_p >= m_end) && m_end > m_begin) {
            const Token& last = m_t[m_end - 1];
            throw ParseFail{SyntaxError(NearText(last), last.line)};
        }
        throw ParseFail{SyntaxError(NearText(t), t.line)};
    }
    [[noreturn]] void Fail(int32_t native, const std::string& state, const std::string& text) const {
        throw ParseFail{MakeDiag(native, state, text, Peek().line)};
    }
    // Refuses a statement whose translation outgrows kMaxTranslatedBytes, as
    // SQL Server refuses one too complex to compile.
    void Bound(size_t bytes) const {
        if (bytes > kMaxTranslatedBytes) throw ParseFail{StatementTooComplex(Peek().line)};
    }
    bool Word(const char* w) const { return IsWord(Peek(), w); }
    bool Accept(const char* w) {
        if (!Word(w)) return false;
        ++m_p;
        return true;
    }
    void Expect(const char* w) {
        if (!Accept(w)) Fail(Peek());
    }
    bool Accept(TokKind k) {
        if (Peek().kind != k || AtEnd()) return false;
        ++m_p;
        return true;
    }
    void Expect(TokKind k) {
        if (!Accept(k)) Fail(Peek());
    }
    bool AcceptOp(const char* op) {
        if (AtEnd() || Peek().kind != TokKind::Op || Peek().text != op) return false;
        ++m_p;
        return true;
    }
    std::string Name() {
        if (!IsName(Peek()) || AtEnd()) Fail(Peek());
        if (Peek().kind == TokKind::Ident && IsReserved(Peek())) Fail(Peek());
        return Next().text;
    }
    std::string Param() {
        int local = static_cast<int>(m_params.size()) + 1;
        m_params.push_back(m_base + static_cast<int>(m_paramsSeen));
        ++m_paramsSeen;
        return "?" + std::to_string(local);
    }

    // Names of objects: up to four dot-separated parts, any of them empty
    // ("master..sysdatabases").
    std::vector<std::string> ObjectName();
    TableRef Resolve(const std::vector<std::string>& parts, bool mustExist);
    // The table an INSERT, UPDATE or DELETE writes: 286 for a trigger's
    // inserted or deleted.
    TableRef WriteTarget(const std::vector<std::string>& parts);
    // The name of the row id of a table (RowIdName).
    std::string RowIdOf(const TableRef& ref) {
        std::vector<std::string> names;
        if (m_r)
            for (const ColumnInfo& c : TableColumns(ref.schema, ref.table)) names.push_back(c.name);
        return RowIdName(names);
    }
    std::string TableSql(const TableRef& ref) const {
        if (!m_r) return "\"t\"";
        return QuoteIdent(ref.schema) + "." + QuoteIdent(ref.table);
    }

    std::string Select(bool topLevel);
    // tablesOut/aliasesOut, when given, receive the FROM list's tables and
    // the names that qualify their columns.
    std::string SelectCore(bool topLevel, std::string& limit, std::vector<TableRef>* tablesOut = nullptr,
                           std::vector<std::string>* aliasesOut = nullptr);
    // The collation an operand that ends at token `end` names with COLLATE,
    // "" when it names none.
    std::string ExplicitCollation(size_t end) const {
        if (end < m_begin + 2 || !IsWord(m_t[end - 2], "collate")) return "";
        return CollationFor(m_t[end - 1].text);
    }
    struct Star {
        size_t pos;         // where "*" or "q.*" starts in the item text
        size_t length;
        std::string qualifier;
    };
    void SelectItems(bool topLevel, std::vector<Star>& stars, std::string& text);
    std::string FromList(std::vector<TableRef>& tables, std::vector<std::string>& aliases);
    std::string TableSource(std::vector<TableRef>& tables, std::vector<std::string>& aliases);
    // ::fn_trace_getinfo(...) as a table source.
    std::string SystemFunctionSource();
    void Hints();

    std::string Expr();
    std::string AndExpr();
    std::string NotExpr();
    std::string Predicate();
    std::string AddExpr();
    std::string MulExpr();
    // One precedence level of left-associative operators over `operand`.
    template <size_t N>
    std::string Chain(const ChainOperator (&ops)[N], std::string (Parser::*operand)());
    std::string Unary();
    std::string Primary();
    std::string Function(const std::string& name);
    // CAST or CONVERT of `expr` (of type `fromType`, empty when not known)
    // to `type`, with CONVERT's style.
    std::string Cast(const std::string& type, uint32_t length, bool hasLength, const std::string& expr,
                     const std::string& style, const std::string& fromType);
    void TypeName(std::string& type, uint32_t& length, int16_t& scale, bool& hasLength);
    // PRIMARY KEY or UNIQUE with its optional CLUSTERED / NONCLUSTERED, at
    // the current token; the columns are the caller's.
    IndexDef KeyConstraint(const std::string& name);
    // FOREIGN KEY [(columns)] REFERENCES table [(columns)] [ON DELETE|UPDATE
    // NO ACTION] [NOT FOR REPLICATION], or REFERENCES ... of a column.
    ForeignKeyDef ForeignKey(const std::string& name);
    // CHECK [NOT FOR REPLICATION] (condition), at CHECK: the constraint
    // (its column is the caller's).
    CheckDefaultDef CheckConstraint(const std::string& name);
    // A DEFAULT's expression, read from token `from` to here and translated
    // to `sql`, as the DEFAULT constraint of `column`.
    CheckDefaultDef DefaultConstraint(const std::string& name, const std::string& column, const std::string& sql,
                                      size_t from) const {
        CheckDefaultDef d;
        d.check = false;
        d.name = name;
        d.column = column;
        d.sql = sql;
        // One pair of parentheses around the whole expression is its own.
        size_t begin = from, end = m_p;
        if (end - begin >= 2 && m_t[begin].kind == TokKind::LParen && m_t[end - 1].kind == TokKind::RParen) {
            int depth = 0;
            bool whole = true;
            for (size_t q = begin; q < end && whole; ++q) {
                depth += m_t[q].kind == TokKind::LParen ? 1 : m_t[q].kind == TokKind::RParen ? -1 : 0;
                whole = depth > 0 || q + 1 == end;
            }
            if (whole) ++begin, --end;
        }
        d.text = "(" + ConstraintText(begin, end) + ")";
        return d;
    }
    // Tokens [from, to) of a constraint's expression as SQL Server 2000
    // writes it back into syscomments.
    std::string ConstraintText(size_t from, size_t to) const;
    void BindChecks(Translated& out, const std::vector<std::string>& columns);
    void KeyColumns(IndexDef& idx);
    std::string OdbcEscape();
    std::string Literal(const Wire::Value& v);

    void Insert(Translated& out);
    void Update(Translated& out);
    void Delete(Translated& out);
    void Exec(Translated& out, bool call);
    void ExecArgs(Translated& out, bool parenthesised);
    void CreateTable(Translated& out);
    ColumnDef ColumnDefinition(Translated& out);
    bool AddsColumns();
    bool SwitchesTriggers();
    void CreateIndex(Translated& out, bool unique, bool clustered);
    void Permission(Translated& out);
    void Set(Translated& out);
    void Tran(Translated& out, StmtKind kind);
    void Truncate(Translated& out);
    void Module(Translated& out, bool first, bool alter);
    void TriggerOrFunction(Translated& out, bool first, bool alter);
    void DeclareCursor(Translated& out);
    // DECLARE @name type [, ...].
    void DeclareVariables(Translated& out);
    // WRITETEXT, UPDATETEXT, READTEXT: table.column and the text pointer.
    void TextTarget(Translated& out, const char* function);
    TextOperand TextValue(bool allowNull);
    // The WHERE clause of an UPDATE or DELETE whose text up to it is
    // `head`: a search condition (with the statement's SET ROWCOUNT form),
    // or WHERE CURRENT OF a cursor.
    void WriteWhere(Translated& out, const std::string& head);
    // The column a TEXTPTR or TEXTVALID names, resolved among the tables
    // of the FROM list being read; false when it names none of them.
    bool TextColumn(const std::vector<std::string>& parts, const std::vector<TableRef>& tables,
                    const std::vector<std::string>& aliases, TableRef& table, std::string& alias, ColumnInfo& column);
    // WHERE CURRENT OF name, after WHERE: true (with the cursor named in
    // `out`) when the statement is positioned.
    bool CurrentOf(Translated& out);

    // Nesting guard: deeply nested input is refused, not recursed into.
    struct Depth {
        Parser& p;
        explicit Depth(Parser& parser) : p(parser) {
            if (++p.m_depth > kMaxDepth)
                p.Fail(191, "42000", "Some part of your SQL statement is nested too deeply. Rewrite the query or "
                                     "break it up into smaller queries.");
        }
        ~Depth() { --p.m_depth; }
    };
    static constexpr int kMaxDepth = 128;
    int m_depth = 0;
    // The conversion that a value stored in column `c`, or compared with
    // it, takes: standin_datetime or standin_smalldatetime (SQL Server
    // converts the other side to the column's date type); empty for a
    // column of another type.
    static std::string DateConversion(const ColumnInfo& c) {
        if (c.typeName == "datetime") return "standin_datetime";
        if (c.typeName == "smalldatetime") return "standin_smalldatetime";
        return "";
    }
    // The declared type of the column that tokens [from, to) name, when
    // they name one column alone of the tables in scope; empty otherwise.
    std::string OperandColumnType(size_t from, size_t to);
    // Whether tokens [from, to) name a column of a type SQL Server does not
    // compare by a collation (numbers, binary data): a comparison with it
    // takes no collation of its own, so the column's index can serve it.
    bool UncollatedColumn(size_t from, size_t to) {
        std::string type = Lower(OperandColumnType(from, to));
        type = type.substr(0, type.find('('));
        static const char* const kUncollated[] = {"tinyint", "smallint", "int",   "bigint", "bit",
                                                  "decimal", "numeric",  "money", "smallmoney", "float",
                                                  "real",    "binary",   "varbinary", "image", "timestamp"};
        for (const char* u : kUncollated)
            if (type == u) return true;
        return false;
    }
    // The date conversion of that column (DateConversion), or empty.
    std::string OperandDateConversion(size_t from, size_t to) {
        ColumnInfo c;
        c.typeName = OperandColumnType(from, to);
        return DateConversion(c);
    }
    // The type of the expression that tokens [from, to) spell, as far as
    // the statement tells it: a column's, a variable's or a literal's
    // type, CONVERT's or CAST's, GETDATE's; "nvarchar" for an expression
    // with a national operand (SQL Server's nvarchar outranks varchar);
    // empty when it is not known.
    std::string OperandType(size_t from, size_t to);
    // The value `e` assigned to local variable `name`: converted to a
    // date variable's type (its 1/300 second or minute, 241 or 242 for a
    // text that is no such date); other types take the value as
    // Session::AsVariable fits it.
    std::string Assigned(const std::string& name, const std::string& e, bool text) {
        if (!m_r) return e;
        ColumnInfo c;
        c.typeName = m_r->VariableType(name);
        return Converted(DateConversion(c), e, text);
    }
    // `e` under the date conversion `conversion`, or `e` itself; `text`
    // when `e` is character text (CharacterOperand), which the conversion
    // reads in SET DATEFORMAT's order whatever its form.
    static std::string Converted(const std::string& conversion, const std::string& e, bool text = false) {
        return conversion.empty() ? e : conversion + "(" + e + (text ? ", 1)" : ")");
    }
    // Whether tokens [from, to) spell character text: a string, or a
    // character column, variable or expression; not a value the stand-in
    // holds as a date ("YYYY-MM-DD hh:mm:ss.fff"), nor one whose type the
    // statement does not tell.
    bool CharacterOperand(size_t from, size_t to) {
        if (to == from + 1 && (m_t[from].kind == TokKind::String || m_t[from].kind == TokKind::NString)) return true;
        return IsCharacterType(OperandType(from, to));
    }
    // `e` as standin_number takes it for a column of type `type`: a number
    // literal of a decimal or money column as its text, so no digit is
    // lost to a double on the way (SQLite reads 1234567890123456.7891 as
    // a double); `e` itself otherwise.
    static std::string ExactOperand(const std::string& type, const std::string& e) {
        if (!IsExactNumericType(type)) return e;
        std::string literal;
        for (char ch : e)
            if (ch != ' ' && ch != '(' && ch != ')') literal += ch;
        size_t p = literal[0] == '-' || literal[0] == '+' ? 1 : 0;
        bool digit = false, point = false;
        for (; p < literal.size(); ++p) {
            const char ch = literal[p];
            if (std::isdigit(static_cast<unsigned char>(ch))) digit = true;
            else if (ch == '.' && !point) point = true;
            else break;
        }
        if (!digit) return e;
        if (p < literal.size() && (literal[p] == 'e' || literal[p] == 'E')) {
            ++p;
            if (p < literal.size() && (literal[p] == '-' || literal[p] == '+')) ++p;
            const size_t digits = p;
            while (p < literal.size() && std::isdigit(static_cast<unsigned char>(literal[p]))) ++p;
            if (p == digits) return e;
        }
        return p == literal.size() ? QuoteString(literal) : e;
    }
    // The other side of a comparison with a decimal or money column, as
    // that column holds it (standin_number): the same value takes the same
    // form on both sides, to its last digit. `e` itself when the column is
    // of another type or the other side is a column of its own.
    std::string ExactComparand(const std::string& columnType, const std::string& e, size_t from, size_t to) {
        if (!IsExactNumericType(columnType) || !OperandColumnType(from, to).empty() || CharacterOperand(from, to))
            return e;
        return "standin_number(" + ExactOperand(columnType, e) + ", " + QuoteString(columnType) + ")";
    }
    // A value `e` as column `c` stores it: a date rounded to the column's
    // type, a character or binary value fitted to the column's length
    // (padded for char, nchar and binary; refused with 8152 when longer:
    // standin_fit); `e` itself for a column of another type.
    static std::string Stored(const ColumnInfo& c, const std::string& e, bool text = false) {
        const std::string date = DateConversion(c);
        if (!date.empty()) return Converted(date, e, text);
        const size_t open = c.typeName.find('(');
        const std::string base = c.typeName.substr(0, open);
        const char* kind = base == "char" || base == "nchar"         ? "c"
                           : base == "varchar" || base == "nvarchar" ? "v"
                           : base == "binary"                        ? "b"
                           : base == "varbinary"                     ? "x"
                                                                     : nullptr;
        if (!kind) {
            // A number as the column's type takes it (standin_number).
            static const char* const kNumbers[] = {"bit", "tinyint", "smallint", "int", "bigint", "decimal",
                                                   "numeric", "money", "smallmoney"};
            for (const char* n : kNumbers)
                if (base == n) return "standin_number(" + ExactOperand(c.typeName, e) + ", " + QuoteString(c.typeName) + ")";
            return e;
        }
        // A length left out is 1, as CREATE TABLE takes it.
        const unsigned long length = open == std::string::npos ? 1 : std::strtoul(c.typeName.c_str() + open + 1, nullptr, 10);
        if (length == 0) return e;
        return "standin_fit(" + e + ", '" + kind + "', " + std::to_string(length) + ")";
    }

    const std::vector<Token>& m_t;
    size_t m_p;
    size_t m_begin;
    size_t m_end;
    int m_base;
    Resolver* m_r;
    // The columns of each table the statement names, asked of the resolver
    // once: typing each operand asks again, and nothing the translation
    // does changes a table.
    std::map<std::pair<std::string, std::string>, std::vector<ColumnInfo>> m_tableColumns;
    const std::vector<ColumnInfo>& TableColumns(const std::string& schema, const std::string& table) {
        auto key = std::make_pair(schema, Lower(table));
        auto it = m_tableColumns.find(key);
        if (it == m_tableColumns.end()) it = m_tableColumns.emplace(std::move(key), m_r->Columns(schema, table)).first;
        return it->second;
    }
    std::vector<int> m_params;
    size_t m_paramsSeen = 0;
    const std::vector<std::string>* m_declared;
    // SELECT @a = ...: the variables of the items read so far, and the
    // count of items.
    std::vector<std::string> m_assign;
    size_t m_items = 0;
    // The FROM list of the SELECT whose items are being read, read ahead
    // when an item names TEXTPTR.
    std::vector<TableRef> m_fromTables;
    std::vector<std::string> m_fromAliases;
};


}  // namespace Translation
}  // namespace Engine
}  // namespace SqlStandin
