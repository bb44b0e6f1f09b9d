// The notice and expiry watchers and the liveness monitor, driven through their hooks. Every
// wait goes through a recording pause that returns at once and ends the loop after a set number
// of calls, so each test sees exactly which waits a loop asked for, in order, with the other
// hook calls between them.
#include "watchers/watchers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/shown_token.h"
#include "support/diag_capture.h"

namespace {

using watchers::json;
using Tokens = std::optional<std::vector<std::string>>;

const std::string kExpired =
    ":\xC4\x90\xC3\x83 H\xE1\xBA\xBET H\xE1\xBA\xA0N, VUI L\xC3\x92NG GIA H\xE1\xBA\xA0N]";
const std::string kSoon = ":S\xE1\xBA\xAEP H\xE1\xBA\xBET H\xE1\xBA\xA0N, C\xC3\x92N ";
const std::string kDays = " NG\xC3\x80Y]";
const std::string kLoi = "L\xE1\xBB\x97i";

std::string expired_label(const std::string& token) {
    return "[" + account::shown_token(token) + kExpired;
}
std::string soon_label(const std::string& token, const std::string& days) {
    return "[" + account::shown_token(token) + kSoon + days + kDays;
}

// One log of everything a loop does, in order; the pause lets `allowed` calls go on, then
// returns false.
struct Log {
    std::vector<std::string> events;
    int allowed = 0;

    watchers::Pause pause() {
        return [this](std::chrono::seconds s) {
            events.push_back("pause " + std::to_string(s.count()));
            return allowed-- > 0;
        };
    }
    std::function<void(const std::string&)> label() {
        return [this](const std::string& text) { events.push_back("label " + text); };
    }
};

// ---- expiry watcher ----

const std::string kToken = "tok1A2B3C4D5E6F7G8H9xyz";

TEST(ExpiryWatcher, LabelForEachKindOfDaysLeft) {
    struct Case {
        json days_left;
        std::optional<std::string> label;  // nothing: the label is left alone
    };
    const Case cases[] = {
        {-1, expired_label(kToken)},
        {0, soon_label(kToken, "0")},
        {1, soon_label(kToken, "1")},
        {2, soon_label(kToken, "2")},
        {"2", soon_label(kToken, "2")},
        {"0002", soon_label(kToken, "0002")},
        {3, std::nullopt},
        {"3", std::nullopt},
        {json(1700000000), std::nullopt},
        {json(18446744073709551615ull), std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"2026-12-20", expired_label(kToken)},
        {"-5", expired_label(kToken)},
        {-0.5, expired_label(kToken)},
        {2.7, soon_label(kToken, "2.7")},
        {2.0, soon_label(kToken, "2.0")},
        {3.5, std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {" 2", std::nullopt},
        {"2 ", std::nullopt},
        {"+2", std::nullopt},
        {"2.5", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object({{"a", 1}}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days_left.dump());
        Log log;
        std::vector<std::string> asked;
        watchers::run_expiry_watcher({[] { return Tokens{{kToken}}; },
                                      [&](const std::string& t) {
                                          asked.push_back(t);
                                          return std::optional<json>(c.days_left);
                                      },
                                      log.label(), log.pause()});
        std::vector<std::string> want;
        if (c.label) want.push_back("label " + *c.label);
        want.push_back("pause 1000");
        EXPECT_EQ(log.events, want);
        EXPECT_EQ(asked, std::vector<std::string>{kToken});
    }
}

TEST(ExpiryWatcher, LabelShowsTheTokenMaskedNeverInTheClear) {
    Log log;
    watchers::run_expiry_watcher({[] { return Tokens{{kToken}}; },
                                  [](const std::string&) { return std::optional<json>(1); },
                                  log.label(), log.pause()});
    ASSERT_EQ(log.events.size(), 2u);
    EXPECT_EQ(log.events[0],
              "label [tok1\xE2\x80\xA6"
              "9xyz" +
                  kSoon + "1" + kDays);
    EXPECT_EQ(log.events[0].find(kToken), std::string::npos);
}

TEST(ExpiryWatcher, LastWarningOfAPassStandsAndFailuresSkipOnlyTheirToken) {
    // Pass 1: A and C warn, B fails, D throws, E needs nothing. Pass 2: nobody warns, so the
    // label keeps C's warning (nothing is cleared). Then the file is gone: the watcher ends.
    const std::vector<std::string> tokens = {"AAAA-first-token", "BBBB-failing",
                                             "CCCC-second-token", "DDDD-throwing",
                                             "EEEE-plenty-left"};
    int pass = 0;
    Log log;
    log.allowed = 5;
    watchers::run_expiry_watcher({[&]() -> Tokens {
                                      if (++pass > 2) return std::nullopt;
                                      return tokens;
                                  },
                                  [&](const std::string& t) -> std::optional<json> {
                                      if (pass == 2) return json(30);
                                      if (t == tokens[0]) return json(-1);
                                      if (t == tokens[1]) return std::nullopt;
                                      if (t == tokens[2]) return json("1");
                                      if (t == tokens[3]) throw std::runtime_error("hook failed");
                                      return json(10);
                                  },
                                  log.label(), log.pause()});
    const std::vector<std::string> want = {
        "label " + expired_label(tokens[0]),
        "label " + soon_label(tokens[2], "1"),
        "pause 1000",
        "pause 1000",
    };
    EXPECT_EQ(log.events, want);
    EXPECT_EQ(pass, 3);
}

TEST(ExpiryWatcher, EmptyTokenFileIsReadAgainAfterTheWait) {
    int reads = 0;
    Log log;
    log.allowed = 2;
    watchers::run_expiry_watcher({[&] {
                                      ++reads;
                                      return Tokens{std::vector<std::string>{}};
                                  },
                                  [](const std::string&) -> std::optional<json> {
                                      throw std::logic_error("no token to ask");
                                  },
                                  log.label(), log.pause()});
    EXPECT_EQ(log.events, (std::vector<std::string>{"pause 1000", "pause 1000", "pause 1000"}));
    EXPECT_EQ(reads, 3);
}

TEST(ExpiryWatcher, UnreadableTokenFileEndsItWhileTheNoticeWatcherGoesOn) {
    Log expiry, notice;
    notice.allowed = 3;
    std::thread notice_thread([&] {
        watchers::run_notice_watcher(
            {[] { return std::optional<json>("tin"); }, notice.label(), notice.pause()});
    });
    std::thread expiry_thread([&] {
        watchers::run_expiry_watcher({[] { return Tokens{}; },
                                      [](const std::string&) { return std::optional<json>(0); },
                                      expiry.label(), expiry.pause()});
    });
    expiry_thread.join();
    notice_thread.join();
    EXPECT_TRUE(expiry.events.empty());  // no wait, no label: it simply returned
    EXPECT_EQ(notice.events.size(), 8u);
    EXPECT_EQ(notice.events.back(), "pause 600");
}

// ---- notice watcher ----

TEST(NoticeWatcher, ShowsTheTextFormOfTheNoticeThenWaitsTenMinutes) {
    struct Case {
        json notice;
        std::string shown;
    };
    const Case cases[] = {
        {"B\xE1\xBA\xA3o tr\xC3\xAC t\xE1\xBB\x91i nay",
         "B\xE1\xBA\xA3o tr\xC3\xAC t\xE1\xBB\x91i nay"},
        {"", ""},
        {1700000000, "1700000000"},
        {-42, "-42"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {true, "true"},
        {nullptr, "null"},
        {json::object({{"a", "b"}}), "{\"a\":\"b\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice.dump());
        testsupport::DiagCapture diag;
        Log log;
        watchers::run_notice_watcher(
            {[&] { return std::optional<json>(c.notice); }, log.label(), log.pause()});
        EXPECT_EQ(log.events, (std::vector<std::string>{"label " + c.shown, "pause 600"}));
        EXPECT_EQ(diag.lines(), std::vector<std::string>{c.shown});
    }
}

TEST(NoticeWatcher, WithoutNetworkTheLabelIsEmptyAndItRetriesEvery100Seconds) {
    testsupport::DiagCapture diag;
    int calls = 0;
    Log log;
    log.allowed = 3;
    watchers::run_notice_watcher({[&]() -> std::optional<json> {
                                      ++calls;
                                      if (calls == 2) throw std::runtime_error("reply shape");
                                      if (calls < 4) return std::nullopt;
                                      return json("back");
                                  },
                                  log.label(), log.pause()});
    const std::vector<std::string> want = {"label ", "pause 100", "label ",     "pause 100",
                                           "label ", "pause 100", "label back", "pause 600"};
    EXPECT_EQ(log.events, want);
    EXPECT_EQ(diag.lines(), (std::vector<std::string>{kLoi, kLoi, kLoi, "back"}));
}

// ---- liveness monitor ----

// The monitor's hooks, recording into one log. `held` is what each token holds: an answer that
// is applied to a token with phones lets go of them when it is a refusal (what apply tells the
// monitor), and leaves them otherwise.
struct Monitor {
    Log log;
    std::function<Tokens()> tokens;
    std::function<account::PhoneQuery(const std::string&)> outcome;
    std::map<std::string, bool> held;

    void run(int allowed_pauses) {
        log.allowed = allowed_pauses;
        watchers::LivenessHooks hooks;
        hooks.get_tokens = [this] {
            log.events.push_back("read");
            return tokens();
        };
        hooks.query = [this](const std::string& t) {
            log.events.push_back("query " + t);
            return outcome(t);
        };
        hooks.apply = [this](const std::string& t, const account::PhoneQuery& answer) {
            EXPECT_FALSE(answer.is_no_answer()) << "no answer is never applied";
            log.events.push_back("apply " + t);
            const bool let_go = held[t] && answer.kind == account::PhoneQuery::Kind::Refused;
            if (let_go) held[t] = false;
            return let_go;
        };
        hooks.pause = log.pause();
        watchers::run_liveness_monitor(hooks);
    }
};

account::PhoneQuery reply() {
    return account::PhoneQuery::device_list(
        json::parse(R"({"data":[{"name":"P1","ip":"10.0.0.1:5555"}]})"));
}
const account::PhoneQuery kNoPhones = account::PhoneQuery::no_phones();
const account::PhoneQuery kRefused = account::PhoneQuery::refused();
const account::PhoneQuery kNoAnswer = account::PhoneQuery::no_answer();

TEST(LivenessMonitor, TokenThatIsFineIsAskedThenTheMonitorWaits) {
    Monitor m;
    m.tokens = [] { return Tokens{{"T1", "T2"}}; };
    m.outcome = [](const std::string&) { return reply(); };
    m.held["T1"] = true;
    m.run(2);
    const std::vector<std::string> want = {"read",     "query T1", "apply T1",    "pause 18000",
                                           "query T2", "apply T2", "pause 18000", "read",
                                           "query T1", "apply T1", "pause 18000"};
    EXPECT_EQ(m.log.events, want);
}

// Every answer is applied; only a refusal that let go of phones skips the wait.
TEST(LivenessMonitor, AnswersAreAppliedAndARefusalThatLetGoSkipsTheWait) {
    Monitor m;
    m.tokens = [] { return Tokens{{"NoPhones", "Bad", "List", "RefusedWithout"}}; };
    m.outcome = [](const std::string& t) {
        if (t == "NoPhones") return kNoPhones;
        if (t == "List") return reply();
        return kRefused;
    };
    m.held["NoPhones"] = true;
    m.held["Bad"] = true;
    m.run(2);
    const std::vector<std::string> want = {"read",
                                           "query NoPhones",
                                           "apply NoPhones",
                                           "pause 18000",
                                           "query Bad",
                                           "apply Bad",
                                           "query List",
                                           "apply List",
                                           "pause 18000",
                                           "query RefusedWithout",
                                           "apply RefusedWithout",
                                           "pause 18000"};
    EXPECT_EQ(m.log.events, want);
}

// A pass in which every token was refused and let go of its phones waits the short pause; the
// next pass, with nothing left to let go of, waits after each token as usual.
TEST(LivenessMonitor, PassWhereEveryTokenLetGoEndsWithTheShortPause) {
    Monitor m;
    m.tokens = [] { return Tokens{{"A", "B"}}; };
    m.outcome = [](const std::string&) { return kRefused; };
    m.held["A"] = m.held["B"] = true;
    m.run(2);
    const std::vector<std::string> want = {
        "read",    "query A", "apply A",     "query B", "apply B", "pause 60",   "read",
        "query A", "apply A", "pause 18000", "query B", "apply B", "pause 18000"};
    EXPECT_EQ(m.log.events, want);
}

// No answer is never applied: the token is asked again after 20 s, the wait doubling up to
// 5 minutes, until an answer comes, which is applied; then the usual pace.
TEST(LivenessMonitor, NoAnswerIsAskedAgainLessAndLessOftenUntilAnAnswer) {
    struct Case {
        const char* name;
        std::vector<account::PhoneQuery> answers;  // the token's outcomes, in order
        std::vector<std::string> events;           // after "read"
    };
    const auto asked_again = [](std::vector<int> waits, std::vector<std::string> tail) {
        std::vector<std::string> out;
        for (int wait : waits) {
            out.push_back("query T");
            out.push_back("pause " + std::to_string(wait));
        }
        out.push_back("query T");
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    std::vector<account::PhoneQuery> long_outage(9, kNoAnswer);
    long_outage.push_back(reply());
    const Case cases[] = {
        {"back after two",
         {kNoAnswer, kNoAnswer, reply()},
         asked_again({20, 40}, {"apply T", "pause 18000"})},
        {"back with no phones",
         {kNoAnswer, kNoPhones},
         asked_again({20}, {"apply T", "pause 18000"})},
        {"refused after no answer",
         {kNoAnswer, kRefused},
         asked_again({20}, {"apply T", "pause 60"})},
        {"answered at once", {reply()}, asked_again({}, {"apply T", "pause 18000"})},
        {"a long outage", long_outage,
         asked_again({20, 40, 80, 160, 300, 300, 300, 300, 300}, {"apply T", "pause 18000"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Monitor m;
        m.held["T"] = true;
        std::size_t asked = 0;
        m.tokens = [] { return Tokens{{"T"}}; };
        m.outcome = [&](const std::string&) { return c.answers.at(asked++); };
        int pauses = 0;
        for (const auto& e : c.events) pauses += e.rfind("pause ", 0) == 0;
        m.run(pauses - 1);  // ends at the last pause
        std::vector<std::string> want = {"read"};
        want.insert(want.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(m.log.events, want);
        EXPECT_EQ(asked, c.answers.size()) << "every scripted outcome is asked for";
        EXPECT_EQ(m.held["T"], c.answers.back().kind != account::PhoneQuery::Kind::Refused);
    }
}

TEST(LivenessMonitor, MissingOrEmptyTokenFileWaitsAndReadsAgain) {
    int reads = 0;
    Monitor m;
    m.tokens = [&]() -> Tokens {
        ++reads;
        if (reads == 1) return std::nullopt;
        if (reads == 2) return std::vector<std::string>{};
        return Tokens{{"T"}};
    };
    m.outcome = [](const std::string&) { return kNoPhones; };
    m.run(2);
    const std::vector<std::string> want = {"read", "pause 18000", "read",    "pause 18000",
                                           "read", "query T",     "apply T", "pause 18000"};
    EXPECT_EQ(m.log.events, want);
}

TEST(LivenessMonitor, HookRefusedWaitsAndStartsThePassAgain) {
    // The query for the second token throws in the first pass, the token file read throws in
    // the second; each time the monitor waits 5 hours and starts over from the file.
    int reads = 0;
    bool thrown = false;
    Monitor m;
    m.tokens = [&]() -> Tokens {
        if (++reads == 2) throw std::runtime_error("read failed");
        return Tokens{{"A", "B"}};
    };
    m.outcome = [&](const std::string& t) {
        if (t == "B" && !thrown) {
            thrown = true;
            throw std::runtime_error("query failed");
        }
        return kRefused;
    };
    m.held["A"] = m.held["B"] = true;
    m.run(2);
    const std::vector<std::string> want = {"read",        "query A", "apply A",     "query B",
                                           "pause 18000", "read",    "pause 18000", "read",
                                           "query A",     "apply A", "pause 18000"};
    EXPECT_EQ(m.log.events, want);
}

}  // namespace
