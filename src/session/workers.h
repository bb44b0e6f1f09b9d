// How the program starts its workers.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace session {

// Starts `work` in a worker of its own and returns at once. Every worker of the program (the
// load, its queries, the watchers, each adb command run in the background) starts through one.
using WorkerStarter = std::function<void(std::function<void()> work)>;

// The program's: a detached thread for each; when the system has no thread to give, the work
// runs on the caller's thread rather than being dropped.
WorkerStarter detached_threads();

// Jobs run by at most `at_once` workers, in the order given: a job waits for a worker when all
// are busy; a worker takes the next job when it has run one and ends when none is left. Made
// with make_shared (each worker holds the queue).
class WorkQueue : public std::enable_shared_from_this<WorkQueue> {
public:
    WorkQueue(WorkerStarter start_worker, std::size_t at_once);
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Queues `job` and returns at once (or, when no worker could be had at all, after running it).
    void run(std::function<void()> job);

private:
    void work();

    const WorkerStarter start_worker_;
    const std::size_t at_once_;
    std::mutex lock_;
    std::deque<std::function<void()>> waiting_;
    std::size_t workers_ = 0;
};

}  // namespace session
