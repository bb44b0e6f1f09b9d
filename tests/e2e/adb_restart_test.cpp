// The adb server restarted by another tool, end to end: the session follows the real adb server
// (a private one: its own port and HOME) with its built-in pause, and its phones are emulated
// phones reached through the relays. "adb kill-server" and then "adb devices" (what an IDE, an
// automation tool or a person does when adb misbehaves) start a new server that knows none of
// the relays: every phone is attached to it again without a click. A phone someone detaches on
// purpose ("adb disconnect <serial>") stays detached, its row says so, and a reconnect or a load
// attaches it again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "account/token_file.h"
#include "session/session.h"
#include "support/adb_fixture.h"
#include "support/diag_capture.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"
#include "support/workers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the suite runs beside others and under the sanitizers.
constexpr auto kSettle = 30s;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kSettle) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

class AdbRestart : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::AdbServer::system_adb().empty())
            GTEST_SKIP() << "no adb on PATH (Debian package adb)";
        std::random_device random;
        for (;;) {
            dir_ = fs::temp_directory_path() / ("morventa-restart-" + std::to_string(random()));
            if (fs::create_directory(dir_)) break;
        }
        adb_ = std::make_unique<testsupport::AdbServer>();
        tool_ = adb_->install_wrapper(dir_.string());
        testsupport::PhoneOptions options;
        options.count = 2;
        phones_ = std::make_unique<testsupport::FakePhone>(options);
        nlohmann::json rows = nlohmann::json::array();
        for (std::size_t i = 0; i < 2; ++i)
            rows.push_back(testsupport::phone_row(phones_->endpoint(i), "Restart", "Phone",
                                                  std::to_string(i + 1)));
        service_ = std::make_unique<testsupport::FakeService>(
            nlohmann::json{{"tokens", {{"tok-restart", {{"phones", rows}}}}}});
        ASSERT_NE(service_->port(), 0);
        const fs::path tokens = account::token_file_path(dir_.string());
        fs::create_directories(tokens.parent_path());
        std::ofstream(tokens, std::ios::binary) << "tok-restart\n";

        session::Dependencies deps;
        deps.program_dir = dir_.string();
        deps.service = service_->config(15s, 5s);
        deps.adb_tool = tool_;
        deps.start_worker = workers_.starter();
        deps.pause = [](std::chrono::seconds) { return false; };  // the monitor makes one pass
        deps.adb_server_port = static_cast<unsigned short>(adb_->port());  // the built-in pause
        session::Events events;
        events.phone = [this](const session::PhoneEvent& event) {
            std::lock_guard<std::mutex> guard(lock_);
            told_detached_ += event.row.detached_from_adb;
        };
        events.load_ended = [this](const session::LoadSummary&) {
            std::lock_guard<std::mutex> guard(lock_);
            ++loads_ended_;
        };
        session_ = std::make_unique<session::Session>(std::move(deps), std::move(events));
    }

    void TearDown() override {
        if (!adb_) return;
        if (HasFailure()) {
            std::string log = adb_->server_log();
            if (log.size() > 4000) log = log.substr(log.size() - 4000);
            std::cerr << "adb server log (tail):\n" << log << "\n";
        }
        workers_.join_all();
        session_.reset();
        adb_->run({"kill-server"});
        workers_.join_all();
        adb_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void load() {
        int ended = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            ended = loads_ended_;
        }
        session_->load();
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> guard(lock_);
            return loads_ended_ > ended;
        })) << "the load did not end";
    }

    std::vector<std::string> relays() const {
        std::vector<std::string> out;
        for (const auto& phone : session_->phones()) out.push_back(phone.row.relay_address);
        return out;
    }

    const session::PhoneView* view_of(const std::vector<session::PhoneView>& views,
                                      const std::string& relay) const {
        for (const auto& phone : views)
            if (phone.row.relay_address == relay) return &phone;
        return nullptr;
    }

    // The session's row and view agree with adb on `relay`: attached ("device") or detached
    // (not listed at all).
    bool session_says(const std::string& relay, bool attached) const {
        const auto views = session_->phones();
        const session::PhoneView* phone = view_of(views, relay);
        return phone && phone->attached == attached && phone->row.detached_from_adb == !attached;
    }

    bool every_phone_device() const {
        for (const auto& relay : relays())
            if (adb_->device_state(relay) != "device") return false;
        return true;
    }

    fs::path dir_;
    std::unique_ptr<testsupport::AdbServer> adb_;
    std::string tool_;
    std::unique_ptr<testsupport::FakePhone> phones_;
    std::unique_ptr<testsupport::FakeService> service_;
    testsupport::TrackedWorkers workers_;
    std::unique_ptr<session::Session> session_;
    testsupport::DiagCapture diag_;

    // Row events that said a phone is detached.
    int told_detached() {
        std::lock_guard<std::mutex> guard(lock_);
        return told_detached_;
    }

private:
    std::mutex lock_;
    int loads_ended_ = 0;
    int told_detached_ = 0;
};

// Both phones "device"; the server killed and started again by another adb command: the rows say
// adb holds neither while no server runs, and both are attached to the new server within 10 s of
// its start, with one log line; also a phone that had been detached on purpose before.
TEST_F(AdbRestart, KilledServerAndANewOneGetEveryPhoneBackWithoutAClick) {
    load();
    const std::vector<std::string> relay = relays();
    ASSERT_EQ(relay.size(), 2u);
    ASSERT_TRUE(wait_until([&] { return every_phone_device(); })) << "not attached at first";
    ASSERT_TRUE(
        wait_until([&] { return session_says(relay[0], true) && session_says(relay[1], true); }));
    EXPECT_EQ(diag_.count_prefix("adb server restarted"), 0);
    // While the load's connects ran and the handshakes went on, no row said adb lacks its phone.
    EXPECT_EQ(told_detached(), 0);

    // The second detached on purpose first; a new server takes every phone all the same.
    adb_->run({"disconnect", relay[1]});
    ASSERT_TRUE(wait_until([&] { return session_says(relay[1], false); }));

    adb_->run({"kill-server"});
    ASSERT_TRUE(wait_until([&] { return !adb_->listening(); }));
    // No server: adb holds nothing, and no row looks as if it did.
    EXPECT_TRUE(wait_until(
        [&] { return session_says(relay[0], false) && session_says(relay[1], false); }, 5s));

    const auto restarted = Clock::now();
    ASSERT_EQ(adb_->run({"devices"}).exit_code, 0);  // starts a new server, as another tool does
    const bool back = wait_until([&] { return every_phone_device(); }, 10s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted);
    std::cerr << "both phones \"device\" " << took.count()
              << " ms after \"adb devices\" started the new server\n";
    EXPECT_TRUE(back) << "not attached to the new server within 10 s";
    EXPECT_TRUE(wait_until(
        [&] { return session_says(relay[0], true) && session_says(relay[1], true); }, 5s));
    EXPECT_EQ(diag_.count_prefix("adb server restarted: attaching 2 phones again"), 1);
    EXPECT_EQ(diag_.count_prefix("adb server restarted"), 1);
    EXPECT_EQ(relays(), relay) << "the phones keep their relays";
}

// "adb disconnect <serial>" while the same server runs: that phone stays detached (its row says
// so, the other is untouched) until KẾT NỐI TERAMOX, and again until LOAD TOKEN.
TEST_F(AdbRestart, PhoneDetachedOnPurposeStaysDetachedUntilReconnectOrLoad) {
    load();
    const std::vector<std::string> relay = relays();
    ASSERT_EQ(relay.size(), 2u);
    ASSERT_TRUE(wait_until([&] { return every_phone_device(); }));
    ASSERT_TRUE(
        wait_until([&] { return session_says(relay[0], true) && session_says(relay[1], true); }));

    for (const char* how : {"reconnect", "load"}) {
        SCOPED_TRACE(how);
        adb_->run({"disconnect", relay[0]});
        ASSERT_TRUE(wait_until([&] { return session_says(relay[0], false); }))
            << "the row does not say adb lacks the phone";
        // Several of the tracker's pauses later it is still detached, and the other still there.
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(adb_->device_state(relay[0]), "");
        EXPECT_TRUE(session_says(relay[0], false));
        EXPECT_EQ(adb_->device_state(relay[1]), "device");
        EXPECT_TRUE(session_says(relay[1], true));

        if (std::string(how) == "reconnect")
            session_->reconnect({relay[0]});
        else
            load();
        EXPECT_TRUE(adb_->wait_for_state(relay[0], "device", kSettle));
        EXPECT_TRUE(wait_until([&] { return session_says(relay[0], true); }));
    }
    EXPECT_EQ(diag_.count_prefix("adb server restarted"), 0);
}

}  // namespace
