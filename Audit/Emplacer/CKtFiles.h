// Remote file deployment: the file lists of the INI file named by the
// installation context, and the copy, removal and directory creation that
// put a component's files into a directory of the target machine (reached
// through its administrative share) and take them away again.
//
// A multi-file copy is all or nothing: every target that a copy replaces is
// first moved to its rollback name (the name, ".corvRollback." and the
// date), so that a failed call can put back exactly what was there before
// it: files it created are deleted, files it replaced get their rollback
// copy back. When the whole list was copied the rollback copies are
// deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CErrorMsg;
class CKtInstallDir;
class CKtLog;

// The local file that a path of the system names (drive letter, share or
// local path), and the machine root it lies on.
std::string DiskPathOf(const std::string& systemPath);
std::string MachineRootOf(const std::string& systemPath);
// 5 when the path lies on an administrative share that the machine offers
// read-only, else 0.
uint32_t ShareWriteRefused(const std::string& systemPath);

class CKtFiles {
public:
    CKtFiles(CErrorMsg& recorder, CKtInstallDir& context, CKtLog& log)
        : m_recorder(recorder), m_context(context), m_log(log) {}

    // The key names of a section of the context's INI file, in file order;
    // none for a missing file or section.
    std::vector<std::string> ReadStrList(const char* section) const;
    // Fills the context's file list; an empty or missing section records
    // the failure (error 2).
    bool LoadFiles(const char* section);
    // Appends the section's non-empty values in key order.
    bool LoadCmdList(const char* section, std::vector<std::string>& commands);

    bool CopyFiles(const char* section, const char* destination, bool createDir, bool keepRollback);
    bool RemoveFiles(const char* section, const char* directory);
    // 0, or the Win32 error (3 when the system names none).
    uint32_t CreateDir(const char* directory);

private:
    struct Touched {
        std::string target;    // the target as the system names it
        std::string rollback;  // its rollback name, empty when it did not exist
    };
    // One file by the copy rule; `touched` receives the target when the
    // call changed it (the failed file included).
    bool CopyOne(const std::string& source, const std::string& destination, const std::string& suffix,
                 std::vector<Touched>& touched);
    // 0, or the Win32 error of a file that could not be deleted.
    uint32_t DeleteOne(const std::string& path);
    void Undo(const std::vector<Touched>& touched);

    CErrorMsg& m_recorder;
    CKtInstallDir& m_context;
    CKtLog& m_log;
};
