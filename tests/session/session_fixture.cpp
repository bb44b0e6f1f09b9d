/*
 * Stands in for what a session needs around it, so that tests can drive real loads and check the
 * outcome. A fake adb answers the session's commands from a set of attached addresses, and a
 * mirror replays the session's phone events into its own list of rows, checking each position on
 * the way. The fixture wires both into a session on a temporary folder. A test then writes tokens,
 * makes the session, and loads; the load ends when the mirror has counted it, and settles when the
 * workers or the adb commands have gone quiet. The fake and the mirror each guard their state with
 * a lock, since calls come from several threads.
 */
#include "session_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "account/token_file.h"
#include "support/peer_process.h"

namespace sessiontest {

// The returned function keeps a pointer to this recorder, so the recorder must outlive every
// session that runs it.
platform::ProcessRunner AdbRecorder::runner() {
    return [this](const std::string&, const std::vector<std::string>& args, platform::Output) {
        std::string line;
        for (const std::string& arg : args) line += (line.empty() ? "" : " ") + arg;
        std::unique_lock<std::mutex> guard(lock_);
        platform::ProcessResult result;
        // A missing adb leaves no trace: the command is not recorded and the result stays as
        // constructed, without started being set.
        if (missing_) return result;
        if (args.size() == 2 && (args[0] == "connect" || args[0] == "disconnect") &&
            command_time_.count() > 0) {
            // The sleep happens with the lock released, otherwise commands could never overlap and
            // most_at_once_ would stay at 1. Only commands with an address are counted, and only
            // while a command time is set.
            most_at_once_ = std::max(most_at_once_, ++running_);
            const auto time = command_time_;
            guard.unlock();
            std::this_thread::sleep_for(time);
            guard.lock();
            --running_;
        }
        // Recorded after the sleep, so the list is in order of finishing, not of starting.
        commands_.push_back(line);
        result.started = true;
        result.exit_code = 0;
        if (args.size() == 2 && args[0] == "connect") {
            // A refused connect still reports started and exit code 0; it shows only in the next
            // "devices", where the address is absent. After refuse_connects(2), two connects to
            // whatever address are used up and the third attaches.
            if (refusing_ > 0)
                --refusing_;
            else
                attached_.insert(args[1]);
        }
        if (args.size() == 2 && args[0] == "disconnect") attached_.erase(args[1]);
        if (line == "disconnect") attached_.clear();
        if (line == "devices") {
            result.output = "List of devices attached\n";
            for (const std::string& address : attached_) result.output += address + "\tdevice\n";
            result.output += "\n";
        }
        return result;
    };
}

void AdbRecorder::set_missing(bool missing) {
    std::lock_guard<std::mutex> guard(lock_);
    missing_ = missing;
}

void AdbRecorder::set_command_time(std::chrono::milliseconds time) {
    std::lock_guard<std::mutex> guard(lock_);
    command_time_ = time;
}

std::size_t AdbRecorder::most_at_once() const {
    std::lock_guard<std::mutex> guard(lock_);
    return most_at_once_;
}

void AdbRecorder::refuse_connects(std::size_t n) {
    std::lock_guard<std::mutex> guard(lock_);
    refusing_ = n;
}

std::vector<std::string> AdbRecorder::commands() const {
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
}

void AdbRecorder::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    commands_.clear();  // what adb has attached stays, as adb keeps it
}

// The callbacks hold a pointer to this mirror, so it must outlive the session given them.
session::Events EventMirror::events() {
    session::Events events;
    events.phone = [this](const session::PhoneEvent& event) {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(event);
        auto at = std::find_if(rows_.begin(), rows_.end(),
                               [&](const auto& row) { return row.first == event.id; });
        if (event.kind == session::PhoneEvent::Kind::Added) {
            EXPECT_EQ(at, rows_.end()) << "phone " << event.id << " added twice";
            EXPECT_LE(event.position, rows_.size());
            // EXPECT lets the test run on after a failure, so the position is clamped to keep a
            // wrong one from inserting past the end.
            rows_.insert(rows_.begin() + std::ptrdiff_t(std::min(event.position, rows_.size())),
                         {event.id, event.row});
            return;
        }
        EXPECT_NE(at, rows_.end()) << "phone " << event.id << " is not shown";
        if (at == rows_.end()) return;
        if (event.kind == session::PhoneEvent::Kind::Removed) {
            EXPECT_EQ(std::size_t(at - rows_.begin()), event.position);
            rows_.erase(at);
            return;
        }
        // The position of a changed row counts in the list without it, so it is erased first. With
        // rows a, b, c, moving a to position 2 leaves b, c and then gives b, c, a.
        rows_.erase(at);
        EXPECT_LE(event.position, rows_.size());
        rows_.insert(rows_.begin() + std::ptrdiff_t(std::min(event.position, rows_.size())),
                     {event.id, event.row});
    };
    events.load_ended = [this](const session::LoadSummary& summary) {
        std::lock_guard<std::mutex> guard(lock_);
        ++loads_ended_;
        summary_ = summary;
        changed_.notify_all();
    };
    events.load_updated = [this](const session::LoadSummary& summary) {
        std::lock_guard<std::mutex> guard(lock_);
        EXPECT_GT(loads_ended_, 0) << "an update before any load ended";
        ++updates_;
        summary_ = summary;
        changed_.notify_all();
    };
    return events;
}

std::vector<session::DeviceRow> EventMirror::rows() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<session::DeviceRow> out;
    for (const auto& row : rows_) out.push_back(row.second);
    return out;
}

std::vector<session::PhoneEvent> EventMirror::phone_events() const {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
}

void EventMirror::clear_phone_events() {
    std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
}

// The count of ended loads restarts at 0, so the fixture's loads_ must be zeroed with it, or
// load_and_wait() would wait for a number not reached.
void EventMirror::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    rows_.clear();
    events_.clear();
    loads_ended_ = 0;
    updates_ = 0;
    summary_ = {};
}

int EventMirror::updates() const {
    std::lock_guard<std::mutex> guard(lock_);
    return updates_;
}

int EventMirror::loads_ended() const {
    std::lock_guard<std::mutex> guard(lock_);
    return loads_ended_;
}

session::LoadSummary EventMirror::last_summary() const {
    std::lock_guard<std::mutex> guard(lock_);
    return summary_;
}

// Waits on a running total, not on the next event, so a load that ended before this call still
// counts.
bool EventMirror::wait_loads_ended(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return loads_ended_ >= n; });
}

void SessionTest::SetUp() {
    ASSERT_NE(service_.port(), 0);
    dir_ = testsupport::make_temp_dir("morventa-session");
}

void SessionTest::TearDown() {
    // With paced_ the monitor waits on this clock, so it ends before the join that waits for the
    // monitor. Workers are joined again after the session is gone, and the folder is removed last,
    // when none of them still uses it.
    clock_->end();
    workers_.join_all();
    session_.reset();
    workers_.join_all();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void SessionTest::make_session(std::size_t queries_at_once) {
    session::Dependencies deps;
    deps.program_dir = dir_;
    deps.service = service_.config(5s, 2s);
    deps.adb_tool = dir_ + "/ADB/adb";
    deps.run_adb = adb_.runner();
    deps.run_kill_tool = [this](const std::string&, const std::vector<std::string>&,
                                platform::Output) {
        ++kill_runs_;
        return platform::ProcessResult();
    };
    deps.start_worker = workers_.starter();
    // Without the simulated clock the monitor ends at its first wait (with the program's own
    // waits, at stop()).
    if (!real_waits_) deps.pause = [](std::chrono::seconds) { return false; };
    if (paced_) deps.pace_clock = clock_;
    deps.queries_at_once = queries_at_once;
    deps.adb_commands_at_once = adb_commands_at_once_;
    deps.attach_wait = 300ms;  // a device adb does not take is given up on soon
    deps.port_memory_path = port_memory_path();
    // The new session is built before a previous one in session_ is destroyed; to have them follow
    // each other, reset session_ first.
    session_ = std::make_unique<session::Session>(std::move(deps), mirror_.events());
}

void SessionTest::write_tokens(const std::vector<std::string>& tokens) {
    const std::string path = account::token_file_path(dir_);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Binary mode keeps the line ends as written; on Windows text mode would turn each into
    // "\r\r\n". An earlier token file is replaced.
    std::ofstream file(path, std::ios::binary);
    for (const std::string& token : tokens) file << token << "\r\n";
}

void SessionTest::settle() {
    if (!paced_) {
        workers_.join_all();
        return;
    }
    // The monitor waits on its clock: wait for the adb commands to stop coming instead.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Settled means no new command within 200 ms: counts of 4, 6, 6 return at the second 6. A
    // command is counted only once finished, so the command time must stay below that interval.
    // Passing the deadline returns quietly, without failing the test.
    std::size_t last = adb_.commands().size();
    for (;;) {
        std::this_thread::sleep_for(200ms);
        const std::size_t now = adb_.commands().size();
        if (now == last || std::chrono::steady_clock::now() > deadline) return;
        last = now;
    }
}

bool SessionTest::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it is tried at least once even with a zero
    // timeout, and once more after the last sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void SessionTest::load_and_wait() {
    session_->load();
    // loads_ must match the mirror's total; a load started by other means and not added here would
    // make the wait return too early. A failed ASSERT leaves only this function, and the calling
    // test goes on.
    ++loads_;
    ASSERT_TRUE(mirror_.wait_loads_ended(loads_)) << "load " << loads_ << " did not end";
    settle();
}

json SessionTest::script_of(const json& phones_by_token) {
    // Starts from an explicit empty object, so no tokens gives {"tokens": {}} and not null. A
    // token A with list L becomes {"tokens": {"A": {"phones": L}}}.
    json script = {{"tokens", json::object()}};
    for (const auto& [token, phones] : phones_by_token.items())
        script["tokens"][token] = {{"phones", phones}};
    return script;
}

}  // namespace sessiontest
