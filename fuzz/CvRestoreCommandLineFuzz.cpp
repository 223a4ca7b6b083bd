// CvRestore's command line: the input is the argument vector after the
// program name, its arguments separated by NUL bytes. An accepted line has
// a mode, source names that are not options, and in
// restore mode destination names that are not options.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QuietLogger.h"
#include "RestoreOptions.h"
#include "TimeUtil.h"

namespace {

bool IsName(const std::string& value) { return !value.empty() && value[0] != '/'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        Fuzz::SilenceLogger();
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        return true;
    }();
    (void)once;
    std::vector<std::string> arguments = {"cvrestore", ""};
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) arguments.emplace_back();
        else arguments.back() += static_cast<char>(data[i]);
    }
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    RestoreOptions options;
    if (!ParseRestoreOptions(static_cast<int>(arguments.size()), argv.data(), options)) return 0;
    if (!options.list && !options.restore) std::abort();
    if (!IsName(options.srcServer) || !IsName(options.srcDatabase)) std::abort();
    if (options.restore && (!IsName(options.destServer) || !IsName(options.destDatabase))) std::abort();
    return 0;
}
