// Windows side of stop_signals.h: a console control handler. Ctrl+C and Ctrl+Break are handled
// and the program goes on to stop by itself; a closing console window (and a log-off or shut-down)
// ends the process as soon as the handler returns, so the handler waits for the stop first.
#include "platform/stop_signals.h"
#include "platform/win32_common.h"

namespace platform {
namespace {

// How long a closing console waits for the stop (Windows itself allows about 5 s).
constexpr DWORD kCloseGraceMs = 4500;

HANDLE signalled = nullptr;  // auto-reset: one wait() per signal
HANDLE done = nullptr;       // manual reset: set by stopped()

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            SetEvent(signalled);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            SetEvent(signalled);
            WaitForSingleObject(done, kCloseGraceMs);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

StopSignals::StopSignals() {
    signalled = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

ConsoleSignal StopSignals::wait() {
    WaitForSingleObject(signalled, INFINITE);
    return ConsoleSignal::Stop;
}

void StopSignals::stopped() { SetEvent(done); }

}  // namespace platform
