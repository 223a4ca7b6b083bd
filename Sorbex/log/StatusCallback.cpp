/*
 * Each thread's record, message text, call time and cancel flag live in one thread-local object
 * that State() builds on first use. Report and Poll turn a 0 from the callback into that thread's
 * flag, which stays set until Reset or EndOperation. Flag changes go through SetCancel, which
 * keeps the shared count that CheckCancelled reads first.
 */
#include "log/StatusCallback.h"

#include <cstring>
#include <string>

#include "log/SorbexFrame.h"

CStatusCallback g_StatusCallback __attribute__((init_priority(103)));

namespace {

struct ThreadStatus {
    STATUS current;
    std::string message;  // what current.message points at
    time_t lastCall = 0;  // of the callback through Report, seconds like time()
    uint32_t cancel = 0;  // 1 after the callback returned 0

    ThreadStatus() {
        Clear();
        CStatusCallback::s_threadCurrent = &current;
    }
    ~ThreadStatus() {
        CStatusCallback::s_threadCurrent = nullptr;
        // A thread ending while cancelled gives its count back; otherwise CheckCancelled would
        // keep taking the slower path in the other threads.
        SetCancel(0);
    }
    void Clear() {
        std::memset(&current, 0, sizeof current);
        message.clear();
        current.message = message.c_str();
        lastCall = 0;
        SetCancel(0);
    }
    void SetCancel(uint32_t value) {
        // Counts a thread once however often its callback returns 0, and keeps clearing an unset
        // flag from wrapping the unsigned count below zero.
        if (value == cancel) return;
        cancel = value;
        if (value) CStatusCallback::s_cancelledThreads.fetch_add(1, std::memory_order_relaxed);
        else CStatusCallback::s_cancelledThreads.fetch_sub(1, std::memory_order_relaxed);
    }
};

ThreadStatus& State() {
    thread_local ThreadStatus state;
    // The message pointer follows the string, wherever a reader left it.
    state.current.message = state.message.c_str();
    return state;
}

}  // namespace

void CStatusCallback::Report(const STATUS* status) {
    SBX_STATUS_CALLBACK callback = m_callback.load();
    if (!callback) return;
    ThreadStatus& state = State();
    if (status) {
        // Copied first, since the caller may pass Current(), whose message points into the string
        // replaced below.
        std::string message = status->message ? status->message : "";
        state.current = *status;
        state.message = std::move(message);
        state.current.message = state.message.c_str();
    }
    time_t now = m_clock.load()();
    // In whole seconds: after a call at 100, a report at 101 only updates the record and one at
    // 102 calls again.
    if (now - state.lastCall > 1) {
        if (callback(&state.current) == 0) state.SetCancel(1);
        // The callback gets a writable record and may have changed the pointer.
        state.current.message = state.message.c_str();
        state.lastCall = now;
    }
}

void CStatusCallback::Poll(STATUS* status) {
    SBX_STATUS_CALLBACK callback = m_callback.load();
    if (!callback || !status) return;
    if (callback(status) == 0) State().SetCancel(1);
}

void CStatusCallback::Reset() { State().Clear(); }

void CStatusCallback::EndOperation() {
    ThreadStatus& state = State();
    state.current.recordCount = 0;
    state.current.reportCount = 0;
    // Lets the next operation's first Report call back at once.
    state.lastCall = 0;
    state.SetCancel(0);
}

STATUS& CStatusCallback::Current() { return State().current; }

void CStatusCallback::SetMessage(const char* text) {
    ThreadStatus& state = State();
    state.message = text ? text : "";
    state.current.message = state.message.c_str();
}

uint32_t CStatusCallback::GetCancelFlag() { return State().cancel; }

bool CStatusCallback::CheckThreadCancelled() {
    // The shared count may stem from another thread, so this thread's own flag decides.
    if (!State().cancel) return false;
    SbxSetLastErrorMsg("Operation was cancelled.");
    return true;
}
