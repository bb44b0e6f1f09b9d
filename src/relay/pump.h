// The connection pump: one relayed connection is the accepted client connection, the connection
// to the phone's endpoint and two pumps between them, one per direction, each a blocking loop in
// a detached worker of its own.
#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <string>
#include <system_error>

#include "platform/process.h"

namespace relay {

// At most this many bytes per receive; each piece is sent in full before the next receive.
constexpr std::size_t kTransferUnit = 4096;

// The context that the sockets of every relayed connection (and the port probes) belong to. It is
// never run (the pumps only block) and never destroyed, so that detached workers may hold sockets
// until the process ends.
asio::io_context& pump_context();

// Dials remote_host:remote_port over IPv4 and relays `client` to it. On success both sockets get
// TCP_NODELAY and two pumps start in detached workers; on failure the diagnostic line
// "Error handling client: <error text>" is written and the client connection is closed. Returns
// once the pumps have started or the dial has failed. Never throws.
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

// The loop of one direction: receive at most kTransferUnit bytes from `source`, send them all to
// `destination`, again, until end of stream or an error. The kernel is told that more data
// follows (platform::send_more_flag()) only on a piece sent while more is already waiting to be
// read on `source`, so that it can fill whole segments without holding the last piece back.
// Source and Destination have the shape of asio's stream sockets (receive, available, send with
// error codes); tests pass a recording destination to see each piece. `piece` is the one buffer
// of this direction.
using Piece = std::array<char, kTransferUnit>;

template <typename Source, typename Destination>
PumpEnd copy_stream(Source& source, Destination& destination, Piece& piece,
                    std::error_code& error) {
    // Bytes known to be queued on `source` behind the pieces received so far: counted by the
    // last look at the receive queue, less what has been received since. Only this pump reads
    // `source`, so they stay there until it takes them; the queue is looked at again only when
    // they are used up and a whole unit came in (a shorter piece emptied the queue).
    std::size_t waiting = 0;
    for (;;) {
        std::size_t got = source.receive(asio::buffer(piece), 0, error);
        if (error == asio::error::eof || (!error && got == 0)) {
            error.clear();
            return PumpEnd::EndOfStream;
        }
        if (error) return PumpEnd::Error;
        waiting = waiting > got ? waiting - got : 0;
        if (waiting == 0 && got == kTransferUnit) {
            std::error_code ignored;
            waiting = source.available(ignored);
        }
        int flags = waiting > 0 ? platform::send_more_flag() : 0;
        std::size_t sent = 0;
        while (sent < got) {
            sent += destination.send(asio::buffer(piece.data() + sent, got - sent), flags, error);
            if (error) return PumpEnd::Error;
        }
    }
}

// One direction of one relayed connection, over blocking sockets: copy_stream from `source` to
// `destination` through `piece`. Writes nothing itself; the relayed connection decides what its
// ending shows.
PumpEnd forward_data(asio::ip::tcp::socket& source, asio::ip::tcp::socket& destination,
                     Piece& piece, std::error_code& error);

}  // namespace relay
