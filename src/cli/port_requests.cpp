/*
 * Reads the values in order and stops at the first wrong one, so the caller gets either the whole
 * list or an error with no requests. Each value is split at its last "=", both halves are checked
 * for form, and two maps that mirror each other then catch a port or an endpoint already paired
 * differently. An exact repeat is accepted and kept once.
 */
#include "cli/port_requests.h"

#include <map>

#include "relay/relay.h"

namespace cli {
namespace {

// A decimal number from `low` to `high`, nothing else.
std::optional<int> number_in(const std::string& text, int low, int high) {
    // Five digits are enough for 65535 and keep `value` at 99999 at most, so the int cannot
    // overflow.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

bool is_host(const std::string& host) {
    if (host.empty()) return false;
    for (const char c : host) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below as if
        // they were control characters; the cast lets them through.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return true;
}

}  // namespace

PortRequests read_port_requests(const std::vector<std::string>& values) {
    PortRequests out;
    std::map<int, std::string> by_port;
    std::map<std::string, int> by_endpoint;
    // Drops the requests accepted so far, so that an error never comes with a partial list.
    auto fail = [&out](const std::string& value, const std::string& why) {
        out.requests.clear();
        out.error = "--port " + value + ": " + why;
        return out;
    };
    for (const std::string& value : values) {
        // The last "=" divides, so one inside the host stays there: "a=b:1=2000" gives the
        // endpoint "a=b:1" and the port "2000".
        const std::size_t equals = value.rfind('=');
        if (equals == std::string::npos) return fail(value, "expected ENDPOINT=PORT");
        const std::string endpoint = value.substr(0, equals);
        const std::size_t colon = endpoint.find(':');
        if (colon == std::string::npos || endpoint.find(':', colon + 1) != std::string::npos ||
            !is_host(endpoint.substr(0, colon)) ||
            !number_in(endpoint.substr(colon + 1), 1, 65535))
            return fail(value, "the endpoint " + endpoint + " is not host:port");
        const std::optional<int> port = number_in(value.substr(equals + 1), 0, 65535);
        if (!port || *port < 1024)
            return fail(value, "the port must be a number from 1024 to 65535");
        if (!relay::is_relay_port(*port))
            return fail(value, "ports 5555-5585 are adb's for emulators");
        const auto port_taken = by_port.find(*port);
        if (port_taken != by_port.end() && port_taken->second != endpoint)
            return fail(value, "port " + std::to_string(*port) + " is asked for " +
                                   port_taken->second + " too");
        const auto endpoint_seen = by_endpoint.find(endpoint);
        if (endpoint_seen != by_endpoint.end() && endpoint_seen->second != *port)
            return fail(value, endpoint + " is given port " +
                                   std::to_string(endpoint_seen->second) + " too");
        // After the two checks above, a port already in the map belongs to this same endpoint, so
        // both maps hold the pair.
        if (port_taken != by_port.end()) continue;  // the same request again
        by_port[*port] = endpoint;
        by_endpoint[endpoint] = *port;
        out.requests.push_back({endpoint, *port});
    }
    return out;
}

}  // namespace cli
