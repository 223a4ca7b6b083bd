// One simulated Windows machine is a directory, its machine root, holding
// that machine's registry, event log and the like. The local machine's root
// is VANTREL_MACHINE_ROOT (default /var/lib/vantrel/machine for root, else
// ~/.vantrel/machine) and its name VANTREL_MACHINE_NAME (default: the host
// name).
#pragma once

#include <string>
#include <sys/types.h>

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

}  // namespace Machine
}  // namespace Platform
