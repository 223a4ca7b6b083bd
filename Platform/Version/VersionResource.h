// Version resources on Linux: the record that the build embeds in every
// deliverable (VersionRecord.h) is found in the file's ELF64 section table
// and decoded here. The three steps mirror the Windows calls that the
// common library's Corvane::Version makes: locate the record and learn its
// size, read its bytes, decode the fixed version from them. A damaged or
// short file is a status, never a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform {
namespace Version {

enum class Status {
    Ok,
    SystemError,  // a call of the system failed; the errno value is given
    NotElf,       // not a regular ELF64 file
    Damaged,      // an ELF64 file whose headers or record section do not fit the file
    NoRecord,     // a sound ELF64 file without a version record
    BadRecord,    // the record section does not hold a sound record
    ShortRecord,  // a sound record too short to hold the five parts
    NoModule,     // no loaded module holds the address
};

const char* StatusText(Status status);

// Where the record section lies in its file.
struct RecordLocation {
    uint64_t offset = 0;
    uint64_t size = 0;
    bool bigEndian = false;  // byte order of the file, and so of the record
};

struct FileVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t build1 = 0;
    uint16_t build2 = 0;
    uint16_t build3 = 0;
    std::string productName;
    std::string fileDescription;
};

// Finds the version record section of the file. On SystemError, *error is
// the errno value.
Status LocateRecord(const std::string& path, RecordLocation& where, int& error);

// Reads the section's size bytes (where.size of them at most) into buffer.
Status ReadRecord(const std::string& path, const RecordLocation& where, void* buffer, size_t size, int& error);

// Decodes the record from the bytes of its section.
Status DecodeRecord(const void* data, size_t size, bool bigEndian, FileVersion& version);

// All three steps.
Status ReadFileVersion(const std::string& path, FileVersion& version, int& error);

// The file name of the loaded module that holds the address `module` (the
// module's base address or any address inside it); null names the program
// itself.
Status ModuleFileName(const void* module, std::string& path, int& error);

}  // namespace Version
}  // namespace Platform
