/*
 * Splits SQL text into tokens and trims what trails a statement. NextRawToken sets m_tokenStart,
 * m_position and m_kind, Next filters out unwanted comments, and IsKeyword and the Get methods
 * that return values interpret the range between the two pointers, so they describe the token of
 * the latest Next. The pointers lead into the caller's characters, which must stay in place
 * meanwhile. TrimStatementText runs two tokenizers over one text to find its cut.
 */
#include "SqlTokenizer.h"

#include <cwctype>

namespace {

// These tests follow the C locale of the process, which decides what non-ASCII letters can stand
// in a word.
bool IsSpaceChar(char16_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }
bool IsAlphaChar(char16_t c) { return std::iswalpha(static_cast<wint_t>(c)) != 0; }
bool IsDigitChar(char16_t c) { return std::iswdigit(static_cast<wint_t>(c)) != 0; }
bool IsHexChar(char16_t c) { return std::iswxdigit(static_cast<wint_t>(c)) != 0; }

bool IsWordStart(char16_t c) { return IsAlphaChar(c) || c == u'#' || c == u'@' || c == u'_'; }
bool IsWordChar(char16_t c) { return IsAlphaChar(c) || IsDigitChar(c) || c == u'#' || c == u'$' || c == u'@' || c == u'_'; }

// Whether `c` continues a number token whose previous character is `before`.
bool IsSqlNumberChar(char16_t c, char16_t before, bool money) {
    if (c == u'.' || IsDigitChar(c)) return true;
    if (money) return false;
    // A sign belongs to the number only right after an e: 1e-5 is one token, 1-5 is three.
    if ((c == u'+' || c == u'-') && (before == u'e' || before == u'E')) return true;
    // Letters are taken in so that 0x1F stays whole for the binary test; 12abc is one number token
    // too.
    return IsAlphaChar(c);
}

char16_t Lower(char16_t c) { return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c))); }

// Pairs are taken from left to right, so three in a row become two.
void Undouble(std::u16string& text, char16_t c) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        if (text[i] == c && i + 1 < text.size() && text[i + 1] == c) ++i;
    }
    text.swap(out);
}

}  // namespace

int HexDigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// Expects m_position just past the opening character. A doubled closing character is content, so
// 'it''s' is one token; with no closing one the token runs to the end of the text.
void SqlTokenizer::QuotedScan(char16_t closing) {
    const char16_t* p = m_position;
    while (p < m_end) {
        if (*p == closing) {
            if (p + 1 < m_end && p[1] == closing) {
                p += 2;
                continue;
            }
            m_position = p + 1;
            return;
        }
        ++p;
    }
    m_position = m_end;
}

void SqlTokenizer::NumberScan(bool money) {
    const char16_t* p = m_tokenStart + 1;
    while (p < m_end && IsSqlNumberChar(*p, p[-1], money)) ++p;
    m_position = p;
}

void SqlTokenizer::NextRawToken() {
    const char16_t* p = m_position;
    while (p < m_end && IsSpaceChar(*p)) ++p;
    m_tokenStart = p;
    if (p >= m_end) {
        m_position = m_end;
        m_kind = TokenEnd;
        return;
    }
    char16_t c = *p;
    char16_t next = p + 1 < m_end ? p[1] : u'\0';
    m_position = p + 1;
    if (c == u'"') {
        QuotedScan(u'"');
        m_kind = TokenQuoted;
    } else if (c == u'[') {
        QuotedScan(u']');
        m_kind = TokenBracketed;
    } else if (c == u'\'') {
        QuotedScan(u'\'');
        m_kind = TokenString;
    } else if (c == u'N' && next == u'\'') {
        // Tested before words, since N would start one; a lower-case n gives a word and then a
        // string.
        m_position = p + 2;
        QuotedScan(u'\'');
        m_kind = TokenString;
    } else if (c == u'-' && next == u'-') {
        const char16_t* q = p + 2;
        while (q < m_end && *q != u'\r' && *q != u'\n') ++q;
        // The line break belongs to the comment; TrimStatementText counts it in the line end too,
        // so the two can be compared.
        if (q < m_end && *q == u'\r') ++q;
        if (q < m_end && *q == u'\n') ++q;
        m_position = q;
        m_kind = TokenComment;
    } else if (c == u'/' && next == u'*') {
        const char16_t* q = p + 2;
        while (q + 1 < m_end && !(q[0] == u'*' && q[1] == u'/')) ++q;
        m_position = q + 1 < m_end ? q + 2 : m_end;
        m_kind = TokenComment;
    } else if (c == u'$') {
        NumberScan(true);
        m_kind = TokenMoney;
    } else if (IsWordStart(c)) {
        const char16_t* q = p + 1;
        while (q < m_end && IsWordChar(*q)) ++q;
        m_position = q;
        m_kind = TokenWord;
    } else if (IsDigitChar(c)) {
        NumberScan(false);
        m_kind = TokenNumber;
        size_t length = static_cast<size_t>(m_position - m_tokenStart);
        // 0x without digits stays a number, as does 0x1G, so GetBinary meets at least one digit
        // and only hex ones.
        if (length >= 3 && c == u'0' && (next == u'x' || next == u'X')) {
            bool hex = true;
            for (const char16_t* q = p + 2; q < m_position; ++q) hex = hex && IsHexChar(*q);
            if (hex) m_kind = TokenBinary;
        }
    } else {
        m_kind = TokenOther;
    }
}

bool SqlTokenizer::Next() {
    for (;;) {
        NextRawToken();
        if (m_kind == TokenEnd) return false;
        if (m_kind != TokenComment || m_wantComments) return true;
    }
}

// Ignores case but needs the whole token to match; a bracketed [select] is no keyword.
bool SqlTokenizer::IsKeyword(const char16_t* keyword) const {
    if (m_kind != TokenWord) return false;
    const char16_t* p = m_tokenStart;
    for (; *keyword; ++keyword, ++p) {
        if (p >= m_position || Lower(*p) != Lower(*keyword)) return false;
    }
    return p == m_position;
}

std::u16string SqlTokenizer::GetTokenText() const { return std::u16string(m_tokenStart, m_position); }

std::u16string SqlTokenizer::GetText() const {
    std::u16string text = GetTokenText();
    if (m_kind != TokenBracketed && m_kind != TokenQuoted && m_kind != TokenString) return text;
    char16_t opening = text.empty() ? u'\0' : text[0];
    // An unterminated token has no closing character to take off; its last
    // character is taken all the same, as for a closed one.
    text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::u16string();
    // For N'ab' the cut above leaves 'ab, so the inner quote goes too.
    if (m_kind == TokenString && opening == u'N') {
        if (!text.empty()) text.erase(0, 1);
        opening = u'\'';
    }
    if (opening == u'\'') Undouble(text, u'\'');
    else if (opening == u'"') Undouble(text, u'"');
    else if (opening == u'[') Undouble(text, u']');
    return text;
}

// A token such as 12.5 gives 0, which callers cannot tell from a real 0.
int SqlTokenizer::GetInteger() const {
    // wcstoul rules: leading spaces and a sign are taken; the rest must be
    // decimal digits to the end of the token.
    const char16_t* p = m_tokenStart;
    while (p < m_position && IsSpaceChar(*p)) ++p;
    bool negative = false;
    if (p < m_position && (*p == u'+' || *p == u'-')) {
        negative = *p == u'-';
        ++p;
    }
    if (p >= m_position) return 0;
    unsigned long value = 0;
    bool overflow = false;
    for (; p < m_position; ++p) {
        if (*p < u'0' || *p > u'9') return 0;
        unsigned long digit = static_cast<unsigned long>(*p - u'0');
        // Checks whether the next step would pass 32 bits: after 429496729 a 5 fits, a 6 does not.
        // The loop goes on, since a later non-digit must still give 0.
        if (value > (0xFFFFFFFFul - digit) / 10) overflow = true;
        value = value * 10 + digit;
    }
    if (overflow) value = 0xFFFFFFFFul;
    if (negative) value = static_cast<unsigned long>(0u - static_cast<uint32_t>(value));
    return static_cast<int>(static_cast<uint32_t>(value));
}

std::string SqlTokenizer::GetBinary() const {
    std::string bytes;
    if (m_kind != TokenBinary) return bytes;
    const char16_t* p = m_tokenStart + 2;
    size_t digits = static_cast<size_t>(m_position - p);
    // With an odd count the first digit gets a byte of its own: 0xABC gives 0A BC.
    if (digits % 2) {
        bytes.push_back(static_cast<char>(HexDigitValue(*p)));
        ++p;
    }
    for (; p + 1 < m_position; p += 2)
        bytes.push_back(static_cast<char>(HexDigitValue(p[0]) * 16 + HexDigitValue(p[1])));
    return bytes;
}

// Keeps the text through the line on which the last token other than a comment ends, including
// comments that end by then. If there are only comments, last stays 0 and the first line is what
// counts.
void TrimStatementText(std::u16string& text) {
    const char16_t* begin = text.data();
    const char16_t* end = begin + text.size();

    SqlTokenizer all(begin, end, false);
    size_t last = 0;
    while (all.Next()) last = static_cast<size_t>(all.GetPosition() - begin);

    size_t cut = text.size();
    size_t lineEnd = text.find_first_of(u"\r\n", last);
    if (lineEnd == std::u16string::npos) {
        lineEnd = text.size();
    } else {
        if (text[lineEnd] == u'\r') ++lineEnd;
        if (lineEnd < text.size() && text[lineEnd] == u'\n') ++lineEnd;
    }

    SqlTokenizer rest(begin + last, end, true);
    size_t kept = last;
    while (rest.Next()) {
        size_t tokenEnd = static_cast<size_t>(rest.GetPosition() - begin);
        // A block comment running on to the next line is dropped whole, as are comments on later
        // lines.
        if (tokenEnd > lineEnd) break;
        kept = tokenEnd;
    }
    if (kept < lineEnd) {
        bool blank = true;
        for (size_t i = kept; i < lineEnd; ++i) {
            char16_t c = text[i];
            if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n' && c != u'\v') blank = false;
        }
        // Blanks and the line break stay if nothing else is left on the line. Otherwise a dropped
        // comment starts there, and the cut falls before it and the blanks ahead of it.
        cut = blank ? lineEnd : kept;
    } else {
        cut = kept;
    }
    // Comes last because begin and both tokenizers point into text.
    text.erase(cut);
}
