// The remembered ports as data: per phone endpoint, the local port its relay last listened on and
// when it was last used; the text of the file that keeps them, read and written; two of them
// merged. Pure: no files here (port_memory.h keeps the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace session {

// How many endpoints are remembered at most; beyond it the ones unused longest are forgotten.
constexpr std::size_t kRememberedEndpoints = 4096;

// A text longer than this is not a ports file (4096 entries take a few hundred KiB).
constexpr std::size_t kPortFileMaxBytes = 8u << 20;

struct RememberedPort {
    int port = 0;
    std::int64_t used = 0;  // when its relay was last opened or held: ms since 1970 (UTC)

    bool operator==(const RememberedPort& other) const {
        return port == other.port && used == other.used;
    }
};

// Endpoint ("host:port", as the service gives it) -> its remembered port.
using PortTable = std::map<std::string, RememberedPort>;

// Reads the text of a ports file:
//   {"version": 1, "ports": {"<endpoint>": {"port": <1-65535>, "used": <ms, 0 or more>}, ...}}
// with a UTF-8 byte-order mark or not, any JSON white space (CRLF line ends too), members in any
// order and members it does not know left aside. None when the text is not that: not JSON, too
// long (kPortFileMaxBytes), holding a NUL, nested more than 32 deep, another version, an empty endpoint, a port
// or a stamp that is not a whole number in its range. A file of more than kRememberedEndpoints entries gives the ones
// used last (as bound_port_table).
std::optional<PortTable> read_port_table(std::string_view text);

// The text of a ports file holding `table` (one entry a line, endpoints in order), which
// read_port_table() reads back as `table`.
std::string port_table_text(const PortTable& table);

// Keeps the `limit` entries used last (of two used at the same moment, the one whose endpoint
// sorts first) and forgets the others.
void bound_port_table(PortTable& table, std::size_t limit = kRememberedEndpoints);

// What the file holds after `changes` are written over `on_disk` (which another program may
// have written meanwhile): every entry of both, the one used last where both have an endpoint
// (`changes` where they tie); then each port kept only by the endpoint that used it last (a port
// belongs to the phone whose relay listened there last); then bounded.
PortTable merged_port_tables(PortTable on_disk, const PortTable& changes,
                             std::size_t limit = kRememberedEndpoints);

}  // namespace session
