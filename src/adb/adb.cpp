#include "adb/adb.h"

#include <mutex>
#include <utility>

#include "diag/diag.h"

namespace adb {

platform::ProcessRunner process_runner() {
    return [](const std::string& program, const std::vector<std::string>& args,
              platform::Output output) {
        // Forwarded output becomes diagnostic lines.
        return platform::run_process(program, args, output, platform::kDefaultProcessTimeout,
                                     diag::line);
    };
}

AdbCommands::AdbCommands(std::string tool, platform::ProcessRunner run)
    : tool_(std::move(tool)), run_(std::move(run)) {}

platform::ProcessResult AdbCommands::start_server() const {
    // Two start-servers of this program at once would race each other as the connects would.
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> guard(one_at_a_time);
    return run_(tool_, {"start-server"}, platform::Output::ForwardAll);
}

platform::ProcessResult AdbCommands::connect(const std::string& device) const {
    return run_(tool_, {"connect", device}, platform::Output::Forward);
}

void AdbCommands::disconnect(const std::string& device) const {
    if (device.empty()) return;  // "adb disconnect ''" detaches every device, not one
    run_(tool_, {"disconnect", device}, platform::Output::Forward);
}

std::vector<std::string> AdbCommands::network_devices() const {
    const platform::ProcessResult listing = run_(tool_, {"devices"}, platform::Output::Capture);
    // A tool that is missing or hangs has no listing to offer; its exit status is not looked at.
    if (!listing.started || listing.timed_out) return {};
    return parse_device_listing(listing.output, [](std::string_view line) { diag::line(line); });
}

void AdbCommands::disconnect_all() const { run_(tool_, {"disconnect"}, platform::Output::Discard); }

}  // namespace adb
