// SELECT auditing: a server-side file trace of the permission checks and
// statement starts of the audited tables and procedures, rolled over to a
// new file before the disk budget runs out; every finished file is handed
// to the trace packager, whose audit data files the collection task picks
// up. Each trace file has a row in corvAuditCollectTraceFiles while it
// exists, so that files left by a stopped process are recovered at the
// next start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "CvS2Component.h"
#include "CvTypes.h"
#include "FbtRollover.h"
#include "Path.h"
#include "Trace.h"

namespace ODBC {
class Connection;
class Statement;
}  // namespace ODBC

namespace CvS2 {

class Config;
class FbtComponent;

enum TraceFileRowStatus {
    kTraceFileCreated = 1,
    kTraceFileRunning = 2,
    kTraceFileStopping = 3,
    kTraceFileStopped = 4,
    kTraceFilePackaging = 5,
};

// Watches the growth of the current trace file: a check every 500 ms
// until it is stopped.
class FbtThread {
public:
    static constexpr int kCheckIntervalMs = 500;

    explicit FbtThread(FbtComponent& component) : m_component(component) {}
    ~FbtThread();
    FbtThread(const FbtThread&) = delete;
    FbtThread& operator=(const FbtThread&) = delete;

    void Start();
    // Sets the stop flag and wakes the thread.
    void RequestStop();
    // Waits without limit for the thread to end.
    void Join();
    bool StopRequested() const { return m_stop; }

private:
    void Run();

    FbtComponent& m_component;
    std::mutex m_eventLock;
    std::condition_variable m_event;
    bool m_signalled = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The successor of a trace file: the trace that took over from it and its
// start time (local time).
struct TraceSuccessor {
    uint32_t traceId = 0;
    SYSTEMTIME startTime{};
};

class FbtComponent : public Component {
public:
    using Clock = std::function<int64_t()>;                  // milliseconds
    using FileSizeProbe = std::function<int64_t(const Path&)>;  // bytes, 0 for a missing file

    explicit FbtComponent(IComponentManager& manager);
    ~FbtComponent() override;

    const char16_t* GetName() const override { return u"Selects"; }
    void Start() override;
    void Stop(bool keepTraces) override;
    void Configure() override;
    // The finished audit data files move from the component's data
    // directory to `to`, and the trace goes on in `to`.
    void ChangeDataDirectory(const Path& from, const Path& to) override;
    void PackageTraceData() override;

    // Replaces the running trace and packages the file it wrote.
    void Rollover();
    // Packages every listed trace file other than the current one.
    void Recover(const std::optional<TraceSuccessor>& successor);
    // One check of the disk budget (the monitor thread's work).
    void CheckDiskUsage();

    // For tests and the monitor: the current trace's id (0 without one),
    // its file and the data directory.
    uint32_t GetTraceId();
    Path GetTraceFile();
    Path GetDataDirectory();
    // For tests: the clock of the growth sampler and the file size probe.
    void SetClock(Clock clock);
    void SetFileSizeProbe(FileSizeProbe probe);

    // The trace packager's argument vector for a file.
    static std::vector<std::u16string> PackagerArguments(const std::u16string& instance, const Path& file,
                                                         const std::optional<TraceSuccessor>& successor,
                                                         bool truncated);

private:
    struct NewTrace {
        std::unique_ptr<ITrace> trace;
        Path file;
        SYSTEMTIME startTime{};
        DWORD dataFileMax = 0;
    };
    struct Change {
        std::optional<TraceSuccessor> successor;
        bool truncated = false;
    };

    void Apply();
    void DoRollover();
    void DoRecover(const std::optional<TraceSuccessor>& successor);
    Change ChangeTrace();
    NewTrace StartTrace(ODBC::Connection& connection, ODBC::Statement& statement, const Config& config);
    bool StopOldTrace(ODBC::Connection& connection, ODBC::Statement& statement, ITrace* trace, const Path& file,
                      DWORD dataFileMax, const Config& config);
    void Package(const Path& file, const std::optional<TraceSuccessor>& successor, bool truncated);
    void StopThread(std::unique_lock<std::recursive_timed_mutex>& hold);

    friend class FbtThread;
    // The monitor's check: gives up when the thread is asked to stop while
    // it waits for the critical section.
    void CheckDiskUsageFor(FbtThread& thread);
    void CheckDiskUsageLocked();

    std::recursive_timed_mutex m_lock;
    bool m_started = false;
    bool m_keepTrace = false;
    std::unique_ptr<ITrace> m_trace;
    Path m_dataDirectory;
    Path m_traceFile;
    SYSTEMTIME m_traceStart{};
    DWORD m_traceDataFileMax = 0;
    RolloverSampler m_sampler;
    std::unique_ptr<FbtThread> m_thread;
    Clock m_clock;
    FileSizeProbe m_fileSize;
};

// The base name of an instance's trace files: its full name and ".trc",
// every character that is neither a letter, a digit nor "." made "-".
std::u16string TraceFileBaseName(const std::u16string& instanceFullName);
// True when `path`, with "." and ".." resolved, lies inside `directory`.
bool PathIsInside(const Path& path, const Path& directory);

}  // namespace CvS2
