#include "Translator.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Dates.h"
#include "Text.h"
#include "TypeMap.h"

namespace SqlStandin {
namespace Engine {
namespace {

using Standin::Lower;

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool Eq(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Words that end an expression or a table source, so they are never taken
// for an alias.
bool IsReserved(const Token& t) {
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

bool IsStatementWord(const Token& t) {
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

bool IsLockHint(const Token& t) {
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
bool IsName(const Token& t) { return t.kind == TokKind::Ident || t.kind == TokKind::QuotedIdent; }

struct ParseFail {
    Wire::Diag diag;
};

// Types a column or CAST may name, with the length SQL Server implies.
struct TypeInfo {
    const char* name;
    bool takesLength;
    uint32_t defaultLength;
};

const TypeInfo* FindType(const std::string& name) {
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
int TypeBytes(const std::string& t) {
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

bool IsDateType(const std::string& t) { return t == "datetime" || t == "smalldatetime"; }

// The SQLite collation that compares as a SQL Server collation does:
// standin_ci when case does not count, standin_cs when it does (the _CS
// and binary collations); empty for a name that is no collation. Accent,
// kana and width sensitivity are not told apart.
std::string CollationFor(const std::string& name) {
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
constexpr ChainOperator kAddOperators[] = {
    {"+", "standin_add", 0, true, false}, {"-", "standin_sub", 1, true, false}, {"&", " & ", 2, false, false},
    {"|", " | ", 2, false, false},        {"^", "standin_xor", 3, true, true},
};
constexpr ChainOperator kMulOperators[] = {
    {"*", " * ", 0, false, false}, {"/", " / ", 0, false, false}, {"%", " % ", 0, false, false}};
// The operands one call takes at most (SQLite allows 127); a longer run is
// written as nested calls.
constexpr size_t kMaxCallOperands = 100;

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
            for (const ColumnInfo& c : m_r->Columns(ref.schema, ref.table)) names.push_back(c.name);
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
        if (!kind) return e;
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

std::vector<std::string> Parser::ObjectName() {
    std::vector<std::string> parts;
    bool wantName = true;
    while (!AtEnd()) {
        const Token& t = Peek();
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
    if (parts.empty() || wantName || parts.size() > 4) Fail(Peek());
    return parts;
}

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
    if (!m_r) return ref;
    // A trigger's inserted and deleted rows: a table of the connection's
    // own, which the statement names by the word it wrote.
    if (std::string pseudo; parts.size() == 1 && m_r->PseudoTable(Lower(ref.table), pseudo)) {
        ref.schema = "temp";
        ref.table = pseudo;
        return ref;
    }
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
        err.line = Peek().line;
        throw ParseFail{err};
    }
    if (mustExist && !m_r->TableExists(ref.schema, ref.table))
        Fail(208, "42S02", "Invalid object name '" + ref.written + "'.");
    return ref;
}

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
        snprintf(buf, sizeof buf, "%.17g", v.r);
        return buf;
    }
    case Wire::ValueKind::Text: return QuoteString(v.bytes);
    case Wire::ValueKind::Blob: {
        static const char* hex = "0123456789ABCDEF";
        std::string s = "X'";
        for (unsigned char c : v.bytes) {
            s += hex[c >> 4];
            s += hex[c & 15];
        }
        return s + "'";
    }
    }
    return "NULL";
}

// ---- SELECT ----

std::string Parser::Select(bool topLevel) {
    Depth guard(*this);
    std::string limit;
    std::string sql = SelectCore(topLevel, limit);
    while (Word("union") || Word("except") || Word("intersect")) {
        std::string op = Upper(Next().text);
        if (op == "UNION" && Accept("all")) op += " ALL";
        std::string dummy;
        if (Accept(TokKind::LParen)) {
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
            std::string e = Expr();
            sql += e;
            if (ExplicitCollation(m_p).empty()) sql += " COLLATE standin_ci";
            if (Accept("asc")) sql += " ASC";
            else if (Accept("desc")) sql += " DESC";
        } while (Accept(TokKind::Comma));
    }
    if (Word("for") || Word("compute") || Word("option")) Fail(Peek());
    if (!limit.empty()) sql += " LIMIT " + limit;
    return sql;
}

std::string Parser::SelectCore(bool topLevel, std::string& limit, std::vector<TableRef>* tablesOut,
                               std::vector<std::string>* aliasesOut) {
    Expect("select");
    std::string sql = "SELECT ";
    if (Accept("distinct")) sql += "DISTINCT ";
    else Accept("all");
    if (Accept("top")) {
        bool paren = Accept(TokKind::LParen);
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
        m_fromTables = tables;
        m_fromAliases = aliases;
    }
    // SELECT * leaves out hidden columns (a login's password hash), so a
    // star over a table that has any is spelled out.
    for (auto it = stars.rbegin(); it != stars.rend(); ++it) {
        std::string expansion;
        bool hidden = false;
        for (size_t i = 0; i < tables.size(); ++i) {
            if (!it->qualifier.empty() && !Eq(aliases[i], it->qualifier.c_str())) continue;
            if (!m_r) continue;
            std::vector<ColumnInfo> cols = m_r->Columns(tables[i].schema, tables[i].table);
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
        if (topLevel) ++m_items;
        // @name = expression: the item's value goes to the variable.
        if (topLevel && Peek().kind == TokKind::Variable && Peek(1).kind == TokKind::Op && Peek(1).text == "=" &&
            !AtEnd()) {
            const std::string name = Lower(Peek().text);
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
        if (topLevel || !alias.empty()) text += " AS " + QuoteIdent(alias);
    } while (Accept(TokKind::Comma));
}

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
        m_p = save;
        Fail(Peek(1));
    }
    Expect(TokKind::RParen);
}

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
    std::vector<std::string> parts = ObjectName();
    TableRef ref = Resolve(parts, true);
    sql = TableSql(ref);
    Hints();
    std::string alias;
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

// ---- expressions ----

std::string Parser::Expr() {
    Depth guard(*this);
    std::string e = AndExpr();
    while (Accept("or")) {
        e += " OR ";
        e += AndExpr();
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
    Depth guard(*this);
    if (Accept("not")) return "NOT (" + NotExpr() + ")";
    return Predicate();
}

std::string Parser::OperandColumnType(size_t from, size_t to) {
    if (!m_r || to <= from || (to - from) % 2 == 0) return "";
    std::vector<std::string> parts;
    for (size_t q = from; q < to; ++q) {
        const bool even = (q - from) % 2 == 0;
        if (even ? !IsName(m_t[q]) : m_t[q].kind != TokKind::Dot) return "";
        if (even) parts.push_back(m_t[q].text);
    }
    if (parts.size() > 4 || (m_t[from].kind == TokKind::Ident && IsReserved(m_t[from]))) return "";
    const std::string& name = parts.back();
    const std::string qualifier = parts.size() >= 2 ? parts[parts.size() - 2] : "";
    std::string type;
    int matches = 0;
    for (size_t i = 0; i < m_fromTables.size() && i < m_fromAliases.size(); ++i) {
        if (!qualifier.empty() && !Eq(m_fromAliases[i], qualifier.c_str())) continue;
        for (const ColumnInfo& c : m_r->Columns(m_fromTables[i].schema, m_fromTables[i].table)) {
            if (!Eq(c.name, name.c_str())) continue;
            type = c.typeName;
            ++matches;
        }
    }
    return matches == 1 ? type : "";
}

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
    }
    // A call that spans the whole operand: f( ... ).
    size_t close = 0;
    if (t.kind == TokKind::Ident && to - from >= 3 && m_t[from + 1].kind == TokKind::LParen) {
        int depth = 0;
        for (size_t q = from + 1; q < to && !close; ++q) {
            if (m_t[q].kind == TokKind::LParen) ++depth;
            else if (m_t[q].kind == TokKind::RParen && --depth == 0) close = q;
        }
    }
    if (close == to - 1) {
        if (IsWord(t, "getdate")) return "datetime";
        if (IsWord(t, "convert") && IsName(m_t[from + 2])) return Lower(m_t[from + 2].text);
        if (IsWord(t, "cast")) {
            int depth = 0;
            for (size_t q = from + 2; q + 1 < close; ++q) {
                if (m_t[q].kind == TokKind::LParen) ++depth;
                else if (m_t[q].kind == TokKind::RParen) --depth;
                else if (depth == 0 && IsWord(m_t[q], "as") && IsName(m_t[q + 1])) return Lower(m_t[q + 1].text);
            }
        }
    }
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
        if (op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=") sqlOp = op;
        else if (op == "!=") sqlOp = "<>";
        else if (op == "!<") sqlOp = ">=";
        else if (op == "!>") sqlOp = "<=";
        if (!sqlOp.empty()) {
            ++m_p;
            const size_t rightStart = m_p;
            std::string right = AddExpr();
            const std::string rightDate = OperandDateConversion(rightStart, m_p);
            if (!leftDate.empty() && rightDate.empty())
                right = Converted(leftDate, right, CharacterOperand(rightStart, m_p));
            else if (leftDate.empty() && !rightDate.empty())
                left = Converted(rightDate, left, CharacterOperand(leftStart, leftEnd));
            // Comparisons follow the server's default collation (case and
            // trailing blanks do not count) unless a side names its own;
            // two sides naming different ones conflict.
            std::string rightCollation = ExplicitCollation(m_p);
            if (!leftCollation.empty() && !rightCollation.empty() && leftCollation != rightCollation)
                Fail(468, "42000", "Cannot resolve collation conflict for " + op + " operation.");
            if (!leftCollation.empty() || !rightCollation.empty())
                return "(" + left + " " + sqlOp + " " + right + ")";
            return "(" + left + " " + sqlOp + " " + right + " COLLATE standin_ci)";
        }
    }
    bool negate = false;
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
                const size_t from = m_p;
                const std::string item = Expr();
                list += Converted(leftDate, item, CharacterOperand(from, m_p));
            } while (Accept(TokKind::Comma));
        }
        Expect(TokKind::RParen);
        if (!leftCollation.empty()) return "(" + left + " " + n + "IN (" + list + "))";
        return "(" + left + " COLLATE standin_ci " + n + "IN (" + list + "))";
    }
    if (Accept("like")) {
        std::string pattern = AddExpr();
        std::string s = "(" + left + " " + n + "LIKE " + pattern;
        if (Accept("escape")) s += " ESCAPE " + AddExpr();
        return s + ")";
    }
    if (Accept("between")) {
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
    return left;
}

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
        bool extend = !runs.empty() && steps[runs.back().begin].op->group == op->group &&
                      (!op->function || (op->variadic && i - runs.back().begin + 1 < kMaxCallOperands));
        if (extend) runs.back().end = i + 1;
        else runs.push_back({i, i + 1});
    }
    std::string e;
    e.reserve(size);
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

std::string Parser::Unary() {
    Depth guard(*this);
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

std::string Parser::OdbcEscape() {
    // {ts '...'}, {d '...'}, {t '...'} and {fn f(...)}.
    if (Accept("ts") || Accept("d") || Accept("t")) {
        const Token& kind = m_t[m_p - 1];
        if (Peek().kind != TokKind::String) Fail(Peek());
        std::string v = Next().text;
        Expect(TokKind::RBrace);
        if (IsWord(kind, "t")) return QuoteString(v);
        // An escape's date is year, month and day whatever SET DATEFORMAT
        // says: it is given as the value the stand-in holds.
        std::string held;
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
        bool before = m_p - 1 > m_begin && arithmetic(m_t[m_p - 2]);
        bool after = !AtEnd() && arithmetic(Peek());
        if ((before || after) && !digits.empty() && digits.size() <= 16)
            return std::to_string(static_cast<int64_t>(std::strtoull(digits.c_str(), nullptr, 16)));
        return "X'" + digits + "'";
    }
    case TokKind::Param: ++m_p; return Param();
    case TokKind::SysVariable: {
        ++m_p;
        std::string name = Upper(t.text);
        if (!m_r) return "NULL";
        Wire::Value v;
        if (!m_r->SystemVariable(name, v)) Fail(137, "42000", "Must declare the variable '@@" + t.text + "'.");
        return Literal(v);
    }
    case TokKind::Variable: {
        const std::string name = Lower(t.text);
        bool declared = m_declared && std::find(m_declared->begin(), m_declared->end(), name) != m_declared->end();
        Wire::Value v;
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
    if (t.kind == TokKind::Ident) {
        if (Eq(t.text, "null")) { ++m_p; return "NULL"; }
        if (Eq(t.text, "case")) {
            ++m_p;
            std::string s = "CASE";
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

// An index's or key's column list, "(a [ASC|DESC], ...)"; the order
// words are accepted and not kept.
void Parser::KeyColumns(IndexDef& idx) {
    Expect(TokKind::LParen);
    do {
        idx.columns.push_back(Name());
        if (!Accept("asc")) Accept("desc");
    } while (Accept(TokKind::Comma));
    Expect(TokKind::RParen);
}

ForeignKeyDef Parser::ForeignKey(const std::string& name) {
    ForeignKeyDef fk;
    fk.name = name;
    if (Accept("foreign")) {
        Expect("key");
        if (Peek().kind == TokKind::LParen) {
            IndexDef cols;
            KeyColumns(cols);
            fk.columns = cols.columns;
        }
    }
    Expect("references");
    std::vector<std::string> parts = ObjectName();
    fk.references = Resolve(parts, false);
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
    if (Accept("not")) {
        Expect("for");
        Expect("replication");
    }
    Expect(TokKind::LParen);
    const size_t from = m_p;
    d.sql = Expr();
    d.text = "(" + ConstraintText(from, m_p) + ")";
    for (size_t q = from; q < m_p; ++q)
        if ((m_t[q].kind == TokKind::QuotedIdent || (m_t[q].kind == TokKind::Ident && !IsReserved(m_t[q]))) &&
            m_t[q + 1].kind != TokKind::LParen && m_t[q + 1].kind != TokKind::Dot)
            d.reads.push_back(m_t[q].text);
    Expect(TokKind::RParen);
    return d;
}

// A CHECK that reads one column of the table alone is that column's.
void Parser::BindChecks(Translated& out, const std::vector<std::string>& columns) {
    for (CheckDefaultDef& d : out.checkDefaults) {
        if (!d.check) continue;
        std::string only;
        bool one = true;
        for (const std::string& n : d.reads) {
            auto c = std::find_if(columns.begin(), columns.end(), [&](const std::string& x) { return Eq(x, n.c_str()); });
            if (c == columns.end()) continue;
            if (!only.empty() && !Eq(only, c->c_str())) one = false;
            only = *c;
        }
        if (!one) d.column.clear();
        else if (!only.empty()) d.column = only;
    }
}

// SQL Server 2000 keeps a constraint's expression as it decompiles it: a
// column in brackets, keywords, types and function names in lower case,
// one blank between operands and operators, none after a comma, and a
// list `c IN (a, b)` as "c = b or (c = a)", the last value first.
std::string Parser::ConstraintText(size_t from, size_t to) const {
    std::string out;
    bool glue = true;  // no blank before the next token
    auto put = [&](const std::string& text, bool tight) {
        if (!glue && !tight) out += ' ';
        out += text;
        glue = false;
    };
    auto token = [&](size_t q) -> std::string {
        const Token& t = m_t[q];
        switch (t.kind) {
            case TokKind::Ident: {
                const bool call = q + 1 < to && m_t[q + 1].kind == TokKind::LParen;
                // CONVERT(type, ...) and CAST(... AS type) name a type.
                const bool type = q > from && FindType(Lower(t.text)) &&
                                  (IsWord(m_t[q - 1], "as") ||
                                   (m_t[q - 1].kind == TokKind::LParen && q - 1 > from && IsWord(m_t[q - 2], "convert")));
                if (IsReserved(t) || call || type) return Lower(t.text);
                return "[" + t.text + "]";
            }
            case TokKind::QuotedIdent: {
                std::string n = "[";
                for (char c : t.text) n += c == ']' ? std::string("]]") : std::string(1, c);
                return n + "]";
            }
            case TokKind::String:
            case TokKind::NString: {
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
                if (r + 1 >= to || k == TokKind::LParen || k == TokKind::RParen || k == TokKind::Comma) {
                    simple = false;
                    break;
                }
                values.push_back(token(r));
                if (m_t[r + 1].kind == TokKind::Comma) {
                    r += 2;
                    continue;
                }
                simple = m_t[r + 1].kind == TokKind::RParen;
                ++r;
                break;
            }
            if (simple && r < to && m_t[r].kind == TokKind::RParen && !values.empty()) {
                const std::string column = token(q);
                std::string list = "(" + column + " = " + values.front() + ")";
                for (size_t i = 1; i < values.size(); ++i)
                    list = "(" + column + " = " + values[i] + " or " + list + ")";
                put(list.substr(1, list.size() - 2), false);
                q = r;
                continue;
            }
        }
        const bool tight = t.kind == TokKind::RParen || t.kind == TokKind::Comma || t.kind == TokKind::Dot ||
                           (t.kind == TokKind::LParen && q > from && m_t[q - 1].kind == TokKind::Ident &&
                            !IsReserved(m_t[q - 1]));
        put(token(q), tight);
        glue = t.kind == TokKind::LParen || t.kind == TokKind::Dot || t.kind == TokKind::Comma ||
               (t.kind == TokKind::Op && (t.text == "-" || t.text == "+" || t.text == "~") &&
                (q == from || m_t[q - 1].kind == TokKind::LParen || m_t[q - 1].kind == TokKind::Comma ||
                 m_t[q - 1].kind == TokKind::Op));
    }
    return out;
}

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
    idx.clustered = idx.primaryKey;
    if (Accept("clustered")) idx.clustered = true;
    else if (Accept("nonclustered")) idx.clustered = false;
    return idx;
}

void Parser::TypeName(std::string& type, uint32_t& length, int16_t& scale, bool& hasLength) {
    if (!IsName(Peek())) Fail(Peek());
    std::string name = Lower(Next().text);
    if (name == "double" && Accept("precision")) name = "float";
    if ((name == "char" || name == "character") && Accept("varying")) name = "varchar";
    const TypeInfo* info = FindType(name);
    if (!info) Fail(2715, "42000", "Column or parameter #1: Cannot find data type " + name + ".");
    if (name == "integer") name = "int";
    if (name == "character") name = "char";
    if (name == "dec") name = "decimal";
    if (name == "rowversion") name = "timestamp";
    type = name;
    length = info->defaultLength;
    scale = 0;
    hasLength = false;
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
    if ((type == "char" || type == "nchar") && size <= 8000)
        return "substr(" + text + " || " + QuoteString(std::string(size, ' ')) + ", 1, " + std::to_string(size) + ")";
    if (hasLength || type == "varchar" || type == "nvarchar")
        return "substr(" + text + ", 1, " + std::to_string(size) + ")";
    return text;
}

std::string Parser::Function(const std::string& rawName) {
    std::string name = Lower(rawName);
    Expect(TokKind::LParen);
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
        const std::string column = Lower(Name());
        Expect(TokKind::RParen);
        return "standin_updated(" + QuoteString(column) + ")";
    }
    if (name == "columns_updated") {
        Expect(TokKind::RParen);
        return "standin_columns_updated()";
    }
    if (name == "count" || name == "sum" || name == "avg" || name == "min" || name == "max") {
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
        const std::string fromType = OperandType(from, m_p);
        std::string style;
        if (Accept(TokKind::Comma)) style = Expr();
        Expect(TokKind::RParen);
        return Cast(type, length, hasLength, e, style, fromType);
    }
    if (name == "cast") {
        const size_t from = m_p;
        std::string e = Expr();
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
    if (name == "objectproperty") {
        auto a = args(2, 2);
        return "standin_objectproperty(" + a[0] + ", " + a[1] + ")";
    }
    if (name == "rtrim" || name == "ltrim" || name == "upper" || name == "lower" || name == "abs")
        return name + "(" + args(1, 1)[0] + ")";
    if (name == "len" || name == "datalength") {
        // The argument's type decides: DATALENGTH counts a national
        // character as two bytes and a fixed type by its size, LEN counts
        // the characters of a date as it converts to a string (style 0).
        const size_t from = m_p;
        const std::string a = args(1, 1)[0];
        const std::string type = OperandType(from, m_p - 1);
        if (name == "datalength") return "standin_datalength(" + a + ", " + std::to_string(TypeBytes(type)) + ")";
        return "standin_len(" + (IsDateType(type) ? "standin_datestyle(" + a + ", 0)" : a) + ")";
    }
    if (name == "isnull") {
        auto a = args(2, 2);
        return "ifnull(" + a[0] + ", " + a[1] + ")";
    }
    if (name == "coalesce") {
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
        for (const ColumnInfo& c : m_r->Columns(table.schema, table.table))
            if (Eq(c.name, column.c_str())) found = c.name;
        if (found.empty()) Fail(207, "42S22", "Invalid column name '" + column + "'.");
        return "(CASE WHEN standin_textptr_key(" + pointer + ") = " +
               std::to_string(TextPointerKey(table.schema, table.table, found)) + " AND EXISTS (SELECT 1 FROM " +
               TableSql(table) + " WHERE " + RowIdOf(table) + " = standin_textptr_row(" + pointer + ") AND " +
               QuoteIdent(found) + " IS NOT NULL) THEN 1 ELSE 0 END)";
    }
    if (name == "db_name") {
        args(0, 0);
        return m_r ? QuoteString(m_r->CurrentDatabaseName()) : "NULL";
    }
    Fail(195, "42000", "'" + rawName + "' is not a recognized function name.");
}

bool Parser::TextColumn(const std::vector<std::string>& parts, const std::vector<TableRef>& tables,
                        const std::vector<std::string>& aliases, TableRef& table, std::string& alias,
                        ColumnInfo& column) {
    const std::string& name = parts.back();
    const std::string qualifier = parts.size() >= 2 ? parts[parts.size() - 2] : "";
    int matches = 0;
    for (size_t i = 0; i < tables.size(); ++i) {
        if (!qualifier.empty() && !Eq(aliases[i], qualifier.c_str())) continue;
        for (const ColumnInfo& c : m_r->Columns(tables[i].schema, tables[i].table)) {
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

void Parser::WriteWhere(Translated& out, const std::string& head) {
    const std::string rowId = RowIdOf(out.target);
    std::string where;
    if (Accept("where")) {
        if (CurrentOf(out)) {
            out.sql = head + " WHERE " + rowId + " = " + kCursorRowParam;
            return;
        }
        where = Expr();
    }
    out.sql = where.empty() ? head : head + " WHERE " + where;
    out.limitedSql = head + " WHERE " + rowId + " IN (SELECT " + rowId + " FROM " + TableSql(out.target) +
                     (where.empty() ? "" : " WHERE " + where) + " LIMIT " + kRowCountParam + ")";
}

void Parser::DeclareVariables(Translated& out) {
    out.kind = StmtKind::Declare;
    out.family = "declare";
    do {
        if (Peek().kind != TokKind::Variable || AtEnd()) Fail(Peek());
        const std::string written = Next().text;
        const std::string name = Lower(written);
        Accept("as");
        if (Word("cursor") || Word("table")) Fail(Peek());
        ColumnDef c;
        bool hasLength = false;
        TypeName(c.typeName, c.size, c.scale, hasLength);
        if (c.typeName == "text" || c.typeName == "ntext" || c.typeName == "image")
            Fail(2739, "42000", "The text, ntext, and image data types are invalid for local variables.");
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

TextOperand Parser::TextValue(bool allowNull) {
    TextOperand v;
    if (AtEnd()) Fail(Peek());
    const Token& t = Peek();
    bool negative = false;
    if (t.kind == TokKind::Op && t.text == "-" && Peek(1).kind == TokKind::Number) {
        ++m_p;
        negative = true;
    }
    const Token& u = Peek();
    switch (u.kind) {
    case TokKind::Variable:
        if (negative) Fail(u);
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
        std::string digits = u.text.size() % 2 ? "0" + u.text : u.text;
        v.value.kind = Wire::ValueKind::Blob;
        for (size_t i = 0; i < digits.size(); i += 2)
            v.value.bytes += static_cast<char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
        return v;
    }
    case TokKind::Number:
        if (u.text.find_first_not_of("0123456789") != std::string::npos) Fail(u);
        ++m_p;
        v.value.kind = Wire::ValueKind::Int;
        v.value.i = std::strtoll(u.text.c_str(), nullptr, 10) * (negative ? -1 : 1);
        return v;
    default:
        if (!negative && allowNull && IsWord(u, "null")) {
            ++m_p;
            return v;
        }
        Fail(u);
    }
}

void Parser::TextTarget(Translated& out, const char* function) {
    std::vector<std::string> parts = ObjectName();
    if (parts.size() < 2) Fail(Peek());
    out.textColumn = parts.back();
    parts.pop_back();
    out.target = Resolve(parts, true);
    if (m_r) {
        ColumnInfo col;
        bool found = false;
        for (const ColumnInfo& c : m_r->Columns(out.target.schema, out.target.table))
            if (Eq(c.name, out.textColumn.c_str())) {
                col = c;
                found = true;
            }
        if (!found) Fail(207, "42S22", "Invalid column name '" + out.textColumn + "'.");
        if (col.typeName != "text" && col.typeName != "ntext" && col.typeName != "image")
            Fail(8116, "42000", "Argument data type " + col.typeName + " is invalid for argument 1 of " +
                                    std::string(function) + " function.");
        out.textColumn = col.name;
        out.textType = col.typeName;
        out.textKey = TextPointerKey(out.target.schema, out.target.table, col.name);
    }
    out.textPointer = TextValue(true);
}

// ---- DML ----

void Parser::Insert(Translated& out) {
    out.kind = StmtKind::Insert;
    out.family = "insert";
    Accept("into");
    std::vector<std::string> parts = ObjectName();
    out.target = WriteTarget(parts);
    std::vector<std::string> cols;
    bool listed = false;
    if (Peek().kind == TokKind::LParen && !IsWord(Peek(1), "select")) {
        ++m_p;
        listed = true;
        do cols.push_back(Name());
        while (Accept(TokKind::Comma));
        Expect(TokKind::RParen);
    }
    std::vector<ColumnInfo> tableCols;
    if (m_r) tableCols = m_r->Columns(out.target.schema, out.target.table);
    if (listed) {
        for (const std::string& c : cols)
            for (const ColumnInfo& tc : tableCols)
                if (tc.identity && Eq(tc.name, c.c_str())) out.namesIdentity = true;
    } else if (m_r) {
        for (const ColumnInfo& tc : tableCols)
            if (!tc.identity && !tc.hidden) cols.push_back(tc.name);
    }
    std::string sql = "INSERT INTO " + TableSql(out.target);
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
                const size_t from = m_p;
                if (Accept("default")) values.push_back("NULL");
                else values.push_back(Expr());
                texts.push_back(CharacterOperand(from, m_p));
            } while (Accept(TokKind::Comma));
            Expect(TokKind::RParen);
            bool hasIdentity = false;
            for (const ColumnInfo& tc : tableCols) hasIdentity = hasIdentity || tc.identity;
            if (m_r && !listed && hasIdentity && values.size() == cols.size() + 1)
                Fail(8101, "23000", "An explicit value for the identity column in table '" + out.target.table +
                                        "' can only be specified when a column list is used and IDENTITY_INSERT is ON.");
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
        bool fits = false;
        for (size_t i = 0; i < cols.size(); ++i) {
            const std::string value = QuoteIdent("c" + std::to_string(i + 1));
            std::string stored = value;
            for (const ColumnInfo& tc : tableCols)
                if (Eq(tc.name, cols[i].c_str())) stored = Stored(tc, value);
            fits = fits || stored != value;
            fitted += (i ? ", " : "") + stored;
        }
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
        out.limitedSql = sql + " SELECT * FROM (" + select + ") LIMIT " + kRowCountParam;
        return;
    }
    Fail(Peek());
}

void Parser::Update(Translated& out) {
    out.kind = StmtKind::Update;
    out.family = "update";
    std::vector<std::string> parts = ObjectName();
    out.target = WriteTarget(parts);
    Hints();
    Expect("set");
    std::vector<ColumnInfo> tableCols;
    if (m_r) tableCols = m_r->Columns(out.target.schema, out.target.table);
    std::string sql = "UPDATE " + TableSql(out.target) + " SET ";
    // The SET values name the table's columns, as its WHERE clause does
    // (a character column's text set into a datetime column is read as
    // text).
    m_fromTables = {out.target};
    m_fromAliases = {out.target.table};
    bool firstItem = true;
    do {
        std::vector<std::string> col;
        do col.push_back(Name());
        while (Accept(TokKind::Dot));
        if (!AcceptOp("=")) Fail(Peek());
        if (!firstItem) sql += ", ";
        firstItem = false;
        const ColumnInfo* column = nullptr;
        for (const ColumnInfo& tc : tableCols)
            if (Eq(tc.name, col.back().c_str())) column = &tc;
        const size_t from = m_p;
        std::string value = Expr();
        sql += QuoteIdent(col.back()) + " = " + (column ? Stored(*column, value, CharacterOperand(from, m_p)) : value);
        out.names.push_back(Lower(col.back()));
    } while (Accept(TokKind::Comma));
    if (Word("from")) Fail(Peek());
    m_fromTables = {out.target};
    m_fromAliases = {out.target.table};
    WriteWhere(out, sql);
}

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
    if (Word("from")) Fail(Peek());
    m_fromTables = {out.target};
    m_fromAliases = {out.target.table};
    WriteWhere(out, sql);
}

void Parser::Truncate(Translated& out) {
    out.kind = StmtKind::Truncate;
    out.family = "truncate";
    Expect("table");
    std::vector<std::string> parts = ObjectName();
    out.target = Resolve(parts, false);
    if (m_r && !m_r->TableExists(out.target.schema, out.target.table)) {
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
    if (!Word("select") || IsWord(Peek(1), "distinct") || IsWord(Peek(1), "top")) Fail(Peek(1));
    const Token& head = Peek();
    std::string limit;
    std::vector<TableRef> tables;
    std::vector<std::string> aliases;
    std::string select = SelectCore(true, limit, &tables, &aliases);
    if (tables.size() != 1) Fail(head);
    if (Accept("for")) {
        if (Accept("update")) {
            if (Accept("of")) {
                do Name();
                while (Accept(TokKind::Comma));
            }
        } else {
            Expect("read");
            Expect("only");
            readOnly = true;
        }
    }
    if (readOnly) out.options.push_back("READ_ONLY");
    out.target = tables[0];
    // SelectCore's text starts "SELECT "; the row id goes first.
    std::string rowId = QuoteIdent(kCursorRowIdColumn);
    out.sql = "SELECT * FROM (SELECT " + QuoteIdent(aliases[0]) + "." + RowIdOf(tables[0]) + " AS " + rowId + ", " + select.substr(7) +
              ") WHERE " + rowId + " > " + kCursorAfterParam + " ORDER BY " + rowId + " LIMIT 1";
}

// ---- procedures ----

void Parser::ExecArgs(Translated& out, bool parenthesised) {
    auto stop = [&] {
        return AtEnd() || (parenthesised && Peek().kind == TokKind::RParen);
    };
    if (stop()) return;
    do {
        ExecArg a;
        if (Peek().kind == TokKind::Variable && Peek(1).kind == TokKind::Op && Peek(1).text == "=") {
            a.name = Next().text;
            ++m_p;
        }
        bool negative = AcceptOp("-");
        const Token& t = Peek();
        if (AtEnd()) Fail(t);
        switch (t.kind) {
        case TokKind::Param:
            a.param = m_base + static_cast<int>(m_paramsSeen);
            ++m_paramsSeen;
            break;
        case TokKind::String:
        case TokKind::NString:
            a.value.kind = Wire::ValueKind::Text;
            a.value.bytes = t.text;
            a.national = t.kind == TokKind::NString;
            break;
        case TokKind::Hex: {
            a.value.kind = Wire::ValueKind::Blob;
            std::string digits = t.text.size() % 2 ? "0" + t.text : t.text;
            for (size_t i = 0; i < digits.size(); i += 2)
                a.value.bytes += static_cast<char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
            break;
        }
        case TokKind::Number:
            if (t.text.find_first_of(".eE") != std::string::npos) {
                a.value.kind = Wire::ValueKind::Real;
                a.value.r = std::strtod(t.text.c_str(), nullptr) * (negative ? -1 : 1);
            } else {
                a.value.kind = Wire::ValueKind::Int;
                a.value.i = std::strtoll(t.text.c_str(), nullptr, 10) * (negative ? -1 : 1);
            }
            break;
        case TokKind::Ident:
        case TokKind::QuotedIdent:
            // A procedure takes a bare word as a character string
            // (xp_msver ProductVersion); NULL is the null value, DEFAULT
            // the parameter's default.
            if (negative) Fail(t);
            if (t.kind == TokKind::Ident && Eq(t.text, "null")) break;
            if (t.kind == TokKind::Ident && Eq(t.text, "default")) {
                a.useDefault = true;
                break;
            }
            if (t.kind == TokKind::Ident && IsReserved(t)) Fail(t);
            a.value.kind = Wire::ValueKind::Text;
            a.value.bytes = t.text;
            break;
        case TokKind::SysVariable:
            // @@SERVICENAME and the like pass their value, as a variable would.
            if (negative) Fail(t);
            if (m_r && !m_r->SystemVariable(Upper(t.text), a.value))
                Fail(137, "42000", "Must declare the variable '@@" + t.text + "'.");
            break;
        case TokKind::Variable: {
            // A local variable passes its value, and takes the parameter's
            // when both are OUTPUT.
            if (negative) Fail(t);
            a.variable = Lower(t.text);
            bool declared = m_declared && std::find(m_declared->begin(), m_declared->end(), a.variable) != m_declared->end();
            if (m_r ? !m_r->Variable(a.variable, a.value) : !declared)
                Fail(137, "42000", "Must declare the variable '@" + t.text + "'.");
            break;
        }
        default: Fail(t);
        }
        ++m_p;
        if (Accept("output") || Accept("out")) a.output = true;
        out.args.push_back(std::move(a));
    } while (Accept(TokKind::Comma));
}

void Parser::Exec(Translated& out, bool call) {
    out.kind = StmtKind::Exec;
    out.family = "exec";
    if (!call && Accept(TokKind::LParen)) {
        // EXEC ('...' [+ '...' ...]): the literals joined are a batch that
        // runs when the statement does.
        out.kind = StmtKind::ExecString;
        do {
            if (Peek().kind == TokKind::Variable)
                Fail(137, "42000", "Must declare the variable '@" + Peek().text + "'.");
            if ((Peek().kind != TokKind::String && Peek().kind != TokKind::NString) || AtEnd()) Fail(Peek());
            out.batchText += Next().text;
        } while (AcceptOp("+"));
        Expect(TokKind::RParen);
        return;
    }
    if (!call && Peek().kind == TokKind::Variable && Peek(1).kind == TokKind::Op && Peek(1).text == "=") {
        // EXEC @status = proc ...: the return status goes to the variable.
        const Token& v = Next();
        out.returnVariable = Lower(v.text);
        bool declared =
            m_declared && std::find(m_declared->begin(), m_declared->end(), out.returnVariable) != m_declared->end();
        Wire::Value ignored;
        if (m_r ? !m_r->Variable(out.returnVariable, ignored) : !declared)
            throw ParseFail{MakeDiag(137, "42000", "Must declare the variable '@" + v.text + "'.", v.line)};
        ++m_p;
    }
    if (Peek().kind == TokKind::Variable) Fail(Peek());
    std::vector<std::string> parts = ObjectName();
    for (size_t i = 0; i < parts.size(); ++i) out.procWritten += (i ? "." : "") + parts[i];
    out.procName = Lower(parts.back());
    if (parts.size() >= 2) out.procOwner = parts[parts.size() - 2];
    if (parts.size() >= 3) out.database = parts[parts.size() - 3];
    if (parts.size() >= 3 && m_r) {
        std::string schema;
        Wire::Diag err;
        if (!m_r->Schema(parts[parts.size() - 3], schema, err)) {
            err.line = Peek().line;
            throw ParseFail{err};
        }
    }
    if (call && Accept(TokKind::LParen)) {
        ExecArgs(out, true);
        Expect(TokKind::RParen);
    } else if (!call) {
        ExecArgs(out, false);
    }  // {call proc} without a list: no arguments
}

// ---- DDL ----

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
    for (;;) {
        std::string colConstraint;
        if (Accept("constraint")) colConstraint = Name();
        if (Accept("identity")) {
            c.identity = true;
            c.nullable = false;
            if (Accept(TokKind::LParen)) {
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
            if (!fk.columns.empty()) Fail(Peek());
            fk.columns.push_back(c.name);
            fk.columnLevel = true;
            out.foreignKeys.push_back(fk);
        } else if (Word("check")) {
            CheckDefaultDef d = CheckConstraint(colConstraint);
            d.column = c.name;
            out.checkDefaults.push_back(d);
        } else if (Accept("default")) {
            const size_t from = m_p;
            c.defaultSql = Unary();
            out.checkDefaults.push_back(DefaultConstraint(colConstraint, c.name, c.defaultSql, from));
            if (Word("with") && IsWord(Peek(1), "values")) {
                m_p += 2;
                c.withValues = true;
            }
        } else if (Accept("collate")) {
            Name();
        } else if (Accept("rowguidcol")) {
            c.rowGuid = true;
        } else {
            if (!colConstraint.empty()) Fail(Peek());
            break;
        }
    }
    return c;
}

// At ALTER TABLE: whether the statement adds columns (ADD followed by no
// constraint).
bool Parser::AddsColumns() {
    const size_t at = m_p;
    m_p += 2;
    ObjectName();
    const bool adds = Word("add") && !IsWord(Peek(1), "constraint") && !IsWord(Peek(1), "check") &&
                      !IsWord(Peek(1), "default");
    m_p = at;
    return adds;
}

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
        out.columns.push_back(ColumnDefinition(out));
    } while (Accept(TokKind::Comma));
    Expect(TokKind::RParen);
    if (Accept("on")) Name();
    if (Accept("textimage_on")) Name();
    if (out.columns.empty()) Fail(Peek());
    int pkCount = 0;
    for (IndexDef& idx : out.indexes) {
        if (idx.primaryKey) ++pkCount;
        for (const std::string& col : idx.columns) {
            bool found = false;
            for (ColumnDef& c : out.columns)
                if (Eq(c.name, col.c_str())) {
                    found = true;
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
            std::string words = Lower(Next().text) == "create" ? "CREATE " : "BACKUP ";
            if (Peek().kind != TokKind::Ident || AtEnd()) Fail(Peek());
            std::string what = Lower(Next().text);
            if (what == "proc") what = "procedure";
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
    if (!out.permissionColumns.empty() && out.target.table.empty()) Fail(Peek());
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
    if (Accept("on")) Name();
    out.indexes.push_back(idx);
}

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
        out.target = Resolve(parts, true);
        if (Accept("on")) out.value = "ON";
        else { Expect("off"); out.value = "OFF"; }
        return;
    }
    if ((first == "ROWCOUNT" || first == "DATEFORMAT") && Peek(1).kind == TokKind::Variable) {
        // SET ROWCOUNT @n, SET DATEFORMAT @f: the variable's value as the
        // statement runs.
        ++m_p;
        out.options.push_back(first);
        out.value = Primary();
        return;
    }
    for (const char* v : valued) {
        if (first == v) {
            ++m_p;
            out.options.push_back(first);
            bool neg = AcceptOp("-");
            if (AtEnd()) Fail(Peek());
            out.value = (neg ? "-" : "") + Next().text;
            return;
        }
    }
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

void Parser::Tran(Translated& out, StmtKind kind) {
    out.kind = kind;
    out.family = "tran";
    bool tranWord = Accept("tran") || Accept("transaction");
    if (!tranWord && kind == StmtKind::BeginTran) Fail(Peek());
    if (!tranWord) Accept("work");
    if (tranWord && !AtEnd() && IsName(Peek())) out.tranName = Next().text;
}

void Parser::Statement(bool first, Translated& out) {
    out.line = Peek().line;
    const Token& t = Peek();
    if (t.kind == TokKind::LBrace) {
        // {? = call proc(...)} or {call proc(...)}
        ++m_p;
        if (Accept(TokKind::Param)) {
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
        out.sql = "SELECT CASE WHEN " + Expr() + " THEN 1 ELSE 0 END";
    } else if (IsWord(t, "else")) {
        ++m_p;
        out.kind = StmtKind::Else;
        out.family = "block";
    } else if (IsWord(t, "begin") && !IsWord(Peek(1), "tran") && !IsWord(Peek(1), "transaction")) {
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
        out.target = Resolve(parts, false);
        Expect("add");
        do {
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
        out.value = Upper(Next().text);
        Expect("trigger");
        if (!Accept("all"))
            do out.names.push_back(Name());
            while (Accept(TokKind::Comma));
    } else if (IsWord(t, "alter") && IsWord(Peek(1), "table")) {
        // ALTER TABLE t DROP COLUMN c [, ...], or DROP CONSTRAINT c [, ...]
        // (value "CONSTRAINT").
        m_p += 2;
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
                if (m_r)
                    for (const ColumnInfo& c : m_r->Columns(out.target.schema, out.target.table)) names.push_back(c.name);
                BindChecks(out, names);
            } else if (Accept("default")) {
                if (with) Fail(m_t[m_p - 1]);
                const size_t from = m_p;
                const std::string sql = Unary();
                const size_t end = m_p;
                Expect("for");
                const std::string column = Name();
                const size_t after = m_p;
                m_p = end;
                out.checkDefaults.push_back(DefaultConstraint(name, column, sql, from));
                m_p = after;
                if (Word("with") && IsWord(Peek(1), "values")) m_p += 2;
            } else if (name.empty()) {
                Fail(Peek());
            } else if (Word("foreign")) {
                ForeignKeyDef fk = ForeignKey(name);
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
            out.value = Upper(Next().text);
            ++m_p;
            if (!Accept("all"))
                do out.names.push_back(Name());
                while (Accept(TokKind::Comma));
        } else {
            Expect("drop");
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
                out.dropTargets.push_back(Resolve(parts, false));
            } while (Accept(TokKind::Comma));
        } else if (Word("proc") || Word("procedure") || Word("view") || Word("trigger") || Word("function")) {
            out.kind = StmtKind::DropModule;
            const Token& what = Next();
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
    if (!AtEnd()) Fail(Peek());
    Bound(out.sql.size() + out.batchText.size());
    out.params = m_params;
}

}  // namespace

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

std::string QuoteIdent(const std::string& name) {
    std::string s = "\"";
    for (char c : name) {
        if (c == '"') s += '"';
        s += c;
    }
    return s + "\"";
}

std::string RowIdName(const std::vector<std::string>& columns) {
    for (const char* name : {"rowid", "_rowid_", "oid"}) {
        bool taken = false;
        for (const std::string& c : columns) taken = taken || Eq(c, name);
        if (!taken) return name;
    }
    return "rowid";
}

std::string QuoteString(const std::string& value) {
    std::string s = "'";
    for (char c : value) {
        if (c == '\'') s += '\'';
        s += c;
    }
    return s + "'";
}

// CREATE|ALTER PROC[EDURE] name [params] [WITH ENCRYPTION|RECOMPILE, ...]
// [FOR REPLICATION] AS body, or CREATE|ALTER VIEW name [(columns)] [WITH
// ENCRYPTION|SCHEMABINDING|VIEW_METADATA, ...] AS select: the rest of the
// batch, which must start with it. The procedure's body is kept as text;
// the view's SELECT is translated.
void Parser::Module(Translated& out, bool first, bool alter) {
    const bool view = IsWord(Next(), "view");
    out.kind = StmtKind::CreateModule;
    out.family = "create";
    out.value = alter ? "ALTER" : "CREATE";
    out.tranName = view ? "V" : "P";
    if (!first)
        Fail(111, "42000", "'" + out.value + (view ? " VIEW" : " PROCEDURE") +
                               "' must be the first statement in a query batch.");
    std::vector<std::string> parts = ObjectName();
    if (parts.size() >= 3 && !parts[parts.size() - 3].empty())
        Fail(166, "42000", "'" + out.value + (view ? " VIEW" : " PROCEDURE") +
                               "' does not allow specifying the database name as a prefix to the object name.");
    out.target = Resolve(parts, false);
    if (view) {
        if (Accept(TokKind::LParen)) {
            do Name();
            while (Accept(TokKind::Comma));
            Expect(TokKind::RParen);
        }
        if (Accept("with")) {
            do {
                if (Accept("encryption")) out.options.push_back("ENCRYPTION");
                else if (!Accept("schemabinding") && !Accept("view_metadata")) Fail(Peek());
            } while (Accept(TokKind::Comma));
        }
        Expect("as");
        if (!Word("select")) Fail(Peek());
        out.sql = Select(true);
        if (Accept("with")) {
            Expect("check");
            Expect("option");
            out.options.push_back("CHECK OPTION");
        }
        return;
    }
    // Parameters up to WITH, FOR or AS; their defaults may hold any tokens.
    int depth = 0;
    while (!AtEnd() && !(depth == 0 && (Word("with") || Word("for") || Word("as")))) {
        if (Peek().kind == TokKind::LParen) ++depth;
        if (Peek().kind == TokKind::RParen) --depth;
        ++m_p;
    }
    if (Accept("with")) {
        do {
            if (Accept("encryption")) out.options.push_back("ENCRYPTION");
            else if (!Accept("recompile")) Fail(Peek());
        } while (Accept(TokKind::Comma));
    }
    if (Accept("for")) Expect("replication");
    Expect("as");
    if (AtEnd()) Fail(Peek());
    m_p = m_end;
}

// CREATE|ALTER TRIGGER name ON table|view [WITH ENCRYPTION] {FOR|AFTER|INSTEAD
// OF} {INSERT, UPDATE, DELETE} [WITH APPEND] [NOT FOR REPLICATION] AS body
// (tranName "TR", the table in dropTargets, the actions in names, INSTEAD
// OF in options), or CREATE|ALTER FUNCTION
// name ([params]) RETURNS type | TABLE | @var TABLE (columns) [WITH
// ENCRYPTION|SCHEMABINDING, ...] [AS] body (tranName "FN", "IF" or "TF"):
// the rest of the batch, which must start with it; the body is kept as
// text.
void Parser::TriggerOrFunction(Translated& out, bool first, bool alter) {
    const bool trigger = IsWord(Next(), "trigger");
    out.kind = StmtKind::CreateModule;
    out.family = "create";
    out.value = alter ? "ALTER" : "CREATE";
    const std::string statement = out.value + (trigger ? " TRIGGER" : " FUNCTION");
    if (!first) Fail(111, "42000", "'" + statement + "' must be the first statement in a query batch.");
    std::vector<std::string> parts = ObjectName();
    if (parts.size() >= 3 && !parts[parts.size() - 3].empty())
        Fail(166, "42000", "'" + statement + "' does not allow specifying the database name as a prefix to the object name.");
    out.target = Resolve(parts, false);
    auto withOptions = [&](bool function) {
        do {
            if (Accept("encryption")) out.options.push_back("ENCRYPTION");
            else if (!function || !Accept("schemabinding")) Fail(Peek());
        } while (Accept(TokKind::Comma));
    };
    if (trigger) {
        out.tranName = "TR";
        Expect("on");
        std::vector<std::string> table = ObjectName();
        out.dropTargets.push_back(Resolve(table, false));
        if (Accept("with")) withOptions(false);
        if (Accept("instead")) {
            Expect("of");
            out.options.push_back("INSTEAD OF");
        } else if (!Accept("for")) {
            Expect("after");
        }
        do {
            if (!Word("insert") && !Word("update") && !Word("delete")) Fail(Peek());
            const std::string action = Upper(Next().text);
            if (std::find(out.names.begin(), out.names.end(), action) == out.names.end()) out.names.push_back(action);
        } while (Accept(TokKind::Comma));
        if (Accept("with")) Expect("append");
        if (Accept("not")) {
            Expect("for");
            Expect("replication");
        }
        Expect("as");
    } else {
        Expect(TokKind::LParen);
        for (int depth = 1; depth > 0; ++m_p) {
            if (AtEnd()) Fail(Peek());
            if (Peek().kind == TokKind::LParen) ++depth;
            if (Peek().kind == TokKind::RParen) --depth;
        }
        Expect("returns");
        if (Peek().kind == TokKind::Variable) {
            out.tranName = "TF";
            ++m_p;
            Expect("table");
            Expect(TokKind::LParen);
            for (int depth = 1; depth > 0; ++m_p) {
                if (AtEnd()) Fail(Peek());
                if (Peek().kind == TokKind::LParen) ++depth;
                if (Peek().kind == TokKind::RParen) --depth;
            }
        } else if (Accept("table")) {
            out.tranName = "IF";
        } else {
            out.tranName = "FN";
            std::string typeName;
            uint32_t size = 0;
            int16_t scale = 0;
            bool hasLength = false;
            TypeName(typeName, size, scale, hasLength);
        }
        if (Accept("with")) withOptions(true);
        Accept("as");
        if (out.tranName == "IF" ? !Word("return") : !Word("begin")) Fail(Peek());
    }
    if (AtEnd()) Fail(Peek());
    m_p = m_end;
}

size_t Parser::ProcedureHeader(std::vector<ProcParam>& params) {
    if (!Accept("create")) Expect("alter");
    if (!Accept("proc")) Expect("procedure");
    ObjectName();
    if (Accept(TokKind::Semicolon)) {
        if (Peek().kind != TokKind::Number) Fail(Peek());
        ++m_p;
    }
    const bool parenthesised = Accept(TokKind::LParen);
    if (Peek().kind == TokKind::Variable) {
        do {
            if (Peek().kind != TokKind::Variable || AtEnd()) Fail(Peek());
            ProcParam p;
            p.written = "@" + Peek().text;
            p.name = Lower(Next().text);
            for (const ProcParam& q : params)
                if (q.name == p.name)
                    Fail(134, "42000", "The variable name '" + p.written +
                                           "' has already been declared. Variable names must be unique within a "
                                           "query batch or stored procedure.");
            Accept("as");
            bool hasLength = false;
            TypeName(p.type.typeName, p.type.size, p.type.scale, hasLength);
            p.type.name = p.name;
            Accept("varying");
            if (AcceptOp("=")) {
                p.hasDefault = true;
                bool negative = AcceptOp("-");
                const Token& v = Next();
                if (v.kind == TokKind::String || v.kind == TokKind::NString) {
                    p.defaultValue.kind = Wire::ValueKind::Text;
                    p.defaultValue.bytes = v.text;
                } else if (v.kind == TokKind::Number && v.text.find_first_of(".eE") != std::string::npos) {
                    p.defaultValue.kind = Wire::ValueKind::Real;
                    p.defaultValue.r = std::strtod(v.text.c_str(), nullptr) * (negative ? -1 : 1);
                } else if (v.kind == TokKind::Number) {
                    p.defaultValue.kind = Wire::ValueKind::Int;
                    p.defaultValue.i = std::strtoll(v.text.c_str(), nullptr, 10) * (negative ? -1 : 1);
                } else if (v.kind == TokKind::Hex && !negative) {
                    p.defaultValue.kind = Wire::ValueKind::Blob;
                    std::string digits = v.text.size() % 2 ? "0" + v.text : v.text;
                    for (size_t i = 0; i < digits.size(); i += 2)
                        p.defaultValue.bytes +=
                            static_cast<char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
                } else if (!(v.kind == TokKind::Ident && Eq(v.text, "null") && !negative)) {
                    Fail(v);
                }
            }
            if (Accept("output") || Accept("out")) p.output = true;
            params.push_back(std::move(p));
        } while (Accept(TokKind::Comma));
    }
    if (parenthesised) Expect(TokKind::RParen);
    if (Accept("with")) {
        do {
            if (!Accept("encryption") && !Accept("recompile")) Fail(Peek());
        } while (Accept(TokKind::Comma));
    }
    if (Accept("for")) Expect("replication");
    Expect("as");
    return m_p;
}

std::vector<StatementRange> SplitBatch(const std::vector<Token>& tokens) {
    std::vector<StatementRange> out;
    size_t n = tokens.empty() ? 0 : tokens.size() - 1;  // without End
    size_t start = 0;
    int depth = 0;
    int params = 0;
    int paramsAtStart = 0;
    bool sawValues = false, sawSet = false, sawGrantee = false;
    // An INSERT's SELECT or EXEC has begun: the next SELECT or EXEC at the
    // outer level (but a UNION's) begins a statement of its own.
    bool sawSource = false;
    int cases = 0;  // CASE expressions open (their END is not a block's)
    auto close = [&](size_t at) {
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
        if (t.kind == TokKind::Semicolon && depth == 0) {
            close(i);
            start = i + 1;
            continue;
        }
        // INSERT t (SELECT ...): the parenthesised query is the source.
        if (t.kind == TokKind::LParen && depth == 0 && i + 1 < n && IsWord(tokens[i + 1], "select") &&
            IsWord(tokens[start], "insert") && !sawValues)
            sawSource = true;
        if (t.kind == TokKind::LParen || t.kind == TokKind::LBrace) ++depth;
        if (t.kind == TokKind::RParen || t.kind == TokKind::RBrace) depth = depth > 0 ? depth - 1 : 0;
        if (IsWord(t, "case")) {
            ++cases;
        } else if (IsWord(t, "end") && cases > 0) {
            --cases;
        } else if ((IsWord(t, "end") || IsWord(t, "else")) && depth == 0 && cases == 0) {
            // A block's END and an IF's ELSE are statements of their own.
            close(i);
            close(i + 1);
            continue;
        }
        if (depth == 0 && i > start && IsStatementWord(t)) {
            const Token& head = tokens[start];
            const Token& prev = tokens[i - 1];
            bool continuation = false;
            if (IsWord(t, "select")) {
                const bool source = IsWord(head, "insert") && !sawValues && !sawSource;
                continuation = IsWord(prev, "union") || IsWord(prev, "all") || IsWord(prev, "except") ||
                               IsWord(prev, "intersect") || source;
                if (source) sawSource = true;
            } else if (IsWord(t, "set")) {
                continuation = IsWord(head, "update") && !sawSet;
                if (continuation) sawSet = true;
            } else if (IsWord(t, "exec") || IsWord(t, "execute")) {
                continuation = IsWord(head, "insert") && !sawValues && !sawSource;
                if (continuation) sawSource = true;
            }
            // ALTER TABLE t DROP COLUMN c
            if (IsWord(head, "alter") && IsWord(tokens[start + 1], "table") && IsWord(t, "drop")) {
                continuation = true;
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
        if (IsWord(t, "values")) sawValues = true;
        if (IsWord(t, "to") || IsWord(t, "from")) sawGrantee = true;
        if (t.kind == TokKind::Param) ++params;
    }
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
    if (IsWord(head, "begin") && r.end == r.begin + 1) return FlowKind::Begin;
    return FlowKind::Plain;
}

// The extents of a batch's statements (see BatchFlow), walked from `i`;
// false with the error of a statement out of place.
class FlowWalk {
public:
    FlowWalk(const std::vector<Token>& tokens, const std::vector<StatementRange>& ranges, std::vector<size_t>& extent,
             Wire::Diag& error)
        : m_tokens(tokens), m_ranges(ranges), m_extent(extent), m_error(error) {}

    bool Extent(size_t i, size_t& next) {
        if (i >= m_ranges.size()) return Missing();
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
        case FlowKind::Begin:
            while (ok && next < m_ranges.size() && Flow(m_tokens, m_ranges[next]) != FlowKind::End) ok = Extent(next, next);
            if (ok && next >= m_ranges.size()) ok = Missing();
            ++next;  // behind the END
            break;
        case FlowKind::If:
            ok = Extent(i + 1, next);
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
        const Token& last = m_tokens.size() >= 2 ? m_tokens[m_tokens.size() - 2] : m_tokens.back();
        m_error = SyntaxError(NearText(last), last.line);
        return false;
    }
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
    for (size_t i = 0; i < ranges.size(); ++i) extent[i] = i + 1;
    FlowWalk walk(tokens, ranges, extent, error);
    for (size_t i = 0; i < ranges.size();)
        if (!walk.Extent(i, i)) return false;
    return true;
}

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
        if (st.kind == StmtKind::Declare) declared.insert(declared.end(), st.names.begin(), st.names.end());
        if (st.kind == StmtKind::BlockBegin) ++blocks;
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
    return BatchFlow(tokens, ranges, extent, error);
}

uint32_t TextPointerKey(const std::string& schema, const std::string& table, const std::string& column) {
    // FNV-1a over the lower-case names.
    uint32_t h = 2166136261u;
    for (const std::string& part : {schema, table, column}) {
        for (char c : Lower(part) + '\t') {
            h ^= static_cast<unsigned char>(c);
            h *= 16777619u;
        }
    }
    return h;
}

std::string MakeTextPointer(uint32_t key, int64_t rowId) {
    std::string p(16, '\0');
    for (int i = 0; i < 4; ++i) p[2 + i] = static_cast<char>(key >> (8 * i));
    for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<char>(static_cast<uint64_t>(rowId) >> (8 * i));
    return p;
}

bool ReadTextPointer(const std::string& pointer, uint32_t& key, int64_t& rowId) {
    if (pointer.size() != 16 || pointer[0] || pointer[1] || pointer[6] || pointer[7]) return false;
    key = 0;
    uint64_t row = 0;
    for (int i = 3; i >= 0; --i) key = key << 8 | static_cast<unsigned char>(pointer[2 + i]);
    for (int i = 7; i >= 0; --i) row = row << 8 | static_cast<unsigned char>(pointer[8 + i]);
    rowId = static_cast<int64_t>(row);
    return true;
}

bool ParseProcedure(const std::string& text, ProcDefinition& out, Wire::Diag& error) {
    std::vector<Token> tokens;
    TokenizeError terr;
    if (!Tokenize(text, tokens, terr)) {
        error = SyntaxError(terr.near, terr.line);
        return false;
    }
    StatementRange all{0, tokens.size() - 1, 0};
    Parser p(tokens, all, nullptr, nullptr);
    try {
        size_t body = p.ProcedureHeader(out.params);
        out.bodyOffset = body < tokens.size() - 1 ? tokens[body].pos : text.size();
        return true;
    } catch (const ParseFail& f) {
        error = f.diag;
        return false;
    }
}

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
