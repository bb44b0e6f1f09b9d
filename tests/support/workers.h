// A worker starter for tests: every worker runs in a real thread that the test can wait for
// (workers that start workers included) before what they use goes away.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class TrackedWorkers {
public:
    using Starter = std::function<void(std::function<void()> work)>;
    Starter starter();
    // Waits for every worker started so far and for those they start meanwhile.
    void join_all();
    int started() const;

private:
    struct State {
        mutable std::mutex lock;
        std::vector<std::thread> threads;
        int started = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs every worker at once on the calling thread.
TrackedWorkers::Starter inline_workers();

}  // namespace testsupport
