#include "Tokenizer.h"

#include <strings.h>

namespace SqlStandin {
namespace Engine {
namespace {

bool IdentStart(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '#' || c >= 0x80;
}

bool IdentPart(unsigned char c) {
    return IdentStart(c) || (c >= '0' && c <= '9') || c == '@' || c == '$';
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(unsigned char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first characters of an unclosed literal, as SQL Server quotes them.
std::string Head(const std::string& sql, size_t from) {
    std::string s = sql.substr(from, 40);
    return s;
}

}  // namespace

bool IsWord(const Token& t, const char* word) {
    return t.kind == TokKind::Ident && strcasecmp(t.text.c_str(), word) == 0;
}

std::string NearText(const Token& t) {
    switch (t.kind) {
    case TokKind::String: return t.text;
    case TokKind::NString: return t.text;
    case TokKind::Hex: return "0x" + t.text;
    case TokKind::Variable: return "@" + t.text;
    case TokKind::SysVariable: return "@@" + t.text;
    case TokKind::End: return "";
    default: return t.text;
    }
}

bool Tokenize(const std::string& sql, std::vector<Token>& out, TokenizeError& error) {
    out.clear();
    size_t i = 0;
    const size_t n = sql.size();
    int line = 1;
    auto push = [&](TokKind kind, std::string text, size_t pos, int tokLine) {
        Token t;
        t.kind = kind;
        t.text = std::move(text);
        t.pos = pos;
        t.line = tokLine;
        out.push_back(std::move(t));
    };
    // Reads a quoted run closed by `close`, where a doubled close stands
    // for itself. Returns false when the run is not closed.
    auto quoted = [&](char close, size_t start, std::string& value) {
        size_t j = start;
        value.clear();
        while (j < n) {
            if (sql[j] == close) {
                if (j + 1 < n && sql[j + 1] == close) {
                    value += close;
                    j += 2;
                    continue;
                }
                i = j + 1;
                return true;
            }
            if (sql[j] == '\n') ++line;
            value += sql[j];
            ++j;
        }
        return false;
    };
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(sql[i]);
        if (c == '\n') { ++line; ++i; continue; }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') { ++i; continue; }
        if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            while (i < n && sql[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            int depth = 0;
            size_t j = i;
            while (j < n) {
                if (sql[j] == '/' && j + 1 < n && sql[j + 1] == '*') { ++depth; j += 2; continue; }
                if (sql[j] == '*' && j + 1 < n && sql[j + 1] == '/') {
                    --depth;
                    j += 2;
                    if (depth == 0) break;
                    continue;
                }
                if (sql[j] == '\n') ++line;
                ++j;
            }
            if (depth != 0) {
                error.native = 113;
                error.near = "*/";
                error.line = line;
                return false;
            }
            i = j;
            continue;
        }
        const size_t start = i;
        const int startLine = line;
        if ((c == 'N' || c == 'n') && i + 1 < n && sql[i + 1] == '\'') {
            std::string v;
            if (!quoted('\'', i + 2, v)) {
                error.native = 105;
                error.near = Head(sql, start + 2);
                error.line = startLine;
                return false;
            }
            push(TokKind::NString, std::move(v), start, startLine);
            continue;
        }
        if (c == '0' && i + 1 < n && (sql[i + 1] == 'x' || sql[i + 1] == 'X')) {
            size_t j = i + 2;
            while (j < n && IsHexDigit(static_cast<unsigned char>(sql[j]))) ++j;
            if (j < n && IdentPart(static_cast<unsigned char>(sql[j]))) {
                error.native = 102;
                error.near = sql.substr(start, j + 1 - start);
                error.line = startLine;
                return false;
            }
            push(TokKind::Hex, sql.substr(i + 2, j - i - 2), start, startLine);
            i = j;
            continue;
        }
        if (IsDigit(c) || (c == '.' && i + 1 < n && IsDigit(static_cast<unsigned char>(sql[i + 1])))) {
            size_t j = i;
            while (j < n && IsDigit(static_cast<unsigned char>(sql[j]))) ++j;
            if (j < n && sql[j] == '.') {
                ++j;
                while (j < n && IsDigit(static_cast<unsigned char>(sql[j]))) ++j;
            }
            if (j < n && (sql[j] == 'e' || sql[j] == 'E')) {
                size_t k = j + 1;
                if (k < n && (sql[k] == '+' || sql[k] == '-')) ++k;
                if (k < n && IsDigit(static_cast<unsigned char>(sql[k]))) {
                    j = k;
                    while (j < n && IsDigit(static_cast<unsigned char>(sql[j]))) ++j;
                }
            }
            push(TokKind::Number, sql.substr(i, j - i), start, startLine);
            i = j;
            continue;
        }
        if (IdentStart(c)) {
            size_t j = i;
            while (j < n && IdentPart(static_cast<unsigned char>(sql[j]))) ++j;
            push(TokKind::Ident, sql.substr(i, j - i), start, startLine);
            i = j;
            continue;
        }
        if (c == '@') {
            bool sys = i + 1 < n && sql[i + 1] == '@';
            size_t j = i + (sys ? 2 : 1);
            size_t nameStart = j;
            while (j < n && IdentPart(static_cast<unsigned char>(sql[j]))) ++j;
            if (j == nameStart) {
                error.native = 102;
                error.near = sql.substr(i, j - i + 1);
                error.line = startLine;
                return false;
            }
            push(sys ? TokKind::SysVariable : TokKind::Variable, sql.substr(nameStart, j - nameStart), start,
                 startLine);
            i = j;
            continue;
        }
        if (c == '\'') {
            std::string v;
            if (!quoted('\'', i + 1, v)) {
                error.native = 105;
                error.near = Head(sql, start + 1);
                error.line = startLine;
                return false;
            }
            push(TokKind::String, std::move(v), start, startLine);
            continue;
        }
        if (c == '[' || c == '"') {
            std::string v;
            if (!quoted(c == '[' ? ']' : '"', i + 1, v)) {
                error.native = 105;
                error.near = Head(sql, start + 1);
                error.line = startLine;
                return false;
            }
            push(TokKind::QuotedIdent, std::move(v), start, startLine);
            continue;
        }
        switch (c) {
        case '(': push(TokKind::LParen, "(", start, startLine); ++i; continue;
        case ')': push(TokKind::RParen, ")", start, startLine); ++i; continue;
        case ',': push(TokKind::Comma, ",", start, startLine); ++i; continue;
        case '.': push(TokKind::Dot, ".", start, startLine); ++i; continue;
        case ';': push(TokKind::Semicolon, ";", start, startLine); ++i; continue;
        case '{': push(TokKind::LBrace, "{", start, startLine); ++i; continue;
        case '}': push(TokKind::RBrace, "}", start, startLine); ++i; continue;
        case '?': push(TokKind::Param, "?", start, startLine); ++i; continue;
        default: break;
        }
        static const char* const twoChar[] = {"<>", "!=", "<=", ">=", "!<", "!>", "::"};
        bool matched = false;
        for (const char* op : twoChar) {
            if (i + 1 < n && sql[i] == op[0] && sql[i + 1] == op[1]) {
                push(TokKind::Op, op, start, startLine);
                i += 2;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        if (std::string("=<>+-*/%&|^~").find(static_cast<char>(c)) != std::string::npos) {
            push(TokKind::Op, std::string(1, static_cast<char>(c)), start, startLine);
            ++i;
            continue;
        }
        error.native = 102;
        error.near = std::string(1, static_cast<char>(c));
        error.line = startLine;
        return false;
    }
    push(TokKind::End, "", n, line);
    return true;
}

}  // namespace Engine
}  // namespace SqlStandin
