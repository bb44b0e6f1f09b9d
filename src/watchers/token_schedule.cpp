/*
 * Keeps for each token its asking time, retry wait and count of queries under way, plus a total
 * over all queries. A query is counted by started(), called directly or from take_due(), and ended
 * by finished(), which sets the next asking time. Nothing here locks, so calls from several
 * threads need a lock around them.
 */
#include "watchers/token_schedule.h"

#include <algorithm>
#include <set>
#include <utility>

namespace watchers {

TokenSchedule::TokenSchedule(Pace pace) : pace_(pace) {
    // At least 1 ms, since a wait of 0 would stay 0 when doubled.
    pace_.first_retry = std::max(pace_.first_retry, PaceDuration(1));
    pace_.longest_retry = std::max(pace_.longest_retry, pace_.first_retry);
}

void TokenSchedule::set_tokens(const std::vector<std::string>& tokens) {
    std::vector<std::string> order;
    std::set<std::string> listed;
    for (const std::string& token : tokens)
        if (listed.insert(token).second) order.push_back(token);
    // A token that leaves loses its entry at once, but its running query stays in asking_ until
    // finished() is called.
    for (auto entry = entries_.begin(); entry != entries_.end();)
        entry = listed.count(entry->first) ? std::next(entry) : entries_.erase(entry);
    for (const std::string& token : order)
        if (!entries_.count(token)) entries_[token] = Entry{std::nullopt, pace_.first_retry, 0, false};
    order_ = std::move(order);
}

void TokenSchedule::started(const std::string& token) {
    ++asking_;
    auto found = entries_.find(token);
    if (found != entries_.end()) ++found->second.asking;
}

void TokenSchedule::finished(const std::string& token, bool answered, PaceTime now) {
    if (asking_ > 0) --asking_;
    auto found = entries_.find(token);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    // The count may be 0 here: a token that left and came back during its query has a new entry.
    if (entry.asking > 0) --entry.asking;
    entry.without_answer = !answered;
    if (answered) {
        entry.due = now + pace_.after_answer;
        entry.retry = pace_.first_retry;
    } else {
        // With a first wait of 20 s and a longest of 300 s, failures in a row wait 20, 40, 80,
        // 160, then 300 s.
        entry.due = now + entry.retry;
        entry.retry = std::min(entry.retry * 2, pace_.longest_retry);
    }
}

std::vector<std::string> TokenSchedule::take_due(PaceTime now, std::size_t at_once) {
    std::vector<std::pair<PaceTime, std::size_t>> due;  // asking time, place in the file
    for (std::size_t at = 0; at < order_.size(); ++at) {
        const Entry& entry = entries_.at(order_[at]);
        if (entry.asking == 0 && entry.due && *entry.due <= now) due.emplace_back(*entry.due, at);
    }
    std::sort(due.begin(), due.end());
    std::vector<std::string> taken;
    for (const auto& [when, at] : due) {
        // started() below raises asking_, so with 14 queries under way and at_once 16, at most two
        // tokens are taken.
        if (asking_ >= at_once) break;
        taken.push_back(order_[at]);
        started(order_[at]);
    }
    return taken;
}

std::optional<PaceTime> TokenSchedule::next_due() const {
    std::optional<PaceTime> next;
    for (const auto& [token, entry] : entries_)
        if (entry.asking == 0 && entry.due && (!next || *entry.due < *next)) next = entry.due;
    return next;
}

std::optional<PaceTime> TokenSchedule::due(const std::string& token) const {
    auto found = entries_.find(token);
    if (found == entries_.end() || found->second.asking > 0) return std::nullopt;
    return found->second.due;
}

// A token not asked yet does not count; one being asked again counts until an answer comes.
std::size_t TokenSchedule::waiting() const {
    return std::size_t(std::count_if(entries_.begin(), entries_.end(),
                                     [](const auto& entry) { return entry.second.without_answer; }));
}

bool TokenSchedule::is_waiting(const std::string& token) const {
    auto found = entries_.find(token);
    return found != entries_.end() && found->second.without_answer;
}

}  // namespace watchers
