// The connection pump: one relayed connection is the accepted client connection, the connection
// to the phone's endpoint and two pumps between them, one per direction, each a blocking loop on
// a thread of its own: the connection's worker dials the phone and then pumps one direction
// itself, and starts one more thread for the other.
#pragma once

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

#include "platform/memory.h"
#include "platform/socket.h"
#include "relay/connection_group.h"

namespace relay {

// A direction receives at most kSmallPiece bytes at a time while it carries little, and up to
// kLargePiece once a receive fills the piece with more than another piece behind it: bulk data
// then costs one receive and one send per 64 KiB rather than per 4 KiB. Each piece is sent in full before the next receive.
constexpr std::size_t kSmallPiece = 4096;
constexpr std::size_t kLargePiece = 64 * 1024;

// A direction that holds a large piece and has received nothing for this long gives it back.
constexpr std::chrono::milliseconds kQuietPause{200};

// The context that the sockets of every relayed connection (and the port probes) belong to. It is
// never run (the pumps only block) and never destroyed, so that detached workers may hold sockets
// until the process ends.
asio::io_context& pump_context();

// What one dial tells its relay: called once per accepted connection, on its worker, right after
// the dial; no error when the phone was reached.
using DialReport = std::function<void(const std::error_code& error)>;

// Starts the worker of one accepted connection and returns at once. The worker dials
// remote_host:remote_port over IPv4 and relays `client` to it: on success both sockets get
// TCP_NODELAY, one more detached thread pumps from the phone to the client and the worker itself
// pumps from the client to the phone; on failure the client connection is closed. Each dial's
// outcome goes to `report`; without one, a failed dial writes the diagnostic line
// "Error handling client: <error text>". A connection that reached its phone joins `group` (when
// given), whose end_all ends it; one that finds the group ended ends at once. When no worker can
// be had, the client connection is closed at once. Never throws.
void start_relayed_connection(asio::ip::tcp::socket client, const std::string& remote_host,
                              int remote_port, DialReport report = {},
                              std::shared_ptr<ConnectionGroup> group = nullptr);

// The relayed connections whose sockets are still open: a connection counts until both of its
// pumps have stopped and its sockets are closed.
std::size_t relayed_connections();

// How one direction stopped.
enum class PumpEnd {
    EndOfStream,  // the source's peer closed its sending side (a receive of zero bytes)
    Error,        // a receive or a send failed; `error` says why
};

// The small piece of one direction; it lives in the relayed connection, left uninitialised, so
// that its pages become resident only once bytes have gone that way.
using Piece = std::array<char, kSmallPiece>;

// The large piece of one direction while bulk data flows: taken straight from the system and
// given back to it (the allocator would keep freed memory resident for reuse). It lives on the
// pump's own stack, so a connection that never carried bulk data holds not even its pointer.
class LargePiece {
public:
    LargePiece() = default;
    ~LargePiece() { release(); }
    LargePiece(const LargePiece&) = delete;
    LargePiece& operator=(const LargePiece&) = delete;

    char* data() const { return data_; }
    // Takes the pages; without them (the system has none to give) the direction stays small.
    void take() {
        if (!data_) data_ = static_cast<char*>(platform::allocate_pages(kLargePiece));
    }
    void release() {
        platform::release_pages(data_, kLargePiece);
        data_ = nullptr;
    }

private:
    char* data_ = nullptr;
};

// The kernel pipe of one direction while bulk data flows through it (Linux): one fill and one
// drain move up to this much. The pipe holds only references to the pages the socket received,
// for as long as a drain takes; its size is asked for, and an unprivileged user past the system's
// pipe allowance (fs.pipe-user-pages-soft) gets the usual 64 KiB instead.
constexpr std::size_t kPipeCapacity = 1024 * 1024;

// The link watch of every connection to a phone: keepalive probes after 10 s without traffic,
// every 5 s, and the connection dropped once sent data or probes have gone unanswered for 20 s.
// A link that answers nothing is then noticed within about 30 s whether the connection was busy
// or idle, and adb, which sees its connection to the relay end, dials again. The probes also keep
// NAT mappings open on idle links. A dial to a silent link gives up after its SYNs at 0, 1 and 3 s
// (at 7 s), and adb's next connection dials again at once: a link that comes back is found within
// a few seconds, not at the end of a back-off that has grown to tens of seconds.
constexpr platform::LinkWatch kLinkWatch{std::chrono::seconds(10), std::chrono::seconds(5), 3,
                                         std::chrono::seconds(20), 2};

// What the connections started from now on use. The built-in values are the constants above;
// tests pass others.
struct PumpSettings {
    bool zero_copy = true;  // bulk data through a kernel pipe where the system has one
    platform::LinkWatch link = kLinkWatch;
};
void set_pump_settings(const PumpSettings& settings);
PumpSettings pump_settings();

// What the pumps of this process have moved so far, and the kernel pipes they hold now.
struct PumpTotals {
    std::uint64_t spliced = 0;  // bytes moved through kernel pipes
    std::uint64_t copied = 0;   // bytes received into pieces and sent from them
    std::uint64_t pipes = 0;    // kernel pipes open now (two descriptors each)
};
PumpTotals pump_totals();

namespace detail {
inline std::atomic<std::uint64_t> spliced_bytes{0};
inline std::atomic<std::uint64_t> copied_bytes{0};
inline std::atomic<std::uint64_t> open_pipes{0};

// A kernel pipe that is counted in open_pipes while it is open.
class CountedPipe : public platform::KernelPipe {
public:
    CountedPipe() = default;
    ~CountedPipe() { close(); }
    bool open() {
        std::error_code error;
        if (!KernelPipe::open(kPipeCapacity, error)) return false;
        ++open_pipes;
        return true;
    }
    void close() {
        if (!is_open()) return;
        KernelPipe::close();
        --open_pipes;
    }
};
}  // namespace detail

// The loop of one direction: receive at most one piece from `source`, send it all to
// `destination`, again, until end of stream or an error.
//
// The direction goes over to bulk when a receive filled the small piece and more is already
// waiting on `source`, and comes back from bulk when, with nothing known to be waiting, `source`
// stays silent for `quiet`. A direction that carries small messages therefore blocks in its
// receive as it always did, on the path with the least delay; one in bulk waits with a time
// limit (Windows: waits for the next bytes with a time-out first, when the queue is empty).
//
// In bulk, with `zero_copy` and where the system has kernel pipes (Linux), the bytes go from
// `source` into a kernel pipe and from it into `destination` without passing through this
// process; the pipe is made when the direction goes over to bulk and closed when it comes back,
// so an idle connection holds none. Without a pipe (Windows; a socket that refuses it; no
// descriptor left for one) the direction receives into a large piece instead, and a direction
// whose socket refused the pipe keeps to large pieces.
//
// The kernel is told that more data follows (platform::send_more_flag(), or its kernel pipe
// equivalent) only on a piece sent while more is already waiting to be read on `source`, so that
// it can fill whole segments without holding the last piece back.
//
// Source and Destination have the shape of asio's stream sockets (receive, available, send with
// error codes; the source is a socket, its native_handle received from directly in bulk); tests
// pass a recording destination to see each piece, and only a destination that is a TCP socket
// takes part in a kernel pipe. `piece` is the small piece of this direction.
template <typename Source, typename Destination>
PumpEnd copy_stream(Source& source, Destination& destination, Piece& piece, std::error_code& error,
                    std::chrono::milliseconds quiet = kQuietPause, bool zero_copy = false) {
    constexpr bool kSockets = std::is_same_v<Destination, asio::ip::tcp::socket>;
    const auto handle = static_cast<std::intptr_t>(source.native_handle());
    LargePiece large;
    detail::CountedPipe pipe;
    bool splice = kSockets && zero_copy && platform::KernelPipe::supported();
    // In bulk, receives on `source` give up after `quiet` without a byte where the system allows
    // it (`limited`); elsewhere a drained queue is waited on first.
    bool limited = false;
    auto in_bulk = [&] { return large.data() != nullptr || pipe.is_open(); };
    auto give_back = [&] {
        large.release();
        pipe.close();
        if (limited) platform::set_receive_time_limit(handle, std::chrono::milliseconds(0));
        limited = false;
    };
    // For the next receive; the one that led here is sent from the small piece.
    auto go_bulk = [&] {
        if (!splice || !pipe.open()) large.take();
        if (in_bulk()) limited = platform::set_receive_time_limit(handle, quiet);
    };
    auto send_all = [&](const char* at, std::size_t size, int flags) {
        for (std::size_t sent = 0; sent < size;) {
            sent += destination.send(asio::buffer(at + sent, size - sent), flags, error);
            if (error) return false;
        }
        detail::copied_bytes += size;
        return true;
    };
    // Bytes known to be queued on `source` behind the pieces received so far: counted by the
    // last look at the receive queue, less what has been received since. Only this pump reads
    // `source`, so they stay there until it takes them; the queue is looked at again only when
    // they are used up and a whole piece came in (a shorter piece emptied the queue).
    std::size_t waiting = 0;
    auto count_waiting = [&](std::size_t got, std::size_t room) {
        waiting = waiting > got ? waiting - got : 0;
        if (waiting == 0 && got == room) {
            std::error_code ignored;
            waiting = source.available(ignored);
        }
    };
    for (;;) {
        if (in_bulk() && !limited && waiting == 0 && !platform::wait_readable(handle, quiet))
            give_back();
        if constexpr (kSockets) {
            if (pipe.is_open()) {
                bool timed_out = false;
                const std::size_t got = pipe.fill(handle, timed_out, error);
                if (timed_out) {
                    give_back();
                    continue;
                }
                if (error && platform::KernelPipe::is_refusal(error)) {
                    // Nothing has moved: this direction keeps to large pieces from now on.
                    error.clear();
                    splice = false;
                    pipe.close();
                    large.take();
                    if (!large.data()) give_back();
                    continue;
                }
                if (!error && got == 0) return PumpEnd::EndOfStream;
                if (error) return PumpEnd::Error;
                // A fill takes what is queued up to the pipe's size, which it seldom reaches: the
                // queue is looked at after each one (one call per fill of up to a megabyte), so
                // that a drain with more behind it says so and goes out in whole segments.
                std::error_code ignored;
                waiting = source.available(ignored);
                const auto to = static_cast<std::intptr_t>(destination.native_handle());
                const std::size_t moved = pipe.drain(to, got, waiting > 0, error);
                detail::spliced_bytes += moved;
                if (!error) continue;
                if (!platform::KernelPipe::is_refusal(error)) return PumpEnd::Error;
                // The destination takes no pipe: what this fill moved is sent the usual way.
                error.clear();
                splice = false;
                for (std::size_t left = got - moved; left > 0;) {
                    const std::size_t n = pipe.read(piece.data(), std::min(left, piece.size()));
                    if (n == 0) {
                        error = std::make_error_code(std::errc::io_error);
                        return PumpEnd::Error;
                    }
                    if (!send_all(piece.data(), n, 0)) return PumpEnd::Error;
                    left -= n;
                }
                pipe.close();
                large.take();
                if (!large.data()) give_back();
                continue;
            }
        }
        char* const at = large.data() ? large.data() : piece.data();
        const std::size_t room = large.data() ? kLargePiece : piece.size();
        std::size_t got = 0;
        if (large.data()) {
            bool timed_out = false;
            got = platform::receive_some(handle, at, room, timed_out, error);
            if (timed_out) {
                give_back();
                continue;
            }
        } else {
            got = source.receive(asio::buffer(at, room), 0, error);
        }
        if (error == asio::error::eof || (!error && got == 0)) {
            error.clear();
            return PumpEnd::EndOfStream;
        }
        if (error) return PumpEnd::Error;
        count_waiting(got, room);
        // Bulk is a full piece with more than another piece behind it. A message a little over
        // one piece is not: adb's own writes are 4 KiB of data and a 24-byte header, and an
        // interactive stream of them would otherwise take and give back a pipe per write.
        if (waiting > kSmallPiece && !in_bulk()) go_bulk();
        if (!send_all(at, got, waiting > 0 ? platform::send_more_flag() : 0)) return PumpEnd::Error;
    }
}

// One direction of one relayed connection, over blocking sockets: copy_stream from `source` to
// `destination` through `piece`, quiet after kQuietPause, through a kernel pipe in bulk when
// `zero_copy`. Writes nothing itself; the relayed connection decides what its ending shows.
PumpEnd forward_data(asio::ip::tcp::socket& source, asio::ip::tcp::socket& destination,
                     Piece& piece, std::error_code& error, bool zero_copy);

}  // namespace relay
