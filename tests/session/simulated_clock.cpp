/*
 * One mutex guards the time, the horizon and the flags, and one condition variable carries the
 * wake-ups between the monitor's thread in wait_until() and the test's threads. The waiting thread
 * moves the time itself, so now() and elapsed() jump rather than run. run_until(), wake() and
 * end() only change state and notify; the waiting thread then decides again from the top of its
 * loop.
 */
#include "simulated_clock.h"

namespace sessiontest {

using std::chrono::duration_cast;
using std::chrono::seconds;

watchers::PaceTime SimulatedClock::now() {
    std::lock_guard<std::mutex> guard(lock_);
    return now_;
}

bool SimulatedClock::wait_until(std::optional<watchers::PaceTime> until, bool idle) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (ended_) return false;
        // A wake is remembered until a wait takes it, so one that comes before the wait is not
        // lost; several in a row count as one.
        if (woken_) {
            woken_ = false;
            return true;
        }
        if (idle && until && *until <= horizon_) {
            if (*until > now_) {
                moves_.push_back(duration_cast<seconds>(*until - now_).count());
                now_ = *until;
            }
            return true;
        }
        settled_ = idle;
        changed_.notify_all();
        changed_.wait(guard);
        settled_ = false;
    }
}

void SimulatedClock::wake() {
    std::lock_guard<std::mutex> guard(lock_);
    woken_ = true;
    changed_.notify_all();
}

void SimulatedClock::run_until(std::chrono::seconds horizon) {
    std::lock_guard<std::mutex> guard(lock_);
    horizon_ = start_ + horizon;
    // Cleared under the lock, as wait_settled() called right after this could otherwise see the
    // flag of the old horizon before the waiting thread has run again.
    settled_ = false;
    changed_.notify_all();
}

bool SimulatedClock::wait_settled(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [this] { return settled_ && !woken_; });
}

long long SimulatedClock::elapsed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return duration_cast<seconds>(now_ - start_).count();
}

std::vector<long long> SimulatedClock::moves() const {
    std::lock_guard<std::mutex> guard(lock_);
    return moves_;
}

void SimulatedClock::end() {
    std::lock_guard<std::mutex> guard(lock_);
    ended_ = true;
    changed_.notify_all();
}

}  // namespace sessiontest
