// Reading adb's device tracking ("host:track-devices"), the connection on which the adb server
// tells each change of its device list. Pure: bytes in, messages out, no I/O.
//
// The client sends the request as four hexadecimal digits giving its length, then its text. The
// server answers "OKAY" (it tracks) or "FAIL" followed by a reason in the same length-prefixed
// form. After "OKAY" it sends, at once and then on every change, a listing of its devices: four
// hexadecimal digits of length, then that many bytes of "<serial>\t<state>\n" lines (no header,
// no closing blank line; an empty listing has length 0000).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace adb {

// One device of a tracking listing: its serial and its state ("device", "offline",
// "unauthorized", "connecting", ...), as the adb server writes them.
struct TrackedDevice {
    std::string serial;
    std::string state;
};
inline bool operator==(const TrackedDevice& a, const TrackedDevice& b) {
    return a.serial == b.serial && a.state == b.state;
}
inline bool operator!=(const TrackedDevice& a, const TrackedDevice& b) { return !(a == b); }

// "0012host:track-devices", the request as it goes on the wire.
std::string tracking_request();

// What the bytes at the start of a tracking connection's unread input hold.
struct TrackingMessage {
    enum class Kind {
        Incomplete,  // not a whole message yet: more bytes are needed
        Accepted,    // "OKAY": the server tracks its devices; listings follow
        Refused,     // "FAIL" and its reason: the server does not
        Listing,     // one listing of the server's devices
        Malformed,   // not what an adb server sends: the connection is of no use
    };
    Kind kind = Kind::Incomplete;
    // How many bytes the message takes from the start of the input (0 unless it is whole).
    std::size_t length = 0;
    std::string reason;                  // Refused: the server's text
    std::vector<TrackedDevice> devices;  // Listing: in the server's order
};

// Reads the first message of `unread`. `answered`: the server's answer ("OKAY") has been read
// already, so listings follow; before it, only "OKAY" or "FAIL" can come. A length prefix must be
// four hexadecimal digits (either case). Bytes beyond the first message are left for the next
// call.
TrackingMessage read_tracking_message(std::string_view unread, bool answered);

// The devices of one listing, in order: one per line that holds a tab after a serial that is not
// empty; the serial is the text before the first tab, the state the rest of the line less a
// carriage return at its end. A last line without its line break counts too.
std::vector<TrackedDevice> parse_tracked_devices(std::string_view listing);

}  // namespace adb
