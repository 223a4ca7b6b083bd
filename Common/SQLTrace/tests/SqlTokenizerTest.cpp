/*
 * Pins down how SqlTokenizer splits statement text and how TrimStatementText shortens it. The
 * first test runs a table of texts through Tokens and compares kind, raw text and value token by
 * token. The second steps through a single statement by hand to check the conversions, and the
 * third compares trimmed texts with what should be kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SqlTokenizer.h"

namespace {

struct Token {
    TokenKind kind;
    std::u16string text;  // as it stands
    std::u16string value;  // GetText
};

// Collects tokens until Next returns false, at which point the kind must be TokenEnd. A wrong kind
// is recorded as a failure, but the tokens are still returned for comparison.
std::vector<Token> Tokens(const std::u16string& text, bool comments) {
    std::vector<Token> out;
    SqlTokenizer tokens(text.data(), text.data() + text.size(), comments);
    while (tokens.Next()) out.push_back({tokens.GetKind(), tokens.GetTokenText(), tokens.GetText()});
    EXPECT_EQ(tokens.GetKind(), TokenEnd);
    return out;
}

// Cuts every UTF-16 unit to one char so that a failure prints readable text. This loses nothing as
// long as the cases stay ASCII; beyond that, different characters could compare equal.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(SqlTokenizerTest, TokenTable) {
    struct Case {
        const char* name;
        std::u16string text;
        bool comments;
        std::vector<Token> tokens;
    } cases[] = {
        {"doubled quote in a string", u"'It''s'", false, {{TokenString, u"'It''s'", u"It's"}}},
        {"national string", u"N'abc'", false, {{TokenString, u"N'abc'", u"abc"}}},
        {"N before something else is a word", u"Nabc N", false, {{TokenWord, u"Nabc", u"Nabc"}, {TokenWord, u"N", u"N"}}},
        {"doubled bracket", u"[a]]b]", false, {{TokenBracketed, u"[a]]b]", u"a]b"}}},
        {"quoted identifier", u"\"x\"\"y\"", false, {{TokenQuoted, u"\"x\"\"y\"", u"x\"y"}}},
        {"unterminated bracket runs to the end", u"[abc def", false, {{TokenBracketed, u"[abc def", u"abc de"}}},
        {"unterminated string runs to the end", u"select 'abc", false,
         {{TokenWord, u"select", u"select"}, {TokenString, u"'abc", u"ab"}}},
        {"exponent", u"1e-5", false, {{TokenNumber, u"1e-5", u"1e-5"}}},
        {"number with letters", u"12abc", false, {{TokenNumber, u"12abc", u"12abc"}}},
        {"minus after a digit ends the number", u"5-3", false,
         {{TokenNumber, u"5", u"5"}, {TokenOther, u"-", u"-"}, {TokenNumber, u"3", u"3"}}},
        {"binary literal", u"0x1F", false, {{TokenBinary, u"0x1F", u"0x1F"}}},
        {"not hexadecimal", u"0x1G", false, {{TokenNumber, u"0x1G", u"0x1G"}}},
        {"0x alone", u"0x", false, {{TokenNumber, u"0x", u"0x"}}},
        {"money", u"$12.50", false, {{TokenMoney, u"$12.50", u"$12.50"}}},
        {"dollar and word", u"$x", false, {{TokenMoney, u"$", u"$"}, {TokenWord, u"x", u"x"}}},
        {"line comment at the end", u"a -- note", true, {{TokenWord, u"a", u"a"}, {TokenComment, u"-- note", u"-- note"}}},
        {"line comment takes its line break", u"-- c\r\nb", true,
         {{TokenComment, u"-- c\r\n", u"-- c\r\n"}, {TokenWord, u"b", u"b"}}},
        {"block comment", u"/* a /* b */c", true, {{TokenComment, u"/* a /* b */", u"/* a /* b */"}, {TokenWord, u"c", u"c"}}},
        {"unterminated block comment", u"/* a", true, {{TokenComment, u"/* a", u"/* a"}}},
        {"comments skipped", u"-- one\n/* two */ -- three", false, {}},
        {"single minus and slash", u"- /", false, {{TokenOther, u"-", u"-"}, {TokenOther, u"/", u"/"}}},
        {"variables and temporary tables", u"@P1 #tmp _x a$b", false,
         {{TokenWord, u"@P1", u"@P1"}, {TokenWord, u"#tmp", u"#tmp"}, {TokenWord, u"_x", u"_x"}, {TokenWord, u"a$b", u"a$b"}}},
        {"full stop", u"master..x", false,
         {{TokenWord, u"master", u"master"}, {TokenOther, u".", u"."}, {TokenOther, u".", u"."}, {TokenWord, u"x", u"x"}}},
        {"lone full stop", u" . ", false, {{TokenOther, u".", u"."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Token> got = Tokens(c.text, c.comments);
        // Has to be an ASSERT, since the loop below indexes both lists with the same i. A mismatch
        // ends the whole test, so the remaining cases do not run.
        ASSERT_EQ(got.size(), c.tokens.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.tokens[i].kind) << i;
            EXPECT_EQ(Narrow(got[i].text), Narrow(c.tokens[i].text)) << i;
            EXPECT_EQ(Narrow(got[i].value), Narrow(c.tokens[i].value)) << i;
        }
    }
}

// The calls to Next must match the tokens of this text one for one, commas included; a token added
// to the text shifts every check after it.
TEST(SqlTokenizerTest, KeywordsIntegersAndBinary) {
    std::u16string text = u"EXEC sp_trace_setstatus 42, 12x, 0x0aBc 0xABC 4294967296 $5";
    SqlTokenizer t(text.data(), text.data() + text.size(), false);
    ASSERT_TRUE(t.Next());
    // Keywords match without regard to case but only as a whole: neither a shorter nor a longer
    // word passes.
    EXPECT_TRUE(t.IsKeyword(u"exec"));
    EXPECT_FALSE(t.IsKeyword(u"exe"));
    EXPECT_FALSE(t.IsKeyword(u"execute"));
    ASSERT_TRUE(t.Next());
    EXPECT_TRUE(t.IsKeyword(u"SP_TRACE_SETSTATUS"));
    ASSERT_TRUE(t.Next());
    EXPECT_EQ(t.GetInteger(), 42);
    EXPECT_EQ(t.GetBinary(), "");
    ASSERT_TRUE(t.Next());  // ,
    // The text is equal, yet a punctuation token is not a keyword; the same holds for the money
    // token $5 below.
    EXPECT_FALSE(t.IsKeyword(u","));
    ASSERT_TRUE(t.Next());
    EXPECT_EQ(t.GetInteger(), 0);  // 12x does not convert whole
    ASSERT_TRUE(t.Next());
    // The first of these two calls takes the comma, the second lands on 0x0aBc.
    ASSERT_TRUE(t.Next());
    EXPECT_EQ(t.GetKind(), TokenBinary);
    EXPECT_EQ(t.GetBinary(), std::string("\x0a\xbc", 2));
    ASSERT_TRUE(t.Next());
    // 0xABC has three digits, so A becomes the byte 0A and BC follows, the same two bytes as for
    // 0x0aBc.
    EXPECT_EQ(t.GetBinary(), std::string("\x0a\xbc", 2));  // odd count: the first digit alone
    ASSERT_TRUE(t.Next());
    // 4294967296 is 2^32, one more than 32 bits hold. The result must stay at the maximum and not
    // wrap to 0.
    EXPECT_EQ(static_cast<unsigned>(t.GetInteger()), 0xFFFFFFFFu);  // wcstoul saturates
    ASSERT_TRUE(t.Next());
    EXPECT_EQ(t.GetKind(), TokenMoney);
    EXPECT_EQ(t.GetInteger(), 0);
    EXPECT_FALSE(t.IsKeyword(u"$5"));
    EXPECT_FALSE(t.Next());
    // Asking again after the end must keep returning false.
    EXPECT_FALSE(t.Next());

    EXPECT_EQ(HexDigitValue(u'0'), 0);
    EXPECT_EQ(HexDigitValue(u'f'), 15);
    EXPECT_EQ(HexDigitValue(u'F'), 15);
    EXPECT_EQ(HexDigitValue(u'g'), -1);
}

// The cases add up to one rule: find the last token that is not a comment and keep the text
// through the first line break after it. In "select 1 -- why\r\n-- more\r\n" that token is 1, so
// the comment on its line stays and the next line goes. If that break lies inside a block comment,
// the cut comes right after the token. Without a token the search begins at the start of the text,
// and without a line break nothing is cut.
TEST(SqlTokenizerTest, TrimStatementText) {
    struct Case {
        const char* name;
        std::u16string text;
        std::u16string kept;
    } cases[] = {
        {"later comment lines dropped, line break kept", u"select * from t\r\n-- ('x')\r\n", u"select * from t\r\n"},
        {"trailing comment on the last line kept", u"select 1 -- why\r\n-- more\r\n", u"select 1 -- why\r\n"},
        {"no line break: kept whole", u"select 1", u"select 1"},
        {"no line break with a trailing comment", u"select 1 -- c", u"select 1 -- c"},
        {"block comment on the next line dropped", u"exec p\n/* x */", u"exec p\n"},
        {"trailing spaces up to the line break kept", u"exec p   \t\n\n-- x", u"exec p   \t\n"},
        {"block comment spanning lines: cut after the last token", u"exec p /* a\nb */", u"exec p"},
        {"only comments", u"-- a\r\n-- b", u"-- a\r\n"},
        {"empty", u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // TrimStatementText edits its argument in place, so it works on a copy of the constant
        // case.
        std::u16string text = c.text;
        TrimStatementText(text);
        EXPECT_EQ(Narrow(text), Narrow(c.kept));
    }
}

}  // namespace
