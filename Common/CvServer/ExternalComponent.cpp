/*
 * Runs CvS2.exe as a child process, passes requests to it and starts it again when it ends. Start
 * launches the child under the child mutex and then sets a monitor thread going, which waits on
 * its stop event and the process handle and calls RestartProcess when the process ends. m_state
 * decides whether a restart launches anything, and Stop ends the monitor before the child. The
 * other requests pack a function number and arguments into one call to the child.
 */
#include "ExternalComponent.h"

#include <chrono>

#include "ChildProtocol.h"
#include "Logger.h"

namespace ServerComponents {

namespace {

std::chrono::milliseconds Ms(int ms) { return std::chrono::milliseconds(ms); }

}  // namespace

CvS2MonitorThread::CvS2MonitorThread(ExternalComponent& component) : m_component(component) { Create(); }

CvS2MonitorThread::~CvS2MonitorThread() { Stop(); }

void CvS2MonitorThread::Start() { Resume(); }

// Resume also covers a monitor that was created but never started: its thread has to run to see
// the stop event, or the join in Stop would not return.
void CvS2MonitorThread::RequestStop() {
    m_stop.Set();
    Resume();
}

void CvS2MonitorThread::Stop() {
    RequestStop();
    Join(-1);
}

void CvS2MonitorThread::Run() {
    CvDebug("Entering CvS2MonitorThread::Run(), TID = %04x\n", GetCurrentThreadId());
    for (;;) {
        int which;
        try {
            // The handle is fetched anew in each round because a restart replaces the process. A
            // negative handle leaves the stop event as the only thing waited for.
            which = Win32::WaitForEither(m_stop.Descriptor(), m_component.GetExternalProcessHandle(), -1,
                                         "WaitForMultipleObjects");
        } catch (const CvException& e) {
            CvError("In the CvS2 monitoring thread, monitoring failed.  %s", e.GetMessage());
            // The stop event serves as the delay: the wait lasts 3 seconds when nothing happens,
            // but a stop request ends it at once.
            if (m_stop.Wait(kBusyRestartWait)) return;
            continue;
        }
        if (which == 0) return;
        CvError("The CvS2.exe process terminated unexpectedly.  CvServer will restart it.");
        // Tries until RestartProcess returns true, which also happens when it found the component
        // stopping and launched nothing. A busy mutex is tried again after 3 seconds, an exception
        // after 5 minutes.
        for (;;) {
            int wait;
            try {
                if (m_component.RestartProcess()) break;
                wait = kBusyRestartWait;
            } catch (const CvException& e) {
                CvError(
                    "Could not restart CvS2.exe process.  (CvServer will wait 5 minutes before attempting to start "
                    "it again.)\n%hs",
                    e.GetMessage());
                wait = kFailedRestartWait;
            }
            if (m_stop.Wait(wait)) return;
        }
    }
}

ExternalComponent::ExternalComponent(IComponentContext& context) : Component(context) {}

ExternalComponent::~ExternalComponent() {
    try {
        Stop(true);
    } catch (const CvException& e) {
        CvError("%s", e.GetMessage());
    }
}

Path ExternalComponent::GetProgramPath() const { return Path(GetConfig().GetInstallDirectory(), kProgramName); }

void ExternalComponent::LaunchExternalProcess() {
    m_child.Start(GetProgramPath(), {});
    Corv::RPCMessage m;
    m.addUInt32(Corv::kChildStart);
    m.addString(GetConfig().GetInstance().GetFullNameExpanded());
    m.addUInt32(0);
    // The same message object carries the request out and takes the reply.
    m_child.Call(m, m);
}

void ExternalComponent::Start() {
    std::unique_lock<std::recursive_timed_mutex> hold(m_child.GetMutex(), std::defer_lock);
    // The wait is bounded at 10 seconds, and m_state changes only once the mutex is held, so a
    // time-out leaves the state as it was.
    if (!hold.try_lock_for(Ms(kStartWait)))
        throw CvAppException("Failed to start external component.  The mutex is locked.");
    m_state = Starting;
    LaunchExternalProcess();
    auto monitor = std::make_unique<CvS2MonitorThread>(*this);
    monitor->Start();
    m_monitor = std::move(monitor);
    m_state = Started;
}

bool ExternalComponent::RestartProcess() {
    std::unique_lock<std::recursive_timed_mutex> hold(m_child.GetMutex(), std::defer_lock);
    if (!hold.try_lock_for(Ms(kRestartWait))) {
        CvWarning(
            "[CvServer] Unable to obtain lock to restart child process.  It will be restarted when the lock "
            "is free.");
        return false;
    }
    // Close drops the ended child before a new one is launched. The state is read after the mutex
    // is obtained, so a Stop that set Stopping during the wait prevents the launch.
    m_child.Close();
    State s = m_state;
    if (s == Starting || s == Started) {
        CvDebug("[CvServer] Restarting child process.");
        LaunchExternalProcess();
    }
    return true;
}

void ExternalComponent::Stop(bool abandon) {
    // There is nothing to do only when all three hold. A Start that threw during the launch leaves
    // the state at Starting without a monitor, and is still cleaned up below.
    if (m_state == Stopped && !m_monitor && m_child.GetPid() < 0) return;
    m_state = Stopping;
    // The monitor goes first, so nothing restarts the child being stopped.
    // A monitor that is restarting the child may wait for ever on a child
    // that does not answer its start call: when it has not ended within the
    // start's bound, the child is ended, which ends that wait.
    bool ended = false;
    if (m_monitor) {
        m_monitor->RequestStop();
        // Each round gives the thread 10 seconds and then ends the child; the monitor object is
        // destroyed only after a join has succeeded.
        while (!m_monitor->Join(kStartWait)) {
            ended = true;
            CvWarning("The CvS2 monitoring thread did not stop within %d seconds; the CvS2.exe process is ended.",
                      kStartWait / 1000);
            try {
                m_child.Terminate();
            } catch (const CvException& e) {
                CvError("%s", e.GetMessage());
            }
        }
        m_monitor.reset();
    }
    // The child's own stop waits for the child mutex within its bound and
    // ends a child whose call does not let go.
    try {
        if (abandon || ended)
            m_child.Close();
        else
            m_child.Stop();
    } catch (...) {
        // The state becomes Stopped on failure too, before the exception goes on to the caller.
        m_state = Stopped;
        throw;
    }
    m_state = Stopped;
}

void ExternalComponent::RefreshConfig() { m_child.Call(Corv::kChildRefreshConfig); }

void ExternalComponent::SetDataFileShare(const std::u16string& share, const std::u16string& directory) {
    m_child.Call(Corv::kChildSetDataFileShare, share, directory);
}

void ExternalComponent::PackageTraceData() { m_child.Call(Corv::kChildPackageTraceData); }

void ExternalComponent::Lock(DWORD mode) {
    Corv::RPCMessage m;
    m.addUInt32(Corv::kChildLock);
    m.addUInt32(mode);
    m_child.Call(m, m);
}

void ExternalComponent::GetCaptureState(bool& enabled, DWORD& value) {
    Corv::RPCMessage m;
    m.addUInt32(Corv::kChildGetCaptureState);
    m_child.Call(m, m);
    // The reply's first integer is read only to get past it; the flag and the value follow in this
    // order.
    m.scanUInt32();
    enabled = m.scanBool();
    value = m.scanUInt32();
}

void ExternalComponent::SetCaptureState(bool enabled, DWORD value) {
    Corv::RPCMessage m;
    m.addUInt32(Corv::kChildSetCaptureState);
    m.addUInt32(enabled ? 1 : 0);
    m.addUInt32(value);
    m_child.Call(m, m);
}

}  // namespace ServerComponents
