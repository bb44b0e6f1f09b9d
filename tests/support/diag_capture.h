// Collects the program's diagnostic lines while it lives, for tests that assert on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class DiagCapture {
public:
    DiagCapture();
    ~DiagCapture();
    DiagCapture(const DiagCapture&) = delete;
    DiagCapture& operator=(const DiagCapture&) = delete;

    std::vector<std::string> lines() const;
    // Number of lines that start with `prefix`.
    int count_prefix(const std::string& prefix) const;
    // Waits until at least `n` lines start with `prefix`; false after the time-out.
    bool wait_prefix(const std::string& prefix, int n = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace testsupport
