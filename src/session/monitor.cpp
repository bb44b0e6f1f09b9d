// The liveness monitor: every loaded token asked again on its own pace (the schedule), each
// answer applied as a load applies it, and the last load's summary kept up to date.
#include <exception>
#include <utility>

#include "account/phone_rows.h"
#include "session/core.h"

namespace session {

void Session::Core::run_monitor() {
    auto self = shared_from_this();
    for (;;) {
        std::vector<std::string> due;
        std::optional<watchers::PaceTime> until;
        bool idle = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopped) return;
            due = schedule.take_due(pace_clock->now(), queries_at_once);
            // With as many queries under way as the bound allows, the next one waits for one of
            // them to end (which wakes the monitor), whatever its time.
            if (schedule.asking() < queries_at_once) until = schedule.next_due();
            idle = schedule.asking() == 0;
        }
        if (due.empty()) {
            if (!pace_clock->wait_until(until, idle)) return;
            continue;
        }
        // One server check for the tokens that fell due together, as for a load's.
        auto check = server_check();
        for (std::string& token : due)
            start_worker(
                [self, check, token = std::move(token)] { self->ask_again(token, check); });
    }
}

void Session::Core::ask_again(const std::string& token, const std::shared_ptr<ServerCheck>& check) {
    bool answered = false;
    bool counted = false;  // the last load's summary counts this answer now
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopped) return;
    }
    try {
        const account::PhoneQuery answer = service.phones(token);
        answered = !answer.is_no_answer();
        apply(token, answer, check);
        if (answered) {
            const bool with_phones = !account::usable_phones(answer).empty();
            bool recount = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                // A token the last load got no answer for: its late answer takes its place in
                // the summary (it was counted as failed).
                if (!stopped && last_summary && unanswered_at_load.erase(token) > 0) {
                    counted = true;
                    if (!answer.is_failure()) {
                        --last_summary->failed;
                        if (with_phones)
                            with_phones_at_load.insert(token);
                        else
                            ++last_summary->without_phones;
                    }
                    recount = with_phones;
                }
            }
            if (recount) {
                // Its phones counted as adb sees them once their connects have run.
                check->wait_connects();
                std::set<std::string> tokens;
                std::uint64_t count = 0;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    tokens = with_phones_at_load;
                    count = ++recounts;
                }
                const std::size_t phones = attached(tokens, *check);
                std::lock_guard<std::mutex> guard(lock);
                // Of counts made side by side, the last one begun holds every token's phones.
                if (last_summary && count == recounts) last_summary->phones = phones;
            }
        }
    } catch (const std::exception&) {
        answered = false;  // as no answer: asked again soon
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        schedule.finished(token, answered, pace_clock->now());
        tell_update(counted);
    }
    pace_clock->wake();
}

void Session::Core::tell_update(bool changed) {
    if (stopped || !last_summary || load_running) return;
    const std::size_t waiting = schedule.waiting();
    if (!changed && waiting == last_summary->waiting) return;
    last_summary->waiting = waiting;
    if (events.load_updated) events.load_updated(*last_summary);
}

}  // namespace session
