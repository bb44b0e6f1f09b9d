// The console program's parts that decide alone: its command line and the --port values.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/port_requests.h"

namespace {

// Reads two command lines into the same pair of streams, so the two checks at the end prove that
// neither of them printed anything.
TEST(CommandLine, OptionsBeforeOrAfterTheCommandAndRepeatedPorts) {
    std::ostringstream out, err;
    const cli::CommandLine read = cli::read_command_line(
        {"--tokens", "a.txt", "up", "--json", "--port", "10.0.0.1:5555=40001", "--status-file",
         "s.json", "--port", "h:1=40002"},
        out, err);
    ASSERT_TRUE(read.options) << err.str();
    EXPECT_EQ(read.options->command, cli::Options::Command::Up);
    EXPECT_EQ(read.options->tokens, "a.txt");
    EXPECT_TRUE(read.options->json);
    EXPECT_EQ(read.options->status_file, "s.json");
    // A repeated --port adds to the list instead of replacing the earlier value, and the order of
    // the command line is kept.
    EXPECT_EQ(read.options->ports, (std::vector<std::string>{"10.0.0.1:5555=40001", "h:1=40002"}));

    // A lone "-" after --tokens is taken as its value, not as an option. Without --json the flag
    // stays false.
    const cli::CommandLine after = cli::read_command_line({"list", "--tokens", "-"}, out, err);
    ASSERT_TRUE(after.options) << err.str();
    EXPECT_EQ(after.options->command, cli::Options::Command::List);
    EXPECT_EQ(after.options->tokens, "-");
    EXPECT_FALSE(after.options->json);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
}

TEST(PortRequests, EachWrongValueIsNamedWithWhy) {
    struct Case {
        std::string value;
        std::string why;  // empty: accepted
    };
    // The limits are tried from both sides: 1024 and 65535 pass, 1023 and 65536 do not. Within
    // that range 5555 to 5585 are refused, both ends included, and 5586 passes again. The phone's
    // own port has other limits: 7 is fine, 0 and 65536 are not. An address with several colons is
    // refused, since the host and its port could not be told apart.
    const std::vector<Case> cases = {
        {"10.0.0.1:5555=40001", ""},
        {"phone.example:7=1024", ""},
        {"phone.example:7=65535", ""},
        {"10.0.0.1:5555", "ENDPOINT=PORT"},
        {"10.0.0.1=40001", "is not host:port"},
        {":5555=40001", "is not host:port"},
        {"a b:5555=40001", "is not host:port"},
        {"10.0.0.1:=40001", "is not host:port"},
        {"10.0.0.1:0=40001", "is not host:port"},
        {"10.0.0.1:65536=40001", "is not host:port"},
        {"fe80::1:5555=40001", "is not host:port"},
        {"10.0.0.1:5555=", "1024 to 65535"},
        {"10.0.0.1:5555=1023", "1024 to 65535"},
        {"10.0.0.1:5555=65536", "1024 to 65535"},
        {"10.0.0.1:5555=4000x", "1024 to 65535"},
        {"10.0.0.1:5555=-4000", "1024 to 65535"},
        {"10.0.0.1:5555=5555", "5555-5585"},
        {"10.0.0.1:5555=5585", "5555-5585"},
        {"10.0.0.1:5555=5586", ""},
    };
    for (const Case& c : cases) {
        // One value per call, so an error can only be about that value.
        const cli::PortRequests read = cli::read_port_requests({c.value});
        if (c.why.empty()) {
            // The message after << is evaluated only when the check fails, which is when there is
            // an error to dereference.
            EXPECT_FALSE(read.error) << c.value << ": " << *read.error;
            ASSERT_EQ(read.requests.size(), 1u) << c.value;
            continue;
        }
        ASSERT_TRUE(read.error) << c.value;
        // The message begins with the option and the value as typed, so a user who gave several
        // can find the wrong one.
        EXPECT_EQ(read.error->rfind("--port " + c.value + ": ", 0), 0u) << *read.error;
        EXPECT_NE(read.error->find(c.why), std::string::npos) << *read.error;
        EXPECT_TRUE(read.requests.empty());
    }
}

TEST(PortRequests, OnePortPerEndpointAndOneEndpointPerPort) {
    // Three values give two requests: the repeated a:1=40001 is dropped and the order of first
    // appearance kept, so b:1 is at index 1.
    cli::PortRequests read = cli::read_port_requests({"a:1=40001", "b:1=40002", "a:1=40001"});
    ASSERT_FALSE(read.error);
    ASSERT_EQ(read.requests.size(), 2u) << "the same request twice is one";
    EXPECT_EQ(read.requests[1].endpoint, "b:1");
    EXPECT_EQ(read.requests[1].port, 40002);

    // Two endpoints cannot share a port. The error names the later value, the one that clashes
    // with what was already accepted.
    read = cli::read_port_requests({"a:1=40001", "b:1=40001"});
    ASSERT_TRUE(read.error);
    EXPECT_NE(read.error->find("--port b:1=40001"), std::string::npos) << *read.error;
    // The reverse clash: one endpoint with two different ports is an error, and here too the later
    // value is named.
    read = cli::read_port_requests({"a:1=40001", "a:1=40002"});
    ASSERT_TRUE(read.error);
    EXPECT_NE(read.error->find("--port a:1=40002"), std::string::npos) << *read.error;
}

}  // namespace
