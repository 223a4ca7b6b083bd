// The script files of the script writers' tests, read back as text: the
// expected scripts in scripts/ are UTF-8 with LF line ends, the scripts
// the writers make are UTF-16 with CR LF after the byte-order mark.
#pragma once

#include <filesystem>
#include <string>

#include "StandinProcess.h"

namespace SorbexTesting {

// The script's text after its byte-order mark, UTF-16 to UTF-8 for the
// ASCII these scripts hold, CR LF to LF; "(no mark)" when it lacks one.
inline std::string ScriptText(const std::string& path) {
    std::string bytes = SqlStandin::Testing::ReadFile(path);
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return "(no mark)";
    std::string out;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        unsigned unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (unit == '\r' && i + 3 < bytes.size() && bytes[i + 2] == '\n' && bytes[i + 3] == 0) continue;
        out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return out;
}

// An expected script of scripts/ beside the tests, found by the tests'
// source folder the build gives: __FILE__ may be a path relative to where
// the compiler ran (a compiler cache makes it one), not to where the tests
// run.
inline std::string ExpectedScript(const char* name) {
#ifdef VANTREL_SORBEX_TESTS_DIR
    const std::filesystem::path folder = VANTREL_SORBEX_TESTS_DIR;
#else
    const std::filesystem::path folder = std::filesystem::path(__FILE__).parent_path();
#endif
    return SqlStandin::Testing::ReadFile((folder / "scripts" / name).string());
}

}  // namespace SorbexTesting
