#include "CKtLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CErrorMsg.h"
#include "CodePage.h"
#include "CvFormat.h"
#include "DebugOutput.h"
#include "Machine.h"
#include "Path.h"
#include "TextCut.h"
#include "Win32Error.h"

namespace {

void DebugOutput(const std::string& text) { Platform::Debugger::OutputDebugString(text.c_str()); }

std::string CauseText(DWORD code) { return CErrorMsg::SystemErrorText(code); }

// Text mode: a line feed that is not already behind a CR reaches the file
// as CR LF.
std::string TextMode(const std::string& line) {
    std::string out;
    out.reserve(line.size() + 8);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\n' && (i == 0 || line[i - 1] != '\r')) out.push_back('\r');
        out.push_back(line[i]);
    }
    return out;
}

std::string TimeStamp() {
    char stamp[32] = {0};
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &local);
    return stamp;
}

// The application's directory of the default log: created owner-only when
// missing, taken back to owner-only rights when it is ours, refused when
// another user owns it or it is not a directory. Errno tells why not.
bool EnsurePrivateDirectory(const std::string& dir) {
    std::string parent = dir.substr(0, dir.find_last_of('/'));
    if (!parent.empty() && !Platform::Machine::MakeDirectories(parent, 0700)) return false;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        errno = EACCES;
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

CKtLog::CKtLog() { Open(); }

CKtLog::~CKtLog() { Close(); }

std::string CKtLog::DefaultDirectory() { return Platform::Machine::LocalRoot() + "/Emplacer"; }

std::string CKtLog::DefaultPath() { return DefaultDirectory() + "/default.log"; }

void CKtLog::SetFile(const char* path) {
    std::string given = path ? path : "";
    if (strcasecmp(given.c_str(), m_path.c_str()) == 0) return;
    m_path = given;
    Open();
}

void CKtLog::Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

void CKtLog::Open() {
    Close();
    m_counter = 0;
    std::string disk;
    if (m_path.empty()) {
        if (!EnsurePrivateDirectory(DefaultDirectory())) {
            DWORD code = Win32ErrorFromErrno(errno);
            DebugOutput("File could not be opened. " + CauseText(code));
            return;
        }
        disk = DefaultPath();
    } else {
        disk = LocalDiskPath(AnsiToUtf16(m_path));
    }
    // Non-blocking, so that a FIFO planted under the name cannot hold the
    // open; it is refused below as not a regular file.
    int fd = open(disk.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        int err = errno;
        DWORD code = err == ELOOP ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(err);
        // A missing directory on the way is a missing path, as the system
        // tells it.
        struct stat parent;
        size_t slash = disk.find_last_of('/');
        if (err == ENOENT && slash != std::string::npos && slash > 0 &&
            stat(disk.substr(0, slash).c_str(), &parent) != 0)
            code = ERROR_PATH_NOT_FOUND;
        DebugOutput("File could not be opened. " + CauseText(code));
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        DebugOutput("File could not be opened. " + CauseText(ERROR_ACCESS_DENIED));
        return;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m_fd = fd;
}

void CKtLog::WriteLine(const std::string& line) {
    std::string bytes = TextMode(line);
    if (m_fd < 0) {
        DebugOutput(bytes);
        return;
    }
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = write(m_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            DWORD code = n < 0 ? Win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT;
            DebugOutput("Log File could not be written to. " + CauseText(code));
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void CKtLog::WriteEntry(const CErrorMsg& recorder) {
    uint32_t number = m_counter++;
    WriteLine("(#)" + std::to_string(number) + "\t" + recorder.FormatEntry());
}

void CKtLog::WriteText(const char* text) {
    uint32_t number = m_counter++;
    WriteLine("(#)" + std::to_string(number) + "\t(#PID)" + std::to_string(getpid()) + "\t" + TimeStamp() + "\t" +
              (text ? text : ""));
}

void CKtLog::Printf(const char* format, ...) {
    // At most 259 characters, cut where a character ends.
    char buffer[261] = {0};
    va_list args;
    va_start(args, format);
    int n = CvVsnprintf(buffer, 260, format, args);
    va_end(args);
    unsigned length = static_cast<unsigned>(strnlen(buffer, 260));
    if (n < 0 || length > 259)
        length = AnsiCharacterPrefix(reinterpret_cast<const unsigned char*>(buffer), length, 259);
    std::string text(buffer, length);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    WriteText(text.c_str());
}
