/*
 * Runs jobs on detached threads, at most a set number at once. Workers and waiting jobs are
 * counted under one lock, so a worker that finds none waiting leaves the count before another job
 * can be queued.
 */
#include "session/workers.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace session {

WorkerStarter detached_threads() {
    return [](std::function<void()> work) {
        try {
            // Copies work, so the catch below still has it to run.
            std::thread(work).detach();
        } catch (const std::system_error&) {
            work();
        }
    };
}

WorkQueue::WorkQueue(WorkerStarter start_worker, std::size_t at_once)
    : start_worker_(std::move(start_worker)), at_once_(std::max<std::size_t>(1, at_once)) {}

void WorkQueue::run(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        waiting_.push_back(std::move(job));
        if (workers_ >= at_once_) return;
        ++workers_;
    }
    // Outside the lock, because a starter without a thread runs work() right here and lock_ cannot
    // be taken twice.
    start_worker_([self = shared_from_this()] { self->work(); });
}

void WorkQueue::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (waiting_.empty()) {
                --workers_;
                return;
            }
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        job();
    }
}

}  // namespace session
