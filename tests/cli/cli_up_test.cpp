// `morventa-cli up` as a host runs it: the real adb on a private server, the emulated phones and
// the emulated HTTPS service. Its event lines (JSON and text), the status file, the stop on
// SIGTERM and SIGINT (its own serials detached, another adb device and the server left alone),
// the refresh on SIGHUP, a second up on the same tokens, and --port.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/shown_token.h"
#include "cli_fixture.h"
#include "support/adb_fixture.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"
#include "support/system.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::phone_row;

constexpr auto kSettle = 60s;  // the suite runs beside others and under the sanitizers

// The two tokens share out the three phones, so a test can move a phone from one to the other, or
// leave a token without any, by changing the service's script.
const std::string kToken = "MV-up-token-9a8b7c6d5e";
const std::string kOther = "MV-up-other-1f2e3d4c5b";

bool is_loopback_serial(const std::string& serial) { return serial.rfind("127.0.0.1:", 0) == 0; }

// Sets up everything an `up` needs: an adb server of the test's own, three emulated phones and a
// service that assigns them to two tokens. Tests start the program with start_up, read its events
// up to the load line, then act from outside by signals, adb commands or a new script and look at
// the lines, the status file and adb's list of devices.
class UpTest : public ::testing::Test {
protected:
    // The order matters: script() asks phones_ for the endpoints, so the phones must exist before
    // the service is given its script. The skips come before anything is started, and they leave
    // the pointers null.
    void SetUp() override {
        if (testsupport::AdbServer::system_adb().empty())
            GTEST_SKIP() << "no adb on PATH (Debian package adb)";
        if (testsupport::running_under_wine())
            GTEST_SKIP() << "signals are Linux's; the Windows check runs up under Wine";
        adb_ = std::make_unique<testsupport::AdbServer>();
        adb_->install_wrapper(folder_.dir());
        testsupport::PhoneOptions options;
        options.count = 3;
        phones_ = std::make_unique<testsupport::FakePhone>(options);
        service_ = std::make_unique<testsupport::FakeService>(script({0, 1}, {2}));
        ASSERT_NE(service_->port(), 0);
        tokens_file_ = folder_.write_file("tokens.txt", kToken + "\r\n" + kOther + "\r\n");
    }

    // The programs end first, so none is still using the adb server when it is killed. After a
    // skip adb_ is null, hence the check.
    void TearDown() override {
        up_.reset();
        up2_.reset();
        if (adb_) adb_->run({"kill-server"});
    }

    // The service's script: kToken has the phones `first`, kOther the phones `second`.
    json script(const std::vector<int>& first, const std::vector<int>& second,
                const std::string& status = "ON") const {
        // The index of a phone becomes the last part of its name, so phone 2 is shown as
        // "Phone-P-2" and can be recognised in the output.
        auto rows = [&](const std::vector<int>& which) {
            json out = json::array();
            for (const int i : which)
                out.push_back(phone_row(phones_->endpoint(std::size_t(i)), "Phone", "P",
                                        std::to_string(i), "2030-01-01", status));
            return out;
        };
        return {{"tokens", {{kToken, {{"phones", rows(first)}, {"days", 30}}},
                            {kOther, {{"phones", rows(second)}, {"days", 30}}}}},
                {"notice", "Bảo trì lúc 23:00"}};
    }

    // The service's settings, and the test's adb server, which the program follows.
    clitest::Environment env() const {
        clitest::Environment more;
        for (const auto& [name, value] : service_->environment()) more.emplace_back(name, value);
        // Sends adb commands of the program to the test's private server. Without it they would go
        // to the default port, where the server of the machine's user may run.
        more.emplace_back("ANDROID_ADB_SERVER_PORT", std::to_string(adb_->port()));
        return folder_.environment(more);
    }

    // Starts an `up` and returns at once, without waiting for any output. An empty `tokens` stands
    // for the usual file with both tokens.
    std::unique_ptr<clitest::RunningCli> start_up(std::vector<std::string> extra,
                                                  const std::string& tokens = {}) {
        std::vector<std::string> args = {"up", "--tokens", tokens.empty() ? tokens_file_ : tokens};
        args.insert(args.end(), extra.begin(), extra.end());
        auto up = std::make_unique<clitest::RunningCli>(folder_, args, env());
        // Not an ASSERT, because the fatal checks return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(up->started());
        return up;
    }

    // The JSON lines up to and with the next "load" event.
    std::vector<json> events_until_load(clitest::RunningCli& up) {
        // Collects the events in order and stops at the load line, so on success back() of the
        // result is the load event. One deadline covers all the lines. If the load line does not
        // come, the test is marked as failed and the events so far are returned.
        std::vector<json> events;
        const auto deadline = std::chrono::steady_clock::now() + kSettle;
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<std::string> line = up.read_line(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            // No line means that the time is up or that the output has ended; in both cases there
            // is nothing more to wait for.
            if (!line) break;
            // With exceptions turned off, a line that is not JSON gives a discarded value. It is
            // reported as a failure and passed over, so the lines after it are still read.
            json event = json::parse(*line, nullptr, false);
            EXPECT_FALSE(event.is_discarded()) << "not a JSON line: " << *line;
            if (event.is_discarded()) continue;
            events.push_back(event);
            if (event.value("event", "") == "load") return events;
        }
        ADD_FAILURE() << "no load line; stderr:\n" << up.err();
        return events;
    }

    // The serials adb lists, and their states.
    std::map<std::string, std::string> adb_devices() const {
        std::map<std::string, std::string> out;
        std::istringstream lines(adb_->run({"devices"}).output);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t tab = line.find('\t');
            if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return out;
    }

    // A file that is missing or not valid JSON gives a discarded value and no exception. Callers
    // test for that before they look up a key.
    json status_file() const {
        return json::parse(folder_.read_file("status.json"), nullptr, false);
    }

    // Gathers the serials of the phone events of one kind, such as "added". Being a set, it counts
    // a serial named in two events once.
    static std::set<std::string> serials_of(const std::vector<json>& events, const std::string& kind) {
        std::set<std::string> out;
        for (const json& event : events)
            if (event.value("event", "") == "phone" && event.value("kind", "") == kind)
                out.insert(event.value("serial", ""));
        return out;
    }

    static void expect_no_clear_token(const std::string& text) {
        for (const std::string& token : {kToken, kOther})
            EXPECT_EQ(text.find(token), std::string::npos) << token << " in:\n" << text;
    }

    // Polls until the condition holds. The condition is tried before the deadline is looked at, so
    // it is tested at least once. It runs on the calling thread and may do work of its own, such
    // as reading further lines.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kSettle) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // Members are destroyed in reverse order, so the folder, which holds the program and its
    // files, is removed last.
    clitest::CliFolder folder_;
    std::unique_ptr<testsupport::AdbServer> adb_;
    std::unique_ptr<testsupport::FakePhone> phones_;
    std::unique_ptr<testsupport::FakeService> service_;
    std::string tokens_file_;
    std::unique_ptr<clitest::RunningCli> up_, up2_;
};

TEST_F(UpTest, JsonEventsThenTheLoadLineWithEveryPhoneAttached) {
    up_ = start_up({"--json", "--status-file", folder_.dir() + "/status.json"});
    const std::vector<json> events = events_until_load(*up_);
    ASSERT_FALSE(events.empty());
    const json& load = events.back();
    // The whole object is compared, so a missing or an additional key fails as well as a wrong
    // number.
    EXPECT_EQ(load, (json{{"event", "load"}, {"tokens", 2}, {"phones", 3}, {"without_phones", 0},
                          {"failed", 0}, {"tokens_read", true}, {"adb_missing", false},
                          {"completed", true}}));
    std::vector<json> added;
    for (const json& event : events)
        if (event["event"] == "phone") added.push_back(event);
    ASSERT_EQ(added.size(), 3u);
    std::set<std::string> endpoints;
    for (const json& event : added) {
        EXPECT_EQ(event["kind"], "added");
        EXPECT_TRUE(is_loopback_serial(event["serial"])) << event;
        EXPECT_EQ(event["expiry"], "2030-01-01");
        EXPECT_EQ(event["status"], "ON");
        EXPECT_EQ(std::string(event["name"]).rfind("Phone-P-", 0), 0u) << event;
        endpoints.insert(event["endpoint"].get<std::string>());
        // An added line may carry these keys and no others; a "reason", for instance, belongs to a
        // changed line.
        const std::set<std::string> keys = {"event", "kind", "serial", "name", "endpoint", "expiry", "status"};
        for (const auto& [key, value] : event.items()) EXPECT_TRUE(keys.count(key)) << key;
    }
    EXPECT_EQ(endpoints, (std::set<std::string>{phones_->endpoint(0), phones_->endpoint(1), phones_->endpoint(2)}));
    // Every serial of the lines is a device of adb once the load line is out.
    const auto devices = adb_devices();
    // A serial that adb does not list is compared as an empty state, so the failure names it; a
    // plain at() would throw instead.
    for (const std::string& serial : serials_of(events, "added"))
        EXPECT_EQ(devices.count(serial) ? devices.at(serial) : "", "device") << serial;

    // The status file holds the same phones and the summary.
    ASSERT_TRUE(wait_until([&] {
        const json status = status_file();
        // The discarded test has to come first: until the file exists and can be parsed there are
        // no keys to look up. Until the load is over, its summary is null.
        if (status.is_discarded() || status["phones"].size() != 3 || status["load"].is_null())
            return false;
        for (const json& phone : status["phones"])
            if (phone["attached"] != true) return false;
        return true;
    })) << folder_.read_file("status.json");
    // The file is read again because the value inside the wait is local to it.
    const json status = status_file();
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(status["load"]["phones"], 3);
    std::set<std::string> status_serials;
    for (const json& phone : status["phones"]) {
        status_serials.insert(phone["serial"].get<std::string>());
        for (const char* key : {"serial", "name", "endpoint", "expiry", "status", "attached"})
            EXPECT_TRUE(phone.contains(key)) << key << " in " << phone;
        EXPECT_EQ(phone["attached"], true) << phone;
    }
    EXPECT_EQ(status_serials, serials_of(events, "added"));

    // The notice and the watchers' lines come as events too; no token in the clear anywhere.
    EXPECT_TRUE(wait_until([&] {
        // Looks through every line kept so far before reading more, so a notice that came ahead of
        // the load line counts too. The short read at the end then adds a new line for the next
        // round, if there is one.
        for (const std::string& line : up_->lines())
            if (line.find("\"event\":\"notice\"") != std::string::npos) return true;
        up_->read_line(200ms);
        return false;
    })) << "no notice line";
    // By now the lines include the notice, so this search for tokens covers more than the events
    // up to the load line.
    std::string all;
    for (const std::string& line : up_->lines()) all += line + "\n";
    expect_no_clear_token(all);
    expect_no_clear_token(up_->err());
    expect_no_clear_token(folder_.read_file("status.json"));
}

TEST_F(UpTest, StopDetachesOnlyItsOwnSerialsAndLeavesAdbRunning) {
    // Both signals must lead to the same orderly stop, so the whole sequence is run once for each,
    // with a new `up` every time.
    for (const testsupport::ConsoleSignal stop :
         {testsupport::ConsoleSignal::Terminate, testsupport::ConsoleSignal::Interrupt}) {
        SCOPED_TRACE(stop == testsupport::ConsoleSignal::Terminate ? "SIGTERM" : "SIGINT");
        // Another tool's device on the same adb server: phone 2 straight, not through a relay.
        ASSERT_EQ(adb_->run({"connect", phones_->endpoint(2)}).exit_code, 0);
        // The connection has to be up before the program starts, so that a device missing after
        // the stop was lost because of the program.
        ASSERT_TRUE(adb_->wait_for_state(phones_->endpoint(2), "device", kSettle));
        up_ = start_up({"--json", "--status-file", folder_.dir() + "/status.json"});
        const std::set<std::string> own = serials_of(events_until_load(*up_), "added");
        // Three, although phone 2 is attached directly as well: the program's own connection to it
        // has a loopback serial, so adb lists that phone twice.
        ASSERT_EQ(own.size(), 3u);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(testsupport::send_console_signal(up_->id(), stop));
        // The wait is longer than the 5 s allowed below, so a stop that is slow but works is
        // reported with the time it took.
        const std::optional<int> code = up_->wait(10s);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(code) << "still running 10 s after the signal; stderr:\n" << up_->err();
        EXPECT_EQ(*code, 0) << up_->err();
        EXPECT_LT(took, 5s) << "the stop took " << std::chrono::duration<double>(took).count() << " s";
        EXPECT_TRUE(adb_->listening()) << "adb's server was stopped";
        const auto devices = adb_devices();
        // The program's serials must be gone from the list altogether, not just listed as offline.
        for (const std::string& serial : own) EXPECT_EQ(devices.count(serial), 0u) << serial << " still attached";
        EXPECT_EQ(devices.count(phones_->endpoint(2)) ? devices.at(phones_->endpoint(2)) : "", "device")
            << "the other tool's device went";
        EXPECT_TRUE(testsupport::process_exists(phones_->pid())) << "another program ended";
        // The final state is written before the program exits, so no waiting is needed here: the
        // process has already ended.
        const json status = status_file();
        ASSERT_FALSE(status.is_discarded()) << folder_.read_file("status.json");
        EXPECT_EQ(status["state"], "stopped");
        EXPECT_EQ(status["phones"], json::array());
        // The relays are closed: nothing listens on the serials' ports.
        for (const std::string& serial : own) {
            // The output is what is judged, not the exit status: adb prints "connected to" when a
            // connection was made.
            const testsupport::CommandResult connect = adb_->run({"connect", serial}, 20s);
            EXPECT_EQ(connect.output.find("connected to"), std::string::npos) << connect.output;
            // Clears whatever adb may have kept of the attempt, so the next round starts without
            // these serials.
            adb_->run({"disconnect", serial});
        }
        // Removes the ended run and its error file before the next round starts another.
        up_.reset();
    }
}

TEST_F(UpTest, ALostLinkIsAChangedLineWithItsReason) {
    up_ = start_up({"--json"});
    const std::vector<json> loaded = events_until_load(*up_);
    ASSERT_EQ(serials_of(loaded, "added").size(), 3u);
    // The phones' process ends: adb dials again through each relay, which cannot reach its phone.
    phones_.reset();
    std::optional<json> lost;
    const auto deadline = std::chrono::steady_clock::now() + kSettle;
    // A second without output is no reason to stop, since the loss is noticed only after adb's
    // connection has broken and been tried again. Only the overall deadline ends the search.
    while (!lost && std::chrono::steady_clock::now() < deadline) {
        std::optional<std::string> line = up_->read_line(1s);
        if (!line) continue;
        const json event = json::parse(*line, nullptr, false);
        // The status means "connection lost" in Vietnamese. Other changes may be reported on the
        // way to it and are passed over.
        if (event.value("kind", "") == "changed" && event.value("status", "") == "MẤT KẾT NỐI")
            lost = event;
    }
    ASSERT_TRUE(lost) << "no lost link line; stderr:\n" << up_->err();
    EXPECT_TRUE(lost->contains("reason")) << *lost;
    EXPECT_FALSE(lost->value("reason", "").empty()) << *lost;
    // The serial is one of those announced as added, so a reader can match the change to a phone
    // it already knows.
    EXPECT_TRUE(serials_of(loaded, "added").count(lost->value("serial", ""))) << *lost;
}

TEST_F(UpTest, APhoneDetachedByAnotherToolIsAChangedLineAndNotAttachedInTheStatusFile) {
    up_ = start_up({"--json", "--status-file", folder_.dir() + "/status.json"});
    const std::set<std::string> own = serials_of(events_until_load(*up_), "added");
    ASSERT_EQ(own.size(), 3u);
    const std::string serial = *own.begin();
    // This is a command from outside the program, which has to notice by itself that its device
    // has gone from adb.
    ASSERT_EQ(adb_->run({"disconnect", serial}).exit_code, 0);
    std::optional<json> detached;
    const auto deadline = std::chrono::steady_clock::now() + kSettle;
    while (!detached && std::chrono::steady_clock::now() < deadline) {
        std::optional<std::string> line = up_->read_line(1s);
        if (!line) continue;
        const json event = json::parse(*line, nullptr, false);
        // The search is by serial and not by status, so the first change reported for this phone
        // must already be the right one: "adb disconnected" in Vietnamese.
        if (event.value("kind", "") == "changed" && event.value("serial", "") == serial)
            detached = event;
    }
    ASSERT_TRUE(detached) << "no changed line; stderr:\n" << up_->err();
    EXPECT_EQ(detached->value("status", ""), "ADB ĐÃ NGẮT") << *detached;
    EXPECT_TRUE(wait_until([&] {
        const json status = status_file();
        if (status.is_discarded()) return false;
        // The phone must stay in the list with attached false. If it is not listed at all, the
        // wait goes on and in the end fails.
        for (const json& phone : status["phones"])
            if (phone["serial"] == serial) return phone["attached"] == false;
        return false;
    })) << folder_.read_file("status.json");
}

TEST_F(UpTest, HangupRefreshesAndTheStatusFileIsNeverHalfWritten) {
    up_ = start_up({"--status-file", folder_.dir() + "/status.json"});  // text lines
    ASSERT_TRUE(up_->read_until("load: ", kSettle)) << up_->err();
    // A copy, because the list goes on growing with the refreshes. Its size later marks where
    // their lines begin.
    std::vector<std::string> first = up_->lines();
    ASSERT_EQ(std::count_if(first.begin(), first.end(), [](const std::string& line) {
                  return line.rfind("phone added: Phone-P-", 0) == 0;
              }),
              3)
        << [&] { std::string all; for (auto& l : first) all += l + "\n"; return all; }();
    // read_until stops at the line that matched, so the load line is the last one kept so far.
    EXPECT_EQ(first.back(), "load: 3 phones attached, 0 tokens without phones, 0 tokens failed (2 tokens)");

    // A reader that reads the status file as fast as it can while the refreshes rewrite it.
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0}, broken{0};
    // The reader uses only the folder and the atomic counters; up_ stays with the main thread, so
    // the two need no lock.
    std::thread reader([&] {
        while (reading) {
            const std::string text = folder_.read_file("status.json");
            // Text cut off in the middle does not parse, and neither does an empty one, so a
            // moment in which the file is missing or has just been emptied counts as broken too.
            if (json::parse(text, nullptr, false).is_discarded()) ++broken;
            ++reads;
        }
    });

    // Phone 2 goes, phone 1 changes its status, phone 2 comes back under the first token.
    service_->set_script(script({0, 1}, {}, "OFF"));
    // The new script has to be in place before the signal, because the refresh asks the service
    // again. Waiting for the next load line then makes sure that this refresh is over.
    ASSERT_TRUE(testsupport::send_console_signal(up_->id(), testsupport::ConsoleSignal::Hangup));
    ASSERT_TRUE(up_->read_until("load: ", kSettle)) << up_->err();
    // Set only after the first refresh has finished. If both changes were made before one refresh,
    // phone 2 would just move between tokens and might never be reported as removed.
    service_->set_script(script({0, 1, 2}, {}, "OFF"));
    ASSERT_TRUE(testsupport::send_console_signal(up_->id(), testsupport::ConsoleSignal::Hangup));
    ASSERT_TRUE(up_->read_until("load: ", kSettle)) << up_->err();
    reading = false;
    // The counters are read after the join, so they are final.
    reader.join();
    EXPECT_EQ(broken, 0) << "of " << reads << " reads";
    // No broken read means little if there were hardly any, so a minimum number is asked for.
    EXPECT_GT(reads, 10);

    // Skips the lines of the first load, which also name these phones and would satisfy the
    // searches for added lines.
    std::vector<std::string> after(up_->lines().begin() + std::ptrdiff_t(first.size()), up_->lines().end());
    std::string all;
    for (const std::string& line : after) all += line + "\n";
    EXPECT_NE(all.find("phone removed: Phone-P-2  serial 127.0.0.1:"), std::string::npos) << all;
    EXPECT_NE(all.find("phone changed: Phone-P-0  serial 127.0.0.1:"), std::string::npos) << all;
    EXPECT_NE(all.find("status OFF"), std::string::npos) << all;
    EXPECT_NE(all.find("phone added: Phone-P-2  serial 127.0.0.1:"), std::string::npos) << all;
    // This is the second refresh: all three phones are under kToken and kOther has none. The
    // singular "1 token" is part of the expected text.
    EXPECT_NE(all.find("load: 3 phones attached, 1 token without phones, 0 tokens failed (2 tokens)"),
              std::string::npos)
        << all;
    const json status = status_file();
    EXPECT_EQ(status["phones"].size(), 3u) << status;
    EXPECT_EQ(status["load"]["without_phones"], 1);
}

TEST_F(UpTest, OneUpPerTokenFileAndOthersSideBySide) {
    up_ = start_up({"--json"});
    // The load line shows that the first `up` is fully running before the second is started on the
    // same file.
    events_until_load(*up_);
    // The limit of 30 s is there for the case that the second one is not turned away: it would run
    // on, be killed and come back without an exit status.
    const clitest::Finished second = clitest::run_cli(folder_, {"up", "--tokens", tokens_file_}, env(), "", 30s);
    ASSERT_TRUE(second.exit_code) << "a second up on the same token file kept running";
    EXPECT_EQ(*second.exit_code, 2);
    EXPECT_EQ(second.out, "");
    EXPECT_NE(second.err.find("already"), std::string::npos) << second.err;

    // Another token file (another token) runs beside it.
    const std::string other = folder_.write_file("other.txt", kOther + "\n");
    service_->set_script(script({0, 1}, {2}));
    // kOther also stands in tokens.txt, which the first `up` is using. Having one token in common
    // is therefore not enough to be turned away.
    up2_ = start_up({"--json"}, other);
    const std::vector<json> events = events_until_load(*up2_);
    ASSERT_FALSE(events.empty());
    // Only phone 2 belongs to kOther, so the second program attaches one phone while the first
    // keeps its three.
    EXPECT_EQ(events.back()["phones"], 1);
}

TEST_F(UpTest, APortAskedForIsTheSerialAndIsRememberedForTheNextUp) {
    // A port that is free at this moment, so the request should not fail because something else
    // listens there.
    const int wanted = testsupport::free_tcp_port();
    const std::string endpoint = phones_->endpoint(1);
    up_ = start_up({"--json", "--port", endpoint + "=" + std::to_string(wanted)});
    std::vector<json> events = events_until_load(*up_);
    std::map<std::string, std::string> serial_of;
    // Maps each endpoint to its serial, for comparison with the second run, where events may come
    // in another order.
    for (const json& event : events)
        if (event.value("kind", "") == "added") serial_of[event["endpoint"]] = event["serial"];
    ASSERT_EQ(serial_of.size(), 3u);
    // The port asked for becomes the port of the local relay, and so the end of the serial under
    // which adb knows the phone.
    EXPECT_EQ(serial_of[endpoint], "127.0.0.1:" + std::to_string(wanted));
    EXPECT_EQ(adb_devices()[serial_of[endpoint]], "device");
    ASSERT_TRUE(testsupport::send_console_signal(up_->id(), testsupport::ConsoleSignal::Terminate));
    // The first `up` must have ended before the next starts, since a second one on the same token
    // file is turned away while it runs.
    ASSERT_TRUE(up_->wait(10s));

    // The next up, without --port: every phone on the serial it had.
    up_ = start_up({"--json"});
    events = events_until_load(*up_);
    for (const json& event : events) {
        if (event.value("kind", "") != "added") continue;
        // This holds for all the phones, not only the one given with --port: ports the program
        // chose by itself are kept from run to run as well.
        EXPECT_EQ(event["serial"], serial_of[event["endpoint"]]) << event;
    }
}

TEST_F(UpTest, PortValuesAreCheckedBeforeAnythingIsAttached) {
    // A port another program listens on.
    asio::io_context context;
    // Port 0 lets the system choose a free one. The acceptor stays open to the end of the test, so
    // that port is taken during all the runs.
    asio::ip::tcp::acceptor holder(context, {asio::ip::address_v4::loopback(), 0});
    const int held = holder.local_endpoint().port();
    struct Case {
        std::string value;
        std::string says;
    };
    // The first four values are wrong by themselves: no equals sign, no port in the endpoint, a
    // port below 1024 and one in the refused range. The last is well formed and fails only when
    // the program tries to listen on it.
    const std::vector<Case> cases = {
        {"no-equals", "ENDPOINT=PORT"},
        {"10.0.0.1=40001", "host:port"},
        {phones_->endpoint(0) + "=80", "1024 to 65535"},
        {phones_->endpoint(0) + "=5560", "5555-5585"},
        {phones_->endpoint(0) + "=" + std::to_string(held), "cannot be listened on"},
    };
    // Cleared once before the loop, so the check after it covers every case.
    service_->clear_requests();
    for (const Case& c : cases) {
        // If a wrong value were accepted, `up` would keep running; the 30 s limit turns that into
        // a missing exit status.
        const clitest::Finished run =
            clitest::run_cli(folder_, {"up", "--tokens", tokens_file_, "--port", c.value}, env(), "", 30s);
        ASSERT_TRUE(run.exit_code) << c.value;
        EXPECT_EQ(*run.exit_code, 2) << c.value;
        EXPECT_EQ(run.out, "") << c.value;
        EXPECT_NE(run.err.find("--port " + c.value), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    EXPECT_TRUE(service_->requests().empty()) << "nothing asked";
    // The body runs only if adb lists a device, so each one left attached is reported with its
    // serial and an empty list passes.
    for (const auto& [serial, state] : adb_devices()) ADD_FAILURE() << serial << " attached";
}

}  // namespace
