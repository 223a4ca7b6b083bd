// The component that runs CvS2 as the library's child process and its
// monitor thread, which starts the child again whenever it ends while the
// component is starting or started. Every start of the child is followed
// by the start call (function 1) with the instance's full name.
#pragma once

#include <atomic>
#include <memory>

#include "AbstractThread.h"
#include "ChildProcess.h"
#include "Component.h"
#include "Event.h"

namespace ServerComponents {

class ExternalComponent;

class CvS2MonitorThread : public Win32::AbstractThread {
public:
    explicit CvS2MonitorThread(ExternalComponent& component);
    ~CvS2MonitorThread() override;  // stops and joins the thread
    void Start();
    // Sets the stop event and waits for the thread to end.
    void Stop();
    // Sets the stop event; the thread ends at its next wait.
    void RequestStop();

    // Between restart attempts, in milliseconds: after a failed restart,
    // and after a restart that could not get the child mutex.
    static constexpr int kFailedRestartWait = 300000;
    static constexpr int kBusyRestartWait = 3000;

protected:
    void Run() override;

private:
    Win32::Event m_stop;
    ExternalComponent& m_component;
};

class ExternalComponent : public Component {
public:
    enum State { Stopped = 0, Starting = 1, Started = 2, Stopping = 3 };
    static constexpr char16_t kProgramName[] = u"CvS2.exe";
    static constexpr int kStartWait = 10000;
    static constexpr int kRestartWait = 3000;

    explicit ExternalComponent(IComponentContext& context);
    ~ExternalComponent() override;

    const char* GetName() const override { return "External"; }
    void Start() override;
    // Whatever fails, the component ends stopped with no child and no
    // monitor; the failure then reaches the caller.
    void Stop(bool abandon) override;
    void RefreshConfig() override;
    bool IsRunning() const override { return m_state == Started; }

    // Starts the child again when the component is starting or started.
    // False, with nothing touched, when the child mutex stays busy: the
    // caller tries again later.
    bool RestartProcess();
    void SetDataFileShare(const std::u16string& share, const std::u16string& directory);
    void PackageTraceData();
    void Lock(DWORD mode);
    void GetCaptureState(bool& enabled, DWORD& value);
    void SetCaptureState(bool enabled, DWORD value);
    int GetExternalProcessHandle() const { return m_child.GetProcessHandle(); }
    int GetChildPid() const { return m_child.GetPid(); }
    std::recursive_timed_mutex& GetChildMutex() { return m_child.GetMutex(); }
    State GetState() const { return m_state; }
    Path GetProgramPath() const;

private:
    void LaunchExternalProcess();

    std::atomic<State> m_state{Stopped};
    Corv::ChildProcess m_child;
    std::unique_ptr<CvS2MonitorThread> m_monitor;  // absent while stopped; set by Start, cleared by Stop
};

}  // namespace ServerComponents
