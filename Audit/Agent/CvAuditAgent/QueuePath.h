// The push files that the agent deletes are named by collection history
// rows, which anyone who can write the configuration database can change.
// A named file is deleted only when its canonical path (links resolved)
// lies inside the agent's canonical queue directory; anything else is
// refused and logged.
#pragma once

namespace CvAudit {

// The path as the local file system takes it (separators of both kinds).
bool IsInsideQueueDirectory(const char* path, const char* queueDirectory);
// 1 when the file was deleted or is already gone, 0 when it was refused or
// could not be deleted (both logged).
int DeleteQueuedFile(const char* path, const char* queueDirectory);
// Whether the named file exists.
bool QueuedFileExists(const char* path);

}  // namespace CvAudit
