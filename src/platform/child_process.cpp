// The parts of ChildProcess that are the same on every system; starting, reading, waiting and
// releasing are in process_posix.cpp and process_win.cpp.
#include "platform/child_process.h"

#include <utility>

namespace platform {

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        id_ = std::exchange(other.id_, -1);
        process_ = std::exchange(other.process_, -1);
        stdin_ = std::exchange(other.stdin_, -1);
        stdout_ = std::exchange(other.stdout_, -1);
        exit_code_ = std::exchange(other.exit_code_, std::nullopt);
        output_ended_ = std::exchange(other.output_ended_, false);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

}  // namespace platform
