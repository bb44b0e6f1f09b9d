// The connection pump: one relayed connection is the accepted client connection, the connection
// to the phone's endpoint and two pumps between them, one per direction, each a blocking loop on
// a thread of its own: the connection's worker dials the phone and then pumps one direction
// itself, and starts one more thread for the other.
#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/memory.h"
#include "platform/socket.h"

namespace relay {

// A direction receives at most kSmallPiece bytes at a time while it carries little, and up to
// kLargePiece while its receives keep filling the piece: bulk data then costs one receive and
// one send per 64 KiB rather than per 4 KiB. Each piece is sent in full before the next receive.
constexpr std::size_t kSmallPiece = 4096;
constexpr std::size_t kLargePiece = 64 * 1024;

// A direction that holds a large piece and has received nothing for this long gives it back.
constexpr std::chrono::milliseconds kQuietPause{200};

// The context that the sockets of every relayed connection (and the port probes) belong to. It is
// never run (the pumps only block) and never destroyed, so that detached workers may hold sockets
// until the process ends.
asio::io_context& pump_context();

// Starts the worker of one accepted connection and returns at once. The worker dials
// remote_host:remote_port over IPv4 and relays `client` to it: on success both sockets get
// TCP_NODELAY, one more detached thread pumps from the phone to the client and the worker itself
// pumps from the client to the phone; on failure the diagnostic line
// "Error handling client: <error text>" is written and the client connection is closed. When no
// worker can be had, the client connection is closed at once. Never throws.
void start_relayed_connection(asio::ip::tcp::socket client, const std::string& remote_host,
                              int remote_port);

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

// The loop of one direction: receive at most one piece from `source`, send it all to
// `destination`, again, until end of stream or an error.
//
// The direction moves to a large piece when a receive filled the small one and more is already
// waiting on `source`, and gives the large piece back when, with nothing known to be waiting,
// `source` stays silent for `quiet`. A direction that carries small messages therefore blocks in
// its receive as it always did; one that holds the large piece receives with a time limit
// (Windows: waits for the next bytes with a time-out first, when the queue is empty).
//
// The kernel is told that more data follows (platform::send_more_flag()) only on a piece sent
// while more is already waiting to be read on `source`, so that it can fill whole segments
// without holding the last piece back.
//
// Source and Destination have the shape of asio's stream sockets (receive, available, send with
// error codes; the source is a socket, its native_handle received from directly while the large
// piece is held); tests pass a recording destination to see each piece. `piece` is the small piece
// of this direction.
template <typename Source, typename Destination>
PumpEnd copy_stream(Source& source, Destination& destination, Piece& piece, std::error_code& error,
                    std::chrono::milliseconds quiet = kQuietPause) {
    const auto handle = static_cast<std::intptr_t>(source.native_handle());
    LargePiece large;
    // While the large piece is held, receives on `source` give up after `quiet` without a byte
    // where the system allows it (`limited`); elsewhere a drained queue is waited on first.
    bool limited = false;
    auto give_back = [&] {
        large.release();
        if (limited) platform::set_receive_time_limit(handle, std::chrono::milliseconds(0));
        limited = false;
    };
    // Bytes known to be queued on `source` behind the pieces received so far: counted by the
    // last look at the receive queue, less what has been received since. Only this pump reads
    // `source`, so they stay there until it takes them; the queue is looked at again only when
    // they are used up and a whole piece came in (a shorter piece emptied the queue).
    std::size_t waiting = 0;
    for (;;) {
        if (large.data() && !limited && waiting == 0 && !platform::wait_readable(handle, quiet))
            give_back();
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
        waiting = waiting > got ? waiting - got : 0;
        if (waiting == 0 && got == room) {
            std::error_code ignored;
            waiting = source.available(ignored);
        }
        if (waiting > 0 && !large.data()) {  // for the next receive; this one is sent from `at`
            large.take();
            if (large.data()) limited = platform::set_receive_time_limit(handle, quiet);
        }
        int flags = waiting > 0 ? platform::send_more_flag() : 0;
        std::size_t sent = 0;
        while (sent < got) {
            sent += destination.send(asio::buffer(at + sent, got - sent), flags, error);
            if (error) return PumpEnd::Error;
        }
    }
}

// One direction of one relayed connection, over blocking sockets: copy_stream from `source` to
// `destination` through `piece`, quiet after kQuietPause. Writes nothing itself; the relayed
// connection decides what its ending shows.
PumpEnd forward_data(asio::ip::tcp::socket& source, asio::ip::tcp::socket& destination,
                     Piece& piece, std::error_code& error);

}  // namespace relay
