// The parent's side of the child call channel: starts the child with pipes
// on its standard input and output, and passes one call at a time to it
// under the child mutex. The pipes are only ever used by the holder of the
// mutex; a thread that cannot get it may end the process (which makes the
// holder's read fail at once) but leaves the pipes to the holder.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "CvException.h"
#include "Path.h"
#include "Process.h"
#include "RPCMessage.h"

namespace Corv {

// A reply whose status is not success. Its text is the reply's error
// string, or "Error #<status> in child process" when it has none.
class ChildException : public CvException {
public:
    explicit ChildException(const RPCMessage& reply);
    ChildException(const ChildException&) = default;
    CvException* Clone() const override { return new ChildException(*this); }
    const RPCMessage& GetReply() const { return m_reply; }
    DWORD GetStatus() const { return m_status; }

private:
    RPCMessage m_reply;
    DWORD m_status;
};

class ChildProcess {
public:
    // Bounds of the mutex waits, in milliseconds.
    static constexpr int kCallWait = 300000;
    static constexpr int kStopWait = 10000;
    static constexpr int kExitWait = 10000;

    ChildProcess() = default;
    ~ChildProcess();  // Close
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Start(const Path& program, const std::vector<std::u16string>& arguments);
    void Call(uint32_t id);
    void Call(uint32_t id, const std::u16string& text);
    void Call(uint32_t id, const std::u16string& text1, const std::u16string& text2);
    // Sends the request and reads the reply into `reply` (which may be the
    // request itself); ChildException for a status other than success.
    void Call(RPCMessage& request, RPCMessage& reply);
    // Asks the child to end (0xFFFFFFFF) and waits for it. Whatever fails,
    // the child is ended: a busy mutex or a failed exchange terminates it,
    // and the failure of the exchange then reaches the caller.
    void Stop();
    // Closes the pipes; the child reads the end of its input and ends. A
    // child still running after kExitWait is terminated, so no process is
    // left behind.
    void Close();
    // Ends the process at once, without touching the pipes.
    void Terminate();

    bool IsReady() const { return m_ready; }
    // The process handle (-1 without a child); readable once it has ended.
    int GetProcessHandle() const;
    int GetPid() const;
    std::recursive_timed_mutex& GetMutex() { return m_mutex; }

    // "(\"a\", \"b\")".
    static std::u16string Str(const std::vector<std::u16string>& arguments);

private:
    // With the mutex held: write the request and read the reply.
    void Exchange(RPCMessage& request, RPCMessage& reply);
    // With the mutex held: close the pipes, wait for the end, reap.
    void CloseHeld();
    // The mutex, after ending the child (`ended`) when it is not free within
    // kStopWait. False when a call holds the pipes even after that.
    bool LockEndingChild(bool& ended);

    std::recursive_timed_mutex m_mutex;  // the child mutex: one call, start or stop at a time
    Process m_process;                   // pipes used under m_mutex only
    std::atomic<bool> m_ready{false};
};

}  // namespace Corv
