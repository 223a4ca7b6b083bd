// Test helper: meets a structured exception in a chosen way.
//   cvcommon-fault MODE DIR
// DIR is the dump directory; dumps are on. Modes:
//   segv      a write through a null pointer
//   read      a read at address 0x10
//   fpe       an integer division by zero
//   ill       an undefined instruction
//   bus       a read of a mapped file page beyond the file's end
//   overflow  unbounded recursion on the main thread
//   thread-overflow  the same on a worker thread with the translator installed
//   unhandled a synthetic access violation with no translator installed
//   transfunc a synthetic access violation under trans_func, mode 1
//   fourdumps four synthetic access violations under the translator, each
//             caught and printed, one per second (dump names carry seconds)
// Every mode but fourdumps ends the process through the fault handler.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "CodePage.h"
#include "CvException.h"
#include "ExceptionReport.h"

namespace {

// The faults are made in assembly so that the sanitizers do not catch them first.
void WriteAt(uintptr_t address) { asm volatile("movl $1, (%0)" : : "r"(address) : "memory"); }

int ReadAt(uintptr_t address) {
    int value;
    asm volatile("movl (%1), %0" : "=r"(value) : "r"(address) : "memory");
    return value;
}

unsigned DivideBy(unsigned divisor) {
    unsigned quotient = 1;
    asm volatile("xorl %%edx, %%edx\n\tdivl %1" : "+a"(quotient) : "r"(divisor) : "rdx", "cc");
    return quotient;
}

volatile int g_depthLimit = INT_MAX;

__attribute__((noinline)) int Recurse(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth >= g_depthLimit) return pad[0];
    return Recurse(depth + 1) + pad[0];
}

void WaitForNextSecond() {
    time_t start = time(nullptr);
    while (time(nullptr) == start) usleep(20000);
}

int Usage() {
    std::fprintf(stderr, "usage: cvcommon-fault MODE DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Usage();
    const std::string mode = argv[1];
    const std::string directory = argv[2];
    const std::u16string wideDirectory = AnsiToUtf16(directory);
    const DWORD trackingMode = mode == "transfunc" ? kExceptionModeShow : 0;
    InitExceptionTracking(CurrentModuleImage(), trackingMode, true, wideDirectory.c_str());
    const uint64_t writeAtNull[2] = {1, 0};

    if (mode == "segv") {
        WriteAt(0);
    } else if (mode == "read") {
        return ReadAt(0x10);
    } else if (mode == "fpe") {
        volatile unsigned zero = 0;
        return static_cast<int>(DivideBy(zero));
    } else if (mode == "ill") {
        __builtin_trap();
    } else if (mode == "bus") {
        std::string path = directory + "/bus.data";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ftruncate(fd, 4096) != 0) return 3;
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
        if (page == MAP_FAILED || ftruncate(fd, 0) != 0) return 3;
        return ReadAt(reinterpret_cast<uintptr_t>(page));
    } else if (mode == "overflow") {
        return Recurse(0);
    } else if (mode == "thread-overflow") {
        std::thread worker([] {
            StructuredExceptionTranslator translator;
            Recurse(0);
        });
        worker.join();
    } else if (mode == "unhandled") {
        RaiseStructuredException(EXCEPTION_ACCESS_VIOLATION, 2, writeAtNull);
    } else if (mode == "transfunc") {
        SetStructuredExceptionTranslator(trans_func);
        RaiseStructuredException(EXCEPTION_ACCESS_VIOLATION, 2, writeAtNull);
    } else if (mode == "fourdumps") {
        StructuredExceptionTranslator translator;
        for (int i = 0; i < 4; ++i) {
            WaitForNextSecond();
            try {
                RaiseStructuredException(EXCEPTION_ACCESS_VIOLATION, 2, writeAtNull);
            } catch (const CvWin32Exception& e) {
                std::printf("caught %d\n%s\n", i, e.GetMessage());
                std::fflush(stdout);
            }
        }
    } else {
        return Usage();
    }
    return 4;  // the exception did not end the process
}
