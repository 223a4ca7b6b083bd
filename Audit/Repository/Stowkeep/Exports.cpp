// The shared library's own part: the functions are in StowkeepCore; the
// version script exports exactly their names. Nothing needs starting when
// the library is loaded: sockets need no start-up here, and the script
// runner takes its buffers per script.
#include "Stowkeep.h"

// Keeps the eight functions in the link (the linker takes objects from the
// static library only for symbols something refers to).
extern "C" {
__attribute__((used)) void* const kStowkeepExports[] = {
    reinterpret_cast<void*>(&CheckServerForRepConfig), reinterpret_cast<void*>(&CreateRepConfigTables),
    reinterpret_cast<void*>(&CheckForRepInConfig),     reinterpret_cast<void*>(&AddRepToConfig),
    reinterpret_cast<void*>(&DeleteRepFromConfig),     reinterpret_cast<void*>(&CreateRepositoryTables),
    reinterpret_cast<void*>(&ListArchiveFiles),        reinterpret_cast<void*>(&RestoreRepository),
};
}
