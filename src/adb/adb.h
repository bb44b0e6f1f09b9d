// The adb commands of this program: attach, detach and list adb's network devices by running
// the adb tool as a child process. Never talks to the adb server directly.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace adb {

// The runner the program runs adb with: platform::run_process, its forwarded output written as
// diagnostic lines.
platform::ProcessRunner process_runner();

// Pure: the serials of the online network devices in "adb devices" output, in listing order.
// Each considered line is handed to `each_line` unchanged (the program writes it as a
// diagnostic line). See adb_listing.cpp for the rules.
std::vector<std::string> parse_device_listing(
    std::string_view listing, const std::function<void(std::string_view)>& each_line = {});

// Each command blocks until adb ends; callers that want it in the background run it in a worker.
class AdbCommands {
public:
    AdbCommands(std::string tool, platform::ProcessRunner run);

    const std::string& tool() const { return tool_; }

    // "<tool> start-server", its output and error output forwarded. adb clients that start
    // together while no server runs race to start one and most of them fail, so whoever is about
    // to run several adb commands at once runs this first. One start-server runs at a time in
    // this program; a server that already runs makes it return at once. Returns how the run went
    // (started false: the tool is missing or could not be started).
    platform::ProcessResult start_server() const;
    // "<tool> connect <device>", output forwarded; returns how the run went, as start_server.
    platform::ProcessResult connect(const std::string& device) const;
    // "<tool> disconnect <device>", output forwarded. Nothing for an empty device, which adb
    // would take for "every device".
    void disconnect(const std::string& device) const;
    // "<tool> devices", output captured and parsed; each considered line is a diagnostic line.
    std::vector<std::string> network_devices() const;
    // "<tool> disconnect" (all network devices), output discarded.
    void disconnect_all() const;

private:
    std::string tool_;
    platform::ProcessRunner run_;
};

}  // namespace adb
