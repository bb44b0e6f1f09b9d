// The one way this program starts a child process, and the few other facilities that differ
// between Windows and Linux. Everything here is implemented twice: process_posix.cpp and
// process_win.cpp. No file outside src/platform calls a POSIX-only or Windows-only function.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What becomes of a child's standard output. Standard error is discarded unless said otherwise,
// and standard input is never given (the child reads end-of-file).
enum class Output {
    Discard,     // thrown away
    Forward,     // handed line by line to run_process's `forward_line`, as the child writes it
    ForwardAll,  // standard output and standard error together, handed on line by line
    Capture,     // returned in ProcessResult::output
};

struct ProcessResult {
    bool started = false;    // false: the program is missing or could not be started
    bool timed_out = false;  // true: the child was killed after the time-out
    int exit_code = -1;      // only meaningful when started && !timed_out
    std::string output;      // standard output, with Output::Capture
};

// Receives a line of a child's output (without its "\n", nor a "\r" before it); the program
// hands on diag::line, its diagnostic output. Called on the thread that runs the child.
using LineHandler = std::function<void(std::string_view line)>;

// Default bound on one child process; a child still running then is killed and waited for.
constexpr std::chrono::milliseconds kDefaultProcessTimeout{std::chrono::seconds(60)};

// Runs `program` with `args` as they are (no command interpreter sees them), without a console
// window (CREATE_NO_WINDOW on Windows), and waits for it to end. A program name without a
// directory part is looked up on PATH. Safe to call from any thread.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          Output output,
                          std::chrono::milliseconds timeout = kDefaultProcessTimeout,
                          const LineHandler& forward_line = {});

}  // namespace platform
