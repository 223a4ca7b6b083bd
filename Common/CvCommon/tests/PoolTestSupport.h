// Runs the pool-alloc-failure helper program, which drives the pools'
// allocation failures in a process with a capped address space.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "TestSupport.h"

struct AllocFailureRun {
    int exitStatus = -1;
    std::map<std::string, std::string> values;  // name=value lines of its output
    std::string log;                            // its log file (threshold 3)
};

inline AllocFailureRun RunPoolAllocFailure() {
    AllocFailureRun run;
    TempDir dir;
    std::string logPath = dir / "pools.log";
    std::string command = std::string(VANTREL_BIN_DIR) + "/pool-alloc-failure '" + logPath + "'";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return run;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        size_t eq = text.find('=');
        if (eq != std::string::npos) run.values[text.substr(0, eq)] = text.substr(eq + 1);
    }
    run.exitStatus = pclose(out);
    run.log = ReadWholeFile(logPath);
    return run;
}
