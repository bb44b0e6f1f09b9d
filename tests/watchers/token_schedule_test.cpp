// The liveness monitor's schedule as a table: each case is a script of what the load and the
// monitor do and what the schedule must then say. Times are seconds from the first load.
//   set A B C      a load's tokens, in file order
//   start A        a query of A starts (the load's)
//   ok A 30        A's query ended at 30 s with an answer; "none A 30": without one
//   due 30 A B     the tokens take_due(30 s) hands out, in order ("-": none); "due3 30 ..." with
//                  a bound of 3 queries at once instead of 16
//   next 50        the next asking time ("-": none)
//   waiting 2      tokens whose last query got no answer
#include "watchers/token_schedule.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using watchers::PaceTime;
using watchers::TokenSchedule;

// Second 0 lies 1000 hours past the clock's zero, so no scripted time can equal a
// default-constructed PaceTime.
const PaceTime kStart = PaceTime() + std::chrono::hours(1000);

PaceTime at(long long seconds) { return kStart + std::chrono::seconds(seconds); }

// Serves both levels of a script: cut at ';' it gives the steps, cut at ' ' the words of one step.
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);) {
        const auto first = part.find_first_not_of(' ');
        // Blank pieces are dropped, so a doubled space or a closing ';' yields nothing. run()
        // depends on this: it calls front() on a step's words, which must not be empty.
        if (first == std::string::npos) continue;
        parts.push_back(part.substr(first, part.find_last_not_of(' ') - first + 1));
    }
    return parts;
}

// An empty list turns into "-", the script's own sign for nothing. That way an empty take_due()
// and the step "due 0 -" compare as equal strings.
std::string joined(const std::vector<std::string>& words) {
    if (words.empty()) return "-";
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

struct Case {
    const char* what;
    const char* script;
};

// Plays one script on one schedule, so a step's outcome depends on all steps before it. A failed
// EXPECT lets the script go on; the two traces name the case and the step in the message.
void run(const Case& c) {
    SCOPED_TRACE(c.what);
    TokenSchedule schedule;
    for (const std::string& step : split(c.script, ';')) {
        SCOPED_TRACE(step);
        std::vector<std::string> words = split(step, ' ');
        const std::string op = words.front();
        words.erase(words.begin());
        if (op == "set") {
            schedule.set_tokens(words);
        } else if (op == "start") {
            schedule.started(words.at(0));
        } else if (op == "ok" || op == "none") {
            // Both outcomes take the same path: "none" only passes false for the answered flag,
            // with the query's end time kept.
            schedule.finished(words.at(0), op == "ok", at(std::stoll(words.at(1))));
        } else if (op == "due" || op == "due3") {
            const PaceTime now = at(std::stoll(words.at(0)));
            // With the time taken off, the words left are just the expected tokens, or the single
            // "-".
            words.erase(words.begin());
            // This step changes the schedule as well as checking it: a token handed out counts as
            // being asked until its "ok" or "none". So "due 18000 A; due 18000 -" is right, the
            // second call finding nothing.
            EXPECT_EQ(joined(schedule.take_due(now, op == "due3" ? 3 : 16)), joined(words));
        } else if (op == "next") {
            const auto next = schedule.next_due();
            // Compared as text, so that a missing time can be written "-" in the same place as a
            // number of seconds.
            EXPECT_EQ(next ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                *next - kStart)
                                                .count())
                           : "-",
                      words.at(0));
        } else if (op == "waiting") {
            EXPECT_EQ(schedule.waiting(), std::size_t(std::stoul(words.at(0))));
        } else {
            // FAIL() also returns from run(), so the rest of a script with a mistyped step is not
            // played.
            FAIL() << "unknown step";
        }
    }
}

TEST(TokenSchedule, EachTokenKeepsItsOwnPace) {
    // Times add up from the end of the last query. After an answer 18000 s are added: ok at 61
    // gives 18061. After silences the waits are 20, 40, 80, 160 and then 300 s: 0, 20, 60, 140,
    // 300, 600. With a bound of 3 and E still being asked there is room for two, so A and B go
    // out; when A ends, C follows. Where two queries of one token overlap, nothing is due until
    // both have ended, and the later end counts: 18002 + 18000 = 36002.
    const Case cases[] = {
        {"the load's answers count as the tokens' queries: nothing is asked again at once",
         "set A B C; start A; start B; start C; due 0 -; ok A 0; ok B 1; ok C 2; due 2 -;"
         "next 18000; due 17999 -; due 18000 A; next 18001; due 18002 B C"},
        {"a token of the load not yet asked is not the monitor's to ask",
         "set A B; start A; ok A 0; due 0 -; next 18000"},
        {"no answer: 20 s, 40, 80, 160, then every 300 s",
         "set C; start C; none C 0; next 20; due 19 -; due 20 C; none C 20; next 60;"
         "due 60 C; none C 60; next 140; due 140 C; none C 140; next 300; due 300 C;"
         "none C 300; next 600; due 600 C; none C 600; next 900; due 900 C; none C 900; next 1200"},
        {"an answer sets the wait back: five hours, and 20 s after the next silence",
         "set C; start C; none C 0; due 20 C; none C 20; due 60 C; ok C 61; next 18061;"
         "due 18061 C; none C 18061; next 18081"},
        {"a token in its retries holds no other: the others' five hours stand",
         "set A B C; start A; start B; start C; ok A 0; ok B 0; none C 0; due 20 C; none C 20;"
         "due 60 C; none C 60; due 140 C; none C 140; due 300 C; none C 300; next 600;"
         "due 18000 C A B; waiting 1"},
        {"the time a token fell due comes first, file order between equal times",
         "set A B C; start A; start B; start C; ok C 0; ok B 5; ok A 5; due 20000 C A B"},
        {"at most the bound is asked at once, the load's queries counted",
         "set A B C D E; start A; start B; start C; start D; start E; ok A 0; ok B 0; ok C 0;"
         "ok D 0; due3 18000 A B; due3 18000 -; ok A 18001; due3 18001 C"},
        {"a token being asked is not handed out twice, nor has an asking time",
         "set A; start A; ok A 0; due 18000 A; due 18000 -; next -; ok A 18010; next 36010"},
        {"a token no longer in the file leaves the schedule; a late answer does not bring it back",
         "set A B; start A; start B; none A 0; ok B 0; due 20 A; set B; none A 20; due 100 -;"
         "next 18000; waiting 0"},
        {"a token the next load keeps keeps its pace; a new one waits for its first answer",
         "set A; start A; ok A 0; set A B; next 18000; start B; none B 10; next 30; waiting 1;"
         "due 30 B; ok B 31; waiting 0"},
        {"waiting counts the tokens whose last query got no answer",
         "set A B C; start A; start B; start C; none A 0; none B 0; ok C 0; waiting 2;"
         "due 20 A B; ok A 21; waiting 1; none B 21; waiting 1"},
        {"the load and the monitor asking at once: each query's end is counted",
         "set A; start A; ok A 0; due 18000 A; start A; ok A 18001; due 18001 -; ok A 18002;"
         "due3 36002 A"},
        {"an empty load asks nothing", "set; due 100000 -; next -; waiting 0"},
    };
    // run() makes a new schedule for each case, so no case sees the tokens of another.
    for (const Case& c : cases) run(c);
}

}  // namespace
