// Processor faults on Linux. A fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) runs
// a handler on an alternate signal stack that fills a plain FaultRecord and
// calls the registered callback; afterwards the default action is restored
// and the signal raised again, so the process ends with that signal.
//
// The callback runs inside a signal handler of a faulting thread: it should
// take no lock and allocate no memory it can avoid. Only one thread reports
// at a time; a thread that faults while another is reporting waits for the
// process to end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform {
namespace CrashReport {

enum class FaultAccess : int {
    Unknown = 0,
    Read = 1,
    Write = 2,
    Execute = 3,
};

struct FaultRecord {
    int signal;             // SIGSEGV, SIGBUS, SIGFPE or SIGILL
    int code;               // si_code of the signal
    uint64_t faultAddress;  // si_addr: the data address, or the instruction for SIGFPE/SIGILL
    FaultAccess access;     // from the page-fault error code; Unknown for other faults
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint64_t eflags;
};

using FaultCallback = void (*)(const FaultRecord& fault);

// Installs the handler for the four fault signals (replacing any earlier
// callback) and gives the calling thread an alternate signal stack when it
// has none. False when a handler could not be installed.
bool InstallFaultHandler(FaultCallback callback);

// Gives the calling thread an alternate signal stack when it has none, so
// that a stack overflow in it can still be reported. The stack is released
// when the thread ends. False when none could be set.
bool EnsureThreadSignalStack();

// Copies up to `size` bytes from `address` of this process without ever
// faulting: returns the number of bytes copied, fewer when the range runs
// into memory that cannot be read (0 when its start cannot).
size_t ReadMemory(uint64_t address, void* buffer, size_t size);

// Marks the calling thread as the one that reports a fatal fault and arms a
// watchdog that ends the process should the report hang. Returns true when
// the thread took the mark, false when it already holds it (a fault inside
// its own report); a thread that finds another one reporting never returns.
bool ClaimFatalReport();

// Restores the default action of the signal and raises it, so the process
// ends with it; _exit(128 + signal) should it somehow survive.
[[noreturn]] void EndWithSignal(int signal);

}  // namespace CrashReport
}  // namespace Platform
