// The stand-in's trace filters from a client: sp_trace_setfilter's LIKE
// patterns and texts (split at the first zero byte), its times, and the
// UTF-8 to UTF-16 conversions of the values a trace writes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "TraceEvent.h"

using namespace SqlStandin::Trace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t zero = input.find('\0');
    std::string pattern = input.substr(0, zero);
    std::string text = zero == std::string::npos ? std::string() : input.substr(zero + 1);
    Like(text, pattern);
    Like(pattern, text);
    EqualNoCase(text, pattern);
    TraceTime t;
    if (ParseTime(pattern, t)) FormatTime(t);
    std::string wide = Utf8ToUtf16Le(input);
    Utf16LeToUtf8(wide);
    Utf16LeToUtf8(input);
    return 0;
}
