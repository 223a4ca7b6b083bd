#include "CKtFiles.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CErrorMsg.h"
#include "CKtInstallDir.h"
#include "CKtLog.h"
#include "CodePage.h"
#include "CvFormat.h"
#include "DebugOutput.h"
#include "FileDescriptor.h"
#include "KtIniFile.h"
#include "Machine.h"
#include "Path.h"
#include "Win32Error.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// "\\MACHINE\X$..." split into machine and drive letter.
bool SplitShare(const std::string& path, std::string& machine, char& drive) {
    if (path.size() < 3 || !IsSeparator(path[0]) || !IsSeparator(path[1])) return false;
    size_t end = path.find_first_of("\\/", 2);
    if (end == std::string::npos || end + 2 >= path.size() + 0 || path[end + 2] != '$') return false;
    machine = path.substr(2, end - 2);
    drive = path[end + 1];
    return true;
}

// The files that stay in place when they are in use: the server
// components' message and helper libraries, which the event log service
// and SQL Server keep loaded.
bool MayStayInUse(const std::string& name) {
    return strcasecmp(name.c_str(), "CvAlertMsg.dll") == 0 || strcasecmp(name.c_str(), "Notelib.dll") == 0 ||
           strcasecmp(name.c_str(), "dbghelp.dll") == 0;
}

std::string FileName(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithoutTrailingSeparator(const char* text) {
    std::string path = text ? text : "";
    if (!path.empty() && IsSeparator(path.back())) path.pop_back();
    return path;
}

std::string RollbackSuffix() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return CvFormat(".corvRollback.%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

bool InUseCode(uint32_t code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_BUSY || code == 1224 /* a mapped file */;
}

// Copies the bytes of one file over a target that does not exist (or is
// truncated), with the source's last write time, as the system's copy
// keeps it, and normal attributes: writable by its owner, a program still
// executable. 0 or the Win32 error.
uint32_t CopyBytes(const std::string& sourceDisk, const std::string& targetDisk, const struct stat& sourceInfo) {
    FileDescriptor in(open(sourceDisk.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return Win32ErrorFromErrno(errno);
    FileDescriptor out(open(targetDisk.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return Win32ErrorFromErrno(errno);
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Win32ErrorFromErrno(errno);
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out.get(), buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return Win32ErrorFromErrno(errno);
            done += w;
        }
    }
    if (fchmod(out.get(), (sourceInfo.st_mode & 0755) | S_IRUSR | S_IWUSR) != 0) return Win32ErrorFromErrno(errno);
    struct timespec times[2] = {sourceInfo.st_atim, sourceInfo.st_mtim};
    if (futimens(out.get(), times) != 0) return Win32ErrorFromErrno(errno);
    if (close(out.release()) != 0) return Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

}  // namespace

std::string DiskPathOf(const std::string& systemPath) { return LocalDiskPath(AnsiToUtf16(systemPath)); }

std::string MachineRootOf(const std::string& systemPath) {
    std::string machine;
    char drive = 0;
    std::string root;
    if (SplitShare(systemPath, machine, drive) && Platform::Machine::FindRoot(machine.c_str(), root)) return root;
    return Platform::Machine::LocalRoot();
}

uint32_t ShareWriteRefused(const std::string& systemPath) {
    std::string machine, root;
    char drive = 0;
    if (!SplitShare(systemPath, machine, drive) || !Platform::Machine::FindRoot(machine.c_str(), root)) return 0;
    return Platform::Machine::IsReadOnlyShare(root, drive) ? ERROR_ACCESS_DENIED : 0;
}

std::vector<std::string> CKtFiles::ReadStrList(const char* section) const {
    KtIniFile ini;
    if (!section || m_context.IniPath().empty() || !ini.Load(DiskPathOf(m_context.IniPath()))) return {};
    return ini.KeyNames(section);
}

bool CKtFiles::LoadFiles(const char* section) {
    std::vector<std::string>& files = m_context.FileList();
    files = ReadStrList(section);
    if (files.empty()) {
        m_recorder.RecordMessage(ERROR_FILE_NOT_FOUND, SeverityError, "Unable to read File \"%s\" or Section \"%s\".",
                                 m_context.IniPath().c_str(), section ? section : "");
        return false;
    }
    return true;
}

bool CKtFiles::LoadCmdList(const char* section, std::vector<std::string>& commands) {
    KtIniFile ini;
    const std::vector<KtIniFile::Entry>* entries = nullptr;
    if (section && !m_context.IniPath().empty() && ini.Load(DiskPathOf(m_context.IniPath())))
        entries = ini.Section(section);
    size_t before = commands.size();
    if (entries)
        for (const KtIniFile::Entry& e : *entries)
            if (!e.second.empty()) commands.push_back(e.second.substr(0, 255));
    if (commands.size() == before) {
        m_recorder.RecordMessage(ERROR_FILE_NOT_FOUND, SeverityError,
                                 "Unable to read File \"%s\" or Command List \"%s\".", m_context.IniPath().c_str(),
                                 section ? section : "");
        return false;
    }
    return true;
}

bool CKtFiles::CopyOne(const std::string& source, const std::string& destination, const std::string& suffix,
                       std::vector<Touched>& touched) {
    const std::string& machine = m_context.TargetMachine();
    std::string name = FileName(source);
    std::string target = destination + "\\" + name;
    std::string sourceDisk = DiskPathOf(source), targetDisk = DiskPathOf(target);
    struct stat sourceInfo;
    if (stat(sourceDisk.c_str(), &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) {
        m_recorder.RecordMessage(ERROR_FILE_NOT_FOUND, SeverityError, "Unable to find source file to install: \"%s\".",
                                 source.c_str());
        return false;
    }
    struct stat targetInfo;
    bool exists = lstat(targetDisk.c_str(), &targetInfo) == 0;
    if (exists) {
        if (targetInfo.st_mtime > sourceInfo.st_mtime) return true;
        if (targetInfo.st_mtime == sourceInfo.st_mtime && targetInfo.st_size == sourceInfo.st_size) return true;
    }
    uint32_t error = exists ? Platform::Machine::FileInUseError(MachineRootOf(target), targetDisk) : 0;
    if (InUseCode(error)) {
        if (MayStayInUse(name)) return true;
        m_recorder.RecordMessage(error, SeverityError,
                                 "Unable to copy file \"%s\" to \"%s\" on \"%s\" because it is in use.\nPlease close "
                                 "any application that may have it open, such as the Event Viewer.\n\n",
                                 source.c_str(), target.c_str(), machine.c_str());
        return false;
    }
    if (!error) error = ShareWriteRefused(target);
    if (error) {
        m_recorder.RecordMessage(error, SeverityError, "Unable to copy file \"%s\" to \"%s\" on \"%s\".",
                                 source.c_str(), target.c_str(), machine.c_str());
        return false;
    }
    Touched entry{target, std::string()};
    if (exists) {
        // The replaced file is kept until the whole list is in place; a
        // file that cannot be kept is not overwritten.
        entry.rollback = target + suffix;
        if (rename(targetDisk.c_str(), DiskPathOf(entry.rollback).c_str()) != 0) {
            error = Win32ErrorFromErrno(errno);
            Platform::Debugger::OutputDebugString(
                CvFormat("KtCopyFiles: unable to rename %s to %s. Error Code: %u\n", target.c_str(),
                         entry.rollback.c_str(), error)
                    .c_str());
            m_recorder.RecordMessage(error, SeverityError,
                                     "Unable to copy file \"%s\" to \"%s\" on \"%s\": the file it replaces could not "
                                     "be kept as \"%s\".",
                                     source.c_str(), target.c_str(), machine.c_str(), entry.rollback.c_str());
            return false;
        }
    }
    touched.push_back(entry);
    error = CopyBytes(sourceDisk, targetDisk, sourceInfo);
    if (error) {
        if (InUseCode(error) && MayStayInUse(name)) return true;
        m_recorder.RecordMessage(error, SeverityError, "Unable to copy file \"%s\" to \"%s\" on \"%s\".",
                                 source.c_str(), target.c_str(), machine.c_str());
        return false;
    }
    return true;
}

void CKtFiles::Undo(const std::vector<Touched>& touched) {
    for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
        std::string disk = DiskPathOf(it->target);
        bool deleted = unlink(disk.c_str()) == 0 || errno == ENOENT;
        Platform::Debugger::OutputDebugString(CvFormat("KtCopyFiles UNDO Operation: delete %s %s\n",
                                                       it->target.c_str(), deleted ? "successful" : "unsuccessful")
                                                  .c_str());
        if (it->rollback.empty()) continue;
        bool restored = rename(DiskPathOf(it->rollback).c_str(), disk.c_str()) == 0;
        Platform::Debugger::OutputDebugString(CvFormat("KtCopyFiles UNDO Operation: restore %s %s\n",
                                                       it->target.c_str(), restored ? "successful" : "unsuccessful")
                                                  .c_str());
    }
}

bool CKtFiles::CopyFiles(const char* section, const char* destination, bool createDir, bool keepRollback) {
    if (!LoadFiles(section)) return false;
    std::string directory = WithoutTrailingSeparator(destination);
    if (createDir) {
        uint32_t error = CreateTargetDirectory(directory);
        if (error) {
            m_recorder.RecordMessage(error, SeverityError, "Unable to create directory \"%s\" on \"%s\".",
                                     directory.c_str(), m_context.TargetMachine().c_str());
            return false;
        }
    }
    // Every replaced file gets its rollback copy whatever keepRollback
    // says: without it a failed call could not put the old file back.
    (void)keepRollback;
    std::string suffix = RollbackSuffix();
    std::vector<Touched> touched;
    const std::string& sourceDir = m_context.SourceDirectory();
    for (const std::string& name : std::vector<std::string>(m_context.FileList())) {
        std::string source = sourceDir.empty() ? name : sourceDir + "\\" + name;
        if (!CopyOne(source, directory, suffix, touched)) {
            Undo(touched);
            return false;
        }
    }
    for (const Touched& t : touched) {
        if (t.rollback.empty()) continue;
        if (unlink(DiskPathOf(t.rollback).c_str()) != 0 && errno != ENOENT)
            Platform::Debugger::OutputDebugString(
                CvFormat("KtCopyFiles: unable to delete the rollback copy %s. Error Code: %u\n", t.rollback.c_str(),
                         Win32ErrorFromErrno(errno))
                    .c_str());
    }
    return true;
}

uint32_t CKtFiles::DeleteOne(const std::string& path) {
    std::string disk = DiskPathOf(path);
    struct stat info;
    if (lstat(disk.c_str(), &info) != 0) return ERROR_SUCCESS;
    std::string root = MachineRootOf(path);
    uint32_t error = Platform::Machine::FileInUseError(root, disk);
    if (!error) error = ShareWriteRefused(path);
    if (!error && unlink(disk.c_str()) != 0) error = Win32ErrorFromErrno(errno);
    if (!error) return ERROR_SUCCESS;
    // A deletion at the next restart is kept by the machine that holds the
    // file, so it can be scheduled for this computer's files only.
    std::string machine;
    char drive = 0;
    bool onShare = SplitShare(path, machine, drive) && !Platform::Machine::IsLocal(machine.c_str());
    if (!onShare && Platform::Machine::ScheduleDeleteAtRestart(root, disk)) return ERROR_SUCCESS;
    if (MayStayInUse(FileName(path))) return ERROR_SUCCESS;
    return error;
}

bool CKtFiles::RemoveFiles(const char* section, const char* directory) {
    if (!LoadFiles(section)) return false;
    std::string dir = WithoutTrailingSeparator(directory);
    const std::vector<std::string> files = m_context.FileList();
    // The list names files of the directory; a name that reaches outside it
    // deletes nothing at all.
    for (const std::string& name : files) {
        if (name.find_first_of("\\/:") != std::string::npos || name == "." || name == ".." ||
            name.find("..") != std::string::npos) {
            m_recorder.RecordMessage(ERROR_INVALID_NAME, SeverityError,
                                     "Failed to delete \"%s\" on \"%s\": the file list of section \"%s\" names a path, "
                                     "not a file of the directory.",
                                     name.c_str(), m_context.TargetMachine().c_str(), section);
            return false;
        }
    }
    for (const std::string& name : files) {
        std::string path = dir + "\\" + name;
        uint32_t error = DeleteOne(path);
        if (error) {
            m_recorder.RecordMessage(error, SeverityError, "Failed to delete \"%s\" on \"%s\".", path.c_str(),
                                     m_context.TargetMachine().c_str());
            return false;
        }
    }
    return true;
}

uint32_t CKtFiles::CreateDir(const char* directory) {
    std::string path = directory ? directory : "";
    m_log.Printf("[KtCreateDir] %s\n", path.c_str());
    uint32_t error = path.empty() ? ERROR_PATH_NOT_FOUND : CreateTargetDirectory(path);
    if (!error) return ERROR_SUCCESS;
    m_recorder.RecordMessage(error, SeverityError, "Unable to create directory: \"%s\" from machine '%s'.",
                             path.c_str(), m_context.TargetMachine().c_str());
    return error;
}
