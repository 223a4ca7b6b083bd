// A T-SQL tokenizer over a wide text that the caller keeps alive: words,
// bracketed and quoted identifiers, string, number, money and binary
// literals, comments and single characters. Tokens are ranges of the text;
// only GetText, GetTokenText and GetBinary copy.
#pragma once

#include <string>

enum TokenKind : int {
    TokenEnd = 0,
    TokenWord = 1,
    TokenBracketed = 2,
    TokenQuoted = 3,
    TokenBinary = 4,
    TokenString = 5,
    TokenNumber = 6,
    TokenMoney = 7,
    TokenComment = 8,
    TokenOther = 9,
};

class SqlTokenizer {
public:
    SqlTokenizer(const char16_t* start, const char16_t* end, bool wantComments)
        : m_end(end), m_wantComments(wantComments), m_kind(TokenEnd), m_tokenStart(start), m_position(start) {}

    // The next token, comments included.
    void NextRawToken();
    // The next token; comments are skipped unless wanted. False at the end.
    bool Next();

    TokenKind GetKind() const { return m_kind; }
    const char16_t* GetTokenStart() const { return m_tokenStart; }
    // One past the token's last character: where scanning resumes.
    const char16_t* GetPosition() const { return m_position; }

    // The current token is a word equal to the keyword, ignoring case.
    bool IsKeyword(const char16_t* keyword) const;
    // The token exactly as it stands in the text.
    std::u16string GetTokenText() const;
    // The token without its quotes, with doubled closing characters undone.
    std::u16string GetText() const;
    // The token as an unsigned decimal number; 0 unless all of it converts.
    int GetInteger() const;
    // The bytes of a binary literal; empty for any other kind.
    std::string GetBinary() const;

private:
    void QuotedScan(char16_t closing);
    void NumberScan(bool money);

    const char16_t* m_end;
    bool m_wantComments;
    TokenKind m_kind;
    const char16_t* m_tokenStart;
    const char16_t* m_position;
};

// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
int HexDigitValue(char16_t c);

// Cuts a statement text after the line on which its last token ends: the
// rest of that line (a trailing comment included) and its line break stay,
// later lines (comments only) go.
void TrimStatementText(std::u16string& text);
