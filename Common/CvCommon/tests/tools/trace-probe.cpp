// A program that starts as every server-side program does: trace-probe
// SOURCE runs InitializeLogging for the source, prints the debugger
// output's threshold, and logs one message at trace severity (2).
#include <cstdio>

#include "LoggingStartup.h"
#include "Logger.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trace-probe SOURCE\n");
        return 2;
    }
    InitializeLogging("/opt/vantrel/bin/Notelib.dll", argv[1], false);
    std::printf("%u\n", logger.GetDebugOutputThreshold());
    logger.Log(LogTrace, "trace-probe: a trace message");
    return 0;
}
