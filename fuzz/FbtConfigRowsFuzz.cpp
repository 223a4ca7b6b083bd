// The configuration rows that SELECT auditing reads: a table's operation
// filter, its owner-qualified name, a database name turned into a trace
// LIKE pattern, and a trace or data file name checked against its
// directory. The input is UTF-16 text (two bytes a unit) whose fields are
// separated by NUL units. A name is never let out of its directory and a
// pattern always keeps every character of its name.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FbtComponent.h"
#include "FbtConfig.h"
#include "OperationFilter.h"
#include "QuietLogger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (Fuzz::SilenceLogger(), true);
    (void)quiet;
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), data, text.size() * 2);
    std::vector<std::u16string> fields(1);
    for (char16_t c : text) {
        if (c == 0)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    for (const std::u16string& field : fields) {
        (void)OperationFilterHasSelect(field);
        std::u16string table = CvS2::TableNamePart(field);
        if (table.find(u'.') != std::u16string::npos) __builtin_trap();
        std::u16string pattern = CvS2::TraceLikeLiteral(field);
        if (pattern.size() < field.size()) __builtin_trap();
        (void)CvS2::TraceFileBaseName(field);
        const Path directory("/d/TraceFiles");
        if (CvS2::PathIsInside(Path(field), directory)) {
            std::string normal = std::filesystem::path(LocalDiskPath(field)).lexically_normal().string();
            if (normal.rfind("/d/TraceFiles/", 0) != 0) __builtin_trap();
        }
    }
    return 0;
}
