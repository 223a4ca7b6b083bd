/*
 * Small free functions and comparison functors for bounded text copying, path splitting, quoting,
 * case-blind ordering, pointer alignment and processor facts. Callers own the output buffers:
 * ParsePath, MakeUNC and EscapeQuotes return 0 when a result does not fit, while StrCopyC and
 * WStrCopyC cut the text and report that through truncated. The functors share one comparison
 * template, so narrow and wide keys sort by the same rule. Machine name, root and directory
 * creation are delegated to Platform::Machine.
 */
#include "RuntimeHelpers.h"

#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <sched.h>
#include <type_traits>
#include <unistd.h>

#include "CodePage.h"
#include "Machine.h"
#include "CvException.h"
#include "StringUtil.h"

namespace {

// A cut of `n` bytes of a narrow text must not split a character: in UTF-8
// it moves back to the lead byte of the character it would cut.
size_t NarrowBoundary(const char* text, size_t n) {
    // text[n] is the first byte left out, so it must be readable. With bytes 61 C3 A9 and n = 2,
    // A9 is a continuation byte, so the cut moves back to 1 and drops the whole character.
    if (GetACP() != CP_UTF8) return n;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

template <typename Ch>
int FoldAscii(Ch c) {
    // Going through the unsigned type keeps bytes from 0x80 up positive, so they sort after ASCII
    // instead of before it.
    unsigned v = static_cast<std::make_unsigned_t<Ch>>(c);
    return (v >= 'A' && v <= 'Z') ? static_cast<int>(v + 0x20) : static_cast<int>(v);
}

template <typename Ch>
bool LessNoCase(const Ch* a, const Ch* b) {
    // A null pointer compares as the empty text, so null and "" are equivalent keys.
    static const Ch kEmpty[1] = {0};
    if (!a) a = kEmpty;
    if (!b) b = kEmpty;
    for (;; ++a, ++b) {
        int x = FoldAscii(*a);
        int y = FoldAscii(*b);
        if (x != y) return x < y;
        if (x == 0) return false;
    }
}

}  // namespace

// Quotes each non-empty entry: a;b gives 'a','b'. An empty entry adds just a comma, so a;;b gives
// 'a',,'b', and a final semicolon adds nothing.
std::string SemicolonSepToCommaSep(const std::string& list) {
    std::string out;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(';', start);
        size_t length = (end == std::string::npos ? list.size() : end) - start;
        if (length == 0) {
            out += ',';
        } else {
            if (!out.empty()) out += ',';
            out += '\'';
            out.append(list, start, length);
            out += '\'';
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// dest needs room for maxChars + 1 characters, because maxChars does not count the terminator.
// Returns the number of bytes copied, which can be below maxChars when the cut moves back to a
// character boundary.
unsigned StrCopyC(char* dest, const char* source, unsigned maxChars, bool& truncated) {
    CV_ASSERT(dest != nullptr);
    CV_ASSERT(source != nullptr);
    // Looking one byte past the limit tells an exact fit from a longer text without scanning the
    // rest; widening first keeps the + 1 from wrapping.
    size_t length = strnlen(source, static_cast<size_t>(maxChars) + 1);
    truncated = length > maxChars;
    size_t n = truncated ? NarrowBoundary(source, maxChars) : length;
    std::memcpy(dest, source, n);
    dest[n] = '\0';
    return static_cast<unsigned>(n);
}

unsigned WStrCopyC(char16_t* dest, const char16_t* source, unsigned maxChars, bool& truncated) {
    CV_ASSERT(dest != nullptr);
    CV_ASSERT(source != nullptr);
    size_t length = 0;
    while (length <= maxChars && source[length]) ++length;
    truncated = length > maxChars;
    size_t n = truncated ? maxChars : length;
    // A cut between a high and a low surrogate would leave half a character, so the high one is
    // dropped too.
    if (truncated && n > 0 && source[n - 1] >= 0xD800 && source[n - 1] <= 0xDBFF && source[n] >= 0xDC00 &&
        source[n] <= 0xDFFF)
        --n;
    std::memcpy(dest, source, n * sizeof(char16_t));
    dest[n] = u'\0';
    return static_cast<unsigned>(n);
}

void StrCopyLC(const char* source, char* dest) {
    CV_ASSERT(source != nullptr);
    CV_ASSERT(dest != nullptr);
    for (; *source; ++source, ++dest) {
        unsigned char c = static_cast<unsigned char>(*source);
        *dest = static_cast<char>(std::isupper(c) ? c + 0x20 : c);
    }
    *dest = '\0';
}

int ParsePath(const char* path, char* dir, DWORD dirSize, char* name, DWORD nameSize, char* ext, DWORD extSize) {
    if (!path) return 0;
    if (dir && dirSize) dir[0] = '\0';
    if (name && nameSize) name[0] = '\0';
    if (ext && extSize) ext[0] = '\0';

    const char* separator = nullptr;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/') separator = p;
    if (!separator) return 0;

    size_t dirLength = static_cast<size_t>(separator - path) + 1;
    if (dir) {
        if (dirLength >= dirSize) return 0;
        std::memcpy(dir, path, dirLength);
        dir[dirLength] = '\0';
    }

    const char* file = separator + 1;
    // Searching behind the separator keeps a dot in a directory name from being taken for the
    // extension.
    const char* dot = std::strrchr(file, '.');
    size_t nameLength = dot ? static_cast<size_t>(dot - file) : std::strlen(file);
    if (name) {
        if (nameLength >= nameSize) return 0;
        std::memcpy(name, file, nameLength);
        name[nameLength] = '\0';
    }
    if (dot && ext) {
        size_t extLength = std::strlen(dot + 1);
        if (extLength >= extSize) return 0;
        std::memcpy(ext, dot + 1, extLength + 1);
    }
    return 1;
}

// For C:\dir and machine HOST this builds \\HOST\C$\dir with adminShare and \\HOST\C\dir without.
// The text before the colon may have at most 15 characters.
int MakeUNC(const char* path, const char* machine, char* out, DWORD outSize, bool adminShare) {
    if (!out || outSize == 0) return 0;
    out[0] = '\0';
    if (!path || !machine) return 0;
    const char* colon = std::strchr(path, ':');
    if (!colon) return 0;
    size_t driveLength = static_cast<size_t>(colon - path);
    char drive[16];
    if (driveLength >= sizeof drive) return 0;
    std::memcpy(drive, path, driveLength);
    drive[driveLength] = '\0';
    const char* format = adminShare ? "\\\\%s\\%s$%s" : "\\\\%s\\%s%s";
    if (!StrFormat(out, outSize, format, machine, drive, colon + 1)) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

int EscapeQuotes(char* dest, DWORD destSize, const char* source) {
    if (!dest || destSize == 0) return 0;
    dest[0] = '\0';
    if (!source) return 0;
    size_t n = 0;
    for (const char* p = source; *p; ++p) {
        size_t need = (*p == '\'') ? 2 : 1;
        // The >= reserves the terminator's byte: it's becomes 5 characters and needs destSize 6.
        // On overflow dest is emptied, so no half-escaped text remains.
        if (n + need >= destSize) {
            dest[0] = '\0';
            return 0;
        }
        dest[n++] = *p;
        if (need == 2) dest[n++] = '\'';
    }
    dest[n] = '\0';
    return 1;
}

std::string GetComputerName() { return Platform::Machine::LocalName(); }

void GetSystemInfo(SYSTEM_INFO* info) {
    *info = SYSTEM_INFO{};
#if defined(__x86_64__)
    info->wProcessorArchitecture = 9;  // PROCESSOR_ARCHITECTURE_AMD64
#elif defined(__aarch64__)
    info->wProcessorArchitecture = 12;  // PROCESSOR_ARCHITECTURE_ARM64
#endif
    long page = sysconf(_SC_PAGESIZE);
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
    info->dwAllocationGranularity = 65536;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < 64; ++cpu)
            if (CPU_ISSET(cpu, &set)) info->dwActiveProcessorMask |= uint64_t{1} << cpu;
        // Counts the whole affinity set, whereas the mask holds just CPUs 0 to 63, so the count
        // can exceed the mask's bits.
        info->dwNumberOfProcessors = static_cast<DWORD>(CPU_COUNT(&set));
    } else {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        info->dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1;
        for (DWORD cpu = 0; cpu < info->dwNumberOfProcessors && cpu < 64; ++cpu)
            info->dwActiveProcessorMask |= uint64_t{1} << cpu;
    }
}

DWORD GetActiveProcessors(const SYSTEM_INFO& info) {
    uint32_t mask = static_cast<uint32_t>(info.dwActiveProcessorMask);
    DWORD count = 0;
    // Each round clears the lowest set bit, so mask 1011 takes three rounds. Processors 32 and up
    // were cut off by the narrowing above.
    for (; mask; mask &= mask - 1) ++count;
    return count;
}

int IsPointerAligned(const void* pointer, unsigned short alignment) {
    if (!pointer) return 0;
    if (alignment <= 1) return 1;
    uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
    // The mask trick requires alignment to be a power of two.
    return (p & ~static_cast<uintptr_t>(alignment - 1)) == p ? 1 : 0;
}

void* AlignPointer(void* pointer, unsigned short alignment) {
    if (!pointer || alignment <= 1) return pointer;
    uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
    uintptr_t mask = static_cast<uintptr_t>(alignment - 1);
    // Rounds up, again for powers of two: 0x1003 with alignment 8 gives 0x1008, and an aligned
    // address stays put. The caller's buffer needs up to alignment - 1 spare bytes.
    return reinterpret_cast<void*>((p + mask) & ~mask);
}

int IsNegative(short value) {
    int16_t magnitude = static_cast<int16_t>(value < 0 ? -static_cast<int>(value) : value);
    return value != magnitude ? 1 : 0;
}

bool CStricmp::operator()(const char* a, const char* b) const { return LessNoCase(a, b); }
// Passing c_str() ends the comparison at the first NUL, so text behind an embedded NUL does not
// affect the order.
bool CStricmp::operator()(const std::string& a, const std::string& b) const { return LessNoCase(a.c_str(), b.c_str()); }
bool WCStricmp::operator()(const char16_t* a, const char16_t* b) const { return LessNoCase(a, b); }
bool WCStricmp::operator()(const std::u16string& a, const std::u16string& b) const {
    return LessNoCase(a.c_str(), b.c_str());
}

std::string MachineLogDirectory() {
    // An empty variable counts as unset and falls through to the machine root's log directory.
    if (const char* configured = std::getenv("VANTREL_LOG_DIR"); configured && *configured) return configured;
    return Platform::Machine::LocalRoot() + "/log";
}

bool MakePrivateDirectories(const std::string& path) { return Platform::Machine::MakeDirectories(path, 0700); }
