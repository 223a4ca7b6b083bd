// Helpers of the trace library's tests: trace files made by the writer in
// a temporary directory, and the warnings logged while a reader runs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Logger.h"
#include "TestSupport.h"
#include "TraceFileReader.h"
#include "TraceFileWriter.h"

inline SYSTEMTIME MakeTime(int y, int mo, int d, int h, int mi, int s, int ms) {
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(y);
    t.wMonth = static_cast<WORD>(mo);
    t.wDay = static_cast<WORD>(d);
    t.wHour = static_cast<WORD>(h);
    t.wMinute = static_cast<WORD>(mi);
    t.wSecond = static_cast<WORD>(s);
    t.wMilliseconds = static_cast<WORD>(ms);
    return t;
}

inline std::string Narrow(const char16_t* text) {
    std::string out;
    for (; *text; ++text) out += static_cast<char>(*text);
    return out;
}

// The text of the warnings (and worse) logged while `run` runs.
inline std::string LoggedWarnings(const TempDir& dir, const std::function<void()>& run) {
    std::string path = dir / "warnings.log";
    std::remove(path.c_str());
    EXPECT_TRUE(logger.OpenLogFile(path.c_str(), LogWarning));
    uint32_t stderrThreshold = logger.GetStderrThreshold();
    uint32_t stdoutThreshold = logger.GetStdoutThreshold();
    logger.SetStderrThreshold(LogOff);
    uint32_t debugThreshold = logger.GetDebugOutputThreshold();
    logger.SetStdoutThreshold(LogOff);
    logger.SetDebugOutputThreshold(LogOff);
    run();
    logger.SetDebugOutputThreshold(debugThreshold);
    logger.SetStderrThreshold(stderrThreshold);
    logger.SetStdoutThreshold(stdoutThreshold);
    logger.CloseLogFile();
    return ReadWholeFile(path);
}

struct PkgEvent {
    DWORD eventClass;
    DWORD spid;
    std::string text;
};

// Every event the packager's reader gives, and its end kind.
inline std::vector<PkgEvent> ReadAllPkg(PkgTraceFileReader& reader) {
    std::vector<PkgEvent> events;
    while (const TraceFileEvent* e = reader.ReadEvent())
        events.push_back({e->EventClass, e->HasSpid ? e->Spid : 0, e->HasText ? Narrow(e->Text) : ""});
    return events;
}
