// Child processes: run_process(), which runs a child to its end, and SpawnedProcess, the one
// primitive that starts a child (run_process builds on it, and so does every other child any
// program of this project starts, the tests' included). SpawnedProcess is implemented twice,
// process_posix.cpp and process_win.cpp; run_process once, in process.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Runs one child process and waits for it: run_process with its default time-out in the program
// (adb::process_runner for adb, whose forwarded output becomes diagnostic lines); tests pass
// recorders, and guards that run only their own stand-ins.
using ProcessRunner = std::function<ProcessResult(
    const std::string& program, const std::vector<std::string>& args, Output output)>;

// A process id: the pid on Linux, the process id on Windows.
using ProcessId = std::int64_t;

// Where a spawned child's standard streams go.
struct SpawnOptions {
    enum class Stdout {
        Pipe,     // a pipe this program reads (SpawnedProcess::read_output)
        Discard,  // thrown away
        Inherit,  // this process's own standard output
        File,     // appended to `output_file`
    };
    enum class Stderr {
        Discard,     // thrown away
        LikeStdout,  // wherever standard output goes
        Inherit,     // this process's own standard error
        File,        // appended to `error_file`
    };
    Stdout stdout_to = Stdout::Pipe;
    Stderr stderr_to = Stderr::Discard;
    std::string output_file;  // with Stdout::File (UTF-8)
    std::string error_file;   // with Stderr::File (UTF-8)
    // True: standard input is a pipe written with write_input(); else the child reads end-of-file.
    bool stdin_pipe = false;
    // Changes to this process's environment for the child: a value sets the variable, none
    // removes it. Without changes the child gets this process's environment as it is.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
};

// A child process and this program's ends of its pipes. spawn() runs `program` with `args` as
// they are (no command interpreter sees them; a name without a directory part is looked up on
// PATH), without a console window (CREATE_NO_WINDOW on Windows), with no blocked signals and
// the usual handling of signals (Linux). The child inherits its three standard streams and
// nothing else: not this file's own pipe ends (close-on-exec, or left out of the list of
// inherited handles on Windows), nor any descriptor that other code of this process opened
// without close-on-exec (Linux: every descriptor from 3 up is closed in the child). So a
// daemon that the child leaves behind (adb's server) holds none of this process's sockets, and
// children that other threads start at the same moment share no pipe.
//
// Not safe to use from two threads at once. Destroying the object closes this program's ends of
// the pipes and forgets the child: it is neither ended nor waited for (kill() and wait() first).
class SpawnedProcess {
public:
    SpawnedProcess() = default;
    ~SpawnedProcess();
    SpawnedProcess(SpawnedProcess&& other) noexcept;
    SpawnedProcess& operator=(SpawnedProcess&& other) noexcept;
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // Starts the child (an object holds one child at a time: call it on a fresh object). False
    // when the program is missing or cannot be started.
    bool spawn(const std::string& program, const std::vector<std::string>& args,
               const SpawnOptions& options);
    bool started() const;
    ProcessId id() const { return id_; }

    // Standard output, with SpawnOptions::Stdout::Pipe. Open until the pipe has ended (every
    // writer closed it, the child's own end included, and read_output() has seen that).
    bool output_open() const;
    // Appends to `into` what the pipe holds now, without waiting. False once the pipe has ended
    // (its end is then closed) or when there is none.
    bool read_output(std::string& into);
    // Waits until the pipe has bytes or has ended, or until `timeout` has passed.
    void wait_for_output(std::chrono::milliseconds timeout);
    // Waits until the pipe has bytes or has ended, or the child has ended, or until `timeout`
    // has passed (a grandchild that keeps the pipe open does not keep this from returning once
    // the child is gone).
    void wait_for_output_or_exit(std::chrono::milliseconds timeout);

    // Standard input, with SpawnOptions::stdin_pipe: all of `bytes` written (false when the pipe
    // is closed or broken), and the pipe closed (the child then reads end-of-file).
    bool write_input(const std::string& bytes);
    void close_input();

    // Ends the child at once (SIGKILL; TerminateProcess). Nothing once it has been waited for.
    void kill();
    // Its exit code (128 + the signal's number when a signal ended it on Linux; -1 when it
    // cannot be had) once it has ended, waiting at most `timeout` for that (zero: only looks);
    // none while it still runs. Linux: the child is reaped then.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    void close_all();

    ProcessId id_ = -1;
    std::intptr_t process_ = -1;  // Windows: the process handle; Linux: a pidfd, when there is one
    std::intptr_t stdin_ = -1;    // our end of the input pipe
    std::intptr_t stdout_ = -1;   // our end of the output pipe
    std::optional<int> exit_code_;
};

}  // namespace platform
