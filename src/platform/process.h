// The one way this program starts a child process, and the few other facilities that differ
// between Windows and Linux. Everything here is implemented twice: process_posix.cpp and
// process_win.cpp. No file outside src/platform calls a POSIX-only or Windows-only function.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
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

// The command line that forcibly ends every process with the given image name:
// {"taskkill", "/IM", name, "/F"} on Windows, {"pkill", "-KILL", "-x", name} on Linux.
std::vector<std::string> kill_by_name_command(const std::string& image_name);

// File name of the adb executable: "adb.exe" on Windows, "adb" on Linux.
std::string adb_image_name();

// The adb tool, relative to the working directory: "ADB\adb.exe" on Windows; "ADB/adb" on
// Linux, or plain "adb" (found on PATH) when that file is missing.
std::string adb_tool_path();

// The most resident memory (bytes) this process has held at any moment so far: the peak
// resident set of its own address space on Linux (VmHWM), the peak working set on Windows; 0 when
// it cannot be read.
std::uint64_t peak_resident_memory_bytes();

// Keeps the C library's allocator to a small, fixed number of memory pools (glibc: M_ARENA_MAX)
// instead of one per thread up to eight per CPU. Every relayed connection runs short-lived threads;
// with a pool per thread, memory freed in one pool is not reused by threads of another, and
// resident memory creeps up under connection churn. Call at program start, before any thread.
// Windows: nothing to do (the process heap is shared by all threads).
void limit_allocator_arenas();

// Figures of this process, for the benchmark and soak programs; 0 when the system does not say.
// Resident memory in bytes (Windows: the working set); open descriptors (Windows: handles of any
// kind); running threads.
std::size_t resident_memory_bytes();
std::size_t open_descriptor_count();
std::size_t thread_count();


// Memory taken straight from the system, in whole pages, for a large buffer that is given back
// as soon as it is no longer needed (the allocator would keep freed memory resident for reuse).
// Pages are zero and not resident until first written. nullptr when the system has none.
void* allocate_pages(std::size_t bytes);
void release_pages(void* pages, std::size_t bytes);

}  // namespace platform
