// The T-SQL tokenizer over any text (the input as UTF-16LE): every token
// with its texts, integer and bytes, with and without comments, then the
// statement trimming and the successor-start shape of the packager.
#include <cstdint>
#include <cstring>
#include <string>

#include "SqlTokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string text(size / 2, u'\0');
    if (size >= 2) std::memcpy(text.data(), data, size / 2 * 2);
    const char16_t* begin = text.data();
    const char16_t* end = begin + text.size();
    for (bool comments : {false, true}) {
        SqlTokenizer tokens(begin, end, comments);
        const char16_t* last = begin;
        while (tokens.Next()) {
            if (tokens.GetTokenStart() < last || tokens.GetPosition() > end ||
                tokens.GetPosition() <= tokens.GetTokenStart())
                __builtin_trap();
            last = tokens.GetPosition();
            std::u16string raw = tokens.GetTokenText();
            std::u16string value = tokens.GetText();
            if (value.size() > raw.size()) __builtin_trap();
            tokens.GetInteger();
            std::string bytes = tokens.GetBinary();
            if (bytes.size() > raw.size()) __builtin_trap();
            tokens.IsKeyword(u"exec");
        }
    }
    std::u16string trimmed = text;
    TrimStatementText(trimmed);
    if (trimmed.size() > text.size() || text.compare(0, trimmed.size(), trimmed) != 0) __builtin_trap();
    return 0;
}
