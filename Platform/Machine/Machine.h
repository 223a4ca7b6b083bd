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
// This computer's name as the system shows it (GetComputerName): the
// local name up to its first '.', in upper case, at most 15 characters.
std::string ComputerName();

// True for a null or empty name, ".", "localhost", or the local machine's
// name or computer name (compared without regard to case, with or without
// leading "\\").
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

// The path below `base` that names the same entries as `relative` (names
// separated by '/') when looked up without regard to ASCII case, as the
// file system of a simulated machine finds them: each name that exists in
// its directory as given is taken as it is, else the entry of the directory
// that equals it without regard to case (the first in byte order of
// several), else (a name that does
// not exist yet) as given, and so are the names after it. `relative` keeps
// its leading and trailing slashes; "." and ".." are taken as they stand.
std::string ResolveIgnoringCase(const std::string& base, const std::string& relative);

// A file of a simulated machine that a program holds: the Win32 code that
// replacing or deleting it gives (32 when a process of this host has it
// open, 170 when it is marked busy in the machine's in-use list), or 0.
// The in-use list is the file files-in-use of the machine root, one local
// path a line after the code and a blank ("170 /path"), for tests and
// people to mark files that a simulated program holds.
uint32_t FileInUseError(const std::string& machineRoot, const std::string& localPath);
std::string InUseListPath(const std::string& machineRoot);

// The administrative shares of a machine that may be read but not written:
// the file readonly-shares of the machine root, one drive letter a line
// ("C" for C$). A missing file gives none.
std::string ReadOnlySharesPath(const std::string& machineRoot);
bool IsReadOnlyShare(const std::string& machineRoot, char drive);

// A file whose deletion waits for the machine's next restart: its local
// path is appended to the file delete-at-restart of the machine root.
std::string DeleteAtRestartPath(const std::string& machineRoot);
bool ScheduleDeleteAtRestart(const std::string& machineRoot, const std::string& localPath);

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
