// The deployment log: numbered lines appended to one file, each written
// through at once. Every entry of the message recorder and the free text of
// WriteToLog and the trace lines go to it; both kinds of line share one
// counter, which restarts at 0 whenever a file is opened. Line feeds reach
// the file as CR LF.
//
// The default log, "C:\Temp\default.log" of the system, lives in a
// directory of this application's own, Emplacer under the machine root,
// created with owner-only rights, so that no other user of a shared
// temporary directory can plant a link or a file where an administrator's
// deployment writes. Every log file is opened without following a symbolic
// link, and a file that is not a regular file or that another user owns is
// refused.
#pragma once

#include <cstdint>
#include <string>

class CErrorMsg;

class CKtLog {
public:
    // Opens the default log.
    CKtLog();
    ~CKtLog();
    CKtLog(const CKtLog&) = delete;
    CKtLog& operator=(const CKtLog&) = delete;

    // The directory of the default log and the default log's path on disk.
    static std::string DefaultDirectory();
    static std::string DefaultPath();

    // Null or empty: the default log. The same path as the current one,
    // without regard to case, changes nothing; another path is opened.
    void SetFile(const char* path);
    // Closes the current file and opens the one of the path, numbering
    // from 0. A file that cannot be opened leaves the log closed; its lines
    // then go to the debugger output.
    void Open();

    // The entry line of the recorder's current entry.
    void WriteEntry(const CErrorMsg& recorder);
    // One text line with the caller's text as it stands.
    void WriteText(const char* text);
    // KtLogPrintf: a text line of at most 259 characters, with a line feed
    // added when it does not end with one.
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    bool IsEnabled() const { return m_fd >= 0; }
    uint32_t Counter() const { return m_counter; }
    // The path as given, empty for the default log.
    const std::string& GivenPath() const { return m_path; }

private:
    void Close();
    void WriteLine(const std::string& line);

    std::string m_path;
    int m_fd = -1;  // enabled while open
    uint32_t m_counter = 0;
};
