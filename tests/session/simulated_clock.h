// A clock for the liveness monitor in which hours pass in milliseconds: its time moves only when
// the monitor waits with no query under way, and then straight to the time the monitor waits for,
// as long as that is within the horizon the test has set. Beyond the horizon the wait holds until
// the test moves the horizon, a change wakes the monitor, or the clock ends (which ends the
// monitor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "watchers/pace_clock.h"

namespace sessiontest {

class SimulatedClock : public watchers::PaceClock {
public:
    watchers::PaceTime now() override;
    bool wait_until(std::optional<watchers::PaceTime> until, bool idle) override;
    void wake() override;

    // Lets the time run up to `horizon` after the start.
    void run_until(std::chrono::seconds horizon);
    // Waits until the monitor waits beyond the horizon with no query under way.
    bool wait_settled(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The time since the start, in whole seconds.
    long long elapsed() const;
    // Each move of the time so far, in seconds.
    std::vector<long long> moves() const;
    void end();

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    watchers::PaceTime start_ = watchers::PaceTime() + std::chrono::hours(100000);
    watchers::PaceTime now_ = start_;
    watchers::PaceTime horizon_ = start_;
    std::vector<long long> moves_;
    bool woken_ = false;
    bool settled_ = false;
    bool ended_ = false;
};

}  // namespace sessiontest
