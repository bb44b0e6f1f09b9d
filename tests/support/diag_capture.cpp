/*
 * The constructor installs a sink that stores each line under the mutex and wakes wait_prefix();
 * the destructor replaces it with an empty one, because the sink holds `this`.
 */
#include "support/diag_capture.h"

#include "diag/diag.h"

namespace testsupport {

DiagCapture::DiagCapture() {
    diag::set_sink([this](std::string_view text) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.emplace_back(text);
        }
        changed_.notify_all();
    });
}

DiagCapture::~DiagCapture() { diag::set_sink({}); }

std::vector<std::string> DiagCapture::lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
}

int DiagCapture::count_prefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> guard(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

bool DiagCapture::wait_prefix(const std::string& prefix, int n,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(mutex_);
    // Counts all lines kept so far, so those that came before the call count too, and with `n` at
    // 0 it returns at once.
    return changed_.wait_for(guard, timeout, [&] {
        int k = 0;
        for (const auto& l : lines_) k += l.compare(0, prefix.size(), prefix) == 0;
        return k >= n;
    });
}

}  // namespace testsupport
