// Linux side of stop_signals.h: the signals are blocked and taken with sigwait(), so no handler
// runs at an arbitrary point of another thread.
#include <signal.h>

#include "platform/stop_signals.h"

namespace platform {
namespace {

sigset_t caught() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = caught();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ConsoleSignal StopSignals::wait() {
    const sigset_t set = caught();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (signal == SIGHUP) return ConsoleSignal::Refresh;
        return ConsoleSignal::Stop;
    }
}

void StopSignals::stopped() {}

}  // namespace platform
