// Where a child's output goes once read: kept whole (Output::Capture), or cut into lines handed
// to a LineHandler (Output::Forward, Output::ForwardAll). A line break is "\n"; a "\r" before
// it is dropped.
// Shared by both sides of the platform layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process.h"

namespace platform {

class OutputSink {
public:
    OutputSink(Output mode, const LineHandler& forward_line)
        : mode_(mode), forward_line_(forward_line) {}

    void add(const char* data, std::size_t size) {
        text_.append(data, size);
        if (mode_ == Output::Capture) return;
        std::string_view rest(text_);
        std::size_t used = 0;
        for (std::size_t end; (end = rest.find('\n', used)) != std::string_view::npos;) {
            emit(rest.substr(used, end - used));
            used = end + 1;
        }
        text_.erase(0, used);
    }

    // The child is done: a last line without a line break is written too.
    void finish() {
        if (mode_ != Output::Capture && mode_ != Output::Discard && !text_.empty()) {
            emit(text_);
            text_.clear();
        }
    }

    std::string take() { return mode_ == Output::Capture ? std::move(text_) : std::string(); }

private:
    void emit(std::string_view line) const {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (forward_line_) forward_line_(line);
    }

    Output mode_;
    const LineHandler& forward_line_;
    std::string text_;
};

}  // namespace platform
