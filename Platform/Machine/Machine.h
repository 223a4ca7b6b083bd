// One simulated Windows machine is a directory, its machine root, holding
// that machine's registry, event log and the like. The local machine's root
// is VANTREL_MACHINE_ROOT (default /var/lib/vantrel/machine for root, else
// ~/.vantrel/machine) and its name VANTREL_MACHINE_NAME (default: the host
// name).
//
// Other machines are found by name in the machine map, the file
// machines.map in the local root: one machine a line, "NAME ADDRESS ROOTDIR",
// fields separated by blanks; ROOTDIR is the rest of the line, so it may hold
// blanks; a relative ROOTDIR is taken from the local root. Empty lines and
// lines starting with '#' are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform {
namespace Machine {

std::string LocalRoot();
std::string LocalName();

// True for a null or empty name, ".", "localhost", or the local machine's
// name (compared without regard to case, with or without leading "\\").
bool IsLocal(const char* name);

// Creates a directory and its missing parents with the given mode.
// Returns false and leaves errno set on failure.
bool MakeDirectories(const std::string& path, mode_t mode);

struct MachineEntry {
    std::string name;
    std::string address;
    std::string root;
};

// The machine map file of a machine root.
std::string MapPath(const std::string& machineRoot);
// Reads a machine map; a missing map is an empty one. False with errno set
// when it exists but cannot be read. Lines with fewer than three fields are
// skipped.
bool ReadMap(const std::string& machineRoot, std::vector<MachineEntry>& entries);

// The machine known by a name: this machine for a local name (IsLocal),
// else the entry of the local machine map whose name (without regard to
// case) or address equals the name given, leading "\\" or "//" removed.
// False with errno ENOENT when no machine of that name is known.
bool FindMachine(const char* name, MachineEntry& machine);
// The root directory of the named machine (FindMachine).
bool FindRoot(const char* name, std::string& root);

// UTF-16 and UTF-8 for the stand-ins, which keep their text in UTF-8 on
// disk. Malformed input becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, size_t length);
std::string Utf16ToUtf8(const std::u16string& text);
std::u16string Utf8ToUtf16(const char* text, size_t length);
std::u16string Utf8ToUtf16(const std::string& text);

// The platform's expansion of environment references: every %NAME% whose
// variable is set is replaced by its value; other text, unknown names and
// a lone '%' stay as they are. Writes at most `size` characters and returns
// the size the expansion needs, its terminating NUL included; the caller
// gives a larger buffer when that exceeds `size`. Returns 0 with errno
// EINVAL for a null text, or a null buffer with a nonzero size.
uint32_t ExpandEnvironmentStringsW(const char16_t* text, char16_t* buffer, uint32_t size);

}  // namespace Machine
}  // namespace Platform
