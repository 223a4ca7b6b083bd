// The stand-in's database-description parser over any text. A description
// it accepts must format, and the formatted text must parse back to a
// description that formats to the same text.
#include <cstdint>
#include <string>

#include "DatabaseDescription.h"

using namespace SqlStandin::Catalog;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    DatabaseDescription description;
    std::string err;
    if (!ParseDescription(text, description, err)) return 0;
    std::string formatted;
    if (!FormatDescription(description, formatted, err)) __builtin_trap();
    DatabaseDescription again;
    if (!ParseDescription(formatted, again, err)) __builtin_trap();
    std::string formattedAgain;
    if (!FormatDescription(again, formattedAgain, err) || formattedAgain != formatted) __builtin_trap();
    return 0;
}
