// Layout of the crash dump files that exception reports write. A dump is a
// header followed by sections; each section is a section header and `size`
// bytes of data. All integers are little-endian; nothing is padded.
//
//   header                      64 bytes
//   section header + data       ...
//
// The dump holds the exception record, the registers, the report text,
// the faulting thread's stack bytes near its stack pointer and the
// process's memory map (/proc/self/maps). It holds no other memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace CrashDump {

constexpr char kMagic[8] = {'V', 'N', 'T', 'R', 'L', 'D', 'M', 'P'};
constexpr uint32_t kVersion = 1;

// Stack bytes kept below and above the stack pointer.
constexpr uint64_t kStackBytesBelow = 128;  // the x86-64 red zone
constexpr uint64_t kStackBytesAbove = 16384;

#pragma pack(push, 1)

struct Header {
    char magic[8];              // kMagic
    uint32_t version;           // kVersion
    uint32_t headerSize;        // sizeof(Header)
    uint32_t exceptionCode;
    uint32_t processId;
    uint32_t threadId;
    uint32_t sectionCount;
    uint64_t exceptionAddress;
    uint64_t imageBase;         // 0 when not recorded
    int64_t time;               // seconds since 1970-01-01 UTC
    uint8_t reserved[8];
};
static_assert(sizeof(Header) == 64, "dump header is 64 bytes");
static_assert(offsetof(Header, exceptionCode) == 16, "dump header layout");
static_assert(offsetof(Header, exceptionAddress) == 32, "dump header layout");
static_assert(offsetof(Header, time) == 48, "dump header layout");

enum SectionKind : uint32_t {
    kSectionException = 1,  // ExceptionSection
    kSectionRegisters = 2,  // Registers
    kSectionReport = 3,     // the report text, lines ended by a carriage return
    kSectionStack = 4,      // raw stack bytes; `address` is the first byte's address
    kSectionMemoryMap = 5,  // the text of /proc/self/maps
};

struct SectionHeader {
    uint32_t kind;     // SectionKind
    uint32_t flags;    // 0
    uint64_t address;  // kSectionStack: address of the first byte; else 0
    uint64_t size;     // bytes of data that follow
};
static_assert(sizeof(SectionHeader) == 24, "section header is 24 bytes");

struct ExceptionSection {
    uint32_t code;
    uint32_t numberParameters;
    uint64_t address;
    uint64_t information[15];
};
static_assert(sizeof(ExceptionSection) == 136, "exception section is 136 bytes");

struct Registers {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint64_t eflags;
};
static_assert(sizeof(Registers) == 144, "register section is 144 bytes");

#pragma pack(pop)

}  // namespace CrashDump
