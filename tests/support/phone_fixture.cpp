/*
 * Launches a Python process that serves emulated phones and learns from its standard output which
 * ports they listen on. The constructor runs start(), which hands the output to read_ports(), and
 * begins again after stop() when one of the ports is an emulator's. stop() clears the ports along
 * with the process, so count() is then 0. The property getters ask the process nothing:
 * with_index() fills in the same templates that were passed to it.
 */
#include "support/phone_fixture.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "support/adb_fixture.h"
#include "support/paths.h"
#include "support/peer_process.h"

namespace testsupport {

namespace {

// Replaces every "{i}" with the 1-based number: index 1 turns "MV-Phone-{i}" into "MV-Phone-2".
std::string with_index(std::string text, std::size_t index) {
    const std::string mark = "{i}";
    const std::string number = std::to_string(index + 1);
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, mark.size(), number);
        at += number.size();
    }
    return text;
}

// Reads "PORT <n>" lines until `count` ports are known or the deadline passes.
std::vector<int> read_ports(PeerProcess& process, std::size_t count,
                            std::chrono::milliseconds timeout, std::string& seen) {
    std::vector<int> ports;
    // One deadline covers all the lines, so each read below gets only the time that is left and
    // extra output cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ports.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const auto line = process.read_line(left);
        if (!line) break;  // the time-out, or the process ended
        // Lines that are not ports are kept too, for start() to quote in its error.
        seen += *line + "\n";
        if (line->compare(0, 5, "PORT ") == 0) ports.push_back(std::stoi(line->substr(5)));
    }
    return ports;
}

}  // namespace

FakePhone::FakePhone() : FakePhone(PhoneOptions{}) {}

FakePhone::FakePhone(PhoneOptions options) : options_(std::move(options)) {
    // With a count of 0, start() would succeed with no ports, and a negative one would turn into a
    // huge std::size_t there.
    if (options_.count < 1) throw std::invalid_argument("FakePhone: count must be at least 1");
    // The phone never picks an emulator port itself; should one show up anyway, start over.
    for (int attempt = 0; attempt < 3; ++attempt) {
        start();
        // One process serves all the phones, so a single emulator port discards the whole set.
        if (std::none_of(ports_.begin(), ports_.end(), is_emulator_port)) return;
        stop();
    }
    throw std::runtime_error("FakePhone: got only emulator ports");
}

FakePhone::~FakePhone() { stop(); }

void FakePhone::start() {
    std::vector<std::string> argv{python(),
                                  tools_dir() + "/fake_phone.py",
                                  "--watch-stdin",
                                  "--count",
                                  std::to_string(options_.count),
                                  "--model",
                                  options_.model,
                                  "--name",
                                  options_.name,
                                  "--device",
                                  options_.device,
                                  "--mode",
                                  options_.mode};
    if (options_.verbose) argv.push_back("--verbose");
    testsupport::ChildOptions options;
    options.stdin_pipe = true;
    options.stderr_to = options_.verbose ? testsupport::ChildOptions::Stderr::Inherit
                                         : testsupport::ChildOptions::Stderr::Discard;
    // Python buffers output to a pipe in blocks; without this the PORT lines could stay in its
    // buffer until read_ports() gives up.
    options.environment = {{"PYTHONUNBUFFERED", std::string("1")}};
    process_ = std::make_unique<PeerProcess>();
    if (!process_->start(argv, options)) {
        process_.reset();
        throw std::runtime_error("FakePhone: cannot start " + python());
    }

    std::string seen;
    ports_ = read_ports(*process_, static_cast<std::size_t>(options_.count),
                        std::chrono::seconds(20), seen);
    if (ports_.size() != static_cast<std::size_t>(options_.count)) {
        // A throwing constructor gets no destructor call, so the process is ended here first.
        stop();
        throw std::runtime_error("FakePhone: no port from fake_phone.py (stdout: \"" + seen +
                                 "\")");
    }
}

// Does nothing when no process is held, so a second call is harmless. A process that ignores its
// closed input costs up to 3 + 10 seconds.
void FakePhone::stop() {
    if (process_) {
        process_->close_stdin();  // the phone's own way out
        if (!process_->wait(std::chrono::seconds(3))) {
            process_->kill();
            process_->wait(std::chrono::seconds(10));
        }
        process_.reset();
    }
    ports_.clear();
}

platform::ProcessId FakePhone::pid() const { return process_ ? process_->id() : -1; }

// port() throws std::out_of_range for an index past the last phone; model(), name() and device()
// accept any index.
std::string FakePhone::endpoint(std::size_t index) const {
    return "127.0.0.1:" + std::to_string(port(index));
}

std::string FakePhone::model(std::size_t index) const { return with_index(options_.model, index); }
std::string FakePhone::name(std::size_t index) const { return with_index(options_.name, index); }
std::string FakePhone::device(std::size_t index) const {
    return with_index(options_.device, index);
}

}  // namespace testsupport
