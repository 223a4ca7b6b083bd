#include "QueuePath.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include "Logger.h"
#include "Path.h"
#include "StringUtil.h"

namespace CvAudit {

namespace {

namespace fs = std::filesystem;

std::string DiskForm(const char* path) { return LocalDiskPath(TStringToWideString(path)); }

// The absolute path with links and "." and ".." resolved as far as it
// exists; empty when that fails.
std::string Canonical(const std::string& path) {
    std::error_code error;
    fs::path result = fs::weakly_canonical(fs::absolute(fs::path(path), error), error);
    if (error) return std::string();
    return result.lexically_normal().string();
}

}  // namespace

bool IsInsideQueueDirectory(const char* path, const char* queueDirectory) {
    if (!path || !*path || !queueDirectory || !*queueDirectory) return false;
    std::string queue = Canonical(DiskForm(queueDirectory));
    std::string file = Canonical(DiskForm(path));
    if (queue.empty() || file.empty()) return false;
    while (queue.size() > 1 && queue.back() == '/') queue.pop_back();
    if (queue != "/") queue += '/';
    return file.size() > queue.size() && file.compare(0, queue.size(), queue) == 0;
}

int DeleteQueuedFile(const char* path, const char* queueDirectory) {
    if (!IsInsideQueueDirectory(path, queueDirectory)) {
        CvError("The push file '%s' is not inside the queue directory '%s' and is not deleted.\n", path ? path : "",
                queueDirectory ? queueDirectory : "");
        return 0;
    }
    std::string disk = DiskForm(path);
    if (::unlink(disk.c_str()) == 0 || errno == ENOENT) return 1;
    CvError("The push file '%s' could not be deleted: %s\n", path, std::strerror(errno));
    return 0;
}

bool QueuedFileExists(const char* path) {
    if (!path || !*path) return false;
    std::error_code error;
    return fs::exists(fs::path(DiskForm(path)), error);
}

}  // namespace CvAudit
