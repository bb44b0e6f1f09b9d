// Linux side of the relays' socket facilities.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/socket.h"

namespace platform {

// Set this before the bind. It lets a restarted listener take its port again while old connections
// still sit in TIME_WAIT.
bool set_listener_address_option(std::intptr_t native_socket) {
    const int one = 1;
    return ::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &one,
                        sizeof one) == 0;
}

void interrupt_blocked_io(std::intptr_t) {}  // shutdown() already woke every waiter

int send_more_flag() { return MSG_MORE; }

bool wait_readable(std::intptr_t native_socket, std::chrono::milliseconds timeout) {
    pollfd entry{static_cast<int>(native_socket), POLLIN, 0};
    // poll() takes an int, so a longer time-out is capped at INT_MAX; cut down unchecked it could
    // turn negative, which poll() reads as no limit.
    const int ms =
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX));
    for (;;) {
        const int ready = ::poll(&entry, 1, ms < 0 ? 0 : ms);
        // poll() reports hang-ups and errors unasked, so end of stream and a failed socket count
        // as readable too; only 0, the time running out, gives false.
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return true;  // the receive that follows reports the failure
    }
}

bool set_receive_time_limit(std::intptr_t native_socket, std::chrono::milliseconds limit) {
    timeval time{};
    time.tv_sec = static_cast<time_t>(limit.count() / 1000);
    // The microseconds must stay below a million, hence the split: 1500 ms becomes 1 s and 500000
    // us.
    time.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
    return ::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_RCVTIMEO, &time,
                        sizeof time) == 0;
}

std::size_t receive_some(std::intptr_t native_socket, char* data, std::size_t size, bool& timed_out,
                         std::error_code& error) {
    timed_out = false;
    error.clear();
    for (;;) {
        const ssize_t got = ::recv(static_cast<int>(native_socket), data, size, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        // An expired SO_RCVTIMEO shows up as EAGAIN. It goes to `timed_out` and leaves `error`
        // clear, so the caller can tell it from end of stream.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            timed_out = true;
        } else {
            error = std::error_code(errno, std::system_category());
        }
        return 0;
    }
}

namespace {

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Whole seconds for the keepalive options, at least one.
int whole_seconds(std::chrono::milliseconds time) {
    // Rounds up: 1500 ms gives 2 s, and 0 ms is raised to 1 because the kernel refuses a zero
    // here.
    const auto seconds = (time.count() + 999) / 1000;
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(seconds, 1, INT_MAX));
}

bool set_int(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

bool set_link_watch(std::intptr_t native_socket, const LinkWatch& watch) {
    const int fd = fd_of(native_socket);
    bool all = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    // The call stands before `&& all` so that an earlier refusal does not skip the options after
    // it.
    all = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, whole_seconds(watch.idle)) && all;
    all = set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, whole_seconds(watch.interval)) && all;
    all = set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, std::max(watch.probes, 1)) && all;
    // The kernel accepts 1 to 127 only, so a watch with 0 retries still gets one.
    all = set_int(fd, IPPROTO_TCP, TCP_SYNCNT, std::clamp(watch.connect_retries, 1, 127)) && all;
    // With a user time-out set, it also decides when unanswered keepalive probes end the
    // connection (the probe count then no longer does).
    const auto limit = std::clamp<std::chrono::milliseconds::rep>(watch.user_timeout.count(), 0,
                                                                  INT_MAX);
    // Zero, also the result of a negative time, leaves the system's own limit in force.
    const unsigned int user_timeout = static_cast<unsigned int>(limit);
    all = ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) ==
              0 &&
          all;
    return all;
}

bool KernelPipe::supported() { return true; }

bool KernelPipe::open(std::size_t capacity, std::error_code& error) {
    // Opening again drops the earlier pipe with whatever it held; if pipe2() then fails, the
    // object stays closed with capacity 0.
    close();
    error.clear();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = last_error();
        return false;
    }
    read_end_ = ends[0];
    write_end_ = ends[1];
    int size = ::fcntl(ends[1], F_GETPIPE_SZ);
    if (size >= 0 && static_cast<std::size_t>(size) < capacity && capacity <= INT_MAX) {
        // Beyond what an unprivileged user may have, the pipe keeps its size.
        const int grown = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
        // The kernel rounds the request up and returns the real size: with 4 KiB pages, 100000
        // becomes 131072.
        if (grown > 0) size = grown;
    }
    capacity_ = size > 0 ? static_cast<std::size_t>(size) : 4096;
    // A splice into a socket whose peer has gone raises SIGPIPE; this thread takes it blocked,
    // and the splice still fails with EPIPE. Blocked once per thread: a pending SIGPIPE of a
    // blocked thread stays with it and ends with it.
    thread_local bool sigpipe_blocked = false;
    if (!sigpipe_blocked) {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // The flag is set only on success, so a later open() on this thread tries again.
        sigpipe_blocked = ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr) == 0;
    }
    return true;
}

void KernelPipe::close() {
    if (read_end_ >= 0) ::close(fd_of(read_end_));
    if (write_end_ >= 0) ::close(fd_of(write_end_));
    // Resetting to -1 makes a second close(), such as the destructor's, harmless; the old numbers
    // may by then belong to other descriptors.
    read_end_ = write_end_ = -1;
    capacity_ = 0;
}

std::size_t KernelPipe::fill(std::intptr_t socket, bool& timed_out, std::error_code& error) {
    timed_out = false;
    error.clear();
    for (;;) {
        // Returns with what has arrived, often less than the capacity. The pipe must be empty
        // here, since a full one would make the splice wait for room.
        const ssize_t moved = ::splice(fd_of(socket), nullptr, fd_of(write_end_), nullptr,
                                       capacity_, SPLICE_F_MOVE);
        if (moved >= 0) return static_cast<std::size_t>(moved);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            timed_out = true;
        } else {
            error = last_error();
        }
        return 0;
    }
}

std::size_t KernelPipe::drain(std::intptr_t socket, std::size_t bytes, bool more,
                              std::error_code& error) {
    error.clear();
    const unsigned int flags = SPLICE_F_MOVE | (more ? SPLICE_F_MORE : 0u);
    std::size_t moved = 0;
    // One splice may take only part: of 65536 bytes, 40000 may go first and 25536 next. `bytes`
    // must not exceed what the pipe holds, because its write end is open here and the splice would
    // wait for more.
    while (moved < bytes) {
        const ssize_t n =
            ::splice(fd_of(read_end_), nullptr, fd_of(socket), nullptr, bytes - moved, flags);
        if (n > 0) {
            moved += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A splice that moves nothing counts as an error, as repeating it could loop forever.
            error = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
            break;
        }
    }
    // After an error the remaining `bytes - moved` are still in the pipe, where read() can fetch
    // them.
    return moved;
}

std::size_t KernelPipe::read(char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_of(read_end_), data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        // Failures other than an interruption also come back as 0, without an error code.
        if (errno != EINTR) return 0;
    }
}

bool KernelPipe::is_refusal(const std::error_code& error) {
    // Codes compare only within their category; the io_error that drain() makes is a generic one
    // and so never a refusal.
    if (error.category() != std::system_category()) return false;
    const int code = error.value();
    return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

}  // namespace platform
