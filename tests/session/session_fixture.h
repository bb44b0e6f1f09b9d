// What the session tests share: a session on a private program folder against the emulated
// rental service, adb as a recording runner, workers the test waits for, and a mirror of the
// rows its events show.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "session/session.h"
#include "simulated_clock.h"
#include "support/service_fixture.h"
#include "support/workers.h"

namespace sessiontest {

using nlohmann::json;
using namespace std::chrono_literals;

// Stands in for the adb tool: records every command line ("connect 127.0.0.1:4000", ...), and
// lists as attached, as adb does, every address connected and not disconnected since, except
// those it is told to refuse. A missing tool runs nothing and records nothing.
class AdbRecorder {
public:
    platform::ProcessRunner runner();
    std::vector<std::string> commands() const;
    void clear();
    void set_missing(bool missing);
    // The next `n` "adb connect"s run, but adb does not take their devices.
    void refuse_connects(std::size_t n);
    // Each "adb connect" and "adb disconnect" takes this long from now on, as a real one does;
    // the most of them that ran at the same moment.
    void set_command_time(std::chrono::milliseconds time);
    std::size_t most_at_once() const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> commands_;
    std::set<std::string> attached_;
    std::size_t refusing_ = 0;
    bool missing_ = false;
    std::chrono::milliseconds command_time_{0};
    std::size_t running_ = 0, most_at_once_ = 0;
};

// The rows as the window would show them, built from the session's events alone, with the
// load's ends counted.
class EventMirror {
public:
    session::Events events();
    std::vector<session::DeviceRow> rows() const;
    std::vector<session::PhoneEvent> phone_events() const;
    int loads_ended() const;
    // The summary of the last load, or of its last update since.
    session::LoadSummary last_summary() const;
    int updates() const;  // summaries brought up to date after their load
    bool wait_loads_ended(int n, std::chrono::milliseconds timeout = 30s) const;
    void clear_phone_events();
    // Forgets every row and load seen (a new session follows).
    void reset();

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<std::uint64_t, session::DeviceRow>> rows_;
    std::vector<session::PhoneEvent> events_;
    int loads_ended_ = 0;
    int updates_ = 0;
    session::LoadSummary summary_;
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The remembered ports of the test's sessions, in the test's own folder.
    std::string port_memory_path() const { return dir_ + "/state/morventa/ports.json"; }
    // Makes the session (once the test has set up what it needs).
    void make_session(std::size_t queries_at_once = session::kQueriesAtOnce);
    void write_tokens(const std::vector<std::string>& tokens);
    // Clicks "LOAD TOKEN" and waits until that load has ended and its adb commands have run.
    void load_and_wait();
    // Waits until the session's workers are done: all of them, or with the simulated clock every
    // one but the monitor's and its queries'.
    void settle();
    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::milliseconds timeout = 30s);
    // The script of the emulated service: each token's phone rows.
    static json script_of(const json& phones_by_token);

    std::string dir_;
    testsupport::FakeService service_;
    AdbRecorder adb_;
    EventMirror mirror_;
    std::shared_ptr<SimulatedClock> clock_ = std::make_shared<SimulatedClock>();
    testsupport::TrackedWorkers workers_;
    std::unique_ptr<session::Session> session_;
    std::size_t adb_commands_at_once_ = session::kAdbCommandsAtOnce;
    int loads_ = 0;
    // The monitor's waits go through clock_; otherwise it ends at its first wait.
    bool paced_ = false;
    bool real_waits_ = false;        // the program's own waits (hours), which only stop() ends
    std::atomic<int> kill_runs_{0};  // the close command's kill tool runs
};

}  // namespace sessiontest
