// The device tracker: against the real adb server (a private one: its own port and HOME), found,
// lost when it is killed and found again as a new server when another adb command starts one;
// and against a small server of the test's own for what a real server does not show on demand
// (a listing split across reads, a refusal, a server that never answers).

#include "adb/device_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/adb_fixture.h"
#include "support/diag_capture.h"
#include "support/phone_fixture.h"
#include "support/system.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// What the tracker told, each event a line: "first server", "new server", "lost",
// "listing <serial> <state>, ...".
class Told {
public:
    adb::DeviceTracker::Events events() {
        adb::DeviceTracker::Events events;
        events.server_found = [this](bool first) { add(first ? "first server" : "new server"); };
        events.server_lost = [this] { add("lost"); };
        events.listing = [this](const std::vector<adb::TrackedDevice>& devices) {
            std::string line = "listing";
            for (const auto& device : devices)
                line += (line == "listing" ? " " : ", ") + device.serial + " " + device.state;
            add(line);
        };
        return events;
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // Waits until a line told after the first `after` ones satisfies `match`.
    bool wait_for(const std::function<bool(const std::string&)>& match, std::size_t after = 0,
                  std::chrono::milliseconds timeout = 20s) const {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, timeout, [&] {
            for (std::size_t i = after; i < lines_.size(); ++i)
                if (match(lines_[i])) return true;
            return false;
        });
    }
    bool wait_line(const std::string& line, std::size_t after = 0,
                   std::chrono::milliseconds timeout = 20s) const {
        return wait_for([&](const std::string& told) { return told == line; }, after, timeout);
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_.size();
    }

private:
    void add(std::string line) {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += "  " + line + "\n";
    return out;
}

// A server on 127.0.0.1 that answers each connection with `script(socket)` on its own thread:
// the script reads the request and writes what it wants. Connections are counted.
class ScriptedServer {
public:
    using Script = std::function<void(tcp::socket&)>;
    explicit ScriptedServer(Script script)
        : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), script_(std::move(script)) {
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket socket(io_);
                std::error_code error;
                acceptor_.accept(socket, error);
                if (error || stopping_) return;
                ++connections_;
                script_(socket);
            }
        });
    }
    ~ScriptedServer() {
        stopping_ = true;
        // Wakes the accept: a connection of its own.
        asio::io_context io;
        tcp::socket poke(io);
        std::error_code ignored;
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    int connections() const { return connections_; }

    // Reads the request; true when it is the tracking request.
    static bool read_request(tcp::socket& socket) {
        std::string request(adb::tracking_request().size(), '\0');
        std::error_code error;
        asio::read(socket, asio::buffer(&request[0], request.size()), error);
        return !error && request == adb::tracking_request();
    }
    // Each piece in a write of its own, a moment apart, so that the tracker reads them apart.
    static void write_pieces(tcp::socket& socket, const std::vector<std::string>& pieces) {
        socket.set_option(tcp::no_delay(true));
        for (const std::string& piece : pieces) {
            std::error_code error;
            asio::write(socket, asio::buffer(piece), error);
            std::this_thread::sleep_for(30ms);
        }
    }
    // Waits until the tracker closes the connection.
    static void wait_closed(tcp::socket& socket) {
        char byte;
        std::error_code error;
        while (!error) socket.read_some(asio::buffer(&byte, 1), error);
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    Script script_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
};

TEST(DeviceTracker, ListingSplitAcrossReadsIsToldWholeAndEachChangeOnce) {
    std::atomic<bool> request_seen{false};
    ScriptedServer server([&](tcp::socket& socket) {
        request_seen = ScriptedServer::read_request(socket);
        ScriptedServer::write_pieces(
            socket, {"OK", "AY00", "00", "0017127.0.0.1:", "40001\tdevice", "\n",
                     // the same listing again, then a change, two listings in one write
                     "0017127.0.0.1:40001\tdevice\n", "0018127.0.0.1:40001\toffline\n0000"});
        ScriptedServer::wait_closed(socket);
    });
    Told told;
    {
        adb::DeviceTracker tracker(server.port(), told.events(), 20ms);
        ASSERT_TRUE(told.wait_line("listing", 2)) << joined(told.lines());
        std::this_thread::sleep_for(100ms);  // nothing more comes
        // stop() ends the connection and the thread; nothing is told after it.
        const auto start = Clock::now();
        tracker.stop();
        EXPECT_LT(Clock::now() - start, 2s);
    }
    EXPECT_TRUE(request_seen);
    EXPECT_EQ(told.lines(),
              (std::vector<std::string>{"first server", "listing", "listing 127.0.0.1:40001 device",
                                        "listing 127.0.0.1:40001 offline", "listing"}));
    EXPECT_EQ(server.connections(), 1);
}

// A server that refuses, or that says nothing at all: the tracker says so once and tries again
// after its pause, and tells of no server.
TEST(DeviceTracker, RefusalOrSilenceIsTriedAgainAndNeverAServer) {
    struct Case {
        const char* name;
        std::vector<std::string> answer;  // empty: none, the connection is held silent
        std::string diag_line;            // expected once, after "... device tracking "
    };
    const Case cases[] = {
        {"refused", {"FAIL0014unknown host service"}, "refused: unknown host service"},
        {"another protocol", {"HTTP/1.0 400\r\n"}, "answered with what adb does not send"},
        {"silent", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::DiagCapture diag;
        ScriptedServer server([&](tcp::socket& socket) {
            ScriptedServer::read_request(socket);
            ScriptedServer::write_pieces(socket, c.answer);
            ScriptedServer::wait_closed(socket);  // the tracker gives up, or closes after FAIL
        });
        Told told;
        adb::DeviceTracker tracker(server.port(), told.events(), 20ms, 150ms);
        const auto deadline = Clock::now() + 20s;
        while (server.connections() < 4 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        tracker.stop();
        EXPECT_GE(server.connections(), 4);
        EXPECT_TRUE(told.lines().empty()) << joined(told.lines());
        const std::string prefix =
            "adb server at 127.0.0.1:" + std::to_string(server.port()) + ": device tracking ";
        if (c.diag_line.empty())
            EXPECT_EQ(diag.count_prefix(prefix), 0) << joined(diag.lines());
        else
            EXPECT_EQ(diag.lines(), std::vector<std::string>{prefix + c.diag_line});
    }
}

// The port the adb tool would use: the tracker must follow the same server as the commands.
TEST(DeviceTracker, ServerPortIsTheOneTheAdbToolTakes) {
    const std::optional<std::string> saved =
        testsupport::environment_variable("ANDROID_ADB_SERVER_PORT");
    const struct {
        const char* value;  // nullptr: not set
        unsigned short port;
    } cases[] = {{nullptr, 5037}, {"", 5037},      {"41234", 41234}, {"65535", 65535},
                 {"0", 5037},     {"70000", 5037}, {"12x", 5037},    {"-5", 5037}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(not set)");
        if (c.value)
            testsupport::set_environment_variable("ANDROID_ADB_SERVER_PORT", c.value);
        else
            testsupport::unset_environment_variable("ANDROID_ADB_SERVER_PORT");
        EXPECT_EQ(adb::server_port_from_environment(), c.port);
    }
    if (saved)
        testsupport::set_environment_variable("ANDROID_ADB_SERVER_PORT", *saved);
    else
        testsupport::unset_environment_variable("ANDROID_ADB_SERVER_PORT");
}

class RealAdbTracking : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::AdbServer::system_adb().empty()) GTEST_SKIP() << "no adb on PATH";
        server_ = std::make_unique<testsupport::AdbServer>(testsupport::AdbServer::Start::Never);
    }
    std::unique_ptr<testsupport::AdbServer> server_;
};

// No server at first, as after a restart of the computer: the tracker starts none (only another
// adb command does) and finds the one started; a device attached shows in its listings; the
// server killed is lost, and the next adb command's server is a new one, with no devices.
TEST_F(RealAdbTracking, FindsTheServerLosesItWhenKilledAndFindsTheNewOne) {
    testsupport::FakePhone phone;
    Told told;
    adb::DeviceTracker tracker(static_cast<unsigned short>(server_->port()), told.events(), 50ms);

    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(server_->listening()) << "the tracker started a server";
    EXPECT_TRUE(told.lines().empty()) << joined(told.lines());

    ASSERT_EQ(server_->run({"start-server"}).exit_code, 0);
    ASSERT_TRUE(told.wait_line("listing")) << joined(told.lines());
    EXPECT_EQ(told.lines().front(), "first server");

    server_->run({"connect", phone.endpoint()});
    ASSERT_TRUE(told.wait_line("listing " + phone.endpoint() + " device")) << joined(told.lines());

    std::size_t before = told.size();
    server_->run({"kill-server"});
    ASSERT_TRUE(told.wait_line("lost", before)) << joined(told.lines());

    before = told.size();
    const auto restarted = Clock::now();
    ASSERT_EQ(server_->run({"devices"}).exit_code, 0);  // starts a new server
    ASSERT_TRUE(told.wait_line("listing", before, 10s)) << joined(told.lines());
    std::cerr
        << "new server's first listing told "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count()
        << " ms after \"adb devices\" started it\n";
    const std::vector<std::string> lines = told.lines();
    EXPECT_EQ(lines[before], "new server") << joined(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "first server"), 1) << joined(lines);
    tracker.stop();
}

}  // namespace
