// Relays between test hosts made of network namespaces joined by a veth pair (private addresses
// that exist only inside them):
//  - who can reach a relay: tests/relay/netns_reach.sh runs a relay task (relay_peer) with an
//    emulated phone and adb in the first host, and tries the relay's port at the first host's
//    network address from the second;
//  - a link that goes silent: tests/relay/netns_silent.sh puts the phone alone in the second host,
//    drops its packets for a while (nftables) and times how soon adb reaches it through the relay
//    once they flow again.
// The scripts need root; elsewhere the tests are skipped with the script's reason.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;

std::string skipped;  // the reason the last script gave for skipping

// Runs one of the scripts; its output, or nothing when the test was skipped.
std::optional<std::string> run_script(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {testsupport::source_dir() + "/tests/relay/" + script,
                               MORVENTA_RELAY_PEER, testsupport::tools_dir() + "/fake_phone.py",
                               testsupport::python()});
    const platform::ProcessResult run =
        platform::run_process("/bin/bash", args, platform::Output::Capture, 180s);
    EXPECT_TRUE(run.started) << "cannot run /bin/bash";
    EXPECT_FALSE(run.timed_out) << run.output;
    if (run.exit_code == 77) {
        std::string reason = run.output.substr(run.output.rfind("SKIP ") + 5);
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        skipped = reason;
        return std::nullopt;
    }
    std::cout << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return run.output;
}

// The "CHECK ..." lines of a script's output, each of which must say "ok"; how many there were.
int expect_checks_ok(const std::string& output) {
    int checks = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("CHECK ", 0) != 0) continue;
        ++checks;
        EXPECT_EQ(line.rfind("CHECK ok ", 0), 0u) << line;
    }
    return checks;
}

TEST(RelayReach, OnlyThisComputerReachesARelay) {
    const auto output = run_script("netns_reach.sh", {});
    if (!output) GTEST_SKIP() << "no test hosts of network namespaces: " << skipped;
    EXPECT_EQ(expect_checks_ok(*output), 6) << *output;
}

// A link that answers nothing for 14 s while an adb command waits on it: with a short link watch
// (probes after 1 s idle, every 1 s, dropped after 2 s unanswered) the relay closes its connection
// to the phone while the link is silent, adb dials again through the relay, and once the packets
// flow the phone is "device" and answers through the relay within 5 s. Without the watch, the
// connection waits out the system's retransmission back-off: about 12 s after a 14 s outage.
// (The built-in watch and a 60 s outage, beside adb straight to the phone, are measured by
// scripts/bench.sh --part silent-link.)
TEST(SilentLink, RelayAnswersSoonAfterTheLinkReturns) {
    const auto output = run_script("netns_silent.sh", {"14", "5", "1000,1000,2,2000"});
    if (!output) GTEST_SKIP() << "no test hosts of network namespaces: " << skipped;
    EXPECT_EQ(expect_checks_ok(*output), 2) << *output;
    EXPECT_NE(output->find("BACK relay "), std::string::npos) << *output;
}

// The same silence on an idle relayed connection (nothing sent into it): no data waits for an
// acknowledgement, so only the relay's keepalive probes find the link silent. With the short
// watch the relay ends its connection to the phone within the 14 s outage (with the probes after
// 100 s idle instead it does not), adb sees the device go, and once the link is back the phone
// answers through the relay within 5 s.
TEST(SilentLink, IdleConnectionIsNoticedByTheProbes) {
    const auto output = run_script("netns_silent.sh", {"14", "5", "1000,1000,2,2000", "idle"});
    if (!output) GTEST_SKIP() << "no test hosts of network namespaces: " << skipped;
    EXPECT_EQ(expect_checks_ok(*output), 3) << *output;
    EXPECT_EQ(output->find("DROPPED never"), std::string::npos) << *output;
}

}  // namespace
