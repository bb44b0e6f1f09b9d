// run_process(), and the parts of SpawnedProcess that are the same on every system; spawning,
// reading, waiting and ending are in process_posix.cpp and process_win.cpp.
#include "platform/process.h"

#include <algorithm>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::hours kLongestBound{24 * 366};
// A killed child is gone in moments; the bound only keeps one stuck in the kernel (in
// uninterruptible I/O) from holding the caller for good.
constexpr std::chrono::seconds kKilledChildWait{5};

// Where a child's output goes once read: kept whole (Output::Capture), or cut into lines handed
// to a LineHandler (Output::Forward, Output::ForwardAll). A line break is "\n"; a "\r" before
// it is dropped.
class OutputSink {
public:
    OutputSink(Output mode, const LineHandler& forward_line)
        : mode_(mode), forward_line_(forward_line) {}

    // Takes in what `pending` holds (and empties it).
    void add(std::string& pending) {
        text_.append(pending);
        pending.clear();
        if (mode_ == Output::Capture) return;
        std::string_view rest(text_);
        std::size_t used = 0;
        for (std::size_t end; (end = rest.find('\n', used)) != std::string_view::npos;) {
            emit(rest.substr(used, end - used));
            used = end + 1;
        }
        text_.erase(0, used);
    }

    // The child is done: a last line without a line break is handed on too.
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

std::chrono::milliseconds remaining(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

// Waiting ends when the child itself ends, not when the pipe reaches end-of-file: a grandchild
// that keeps the pipe open (a daemon the tool starts, such as adb's server, or one left over
// after a kill) cannot hold the caller past the child's end or past the time-out.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          Output output, std::chrono::milliseconds timeout,
                          const LineHandler& forward_line) {
    ProcessResult result;
    // A bound beyond a year is no bound at all; clamping it keeps the clock arithmetic in range.
    const auto deadline =
        Clock::now() + std::min(timeout, std::chrono::milliseconds(kLongestBound));

    SpawnOptions options;
    options.stdout_to =
        output == Output::Discard ? SpawnOptions::Stdout::Discard : SpawnOptions::Stdout::Pipe;
    options.stderr_to = output == Output::ForwardAll ? SpawnOptions::Stderr::LikeStdout
                                                     : SpawnOptions::Stderr::Discard;
    SpawnedProcess child;
    if (!child.spawn(program, args, options)) return result;
    result.started = true;

    OutputSink sink(output, forward_line);
    std::string pending;
    for (;;) {
        if (const std::optional<int> code = child.wait(std::chrono::milliseconds(0))) {
            // Everything the child wrote is in the pipe by now.
            child.read_output(pending);
            sink.add(pending);
            result.exit_code = *code;
            break;
        }
        const std::chrono::milliseconds left = remaining(deadline);
        if (left.count() == 0) {
            child.kill();
            child.wait(kKilledChildWait);
            child.read_output(pending);
            sink.add(pending);
            result.timed_out = true;
            break;
        }
        child.wait_for_output_or_exit(left);
        child.read_output(pending);
        sink.add(pending);
    }
    sink.finish();
    result.output = sink.take();
    return result;
}

SpawnedProcess::~SpawnedProcess() { close_all(); }

SpawnedProcess::SpawnedProcess(SpawnedProcess&& other) noexcept { *this = std::move(other); }

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& other) noexcept {
    if (this != &other) {
        close_all();
        id_ = std::exchange(other.id_, -1);
        process_ = std::exchange(other.process_, -1);
        stdin_ = std::exchange(other.stdin_, -1);
        stdout_ = std::exchange(other.stdout_, -1);
        exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    }
    return *this;
}

bool SpawnedProcess::started() const { return id_ != -1; }

bool SpawnedProcess::output_open() const { return stdout_ != -1; }

}  // namespace platform
