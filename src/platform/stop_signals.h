// The signals that tell a console program to stop or to refresh: SIGINT and SIGTERM (stop) and
// SIGHUP (refresh) on Linux; Ctrl+C, Ctrl+Break and the console window closing (stop) on
// Windows. One file per system: stop_signals_posix.cpp and stop_signals_win.cpp.
#pragma once

namespace platform {

enum class ConsoleSignal { Stop, Refresh };

// Catches the signals from the moment it is made until the process ends; one per process.
// Make it before the program starts any thread: on Linux the signals are blocked in the calling
// thread and in every thread started after it (children start with none blocked), and taken by
// wait() alone.
class StopSignals {
public:
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits for the next signal.
    ConsoleSignal wait();
    // The stop is done: the process ends next. Windows: a console window that is being closed
    // waits for this (its process is ended as soon as the handler of the close returns), up to
    // about 4.5 s. Linux: nothing to do.
    void stopped();
};

}  // namespace platform
