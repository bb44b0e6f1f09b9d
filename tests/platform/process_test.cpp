// The child-process layer against real programs, and the other platform facilities. The child
// is this test program itself, run in one of the modes of child_main() below, so the same cases
// run on Windows and Linux.

#include "platform/host.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "diag/diag.h"
#include "support/child_process.h"
#include "support/system.h"
#include "support/diag_capture.h"
#include "support/stand_in.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Output;
using platform::run_process;

namespace {

const char* const kChild = "--child";
const char* const kPeakChild = "--peak-memory-child";

using Clock = std::chrono::steady_clock;

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The child's modes: "--child <mode> <arguments>".
int child_main(const std::vector<std::string>& args) {
    const std::string& mode = args.at(2);
    if (mode == "print-args") {
        for (std::size_t i = 3; i < args.size(); ++i) say("[" + args[i] + "]\n");
        return 0;
    }
    if (mode == "stdio") {
        say("out\n");
        std::fputs("err\n", stderr);
        std::string in;
        std::getline(std::cin, in, '\0');  // returns at once: standard input is at its end
        say(in + "no newline");
        return 7;
    }
    if (mode == "large") {
        std::string text;
        for (int i = 0; i < 200000; ++i) text += "0123456789abcdef\n";
        say(text);
        return 0;
    }
    if (mode == "say-exit") {
        say(args.at(3));
        return std::atoi(args.at(4).c_str());
    }
    if (mode == "sleep") {
        // Names itself in a file, so its id is known even when its output is discarded.
        if (args.size() > 3) std::ofstream(fs::u8path(args[3])) << testsupport::current_process_id();
        say("started\n");
        std::this_thread::sleep_for(30s);
        return 0;
    }
    if (mode == "quiet-sleep") {
        std::this_thread::sleep_for(30s);
        return 0;
    }
    if (mode == "grandchild") {
        // A grandchild that keeps this child's standard output open, then "exit" or "sleep".
        testsupport::ChildOptions options;
        options.stdout_to = testsupport::ChildOptions::Stdout::Inherit;
        testsupport::ChildProcess grandchild;
        if (!grandchild.start(platform::executable_path(), {kChild, "quiet-sleep"}, options))
            return 9;
        say(std::to_string(grandchild.id()) + "\n");
        grandchild.detach();
        if (args.at(3) == "sleep") std::this_thread::sleep_for(30s);
        say("done\n");
        return 0;
    }
    if (mode == "out-err") {
        // Standard output and error in turn, then a grandchild that holds standard error only.
        const auto err = [](const char* text) {
            std::fputs(text, stderr);
            std::fflush(stderr);
        };
        say("out\n");
        std::this_thread::sleep_for(20ms);
        err("err\n");
        std::this_thread::sleep_for(20ms);
        say("more\n");
        std::this_thread::sleep_for(20ms);
        testsupport::ChildOptions options;
        options.stdout_to = testsupport::ChildOptions::Stdout::Discard;
        options.stderr_to = testsupport::ChildOptions::Stderr::Inherit;
        testsupport::ChildProcess grandchild;
        if (!grandchild.start(platform::executable_path(), {kChild, "quiet-sleep"}, options))
            return 9;
        std::ofstream(fs::u8path(args.at(3))) << grandchild.id();
        grandchild.detach();
        err("last err");
        return 0;
    }
    if (mode == "pieces") {
        say("one\ntwo\r\n\npar");
        std::this_thread::sleep_for(50ms);
        say("tial\nlast");
        return 0;
    }
    if (mode == "thread-lines") {
        // Each line in two pieces with a pause between them.
        for (int i = 0; i < std::atoi(args.at(4).c_str()); ++i) {
            say("thread-" + args.at(3) + "-line-" + std::to_string(i) + "-");
            std::this_thread::sleep_for(1ms);
            say("end\n");
        }
        return 0;
    }
    if (mode == "descriptors") {
        std::string text = args.at(3) + "\n";
        for (const auto& d : testsupport::open_descriptors()) text += d + "\n";
        say(text);
        if (args.size() > 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[4].c_str())));
        return 0;
    }
    if (mode == "exit-now") {
        std::fputs("buffered, not yet flushed", stdout);  // stdout is a pipe: block-buffered
        platform::exit_now(42);
    }
    return 99;
}

platform::ProcessResult child(const std::vector<std::string>& words,
                              Output output = Output::Capture,
                              std::chrono::milliseconds timeout = 20s) {
    std::vector<std::string> args{kChild};
    args.insert(args.end(), words.begin(), words.end());
    return run_process(platform::executable_path(), args, output, timeout, diag::line);
}

// A name no other test run uses at the same time.
std::string unique_name(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + std::to_string(Clock::now().time_since_epoch().count()) + "-" +
           std::to_string(counter++);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(RunProcess, PassesArgumentsAsTheyAreAndCapturesStdoutExactly) {
    const std::vector<std::string> args{"a b",         "",
                                        "*",           "$HOME",
                                        "'single'",    "\"double\"",
                                        "back\\slash", "semi;colon",
                                        "tab\there",   "ti\xe1\xba\xbfng vi\xe1\xbb\x87t"};
    std::vector<std::string> words{"print-args"};
    words.insert(words.end(), args.begin(), args.end());
    const auto r = child(words);
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(r.output, expected);
}

TEST(RunProcess, StderrIsDiscardedStdinIsEmptyExitCodeIsKept) {
    // The child reads standard input to its end at once: it is empty, not this test's own input.
    const auto r = child({"stdio"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.output, "out\nno newline");
    EXPECT_EQ(r.exit_code, 7);
}

TEST(RunProcess, LargeOutputArrivesWhole) {
    const auto r = child({"large"});
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.output.size(), 200000u * 17);
    std::string line = "0123456789abcdef\n";
    for (std::size_t i = 0; i < r.output.size(); i += line.size())
        ASSERT_EQ(r.output.compare(i, line.size(), line), 0) << "at " << i;
}

TEST(RunProcess, DiscardedOutputIsNotReturned) {
    testsupport::DiagCapture diag;
    const auto r = child({"say-exit", "something\n", "3"}, Output::Discard);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_TRUE(r.output.empty());
    EXPECT_TRUE(diag.lines().empty());
}

TEST(RunProcess, MissingProgramIsNotStarted) {
    const auto dir = fs::temp_directory_path();
    for (const std::string& program :
         {std::string("morventa-no-such-program-9f3e"), std::string("/nonexistent/dir/adb"),
          dir.string(), std::string()}) {
        for (const auto mode :
             {Output::Discard, Output::Forward, Output::ForwardAll, Output::Capture}) {
            SCOPED_TRACE(program);
            const auto r = run_process(program, {"devices"}, mode, 5s, diag::line);
            EXPECT_FALSE(r.started);
            EXPECT_FALSE(r.timed_out);
            EXPECT_TRUE(r.output.empty());
        }
    }
}

TEST(RunProcess, TimeOutKillsTheChild) {
    for (const auto mode : {Output::Capture, Output::Discard}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const auto pid_file = fs::temp_directory_path() / unique_name("morventa-pid-");
        const auto start = Clock::now();
        // Long enough for a child built with a sanitizer to write its id on a busy machine.
        const auto r = child({"sleep", pid_file.u8string()}, mode, 2s);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(r.started);
        EXPECT_TRUE(r.timed_out);
        EXPECT_LT(took, 7s);
        EXPECT_GE(took, 1900ms);
        if (mode == Output::Capture) {
            EXPECT_EQ(r.output, "started\n");
        }
        platform::ProcessId pid = -1;
        std::ifstream(pid_file) >> pid;
        fs::remove(pid_file);
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(testsupport::process_exists(pid)) << "child " << pid << " still there";
    }
}

// A grandchild that keeps the pipe open holds nobody once the child is gone, whether the child
// ends by itself or is killed at the time-out.
TEST(RunProcess, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
    struct Case {
        const char* then;
        std::chrono::milliseconds timeout;
        bool timed_out;
    };
    for (const Case& c : {Case{"exit", 20s, false}, Case{"sleep", 2s, true}}) {
        SCOPED_TRACE(c.then);
        const auto start = Clock::now();
        const auto r = child({"grandchild", c.then}, Output::Capture, c.timeout);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(r.started);
        const auto lines = lines_of(r.output);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(testsupport::kill_process(std::stoll(lines[0])));
        EXPECT_EQ(r.timed_out, c.timed_out);
        EXPECT_LT(took, 7s);
        if (!c.timed_out) {
            EXPECT_EQ(lines, (std::vector<std::string>{lines[0], "done"}));
            EXPECT_EQ(r.exit_code, 0);
        }
    }
}

TEST(RunProcess, ForwardWritesWholeLinesAsTheyArrive) {
    testsupport::DiagCapture diag;
    const auto r = child({"pieces"}, Output::Forward);
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(r.output.empty());
    EXPECT_EQ(diag.lines(), (std::vector<std::string>{"one", "two", "", "partial", "last"}));
}

// Forward copies standard output only; ForwardAll copies standard error too, as written (adb
// reports the start of its server on standard error). A grandchild left holding standard error,
// as adb's server is, holds nobody.
TEST(RunProcess, ForwardAllAlsoCopiesStandardError) {
    struct Case {
        Output mode;
        std::vector<std::string> lines;
    };
    for (const Case& c : {Case{Output::Forward, {"out", "more"}},
                          Case{Output::ForwardAll, {"out", "err", "more", "last err"}}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        testsupport::DiagCapture diag;
        const auto pid_file = fs::temp_directory_path() / unique_name("morventa-pid-");
        const auto start = Clock::now();
        const auto r = child({"out-err", pid_file.u8string()}, c.mode, 20s);
        EXPECT_LT(Clock::now() - start, 5s);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.output.empty());
        EXPECT_EQ(diag.lines(), c.lines);
        platform::ProcessId pid = -1;
        std::ifstream(pid_file) >> pid;
        fs::remove(pid_file);
        if (pid > 0) testsupport::kill_process(pid);
    }
}

TEST(RunProcess, ForwardFromManyThreadsKeepsEveryLineWhole) {
    testsupport::DiagCapture diag;
    constexpr int kThreads = 8, kLines = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            child({"thread-lines", std::to_string(t), std::to_string(kLines)}, Output::Forward);
        });
    }
    for (auto& th : threads) th.join();
    std::multiset<std::string> got;
    for (const auto& l : diag.lines()) got.insert(l);
    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            expected.insert("thread-" + std::to_string(t) + "-line-" + std::to_string(i) + "-end");
    EXPECT_EQ(got, expected);
}

// Children started at the same moment from many threads get their own output and no
// descriptor of another child's pipe (the descriptors are seen on Linux only).
TEST(RunProcess, ManyThreadsAtOnce) {
    const auto baseline = child({"descriptors", "baseline"});
    ASSERT_TRUE(baseline.started);
    const std::string fds = baseline.output.substr(baseline.output.find('\n') + 1);
    if (!testsupport::open_descriptors().empty()) {
        ASSERT_NE(fds.find("0\n1\n"), std::string::npos) << fds;
    }

    constexpr int kThreads = 16, kRuns = 8;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRuns; ++i) {
                const std::string id = std::to_string(t) + "/" + std::to_string(i);
                if (i % 2) {
                    // A neighbour whose pipe stays open for a while, and one discarding its output.
                    if (child({"say-exit", "x\n", "0"}).output != "x\n") ++wrong;
                    if (!child({"descriptors", "quiet", "10"}, Output::Discard).started) ++wrong;
                    continue;
                }
                const auto r = child({"descriptors", id});
                if (!r.started || r.output != id + "\n" + fds) {
                    ++wrong;
                    ADD_FAILURE() << id << ":\n" << r.output << "baseline:\n" << fds;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A child gets its three standard streams and nothing else: not even a descriptor that other code
// of this process opened without close-on-exec, as Asio opens its sockets, so a daemon that a
// child leaves behind (adb's server) holds none of the relays' sockets. Descriptors are seen on
// Linux only.
TEST(RunProcess, ChildGetsOnlyItsStandardStreams) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    for (const auto mode : {Output::Capture, Output::ForwardAll}) {
        SCOPED_TRACE(static_cast<int>(mode));
        testsupport::DiagCapture diag;
        const auto r = child({"descriptors", "open"}, mode);
        ASSERT_TRUE(r.started);
        const std::string text = mode == Output::Capture ? r.output : [&] {
            std::string joined;
            for (const auto& line : diag.lines()) joined += line + "\n";
            return joined;
        }();
        EXPECT_EQ(text, testsupport::open_descriptors().empty() ? "open\n" : "open\n0\n1\n2\n");
    }
}

TEST(Platform, ExecutablePathNamesThisProgram) {
    const std::string path = platform::executable_path();
    EXPECT_TRUE(fs::is_regular_file(fs::u8path(path))) << path;
#ifdef _WIN32
    const std::string suffix = ".exe";
#else
    const std::string suffix;
#endif
    EXPECT_EQ(platform::executable_file_name(), "platform_process_test" + suffix);
    EXPECT_EQ(fs::u8path(platform::executable_dir()) / platform::executable_file_name(),
              fs::u8path(path));
    EXPECT_EQ(fs::u8path(platform::executable_dir()), fs::u8path(path).parent_path());
}

TEST(Platform, ExitNowFlushesAndEndsWithTheCode) {
    const auto r = child({"exit-now"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 42);
    EXPECT_EQ(r.output, "buffered, not yet flushed");
}

// The option each side sets: on Windows one that keeps any other socket off the port, on Linux
// one that lets the port be taken again while old connections linger.
#ifdef _WIN32
using ListenerAddressOption = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
#else
using ListenerAddressOption = asio::socket_base::reuse_address;
#endif

TEST(Platform, ListenerAddressOptionIsSetOnTheSocket) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(asio::ip::tcp::v4());
    ListenerAddressOption before;
    acceptor.get_option(before);
    ASSERT_FALSE(before.value());
    EXPECT_TRUE(platform::set_listener_address_option(acceptor.native_handle()));
    ListenerAddressOption after;
    acceptor.get_option(after);
    EXPECT_TRUE(after.value());
}

}  // namespace

// The peak is this process's own: it rises by what was just touched, and a child's does not start
// at its parent's size (the figure the reply memory benchmark relies on).
TEST(Platform, PeakResidentMemoryCountsWhatThisProcessTouched) {
    const std::uint64_t before = platform::peak_resident_memory_bytes();
    ASSERT_GT(before, 0u);
    std::vector<char> block(96u << 20, 1);  // every page touched
    const std::uint64_t after = platform::peak_resident_memory_bytes();
    EXPECT_GE(after, before + (80u << 20));

    const auto child = run_process(platform::executable_path(), {kPeakChild}, Output::Capture, 20s);
    ASSERT_TRUE(child.started);
    const std::uint64_t child_peak = std::stoull(child.output);
    EXPECT_GT(child_peak, 0u);
    EXPECT_LT(child_peak + (64u << 20), after) << "the child's peak includes its parent's size";
    EXPECT_EQ(block.back(), 1);
}

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == kChild) {
        testsupport::binary_standard_output();
        return child_main(platform::utf8_arguments(argc, argv));
    }
    if (argc == 2 && std::string(argv[1]) == kPeakChild) {
        std::printf("%llu",
                    static_cast<unsigned long long>(platform::peak_resident_memory_bytes()));
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
