/*
 * Waits on a condition variable with a flag that remembers a wake, so one that comes between two
 * waits is not lost. The wait always returns true: this clock never ends the monitor itself.
 */
#include "watchers/pace_clock.h"

#include <condition_variable>
#include <mutex>

namespace watchers {

namespace {

class RealPaceClock : public PaceClock {
public:
    PaceTime now() override { return PaceClockType::now(); }
    bool wait_until(std::optional<PaceTime> until, bool) override {
        std::unique_lock<std::mutex> guard(lock_);
        if (until)
            changed_.wait_until(guard, *until, [this] { return woken_; });
        else
            changed_.wait(guard, [this] { return woken_; });
        // Used up here, so several wakes before a wait end just that one.
        woken_ = false;
        return true;
    }
    void wake() override {
        std::lock_guard<std::mutex> guard(lock_);
        woken_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool woken_ = false;
};

}  // namespace

std::shared_ptr<PaceClock> real_pace_clock() { return std::make_shared<RealPaceClock>(); }

}  // namespace watchers
