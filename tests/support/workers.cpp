/*
 * Runs work in threads kept in a State that the starters share, so a starter can outlive its
 * TrackedWorkers. Call join_all() before the last owner goes: destroying a joinable std::thread
 * ends the program.
 */
#include "support/workers.h"

#include <utility>

namespace testsupport {

TrackedWorkers::Starter TrackedWorkers::starter() {
    std::shared_ptr<State> state = state_;
    return [state](std::function<void()> work) {
        std::lock_guard<std::mutex> hold(state->lock);
        ++state->started;
        state->threads.emplace_back(std::move(work));
    };
}

void TrackedWorkers::join_all() {
    for (;;) {
        std::vector<std::thread> batch;
        {
            std::lock_guard<std::mutex> hold(state_->lock);
            // Joined outside the lock, which a worker needs to start another; the next round
            // collects those.
            batch.swap(state_->threads);
        }
        if (batch.empty()) return;
        for (std::thread& thread : batch) thread.join();
    }
}

int TrackedWorkers::started() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->started;
}

TrackedWorkers::Starter inline_workers() {
    return [](std::function<void()> work) { work(); };
}

}  // namespace testsupport
