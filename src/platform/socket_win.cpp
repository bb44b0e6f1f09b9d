// Windows side of the relays' socket facilities.

#include "platform/win32_common.h"

// After windows.h, which they build on.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <climits>

#include "platform/socket.h"

// The value Windows' ws2ipdef.h gives it; MinGW's headers lack it.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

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

bool set_link_watch(std::intptr_t native_socket, const LinkWatch& watch) {
    const SOCKET s = static_cast<SOCKET>(native_socket);
    auto ms = [](std::chrono::milliseconds time) {
        return static_cast<ULONG>(std::clamp<std::chrono::milliseconds::rep>(time.count(), 1,
                                                                             LONG_MAX));
    };
    // Keepalive with its own idle time and interval.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = ms(watch.idle);
    values.keepaliveinterval = ms(watch.interval);
    DWORD returned = 0;
    bool all = WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                        nullptr, nullptr) == 0;
    // The probe count (Windows 10 and later; the system's own ten elsewhere).
    const DWORD probes = static_cast<DWORD>(std::max(watch.probes, 1));
    all = setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes),
                     static_cast<int>(sizeof probes)) == 0 &&
          all;
    // TCP_MAXRT: how long, in whole seconds, retransmissions may go unanswered.
    const DWORD seconds = static_cast<DWORD>((ms(watch.user_timeout) + 999) / 1000);
    all = setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&seconds),
                     static_cast<int>(sizeof seconds)) == 0 &&
          all;
    return all;
}

bool KernelPipe::supported() { return false; }

bool KernelPipe::open(std::size_t, std::error_code& error) {
    error = std::make_error_code(std::errc::operation_not_supported);
    return false;
}

void KernelPipe::close() {}

std::size_t KernelPipe::fill(std::intptr_t, bool& timed_out, std::error_code& error) {
    timed_out = false;
    error = std::make_error_code(std::errc::operation_not_supported);
    return 0;
}

std::size_t KernelPipe::drain(std::intptr_t, std::size_t, bool, std::error_code& error) {
    error = std::make_error_code(std::errc::operation_not_supported);
    return 0;
}

std::size_t KernelPipe::read(char*, std::size_t) { return 0; }

bool KernelPipe::is_refusal(const std::error_code&) { return true; }

}  // namespace platform
