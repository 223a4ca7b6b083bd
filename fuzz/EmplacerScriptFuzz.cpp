// The deployment library's readers of script text: the runner's line
// classes and keyword replacement (the input's first line gives the suffix
// and the database name, and is checked against every keyword's rule), the
// five-part version text, and a script's first
// line with its declared version (the whole input as the script).
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "CErrorMsg.h"
#include "CKtLog.h"
#include "CRunScript.h"
#include "CVantrelVersion.h"
#include "FuzzSupport.h"
#include "ScriptKeywords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& root = Fuzz::ScratchDirectory();
    std::string input(reinterpret_cast<const char*>(data), size);
    static CKtLog log;
    static CErrorMsg recorder(log);
    CRunScript runner(recorder);
    size_t first = input.find('\n');
    std::string head = input.substr(0, first);
    runner.SetSuffix(head.c_str());
    runner.SetDatabase(head.c_str());
    size_t start = first == std::string::npos ? input.size() : first + 1;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        std::string line = input.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        bool go = CRunScript::IsGoLine(line);
        if (go && (line.size() < 2 || (line[0] | 0x20) != 'g')) std::abort();
        std::string replaced = runner.ReplaceKeywords(line);
        if (line.find('%') == std::string::npos && replaced != line) std::abort();
        start = end == std::string::npos ? input.size() : end + 1;
    }
    CRunScript::IsIdentifier(head);
    // A value that the keyword rules let into a script holds nothing that
    // could end a literal, a bracketed name or a statement.
    for (const char* keyword : {ScriptKeywords::kDatabase, ScriptKeywords::kCreateSuffix, ScriptKeywords::kSchemaVersion,
                                ScriptKeywords::kOwner, ScriptKeywords::kRepoId}) {
        std::string value = head;
        if (keyword == ScriptKeywords::kSchemaVersion && value.size() >= 2 && value.front() == '\'' &&
            value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        if (ScriptKeywords::CheckValues({{keyword, head}}).empty() &&
            value.find_first_of("';[]\" \t\r\n-/*") != std::string::npos)
            std::abort();
    }
    CVantrelVersion version;
    version.Parse(input.c_str());
    if (version.ToText().size() > 29) std::abort();
    std::string path = root + "/script.sql";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
    if (version.ReadFromScript(path.c_str()) == 0 && version.Compare(CVantrelVersion()) != 0) std::abort();
    return 0;
}
