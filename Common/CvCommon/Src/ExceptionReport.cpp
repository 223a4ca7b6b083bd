/*
 * Turns a processor fault or a raised Win32-style exception into a text report and, when enabled,
 * a dump file, and ends the process when nothing handles it. OnProcessorFault and
 * RaiseStructuredException both build an exception record and a register set, and meet in
 * ReportFatal. The text is produced through TextSink, so the same writers fill a fixed buffer or a
 * section of the dump. InitExceptionTracking sets the shared mode, image base and Minidump;
 * reporters only read these later. The fatal path works with fixed buffers and does its locking
 * and allocating work last.
 */
#include "ExceptionReport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "ByteIo.h"
#include "CodePage.h"
#include "CrashDumpFormat.h"
#include "CrashReport.h"
#include "CvException.h"
#include "Logger.h"

namespace CrashReport = Platform::CrashReport;

namespace {

constexpr int kReportFrames = 5;
constexpr int kStackWords = 5;
// Must be a power of two: WriteStack rounds the stack pointer down with a mask made from this
// value minus one.
constexpr uint64_t kStackPage = 4096;
constexpr uint64_t kFrameWindow = 16384;  // below the stack pointer's page and above its start
constexpr int kMaxDumpAttempts = 3;
constexpr int kTooManyDumpsExitCode = 101;
// Greatest distance in bytes, on either side of the stack pointer, at which IsStackOverflow still
// takes a fault for stack exhaustion.
constexpr uint64_t kStackOverflowReach = 65536;

// Process-wide tracking values: set at start, read afterwards.
std::atomic<DWORD> g_mode{0};
// Zero means unknown, and reports then print 0. InitExceptionTracking stores an address only after
// finding an ELF header there.
std::atomic<uint64_t> g_imageBase{0};
// Counted over the whole process, not per Minidump: replacing the Minidump through
// ResetExceptionTrackingDefaults does not give new attempts.
std::atomic<int> g_dumpAttempts{0};

// The current Minidump; `current` is what reporters read, `owner` keeps it
// alive until it is replaced or the process exits.
struct MinidumpHolder {
    std::unique_ptr<Minidump> owner;
    std::atomic<Minidump*> current{nullptr};

    // The new pointer is published before the assignment to owner destroys the old Minidump, so a
    // reporter that loads current after that point gets the new object. With a null next, reports
    // go on without a dump.
    void Replace(std::unique_ptr<Minidump> next) {
        current.store(next.get());
        owner = std::move(next);
    }
    // Runs before the members are destroyed, so an exception reported later during process exit
    // finds null and skips the dump instead of using a destroyed object.
    ~MinidumpHolder() { current.store(nullptr); }
};
MinidumpHolder g_minidump;

// Each thread starts with no translator. An exception raised on a thread that has not installed
// one goes straight to the fatal report.
thread_local StructuredExceptionTranslatorFunction t_translator = nullptr;

// The report of a fatal fault is built here rather than on the alternate
// signal stack, which is small. Only the thread that holds the fatal-report
// mark (CrashReport::ClaimFatalReport) uses it.
char g_fatalReport[kExceptionReportSize];

struct ExceptionName {
    DWORD code;
    const char* name;
};

// Looked up by TranslateExceptionCode, also inside the fault handler; being constexpr, the table
// needs no set-up at run time. A new code usually needs a case in SignalForCode too, or it ends
// the process with SIGABRT.
constexpr ExceptionName kExceptionNames[] = {
    {EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {EXCEPTION_BREAKPOINT, "EXCEPTION_BREAKPOINT"},
    {EXCEPTION_SINGLE_STEP, "EXCEPTION_SINGLE_STEP"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {EXCEPTION_FLT_DENORMAL_OPERAND, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {EXCEPTION_FLT_INEXACT_RESULT, "EXCEPTION_FLT_INEXACT_RESULT"},
    {EXCEPTION_FLT_INVALID_OPERATION, "EXCEPTION_FLT_INVALID_OPERATION"},
    {EXCEPTION_FLT_OVERFLOW, "EXCEPTION_FLT_OVERFLOW"},
    {EXCEPTION_FLT_STACK_CHECK, "EXCEPTION_FLT_STACK_CHECK"},
    {EXCEPTION_FLT_UNDERFLOW, "EXCEPTION_FLT_UNDERFLOW"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {EXCEPTION_INT_OVERFLOW, "EXCEPTION_INT_OVERFLOW"},
    {EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION"},
    {EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW"},
    {EXCEPTION_INVALID_DISPOSITION, "EXCEPTION_INVALID_DISPOSITION"},
};

// Where report lines go: a fixed buffer or a dump file. Lines are formatted
// with the C library's snprintf into small buffers on the stack, never on
// the heap, so that the fault handler can build a report.
class TextSink {
public:
    virtual void Append(const char* text, size_t n) = 0;

    void Put(const char* text) { Append(text, std::strlen(text)); }

    // One call appends at most 511 characters. vsnprintf returns the length the full text would
    // have had, so the minimum is needed: a text of 600 characters gives n = 600, but only 511 are
    // in the buffer. A formatting error appends nothing.
    __attribute__((format(printf, 2, 3))) void Line(const char* format, ...) {
        char line[512];
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (n < 0) return;
        Append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
    }

protected:
    // Protected and not virtual, because sinks live on the stack and are not to be deleted through
    // the base class.
    ~TextSink() = default;
};

// Appends to a caller's buffer and keeps it terminated after each step; text that does not fit is
// cut off silently. The length is a reference to the caller's variable, so several sinks can
// continue the same buffer one after another.
class BufferSink final : public TextSink {
public:
    BufferSink(char* buffer, int& length, int capacity) : m_buffer(buffer), m_length(length), m_capacity(capacity) {
        if (m_capacity > 0) {
            // The incoming length comes from the caller and may be out of range. It is forced into
            // 0 to capacity - 1, which leaves room for the terminator and keeps the subtraction in
            // Append from going negative.
            m_length = std::clamp(m_length, 0, m_capacity - 1);
            m_buffer[m_length] = '\0';
        }
    }

    void Append(const char* text, size_t n) override {
        if (m_capacity <= 0) return;
        // One byte is held back for the NUL. With capacity 10 and length 7 the room is 2, so
        // appending 5 characters copies 2, and the terminator lands at index 9.
        size_t room = static_cast<size_t>(m_capacity - 1 - m_length);
        size_t take = std::min(n, room);
        std::memcpy(m_buffer + m_length, text, take);
        m_length += static_cast<int>(take);
        m_buffer[m_length] = '\0';
    }

private:
    char* m_buffer;
    int& m_length;
    int m_capacity;
};

// The caller chooses the line end: the full report uses a lone carriage return, the CrString
// report uses CR LF. Without an exception record the address prints as 0. The code is printed in
// hexadecimal without padding, directly after its name.
void WriteExceptionLine(TextSink& sink, unsigned code, const EXCEPTION_POINTERS* pointers, const char* lineEnd) {
    char name[kExceptionNameSize];
    TranslateExceptionCode(code, name, sizeof name);
    uint64_t address = 0;
    if (pointers && pointers->ExceptionRecord)
        address = reinterpret_cast<uint64_t>(pointers->ExceptionRecord->ExceptionAddress);
    sink.Line("%s(%0x) Exception Occurred: at address %0" PRIx64 ", Image base: %0" PRIx64 "%s", name, code, address,
              g_imageBase.load(), lineEnd);
}

// Lines end in a carriage return alone, which ShowReport turns into a line feed. The text carries
// just these registers; WriteDump stores the full set in a section of its own.
void WriteContext(TextSink& sink, const CONTEXT& c) {
    sink.Put("Registers:\r");
    sink.Line("  RAX = %016" PRIx64 "\r", c.Rax);
    sink.Line("  RBX = %016" PRIx64 "\r", c.Rbx);
    sink.Line("  RCX = %016" PRIx64 "\r", c.Rcx);
    sink.Line("  RDX = %016" PRIx64 "\r", c.Rdx);
    sink.Line("  RDI = %016" PRIx64 "\r", c.Rdi);
    sink.Line("  RSI = %016" PRIx64 "\r", c.Rsi);
    sink.Line("  RBP = %016" PRIx64 "\r", c.Rbp);
}

// Appends " %016x" for each of `count` words, question marks for the ones
// beyond the `readable` bytes.
void AppendWords(char* line, size_t capacity, const uint64_t* words, int count, size_t readable) {
    size_t used = std::strlen(line);
    for (int i = 0; i < count && used < capacity; ++i) {
        int n;
        // A word counts as readable only when all its 8 bytes were read. With readable = 20, words
        // 0 and 1 end at bytes 8 and 16 and are printed, while word 2 would end at 24 and becomes
        // question marks.
        if (static_cast<size_t>(i + 1) * sizeof(uint64_t) <= readable)
            n = std::snprintf(line + used, capacity - used, " %016" PRIx64, words[i]);
        else
            n = std::snprintf(line + used, capacity - used, " ????????????????");
        if (n < 0) break;
        // snprintf reports the untruncated length, so used is held at capacity - 1. Otherwise the
        // next call would write past the line and be given a wrapped size.
        used = std::min(capacity - 1, used + static_cast<size_t>(n));
    }
}

// Prints the words at the stack pointer, then follows the chain of saved frame pointers. Memory is
// read through CrashReport::ReadMemory rather than dereferenced, because after a fault either
// register may hold an arbitrary value and a second fault here would lose the report.
void WriteStack(TextSink& sink, uint64_t stackPointer, uint64_t framePointer, int maxFrames) {
    char line[256];
    uint64_t words[kStackWords] = {};
    size_t readable = CrashReport::ReadMemory(stackPointer, words, sizeof words);
    std::snprintf(line, sizeof line, "RSP(*%016" PRIx64 ")->", stackPointer);
    AppendWords(line, sizeof line, words, kStackWords, readable);
    sink.Put(line);
    sink.Put("\r");

    // Limits the frames to a window around the stack pointer's page. For a stack pointer of
    // 0x7fff1234 the page is 0x7fff1000, low is 0x7ffed000 and high is 0x7fff5000. Both ends are
    // clamped so that an address near 0 or the top of the range does not wrap.
    const uint64_t page = stackPointer & ~(kStackPage - 1);
    const uint64_t low = page >= kFrameWindow ? page - kFrameWindow : 0;
    const uint64_t high = page <= UINT64_MAX - kFrameWindow ? page + kFrameWindow : UINT64_MAX;
    uint64_t frame = framePointer;
    // The window check stops the walk when the frame pointer register was used for ordinary data,
    // and maxFrames ends a chain that points back to itself. With maxFrames of 0 or less just the
    // RSP line is written.
    for (int n = 0; n < maxFrames && frame >= low && frame <= high; ++n) {
        // [0] the caller's frame pointer, [1] the return address, then four words.
        uint64_t record[6] = {};
        size_t got = CrashReport::ReadMemory(frame, record, sizeof record);
        // A partly readable record ends the walk, so the 40 bytes passed to AppendWords below are
        // known to be filled and no question marks appear in frame lines.
        if (got < sizeof record) break;
        std::snprintf(line, sizeof line, "Frame %d", n);
        AppendWords(line, sizeof line, record + 1, 5, sizeof record - sizeof record[0]);
        sink.Put(line);
        sink.Put("\r");
        // The saved frame pointer leads to the caller's record; the loop condition checks it
        // before it is read.
        frame = record[0];
    }
}

// Steps 2 to 7 of the full report: the exception line, the dump line, the
// access line, the registers and the stack.
void WriteFullReport(TextSink& sink, unsigned code, const EXCEPTION_POINTERS* pointers, const char* dumpFileName) {
    WriteExceptionLine(sink, code, pointers, "\r");
    // An empty name means that no dump was made or that it failed, and the line is left out.
    if (dumpFileName && *dumpFileName) sink.Line("Dump file created: %s\r", dumpFileName);
    const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
    if (code == EXCEPTION_ACCESS_VIOLATION && record) {
        if (record->ExceptionInformation[0] != 0)
            sink.Line("The program attempted to write to data at %016" PRIx64 "\r", record->ExceptionInformation[1]);
        else
            sink.Line("The program attempted to read data at %016" PRIx64 "\r", record->ExceptionInformation[1]);
    }
    const CONTEXT* context = pointers ? pointers->ContextRecord : nullptr;
    if (context) {
        WriteContext(sink, *context);
        WriteStack(sink, context->Rsp, context->Rbp, kReportFrames);
    }
}

// Attempts a dump and builds the full report into `buffer` (capacity
// kExceptionReportSize); returns its length.
int BuildFullReport(char* buffer, unsigned code, EXCEPTION_POINTERS* pointers) {
    char dumpFileName[MAX_PATH] = "";
    // The dump comes first because the report names its file. This call may not return:
    // CreateDumpFile ends the process once the attempts are used up, and then no text report
    // appears either.
    if (Minidump* minidump = g_minidump.current.load()) minidump->CreateDumpFile(pointers, dumpFileName, MAX_PATH);
    int length = 0;
    BufferSink sink(buffer, length, kExceptionReportSize);
    WriteFullReport(sink, code, pointers, dumpFileName);
    return length;
}

// Standard error stands in for the message box: the caption, then the
// report with each carriage return shown as a line end.
void ShowReport(const char* report, int length) {
    static const char kCaption[] = "Unhandled Exception\n";
    ByteIo::WriteAll(STDERR_FILENO, kCaption, sizeof kCaption - 1);
    char chunk[256];
    size_t used = 0;
    for (int i = 0; i < length; ++i) {
        chunk[used++] = report[i] == '\r' ? '\n' : report[i];
        if (used == sizeof chunk) {
            ByteIo::WriteAll(STDERR_FILENO, chunk, used);
            used = 0;
        }
    }
    // Ends an unfinished last line. There is room for the extra character, since the loop empties
    // chunk whenever it is full and so leaves used below 256.
    if (length > 0 && report[length - 1] != '\r' && report[length - 1] != '\n') chunk[used++] = '\n';
    if (used > 0) ByteIo::WriteAll(STDERR_FILENO, chunk, used);
}

// The report of an exception that nothing handles, then the end of the
// process with `signal`. The calling thread holds the fatal-report mark.
[[noreturn]] void ReportFatal(unsigned code, EXCEPTION_POINTERS* pointers, bool alreadyReported, int signal) {
    if (!alreadyReported) {
        int length = BuildFullReport(g_fatalReport, code, pointers);
        // Standard error and the dump first: they take no lock. The Logger
        // locks and allocates, so it comes last and only when asked for.
        ShowReport(g_fatalReport, length);
        DWORD mode = g_mode.load();
        // The show bit takes precedence over the log bit, as in DumpException: with both set,
        // nothing goes to the Logger.
        if ((mode & kExceptionModeLog) && !(mode & kExceptionModeShow))
            logger.Log(LogError, g_fatalReport, __FILE__, __LINE__);
    }
    CrashReport::EndWithSignal(signal);
}

// Chooses the signal that the matching processor fault would have raised, so a raised exception
// and a real fault give the same exit status to a waiting parent. An integer division by zero, for
// instance, ends with SIGFPE. Codes without a processor counterpart, application-defined ones
// included, end with SIGABRT.
int SignalForCode(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_STACK_OVERFLOW:
            return SIGSEGV;
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
            return SIGBUS;
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
            return SIGFPE;
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
            return SIGILL;
        case EXCEPTION_BREAKPOINT:
        case EXCEPTION_SINGLE_STEP:
            return SIGTRAP;
        default:
            return SIGABRT;
    }
}

// A SIGSEGV on unreadable memory close to the stack pointer is the stack
// running into its guard.
bool IsStackOverflow(const CrashReport::FaultRecord& fault) {
    if (fault.access == CrashReport::FaultAccess::Execute) return false;
    // The larger address is the minuend, because the values are unsigned and a fault just below
    // the stack pointer would otherwise wrap to a huge distance. A push at rsp - 8 gives 8, well
    // inside the reach of 65536.
    uint64_t distance = fault.faultAddress > fault.rsp ? fault.faultAddress - fault.rsp : fault.rsp - fault.faultAddress;
    if (distance > kStackOverflowReach) return false;
    char probe;
    // Readable memory near the stack pointer is not the guard: a write to a read-only page there,
    // for example, stays an access violation.
    return CrashReport::ReadMemory(fault.faultAddress, &probe, 1) == 0;
}

// Maps signal and si_code to the Win32 code, roughly the reverse of SignalForCode. Floating-point
// codes not listed count as an invalid operation, and a signal outside the four handled ones gives
// 0, which is reported as "Unknown".
DWORD CodeForFault(const CrashReport::FaultRecord& fault) {
    switch (fault.signal) {
        case SIGSEGV:
            return IsStackOverflow(fault) ? EXCEPTION_STACK_OVERFLOW : EXCEPTION_ACCESS_VIOLATION;
        case SIGBUS:
            return fault.code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
        case SIGFPE:
            switch (fault.code) {
                case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
                case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
                case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
                case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
                case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
                case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
                case FPE_FLTSUB: return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
                default: return EXCEPTION_FLT_INVALID_OPERATION;
            }
        case SIGILL:
            return (fault.code == ILL_PRVOPC || fault.code == ILL_PRVREG) ? EXCEPTION_PRIV_INSTRUCTION
                                                                           : EXCEPTION_ILLEGAL_INSTRUCTION;
        default:
            return 0;
    }
}

// Runs in the fault handler, on the faulting thread, which holds the
// fatal-report mark.
void OnProcessorFault(const CrashReport::FaultRecord& fault) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = CodeForFault(fault);
    record.ExceptionAddress = reinterpret_cast<void*>(fault.rip);
    // These two codes carry parameters by Win32 convention: first the kind of access (0 read, 1
    // write, 8 execute), then the data address. Other codes, stack overflow among them, keep
    // NumberParameters at 0.
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION || record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) {
        record.NumberParameters = 2;
        switch (fault.access) {
            case CrashReport::FaultAccess::Write: record.ExceptionInformation[0] = 1; break;
            case CrashReport::FaultAccess::Execute: record.ExceptionInformation[0] = 8; break;
            default: record.ExceptionInformation[0] = 0; break;
        }
        record.ExceptionInformation[1] = fault.faultAddress;
    }
    CONTEXT context{};
    context.Rax = fault.rax;
    context.Rbx = fault.rbx;
    context.Rcx = fault.rcx;
    context.Rdx = fault.rdx;
    context.Rsi = fault.rsi;
    context.Rdi = fault.rdi;
    context.Rbp = fault.rbp;
    context.Rsp = fault.rsp;
    context.R8 = fault.r8;
    context.R9 = fault.r9;
    context.R10 = fault.r10;
    context.R11 = fault.r11;
    context.R12 = fault.r12;
    context.R13 = fault.r13;
    context.R14 = fault.r14;
    context.R15 = fault.r15;
    context.Rip = fault.rip;
    context.EFlags = static_cast<DWORD>(fault.eflags);
    EXCEPTION_POINTERS pointers{&record, &context};
    // This path does not call the thread's translator, so nothing has been reported yet. The
    // original signal is passed on rather than one derived from the code.
    ReportFatal(record.ExceptionCode, &pointers, false, fault.signal);
}

// A dump file: the header, then sections, written through a small buffer.
// Section sizes and the section count are filled in once known.
class DumpWriter final : public TextSink {
public:
    explicit DumpWriter(int fd) : m_fd(fd) {}

    void Append(const char* text, size_t n) override { Write(text, n); }

    void Write(const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        m_offset += n;
        while (n > 0) {
            size_t take = std::min(n, sizeof m_buffer - m_used);
            std::memcpy(m_buffer + m_used, p, take);
            m_used += take;
            p += take;
            n -= take;
            if (m_used == sizeof m_buffer) Flush();
        }
    }

    // Writes the header with a size of 0 and remembers where it starts, for EndSection to fill in.
    // Sections do not nest, as there is a single remembered offset. The address is that of the
    // copied memory, or 0 for sections that are not memory copies.
    void BeginSection(uint32_t kind, uint64_t address) {
        m_sectionOffset = m_offset;
        CrashDump::SectionHeader header{kind, 0, address, 0};
        Write(&header, sizeof header);
    }

    void EndSection() {
        // The placeholder header may still be in the buffer. Without this flush Patch would write
        // the size first, and a later flush would put the zero back over it.
        Flush();
        // Counts the contents without the header: a section whose contents take 50 bytes gets size
        // 50, however large the header is.
        uint64_t size = m_offset - m_sectionOffset - sizeof(CrashDump::SectionHeader);
        Patch(m_sectionOffset + offsetof(CrashDump::SectionHeader, size), &size, sizeof size);
        ++m_sectionCount;
    }

    // The file header sits at offset 0, so the member's offset is also its place in the file. The
    // count stays 0 in the file until this call, and the result covers every flush and patch since
    // the start.
    bool Finish() {
        Flush();
        Patch(offsetof(CrashDump::Header, sectionCount), &m_sectionCount, sizeof m_sectionCount);
        return m_ok;
    }

private:
    void Flush() {
        if (m_used > 0 && !ByteIo::WriteAll(m_fd, m_buffer, m_used)) m_ok = false;
        // Emptied after a failed write as well. If the buffer stayed full, Write could copy
        // nothing more and its loop would not advance.
        m_used = 0;
    }

    void Patch(uint64_t offset, const void* data, size_t n) {
        if (!ByteIo::WriteAllAt(m_fd, data, n, offset)) m_ok = false;
    }

    int m_fd;
    bool m_ok = true;
    uint64_t m_offset = 0;  // bytes written so far, buffered ones included
    uint64_t m_sectionOffset = 0;
    uint32_t m_sectionCount = 0;
    size_t m_used = 0;
    char m_buffer[1024];
};

// Writes the header, then the exception, registers, report, stack and memory map. Sections whose
// source is missing are left out, and the section count tells how many there are. The time is the
// one used for the file name, so the two agree.
bool WriteDump(int fd, EXCEPTION_POINTERS* pointers, const char* dumpFileName, time_t now) {
    const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
    const CONTEXT* context = pointers ? pointers->ContextRecord : nullptr;
    DumpWriter out(fd);

    CrashDump::Header header{};
    std::memcpy(header.magic, CrashDump::kMagic, sizeof header.magic);
    header.version = CrashDump::kVersion;
    header.headerSize = sizeof header;
    header.exceptionCode = record ? record->ExceptionCode : 0;
    header.processId = static_cast<uint32_t>(getpid());
    header.threadId = static_cast<uint32_t>(gettid());
    header.exceptionAddress = record ? reinterpret_cast<uint64_t>(record->ExceptionAddress) : 0;
    header.imageBase = g_imageBase.load();
    header.time = static_cast<int64_t>(now);
    out.Write(&header, sizeof header);

    if (record) {
        CrashDump::ExceptionSection exception{};
        exception.code = record->ExceptionCode;
        exception.numberParameters = record->NumberParameters;
        exception.address = header.exceptionAddress;
        std::memcpy(exception.information, record->ExceptionInformation, sizeof exception.information);
        out.BeginSection(CrashDump::kSectionException, 0);
        out.Write(&exception, sizeof exception);
        out.EndSection();
    }

    if (context) {
        const CrashDump::Registers registers{context->Rax, context->Rbx, context->Rcx, context->Rdx, context->Rsi,
                                             context->Rdi, context->Rbp, context->Rsp, context->R8,  context->R9,
                                             context->R10, context->R11, context->R12, context->R13, context->R14,
                                             context->R15, context->Rip, context->EFlags};
        out.BeginSection(CrashDump::kSectionRegisters, 0);
        out.Write(&registers, sizeof registers);
        out.EndSection();
    }

    out.BeginSection(CrashDump::kSectionReport, 0);
    // The report goes straight into the file, so the size of the report buffer does not limit it.
    // It already names this dump, before the dump is known to be complete.
    WriteFullReport(out, header.exceptionCode, pointers, dumpFileName);
    out.EndSection();

    if (context) {
        // Aligned down to a word, so 0x7ffe1237 becomes 0x7ffe1230, then moved down to include
        // memory below the stack pointer. An address too small for that starts at 0 instead of
        // wrapping.
        uint64_t start = context->Rsp & ~uint64_t{7};
        start = start >= CrashDump::kStackBytesBelow ? start - CrashDump::kStackBytesBelow : 0;
        out.BeginSection(CrashDump::kSectionStack, start);
        char chunk[512];
        for (uint64_t done = 0; done < CrashDump::kStackBytesBelow + CrashDump::kStackBytesAbove;) {
            size_t got = CrashReport::ReadMemory(start + done, chunk, sizeof chunk);
            out.Write(chunk, got);
            done += got;
            // A short read means that the readable memory has ended. What was read is kept, and
            // the patched section size shows how much that is.
            if (got < sizeof chunk) break;
        }
        out.EndSection();
    }

    // Raw open and read are used because stdio could allocate inside the fault handler. A map that
    // cannot be opened leaves out the section without failing the dump.
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        out.BeginSection(CrashDump::kSectionMemoryMap, 0);
        char chunk[512];
        for (;;) {
            ssize_t n = read(maps, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.Write(chunk, static_cast<size_t>(n));
        }
        close(maps);
        out.EndSection();
    }
    return out.Finish();
}

// Cuts the name to the capacity and terminates it. A null target or a capacity below 1 is accepted
// and does nothing, which lets CreateDumpFile be called without a name buffer; the source must not
// be null.
void CopyName(char* to, int capacity, const char* from) {
    if (!to || capacity <= 0) return;
    size_t n = std::min(std::strlen(from), static_cast<size_t>(capacity - 1));
    std::memcpy(to, from, n);
    to[n] = '\0';
}

}  // namespace

// Affects the calling thread alone. The caller keeps the returned value to restore it later, as
// StructuredExceptionTranslator does.
StructuredExceptionTranslatorFunction SetStructuredExceptionTranslator(StructuredExceptionTranslatorFunction translator) {
    StructuredExceptionTranslatorFunction previous = t_translator;
    t_translator = translator;
    return previous;
}

StructuredExceptionTranslatorFunction GetStructuredExceptionTranslator() { return t_translator; }

// Installs the throwing translator for the lifetime of the object. It must be destroyed on the
// thread that created it, and nested objects in reverse order, since each restores the translator
// it found. The signal stack lets a fault be handled when the thread's own stack is used up.
StructuredExceptionTranslator::StructuredExceptionTranslator()
    : m_previous(SetStructuredExceptionTranslator(CvException_trans_func)) {
    CrashReport::EnsureThreadSignalStack();
}

StructuredExceptionTranslator::~StructuredExceptionTranslator() { SetStructuredExceptionTranslator(m_previous); }

// Turns the exception into a C++ one, which leaves RaiseStructuredException before the
// fatal-report mark is claimed, so the process can go on. With dumps enabled, each conversion also
// uses one of the process's three dump attempts.
void CvException_trans_func(unsigned code, EXCEPTION_POINTERS* pointers) {
    CrString report;
    DumpException(report, code, pointers);
    throw CvWin32Exception(report.safe_c_str());
}

// Reports and returns, so RaiseStructuredException then ends the process without reporting again.
void trans_func(unsigned code, EXCEPTION_POINTERS* pointers) { DumpException(code, pointers); }

// Does not return normally: either the translator throws or the process ends. The exception
// address is the place of the call, while the registers are captured inside this function.
// Arguments beyond EXCEPTION_MAXIMUM_PARAMETERS are dropped, and a null array means none.
void RaiseStructuredException(DWORD code, DWORD numberOfArguments, const uint64_t* arguments) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = code;
    record.ExceptionAddress = __builtin_return_address(0);
    record.NumberParameters = arguments ? std::min(numberOfArguments, EXCEPTION_MAXIMUM_PARAMETERS) : 0;
    for (DWORD i = 0; i < record.NumberParameters; ++i) record.ExceptionInformation[i] = arguments[i];

    CONTEXT context{};
    ucontext_t captured;
    if (getcontext(&captured) == 0) {
        const greg_t* r = captured.uc_mcontext.gregs;
        context.Rax = static_cast<DWORD64>(r[REG_RAX]);
        context.Rbx = static_cast<DWORD64>(r[REG_RBX]);
        context.Rcx = static_cast<DWORD64>(r[REG_RCX]);
        context.Rdx = static_cast<DWORD64>(r[REG_RDX]);
        context.Rsi = static_cast<DWORD64>(r[REG_RSI]);
        context.Rdi = static_cast<DWORD64>(r[REG_RDI]);
        context.Rbp = static_cast<DWORD64>(r[REG_RBP]);
        context.Rsp = static_cast<DWORD64>(r[REG_RSP]);
        context.R8 = static_cast<DWORD64>(r[REG_R8]);
        context.R9 = static_cast<DWORD64>(r[REG_R9]);
        context.R10 = static_cast<DWORD64>(r[REG_R10]);
        context.R11 = static_cast<DWORD64>(r[REG_R11]);
        context.R12 = static_cast<DWORD64>(r[REG_R12]);
        context.R13 = static_cast<DWORD64>(r[REG_R13]);
        context.R14 = static_cast<DWORD64>(r[REG_R14]);
        context.R15 = static_cast<DWORD64>(r[REG_R15]);
        context.Rip = static_cast<DWORD64>(r[REG_RIP]);
        context.EFlags = static_cast<DWORD>(r[REG_EFL]);
    }
    EXCEPTION_POINTERS pointers{&record, &context};

    bool reported = false;
    if (StructuredExceptionTranslatorFunction translator = t_translator) {
        translator(code, &pointers);
        reported = true;  // it returned: the exception goes on, unhandled
    }
    const int signal = SignalForCode(code);
    // Another thread already holds the mark and owns g_fatalReport, so this one goes to its end
    // without writing a report.
    if (!CrashReport::ClaimFatalReport()) CrashReport::EndWithSignal(signal);
    ReportFatal(code, &pointers, reported, signal);
}

// The mode and the Minidump are set before the handler is installed, so a fault right afterwards
// finds them in place. The image base is stored last, and a fault before that reports 0.
void InitExceptionTracking(HINSTANCE module, DWORD mode, bool createDumps, const char16_t* dumpDirectory) {
    g_imageBase.store(0);
    ResetExceptionTrackingDefaults(mode, createDumps, dumpDirectory);
    // Load the time zone now, so that naming a dump in the fault handler
    // reads no file and allocates nothing.
    tzset();
    CrashReport::InstallFaultHandler(OnProcessorFault);
    if (module) {
        static const char kElfMagic[4] = {0x7f, 'E', 'L', 'F'};
        char magic[sizeof kElfMagic];
        uint64_t address = reinterpret_cast<uint64_t>(module);
        // The module handle is read through ReadMemory, so a wrong one leaves the image base at 0
        // rather than causing a fault.
        if (CrashReport::ReadMemory(address, magic, sizeof magic) == sizeof magic &&
            std::memcmp(magic, kElfMagic, sizeof magic) == 0)
            g_imageBase.store(address);
    }
}

// Can be called again later to change the settings. The new Minidump is fully built before it
// replaces the old one.
void ResetExceptionTrackingDefaults(DWORD mode, bool createDumps, const char16_t* dumpDirectory) {
    g_mode.store(mode);
    if (createDumps)
        g_minidump.Replace(std::make_unique<Minidump>(dumpDirectory));
    else
        g_minidump.Replace(nullptr);
}

// Gives the load address of the module that contains this function: the program, or the shared
// library if the code is linked into one. Null when dladdr cannot find it.
HINSTANCE CurrentModuleImage() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CurrentModuleImage), &info) == 0) return nullptr;
    return info.dli_fbase;
}

// Mode 0 skips the dump as well as the text, unlike a direct call of DumpException. The handler is
// chosen in either case.
LONG Win32ExceptionFilter_LogException(EXCEPTION_POINTERS* pointers) {
    if (g_mode.load() != 0) {
        unsigned code = pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : 0;
        DumpException(code, pointers);
    }
    return EXCEPTION_EXECUTE_HANDLER;
}

// The dump does not depend on the mode; the mode just decides where the text goes. The show bit
// wins over the log bit, and with neither set the text is dropped.
void DumpException(unsigned code, EXCEPTION_POINTERS* pointers) {
    char report[kExceptionReportSize];
    int length = BuildFullReport(report, code, pointers);
    DWORD mode = g_mode.load();
    if (mode & kExceptionModeShow)
        ShowReport(report, length);
    else if (mode & kExceptionModeLog)
        logger.Log(LogError, report, __FILE__, __LINE__);
}

// Gives the text to the caller and ignores the mode. This shorter form has no access line and no
// registers, and its first lines end in CR LF, while the stack lines keep the lone carriage return
// of WriteStack.
void DumpException(CrString& out, unsigned code, EXCEPTION_POINTERS* pointers) {
    char dumpFileName[MAX_PATH] = "";
    if (Minidump* minidump = g_minidump.current.load()) minidump->CreateDumpFile(pointers, dumpFileName, MAX_PATH);

    char report[kExceptionReportSize];
    int length = 0;
    BufferSink sink(report, length, kExceptionReportSize);
    WriteExceptionLine(sink, code, pointers, "\r\n");
    if (dumpFileName[0]) {
        sink.Put("Dump file created: ");
        sink.Put(dumpFileName);
        sink.Put("\r\n");
    }
    sink.Put("\r\n");
    const CONTEXT* context = pointers ? pointers->ContextRecord : nullptr;
    if (context) WriteStack(sink, context->Rsp, context->Rbp, kReportFrames);
    out = report;
}

// Appends at length and advances it, so DumpContext and UnwindStack can fill one buffer in turn. A
// null context or buffer leaves everything unchanged.
void DumpContext(const CONTEXT* context, char* buffer, int& length, int capacity) {
    if (!context || !buffer) return;
    BufferSink sink(buffer, length, capacity);
    WriteContext(sink, *context);
}

void UnwindStack(DWORD64 stackPointer, DWORD64 framePointer, int maxFrames, char* buffer, int& length, int capacity) {
    if (!buffer) return;
    BufferSink sink(buffer, length, capacity);
    WriteStack(sink, stackPointer, framePointer, maxFrames);
}

void TranslateExceptionCode(unsigned code, char* name, int capacity) {
    const char* text = "Unknown";
    for (const ExceptionName& entry : kExceptionNames) {
        if (entry.code == code) {
            text = entry.name;
            break;
        }
    }
    CopyName(name, capacity, text);
}

// Does the work that needs the heap, the environment or the program's path now, so that
// CreateDumpFile has just a time stamp to add when it runs in the fault handler.
Minidump::Minidump(const char16_t* dumpDirectory) {
    m_baseName[0] = '\0';
    m_dumpFileName[0] = '\0';

    char executable[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", executable, sizeof executable - 1);
    // readlink does not terminate its result and gives -1 on failure, which becomes an empty path
    // here.
    executable[n > 0 ? n : 0] = '\0';

    std::string directory;
    // The argument comes first, then VANTREL_DUMP_DIR, then the program's own directory. Empty
    // values count as not given.
    if (dumpDirectory && *dumpDirectory) {
        Utf16ToMultiByte(CP_UTF8, dumpDirectory, Utf16Length(dumpDirectory), directory);
    } else if (const char* configured = std::getenv("VANTREL_DUMP_DIR"); configured && *configured) {
        directory = configured;
    } else if (const char* slash = std::strrchr(executable, '/')) {
        directory.assign(executable, static_cast<size_t>(slash - executable));
    }
    std::replace(directory.begin(), directory.end(), '\\', '/');
    // A path that does not fit leaves m_baseName empty; the constructor does not report this, but
    // each later CreateDumpFile then fails.
    MakeBaseName(directory.c_str(), executable, m_baseName, MAX_PATH);
}

Minidump::~Minidump() = default;

// Joins the directory and the program's name without ".exe": "/var/dumps/" and
// "/opt/app/agent.exe" give "/var/dumps/agent". Trailing slashes are dropped first, so "/" also
// works. On failure out is an empty string, provided it has any room.
bool Minidump::MakeBaseName(const char* directory, const char* executablePath, char* out, int capacity) {
    if (!out || capacity <= 0) return false;
    out[0] = '\0';
    const char* name = "corvane";
    if (executablePath && *executablePath) {
        const char* slash = std::strrchr(executablePath, '/');
        name = slash ? slash + 1 : executablePath;
    }
    size_t nameLength = std::strlen(name);
    if (nameLength >= 4 && std::memcmp(name + nameLength - 4, ".exe", 4) == 0) nameLength -= 4;
    const char* dir = directory ? directory : "";
    size_t dirLength = std::strlen(dir);
    while (dirLength > 0 && dir[dirLength - 1] == '/') --dirLength;
    // Counts the separator and the NUL: "/var/dumps" and "agent" need 10 + 1 + 5 + 1 = 17 bytes.
    if (dirLength + 1 + nameLength + 1 > static_cast<size_t>(capacity)) return false;
    std::memcpy(out, dir, dirLength);
    out[dirLength] = '/';
    std::memcpy(out + dirLength + 1, name, nameLength);
    out[dirLength + 1 + nameLength] = '\0';
    return true;
}

bool Minidump::CreateDumpFile(EXCEPTION_POINTERS* pointers) { return CreateDumpFile(pointers, nullptr, 0); }

bool Minidump::CreateDumpFile(EXCEPTION_POINTERS* pointers, char* name, int capacity) {
    // The fourth attempt ends the process before any file is made; exit
    // handlers do not run.
    if (g_dumpAttempts.fetch_add(1) + 1 > kMaxDumpAttempts) _exit(kTooManyDumpsExitCode);
    // Cleared first, so that a caller sees an empty name after any failure below.
    CopyName(name, capacity, "");

    auto fail = [this] {
        m_dumpFileName[0] = '\0';
        return false;
    };
    if (!m_baseName[0]) return fail();
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local)) return fail();
    char fileName[MAX_PATH];
    // tm_year counts from 1900 and tm_mon from 0, so 100 and 2 print as 2000 and 03. The name is
    // exact to the second; two dumps within one second share it, and the later replaces the
    // earlier.
    int n = std::snprintf(fileName, sizeof fileName, "%s.%04d%02d%02d%02d%02d%02d.dmp", m_baseName, local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // A truncated name is refused, since it would lack its ending or part of the time.
    if (n < 0 || n >= static_cast<int>(sizeof fileName)) return fail();

    // Replaces an old file; readable by the owner only whatever mode an
    // old file had. A symbolic link in its place is not followed.
    int fd = open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail();
    bool written = fchmod(fd, 0600) == 0 && WriteDump(fd, pointers, fileName, now);
    // An error that shows up only at close also makes the dump count as failed.
    if (close(fd) != 0) written = false;
    if (!written) return fail();  // the file stays on disk as written
    CopyName(m_dumpFileName, MAX_PATH, fileName);
    CopyName(name, capacity, fileName);
    return true;
}
