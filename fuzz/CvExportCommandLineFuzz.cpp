// The collection task's interactive command line: the input is the
// argument vector after the program name, its arguments separated by NUL
// bytes, the first made an option. The scanner must never read past an
// argument, and every value it accepts is shorter than 260 characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "QuietLogger.h"
#include "Reporting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        Fuzz::SilenceLogger();
        setenv(kPasswordVariable, "fuzz", 1);  // never prompt
        g_ReportToSysOut = 0;
        return true;
    }();
    (void)once;
    std::vector<std::string> arguments = {"cvexport", "-"};
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) arguments.emplace_back();
        else arguments.back() += static_cast<char>(data[i]);
    }
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    g_run = RunParameters();
    g_ReportErrorsOnly = 0;
    ClearLastError();
    if (ParseCmdLine(static_cast<int>(arguments.size()), argv.data())) {
        for (const std::string* value : {&g_run.targetServer, &g_run.configDatabase, &g_run.login,
                                         &g_run.intermediateFileDirectory})
            if (value->size() >= kMaxParameterValue) std::abort();
        ValidateInput();
    }
    return 0;
}
