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

}  // namespace platform
