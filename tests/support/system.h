// What the tests ask of the system beyond what the program itself needs of it (platform/): this
// process's id, other processes by their id, whole appends, the environment, Wine, descriptors.
// The only test code that calls the system directly, one file per system as platform's are:
// system_posix.cpp and system_win.cpp. Linked into the tests and their programs only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace testsupport {

// This process's own id.
platform::ProcessId current_process_id();

// Whether a process with this id runs now (a child that has ended but was not waited for yet
// counts as running on Linux).
bool process_exists(platform::ProcessId id);
// Ends the process with this id at once; for processes that a test's own child started and
// reported. False when there is none or it cannot be ended.
bool kill_process(platform::ProcessId id);

// Sends the process with this id the signal that asks a console program to stop (SIGTERM,
// SIGINT) or to refresh (SIGHUP). Linux only: false on Windows.
enum class ConsoleSignal { Terminate, Interrupt, Hangup };
bool send_console_signal(platform::ProcessId id, ConsoleSignal signal);

// Stops the process with this id where it stands (SIGSTOP) and lets it go on again (SIGCONT),
// as a computer's sleep does to a program. Linux only: false on Windows.
bool pause_process(platform::ProcessId id);
bool resume_process(platform::ProcessId id);

// Confines this process to the CPUs listed (their numbers from 0). Linux only: false on Windows
// and when the system says no.
bool confine_to_cpus(const std::vector<int>& cpus);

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

// Figures of another process by its id, for the benchmarks. Linux only (read from /proc): 0, and
// "?" for the limit, on Windows.
// CPU seconds (user and system) of the process and of the children it has waited for.
double process_cpu_seconds(platform::ProcessId id);
// Resident bytes of the process.
double process_resident_bytes(platform::ProcessId id);
// Proportional set size of the process and its direct children (a server that forks one child
// per connection is counted whole).
double process_tree_proportional_bytes(platform::ProcessId id);
// Threads the process runs now.
std::size_t process_thread_count(platform::ProcessId id);
// Descriptors the process holds open, and its soft limit on them as the system writes it.
std::size_t process_descriptor_count(platform::ProcessId id);
std::string process_descriptor_limit(platform::ProcessId id);
// Children of the process running now (not yet waited for).
std::size_t process_child_count(platform::ProcessId id);

// A write to a socket whose peer has gone fails with an error instead of ending this process
// (Linux: SIGPIPE ignored; Windows: nothing to do).
void ignore_broken_pipe();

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

}  // namespace testsupport
