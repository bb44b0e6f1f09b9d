// The notice and expiry watchers, driven through their hooks. Every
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

// The part of the label that follows the masked token, closing bracket included; expired_label()
// puts the opening bracket in front.
const std::string kExpired =
    ":\xC4\x90\xC3\x83 H\xE1\xBA\xBET H\xE1\xBA\xA0N, VUI L\xC3\x92NG GIA H\xE1\xBA\xA0N]";
const std::string kSoon = ":S\xE1\xBA\xAEP H\xE1\xBA\xBET H\xE1\xBA\xA0N, C\xC3\x92N ";
const std::string kDays = " NG\xC3\x80Y]";
const std::string kLoi = "L\xE1\xBB\x97i";

// Masks with the same account::shown_token() for every expected label, so these tests follow a
// change of the mask. The mask's exact look is pinned in one test only,
// LabelShowsTheTokenMaskedNeverInTheClear.
std::string expired_label(const std::string& token) {
    return "[" + account::shown_token(token) + kExpired;
}
// The days are a string because the label repeats the value as it came: "0002" keeps its zeros and
// 2.0 stays "2.0".
std::string soon_label(const std::string& token, const std::string& days) {
    return "[" + account::shown_token(token) + kSoon + days + kDays;
}

// One log of everything a loop does, in order; the pause lets `allowed` calls go on, then
// returns false.
struct Log {
    // There is no lock here, so a Log belongs to one loop; a test with two threads gives each its
    // own and reads them after joining.
    std::vector<std::string> events;
    // The number of pauses that return true. The refusing pause is logged too, so a loop ended by
    // its pause logs allowed + 1 of them; the default 0 gives a single pass.
    int allowed = 0;

    // The hook keeps a pointer to this Log, so the Log must stay in place until the watcher has
    // returned. The same goes for label().
    watchers::Pause pause() {
        return [this](std::chrono::seconds s) {
            events.push_back("pause " + std::to_string(s.count()));
            // The value is tested before it is lowered: with 2 the calls return true, true, false.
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
    // The edge lies between 2 and 3 days: 2.7 still warns, 3 and 3.5 do not. A string of digits
    // counts like a number, while a space, a plus sign or a decimal point in it leaves the label
    // alone. The two strings with a '-' give the expired label, as negative numbers do. The huge
    // values check that a number too large for a signed 64-bit integer does not turn negative and
    // pass for expired.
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
        // The hooks go in by position: read the tokens, ask one token's days left, set the label,
        // pause.
        watchers::run_expiry_watcher({[] { return Tokens{{kToken}}; },
                                      [&](const std::string& t) {
                                          asked.push_back(t);
                                          return std::optional<json>(c.days_left);
                                      },
                                      log.label(), log.pause()});
        // The wait is expected in each case, with or without a label, and after it. One pass is
        // all that runs, since the log allows no pause to go on.
        std::vector<std::string> want;
        if (c.label) want.push_back("label " + *c.label);
        want.push_back("pause 1000");
        EXPECT_EQ(log.events, want);
        // The query receives the token itself, once; masking is for the label only.
        EXPECT_EQ(asked, std::vector<std::string>{kToken});
    }
}

TEST(ExpiryWatcher, LabelShowsTheTokenMaskedNeverInTheClear) {
    Log log;
    watchers::run_expiry_watcher({[] { return Tokens{{kToken}}; },
                                  [](const std::string&) { return std::optional<json>(1); },
                                  log.label(), log.pause()});
    // An ASSERT, since events[0] is read next and must exist.
    ASSERT_EQ(log.events.size(), 2u);
    // The expected text is written out rather than built with soon_label(), which calls
    // shown_token() itself and would agree with any mask. The literal is cut after \xA6 because
    // the 9 that follows would otherwise be read as one more hex digit of the escape.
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
    // Counts the reads of the token list, and so tells the second hook which pass it is answering
    // for.
    int pass = 0;
    Log log;
    // More than the two pauses expected, so what ends the loop is the missing token list and not
    // the pause.
    log.allowed = 5;
    watchers::run_expiry_watcher({[&]() -> Tokens {
                                      // The third read returns no list at all, which ends the
                                      // watcher before it asks, labels or waits again.
                                      if (++pass > 2) return std::nullopt;
                                      return tokens;
                                  },
                                  [&](const std::string& t) -> std::optional<json> {
                                      // 30 days is above the warning limit, so the whole second
                                      // pass sets no label, not even an empty one.
                                      if (pass == 2) return json(30);
                                      if (t == tokens[0]) return json(-1);
                                      if (t == tokens[1]) return std::nullopt;
                                      if (t == tokens[2]) return json("1");
                                      // A hook that throws must cost only its own token: E is
                                      // still asked after it, and the pass ends with its normal
                                      // wait.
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
    // Two labels for five tokens, then one wait for each of the two passes. A label event after
    // the first wait would mean that the second pass had touched the warning.
    EXPECT_EQ(log.events, want);
    EXPECT_EQ(pass, 3);
}

TEST(ExpiryWatcher, EmptyTokenFileIsReadAgainAfterTheWait) {
    int reads = 0;
    Log log;
    log.allowed = 2;
    watchers::run_expiry_watcher({[&] {
                                      ++reads;
                                      // A list that is present but empty, unlike the Tokens{} of
                                      // the next test, which holds no list. The first means wait
                                      // and read again, the second ends the watcher.
                                      return Tokens{std::vector<std::string>{}};
                                  },
                                  [](const std::string&) -> std::optional<json> {
                                      throw std::logic_error("no token to ask");
                                  },
                                  log.label(), log.pause()});
    // Two pauses are allowed and the third is refused, which makes three waits, each after a read
    // of its own.
    EXPECT_EQ(log.events, (std::vector<std::string>{"pause 1000", "pause 1000", "pause 1000"}));
    EXPECT_EQ(reads, 3);
}

TEST(ExpiryWatcher, UnreadableTokenFileEndsItWhileTheNoticeWatcherGoesOn) {
    // One Log for each thread; expiry allows no pause, but it is never asked for one.
    Log expiry, notice;
    notice.allowed = 3;
    std::thread notice_thread([&] {
        watchers::run_notice_watcher(
            {[] { return std::optional<json>("tin"); }, notice.label(), notice.pause()});
    });
    std::thread expiry_thread([&] {
        // Tokens{} is an optional without a value, the sign that the token file could not be read.
        watchers::run_expiry_watcher({[] { return Tokens{}; },
                                      [](const std::string&) { return std::optional<json>(0); },
                                      expiry.label(), expiry.pause()});
    });
    // Both threads are joined before the logs are read, as the logs have no lock.
    expiry_thread.join();
    notice_thread.join();
    EXPECT_TRUE(expiry.events.empty());  // no wait, no label: it simply returned
    // Three allowed pauses and the refused one make four passes, each with a label and a wait: 4 x
    // 2 = 8.
    EXPECT_EQ(notice.events.size(), 8u);
    EXPECT_EQ(notice.events.back(), "pause 600");
}

// ---- notice watcher ----

TEST(NoticeWatcher, ShowsTheTextFormOfTheNoticeThenWaitsTenMinutes) {
    struct Case {
        json notice;
        std::string shown;
    };
    // A string is shown without JSON quotes, other values in their JSON text. A JSON null is a
    // notice like any other and shows as "null"; only an empty optional stands for a failed fetch,
    // as the next test has it.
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
        // The capture must stand before the watcher runs, because the notice goes to the
        // diagnostic output as well as to the label.
        testsupport::DiagCapture diag;
        Log log;
        watchers::run_notice_watcher(
            {[&] { return std::optional<json>(c.notice); }, log.label(), log.pause()});
        EXPECT_EQ(log.events, (std::vector<std::string>{"label " + c.shown, "pause 600"}));
        // The text is logged once and is the same as the label's, without the prefix that Log
        // adds.
        EXPECT_EQ(diag.lines(), std::vector<std::string>{c.shown});
    }
}

TEST(NoticeWatcher, WithoutNetworkTheLabelIsEmptyAndItRetriesEvery100Seconds) {
    testsupport::DiagCapture diag;
    int calls = 0;
    Log log;
    // Three allowed pauses make four passes: three failures and then the notice.
    log.allowed = 3;
    watchers::run_notice_watcher({[&]() -> std::optional<json> {
                                      ++calls;
                                      // An exception from the hook has to end like an empty
                                      // result: empty label, error line, the short wait.
                                      if (calls == 2) throw std::runtime_error("reply shape");
                                      // The first and third calls return nothing, the second has
                                      // thrown, and the fourth brings the notice.
                                      if (calls < 4) return std::nullopt;
                                      return json("back");
                                  },
                                  log.label(), log.pause()});
    // After a failure the wait is 100 s; the first success brings back the 600 s.
    const std::vector<std::string> want = {"label ", "pause 100", "label ",     "pause 100",
                                           "label ", "pause 100", "label back", "pause 600"};
    EXPECT_EQ(log.events, want);
    // The failures differ between the two outputs: the label is emptied, while the diagnostic
    // output gets an error line each time.
    EXPECT_EQ(diag.lines(), (std::vector<std::string>{kLoi, kLoi, kLoi, "back"}));
}

}  // namespace
