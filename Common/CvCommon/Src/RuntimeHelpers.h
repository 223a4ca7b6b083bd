// Small helpers of the runtime module: list texts, bounded copies, path
// splitting, UNC names, quoting, processor counts, pointer alignment and the
// case-insensitive comparators that order maps keyed by names. All are
// reentrant. Narrow text is in the ANSI code page.
#pragma once

#include <string>

#include "CvTypes.h"

// "a;b;c" -> "'a','b','c'"; an empty item gives a bare ',' ("a;;b" ->
// "'a',,'b'"); a ';' that ends the input adds nothing.
std::string SemicolonSepToCommaSep(const std::string& list);

// Copies at most maxChars characters and a NUL (dest holds maxChars + 1),
// never cutting a multibyte character; returns the number copied and sets
// truncated when the source did not fit.
unsigned StrCopyC(char* dest, const char* source, unsigned maxChars, bool& truncated);
// The UTF-16 form; a surrogate pair is never cut.
unsigned WStrCopyC(char16_t* dest, const char16_t* source, unsigned maxChars, bool& truncated);
// Copies the source into dest (which holds strlen(source) + 1), turning each
// byte for which isupper holds into lower case.
void StrCopyLC(const char* source, char* dest);

// Splits a path at its last separator ('\' or '/') into the directory (with
// the separator), the base name before the last '.', and the extension after
// it (without the dot). Each output may be null; a given one is first made
// empty. 1 on success; 0 for a null path, a path without a separator or a
// part that does not fit (outputs filled before keep their contents).
int ParsePath(const char* path, char* dir, DWORD dirSize, char* name, DWORD nameSize, char* ext, DWORD extSize);

// Turns "D:\logs" into "\\machine\D\logs", or "\\machine\D$\logs" for the
// administrative share. 1 on success; 0, with out empty, when the path has
// no ':', the drive part is longer than 15 characters, or the result does
// not fit outSize (which counts the NUL).
int MakeUNC(const char* path, const char* machine, char* out, DWORD outSize, bool adminShare);

// Copies the source doubling every single quote, and terminates. 1 on
// success; 0, with dest empty, when the result does not fit destSize (which
// counts the NUL).
int EscapeQuotes(char* dest, DWORD destSize, const char* source);

// The Win32 processor record, as far as the system reads it.
struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    void* lpMinimumApplicationAddress;
    void* lpMaximumApplicationAddress;
    uint64_t dwActiveProcessorMask;  // one bit per processor the process may run on
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
// This computer's name (GetComputerNameA): the simulated machine's name.
std::string GetComputerName();

// Fills the record for this machine: the processors of the process's
// affinity set (the first 64) as the active mask.
void GetSystemInfo(SYSTEM_INFO* info);
// The number of set bits among the low 32 bits of dwActiveProcessorMask.
DWORD GetActiveProcessors(const SYSTEM_INFO& info);

// 0 for a null pointer; 1 for alignment 0 or 1; otherwise 1 exactly when
// the pointer is a multiple of the alignment (a power of two, not checked).
int IsPointerAligned(const void* pointer, unsigned short alignment);
// The pointer rounded up to the alignment; null stays null, alignment 0 or
// 1 returns the pointer.
void* AlignPointer(void* pointer, unsigned short alignment);
// 1 when the value differs from its absolute value taken in 16 bits: 1 for
// -1 to -32767, 0 for -32768 and every value >= 0.
int IsNegative(short value);

// Case-insensitive "less than" of narrow texts: ASCII letters compare
// without case, other bytes by value; a null text compares as empty.
struct CStricmp {
    bool operator()(const char* a, const char* b) const;
    bool operator()(const std::string& a, const std::string& b) const;
};
// The same for UTF-16 texts (ASCII letters without case, other units by
// value).
struct WCStricmp {
    bool operator()(const char16_t* a, const char16_t* b) const;
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};

// The directory for the programs' own log files: the setting VANTREL_LOG_DIR,
// else "log" in the local machine root.
std::string MachineLogDirectory();
// Creates a directory and its missing parents, owner-only (0700); false with
// errno set on failure.
bool MakePrivateDirectories(const std::string& path);
