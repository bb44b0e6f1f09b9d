// A child process that runs beside its parent: started, read with a time-out, written to, ended
// by its own id and waited for. The program itself runs its children through run_process()
// (process.h); this is for the tests and tools that keep a child running (an emulated service, an
// emulated phone, an adb server) and for the few other facilities they need that differ between
// Windows and Linux. Implemented in process_posix.cpp and process_win.cpp, like process.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A process id: the pid on Linux, the process id on Windows.
using ProcessId = std::int64_t;

struct ChildOptions {
    enum class Stdout {
        Pipe,     // read with read_line() / read_available()
        Discard,  // thrown away
        Inherit,  // this process's own standard output
        File,     // appended to `output_file`
    };
    enum class Stderr {
        Discard,     // thrown away
        LikeStdout,  // wherever standard output goes
        Inherit,     // this process's own standard error
    };
    Stdout stdout_to = Stdout::Pipe;
    Stderr stderr_to = Stderr::Discard;
    std::string output_file;  // with Stdout::File
    // True: standard input is a pipe written with write_stdin(); else the child reads end-of-file.
    bool stdin_pipe = false;
    // Changes to this process's environment for the child: a value sets the variable, none
    // removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
};

class ChildProcess {
public:
    ChildProcess() = default;
    // Ends the child (by its own handle) if it still runs, and waits for it.
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with `args` as they are (no command interpreter; a name without a
    // directory part is looked up on PATH). False when it cannot be started.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const ChildOptions& options = ChildOptions());

    bool started() const;
    ProcessId id() const { return id_; }

    // The next line of standard output (without its "\n" and a "\r" before it); none when the
    // time-out passes first or the output has ended (then a last line without a line break is
    // returned first).
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // What standard output holds now, without waiting (what read_line() has buffered included).
    std::string read_available();
    // True once standard output has reached its end (every writer closed it).
    bool output_ended() const { return output_ended_; }

    bool write_stdin(const std::string& bytes);
    void close_stdin();

    // Ends the child at once (SIGKILL; TerminateProcess). Nothing when it has ended already.
    void kill();
    // Lets the child go on by itself: this object forgets it without ending it (it can still be
    // ended by its id with kill_process()).
    void detach();
    // Its exit code (128 + signal number when a signal ended it on Linux) once it has ended;
    // none when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    bool fill(std::chrono::milliseconds timeout);  // reads more output; false: nothing came
    void release();

    ProcessId id_ = -1;
    std::intptr_t process_ = -1;  // Windows: the process handle
    std::intptr_t stdin_ = -1;    // our end of the input pipe
    std::intptr_t stdout_ = -1;   // our end of the output pipe
    std::optional<int> exit_code_;
    bool output_ended_ = false;
    std::string buffer_;
};

// This process's own id.
ProcessId current_process_id();

// Whether a process with this id runs now (a child that has ended but was not waited for yet
// counts as running on Linux).
bool process_exists(ProcessId id);
// Ends the process with this id at once; for processes that a test's own child started and
// reported. False when there is none or it cannot be ended.
bool kill_process(ProcessId id);

// Appends `bytes` to the file (made when missing) in one write that no other process's append
// can split or overwrite: several stand-ins that record into one file at once each keep their
// line. False when the file cannot be opened or written.
bool append_to_file(const std::string& path, const std::string& bytes);

// This process's environment (UTF-8 on both sides; the C runtime's getenv() sees the change).
void set_environment_variable(const std::string& name, const std::string& value);
void unset_environment_variable(const std::string& name);
std::optional<std::string> environment_variable(const std::string& name);

// Standard output writes bytes as they are (Windows: no "\n" to "\r\n"; Linux: nothing to do).
void binary_standard_output();

// True when this Windows program runs under Wine (which fakes some Windows behaviour: see the
// tests that ask).
bool running_under_wine();

// Descriptors open in this process now ("0", "1", ...). Linux only; empty on Windows, where
// handles are not numbered that way.
std::vector<std::string> open_descriptors();

// Raises this process's soft limit on open descriptors to at least `wanted`; false when the
// hard limit is below it. Windows: nothing to raise (no such limit on sockets), true.
bool raise_open_file_limit_to(std::int64_t wanted);

// Uses up this process's descriptors for a while, to see what runs out of them: keeps all but
// `keep_free` of them open, with the soft limit lowered to `limit`, until release() or the
// object's end restore both. Linux only: Windows has no per-process limit on sockets, so
// supported() is false there and start() does nothing.
class DescriptorShortage {
public:
    static bool supported();
    DescriptorShortage() = default;
    ~DescriptorShortage() { release(); }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

    bool start(int limit, int keep_free);
    void release();

private:
    std::vector<int> held_;
    std::int64_t saved_limit_ = -1;
};

}  // namespace platform
