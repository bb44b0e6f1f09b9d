// Who can reach a relay, between two test hosts: tests/relay/netns_reach.sh makes two network
// namespaces joined by a veth pair (private addresses that exist only inside them), runs a relay
// task (relay_peer) with an emulated phone and adb in the first, and tries the relay's port at the
// first host's network address from the second. The script needs root; elsewhere the test is
// skipped with the script's reason.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;

TEST(RelayReach, OnlyThisComputerReachesARelay) {
    const platform::ProcessResult run = platform::run_process(
        "/bin/bash",
        {testsupport::source_dir() + "/tests/relay/netns_reach.sh", MORVENTA_RELAY_PEER,
         testsupport::tools_dir() + "/fake_phone.py", testsupport::python()},
        platform::Output::Capture, 180s);
    ASSERT_TRUE(run.started) << "cannot run /bin/bash";
    ASSERT_FALSE(run.timed_out) << run.output;
    if (run.exit_code == 77) {
        std::string reason = run.output.substr(run.output.rfind("SKIP ") + 5);
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        GTEST_SKIP() << "no test hosts of network namespaces: " << reason;
    }
    std::cout << run.output;
    int checks = 0;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("CHECK ", 0) != 0) continue;
        ++checks;
        EXPECT_EQ(line.rfind("CHECK ok ", 0), 0u) << line;
    }
    EXPECT_EQ(checks, 6) << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
}

}  // namespace
