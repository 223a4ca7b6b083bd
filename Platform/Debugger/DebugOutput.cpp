/*
 * Writes a text to the file named by VANTREL_DEBUG_OUTPUT, falling back to standard error when the
 * variable is unset or empty or the file cannot be opened.
 */
#include "DebugOutput.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Platform {
namespace Debugger {

namespace {
// A write may take fewer bytes than asked, so the loop resumes after them; EINTR retries, and
// another error drops the rest.
void WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}
}  // namespace

void OutputDebugString(const char* utf8Text) {
    if (!utf8Text) return;
    size_t n = std::strlen(utf8Text);
    const char* path = std::getenv("VANTREL_DEBUG_OUTPUT");
    if (path && *path) {
        // Opened per line so that several processes can share one file.
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            WriteAll(fd, utf8Text, n);
            close(fd);
            return;
        }
    }
    WriteAll(2, utf8Text, n);
}

}  // namespace Debugger
}  // namespace Platform
