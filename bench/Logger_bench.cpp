// Logger messages per second to a log file, against the same entries
// written with fprintf and fflush under a plain mutex.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "BenchSupport.h"
#include "Logger.h"

namespace {

std::string TempFile(const char* name) {
    return (BenchSupport::TempDirectory() / name).string();
}

void BM_LoggerToFile(benchmark::State& state) {
    if (state.thread_index() == 0) {
        logger.Close();
        logger.OpenLogFile(TempFile("logger.log").c_str(), LogInformation);
    }
    int i = 0;
    for (auto _ : state) CvInfo("Collected %d rows of database %s into its push file.", ++i, "pubs");
    if (state.thread_index() == 0) {
        logger.CloseLogFile();
        std::filesystem::remove(TempFile("logger.log"));
    }
    state.SetItemsProcessed(state.iterations());
}

std::mutex g_referenceLock;
FILE* g_reference = nullptr;

// The reference: the same entry text, formatted and flushed per entry.
void BM_FprintfToFile(benchmark::State& state) {
    if (state.thread_index() == 0) g_reference = std::fopen(TempFile("reference.log").c_str(), "a");
    int i = 0;
    for (auto _ : state) {
        char text[128];
        std::snprintf(text, sizeof text, "Collected %d rows of database %s into its push file.", ++i, "pubs");
        std::lock_guard<std::mutex> hold(g_referenceLock);
        std::fprintf(g_reference, "%4d/%02d/%02d %02d:%02d:%02d.%03d - %s\n%s\n\n", 2026, 12, 15, 4, 0, 0, 0,
                     "Information", text);
        std::fflush(g_reference);
    }
    if (state.thread_index() == 0) {
        std::fclose(g_reference);
        std::filesystem::remove(TempFile("reference.log"));
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LoggerToFile)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_FprintfToFile)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
