// The trace packager's frame: its command line, the parts of one packaging
// run in their order, and the loop that feeds the trace file's events to
// the trace event handler.
#pragma once

#include <cstdio>
#include <string>

#include "CvTypes.h"

class DataFileStatusSink;
class IAuditConfig;
class TraceEventListener;
class TraceEventSource;

struct PkgTraceOptions {
    bool help = false;
    const char16_t* instance = nullptr;  // borrowed from the argument vector
    const char16_t* file = nullptr;
    bool successorTimeGiven = false;
    SYSTEMTIME successorTime{};
    DWORD successorTraceId = 0;
    bool truncated = false;
};

// Messages go to `out` (standard output in the program).
bool ParseOptions(int argc, const char16_t* const* argv, PkgTraceOptions& options, FILE* out);
bool ParseTimestampOption(const char16_t* text, SYSTEMTIME& time);
void PrintUsage(FILE* out);

class PackageTraceFile {
public:
    static void Run(TraceEventSource& reader, const char16_t* instanceName);
};

void ProcessTraceFile(TraceEventSource& reader, IAuditConfig& config, DataFileStatusSink& status);
void ReadTraceEvents(TraceEventSource& reader, TraceEventListener& listener);

// The whole program over a wide argument vector; the exit code.
int PkgTraceMain(int argc, const char16_t* const* argv);
