// One instance per name, against real sockets (Linux) and named pipes (Windows), with the other
// instances as real processes: this test program itself, run as "--child claim <name>", which
// claims the name, prints the outcome ("held", "knocked", ...) and, when it holds the name,
// prints "knock" for each knock until its standard input ends, then gives the name up.

#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/host.h"
#include "support/child_process.h"
#include "support/system.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SingleInstance;
using Claim = SingleInstance::Claim;

namespace {

const char* const kChild = "--child";
constexpr auto kReply = 20s;  // generous: the suite runs beside other builds, and under Wine

const char* claim_text(Claim claim) {
    switch (claim) {
    case Claim::Held: return "held";
    case Claim::Knocked: return "knocked";
    case Claim::Unanswered: return "unanswered";
    case Claim::Failed: return "failed";
    }
    return "?";
}

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int child_main(const std::vector<std::string>& args) {
    if (args.size() != 4 || args[2] != "claim") return 2;
    SingleInstance instance;
    const Claim claim = instance.claim(args[3], [] { say("knock\n"); });
    say(std::string(claim_text(claim)) + "\n");
    if (claim == Claim::Held) {
        std::string ignored;
        std::getline(std::cin, ignored, '\0');  // until the parent closes standard input
    }
    return 0;
}

// A name no other run of this suite uses.
std::string fresh_name() {
    static std::mt19937_64 random{std::random_device{}()};
    return "morventa-test-" + std::to_string(random() % 1000000000u);
}

// A claimer in a child process of its own.
class Claimer {
public:
    explicit Claimer(const std::string& name) {
        testsupport::ChildOptions options;
        options.stdin_pipe = true;
        started_ = child_.start(platform::executable_path(), {kChild, "claim", name}, options);
    }
    // Its outcome, then each "knock".
    std::string next_line() {
        if (!started_) return "not started";
        return child_.read_line(kReply).value_or("(nothing)");
    }
    // Lets a holder give the name up and end by itself.
    bool finish() {
        child_.close_stdin();
        return child_.wait(kReply) == 0;
    }
    // Ends it as a crash would, by its id.
    void crash() {
        ASSERT_TRUE(testsupport::kill_process(child_.id()));
        ASSERT_TRUE(child_.wait(kReply).has_value());
    }

private:
    testsupport::ChildProcess child_;
    bool started_ = false;
};

// Counts the knocks that reach a holder in this process.
struct KnockCounter {
    std::mutex lock;
    std::condition_variable changed;
    int knocks = 0;

    SingleInstance::KnockHandler handler() {
        return [this] {
            std::lock_guard<std::mutex> hold(lock);
            ++knocks;
            changed.notify_all();
        };
    }
    int count() {
        std::lock_guard<std::mutex> hold(lock);
        return knocks;
    }
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef _WIN32
        // The sockets of this test in a runtime folder of its own (children inherit it).
        runtime_ = fs::temp_directory_path() / ("morventa-run-" + fresh_name());
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        saved_runtime_ = testsupport::environment_variable("XDG_RUNTIME_DIR");
        testsupport::set_environment_variable("XDG_RUNTIME_DIR", runtime_.string());
#endif
    }
    void TearDown() override {
#ifndef _WIN32
        if (saved_runtime_) testsupport::set_environment_variable("XDG_RUNTIME_DIR", *saved_runtime_);
        else testsupport::unset_environment_variable("XDG_RUNTIME_DIR");
        std::error_code ignored;
        fs::remove_all(runtime_, ignored);
#endif
    }

    fs::path runtime_;
    std::optional<std::string> saved_runtime_;
};

TEST_F(SingleInstanceTest, ASecondClaimIsRefusedAndItsKnockReachesTheHolder) {
    const std::string name = fresh_name();
    KnockCounter counter;
    SingleInstance holder;
    ASSERT_EQ(holder.claim(name, counter.handler()), Claim::Held);

    // Two later starts, one after the other: each learns the name is held, and is told only
    // once the holder's handler has run.
    for (int i = 1; i <= 2; ++i) {
        Claimer second(name);
        EXPECT_EQ(second.next_line(), "knocked");
        EXPECT_EQ(counter.count(), i);
        EXPECT_TRUE(second.finish());
    }
    // A second claim within the holder's own process is refused the same way.
    SingleInstance again;
    EXPECT_EQ(again.claim(name, {}), Claim::Knocked);
    EXPECT_EQ(counter.count(), 3);
}

TEST_F(SingleInstanceTest, AHolderInAnotherProcessTakesTheKnock) {
    const std::string name = fresh_name();
    Claimer first(name);
    ASSERT_EQ(first.next_line(), "held");
    SingleInstance second;
    EXPECT_EQ(second.claim(name, {}), Claim::Knocked);
    EXPECT_EQ(first.next_line(), "knock");
    // Given up in the ordinary way, the name is free at once.
    ASSERT_TRUE(first.finish());
    SingleInstance third;
    EXPECT_EQ(third.claim(name, {}), Claim::Held);
}

TEST_F(SingleInstanceTest, ACrashedHolderLeavesNothingThatBlocksTheNext) {
    const std::string name = fresh_name();
    {
        Claimer first(name);
        ASSERT_EQ(first.next_line(), "held");
        first.crash();
    }
#ifndef _WIN32
    // What the crash left: a socket file that nobody listens on any more.
    ASSERT_TRUE(fs::exists(fs::path(platform::single_instance_folder()) / (name + ".sock")));
#endif
    KnockCounter counter;
    SingleInstance next;
    ASSERT_EQ(next.claim(name, counter.handler()), Claim::Held);
    Claimer after(name);
    EXPECT_EQ(after.next_line(), "knocked");
    EXPECT_EQ(counter.count(), 1);
}

TEST_F(SingleInstanceTest, OfManyStartingAtOnceAfterACrashExactlyOneHolds) {
    // Linux: rounds, because two claims meet in the few steps from "nobody listens" to
    // "listening" only now and then. Windows makes the pipe in one step (and starts processes
    // slowly under Wine).
#ifdef _WIN32
    const int rounds = 2;
#else
    const int rounds = 20;
#endif
    for (int round = 0; round < rounds; ++round) {
        const std::string name = fresh_name();
        {
            Claimer crashed(name);
            ASSERT_EQ(crashed.next_line(), "held");
            crashed.crash();
        }
        std::vector<std::unique_ptr<Claimer>> claimers;
        for (int i = 0; i < 8; ++i) claimers.push_back(std::make_unique<Claimer>(name));
        std::vector<std::string> outcomes;
        for (auto& claimer : claimers) outcomes.push_back(claimer->next_line());
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "held"), 1) << "round " << round;
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "knocked"), 7) << "round " << round;
        for (auto& claimer : claimers) EXPECT_TRUE(claimer->finish());
    }
}

TEST_F(SingleInstanceTest, DifferentNamesAreHeldSideBySide) {
    SingleInstance first;
    ASSERT_EQ(first.claim(fresh_name(), {}), Claim::Held);
    Claimer other(fresh_name());
    EXPECT_EQ(other.next_line(), "held");
    EXPECT_TRUE(other.finish());
}

TEST(SingleInstanceName, TheSameFileGivesTheSameNameAndAnotherFileAnother) {
    const std::string here = fs::current_path().u8string();
    const std::string token = here + "/bin/token.txt";
    const std::string name = platform::single_instance_name("window", token);
    EXPECT_EQ(name.rfind("window-", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("window-").size() + 16);
    struct Case {
        std::string path;
        bool same;
    };
    const std::vector<Case> cases = {
        {token, true},
        {here + "/bin/./token.txt", true},
        {here + "/bin/../bin/token.txt", true},
        {"bin/token.txt", true},  // relative to the working folder
        {here + "/other/bin/token.txt", false},
        {here + "/bin/token.txt.bak", false},
#ifdef _WIN32
        {here + "\\BIN\\Token.TXT", true},  // Windows compares file names without case
#else
        {here + "/BIN/token.txt", false},
#endif
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::single_instance_name("window", c.path) == name, c.same) << c.path;
    EXPECT_NE(platform::single_instance_name("console", token), name);
}

#ifndef _WIN32
TEST_F(SingleInstanceTest, TheSocketsLiveOnlyInAFolderNobodyElseMayEnter) {
    // The runtime folder from the environment, when it is private.
    EXPECT_EQ(platform::single_instance_folder(), (runtime_ / "morventa").string());
    EXPECT_EQ(fs::status(runtime_ / "morventa").permissions() & fs::perms::all, fs::perms::owner_all);

    // One that others may write to is passed over for the user's own folder under /tmp.
    fs::permissions(runtime_, fs::perms::all, fs::perm_options::replace);
    const std::string fallback = platform::single_instance_folder();
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(fallback.rfind("/tmp/morventa-", 0), 0u) << fallback;
    EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::owner_all);

    // A "morventa" folder there that others may enter is passed over too.
    testsupport::set_environment_variable("XDG_RUNTIME_DIR", (runtime_ / "open").string());
    fs::create_directories(runtime_ / "open" / "morventa");
    fs::permissions(runtime_ / "open" / "morventa", fs::perms::all, fs::perm_options::replace);
    EXPECT_NE(platform::single_instance_folder(), (runtime_ / "open" / "morventa").string());
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == kChild) {
        testsupport::binary_standard_output();
        return child_main(platform::utf8_arguments(argc, argv));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
