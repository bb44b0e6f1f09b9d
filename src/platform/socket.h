// Socket facilities of the relays that differ between Windows and Linux, on the native handles
// as Asio reports them. Implemented twice: socket_posix.cpp and socket_win.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace platform {

// The listener's address option: SO_EXCLUSIVEADDRUSE on Windows, SO_REUSEADDR on Linux.
bool set_listener_address_option(std::intptr_t native_socket);
// Wakes any thread blocked in a receive or send on the socket, which has just been shut down.
// Linux: the shutdown itself does that, nothing more to do. Windows: a shutdown does not wake a
// blocked receive, so the socket's pending I/O is cancelled (CancelIoEx); the socket stays open,
// to be closed once by its owner.
void interrupt_blocked_io(std::intptr_t native_socket);
// The send flag that tells the kernel more data follows at once (MSG_MORE on Linux, 0 elsewhere).
int send_more_flag();
// Waits until the socket has bytes to read, has reached end of stream, has failed or has been
// shut down, or until `timeout` has passed; true unless the time ran out. Linux: a shutdown by
// another thread wakes the wait at once. Windows: it may not, and the wait then ends with the
// time-out (keep it short).
bool wait_readable(std::intptr_t native_socket, std::chrono::milliseconds timeout);
// Limits how long a receive on the socket waits for its first byte (zero: no limit), so that a
// receive can tell "nothing for that long" without a separate wait. Linux: SO_RCVTIMEO, true.
// Windows: false, nothing done (a receive that gives up there leaves the socket unusable); the
// caller waits with wait_readable instead.
bool set_receive_time_limit(std::intptr_t native_socket, std::chrono::milliseconds limit);
// One receive of at most `size` bytes into `data`: the bytes received, or 0 with no error at end
// of stream, or 0 with `timed_out` set when the time limit passed without a byte.
std::size_t receive_some(std::intptr_t native_socket, char* data, std::size_t size, bool& timed_out,
                         std::error_code& error);

// How a connection to a phone notices a link that answers nothing: keepalive probes after `idle`
// without traffic, every `interval`, and a bound on how long sent data (or a probe) may stay
// unanswered before the system drops the connection (`user_timeout`, Linux TCP_USER_TIMEOUT,
// Windows TCP_MAXRT). `probes` unanswered probes also drop it where the system has no such bound.
// A dial sends its first SYN and at most `connect_retries` more, at the system's growing pauses
// (Linux TCP_SYNCNT: 1 s, 2 s, 4 s, ...; Windows keeps its own), and the user time-out bounds it
// too (Linux).
struct LinkWatch {
    std::chrono::milliseconds idle;
    std::chrono::milliseconds interval;
    int probes;
    std::chrono::milliseconds user_timeout;
    int connect_retries;
};
// Sets the link watch on a TCP socket, before its dial or once connected; false when the system
// refused any part of it (what it took stays set).
bool set_link_watch(std::intptr_t native_socket, const LinkWatch& watch);

// A pipe inside the kernel through which a socket's bytes move to another socket without being
// copied through this process (Linux: splice(2) from the source into the pipe, then from the pipe
// into the destination). Between a fill and its drain the bytes are the pipe's; a drain always
// empties what the fill moved, so the pipe is empty whenever a fill starts. Windows has none:
// supported() is false there and open() fails.
//
// Used on one thread at a time. The thread that opens a pipe no longer takes SIGPIPE (a splice
// into a socket whose peer has gone raises it, where a send is told not to): it gets EPIPE only.
class KernelPipe {
public:
    static bool supported();

    KernelPipe() = default;
    ~KernelPipe() { close(); }
    KernelPipe(const KernelPipe&) = delete;
    KernelPipe& operator=(const KernelPipe&) = delete;

    // Makes the pipe, at least `capacity` bytes where the system grants it; false (with `error`)
    // when it cannot be had, for instance with no descriptor left.
    bool open(std::size_t capacity, std::error_code& error);
    void close();
    bool is_open() const { return read_end_ >= 0; }
    // What one fill may move at most: the pipe's capacity.
    std::size_t capacity() const { return capacity_; }

    // Moves at most capacity() bytes that `socket` has received into the pipe, waiting for them
    // as a receive on the socket does (its receive time limit included): the bytes moved, 0 with
    // no error at end of stream, 0 with `timed_out` set when the time limit passed without a byte.
    std::size_t fill(std::intptr_t socket, bool& timed_out, std::error_code& error);
    // Moves `bytes` out of the pipe into `socket` (`more`: more data follows at once, as
    // send_more_flag()); the bytes moved, all of them unless `error` is set.
    std::size_t drain(std::intptr_t socket, std::size_t bytes, bool more, std::error_code& error);
    // Reads at most `size` bytes of what the pipe holds into `data`, for a destination that
    // refused the pipe (see is_refusal); 0 when it holds nothing.
    std::size_t read(char* data, std::size_t size);

    // True when `error`, from fill or drain, says the socket takes no part in splicing (rather
    // than that the connection failed): the bytes are to be moved the usual way.
    static bool is_refusal(const std::error_code& error);

private:
    std::intptr_t read_end_ = -1;
    std::intptr_t write_end_ = -1;
    std::size_t capacity_ = 0;
};

}  // namespace platform
