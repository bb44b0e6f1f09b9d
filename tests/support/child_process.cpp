/*
 * Turns the output of a platform::SpawnedProcess into lines. fill() appends what has arrived to
 * buffer_, read_line() cuts lines off its front and read_available() hands over all of it, so
 * calls to the two can be mixed. start(), the destructor and move assignment go through release(),
 * which ends a running child before the object lets go of it; detach() leaves that out.
 */
#include "support/child_process.h"

#include <algorithm>
#include <utility>

namespace testsupport {

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    // Without this test a self-move would end the very child it is meant to keep.
    if (this != &other) {
        release();
        process_ = std::move(other.process_);
        output_ended_ = std::exchange(other.output_ended_, false);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

void ChildProcess::release() {
    // A zero time-out only asks whether the child has ended, so just a running one is killed and
    // then waited for.
    if (process_.started() && !process_.wait(std::chrono::milliseconds(0))) {
        process_.kill();
        process_.wait(std::chrono::hours(1));
    }
    process_ = platform::SpawnedProcess();
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const ChildOptions& options) {
    release();
    output_ended_ = false;
    buffer_.clear();
    return process_.spawn(program, args, options);
}

bool ChildProcess::fill(std::chrono::milliseconds timeout) {
    if (!process_.output_open()) return false;
    process_.wait_for_output(timeout);
    const std::size_t had = buffer_.size();
    if (!process_.read_output(buffer_)) output_ended_ = true;
    // The end of the output counts as news even without new bytes, so that read_line() goes round
    // once more instead of giving up.
    return buffer_.size() > had || output_ended_;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (!process_.output_open()) {
            if (buffer_.empty()) return std::nullopt;
            return std::exchange(buffer_, std::string());
        }
        // Rounded up, since 0.4 ms left would otherwise become 0 and end the wait early. Past the
        // deadline it is 0, and fill() takes one last look without waiting.
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
        if (!fill(left) && left.count() == 0) return std::nullopt;
    }
}

std::string ChildProcess::read_available() {
    while (fill(std::chrono::milliseconds(0)) && !output_ended_) {
    }
    return std::exchange(buffer_, std::string());
}

void ChildProcess::detach() {
    process_ = platform::SpawnedProcess();  // forgets the child without ending it
    output_ended_ = false;
    buffer_.clear();
}

}  // namespace testsupport
