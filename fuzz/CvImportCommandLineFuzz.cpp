// The re-import mode's command line and the receiver's check of a sent
// file name: the input is the argument vector after the program name, its
// arguments separated by NUL bytes. Every value the parser accepts is
// shorter than 260 characters, and a name the receiver accepts holds no
// separator, drive, parent step or control character.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CvImport.h"
#include "QuietLogger.h"
#include "RepositoryMgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        Fuzz::SilenceLogger();
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        return true;
    }();
    (void)once;
    std::vector<std::string> arguments = {"cvimport", ""};
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) arguments.emplace_back();
        else arguments.back() += static_cast<char>(data[i]);
    }
    for (const std::string& a : arguments) {
        if (!IsAcceptableArchiveName(a.data(), a.size())) continue;
        if (a.empty() || a.size() > 259 || a.find_first_of("\\/:") != std::string::npos ||
            a.find("..") != std::string::npos)
            std::abort();
        for (unsigned char c : a)
            if (c < 0x20 || c == 0x7F) std::abort();
    }
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    CvImportOptions options;
    if (ParseCmdLine(static_cast<int>(arguments.size()), argv.data(), options)) {
        for (const std::string* value : {&options.server, &options.database, &options.login, &options.configDb})
            if (value->size() >= CvImportOptions::kValueChars) std::abort();
        if (options.files.empty() || options.server.empty() || options.database.empty()) std::abort();
    }
    return 0;
}
