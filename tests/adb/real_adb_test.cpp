// The adb commands against the real adb client, each test on a private adb server of its own
// (its own port and HOME), stopped at the end with "adb kill-server" under the same settings. A
// Windows test program under Wine runs the adb tool as ADB\adb.exe, a stand-in that has the Linux
// side run the real adb (see support/adb_fixture.h).

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "adb/adb.h"
#include "support/adb_fixture.h"
#include "support/diag_capture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Output;

namespace {

using Clock = std::chrono::steady_clock;

// A port on 127.0.0.1 that nothing listens on now, outside adb's emulator range.
unsigned short free_port() {
    for (;;) {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        const unsigned short port = acceptor.local_endpoint().port();
        if (port < 5555 || port > 5585) return port;
    }
}

class RealAdb : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::AdbServer::system_adb().empty()) GTEST_SKIP() << "no adb on PATH";
        // No server runs before the first command, as on a user's computer.
        server_ = std::make_unique<testsupport::AdbServer>(testsupport::AdbServer::Start::Never);
        // The tool the library runs: the system's adb, on this test's own server.
        tool_ = server_->install_wrapper((fs::path(server_->home()) / "work").string());
    }

    void TearDown() override {
        if (tool_.empty()) return;
        platform::run_process(tool_, {"kill-server"}, Output::Discard, 20s);
        server_.reset();
    }

    adb::AdbCommands make_adb() const {
        return adb::AdbCommands(tool_, adb::process_runner());
    }

    std::unique_ptr<testsupport::AdbServer> server_;
    std::string tool_;
};

TEST_F(RealAdb, FreshServerListsNoNetworkDevices) {
    // The first command starts the server; its start-up report goes to standard error.
    const auto start = Clock::now();
    const auto raw = platform::run_process(tool_, {"devices"}, Output::Capture, 30s);
    ASSERT_TRUE(raw.started);
    EXPECT_FALSE(raw.timed_out);
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(raw.output.rfind("List of devices attached\n", 0), 0u) << raw.output;
    EXPECT_EQ(raw.output.find("daemon"), std::string::npos) << raw.output;

    EXPECT_TRUE(make_adb().network_devices().empty());
}

// Several threads of the program make sure of the server at the same moment, with none running:
// one server starts, none of them fails, and adb's report of the start (which it writes on
// standard error) reaches the diagnostic output once. Later calls find it running and say nothing.
TEST_F(RealAdb, StartServerFromManyThreadsStartsOneServerAndForwardsItsReport) {
    const adb::AdbCommands adb = make_adb();
    testsupport::DiagCapture diag;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            adb.start_server();
        });
    go = true;
    for (auto& thread : threads) thread.join();

    int started = 0;
    std::string all;
    for (const auto& line : diag.lines()) {
        all += line + "\n";
        started += line.find("daemon started successfully") != std::string::npos;
        EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    }
    EXPECT_EQ(started, 1) << all;
    const auto listing = platform::run_process(tool_, {"devices"}, Output::Capture, 30s);
    EXPECT_EQ(listing.output.rfind("List of devices attached\n", 0), 0u) << listing.output;

    const std::size_t before = diag.lines().size();
    adb.start_server();
    EXPECT_EQ(diag.lines().size(), before);
}

TEST_F(RealAdb, ConnectToClosedPortFailsQuietly) {
    const std::string device = "127.0.0.1:" + std::to_string(free_port());
    const adb::AdbCommands adb = make_adb();
    testsupport::DiagCapture diag;
    const auto start = Clock::now();
    adb.connect(device);
    EXPECT_LT(Clock::now() - start, 30s);
    // adb's own report reaches the diagnostic output, whatever it says.
    bool reported = false;
    for (const auto& l : diag.lines()) reported |= l.find(device) != std::string::npos;
    EXPECT_TRUE(reported);

    EXPECT_TRUE(adb.network_devices().empty());
    adb.disconnect(device);
    adb.disconnect_all();
    EXPECT_TRUE(adb.network_devices().empty());
}

}  // namespace
