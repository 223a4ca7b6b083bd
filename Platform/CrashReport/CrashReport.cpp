#include "CrashReport.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace Platform {
namespace CrashReport {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kSignalStackSize = 64 * 1024;
// A report that hangs (a lock held by the code that faulted) must not keep
// a crashed process alive.
constexpr unsigned kWatchdogSeconds = 30;
// x86-64 page-fault error code bits.
constexpr uint64_t kPageFaultTrap = 14;
constexpr uint64_t kPageFaultWrite = 0x2;
constexpr uint64_t kPageFaultFetch = 0x10;

std::atomic<FaultCallback> g_callback{nullptr};
std::atomic<pid_t> g_reporter{0};  // thread that reports a fatal fault, 0 while none

// The alternate signal stack this library gave a thread; released with it.
struct ThreadSignalStack {
    void* mapping = nullptr;
    size_t mappingSize = 0;
    void* stack = nullptr;

    ~ThreadSignalStack() {
        if (!mapping) return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(mapping, mappingSize);
    }
};

thread_local ThreadSignalStack t_signalStack;

FaultAccess AccessFromContext(int signal, const greg_t* registers) {
    if (signal != SIGSEGV && signal != SIGBUS) return FaultAccess::Unknown;
    if (static_cast<uint64_t>(registers[REG_TRAPNO]) != kPageFaultTrap) return FaultAccess::Unknown;
    uint64_t error = static_cast<uint64_t>(registers[REG_ERR]);
    if (error & kPageFaultFetch) return FaultAccess::Execute;
    return (error & kPageFaultWrite) ? FaultAccess::Write : FaultAccess::Read;
}

void OnFault(int signal, siginfo_t* info, void* context) {
    int savedErrno = errno;
    if (!ClaimFatalReport()) EndWithSignal(signal);  // a fault inside the report itself

    FaultRecord fault{};
    fault.signal = signal;
    fault.code = info ? info->si_code : 0;
    fault.faultAddress = info ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    if (context) {
        const greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
        fault.access = AccessFromContext(signal, r);
        fault.rax = static_cast<uint64_t>(r[REG_RAX]);
        fault.rbx = static_cast<uint64_t>(r[REG_RBX]);
        fault.rcx = static_cast<uint64_t>(r[REG_RCX]);
        fault.rdx = static_cast<uint64_t>(r[REG_RDX]);
        fault.rsi = static_cast<uint64_t>(r[REG_RSI]);
        fault.rdi = static_cast<uint64_t>(r[REG_RDI]);
        fault.rbp = static_cast<uint64_t>(r[REG_RBP]);
        fault.rsp = static_cast<uint64_t>(r[REG_RSP]);
        fault.r8 = static_cast<uint64_t>(r[REG_R8]);
        fault.r9 = static_cast<uint64_t>(r[REG_R9]);
        fault.r10 = static_cast<uint64_t>(r[REG_R10]);
        fault.r11 = static_cast<uint64_t>(r[REG_R11]);
        fault.r12 = static_cast<uint64_t>(r[REG_R12]);
        fault.r13 = static_cast<uint64_t>(r[REG_R13]);
        fault.r14 = static_cast<uint64_t>(r[REG_R14]);
        fault.r15 = static_cast<uint64_t>(r[REG_R15]);
        fault.rip = static_cast<uint64_t>(r[REG_RIP]);
        fault.eflags = static_cast<uint64_t>(r[REG_EFL]);
    }
    if (FaultCallback callback = g_callback.load()) callback(fault);
    errno = savedErrno;
    EndWithSignal(signal);
}

}  // namespace

bool EnsureThreadSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return false;
    if (!(current.ss_flags & SS_DISABLE)) return true;  // the thread has one already

    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(kSignalStackSize, static_cast<size_t>(SIGSTKSZ) * 4);
    size = (size + page - 1) / page * page;
    // One guard page below the stack, so an overflow of the handler faults
    // instead of overwriting a neighbouring mapping.
    const size_t mappingSize = size + page;
    void* mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return false;
    mprotect(mapping, page, PROT_NONE);
    void* stack = static_cast<char*>(mapping) + page;

    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = size;
    alternate.ss_flags = 0;
    if (sigaltstack(&alternate, nullptr) != 0) {
        munmap(mapping, mappingSize);
        return false;
    }
    t_signalStack.mapping = mapping;
    t_signalStack.mappingSize = mappingSize;
    t_signalStack.stack = stack;
    return true;
}

bool InstallFaultHandler(FaultCallback callback) {
    g_callback.store(callback);
    EnsureThreadSignalStack();

    struct sigaction action{};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // A second fault while the report is being written ends the process
    // with that fault at once.
    for (int signal : kFaultSignals) sigaddset(&action.sa_mask, signal);
    bool ok = true;
    for (int signal : kFaultSignals) {
        if (sigaction(signal, &action, nullptr) != 0) ok = false;
    }
    return ok;
}

size_t ReadMemory(uint64_t address, void* buffer, size_t size) {
    // Page by page, so that the count is exact where readable memory ends.
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const pid_t self = getpid();
    size_t done = 0;
    while (done < size) {
        uint64_t from = address + done;
        if (from < address) break;  // wrapped past the end of the address space
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, page - from % page));
        iovec local{static_cast<char*>(buffer) + done, chunk};
        iovec remote{reinterpret_cast<void*>(from), chunk};
        ssize_t n = process_vm_readv(self, &local, 1, &remote, 1, 0);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < chunk) break;
    }
    return done;
}

bool ClaimFatalReport() {
    const pid_t self = gettid();
    pid_t expected = 0;
    if (g_reporter.compare_exchange_strong(expected, self)) {
        struct sigaction alarmAction{};
        alarmAction.sa_handler = SIG_DFL;
        sigemptyset(&alarmAction.sa_mask);
        sigaction(SIGALRM, &alarmAction, nullptr);
        alarm(kWatchdogSeconds);
        return true;
    }
    if (expected == self) return false;
    for (;;) pause();  // the reporting thread ends the process
}

void EndWithSignal(int signal) {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    // Inside the handler the signal is blocked: it stays pending until the
    // mask is lifted, and then its default action ends the process.
    raise(signal);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + signal);
}

}  // namespace CrashReport
}  // namespace Platform
