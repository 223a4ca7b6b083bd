// Splits T-SQL text into tokens: identifiers (bare, [bracketed] and
// "quoted"), string literals ('...' and N'...'), numbers, 0x binary
// literals, @variables, @@functions, ODBC parameter markers and operators.
// Comments (-- to the end of the line, /* */ nested as SQL Server nests
// them) are dropped. Literal text never leaves its token, so a translator
// that works on tokens cannot splice a quote or a keyword out of a literal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace SqlStandin {
namespace Engine {

enum class TokKind {
    Ident,        // bare identifier or keyword; text as written
    QuotedIdent,  // [x] or "x"; text is the name without its quotes
    String,       // '...'; text is the value
    NString,      // N'...'; text is the value (UTF-8)
    Number,       // 12, 1.5, 2e3
    Hex,          // 0x0A1B; text holds the hex digits only
    Variable,     // @name
    SysVariable,  // @@name; text is the name without @@
    Param,        // ?
    Op,           // = <> != < > <= >= !< !> + - * / % & | ^ ~ :: (of ::fn_...)
    LParen,
    RParen,
    Comma,
    Dot,
    Semicolon,
    LBrace,
    RBrace,
    End,
};

struct Token {
    TokKind kind = TokKind::End;
    std::string text;
    size_t pos = 0;   // byte offset in the batch
    int line = 1;     // 1-based line of the batch
};

struct TokenizeError {
    int native = 0;           // 105 unclosed quotation, 113 missing end comment, 102 stray character
    std::string near;         // the text the message quotes
    int line = 1;
};

// Tokenizes the whole batch. The last token is always End. Returns false
// with the error filled for an unclosed literal, identifier or comment,
// or a character T-SQL does not know.
bool Tokenize(const std::string& sql, std::vector<Token>& out, TokenizeError& error);

// True when the token is a bare identifier equal to the word, ignoring case.
bool IsWord(const Token& t, const char* word);

// A token as SQL Server quotes it in "Incorrect syntax near '%s'.".
std::string NearText(const Token& t);

}  // namespace Engine
}  // namespace SqlStandin
