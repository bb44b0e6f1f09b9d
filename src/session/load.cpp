// A load: the token file read, its tokens asked for by a bounded number of workers, each answer
// applied as it comes, and the summary counted from the answers and adb's listing.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "account/phone_rows.h"
#include "session/core.h"

namespace session {

namespace {

std::vector<std::string> without_repeats(const std::vector<std::string>& tokens) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& token : tokens)
        if (seen.insert(token).second) out.push_back(token);
    return out;
}

}  // namespace

void Session::Core::load() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopped) return;
        if (load_running) {
            // Runs once the current load ends, as clicks into a busy window used to.
            if (!load_queued) {
                load_queued = true;
                if (events.load_queued) events.load_queued();
            }
            return;
        }
        load_running = true;
    }
    auto self = shared_from_this();
    start_worker([self] { self->run_loads(); });
}

void Session::Core::run_loads() {
    for (;;) {
        LoadSummary summary;
        try {
            summary = run_load();
        } catch (const std::exception&) {
            summary.completed = false;  // the load ends here; the next click starts a new one
        }
        std::lock_guard<std::mutex> guard(lock);
        summary.waiting = schedule.waiting();
        if (!stopped) {
            last_summary = summary;
            if (events.load_ended) events.load_ended(summary);
        }
        if (!load_queued) {
            load_running = false;
            return;
        }
        load_queued = false;
    }
}

LoadSummary Session::Core::run_load() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!monitor_started) {
            monitor_started = true;
            auto self = shared_from_this();
            start_worker([self] { self->run_monitor(); });
        }
        if (events.load_reading) events.load_reading();
        unanswered_at_load.clear();
        with_phones_at_load.clear();
    }
    LoadSummary summary;
    const std::optional<std::vector<std::string>> read = read_tokens();
    if (!read) return summary;
    summary.tokens_read = true;
    const std::vector<std::string> tokens = without_repeats(*read);
    auto check = server_check();
    set_order(tokens, check);
    {
        // Tokens no longer in the file leave the monitor's schedule; the others keep their pace.
        std::lock_guard<std::mutex> guard(lock);
        schedule.set_tokens(tokens);
    }
    pace_clock->wake();
    summary.tokens = tokens.size();
    if (tokens.empty()) return summary;

    // The queries: a few workers, each asking for the next token not yet asked for and
    // applying its answer as soon as it is in; this worker is one of them.
    struct Asking {
        std::mutex lock;
        std::condition_variable done;
        std::size_t next = 0;
        std::size_t running = 0;
        LoadSummary counts;
        std::set<std::string> with_phones;  // tokens answered with usable phones
        std::set<std::string> unanswered;   // tokens that got no answer
    };
    auto asking = std::make_shared<Asking>();
    auto self = shared_from_this();
    auto ask = [self, asking, check, tokens] {
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard<std::mutex> guard(asking->lock);
                if (asking->next >= tokens.size()) break;
                index = asking->next++;
            }
            const std::string& token = tokens[index];
            bool answered = false;
            try {
                {
                    // The load's query is the token's query: the monitor does not ask it too.
                    std::lock_guard<std::mutex> guard(self->lock);
                    if (self->stopped) break;  // the tokens not asked yet are left
                    self->schedule.started(token);
                    if (self->events.load_asking)
                        self->events.load_asking(index, tokens.size(), token);
                }
                const account::PhoneQuery answer = self->service.phones(token);
                answered = !answer.is_no_answer();
                self->apply(token, answer, check);
                const std::size_t phones = account::usable_phones(answer).size();
                std::lock_guard<std::mutex> guard(asking->lock);
                if (!answered) asking->unanswered.insert(token);
                if (answer.is_failure())
                    ++asking->counts.failed;
                else if (phones > 0)
                    asking->with_phones.insert(token);
                else
                    ++asking->counts.without_phones;
            } catch (const std::exception&) {
                std::lock_guard<std::mutex> guard(asking->lock);
                asking->counts.completed = false;
                ++asking->counts.failed;
                asking->unanswered.insert(token);
            }
            {
                // Its next query: five hours after an answer, soon after none.
                std::lock_guard<std::mutex> guard(self->lock);
                self->schedule.finished(token, answered, self->pace_clock->now());
            }
            self->pace_clock->wake();
        }
        std::lock_guard<std::mutex> guard(asking->lock);
        --asking->running;
        asking->done.notify_all();
    };
    const std::size_t workers = std::min(queries_at_once, tokens.size());
    {
        std::lock_guard<std::mutex> guard(asking->lock);
        asking->running = workers;
    }
    for (std::size_t w = 1; w < workers; ++w) start_worker(ask);
    ask();
    std::unique_lock<std::mutex> wait(asking->lock);
    asking->done.wait(wait, [&] { return asking->running == 0; });
    wait.unlock();
    // A click attaches again the phones still held that adb does not hold (detached on purpose).
    AdbWork again;
    {
        std::lock_guard<std::mutex> guard(lock);
        again.attaching = table.detached_addresses();
    }
    run_adb_work(std::move(again), check);
    // Counted as adb sees them once the connects have run: a phone whose connect could not
    // run, or that adb did not take, is not loaded.
    check->wait_connects();
    summary.phones = attached(asking->with_phones, *check);
    summary.adb_missing = check->tool_missing();
    summary.without_phones = asking->counts.without_phones;
    summary.failed = asking->counts.failed;
    summary.completed = asking->counts.completed;
    std::lock_guard<std::mutex> guard(lock);
    unanswered_at_load = asking->unanswered;
    with_phones_at_load = asking->with_phones;
    return summary;
}

}  // namespace session
