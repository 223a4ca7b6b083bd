// The system's SQL texts are printf formats; the stand-in's tests fill them
// with test values as the system would.
#pragma once

#include <string>
#include <vector>

namespace SqlStandin {
namespace Testing {

// Fills %s, %ls, %hs, %d, %hd and %u of a format with the given texts in order.
inline std::string Fill(const std::string& format, const std::vector<std::string>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        size_t j = i + 1;
        while (j < format.size() && (format[j] == 'l' || format[j] == 'h')) ++j;
        if (j < format.size() && (format[j] == 's' || format[j] == 'd' || format[j] == 'u')) {
            out += next < args.size() ? args[next++] : std::string("?");
            i = j;
        } else {
            out += format[i];
        }
    }
    return out;
}

}  // namespace Testing
}  // namespace SqlStandin
