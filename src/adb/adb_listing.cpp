// Reading "adb devices".
//
// adb prints a header line, one line per device ("<serial>\t<state>") and a blank line, each
// ended by a line break. The listing is cut at every "\n"; the first piece (the header) and the
// last two (the blank line and the empty rest after the final line break) are never looked at,
// so a listing of fewer than four pieces has no device lines. A device line counts when it
// contains "device", does not contain "offline", and contains "." (a dotted address: network
// devices only, no USB devices or emulators). Its serial is the text before the first tab,
// without the carriage returns that a CRLF listing leaves at the end; a line whose serial is then
// empty (it starts with a tab) gives none.
//
// A listing with a byte outside ASCII is not a listing adb writes; it yields no serials (its
// lines are still handed to `each_line`, so they show in the diagnostics).

#include "adb/adb.h"

namespace adb {
namespace {

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c > 0x7f) return false;
    return true;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> parse_device_listing(
    std::string_view listing, const std::function<void(std::string_view)>& each_line) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto end = listing.find('\n', start);
        if (end == std::string_view::npos) {
            pieces.push_back(listing.substr(start));
            break;
        }
        pieces.push_back(listing.substr(start, end - start));
        start = end + 1;
    }

    std::vector<std::string> serials;
    if (pieces.size() < 4) return serials;
    const bool readable = is_ascii(listing);
    for (std::size_t i = 1; i + 2 < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        if (each_line) each_line(piece);
        if (!readable) continue;
        if (!contains(piece, "device") || contains(piece, "offline") || !contains(piece, "."))
            continue;
        std::string_view serial = piece.substr(0, piece.find('\t'));
        while (!serial.empty() && serial.back() == '\r') serial.remove_suffix(1);
        // An empty serial is no device; "adb disconnect" with one would detach every device.
        if (!serial.empty()) serials.emplace_back(serial);
    }
    return serials;
}

}  // namespace adb
