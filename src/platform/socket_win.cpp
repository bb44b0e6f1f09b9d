// Windows side of the relays' socket facilities.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/socket.h"

namespace platform {

bool set_listener_address_option(std::intptr_t native_socket) {
    const BOOL one = TRUE;
    return setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&one), static_cast<int>(sizeof one)) == 0;
}

void interrupt_blocked_io(std::intptr_t native_socket) {
    // A blocking Winsock call waits on I/O that the socket's provider issued; cancelling all of
    // the handle's I/O, whichever thread issued it, makes the call return with an error.
    CancelIoEx(reinterpret_cast<HANDLE>(native_socket), nullptr);
}

int send_more_flag() { return 0; }

bool wait_readable(std::intptr_t native_socket, std::chrono::milliseconds timeout) {
    WSAPOLLFD entry{};
    entry.fd = static_cast<SOCKET>(native_socket);
    entry.events = POLLRDNORM;
    const auto ms = std::min<std::chrono::milliseconds::rep>(
        std::max<std::chrono::milliseconds::rep>(timeout.count(), 0), INT_MAX);
    const int ready = WSAPoll(&entry, 1, static_cast<INT>(ms));
    return ready != 0;  // an error too: the receive that follows reports it
}

bool set_receive_time_limit(std::intptr_t, std::chrono::milliseconds) { return false; }

std::size_t receive_some(std::intptr_t native_socket, char* data, std::size_t size, bool& timed_out,
                         std::error_code& error) {
    timed_out = false;
    error.clear();
    const int got = recv(static_cast<SOCKET>(native_socket), data,
                         static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    error = std::error_code(WSAGetLastError(), std::system_category());
    return 0;
}

}  // namespace platform
