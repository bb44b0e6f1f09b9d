// A second start of the real program, as a user makes one: MORVENTA copied into program folders
// of its own (the token file is found beside the program), started as a child process on Qt's
// offscreen platform, each against an emulated rental service of its own that counts what it is
// asked. What each window does is read from its layout report (MORVENTA_LAYOUT_REPORT).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "support/child_process.h"
#include "support/peer_process.h"
#include "support/service_fixture.h"
#include "support/system.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Generous: the suite runs beside other builds. The bound a second start must keep is below.
constexpr auto kSettle = 20s;
constexpr auto kSecondStartBound = 2s;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kSettle) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// A program folder as the package lays it out: the program, bin/token.txt.
struct ProgramFolder {
    fs::path dir;
    fs::path program;
    fs::path report;  // the layout report of the window started from it
};

class SecondStart : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = testsupport::make_temp_dir("morventa-second-start");
        // The runtime folder that holds the window's place: the test's own, private.
        runtime_ = fs::path(root_) / "run";
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        for (auto& child : children_) {
            child->kill();
            child->wait(kSettle);
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    ProgramFolder folder(const std::string& name) {
        ProgramFolder f;
        f.dir = fs::path(root_) / name;
        fs::create_directories(f.dir / "bin");
        std::ofstream(f.dir / "bin" / "token.txt") << "TOKEN-" << name << "\n";
        f.program = f.dir / "MORVENTA";
        fs::copy_file(fs::path(MORVENTA_BINARY_DIR) / "MORVENTA", f.program);
        f.report = f.dir / "layout-report.txt";
        return f;
    }

    // Starts the program of `f` (`wrapper` before it, as strace) against `service`; the child
    // is ended by the test's end.
    testsupport::ChildProcess* start(const ProgramFolder& f, const testsupport::FakeService& service,
                                     bool minimised, const std::vector<std::string>& wrapper = {}) {
        testsupport::ChildOptions options;
        options.stdout_to = testsupport::ChildOptions::Stdout::Pipe;
        options.stderr_to = testsupport::ChildOptions::Stderr::LikeStdout;
        options.environment = {
            {"QT_QPA_PLATFORM", std::string("offscreen")},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"MORVENTA_SERVICE_URL", service.url()},
            {"MORVENTA_CA_FILE", service.ca_file()},
            {"MORVENTA_LAYOUT_REPORT", f.report.string()},
            {"MORVENTA_START_MINIMIZED",
             minimised ? std::optional<std::string>("1") : std::optional<std::string>()},
        };
        std::vector<std::string> args(wrapper.begin(), wrapper.end());
        const std::string program = args.empty() ? f.program.string() : args.front();
        if (!args.empty()) {
            args.erase(args.begin());
            args.push_back(f.program.string());
        }
        children_.push_back(std::make_unique<testsupport::ChildProcess>());
        EXPECT_TRUE(children_.back()->start(program, args, options)) << program;
        return children_.back().get();
    }

    // The window's last "state ..." line, empty before its first report.
    static std::string state_of(const ProgramFolder& f) {
        static const std::regex state_line("(^|\n)(state [^\n]*)");
        std::smatch match;
        const std::string report = read_file(f.report);
        return std::regex_search(report, match, state_line) ? match[2].str() : std::string();
    }

    std::string root_;
    fs::path runtime_;
    std::vector<std::unique_ptr<testsupport::ChildProcess>> children_;
};

TEST_F(SecondStart, ForTheSameTokenFileBringsTheWindowToTheFrontAndEndsAtOnce) {
    testsupport::FakeService first_service;
    testsupport::FakeService second_service;
    const ProgramFolder here = folder("MORVENTA tool");
    start(here, first_service, /*minimised=*/true);
    ASSERT_TRUE(wait_until([&] { return state_of(here).rfind("state minimized visible 1", 0) == 0; }))
        << state_of(here);
    // The first window asks its service (its notice watcher starts with the window).
    ASSERT_TRUE(wait_until([&] { return !first_service.requests().empty(); }));

    // A double click too many.
    fs::remove(here.report);
    const auto started = Clock::now();
    testsupport::ChildProcess* second = start(here, second_service, /*minimised=*/false);
    const std::optional<int> status = second->wait(kSettle);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    ASSERT_EQ(status, 0);
    EXPECT_LT(took, kSecondStartBound);
    std::cout << "second start ended after " << took.count() << " ms\n";
    EXPECT_NE(second->read_available().find("already runs"), std::string::npos);

    // The first window is back: restored, shown, active.
    EXPECT_TRUE(wait_until([&] { return state_of(here) == "state normal visible 1 active 1 fronted 1"; }))
        << state_of(here);
    // The second asked its service nothing, and nothing at all came of it later.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(second_service.requests().empty());

    // Once more, watched: no listener, no socket of the internet family, only the knock on the
    // first's door (a Unix socket).
    if (!platform::is_executable_file("/usr/bin/strace")) {
        std::cout << "no /usr/bin/strace: the second start's system calls are not watched\n";
        return;
    }
    const fs::path trace = fs::path(root_) / "second.strace";
    testsupport::ChildProcess* watched =
        start(here, second_service, false,
              {"/usr/bin/strace", "-f", "-qq", "-e", "trace=socket,bind,listen,connect", "-o",
               trace.string()});
    ASSERT_EQ(watched->wait(kSettle), 0);
    const std::string calls = read_file(trace);
    ASSERT_NE(calls.find("connect("), std::string::npos) << "strace saw nothing:\n" << calls;
    EXPECT_EQ(calls.find("listen("), std::string::npos) << calls;
    EXPECT_EQ(calls.find("bind("), std::string::npos) << calls;
    EXPECT_EQ(calls.find("AF_INET"), std::string::npos) << calls;
    EXPECT_TRUE(wait_until([&] { return state_of(here).find("fronted 2") != std::string::npos; }))
        << state_of(here);
    EXPECT_TRUE(second_service.requests().empty());
}

TEST_F(SecondStart, FromAnotherFolderRunsAWindowOfItsOwnBesideTheFirst) {
    testsupport::FakeService first_service;
    testsupport::FakeService second_service;
    const ProgramFolder here = folder("first");
    const ProgramFolder there = folder("second");
    start(here, first_service, false);
    ASSERT_TRUE(wait_until([&] { return !state_of(here).empty(); }));
    start(there, second_service, false);
    EXPECT_TRUE(wait_until([&] { return state_of(there).rfind("state normal visible 1", 0) == 0; }))
        << state_of(there);
    EXPECT_TRUE(wait_until([&] { return !second_service.requests().empty(); }));
    EXPECT_NE(state_of(here).find("fronted 0"), std::string::npos) << state_of(here);
}

TEST_F(SecondStart, AfterTheFirstCrashedTheNextOpensItsWindow) {
    testsupport::FakeService service;
    const ProgramFolder here = folder("MORVENTA tool");
    testsupport::ChildProcess* first = start(here, service, false);
    ASSERT_TRUE(wait_until([&] { return !state_of(here).empty(); }));
    ASSERT_TRUE(testsupport::kill_process(first->id()));
    ASSERT_TRUE(first->wait(kSettle).has_value());

    fs::remove(here.report);
    testsupport::ChildProcess* next = start(here, service, false);
    EXPECT_TRUE(wait_until([&] { return state_of(here).rfind("state normal visible 1", 0) == 0; }))
        << state_of(here);
    EXPECT_FALSE(next->wait(0ms).has_value()) << "the next start ended: " << next->read_available();
}

}  // namespace
