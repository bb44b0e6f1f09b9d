// Attaching phones to adb and detaching them: the server check of a batch of adb commands
// (adb_attach.cpp has the session's workers that run them). Used inside the session only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "adb/adb.h"

namespace session {

// "adb start-server", run once, waited for, before the first of a batch of adb commands that
// start at nearly the same moment (a load's, a monitor pass's): adb clients that find no server
// all race to start one, and most of them fail. Callers that come while it runs wait for it.
// `checked` is told whether the tool could be run at all. It also counts the batch's connects
// still running, for a load that waits for them before it counts.
class ServerCheck {
public:
    ServerCheck(const adb::AdbCommands& adb, std::function<void(bool ran)> checked)
        : adb_(adb), checked_with_(std::move(checked)) {}
    // True when the tool could be run.
    bool ensure() {
        std::call_once(once_, [this] {
            tool_ran_ = adb_.start_server().started;
            checked_with_(tool_ran_);
            std::lock_guard<std::mutex> guard(lock_);
            checked_ = true;
        });
        return tool_ran_;
    }
    // Whether ensure() found the tool missing.
    bool tool_missing() const {
        std::lock_guard<std::mutex> guard(lock_);
        return checked_ && !tool_ran_;
    }
    void connect_started() {
        std::lock_guard<std::mutex> guard(lock_);
        ++connecting_;
    }
    void connect_ended() {
        std::lock_guard<std::mutex> guard(lock_);
        if (--connecting_ == 0) idle_.notify_all();
    }
    void wait_connects() {
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return connecting_ == 0; });
    }

private:
    const adb::AdbCommands& adb_;
    const std::function<void(bool)> checked_with_;
    std::once_flag once_;
    bool tool_ran_ = false;
    mutable std::mutex lock_;
    std::condition_variable idle_;
    bool checked_ = false;
    std::size_t connecting_ = 0;
};

}  // namespace session
