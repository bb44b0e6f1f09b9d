// The liveness monitor's clock: the time, and a wait until a given time that a change (a load, an
// answer) can cut short. The program's is the steady clock; tests put a simulated one in its
// place so that hours pass in milliseconds.
#pragma once

#include <memory>
#include <optional>

#include "watchers/token_schedule.h"

namespace watchers {

class PaceClock {
public:
    virtual ~PaceClock() = default;
    virtual PaceTime now() = 0;
    // Waits until `until` (none: until woken), or less once wake() is called; a wake() that came
    // since the last wait ended ends this one at once. `idle` tells that no query is under way,
    // so that a simulated clock may move on to `until` at once. False ends the monitor.
    virtual bool wait_until(std::optional<PaceTime> until, bool idle) = 0;
    virtual void wake() = 0;
};

// The steady clock and a real wait.
std::shared_ptr<PaceClock> real_pace_clock();

}  // namespace watchers
