// The adb server followed through adb's own device tracking: the rows say which phones adb does
// not hold, and when a new server starts (another tool ran "adb kill-server" and then any adb
// command) every phone the session holds is attached to it, as the old one had them. A phone
// detached on purpose while the same server runs stays detached until a load or a reconnect.
#include <map>
#include <mutex>
#include <utility>

#include "diag/diag.h"
#include "session/core.h"

namespace session {

void Session::Core::follow_adb_server() {
    if (adb_server_port == 0) return;
    std::weak_ptr<Core> weak = shared_from_this();
    adb::DeviceTracker::Events followed;
    followed.server_found = [weak](bool first) {
        // The first server is the one the loads attach to themselves.
        if (first) return;
        if (auto core = weak.lock()) core->attach_all_again();
    };
    followed.listing = [weak](const std::vector<adb::TrackedDevice>& devices) {
        std::map<std::string, std::string> states;
        for (const adb::TrackedDevice& device : devices) states[device.serial] = device.state;
        if (auto core = weak.lock()) {
            std::lock_guard<std::mutex> guard(core->lock);
            core->table.set_adb_devices(std::move(states));
        }
    };
    followed.server_lost = [weak] {
        // No server, no device held.
        if (auto core = weak.lock()) {
            std::lock_guard<std::mutex> guard(core->lock);
            core->table.set_adb_devices({});
        }
    };
    tracker = std::make_unique<adb::DeviceTracker>(adb_server_port, std::move(followed),
                                                   adb_tracking_pause);
}

void Session::Core::attach_all_again() {
    std::vector<std::string> addresses;
    {
        std::lock_guard<std::mutex> guard(lock);
        addresses = table.addresses();
    }
    diag::line("adb server restarted: attaching " + std::to_string(addresses.size()) +
               " phones again");
    // Queued with the batches' other adb commands, as many at once as they run.
    auto self = shared_from_this();
    for (std::string& address : addresses)
        adb_commands->run([self, address = std::move(address)] { self->connect(address); });
}

}  // namespace session
