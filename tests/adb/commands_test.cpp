// The adb commands with a recording runner in place of the adb tool: the exact command lines and
// output modes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include "adb/adb.h"
#include "adb/adb_tool.h"
#include "support/diag_capture.h"
#include "support/peer_process.h"
#include "support/stand_in.h"

namespace {

namespace fs = std::filesystem;

using platform::Output;

struct Call {
    std::string program;
    std::vector<std::string> args;
    Output output;
    // The output mode counts too: the right command line run with Capture instead of Forward is a
    // different call.
    bool operator==(const Call& o) const {
        return program == o.program && args == o.args && output == o.output;
    }
};

// GoogleTest prints a failed comparison with this. The brackets keep argument borders visible:
// "[connect] [host name:1]" is two arguments, not three.
std::ostream& operator<<(std::ostream& os, const Call& c) {
    os << c.program;
    for (const auto& a : c.args) os << " [" << a << "]";
    return os << " mode " << static_cast<int>(c.output);
}

// Stands in for the adb tool: records every command and answers "devices" with `listing`.
struct Recorder {
    // Guards `calls`, which the runner appends to and taken() copies.
    std::mutex mutex;
    std::vector<Call> calls;
    std::string listing;
    bool started = true;
    bool timed_out = false;

    // The returned function holds a pointer to this Recorder, so the Recorder must outlive the
    // AdbCommands using it; the tests declare it first for that reason.
    platform::ProcessRunner runner() {
        return [this](const std::string& program, const std::vector<std::string>& args,
                      Output output) {
            std::lock_guard<std::mutex> guard(mutex);
            // Recorded before the result is made up, so a run that is to fail still shows in
            // `calls`.
            calls.push_back({program, args, output});
            platform::ProcessResult r;
            r.started = started;
            r.timed_out = timed_out;
            r.exit_code = started && !timed_out ? 0 : -1;
            // Only the exact argument list {"devices"} gets the listing. A timed-out run gets it
            // as well, with exit code -1, so a test can tell whether output from such a run is
            // wrongly used.
            if (started && args == std::vector<std::string>{"devices"}) r.output = listing;
            return r;
        };
    }
    std::vector<Call> taken() {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
};

const std::string kTool = "ADB/adb";
// Two network devices ready for use, one USB serial and one offline address. The blank line at the
// end matters: the parser skips the last two pieces of the text, which would otherwise include a
// device line.
const std::string kListing =
    "List of devices attached\n192.168.1.20:40001\tdevice\nR58M123ABCD\tdevice\n"
    "192.168.1.20:40002\tdevice\n192.168.1.20:40003\toffline\n\n";

TEST(AdbCommands, EachCommandRunsItsCommandLineWithItsOutputMode) {
    struct Case {
        const char* name;
        std::function<void(const adb::AdbCommands&)> command;
        Call expected;
    };
    const Case cases[] = {
        {"connect",
         [](const adb::AdbCommands& a) { a.connect("192.168.1.20:40001"); },
         {kTool, {"connect", "192.168.1.20:40001"}, Output::Forward}},
        {"disconnect",
         [](const adb::AdbCommands& a) { a.disconnect("192.168.1.20:40001"); },
         {kTool, {"disconnect", "192.168.1.20:40001"}, Output::Forward}},
        {"address with a space stays one argument",
         [](const adb::AdbCommands& a) { a.connect("host name:1"); },
         {kTool, {"connect", "host name:1"}, Output::Forward}},
        {"listing",
         [](const adb::AdbCommands& a) { a.network_devices(); },
         {kTool, {"devices"}, Output::Capture}},
        {"start the server",
         [](const adb::AdbCommands& a) { a.start_server(); },
         {kTool, {"start-server"}, Output::ForwardAll}},
        {"disconnect all",
         [](const adb::AdbCommands& a) { a.disconnect_all(); },
         {kTool, {"disconnect"}, Output::Discard}},
    };
    // Each case has a fresh Recorder, so comparing with a one-element vector also proves that the
    // command ran the tool exactly once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        const adb::AdbCommands adb(kTool, rec.runner());
        c.command(adb);
        EXPECT_EQ(rec.taken(), std::vector<Call>{c.expected});
    }
}

// "adb disconnect ''" detaches every device: an empty address runs nothing.
TEST(AdbCommands, DisconnectOfAnEmptyAddressRunsNothing) {
    Recorder rec;
    const adb::AdbCommands adb(kTool, rec.runner());
    adb.disconnect("");
    // Neither {"disconnect", ""} nor the bare {"disconnect"} that disconnect_all sends may be
    // recorded.
    EXPECT_TRUE(rec.taken().empty());
}

TEST(AdbCommands, ListingReturnsNetworkSerialsAndWritesConsideredLines) {
    Recorder rec;
    rec.listing = kListing;
    const adb::AdbCommands adb(kTool, rec.runner());
    testsupport::DiagCapture diag;
    // The USB line has no "." and the offline line has no "device", so neither gives a serial;
    // both still reach the diagnostics checked below.
    EXPECT_EQ(adb.network_devices(),
              (std::vector<std::string>{"192.168.1.20:40001", "192.168.1.20:40002"}));
    EXPECT_EQ(diag.lines(), (std::vector<std::string>{
                                "192.168.1.20:40001\tdevice", "R58M123ABCD\tdevice",
                                "192.168.1.20:40002\tdevice", "192.168.1.20:40003\toffline"}));
}

TEST(AdbCommands, ToolThatCannotRunOrHangsYieldsNoSerials) {
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "missing tool" : "timed out");
        Recorder rec;
        rec.listing = kListing;
        // Exactly one failure is set per round. A missing tool gives no output at all, while the
        // timed-out one hands back the full listing, from which no serial may be taken.
        rec.started = !missing;
        rec.timed_out = !missing;
        const adb::AdbCommands adb(kTool, rec.runner());
        EXPECT_TRUE(adb.network_devices().empty());
        adb.connect("192.168.1.20:40001");  // returns as usual
    }
}

TEST(AdbCommands, ProcessRunnerRunsTheRealProgram) {
    const std::string dir = testsupport::make_temp_dir("morventa-runner");
    const std::string program =
        testsupport::install_stand_in(dir, "echo", {{"replies", {{"a b c", "a b c\n"}}}});
    const auto r = adb::process_runner()(program, {"a b", "c"}, Output::Capture);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "a b c\n");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(AdbTool, PathPrefersTheLocalAdbFolder) {
    // tool_path("") looks in the working folder, so the test moves into a temporary one and must
    // remember where it was.
    const fs::path old_dir = fs::current_path();
    const fs::path dir = fs::u8path(testsupport::make_temp_dir("morventa-adbdir"));
    fs::create_directories(dir / "ADB");
    fs::current_path(dir);
    const fs::path local = fs::path("ADB") / adb::image_name();
    // Without a local tool the Linux answer is the bare name "adb", so the steps below rule out
    // one unfit candidate after another: none, a folder, a file without execute permission.
    if (adb::image_name() == "adb") {
        // Linux: the local tool only when it is an executable file, else adb on PATH.
        EXPECT_EQ(adb::tool_path(""), "adb");  // folder without the tool
        fs::create_directory(local);
        EXPECT_EQ(adb::tool_path(""), "adb");  // a folder of that name is no tool
        fs::remove(local);
        testsupport::install_stand_in((dir / "ADB").string(), "adb",
                                      {{"replies", {{"", "local\n"}}}});
        fs::permissions(local, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(adb::tool_path(""), "adb");  // not executable
        fs::permissions(local, fs::perms::owner_all);
    } else {
        testsupport::install_stand_in((dir / "ADB").string(), "adb",
                                      {{"replies", {{"", "local\n"}}}});
    }
    // Compared as paths, not strings, so that on Windows either kind of separator is accepted.
    EXPECT_EQ(fs::path(adb::tool_path("")), local);
    // The relative path runs the local tool, not one found on PATH.
    EXPECT_EQ(
        platform::run_process(adb::tool_path(""), {}, Output::Capture, std::chrono::seconds(20))
            .output,
        "local\n");
    // Leave the folder before removing it: Windows does not delete a process's current folder.
    fs::current_path(old_dir);
    std::error_code ignored;  // Windows may hold the program's file a moment after its end
    fs::remove_all(dir, ignored);
}

// Started from a shortcut whose "Start in" is another folder: the tool beside the program is
// used, the working folder's first when both have one.
TEST(AdbTool, PathFallsBackToTheProgramsFolder) {
    const fs::path old_dir = fs::current_path();
    const fs::path working = fs::u8path(testsupport::make_temp_dir("morventa-adbcwd"));
    const fs::path program = fs::u8path(testsupport::make_temp_dir("morventa-adbprog"));
    fs::current_path(working);
    // The answer when no folder holds the tool: on Linux a name to look up on PATH, elsewhere the
    // relative path of the local tool.
    const std::string none = adb::image_name() == "adb" ? "adb" : "ADB\\adb.exe";
    const fs::path local = fs::path("ADB") / adb::image_name();
    EXPECT_EQ(adb::tool_path(program.u8string()), none);  // neither folder has one
    fs::create_directories(program / "ADB");
    testsupport::install_stand_in((program / "ADB").u8string(), "adb",
                                  {{"replies", {{"", "beside\n"}}}});
    const std::string beside = adb::tool_path(program.u8string());
    // The tool beside the program comes back with its folder in front, since the relative "ADB"
    // path would be looked up in the working folder.
    EXPECT_EQ(fs::u8path(beside), program / local);
    EXPECT_EQ(platform::run_process(beside, {}, Output::Capture, std::chrono::seconds(20)).output,
              "beside\n");
    fs::create_directories(working / "ADB");
    testsupport::install_stand_in((working / "ADB").u8string(), "adb",
                                  {{"replies", {{"", "local\n"}}}});
    // Both folders now hold a tool, and the relative path shows which one was chosen.
    EXPECT_EQ(fs::path(adb::tool_path(program.u8string())), local);
    fs::current_path(old_dir);
    std::error_code ignored;
    fs::remove_all(working, ignored);
    fs::remove_all(program, ignored);
}

}  // namespace
