// Linux side of the platform layer.
//
// Child processes are started with posix_spawnp: no shell, standard input on /dev/null,
// standard output on /dev/null or on a pipe, standard error on /dev/null or on that same pipe.
// Every descriptor this file opens is close-on-exec, so children that other threads start at the
// same moment inherit none of them; the spawn's file actions put the pipe's write end on the
// child's descriptor 1 (and 2), and those copies alone cross the exec.
//
// Waiting ends when the child itself ends, not when the pipe reaches end-of-file: a grandchild
// that keeps the pipe open (a daemon the tool starts, or one left over after a kill) cannot hold
// the caller past the child's end or past the time-out. The child's end is watched through a
// pidfd where the kernel has one, else by checking every few milliseconds.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/child_process.h"
#include "platform/output_sink.h"
#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often the child's state is checked when no pidfd can signal its end.
constexpr int kCheckIntervalMs = 5;
constexpr std::chrono::hours kLongestBound{24 * 366};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

using Sink = OutputSink;

// Reads what the pipe holds now. Returns false at end-of-file or on an error (the pipe is
// then of no further use).
bool read_available(int fd, Sink& sink) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.add(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by definition
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

int status_to_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Blocks until `pid` is reaped. Returns its wait status, or -1 when it cannot be had (a
// program that ignores SIGCHLD has its children reaped by the kernel).
int wait_blocking(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, 0);
        if (w == pid) return status;
        if (w < 0 && errno == EINTR) continue;
        return -1;
    }
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ready = false;
    bool attr_ready = false;

    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

// The child starts with no blocked signals and with the usual handling of the signals a caller
// may have set to be ignored (ignoring survives exec). 0 or the error number.
int reset_child_signals(posix_spawnattr_t& attr) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    int rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
}

// The program name and its arguments as posix_spawn takes them; the pointers stay valid while
// `program` and `args` do.
std::vector<char*> spawn_argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          Output output, std::chrono::milliseconds timeout,
                          const LineHandler& forward_line) {
    ProcessResult result;
    // A bound beyond a year is no bound at all; clamping it keeps the clock arithmetic in range.
    const auto deadline =
        Clock::now() + std::min(timeout, std::chrono::milliseconds(kLongestBound));

    Fd read_end, write_end;
    if (output != Output::Discard) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return result;
        read_end.reset(ends[0]);
        write_end.reset(ends[1]);
        // Only the reading end is non-blocking; the child's end stays as children expect it.
        const int flags = ::fcntl(read_end.get(), F_GETFL);
        if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) return result;
    }

    SpawnSetup setup;
    if (posix_spawn_file_actions_init(&setup.actions) != 0) return result;
    setup.actions_ready = true;
    if (posix_spawnattr_init(&setup.attr) != 0) return result;
    setup.attr_ready = true;

    // Standard output first: in a program started with a standard descriptor closed, the pipe
    // may have been given 0 or 2, which the opens below then replace.
    int rc = output == Output::Discard
                 ? posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0)
                 : posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = output == Output::ForwardAll
                 ? posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2)
                 : posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);

    if (rc == 0) rc = reset_child_signals(setup.attr);
    if (rc != 0) return result;

    std::vector<char*> argv = spawn_argv(program, args);

    pid_t pid = -1;
    rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    write_end.reset();  // the child holds its own copy; ours would keep the pipe from ending
    if (rc != 0) return result;
    result.started = true;

    Fd pidfd(open_pidfd(pid));
    Sink sink(output, forward_line);
    int status = -1;
    bool reaped = false;

    for (;;) {
        int s = 0;
        const pid_t w = ::waitpid(pid, &s, WNOHANG);
        if (w == pid) {
            status = s;
            reaped = true;
        } else if (w < 0 && errno != EINTR) {
            reaped = true;  // not ours to wait for (SIGCHLD ignored): it has ended
        }
        if (reaped) {
            // Everything the child wrote is in the pipe by now.
            if (read_end.valid()) read_available(read_end.get(), sink);
            break;
        }

        int wait_ms = remaining_ms(deadline);
        if (wait_ms == 0) {
            ::kill(pid, SIGKILL);
            status = wait_blocking(pid);
            if (read_end.valid()) read_available(read_end.get(), sink);
            result.timed_out = true;
            break;
        }
        if (!pidfd.valid() && wait_ms > kCheckIntervalMs) wait_ms = kCheckIntervalMs;

        pollfd fds[2];
        nfds_t count = 0;
        int pipe_index = -1;
        if (read_end.valid()) {
            pipe_index = static_cast<int>(count);
            fds[count++] = pollfd{read_end.get(), POLLIN, 0};
        }
        if (pidfd.valid()) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
        const int ready = ::poll(fds, count, wait_ms);
        if (ready > 0 && pipe_index >= 0 && fds[pipe_index].revents != 0) {
            if (!read_available(read_end.get(), sink)) read_end.reset();
        }
    }

    sink.finish();
    if (status != -1) result.exit_code = status_to_code(status);
    result.output = sink.take();
    return result;
}

// --- Child processes that run beside their parent ----------------------------------------

namespace {

int fd_of(std::intptr_t v) { return static_cast<int>(v); }

void close_fd(std::intptr_t& fd) {
    if (fd >= 0) ::close(fd_of(fd));
    fd = -1;
}

// This process's environment with `changes` applied, as "NAME=value" entries.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& change : changes) changed = changed || change.first == name;
        if (!changed) entries.emplace_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) entries.push_back(name + "=" + *value);
    return entries;
}

}  // namespace

void ChildProcess::release() {
    if (started() && !exit_code_) {
        kill();
        wait(std::chrono::hours(1));
    }
    close_fd(stdin_);
    close_fd(stdout_);
    id_ = -1;
}

bool ChildProcess::started() const { return id_ > 0; }

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const ChildOptions& options) {
    release();
    exit_code_.reset();
    output_ended_ = false;
    buffer_.clear();

    Fd in_read, in_write, out_read, out_write, file;
    int ends[2];
    if (options.stdin_pipe) {
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        in_read.reset(ends[0]);
        in_write.reset(ends[1]);
    }
    if (options.stdout_to == ChildOptions::Stdout::Pipe) {
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        out_read.reset(ends[0]);
        out_write.reset(ends[1]);
    } else if (options.stdout_to == ChildOptions::Stdout::File) {
        file.reset(
            ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (!file.valid()) return false;
    }

    SpawnSetup setup;
    if (posix_spawn_file_actions_init(&setup.actions) != 0) return false;
    setup.actions_ready = true;
    if (posix_spawnattr_init(&setup.attr) != 0) return false;
    setup.attr_ready = true;
    posix_spawn_file_actions_t* actions = &setup.actions;

    int rc = 0;
    switch (options.stdout_to) {
        case ChildOptions::Stdout::Pipe:
            rc = posix_spawn_file_actions_adddup2(actions, out_write.get(), 1);
            break;
        case ChildOptions::Stdout::File:
            rc = posix_spawn_file_actions_adddup2(actions, file.get(), 1);
            break;
        case ChildOptions::Stdout::Discard:
            rc = posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
            break;
        case ChildOptions::Stdout::Inherit:
            break;
    }
    if (rc == 0) {
        rc = in_read.valid()
                 ? posix_spawn_file_actions_adddup2(actions, in_read.get(), 0)
                 : posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0 && options.stderr_to == ChildOptions::Stderr::Discard)
        rc = posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0 && options.stderr_to == ChildOptions::Stderr::LikeStdout)
        rc = posix_spawn_file_actions_adddup2(actions, 1, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that others opened without close-on-exec (sockets, say) stay here too: a
    // daemon the child leaves behind must not keep them open.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions, 3);
#endif

    if (rc == 0) rc = reset_child_signals(setup.attr);
    if (rc != 0) return false;

    std::vector<char*> argv = spawn_argv(program, args);
    std::vector<std::string> env = child_environment(options.environment);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawnp(&pid, program.c_str(), actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return false;
    id_ = pid;
    if (out_read.valid()) {
        const int flags = ::fcntl(out_read.get(), F_GETFL);
        if (flags >= 0) ::fcntl(out_read.get(), F_SETFL, flags | O_NONBLOCK);
        stdout_ = out_read.release();
    }
    if (in_write.valid()) stdin_ = in_write.release();
    return true;
}

bool ChildProcess::fill(std::chrono::milliseconds timeout) {
    if (stdout_ < 0 || output_ended_) return false;
    pollfd p{fd_of(stdout_), POLLIN, 0};
    const auto limit = std::min<long long>(timeout.count(), INT_MAX);
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(limit, 0)));
    if (ready <= 0) return false;
    char chunk[4096];
    bool got = false;
    for (;;) {
        const ssize_t n = ::read(fd_of(stdout_), chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            got = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) output_ended_ = true;
        return got || output_ended_;
    }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (output_ended_ || stdout_ < 0) {
            if (buffer_.empty()) return std::nullopt;
            return std::exchange(buffer_, std::string());
        }
        const int left = remaining_ms(deadline);
        if (!fill(std::chrono::milliseconds(left)) && left == 0) return std::nullopt;
    }
}

std::string ChildProcess::read_available() {
    while (fill(std::chrono::milliseconds(0))) {
    }
    return std::exchange(buffer_, std::string());
}

bool ChildProcess::write_stdin(const std::string& bytes) {
    std::size_t done = 0;
    while (stdin_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(fd_of(stdin_), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return stdin_ >= 0;
}

void ChildProcess::close_stdin() { close_fd(stdin_); }

void ChildProcess::detach() {
    exit_code_ = -1;  // nothing left to end or wait for
    release();
    exit_code_.reset();
}

ProcessId current_process_id() { return ::getpid(); }

void ChildProcess::kill() {
    if (started() && !exit_code_) ::kill(static_cast<pid_t>(id_), SIGKILL);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (exit_code_ || !started()) return exit_code_;
    const auto deadline =
        Clock::now() + std::min(timeout, std::chrono::milliseconds(kLongestBound));
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        int status = 0;
        const pid_t w = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
        if (w == static_cast<pid_t>(id_)) {
            exit_code_ = status_to_code(status);
            return exit_code_;
        }
        if (w < 0 && errno != EINTR) {
            exit_code_ = -1;  // not ours to wait for: it has ended
            return exit_code_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
}

bool process_exists(ProcessId id) {
    return id > 0 && (::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM);
}

bool kill_process(ProcessId id) { return id > 0 && ::kill(static_cast<pid_t>(id), SIGKILL) == 0; }

bool append_to_file(const std::string& path, const std::string& bytes) {
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!file.valid()) return false;
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());  // O_APPEND: one piece
    return n == static_cast<ssize_t>(bytes.size());
}

void set_environment_variable(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_environment_variable(const std::string& name) { ::unsetenv(name.c_str()); }

std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void binary_standard_output() {}

bool running_under_wine() { return false; }

std::vector<std::string> open_descriptors() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return names;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a) < std::stoi(b);
    });
    return names;
}

bool raise_open_file_limit_to(std::int64_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t want = static_cast<rlim_t>(wanted);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
    limit.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool DescriptorShortage::supported() { return true; }

bool DescriptorShortage::start(int limit, int keep_free) {
    release();
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return false;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(limit);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return false;
    saved_limit_ = static_cast<std::int64_t>(saved.rlim_cur);
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0 ||
                 (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held_.push_back(fd);
    for (int i = 0; i < keep_free && !held_.empty(); ++i) {
        ::close(held_.back());
        held_.pop_back();
    }
    return !held_.empty();
}

void DescriptorShortage::release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (saved_limit_ >= 0) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = static_cast<rlim_t>(saved_limit_);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        saved_limit_ = -1;
    }
}

}  // namespace platform
