/*
 * Drives a child process through its standard input and output, one request and one reply at a
 * time. The Call overloads build a message and pass it through Exchange, which clears m_ready on
 * failure so that later calls are refused until a new Start. Stop and Close first obtain the mutex
 * through LockEndingChild, then share CloseHeld to shut the pipes and reap the process.
 */
#include "ChildProcess.h"

#include <chrono>

#include "ChildProtocol.h"
#include "CvFormat.h"
#include "Logger.h"
#include "StringUtil.h"

namespace Corv {

namespace {

std::chrono::milliseconds Ms(int ms) { return std::chrono::milliseconds(ms); }

std::string ChildErrorText(const RPCMessage& reply, DWORD status) {
    // Scanning works on a copy, so the reply that the exception hands out is left as it came. The
    // first integer is the status and is skipped; with status 2 and no text the result is "Error
    // #2 in child process".
    RPCMessage copy(reply);
    try {
        copy.scanUInt32();
        return WideStringToTString(copy.scanString());
    } catch (const CvException&) {
        return CvFormat("Error #%lu in child process", status);
    }
}

}  // namespace

ChildException::ChildException(const RPCMessage& reply) : m_reply(reply), m_status(reply.getErrorCode()) {
    m_message = ChildErrorText(reply, m_status);
}

ChildProcess::~ChildProcess() {
    try {
        Close();
    } catch (const CvException& e) {
        CvError("%s", e.GetMessage());
    }
}

void ChildProcess::Start(const Path& program, const std::vector<std::u16string>& arguments) {
    std::lock_guard<std::recursive_timed_mutex> hold(m_mutex);
    ProcessOptions options;
    options.program = program;
    options.arguments = arguments;
    options.flags = PROCESS_STDIN_PIPE | PROCESS_STDOUT_PIPE;
    m_process.Start(options);
    m_ready = true;
}

void ChildProcess::Call(uint32_t id) {
    RPCMessage m;
    m.addUInt32(id);
    Call(m, m);
}

void ChildProcess::Call(uint32_t id, const std::u16string& text) {
    RPCMessage m;
    m.addUInt32(id);
    m.addString(text);
    Call(m, m);
}

void ChildProcess::Call(uint32_t id, const std::u16string& text1, const std::u16string& text2) {
    RPCMessage m;
    m.addUInt32(id);
    m.addString(text1);
    m.addString(text2);
    Call(m, m);
}

void ChildProcess::Exchange(RPCMessage& request, RPCMessage& reply) {
    if (!m_ready) throw CvAppException("ChildProcess::Call(): Child process is not ready to process calls.");
    try {
        request.writeToHandle(m_process.GetStdinHandle());
        reply.readFromHandle(m_process.GetStdoutHandle());
    } catch (...) {
        // After a partial write or read the position in the pipes is unknown, and a later call
        // could take leftover bytes for its own reply.
        m_ready = false;
        throw;
    }
}

void ChildProcess::Call(RPCMessage& request, RPCMessage& reply) {
    std::unique_lock<std::recursive_timed_mutex> hold(m_mutex, std::defer_lock);
    // Waits up to 300000 ms, five minutes. The mutex is recursive, so a thread that already holds
    // it through GetMutex can still call.
    if (!hold.try_lock_for(Ms(kCallWait)))
        throw CvAppException(
            "ChildProcess::call() - Failed to pass call to child process; the child process is busy processing a call "
            "from another thread.");
    Exchange(request, reply);
    if (reply.getErrorCode() != kChildReplySuccess) throw ChildException(reply);
}

// On true the caller owns the mutex and must release it, which Stop and Close do by adopting it.
bool ChildProcess::LockEndingChild(bool& ended) {
    ended = false;
    if (m_mutex.try_lock_for(Ms(kStopWait))) return true;
    ended = true;
    CvWarning("ChildProcess::stop() - timed out while waiting to send stop command to child process.  Terminating it.");
    m_ready = false;
    Terminate();
    // The holder's read now meets the end of the pipe and it lets go.
    if (m_mutex.try_lock_for(Ms(kCallWait))) return true;
    CvError("ChildProcess::stop() - the child process has ended, but a call still holds its pipes; they stay open.");
    return false;
}

void ChildProcess::CloseHeld() {
    m_ready = false;
    if (m_process.Pid() < 0) return;
    // The pipes must go before the wait: a child blocked on reading its input would otherwise use
    // up the full 10 seconds and be terminated.
    m_process.ClosePipes();
    if (!m_process.Wait(kExitWait)) {
        CvWarning("ChildProcess::stop() - timed out while waiting for child process to exit.  Terminating it.");
        m_process.Terminate();
    }
    m_process.Close();
}

void ChildProcess::Stop() {
    bool ended;
    if (!LockEndingChild(ended)) return;
    std::lock_guard<std::recursive_timed_mutex> hold(m_mutex, std::adopt_lock);
    if (m_process.Pid() < 0 || ended) {
        CloseHeld();
        return;
    }
    try {
        RPCMessage m;
        m.addUInt32(kChildExit);
        // Exchange is used instead of Call, so the status of the exit reply is not looked at.
        Exchange(m, m);
    } catch (const CvException&) {
        // Ended first, so that CloseHeld need not wait out kExitWait for a child that no longer
        // answers.
        Terminate();
        CloseHeld();
        throw;
    }
    CloseHeld();
}

void ChildProcess::Close() {
    bool ended;
    if (!LockEndingChild(ended)) return;
    std::lock_guard<std::recursive_timed_mutex> hold(m_mutex, std::adopt_lock);
    if (m_process.Pid() >= 0) CloseHeld();
    m_ready = false;
}

// Takes no mutex, so it can be used while another thread is blocked inside a call.
void ChildProcess::Terminate() {
    m_ready = false;
    m_process.Terminate();
}

int ChildProcess::GetProcessHandle() const { return m_process.Handle(); }
int ChildProcess::GetPid() const { return m_process.Pid(); }

std::u16string ChildProcess::Str(const std::vector<std::u16string>& arguments) {
    std::u16string s = u"(";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) s += u", ";
        s += u"\"" + arguments[i] + u"\"";
    }
    return s + u")";
}

}  // namespace Corv
