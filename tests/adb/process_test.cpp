// The child-process layer against real programs, and the other platform facilities.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/diag_capture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Output;
using platform::run_process;

namespace {

// Given as the sole argument, this word or the next one makes the program act as a child of its
// own test; main compares them before GoogleTest sees the arguments.
const char* const kExitNowChild = "--exit-now-child";
const char* const kPeakChild = "--peak-memory-child";

using Clock = std::chrono::steady_clock;

// The "sh" placed after the script becomes $0, so the extra arguments start at $1 and "$@" holds
// just those. Without it the first extra argument would be taken as $0 and be missing from "$@".
platform::ProcessResult sh(const std::string& script, Output output = Output::Capture,
                           std::chrono::milliseconds timeout = 20s,
                           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-c", script, "sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_process("/bin/sh", args, output, timeout);
}

// A name no other test run uses at the same time.
std::string unique_name(const std::string& prefix) {
    // The clock reading tells runs of this program apart; the counter tells names apart within one
    // run, even when two threads read the same clock tick.
    static std::atomic<int> counter{0};
    return prefix + std::to_string(Clock::now().time_since_epoch().count()) + "-" +
           std::to_string(counter++);
}

// A child that has ended but has not been waited for keeps its /proc entry, so a false result
// means it was reaped as well as ended. An empty id asks for "/proc/" itself, which exists.
bool process_exists(const std::string& pid) { return fs::exists("/proc/" + pid); }

// Ends a process this test started (through its child), by its id.
void kill_pid(const std::string& pid) { run_process("kill", {"-KILL", pid}, Output::Discard); }

// A final line break adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
// Empty lines in between are kept, and so is a carriage return.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(RunProcess, PassesArgumentsAsTheyAreAndCapturesStdoutExactly) {
    // Each of these would change if a shell or a joined command line came in between: the empty
    // one would vanish, "*" and "$HOME" would expand, and "a b" would split. In the last one the
    // hex escapes end at "n" and "t" because those are no hexadecimal digits; a letter from a to f
    // there would be read into the escape.
    const std::vector<std::string> args{"a b",         "",
                                        "*",           "$HOME",
                                        "'single'",    "\"double\"",
                                        "back\\slash", "semi;colon",
                                        "tab\there",   "ti\xe1\xba\xbfng vi\xe1\xbb\x87t"};
    const auto r =
        sh("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", Output::Capture, 20s, args);
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    std::string expected;
    // The brackets make the edges of each argument visible, so the empty one must show up as "[]".
    for (const auto& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(r.output, expected);
}

TEST(RunProcess, StderrIsDiscardedStdinIsEmptyExitCodeIsKept) {
    // `cat` ends at once: standard input is at end-of-file, not this test's own input.
    const auto r = sh("echo out; echo err >&2; cat; printf 'no newline'; exit 7");
    ASSERT_TRUE(r.started);
    // The missing line break at the end must stay missing; capturing works on bytes, not lines.
    EXPECT_EQ(r.output, "out\nno newline");
    EXPECT_EQ(r.exit_code, 7);
}

TEST(RunProcess, LargeOutputArrivesWhole) {
    const auto r = sh("yes 0123456789abcdef | head -n 200000");
    ASSERT_TRUE(r.started);
    // Each line is 16 characters and a line break, so 17 bytes, 3,400,000 in all. That is far more
    // than a pipe holds, so the child can finish only if its output is read while it runs.
    ASSERT_EQ(r.output.size(), 200000u * 17);
    std::string line = "0123456789abcdef\n";
    // The loop steps from line to line, and ASSERT stops at the first wrong one, so damaged output
    // gives one message and not thousands.
    for (std::size_t i = 0; i < r.output.size(); i += line.size())
        ASSERT_EQ(r.output.compare(i, line.size(), line), 0) << "at " << i;
}

TEST(RunProcess, DiscardedOutputIsNotReturned) {
    testsupport::DiagCapture diag;
    const auto r = sh("echo something; exit 3", Output::Discard);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_TRUE(r.output.empty());
    // Discard must not turn into forwarding either, so the diagnostic output is checked beside the
    // returned text.
    EXPECT_TRUE(diag.lines().empty());
}

TEST(RunProcess, MissingProgramIsNotStarted) {
    const auto dir = fs::temp_directory_path();
    // Four ways to fail: a bare name, an absolute path that does not exist, a directory, which
    // exists but cannot be run, and an empty name. Each must give the same result in all the
    // output modes.
    for (const std::string& program :
         {std::string("morventa-no-such-program-9f3e"), std::string("/nonexistent/dir/adb"),
          dir.string(), std::string()}) {
        for (const auto mode :
             {Output::Discard, Output::Forward, Output::ForwardAll, Output::Capture}) {
            SCOPED_TRACE(program);
            const auto r = run_process(program, {"devices"}, mode, 5s);
            EXPECT_FALSE(r.started);
            EXPECT_FALSE(r.timed_out);
            EXPECT_TRUE(r.output.empty());
        }
    }
}

TEST(RunProcess, TimeOutKillsTheChild) {
    for (const auto mode : {Output::Capture, Output::Discard}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // The child names itself in a file, so its id is known even when its output is discarded.
        const auto pid_file = fs::temp_directory_path() / unique_name("morventa-pid-");
        const auto start = Clock::now();
        // The shell writes its own id, and exec then turns that same process into the sleep, so
        // the file names the process that the time-out must kill. Without exec the sleep could be
        // a separate process that the id says nothing about.
        const auto r =
            sh("echo $$ > \"$1\"; echo started; exec sleep 30", mode, 300ms, {pid_file.string()});
        const auto took = Clock::now() - start;
        ASSERT_TRUE(r.started);
        EXPECT_TRUE(r.timed_out);
        // The upper limit leaves room for a slow machine but stays far below the 30 seconds of the
        // sleep, so waiting for the child to end by itself fails here. The lower one lets the 300
        // ms wait end slightly early.
        EXPECT_LT(took, 5s);
        EXPECT_GE(took, 250ms);
        if (mode == Output::Capture) {
            // What the child wrote before it was killed is still returned.
            EXPECT_EQ(r.output, "started\n");
        }
        std::string pid;
        {
            std::FILE* f = std::fopen(pid_file.c_str(), "r");
            ASSERT_NE(f, nullptr);
            char buf[32] = {};
            ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
            std::fclose(f);
            pid = lines_of(buf).at(0);
        }
        fs::remove(pid_file);
        // This also checks that run_process waited for the killed child, since an unreaped one
        // would still have its /proc entry.
        EXPECT_FALSE(process_exists(pid)) << "child " << pid << " still there";
    }
}

// A grandchild that keeps the pipe open holds nobody once the child is gone, whether the child
// ends by itself or is killed at the time-out.
TEST(RunProcess, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
    struct Case {
        const char* script;
        std::chrono::milliseconds timeout;
        bool timed_out;
    };
    // In the first case the shell ends right after "done" while the background sleep still holds
    // standard output, so reading to end-of-file would take 30 seconds. In the second the shell
    // itself becomes a sleep and is killed after 300 ms. Both print the grandchild's id ($!)
    // first.
    for (const Case& c : {Case{"sleep 30 & echo $!; echo done", 20s, false},
                          Case{"sleep 30 & echo $!; exec sleep 30", 300ms, true}}) {
        SCOPED_TRACE(c.script);
        const auto start = Clock::now();
        const auto r = sh(c.script, Output::Capture, c.timeout);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(r.started);
        const auto lines = lines_of(r.output);
        ASSERT_FALSE(lines.empty());
        // The grandchild outlives run_process and has to be ended here. The time was taken before
        // this, so the kill does not count towards it.
        kill_pid(lines[0]);
        EXPECT_EQ(r.timed_out, c.timed_out);
        EXPECT_LT(took, 5s);
        if (!c.timed_out) {
            // The id cannot be known beforehand, so the first line is compared with itself; the
            // check is that exactly one more line, "done", follows.
            EXPECT_EQ(lines, (std::vector<std::string>{lines[0], "done"}));
            EXPECT_EQ(r.exit_code, 0);
        }
    }
}

TEST(RunProcess, ForwardWritesWholeLinesAsTheyArrive) {
    testsupport::DiagCapture diag;
    // Covers the line rules in one run: the carriage return of "two" goes, the empty line stays,
    // "par" waits for "tial" across the pause, and "last" comes out at the end although no line
    // break follows it.
    const auto r = sh("printf 'one\\ntwo\\r\\n\\n'; printf 'par'; sleep 0.05; printf 'tial\\nlast'",
                      Output::Forward);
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
        // The pauses keep the writes apart, because two streams have no fixed order between them
        // when both have data at once. The background sleep gives up standard input and output but
        // keeps standard error, and its id goes to a file so that it adds no line to the compared
        // output.
        const auto r =
            sh("echo out; sleep 0.02; echo err >&2; sleep 0.02; echo more; sleep 0.02; "
               "sleep 30 >/dev/null </dev/null & echo $! > \"$1\"; printf 'last err' >&2",
               c.mode, 20s, {pid_file.string()});
        EXPECT_LT(Clock::now() - start, 5s);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.output.empty());
        // "last err" has no line break and must still arrive, even though the grandchild keeps
        // that stream from reaching end-of-file.
        EXPECT_EQ(diag.lines(), c.lines);
        std::ifstream in(pid_file);
        std::string pid;
        std::getline(in, pid);
        fs::remove(pid_file);
        if (!pid.empty()) kill_pid(pid);
    }
}

TEST(RunProcess, ForwardFromManyThreadsKeepsEveryLineWhole) {
    testsupport::DiagCapture diag;
    constexpr int kThreads = 8, kLines = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each line is written in two pieces with a pause between them.
            sh("i=0; while [ $i -lt " + std::to_string(kLines) +
                   " ]; do printf 'thread-%s-line-%s-' \"$1\" $i; sleep 0.001; printf 'end\\n'; "
                   "i=$((i+1)); done",
               Output::Forward, 20s, {std::to_string(t)});
        });
    }
    for (auto& th : threads) th.join();
    // Lines of different threads may come in any order, so the 160 lines are compared without
    // order. A multiset still notices one that is lost, doubled or mixed with another.
    std::multiset<std::string> got;
    for (const auto& l : diag.lines()) got.insert(l);
    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            expected.insert("thread-" + std::to_string(t) + "-line-" + std::to_string(i) + "-end");
    EXPECT_EQ(got, expected);
}

// Children started at the same moment from many threads get their own output and no
// descriptor of another child's pipe.
TEST(RunProcess, ManyThreadsAtOnce) {
    // $$ is the id of the shell, so the listing shows the descriptors of the process that
    // run_process started. A pipe end leaked from another child would appear as an additional
    // number.
    const std::string script = "echo \"$1\"; ls /proc/$$/fd";
    const auto baseline = sh(script, Output::Capture, 20s, {"baseline"});
    ASSERT_TRUE(baseline.started);
    // Drops the first line, the echoed id, and keeps the descriptor list. Comparing with a run
    // made alone allows for descriptors that the test program itself was started with.
    const std::string fds = baseline.output.substr(baseline.output.find('\n') + 1);
    // If the listing failed, the list would be empty here and in the later runs too, and the
    // comparison would pass without checking anything.
    ASSERT_NE(fds.find("0\n1\n"), std::string::npos) << fds;

    constexpr int kThreads = 16, kRuns = 8;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRuns; ++i) {
                const std::string id = std::to_string(t) + "/" + std::to_string(i);
                // Odd runs only create overlap for the even ones, which do the descriptor check:
                // runs 0, 2, 4 and 6 of each of the 16 threads, 64 checks in all.
                if (i % 2) {
                    // A neighbour whose pipe stays open for a while, and one discarding its output.
                    if (sh("echo x; sleep 0.02").output != "x\n") ++wrong;
                    if (!sh("sleep 0.01", Output::Discard).started) ++wrong;
                    continue;
                }
                const auto r = sh(script, Output::Capture, 20s, {id});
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

TEST(Platform, ExecutablePathNamesThisProgram) {
    const std::string path = platform::executable_path();
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    // This is the file name of the built test program, so renaming the program means changing it
    // here.
    EXPECT_EQ(platform::executable_file_name(), "adb_process_test");
    EXPECT_EQ(platform::executable_dir() + "/" + platform::executable_file_name(), path);
    EXPECT_EQ(fs::path(platform::executable_dir()), fs::path(path).parent_path());
}

TEST(Platform, ExitNowFlushesAndEndsWithTheCode) {
    // Starts this same program again; main sees the argument, leaves text in the stdout buffer and
    // calls exit_now. The text can arrive only if that call flushes the buffer.
    const auto r = run_process(platform::executable_path(), {kExitNowChild}, Output::Capture, 20s);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 42);
    EXPECT_EQ(r.output, "buffered, not yet flushed");
}

TEST(Platform, AdbToolPathPrefersTheLocalAdbFolder) {
    const fs::path old_dir = fs::current_path();
    const fs::path dir = fs::temp_directory_path() / unique_name("morventa-adbdir-");
    fs::create_directories(dir / "ADB");
    // The tool is looked up relative to the working directory, so the test moves into a folder of
    // its own and adds what is needed step by step.
    fs::current_path(dir);
    EXPECT_EQ(platform::adb_tool_path(), "adb");  // folder without the tool
    fs::create_directory(dir / "ADB" / "adb");
    EXPECT_EQ(platform::adb_tool_path(), "adb");  // a folder of that name is no tool
    fs::remove(dir / "ADB" / "adb");
    {
        std::FILE* f = std::fopen("ADB/adb", "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\necho local\n", f);
        std::fclose(f);
    }
    fs::permissions("ADB/adb", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(platform::adb_tool_path(), "adb");  // not executable
    fs::permissions("ADB/adb", fs::perms::owner_all);
    EXPECT_EQ(platform::adb_tool_path(), "ADB/adb");
    // The relative path runs the local tool, not one found on PATH.
    EXPECT_EQ(run_process(platform::adb_tool_path(), {}, Output::Capture, 20s).output, "local\n");
    // The working directory belongs to the whole process, so it goes back before the folder is
    // deleted and before later tests run.
    fs::current_path(old_dir);
    fs::remove_all(dir);
}

TEST(Platform, ListenerAddressOptionIsSetOnTheSocket) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(asio::ip::tcp::v4());
    asio::socket_base::reuse_address before;
    acceptor.get_option(before);
    // The option has to be off at first, or the check at the end would prove nothing about the
    // call in between.
    ASSERT_FALSE(before.value());
    EXPECT_TRUE(platform::set_listener_address_option(acceptor.native_handle()));
    asio::socket_base::reuse_address after;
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
    // Asks for 80 of the 96 MiB, because a peak rises only once the process grows beyond its
    // earlier highest size, and memory freed before may be used again.
    EXPECT_GE(after, before + (80u << 20));

    const auto child = run_process(platform::executable_path(), {kPeakChild}, Output::Capture, 20s);
    ASSERT_TRUE(child.started);
    const std::uint64_t child_peak = std::stoull(child.output);
    EXPECT_GT(child_peak, 0u);
    // The child allocates no such block, so its peak must be at least 64 MiB below this one. The
    // margin is added on the left because subtracting unsigned values could wrap round.
    EXPECT_LT(child_peak + (64u << 20), after) << "the child's peak includes its parent's size";
    EXPECT_EQ(block.back(), 1);
}

int main(int argc, char** argv) {
    // The child modes come before InitGoogleTest, so a child runs no tests and prints nothing but
    // its answer, which the parent compares or parses as a whole.
    if (argc == 2 && std::string(argv[1]) == kExitNowChild) {
        std::fputs("buffered, not yet flushed", stdout);  // stdout is a pipe: block-buffered
        platform::exit_now(42);
    }
    if (argc == 2 && std::string(argv[1]) == kPeakChild) {
        std::printf("%llu",
                    static_cast<unsigned long long>(platform::peak_resident_memory_bytes()));
        // A normal return from main flushes the printed number into the pipe.
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
