#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace SqlStandin {
namespace Server {

namespace {

std::mutex logMutex;  // keeps lines of different threads apart

void Write(const char* level, const char* format, va_list args) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> hold(logMutex);
    std::fprintf(stderr, "sqlserver-standin[%d]: %s%s\n", static_cast<int>(::getpid()), level, text);
    std::fflush(stderr);
}

}  // namespace

void LogError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write("error: ", format, args);
    va_end(args);
}

void LogInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write("", format, args);
    va_end(args);
}

}  // namespace Server
}  // namespace SqlStandin
