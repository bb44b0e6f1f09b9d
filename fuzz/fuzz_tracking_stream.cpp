// adb's device tracking stream, read as the tracker reads it: messages taken one after another
// from the front of what has arrived. Whatever the bytes, the stream read in pieces (their sizes
// taken from the input) gives the same messages as the stream read whole; a whole message takes
// its bytes from the front and is the same message without the bytes behind it; a listing's
// devices are those of a reference written from the documented rules (a line with a tab after a
// serial that is not empty; the state less one final CR).
#include <string>
#include <vector>

#include "adb/tracking_stream.h"
#include "contract.h"

namespace {

using adb::TrackedDevice;
using adb::TrackingMessage;
using Kind = TrackingMessage::Kind;

std::vector<TrackedDevice> reference_devices(const std::string& listing) {
    std::vector<TrackedDevice> devices;
    std::vector<std::string> lines(1);
    for (const char c : listing) {
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    for (const std::string& line : lines) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos || tab == 0) continue;
        std::string state = line.substr(tab + 1);
        if (!state.empty() && state[state.size() - 1] == '\r') state.erase(state.size() - 1);
        devices.push_back({line.substr(0, tab), state});
    }
    return devices;
}

struct Read {
    std::vector<TrackingMessage> messages;
    bool stopped = false;  // a refusal or a malformed message ended the connection
};

// Feeds `stream` in pieces of the sizes in `pieces` (cycled; a size of 0 counts as 1), taking
// every whole message after each piece, until the stream is used or the connection would end.
Read read_stream(const std::string& stream, const std::vector<std::size_t>& pieces) {
    Read read;
    std::string unread;
    bool answered = false;
    std::size_t at = 0, piece = 0;
    while (at < stream.size() && !read.stopped) {
        const std::size_t size = pieces.empty()
                                     ? stream.size()
                                     : std::max<std::size_t>(1, pieces[piece++ % pieces.size()]);
        unread += stream.substr(at, size);
        at += size;
        for (;;) {
            TrackingMessage message = adb::read_tracking_message(unread, answered);
            CONTRACT(message.length <= unread.size(), "a message longer than the input");
            if (message.kind == Kind::Incomplete) {
                CONTRACT(message.length == 0, "an incomplete message takes bytes");
                break;
            }
            if (message.kind == Kind::Malformed) {
                read.stopped = true;
                read.messages.push_back(message);
                break;
            }
            CONTRACT(message.length >= 4, "a whole message shorter than its prefix");
            const TrackingMessage alone =
                adb::read_tracking_message(unread.substr(0, message.length), answered);
            CONTRACT(alone.kind == message.kind && alone.length == message.length &&
                         alone.devices == message.devices && alone.reason == message.reason,
                     "a message depends on the bytes behind it");
            if (message.kind == Kind::Listing) {
                CONTRACT(answered, "a listing before the answer");
                const std::string text = unread.substr(4, message.length - 4);
                CONTRACT(message.devices == reference_devices(text),
                         "the devices are not those of the listing's lines");
                for (const TrackedDevice& device : message.devices) {
                    CONTRACT(!device.serial.empty(), "an empty serial");
                    CONTRACT(device.serial.find_first_of("\t\n") == std::string::npos,
                             "a serial holds a tab or a line break");
                    CONTRACT(device.state.find('\n') == std::string::npos,
                             "a state holds a line break");
                }
            } else {
                CONTRACT(!answered, "a second answer");
            }
            if (message.kind == Kind::Accepted) answered = true;
            if (message.kind == Kind::Refused) read.stopped = true;
            unread.erase(0, message.length);
            read.messages.push_back(std::move(message));
            if (read.stopped) break;
        }
    }
    return read;
}

bool same(const Read& a, const Read& b) {
    if (a.stopped != b.stopped || a.messages.size() != b.messages.size()) return false;
    for (std::size_t i = 0; i < a.messages.size(); ++i) {
        const TrackingMessage& x = a.messages[i];
        const TrackingMessage& y = b.messages[i];
        if (x.kind != y.kind || x.devices != y.devices || x.reason != y.reason) return false;
        if (x.kind != Kind::Malformed && x.length != y.length) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first bytes up to the first 0xff choose the piece sizes; the rest is the stream.
    std::vector<std::size_t> pieces;
    std::size_t at = 0;
    while (at < size && data[at] != 0xff && pieces.size() < 16) pieces.push_back(data[at++] % 32);
    if (at < size && data[at] == 0xff) ++at;
    const std::string stream(fuzzing::bytes_of(data + at, size - at));
    const Read whole = read_stream(stream, {});
    const Read in_pieces = read_stream(stream, pieces);
    CONTRACT(same(whole, in_pieces), "read in pieces, the stream gives other messages");
    return 0;
}
