// Linux side of process.h: SpawnedProcess.
//
// A child is started with posix_spawnp: no shell; standard input on /dev/null or on a pipe;
// standard output on /dev/null, a pipe, a file or this process's own; standard error on
// /dev/null, with standard output or this process's own. Every descriptor this file opens is
// close-on-exec, and the spawn closes every descriptor from 3 up in the child, so only the three
// standard ones that the spawn's file actions put in place cross the exec.
//
// The child's end is watched through a pidfd where the kernel has one, else by checking every few
// milliseconds; so a wait ends when the child itself ends, whoever else holds its pipes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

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

int fd_of(std::intptr_t v) { return static_cast<int>(v); }

void close_fd(std::intptr_t& fd) {
    if (fd >= 0) ::close(fd_of(fd));
    fd = -1;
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

// A wait of at most `timeout` as poll() takes it.
int poll_ms(std::chrono::milliseconds timeout) {
    const auto ms = std::min<long long>(timeout.count(), INT_MAX);
    return static_cast<int>(std::max<long long>(ms, 0));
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

// The file actions that put the child's standard streams in place. Standard output first: in a
// program started with a standard descriptor closed, a pipe may have been given 0 or 2, which
// the actions after it then replace. 0 or the error number.
int add_stream_actions(posix_spawn_file_actions_t& actions, const SpawnOptions& options,
                       int child_in, int child_out) {
    using Stdout = SpawnOptions::Stdout;
    using Stderr = SpawnOptions::Stderr;
    int rc = 0;
    switch (options.stdout_to) {
        case Stdout::Pipe:
        case Stdout::File:
            rc = posix_spawn_file_actions_adddup2(&actions, child_out, 1);
            break;
        case Stdout::Discard:
            rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            break;
        case Stdout::Inherit:
            break;
    }
    if (rc == 0) {
        rc = child_in >= 0 ? posix_spawn_file_actions_adddup2(&actions, child_in, 0)
                           : posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0 && options.stderr_to == Stderr::Discard)
        rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0 && options.stderr_to == Stderr::LikeStdout)
        rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (rc == 0 && options.stderr_to == Stderr::File)
        rc = posix_spawn_file_actions_addopen(&actions, 2, options.error_file.c_str(),
                                              O_WRONLY | O_CREAT | O_APPEND, 0644);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that others opened without close-on-exec (Asio's sockets, say) stay here too: a
    // daemon the child leaves behind must not keep them open.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    return rc;
}

}  // namespace

void SpawnedProcess::close_all() {
    close_fd(stdin_);
    close_fd(stdout_);
    close_fd(process_);
}

bool SpawnedProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& options) {
    if (started()) return false;
    Fd in_read, in_write, out_read, out_write;
    int ends[2];
    if (options.stdin_pipe) {
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        in_read.reset(ends[0]);
        in_write.reset(ends[1]);
    }
    if (options.stdout_to == SpawnOptions::Stdout::Pipe) {
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        out_read.reset(ends[0]);
        out_write.reset(ends[1]);
        // Only the reading end is non-blocking; the child's end stays as children expect it.
        const int flags = ::fcntl(out_read.get(), F_GETFL);
        if (flags < 0 || ::fcntl(out_read.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
    } else if (options.stdout_to == SpawnOptions::Stdout::File) {
        out_write.reset(
            ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (!out_write.valid()) return false;
    }

    SpawnSetup setup;
    if (posix_spawn_file_actions_init(&setup.actions) != 0) return false;
    setup.actions_ready = true;
    if (posix_spawnattr_init(&setup.attr) != 0) return false;
    setup.attr_ready = true;
    int rc = add_stream_actions(setup.actions, options, in_read.get(), out_write.get());
    if (rc == 0) rc = reset_child_signals(setup.attr);
    if (rc != 0) return false;

    std::vector<char*> argv = spawn_argv(program, args);
    std::vector<std::string> env;
    std::vector<char*> envp;
    if (!options.environment.empty()) {
        env = child_environment(options.environment);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                        envp.empty() ? environ : envp.data());
    if (rc != 0) return false;
    // The child holds its own copies of its ends; ours would keep the pipes from ending.
    id_ = pid;
    process_ = open_pidfd(pid);
    stdout_ = out_read.release();
    stdin_ = in_write.release();
    return true;
}

bool SpawnedProcess::read_output(std::string& into) {
    if (stdout_ < 0) return false;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd_of(stdout_), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        close_fd(stdout_);  // the end of the output, or a pipe of no further use
        return false;
    }
}

void SpawnedProcess::wait_for_output(std::chrono::milliseconds timeout) {
    if (stdout_ < 0) return;
    pollfd entry{fd_of(stdout_), POLLIN, 0};
    ::poll(&entry, 1, poll_ms(timeout));
}

void SpawnedProcess::wait_for_output_or_exit(std::chrono::milliseconds timeout) {
    int wait_ms = poll_ms(timeout);
    if (process_ < 0 && wait_ms > kCheckIntervalMs) wait_ms = kCheckIntervalMs;
    pollfd entries[2];
    nfds_t count = 0;
    if (stdout_ >= 0) entries[count++] = pollfd{fd_of(stdout_), POLLIN, 0};
    if (process_ >= 0) entries[count++] = pollfd{fd_of(process_), POLLIN, 0};
    ::poll(entries, count, wait_ms);
}

bool SpawnedProcess::write_input(const std::string& bytes) {
    std::size_t done = 0;
    while (stdin_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(fd_of(stdin_), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return stdin_ >= 0;
}

void SpawnedProcess::close_input() { close_fd(stdin_); }

void SpawnedProcess::kill() {
    // Once reaped, the id may already be another process's.
    if (started() && !exit_code_) ::kill(static_cast<pid_t>(id_), SIGKILL);
}

std::optional<int> SpawnedProcess::wait(std::chrono::milliseconds timeout) {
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
            exit_code_ = -1;  // not ours to wait for (SIGCHLD ignored): it has ended
            return exit_code_;
        }
        const int left = remaining_ms(deadline);
        if (left == 0) return std::nullopt;
        if (process_ >= 0) {
            pollfd entry{fd_of(process_), POLLIN, 0};
            ::poll(&entry, 1, left);
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
                pause, std::chrono::milliseconds(left)));
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
        }
    }
}

}  // namespace platform
