// Linux side of the relays' socket facilities.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/socket.h"

namespace platform {

bool set_listener_address_option(std::intptr_t native_socket) {
    const int one = 1;
    return ::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &one,
                        sizeof one) == 0;
}

void interrupt_blocked_io(std::intptr_t) {}  // shutdown() already woke every waiter

int send_more_flag() { return MSG_MORE; }

bool wait_readable(std::intptr_t native_socket, std::chrono::milliseconds timeout) {
    pollfd entry{static_cast<int>(native_socket), POLLIN, 0};
    const int ms =
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX));
    for (;;) {
        const int ready = ::poll(&entry, 1, ms < 0 ? 0 : ms);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return true;  // the receive that follows reports the failure
    }
}

bool set_receive_time_limit(std::intptr_t native_socket, std::chrono::milliseconds limit) {
    timeval time{};
    time.tv_sec = static_cast<time_t>(limit.count() / 1000);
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
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            timed_out = true;
        } else {
            error = std::error_code(errno, std::system_category());
        }
        return 0;
    }
}

}  // namespace platform
