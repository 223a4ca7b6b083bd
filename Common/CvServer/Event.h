// A manual-reset event: set, it stays set (waking every waiter, now and
// later) until it is reset. Its descriptor is readable while it is set, so
// one poll can wait for it together with a process or a socket.
#pragma once

namespace Win32 {

class Event {
public:
    explicit Event(bool initiallySet = false);  // Win32::Exception "CreateEvent" on failure
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // True when the event was set within the time (-1 waits without limit).
    bool Wait(int milliseconds) const;
    int Descriptor() const { return m_fd; }

private:
    int m_fd;  // eventfd: a nonzero count is the set state
};

// Waits for either descriptor to become readable; 0 for the first, 1 for
// the second, -1 on time-out (milliseconds -1 waits without limit).
// Win32::Exception with `what` when the wait fails.
int WaitForEither(int first, int second, int milliseconds, const char* what);

}  // namespace Win32
