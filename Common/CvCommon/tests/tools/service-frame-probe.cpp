// A program on the agents' service frame, for the frame's tests:
//   service-frame-probe START_MS up|fail STOP_MS
// The start-up step takes START_MS and comes up or fails; the shut-down
// step takes STOP_MS. Prints "running" once it reports running. Exit codes:
// 0 stopped, 1 start-up failed, 3 the stop wait failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ServiceFrame.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    StopSignals::Block();
    const int startMs = atoi(argv[1]);
    const bool comesUp = strcmp(argv[2], "up") == 0;
    const int stopMs = atoi(argv[3]);

    ServiceNotifier notifier;
    StopSignals signals;
    ServiceFrame frame(notifier, signals, "probe");
    bool up = false;
    if (frame.Start([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(startMs));
            up = comesUp;
        }) != ServiceFrame::StepResult::Finished ||
        !up) {
        frame.ReportFailure("probe failed to start");
        return 1;
    }
    frame.ReportRunning();
    printf("running\n");
    fflush(stdout);
    if (!frame.WaitForStop()) return 3;
    frame.Stop([&] { std::this_thread::sleep_for(std::chrono::milliseconds(stopMs)); });
    printf("stopped by %d\n", signals.LastSignal());
    fflush(stdout);
    return 0;
}
