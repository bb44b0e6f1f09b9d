// Attaching phones to adb and detaching them: the commands queued, at most adb_commands_at_once
// running, after the batch's server check; a failed "adb connect" shown in its row; whether
// adb holds the phone once it ran; the phones adb lists.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "adb/adb_tool.h"
#include "diag/diag.h"
#include "session/core.h"

namespace session {

using Clock = std::chrono::steady_clock;

// How long after an "adb connect" ended adb's device list may still lack the device before the
// row says adb does not hold it: the server tells its followers of a new device on its own
// thread, a moment after it answers the connect.
constexpr std::chrono::milliseconds kAdbWordGrace{1000};

std::shared_ptr<ServerCheck> Session::Core::server_check() {
    return std::make_shared<ServerCheck>(adb, [this](bool ran) {
        if (ran)
            missing_told = false;
        else if (!missing_told.exchange(true))
            diag::line(adb::missing_tool_line(adb.tool(), program_dir));
    });
}

void Session::Core::run_adb_work(AdbWork work, const std::shared_ptr<ServerCheck>& check) {
    if (!work.attaching.empty() && !connects_started(work.attaching.size()))
        work.attaching.clear();  // stopped: no phone is attached again
    if (work.letting_go.empty() && work.attaching.empty()) return;
    check->ensure();
    auto self = shared_from_this();
    for (Letting& phone : work.letting_go)
        adb_commands->run([self, phone = std::move(phone)] {
            self->adb.disconnect(phone.address);
            phone.relay->stop();
        });
    for (std::string& address : work.attaching) {
        check->connect_started();  // a load's count waits for the queued ones too
        adb_commands->run([self, check, address = std::move(address)] {
            self->connect(address);
            check->connect_ended();
            self->connect_ended();
        });
    }
}

bool Session::Core::connects_started(std::size_t count) {
    std::lock_guard<std::mutex> guard(lock);
    if (stopped) return false;
    connects_running += count;
    return true;
}

void Session::Core::connect_ended() {
    std::lock_guard<std::mutex> guard(lock);
    if (--connects_running == 0) state_changed.notify_all();
}

void Session::Core::detach_all(std::vector<Letting> phones, Clock::time_point deadline) {
    if (phones.empty()) return;
    struct Detaching {
        std::mutex lock;
        std::condition_variable done;
        std::vector<Letting> phones;
        std::size_t next = 0;
        std::size_t running = 0;
    };
    auto detaching = std::make_shared<Detaching>();
    detaching->phones = std::move(phones);
    const std::vector<Letting> all = detaching->phones;
    auto check = server_check();
    auto self = shared_from_this();
    auto detach = [self, detaching, check] {
        check->ensure();  // one "adb start-server" before the first, as for any batch
        for (;;) {
            Letting phone;
            {
                std::lock_guard<std::mutex> guard(detaching->lock);
                if (detaching->next >= detaching->phones.size()) break;
                phone = detaching->phones[detaching->next++];
            }
            self->adb.disconnect(phone.address);
            phone.relay->stop();
        }
        std::lock_guard<std::mutex> guard(detaching->lock);
        --detaching->running;
        detaching->done.notify_all();
    };
    const std::size_t workers = std::min(kAdbCommandsAtOnce, all.size());
    {
        std::lock_guard<std::mutex> guard(detaching->lock);
        detaching->running = workers;
    }
    for (std::size_t w = 0; w < workers; ++w) start_worker(detach);
    std::unique_lock<std::mutex> wait(detaching->lock);
    const bool all_done =
        detaching->done.wait_until(wait, deadline, [&] { return detaching->running == 0; });
    wait.unlock();
    if (!all_done)
        for (const Letting& phone : all) phone.relay->stop();  // adb did not answer in time
}

void Session::Core::connect(const std::string& address) {
    {
        std::lock_guard<std::mutex> guard(lock);
        table.connect_started(address);
    }
    const platform::ProcessResult result = adb.connect(address);
    const std::string error = result.started ? "" : adb.tool() + " could not be run";
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!table.connect_ended(address, error)) return;
    }
    // adb's word on the device may still be on its way: looked at again a moment later.
    auto self = shared_from_this();
    start_worker([self, address] {
        std::this_thread::sleep_for(kAdbWordGrace);
        std::lock_guard<std::mutex> late(self->lock);
        self->table.late_look(address);
    });
}

// Waits up to attach_wait for the phones whose connect ran to finish their handshakes; no adb
// command when they have none, or when the batch found the tool missing. A phone its relay
// cannot reach will not finish its handshake: it is not waited for (and counted all the same
// should adb list it). Whether the relay reached a phone is read afresh at every look, as the
// dials made meanwhile tell it.
std::size_t Session::Core::attached(const std::set<std::string>& tokens, const ServerCheck& check) {
    std::vector<std::string> addresses;
    auto awaited = [&] {  // fills `addresses`; how many phones are waited for
        std::lock_guard<std::mutex> guard(lock);
        return table.awaited(tokens, addresses);
    };
    std::size_t waited_for = awaited();
    if (addresses.empty() || check.tool_missing()) return 0;
    const auto deadline = Clock::now() + attach_wait;
    for (;;) {
        const std::vector<std::string> listed = adb.network_devices();
        const std::set<std::string> on(listed.begin(), listed.end());
        const auto count = std::size_t(
            std::count_if(addresses.begin(), addresses.end(),
                          [&](const std::string& address) { return on.count(address) > 0; }));
        if (count >= waited_for || Clock::now() >= deadline) return count;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(100), deadline - Clock::now()));
        waited_for = awaited();
    }
}

}  // namespace session
