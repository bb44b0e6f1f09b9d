// What the two systems' file locks share: the wait.
#include <thread>

#include "platform/file_lock.h"

namespace platform {

namespace {

// How often a lock that another holds is tried again. The lock guards a read and a write of a
// small file: it is held for a few milliseconds.
constexpr std::chrono::milliseconds kRetry{5};

}  // namespace

bool FileLock::lock(const std::string& path, std::chrono::milliseconds timeout) {
    unlock();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool failed = false;
        if (try_lock(path, failed)) {
            locked_ = true;
            return true;
        }
        if (failed || std::chrono::steady_clock::now() >= deadline) {
            unlock();
            return false;
        }
        std::this_thread::sleep_for(kRetry);
    }
}

}  // namespace platform
