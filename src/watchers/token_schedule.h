// When each loaded token is asked about next. Every token keeps its own pace: five hours after
// its last answer (a device list, no phones or a refusal); after a query that got no answer,
// 20 s, then 40 s, 80 s, ... up to 5 min between queries until an answer comes. A query under
// way, the load's or the monitor's, keeps its token from being asked again until it ends. Holds
// no clock and starts nothing: the monitor asks it which tokens are due at a given time.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace watchers {

using PaceClockType = std::chrono::steady_clock;
using PaceTime = PaceClockType::time_point;
using PaceDuration = std::chrono::milliseconds;

// The program's waits between the queries of one token.
constexpr std::chrono::seconds kLivenessWait{18000};       // after an answer
constexpr std::chrono::seconds kNoAnswerFirstWait{20};     // after the first query without one
constexpr std::chrono::seconds kNoAnswerLongestWait{300};  // the doubling stops here

struct Pace {
    PaceDuration after_answer = kLivenessWait;
    PaceDuration first_retry = kNoAnswerFirstWait;
    PaceDuration longest_retry = kNoAnswerLongestWait;
};

class TokenSchedule {
public:
    explicit TokenSchedule(Pace pace = Pace());

    // The tokens of a load, in file order. A token held already keeps its pace; a new one has no
    // asking time until its first query ends; a token not listed leaves.
    void set_tokens(const std::vector<std::string>& tokens);
    // A query of `token` starts elsewhere (a load's): the token is not due until it ends.
    void started(const std::string& token);
    // A query of `token` ended at `now`, with an answer or without one. The next query is due
    // after_answer later, or after the token's next retry wait (which then doubles, up to
    // longest_retry). An answer sets the retry wait back to first_retry. A token that left
    // meanwhile is not taken back.
    void finished(const std::string& token, bool answered, PaceTime now);
    // The tokens due at `now` that no query is asking about, earliest asking time first (file
    // order between equal times), as many as the queries under way leave room for below
    // `at_once`. Each is counted as being asked until finished() is called for it.
    std::vector<std::string> take_due(PaceTime now, std::size_t at_once);

    // The earliest asking time of a token that no query is asking about; none when there is
    // no such token.
    std::optional<PaceTime> next_due() const;
    // The asking time of one token; none while it is being asked or has never been asked.
    std::optional<PaceTime> due(const std::string& token) const;
    // Queries under way (a token left meanwhile still counts until its query ends).
    std::size_t asking() const { return asking_; }
    // Tokens whose last query got no answer.
    std::size_t waiting() const;
    // Whether the last query of `token` got no answer.
    bool is_waiting(const std::string& token) const;
    const std::vector<std::string>& tokens() const { return order_; }

private:
    struct Entry {
        std::optional<PaceTime> due;  // none: never asked
        PaceDuration retry;           // the wait after the next query without answer
        int asking = 0;               // queries of this token under way
        bool without_answer = false;  // the last query got none
    };
    Pace pace_;
    std::vector<std::string> order_;
    std::map<std::string, Entry> entries_;
    std::size_t asking_ = 0;
};

}  // namespace watchers
