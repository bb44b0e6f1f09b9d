/*
 * Turns the raw bytes of a tracking connection into messages, holding no state between calls. The
 * caller keeps the unread bytes, passes them in again when more arrive, and drops `length` bytes
 * after a whole message. Its `answered` flag picks the grammar: first OKAY or FAIL, then
 * length-prefixed listings, whose text goes on to the line parser.
 */
#include "adb/tracking_stream.h"

namespace adb {
namespace {

constexpr std::size_t kPrefix = 4;  // the length prefix's hexadecimal digits

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length that `prefix` (four characters) gives; -1 when one is not a hexadecimal digit.
long read_length(std::string_view prefix) {
    long length = 0;
    for (const char c : prefix) {
        const int digit = hex_value(c);
        if (digit < 0) return -1;
        // Four digits give at most 0xffff (65535), so `long` cannot overflow; "001f" gives 1 * 16
        // + 15 = 31.
        length = length * 16 + digit;
    }
    return length;
}

// A length-prefixed block at the start of `unread`: Incomplete, Malformed, or `kind` with the
// block's text in `text` and `length` set.
TrackingMessage read_block(std::string_view unread, TrackingMessage::Kind kind,
                           std::string_view& text) {
    TrackingMessage message;
    if (unread.size() < kPrefix) return message;
    const long length = read_length(unread.substr(0, kPrefix));
    if (length < 0) {
        message.kind = TrackingMessage::Kind::Malformed;
        return message;
    }
    // The size check above keeps this subtraction from wrapping below zero, and the negative
    // length is gone before the cast.
    if (unread.size() - kPrefix < std::size_t(length)) return message;
    text = unread.substr(kPrefix, std::size_t(length));
    message.kind = kind;
    message.length = kPrefix + std::size_t(length);
    return message;
}

}  // namespace

std::string tracking_request() {
    static const std::string request = "host:track-devices";
    static const char digits[] = "0123456789abcdef";
    std::string prefix;
    // Highest digit first: 18 characters are 0x0012, so shifts 12, 8, 4 and 0 give "0", "0", "1",
    // "2".
    for (int shift = 12; shift >= 0; shift -= 4) prefix += digits[(request.size() >> shift) & 0xf];
    return prefix + request;
}

TrackingMessage read_tracking_message(std::string_view unread, bool answered) {
    std::string_view text;
    if (answered) {
        TrackingMessage message = read_block(unread, TrackingMessage::Kind::Listing, text);
        if (message.kind == TrackingMessage::Kind::Listing)
            message.devices = parse_tracked_devices(text);
        return message;
    }
    TrackingMessage message;
    if (unread.size() < kPrefix) return message;
    const std::string_view word = unread.substr(0, kPrefix);
    if (word == "OKAY") {
        message.kind = TrackingMessage::Kind::Accepted;
        message.length = kPrefix;
        return message;
    }
    if (word != "FAIL") {
        message.kind = TrackingMessage::Kind::Malformed;
        return message;
    }
    // An Incomplete or Malformed block keeps length 0, so a partly received refusal is read again
    // from its "FAIL".
    message = read_block(unread.substr(kPrefix), TrackingMessage::Kind::Refused, text);
    if (message.kind == TrackingMessage::Kind::Refused) {
        // The block's length leaves out the word: "FAIL0003abc" gives 7, then 11.
        message.length += kPrefix;
        message.reason = std::string(text);
    }
    return message;
}

std::vector<TrackedDevice> parse_tracked_devices(std::string_view listing) {
    std::vector<TrackedDevice> devices;
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        // Without the npos case, `end + 1` would wrap to 0 and an unterminated last line would
        // loop forever.
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0) continue;
        std::string_view state = line.substr(tab + 1);
        if (!state.empty() && state.back() == '\r') state.remove_suffix(1);
        devices.push_back({std::string(line.substr(0, tab)), std::string(state)});
    }
    return devices;
}

}  // namespace adb
