/*
 * Handles log backup files as an array of allocated path strings. GetBackupFiles fills the array,
 * which can then go to the move or the delete, and CleanupBackupFileArray frees it. That cleanup
 * is also due after a listing that returned 0, because paths stored before the failure stay in the
 * array and in count. Texts reported here are cleared afterwards, while a failed listing leaves
 * its error code for the caller.
 */
#include "BackupFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CommandLine.h"
#include "Logger.h"
#include "Path.h"
#include "Reporting.h"
#include "Win32Error.h"

namespace {

bool EndsWithSeparator(const std::string& s) { return !s.empty() && (s.back() == '\\' || s.back() == '/'); }

// System calls get the converted path, while lists and messages keep the given form.
// CopyThenRemove and MoveFileNoReplace expect paths already converted.
std::string Disk(const std::string& path) { return LocalDiskPath(static_cast<std::u16string>(Path(path))); }

// The name of a path behind its last separator.
std::string FileNameOf(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Copies source to a new file destination (never replacing one), then
// removes the source: a move across file systems.
bool CopyThenRemove(const std::string& source, const std::string& destination) {
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // O_EXCL makes the open fail with EEXIST when the destination exists, the same refusal that
    // RENAME_NOREPLACE gives within one file system.
    const int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (out < 0) {
        const int err = errno;
        close(in);
        errno = err;
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write may take fewer bytes than asked: with n 65536 and a first result of 4096, the next
        // call sends 61440 bytes from offset 4096. After EINTR, done is unchanged and the same
        // part is retried.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    const int err = errno;
    // Some file systems report a failed write only at close, so its result must count before the
    // source is removed.
    if (close(out) != 0) ok = false;
    close(in);
    if (!ok) {
        // A partial copy left behind would make O_EXCL refuse a later attempt. The source is still
        // in place here.
        unlink(destination.c_str());
        errno = err;
        return false;
    }
    return unlink(source.c_str()) == 0;
}

// Moves a file without replacing an existing destination.
bool MoveFileNoReplace(const std::string& source, const std::string& destination) {
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return true;
    // A rename cannot cross file systems, and only that error leads to the copy. Others, such as
    // EEXIST, stay in errno for the caller.
    if (errno == EXDEV) return CopyThenRemove(source, destination);
    return false;
}

}  // namespace

int GetBackupFiles(const char* directory, char** files, uint32_t capacity, uint32_t& count) {
    count = 0;
    if (!directory) return 0;
    if (!*directory) return 1;
    const std::string dir = directory;
    DIR* search = opendir(Disk(dir).c_str());
    if (!search) {
        LastErrorCode() = Win32ErrorFromErrno(errno);
        return 0;
    }
    const std::string prefix = EndsWithSeparator(dir) ? dir : dir + "\\";
    int result = 1;
    while (dirent* entry = readdir(search)) {
        // Tested before an entry is stored, so the index written below stays under capacity. A
        // list cut here still returns 1.
        if (count >= capacity) {
            LastErrorString().Format(
                "Collection cannot enumerate all backup files in directory=%s for Audited Server=%s. It will "
                "collect from %d files.\n",
                directory, g_run.targetServer.c_str(), static_cast<int>(count));
            ReportError();
            LastErrorString() = "";
            break;
        }
        if (entry->d_name[0] == '.') continue;
        const std::string full = prefix + entry->d_name;
        struct stat st {};
        if (stat(Disk(full).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A path of 259 characters fits with its NUL; one of 260 would be cut by snprintf and name
        // a different file.
        if (full.size() >= kBackupPathSize) {
            // The path buffers hold 259 characters; such a file is not collected.
            CvWarning("The backup file %s for Audited Server=%s has a path longer than %u characters and is not "
                      "collected.\n",
                      full.c_str(), g_run.targetServer.c_str(), kBackupPathSize - 1);
            continue;
        }
        char* path = static_cast<char*>(std::malloc(kBackupPathSize));
        if (!path) {
            LastErrorCode() = Win32ErrorFromErrno(ENOMEM);
            LastErrorString() =
                "Allocation failed during Vantrel collection - system may be low on resources.\n";
            result = 0;
            break;
        }
        std::snprintf(path, kBackupPathSize, "%s", full.c_str());
        files[count++] = path;
    }
    closedir(search);
    return result;
}

void CleanupBackupFileArray(const char** files, uint32_t count) {
    if (!files) return;
    for (uint32_t i = 0; i < count; ++i) {
        std::free(const_cast<char*>(files[i]));
        // With the entry nulled, a second cleanup frees nothing, and the move and delete loops
        // skip it.
        files[i] = nullptr;
    }
}

int RenameBackupFiles(const char* const* files, uint32_t count, const char* postDirectory) {
    if (!files || count == 0) return 1;
    const std::string dir = postDirectory ? postDirectory : "";
    if (dir.empty()) {
        LastErrorString().Format(
            "Invalid post processing directory %s for Audited server=%s. Backup log files will not be moved\n",
            dir.c_str(), g_run.targetServer.c_str());
        ReportWarning();
        LastErrorString() = "";
        return 0;
    }
    // mkdir creates just the last directory level, so a missing parent ends in the error below. An
    // existing directory gives EEXIST and is accepted.
    if (mkdir(Disk(dir).c_str(), 0750) != 0 && errno != EEXIST) {
        LastErrorCode() = Win32ErrorFromErrno(errno);
        LastErrorString().Format(
            "Could not create post processing directory %s for Audited Server=%s. Backup log files will not be "
            "moved\n",
            dir.c_str(), g_run.targetServer.c_str());
        ReportError();
        LastErrorString() = "";
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!files[i]) continue;
        const std::string source = files[i];
        const std::string destination = (EndsWithSeparator(dir) ? dir : dir + "\\") + FileNameOf(source);
        // A failed move is reported and the loop goes on, so the final 1 means that the directory
        // was usable, not that each file was moved.
        if (MoveFileNoReplace(Disk(source), Disk(destination))) continue;
        LastErrorCode() = Win32ErrorFromErrno(errno);
        LastErrorString().Format(
            "Failed to move file from %s to %s for Audited Server=%s.\n\nPlease move the file manually. Vantrel "
            "has collected the data contents\n",
            source.c_str(), destination.c_str(), g_run.targetServer.c_str());
        ReportError();
        LastErrorString() = "";
    }
    return 1;
}

int DeleteBackupFiles(const char* const* files, uint32_t count) {
    if (!files) return 1;
    for (uint32_t i = 0; i < count; ++i)
        if (files[i]) unlink(Disk(files[i]).c_str());
    return 1;
}
