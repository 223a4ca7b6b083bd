// The log backups of a database's backup pool: listing the pool before the
// attach, and moving or deleting the attached backups after a successful
// collection.
#pragma once

#include <cstdint>

// Size of one listed path, its NUL included.
constexpr uint32_t kBackupPathSize = 260;

// Lists the plain files of the directory (no directories, no names that
// begin with a dot) as newly allocated 260-byte full paths. 1 when the list
// was built (possibly empty, or cut at capacity with an error report); 0
// when the directory cannot be searched or memory runs out.
int GetBackupFiles(const char* directory, char** files, uint32_t capacity, uint32_t& count);
void CleanupBackupFileArray(const char** files, uint32_t count);
// Moves each file into postDirectory (created when missing) under its own
// name; an existing file of that name stays and the source stays in the
// pool with an error report. 0 when the directory is unusable.
int RenameBackupFiles(const char* const* files, uint32_t count, const char* postDirectory);
// Deletes each file; failures are ignored. Always 1.
int DeleteBackupFiles(const char* const* files, uint32_t count);
