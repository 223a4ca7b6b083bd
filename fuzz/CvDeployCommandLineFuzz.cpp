// The deployment utility's command line: the input is the argument vector
// after the program name, its arguments separated by NUL bytes. A run that
// goes on has a target (or removes everything), a local install directory
// ending with a backslash, the password's argument overwritten, and at
// most one of standby and live; a refused one gives exit code 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DeployOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments = {"cvdeploy", ""};
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) arguments.emplace_back();
        else arguments.back() += static_cast<char>(data[i]);
    }
    const std::vector<std::string> original = arguments;
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    DeploySettings settings;
    std::string out;
    int exitCode = -1;
    const bool run =
        ParseCommandLine(static_cast<int>(arguments.size()), argv.data(), settings, out, exitCode, "HOSTA", "/cwd");
    if (!run) {
        if (exitCode != 0 && exitCode != 1) std::abort();
        if (out.empty()) std::abort();
        return 0;
    }
    if (settings.target.empty() && !settings.RemoveAll()) std::abort();
    const std::string& dir = settings.installDirectory;
    if (dir.size() < 3 || dir[1] != ':' || (dir.back() != '\\' && dir.back() != '/')) std::abort();
    if (settings.goStandby && settings.goLive) std::abort();
    // Only the password's argument is overwritten, and it is.
    bool wiped = false;
    for (size_t i = 0; i < original.size(); ++i) {
        if (std::strlen(argv[i]) == original[i].size()) continue;
        if (std::strlen(argv[i]) != 0 || i == 0 || original[i - 1] != "--password") std::abort();
        wiped = true;
    }
    if (settings.passwordGiven && !settings.password.empty() && !wiped) std::abort();
    return 0;
}
