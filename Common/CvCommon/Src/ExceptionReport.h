// Structured exceptions, exception reports and crash dumps.
//
// Linux has no structured exceptions. Two paths stand in for them:
//  - A processor fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) in a program that
//    called InitExceptionTracking goes to a signal handler that writes the
//    full report to standard error and, with dumps on, a dump file, and then
//    ends the process with the signal. A fault is never turned into a C++
//    exception: a signal handler cannot throw safely.
//  - RaiseStructuredException raises a structured exception in the current
//    thread in code: the thread's translator (CvException_trans_func, put in
//    place by StructuredExceptionTranslator) turns it into CvWin32Exception.
//
// Reports print 64-bit registers, addresses and stack words. Every line of
// the full report ends with a carriage return alone.
#pragma once

#include "CrString.h"
#include "CvTypes.h"

// The Win32 records that a report reads, for x86-64.
constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003;
constexpr DWORD EXCEPTION_SINGLE_STEP = 0x80000004;
constexpr DWORD EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
constexpr DWORD EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008D;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091;
constexpr DWORD EXCEPTION_FLT_STACK_CHECK = 0xC0000092;
constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;
constexpr DWORD EXCEPTION_INVALID_DISPOSITION = 0xC0000026;

constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    void* ExceptionAddress;
    DWORD NumberParameters;
    // For an access violation: [0] 0 read, 1 write, 8 execute; [1] the address.
    uint64_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

struct CONTEXT {
    DWORD64 Rax, Rbx, Rcx, Rdx, Rsi, Rdi, Rbp, Rsp;
    DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
    DWORD64 Rip;
    DWORD EFlags;
};

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    CONTEXT* ContextRecord;
};

// Sizes of the report buffers: the full report and an exception name.
constexpr int kExceptionReportSize = 10240;
constexpr int kExceptionNameSize = 128;

// Exception tracking modes (bit values).
constexpr DWORD kExceptionModeShow = 1;  // shown: written to standard error under "Unhandled Exception"
constexpr DWORD kExceptionModeLog = 2;   // logged at severity 10 (not when also shown)

// The per-thread structured-exception translator.
using StructuredExceptionTranslatorFunction = void (*)(unsigned code, EXCEPTION_POINTERS* pointers);
// Installs a translator for the calling thread; returns the previous one.
StructuredExceptionTranslatorFunction SetStructuredExceptionTranslator(StructuredExceptionTranslatorFunction translator);
StructuredExceptionTranslatorFunction GetStructuredExceptionTranslator();

// Installs CvException_trans_func for the calling thread for its lifetime
// and puts the previous translator back when it ends. Also gives the thread
// an alternate signal stack, so a stack overflow in it is still reported.
class StructuredExceptionTranslator {
public:
    StructuredExceptionTranslator();
    ~StructuredExceptionTranslator();
    StructuredExceptionTranslator(const StructuredExceptionTranslator&) = delete;
    StructuredExceptionTranslator& operator=(const StructuredExceptionTranslator&) = delete;

private:
    StructuredExceptionTranslatorFunction m_previous;
};

// Throws CvWin32Exception whose message is the short report (which also
// attempts a dump when dumps are on).
[[noreturn]] void CvException_trans_func(unsigned code, EXCEPTION_POINTERS* pointers);

// Makes the full report and returns: the exception goes on untranslated.
// RaiseStructuredException treats a translator that returns as leaving the
// exception unhandled and ends the process like a fault.
void trans_func(unsigned code, EXCEPTION_POINTERS* pointers);

// Raises a structured exception in the calling thread, with the caller's
// registers. With a translator installed it is called (CvException_trans_func
// throws CvWin32Exception); without one, or when the translator returns, the
// exception is unhandled: the full report goes to standard error (and to a
// dump when dumps are on, unless the translator reported it already) and the
// process ends with the signal of the code (SIGSEGV for an access
// violation).
[[noreturn]] void RaiseStructuredException(DWORD code, DWORD numberOfArguments = 0, const uint64_t* arguments = nullptr);

// Mode, dumps and the program's image. `module` is the address of the
// program's image (its ELF header, see CurrentModuleImage); it is recorded
// as the image base only when it starts with the ELF magic. A null or empty
// dump directory means the configured default: VANTREL_DUMP_DIR, else the
// executable's directory. Also installs the fault handler.
void InitExceptionTracking(HINSTANCE module, DWORD mode, bool createDumps, const char16_t* dumpDirectory = nullptr);
void ResetExceptionTrackingDefaults(DWORD mode, bool createDumps, const char16_t* dumpDirectory = nullptr);

// The image that holds the calling code (the program, or the shared
// library that linked this copy of the common library).
HINSTANCE CurrentModuleImage();

// Exception filter: the full report when the mode is not 0; always
// EXCEPTION_EXECUTE_HANDLER.
LONG Win32ExceptionFilter_LogException(EXCEPTION_POINTERS* pointers);

// The full report, shown or logged by mode.
void DumpException(unsigned code, EXCEPTION_POINTERS* pointers);
// The short report (header, dump line, stack lines), neither shown nor logged.
void DumpException(CrString& out, unsigned code, EXCEPTION_POINTERS* pointers);

// Pieces of the report. Each appends its lines to `buffer`, whose first
// `length` characters are in use and which holds `capacity` characters in
// all, keeps it terminated, and advances `length`; what does not fit is cut.
void DumpContext(const CONTEXT* context, char* buffer, int& length, int capacity = kExceptionReportSize);
// The five words at the stack pointer, then up to maxFrames frames from the
// frame pointer while it stays within 16 KB below and above the stack
// pointer's 4 KB page. Stack memory is read without faulting: a word that
// cannot be read shows as question marks and ends the frame list.
void UnwindStack(DWORD64 stackPointer, DWORD64 framePointer, int maxFrames, char* buffer, int& length,
                 int capacity = kExceptionReportSize);
// The code's Windows name, "Unknown" for other codes.
void TranslateExceptionCode(unsigned code, char* name, int capacity = kExceptionNameSize);

// Crash dumps of this process, written into one directory.
class Minidump {
public:
    explicit Minidump(const char16_t* dumpDirectory);
    ~Minidump();
    Minidump(const Minidump&) = delete;
    Minidump& operator=(const Minidump&) = delete;

    // Counts the attempt (the fourth of the process ends it with exit code
    // 101 before any file is made) and writes a dump named after the base
    // name and the local time, mode 0600, replacing an old file.
    bool CreateDumpFile(EXCEPTION_POINTERS* pointers);
    // The last dump's file name; empty after a failed attempt.
    const char* GetDumpFileName() const { return m_dumpFileName; }
    // The directory and the executable's name without ".exe".
    const char* GetBaseName() const { return m_baseName; }

    // CreateDumpFile that also hands back the name it used (empty on
    // failure), for reports made while other threads write dumps too.
    bool CreateDumpFile(EXCEPTION_POINTERS* pointers, char* name, int capacity);

    // Joins the directory and the executable's file name without a final
    // ".exe" (lower case only); "corvane" when the executable's path is
    // unknown. False, and an empty result, when it does not fit.
    static bool MakeBaseName(const char* directory, const char* executablePath, char* out, int capacity);

private:
    char m_baseName[MAX_PATH];      // empty when the directory did not fit
    char m_dumpFileName[MAX_PATH];  // empty when the last attempt failed
};
