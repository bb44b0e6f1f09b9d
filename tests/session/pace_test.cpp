// The liveness monitor's pace through the session, against the emulated rental service (HTTPS),
// with real relays and adb as a recording runner, on a simulated clock (hours in milliseconds):
// each token on its own pace while another gets no answer, the first load before the service
// answers and a refresh meeting a silent service completing by themselves, the waits doubling,
// capped and set back by an answer, a refusal and a token leaving the file, and no token asked
// twice at a load.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "session_fixture.h"
#include "support/service_fixture.h"

namespace sessiontest {
namespace {

using testsupport::phone_row;

constexpr long long kFiveHours = 18000;

json row(int n) { return phone_row("10.9.1." + std::to_string(n) + ":5555", "Phone", std::to_string(n)); }

class PaceTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        paced_ = true;
    }
    // The script: each token's phones; a token in `dropped` gets its connection closed without an
    // answer, one in `refused` is refused.
    void serve(const json& phones, const std::vector<std::string>& dropped = {},
               const std::vector<std::string>& refused = {}) {
        json script = script_of(phones);
        for (const std::string& token : dropped) script["tokens"][token]["fault"] = "drop";
        for (const std::string& token : refused) script["tokens"].erase(token);
        service_.set_script(script);
    }
    // Phone-list queries the service got, per token.
    std::map<std::string, int> asked() const {
        std::map<std::string, int> out;
        for (const auto& request : service_.requests())
            if (request.form.value("t", "") == "api-get-maythue")
                ++out[request.form.value("tokensite", "")];
        return out;
    }
    // Lets the simulated time run to `seconds` after the first load and waits until the monitor
    // has nothing left to do before it.
    void run_to(long long seconds) {
        clock_->run_until(std::chrono::seconds(seconds));
        ASSERT_TRUE(clock_->wait_settled()) << "the monitor did not settle before " << seconds;
        settle();
    }
    std::size_t connects() const {
        std::size_t n = 0;
        for (const std::string& command : adb_.commands()) n += command.rfind("connect ", 0) == 0;
        return n;
    }
    std::size_t disconnects() const {
        std::size_t n = 0;
        for (const std::string& command : adb_.commands())
            n += command.rfind("disconnect ", 0) == 0;
        return n;
    }
};

// Three tokens; C gets no answer for five hours. A and B are asked at the load only (no second
// query beside it), then again five hours later, while C is asked after 20 s, 40 s, 80 s, 160 s
// and every 5 minutes; once C answers its phone is attached and the summary says so.
TEST_F(PaceTest, EachTokenOnItsOwnPaceWhileAnotherGetsNoAnswer) {
    make_session();
    write_tokens({"A", "B", "C"});
    serve({{"A", {row(1)}}, {"B", {row(2)}}, {"C", {row(3)}}}, {"C"});
    load_and_wait();
    ASSERT_TRUE(clock_->wait_settled());
    EXPECT_EQ(asked(), (std::map<std::string, int>{{"A", 1}, {"B", 1}, {"C", 1}}))
        << "the load's answers are the tokens' queries";
    EXPECT_EQ(connects(), 2u);
    const session::LoadSummary at_load = mirror_.last_summary();
    EXPECT_EQ(at_load.phones, 2u);
    EXPECT_EQ(at_load.failed, 1u);
    EXPECT_EQ(at_load.waiting, 1u);

    run_to(kFiveHours + 60);
    // C: the load, then 20, 60, 140, 300, 600, ..., 18000 s: 3 + 60 queries.
    EXPECT_EQ(asked(), (std::map<std::string, int>{{"A", 2}, {"B", 2}, {"C", 64}}));
    const std::vector<long long> moves = clock_->moves();
    ASSERT_GE(moves.size(), 6u);
    EXPECT_EQ(std::vector<long long>(moves.begin(), moves.begin() + 6),
              (std::vector<long long>{20, 40, 80, 160, 300, 300}));
    EXPECT_EQ(session_->phones().size(), 2u);
    EXPECT_EQ(connects(), 2u) << "answers that change nothing attach nothing again";
    EXPECT_EQ(disconnects(), 0u) << "no answer lets go of nothing";
    EXPECT_EQ(mirror_.loads_ended(), 1);

    // C answers at its next query (18300 s): its phone is attached, the summary counts it.
    serve({{"A", {row(1)}}, {"B", {row(2)}}, {"C", {row(3)}}});
    run_to(kFiveHours + 300);
    ASSERT_EQ(session_->phones().size(), 3u);
    EXPECT_EQ(session_->phones()[2].token, "C");
    EXPECT_EQ(mirror_.rows().size(), 3u);
    EXPECT_EQ(connects(), 3u);
    const session::LoadSummary updated = mirror_.last_summary();
    EXPECT_EQ(updated.phones, 3u);
    EXPECT_EQ(updated.failed, 0u);
    EXPECT_EQ(updated.waiting, 0u);
    EXPECT_EQ(asked().at("C"), 65);
}

// The first load while the service drops every request: nothing is attached, the summary says
// every token waits; once the service answers, every token's phones are attached at its next
// query (20 s after the load), without a click, each token asked once more, also with more
// tokens than may be asked at once.
TEST_F(PaceTest, FirstLoadBeforeTheServiceAnswersCompletesByItself) {
    struct Case {
        std::size_t tokens;
        std::size_t at_once;
    };
    for (const Case c : {Case{3, session::kQueriesAtOnce}, Case{10, 3}}) {
        SCOPED_TRACE(std::to_string(c.tokens) + " tokens, " + std::to_string(c.at_once) +
                     " at once");
        clock_ = std::make_shared<SimulatedClock>();
        make_session(c.at_once);
        std::vector<std::string> tokens;
        json phones = json::object();
        for (std::size_t t = 0; t < c.tokens; ++t) {
            tokens.push_back("T" + std::to_string(t));
            phones[tokens.back()] = {row(int(t) + 1)};
        }
        write_tokens(tokens);
        json dropping = script_of(phones);
        dropping["default_fault"] = "drop";
        for (auto& [token, entry] : dropping["tokens"].items()) entry["fault"] = "drop";
        service_.set_script(dropping);
        service_.clear_requests();
        load_and_wait();
        const session::LoadSummary at_load = mirror_.last_summary();
        EXPECT_EQ(at_load.phones, 0u);
        EXPECT_EQ(at_load.failed, c.tokens);
        EXPECT_EQ(at_load.waiting, c.tokens);
        EXPECT_TRUE(session_->phones().empty());

        service_.set_script(script_of(phones));
        run_to(20);
        EXPECT_EQ(session_->phones().size(), c.tokens);
        EXPECT_EQ(connects(), c.tokens);
        for (const std::string& token : tokens) EXPECT_EQ(asked()[token], 2) << token;
        const session::LoadSummary updated = mirror_.last_summary();
        EXPECT_EQ(updated.phones, c.tokens);
        EXPECT_EQ(updated.failed, 0u);
        EXPECT_EQ(updated.waiting, 0u);
        EXPECT_EQ(mirror_.loads_ended(), 1) << "no click";

        clock_->end();
        workers_.join_all();
        session_.reset();
        mirror_.reset();
        adb_.clear();
        loads_ = 0;
    }
}

// A refresh that meets a silent service keeps every phone; 20 s later the token is asked again by
// itself and its new phone is attached.
TEST_F(PaceTest, RefreshMeetingNoAnswerCompletesByItself) {
    make_session();
    write_tokens({"A"});
    serve({{"A", {row(1)}}});
    load_and_wait();
    ASSERT_EQ(session_->phones().size(), 1u);

    serve({{"A", {row(1), row(2)}}}, {"A"});
    load_and_wait();
    EXPECT_EQ(session_->phones().size(), 1u) << "no answer lets go of nothing";
    EXPECT_EQ(mirror_.last_summary().waiting, 1u);
    EXPECT_EQ(asked().at("A"), 2);

    serve({{"A", {row(1), row(2)}}});
    run_to(20);
    EXPECT_EQ(session_->phones().size(), 2u);
    EXPECT_EQ(connects(), 2u);
    EXPECT_EQ(asked().at("A"), 3);
    EXPECT_EQ(mirror_.last_summary().waiting, 0u);
    EXPECT_EQ(mirror_.loads_ended(), 2);
}

// Without an answer the waits double up to 5 minutes; an answer sets the pace back to five hours,
// and the next silence starts again at 20 s.
TEST_F(PaceTest, WaitsDoubleAreCappedAndSetBackByAnAnswer) {
    make_session();
    write_tokens({"C"});
    serve({{"C", {row(3)}}}, {"C"});
    load_and_wait();
    run_to(900);
    serve({{"C", {row(3)}}});
    run_to(1200);
    EXPECT_EQ(session_->phones().size(), 1u);
    serve({{"C", {row(3)}}}, {"C"});
    run_to(1200 + kFiveHours + 60);
    EXPECT_EQ(clock_->moves(),
              (std::vector<long long>{20, 40, 80, 160, 300, 300, 300, kFiveHours, 20, 40}));
    EXPECT_EQ(session_->phones().size(), 1u);
    EXPECT_EQ(asked().at("C"), 11);
}

// A refusal lets go of the token's phones at once and is asked about again five hours later; a
// token no longer in the file leaves the schedule at the next load.
TEST_F(PaceTest, RefusalLetsGoAtOnceAndATokenLeavingTheFileIsNoLongerAsked) {
    make_session();
    write_tokens({"A", "B", "C"});
    serve({{"A", {row(1)}}, {"B", {row(2)}}, {"C", {row(3)}}});
    load_and_wait();
    ASSERT_EQ(session_->phones().size(), 3u);

    write_tokens({"A", "B"});  // C is gone from the file: it leaves at the next load
    serve({{"A", {row(1)}}, {"C", {row(3)}}}, {}, {"B"});
    run_to(kFiveHours);
    ASSERT_EQ(session_->phones().size(), 2u) << "B refused: its phone let go of";
    EXPECT_EQ(disconnects(), 1u);
    load_and_wait();  // the refresh: C leaves
    EXPECT_EQ(session_->phones().size(), 1u);
    const auto before = asked();
    run_to(2 * kFiveHours + 60);
    const auto after = asked();
    EXPECT_EQ(after.at("A"), before.at("A") + 1);
    EXPECT_EQ(after.at("B"), before.at("B") + 1) << "a refused token keeps its five hours";
    EXPECT_EQ(after.count("C") ? after.at("C") : 0, before.at("C")) << "C left the schedule";
}

}  // namespace
}  // namespace sessiontest
