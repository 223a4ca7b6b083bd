// The status state: the caller's callback, through which long operations
// report progress and the caller cancels them.
//
// The callback is one for the process. The current record, the time of the
// last call and the cancel flag belong to the calling thread: each handle is
// used on one thread at a time and the collection task runs one handle per
// worker thread, so one database's reports, counters and cancel request
// never reach another's operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "log/SorbexRecords.h"

class CStatusCallback {
public:
    CStatusCallback() : m_callback(nullptr) {}
    CStatusCallback(const CStatusCallback&) = delete;
    CStatusCallback& operator=(const CStatusCallback&) = delete;

    // A null callback turns reporting and cancelling off.
    void Set(SBX_STATUS_CALLBACK callback) { m_callback.store(callback); }
    SBX_STATUS_CALLBACK Get() const { return m_callback.load(); }

    // Progress report: copies the record, if one is given, into this thread's
    // current record and calls the callback with it on the first report and
    // then at most once in every two seconds.
    void Report(const STATUS* status = nullptr);
    // Immediate question with the caller's own record.
    void Poll(STATUS* status);
    // Clears this thread's current record, call time and cancel flag.
    void Reset();
    // Clears this thread's two counts, call time and cancel flag; kind, LSN,
    // transaction id, time and message stay.
    void EndOperation();

    // This thread's current record; readers read its fields and add to
    // recordCount directly. Its message belongs to the state: set it with
    // SetMessage.
    STATUS& Current();
    // Adds one to recordCount of this thread's current record. Inline once
    // the thread's state exists: browsing counts every record it returns.
    void CountRecord() {
        if (STATUS* current = s_threadCurrent) {
            ++current->recordCount;
        } else {
            ++Current().recordCount;
        }
    }
    void SetMessage(const char* text);

    uint32_t GetCancelFlag();
    // When the callback asked to stop: sets the last error text to
    // "Operation was cancelled." and returns true. The readers ask after
    // every record: while no thread's flag is set the answer needs no look
    // at the thread's state.
    bool CheckCancelled() { return s_cancelledThreads.load(std::memory_order_relaxed) != 0 && CheckThreadCancelled(); }

    // Threads whose cancel flag is set; kept by the threads' states.
    static inline std::atomic<uint32_t> s_cancelledThreads{0};
    // This thread's current record while its state exists, else null.
    static inline thread_local STATUS* s_threadCurrent = nullptr;

    // The clock of Report, replaceable by tests; seconds like time().
    using Clock = time_t (*)();
    void SetClock(Clock clock) { m_clock.store(clock ? clock : &DefaultClock); }

private:
    static time_t DefaultClock() { return std::time(nullptr); }
    bool CheckThreadCancelled();

    std::atomic<SBX_STATUS_CALLBACK> m_callback;
    std::atomic<Clock> m_clock{&DefaultClock};
};

// The process's status state.
extern CStatusCallback g_StatusCallback;
