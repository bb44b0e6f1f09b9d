// `up --port ENDPOINT=PORT`: a local port asked for a phone, so that its adb serial is
// 127.0.0.1:PORT. Checked before anything is attached.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cli {

struct PortRequest {
    std::string endpoint;  // "host:port", as the service gives it
    int port = 0;          // the local port its relay listens on
};

struct PortRequests {
    std::vector<PortRequest> requests;
    // Set when a value is wrong: one line naming it and saying why.
    std::optional<std::string> error;
};

// Pure: reads each value: "=" between an endpoint and a port; the endpoint a host (no space or
// control character) and a decimal port 1-65535 with one ":" between; the local port decimal,
// 1024-65535 and not 5555-5585 (adb keeps those for emulators); no port asked for twice, no
// endpoint given two ports.
PortRequests read_port_requests(const std::vector<std::string>& values);


}  // namespace cli
