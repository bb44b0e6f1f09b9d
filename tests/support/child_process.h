// A child process that runs beside its parent: started, read line by line with a time-out,
// written to, ended and waited for. The program itself runs its children to their end through
// platform::run_process(); this is for the tests and tools that keep a child running (an emulated
// service, an emulated phone, an adb server). Built on platform::SpawnedProcess, the one way any
// program of this project starts a child, so it is the same on every system.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace testsupport {

using ChildOptions = platform::SpawnOptions;

class ChildProcess {
public:
    ChildProcess() = default;
    // Ends the child if it still runs, and waits for it.
    ~ChildProcess() { release(); }
    ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with `args` as they are (no command interpreter; a name without a
    // directory part is looked up on PATH), in place of any child this object held before.
    // False when it cannot be started.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const ChildOptions& options = ChildOptions());

    bool started() const { return process_.started(); }
    platform::ProcessId id() const { return process_.id(); }

    // The next line of standard output (without its "\n" and a "\r" before it); none when the
    // time-out passes first or the output has ended (then a last line without a line break is
    // returned first).
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // What standard output holds now, without waiting (what read_line() has buffered included).
    std::string read_available();
    // True once standard output has reached its end (every writer closed it).
    bool output_ended() const { return output_ended_; }

    bool write_stdin(const std::string& bytes) { return process_.write_input(bytes); }
    void close_stdin() { process_.close_input(); }

    // Ends the child at once (SIGKILL; TerminateProcess). Nothing when it has ended already.
    void kill() { process_.kill(); }
    // Lets the child go on by itself: this object forgets it without ending it (it can still be
    // ended by its id with kill_process()).
    void detach();
    // Its exit code (128 + signal number when a signal ended it on Linux) once it has ended;
    // none when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) { return process_.wait(timeout); }

private:
    bool fill(std::chrono::milliseconds timeout);  // reads more output; false: nothing came
    void release();

    platform::SpawnedProcess process_;
    bool output_ended_ = false;
    std::string buffer_;
};

}  // namespace testsupport
