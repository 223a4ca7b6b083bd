/*
 * Builds a manual-reset event on an eventfd counter and waits on one or two descriptors with poll.
 * Set makes the counter nonzero and Reset drains it, while a wait only polls, so one waiter leaves
 * the event set for the others.
 */
#include "Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "CvException.h"
#include "Win32Error.h"

namespace Win32 {

Event::Event(bool initiallySet) : m_fd(eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_fd < 0) throw Exception(Win32ErrorFromErrno(errno), "CreateEvent");
}

Event::~Event() { close(m_fd); }

void Event::Set() {
    uint64_t one = 1;
    // Only a count at its maximum refuses the write, and that is set too.
    while (write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Event::Reset() {
    uint64_t count;
    // One read takes the whole count, however many Sets came before; when the event is not set,
    // EFD_NONBLOCK makes it fail instead of blocking.
    while (read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool Event::IsSet() const { return Wait(0); }

bool Event::Wait(int milliseconds) const { return WaitForEither(m_fd, -1, milliseconds, "WaitForSingleObject") == 0; }

int WaitForEither(int first, int second, int milliseconds, const char* what) {
    pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, second >= 0 ? 2 : 1, milliseconds);
        if (n < 0 && errno == EINTR) continue;  // a signal restarts the whole wait
        if (n < 0) throw Exception(Win32ErrorFromErrno(errno), what);
        if (n == 0) return -1;
        // The first descriptor wins when both are ready.
        if (fds[0].revents) return 0;
        return 1;
    }
}

}  // namespace Win32
