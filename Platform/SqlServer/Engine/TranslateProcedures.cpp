// Procedures: EXEC and its arguments, CREATE and ALTER of procedures,
// views, triggers and functions, and a procedure's header.
#include <cstdlib>

#include "TranslatorParser.h"

namespace SqlStandin {
namespace Engine {
namespace Translation {

// Each pass reads an optional name, an optional minus sign and a single value token, then an
// optional OUTPUT, and appends one ExecArg to out.args in written order. An empty list returns at
// once and leaves out.args as it was. With parenthesised set, a closing parenthesis also counts as
// the end of an empty list, and it is left for Exec to consume.
void Parser::ExecArgs(Translated& out, bool parenthesised) {
    auto stop = [&] {
        return AtEnd() || (parenthesised && Peek().kind == TokKind::RParen);
    };
    if (stop()) return;
    do {
        ExecArg a;
        // Two tokens of lookahead separate the named form, @p = 1, from a variable passed by
        // position, @v. The name keeps its written case, unlike a.variable below, which is
        // lowercased.
        if (Peek().kind == TokKind::Variable && Peek(1).kind == TokKind::Op && Peek(1).text == "=") {
            a.name = Next().text;
            ++m_p;
        }
        bool negative = AcceptOp("-");
        const Token& t = Peek();
        // Catches a list that stops after a comma or a minus sign, such as "p 1,".
        if (AtEnd()) Fail(t);
        switch (t.kind) {
        case TokKind::Param:
            // A marker's number is m_base plus the markers counted before it, so with two already
            // seen it gets m_base + 2. The count has to go up for each marker, or two arguments
            // would share one number.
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
            // An odd count of digits gets a leading zero so that the digits pair up from the
            // right: ABC becomes 0ABC and gives the bytes 0A and BC.
            std::string digits = t.text.size() % 2 ? "0" + t.text : t.text;
            for (size_t i = 0; i < digits.size(); i += 2)
                a.value.bytes += static_cast<char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
            break;
        }
        case TokKind::Number:
            // The spelling decides the type: 1.5 and 1e3 become Real, 10 becomes Int. The sign was
            // consumed before the switch, so it is applied here by multiplying.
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
            // Leaving the switch early keeps a.value as it was constructed, and that stands for
            // NULL. useDefault stays unset, which keeps NULL apart from DEFAULT.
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
            // Without m_r there is nothing to look the name up in, so the argument is accepted
            // with its value unset and an unknown name raises no error.
            if (m_r && !m_r->SystemVariable(Upper(t.text), a.value))
                Fail(137, "42000", "Must declare the variable '@@" + t.text + "'.");
            break;
        case TokKind::Variable: {
            // A local variable passes its value, and takes the parameter's
            // when both are OUTPUT.
            if (negative) Fail(t);
            a.variable = Lower(t.text);
            bool declared = m_declared && std::find(m_declared->begin(), m_declared->end(), a.variable) != m_declared->end();
            // With m_r the lookup both checks the name and fills a.value. Without it only the
            // m_declared list is consulted, and no list at all counts as undeclared.
            if (m_r ? !m_r->Variable(a.variable, a.value) : !declared)
                Fail(137, "42000", "Must declare the variable '@" + t.text + "'.");
            break;
        }
        default: Fail(t);
        }
        // Steps over the value token for all the cases above, which is why none of them advances
        // m_p itself.
        ++m_p;
        if (Accept("output") || Accept("out")) a.output = true;
        out.args.push_back(std::move(a));
    } while (Accept(TokKind::Comma));
}

// Handles both EXEC and, with call set, the {call ...} form. The call form skips the string batch
// and the return status variable, and takes arguments only inside parentheses. Tokens are consumed
// strictly left to right: status variable, procedure name, group number, then the arguments
// through ExecArgs.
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
            // The pieces are joined with nothing between them, so ('SELECT ' + '1') gives the
            // batch text SELECT 1.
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
        // The lookup serves only to prove that the variable exists; its present value is dropped,
        // since the statement is going to overwrite it. The error takes its line from the
        // variable's own token, which has already been consumed.
        if (m_r ? !m_r->Variable(out.returnVariable, ignored) : !declared)
            throw ParseFail{MakeDiag(137, "42000", "Must declare the variable '@" + v.text + "'.", v.line)};
        ++m_p;
    }
    // The procedure has to be named directly; a variable holding its name is refused.
    if (Peek().kind == TokKind::Variable) Fail(Peek());
    std::vector<std::string> parts = ObjectName();
    // The name is kept in two forms. For Master.dbo.Sp_Who;2, procWritten is the whole text in its
    // written case, while procName is sp_who, procOwner dbo, database Master and procNumber 2.
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.procWritten += '.';
        out.procWritten += parts[i];
    }
    out.procName = Lower(parts.back());
    if (parts.size() >= 2) out.procOwner = parts[parts.size() - 2];
    // A numbered procedure of a group: p;2.
    if (Accept(TokKind::Semicolon)) {
        if (Peek().kind != TokKind::Number) Fail(Peek());
        out.procNumber = std::atoi(Next().text.c_str());
        out.procWritten += ';';
        out.procWritten += std::to_string(out.procNumber);
    }
    if (parts.size() >= 3) out.database = parts[parts.size() - 3];
    if (parts.size() >= 3 && m_r) {
        std::string schema;
        Wire::Diag err;
        // Only success matters here, as the schema text is not used afterwards. A database that
        // m_r can't resolve stops the parse with the diagnostic it supplied, after the current
        // line has been put into it.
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


// CREATE|ALTER PROC[EDURE] name [params] [WITH ENCRYPTION|RECOMPILE, ...]
// [FOR REPLICATION] AS body, or CREATE|ALTER VIEW name [(columns)] [WITH
// ENCRYPTION|SCHEMABINDING|VIEW_METADATA, ...] AS select: the rest of the
// batch, which must start with it. The procedure's body is kept as text;
// the view's SELECT is translated.
void Parser::Module(Translated& out, bool first, bool alter) {
    // On entry the current token must be the object's keyword, with CREATE or ALTER already
    // consumed; whatever is not VIEW is treated as a procedure.
    const bool view = IsWord(Next(), "view");
    out.kind = StmtKind::CreateModule;
    out.family = "create";
    out.value = alter ? "ALTER" : "CREATE";
    out.tranName.assign(1, view ? 'V' : 'P');
    if (!first)
        Fail(111, "42000", "'" + out.value + (view ? " VIEW" : " PROCEDURE") +
                               "' must be the first statement in a query batch.");
    std::vector<std::string> parts = ObjectName();
    // Only a non-empty database part is refused: db.dbo.p fails, while a three-part name whose
    // first part is empty goes on to Resolve.
    if (parts.size() >= 3 && !parts[parts.size() - 3].empty())
        Fail(166, "42000", "'" + out.value + (view ? " VIEW" : " PROCEDURE") +
                               "' does not allow specifying the database name as a prefix to the object name.");
    out.target = Resolve(parts, false);
    if (!view && Accept(TokKind::Semicolon)) {
        if (Peek().kind != TokKind::Number) Fail(Peek());
        out.procNumber = std::atoi(Next().text.c_str());
        // Group numbers run from 1 to 32767. The test comes after the conversion, so p;0 is
        // rejected here.
        if (out.procNumber < 1 || out.procNumber > 32767) Fail(Peek());
    }
    if (view) {
        if (Accept(TokKind::LParen)) {
            // The column names are checked for form and passed over; nothing from them is stored
            // in out.
            do Name();
            while (Accept(TokKind::Comma));
            Expect(TokKind::RParen);
        }
        if (Accept("with")) {
            do {
                // Only ENCRYPTION is recorded. The other two options are accepted and leave no
                // trace in out.
                if (Accept("encryption")) out.options.push_back("ENCRYPTION");
                else if (!Accept("schemabinding") && !Accept("view_metadata")) Fail(Peek());
            } while (Accept(TokKind::Comma));
        }
        Expect("as");
        // Word only looks at the token, so SELECT is still the current one when Select starts.
        if (!Word("select")) Fail(Peek());
        out.sql = Select(true);
        if (Accept("with")) {
            Expect("check");
            Expect("option");
            out.options.push_back("CHECK OPTION");
        }
        // Unlike the procedure path, this one does not jump to m_end: m_p stays just past the
        // SELECT and its CHECK OPTION.
        return;
    }
    // Parameters up to WITH, FOR or AS; their defaults may hold any tokens.
    int depth = 0;
    // The parameters are only skipped here; ProcedureHeader is what reads them in detail. The
    // depth count keeps a word inside parentheses from ending the list, and brings a type such as
    // decimal(10, 2) back to depth 0 at its closing parenthesis.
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
    // At least one token must follow AS, so an empty body is an error.
    if (AtEnd()) Fail(Peek());
    // Takes the rest of the batch as consumed without parsing it. Otherwise the body's statements
    // would be read as further statements of this batch.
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
    // Shared by both kinds of object. SCHEMABINDING passes only for a function and is not
    // recorded; ENCRYPTION passes for both and is.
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
        // Only INSTEAD OF leaves a mark in options. FOR and AFTER are interchangeable and add
        // nothing, so a missing INSTEAD OF entry means an AFTER trigger.
        if (Accept("instead")) {
            Expect("of");
            out.options.push_back("INSTEAD OF");
        } else if (!Accept("for")) {
            Expect("after");
        }
        do {
            if (!Word("insert") && !Word("update") && !Word("delete")) Fail(Peek());
            const std::string action = Upper(Next().text);
            // Actions are uppercased before the comparison, so "insert, UPDATE, Insert" yields
            // just INSERT and UPDATE, in the order first written.
            if (std::find(out.names.begin(), out.names.end(), action) == out.names.end()) out.names.push_back(action);
        } while (Accept(TokKind::Comma));
        if (Accept("with")) Expect("append");
        if (Accept("not")) {
            Expect("for");
            Expect("replication");
        }
        Expect("as");
    } else {
        // The parentheses are required even when the function has no parameters.
        Expect(TokKind::LParen);
        // Starts at depth 1 because the opening parenthesis is already consumed. For (@a
        // decimal(10, 2)) the depth goes 1, 2, 1, 0, and the final increment leaves m_p just past
        // the outer closing parenthesis. Running out of tokens first is an error, so the loop
        // can't pass the end.
        for (int depth = 1; depth > 0; ++m_p) {
            if (AtEnd()) Fail(Peek());
            if (Peek().kind == TokKind::LParen) ++depth;
            if (Peek().kind == TokKind::RParen) --depth;
        }
        Expect("returns");
        // The token after RETURNS settles the kind: a variable means TF, the word TABLE means IF,
        // and anything else has to parse as a type and means FN.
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
            // Called to validate and step over the return type; the four results are discarded.
            TypeName(typeName, size, scale, hasLength);
        }
        if (Accept("with")) withOptions(true);
        Accept("as");
        // AS is optional, so the body's first word is tested instead: RETURN for IF, BEGIN for FN
        // and TF.
        if (out.tranName == "IF" ? !Word("return") : !Word("begin")) Fail(Peek());
    }
    if (AtEnd()) Fail(Peek());
    m_p = m_end;
}

// Parses a procedure's text again from its CREATE or ALTER, this time reading the parameters that
// Module skips. It appends them to params in declared order and returns the index of the first
// token after AS, where the body starts.
size_t Parser::ProcedureHeader(std::vector<ProcParam>& params) {
    if (!Accept("create")) Expect("alter");
    if (!Accept("proc")) Expect("procedure");
    ObjectName();
    // The group number is checked to be a number and then dropped, as the caller gets only the
    // parameters and the body's position.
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
            // Names are compared in lowercase, so @Id and @ID clash, while the message shows the
            // later one as written. Entries already in params on entry take part too, so the
            // caller should pass an empty vector.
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
                // Set apart from the value because a default of NULL leaves defaultValue
                // untouched; this flag alone tells "= NULL" from a parameter with no default.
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
                    // The sign is a separate token, so -5 arrives as a minus and 5 and is put
                    // together here, as in ExecArgs.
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
    // The closing parenthesis is demanded only if an opening one was read, so both p @a int and p
    // (@a int) are accepted.
    if (parenthesised) Expect(TokKind::RParen);
    if (Accept("with")) {
        do {
            // Both options are accepted without being stored; Module is where ENCRYPTION gets
            // recorded.
            if (!Accept("encryption") && !Accept("recompile")) Fail(Peek());
        } while (Accept(TokKind::Comma));
    }
    if (Accept("for")) Expect("replication");
    Expect("as");
    return m_p;
}

}  // namespace Translation
}  // namespace Engine
}  // namespace SqlStandin
