// How the program starts its workers.
#pragma once

#include <functional>

namespace session {

// Starts `work` in a worker of its own and returns at once. Every worker of the program (the
// load, its queries, the watchers, each adb command run in the background) starts through one.
using WorkerStarter = std::function<void(std::function<void()> work)>;

// The program's: a detached thread for each; when the system has no thread to give, the work
// runs on the caller's thread rather than being dropped.
WorkerStarter detached_threads();

}  // namespace session
