// The notice and expiry watchers, started with the window. Each loop runs without end in a thread
// of its own; its waits go through a Pause so that tests run in milliseconds and can end a loop.
// (The token liveness monitor's pace is token_schedule.h's.)
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account/rental_service.h"
#include "watchers/token_schedule.h"

namespace watchers {

using json = nlohmann::json;

// Waits for the given time; returns false to end the loop (tests), true to go on.
using Pause = std::function<bool(std::chrono::seconds)>;
// The program's pause: sleeps and returns true.
Pause sleeping_pause();

// Built-in waits.
constexpr std::chrono::seconds kNoticeInterval{600};
constexpr std::chrono::seconds kNoticeRetry{100};
constexpr std::chrono::seconds kExpiryInterval{1000};

struct NoticeHooks {
    std::function<std::optional<json>()> notice;        // the service's notice
    std::function<void(const std::string&)> set_label;  // the notice label, through the UI thread
    Pause pause;
};
// The notice watcher's loop. A notice is written as a diagnostic line and shown; a failure (no
// value, or an exception from the hook) writes "Lỗi", empties the label and retries sooner.
void run_notice_watcher(const NoticeHooks& hooks);

struct ExpiryHooks {
    std::function<std::optional<std::vector<std::string>>()> get_tokens;  // the token file
    std::function<std::optional<json>(const std::string&)> days_left;     // a token's days left
    std::function<void(const std::string&)> set_label;                    // the expiry label
    Pause pause;
};
// The expiry watcher's loop. Ends when the token file cannot be read. A failure for one token
// (no value, an unreadable number of days, an exception from `days_left`) skips only that token.
void run_expiry_watcher(const ExpiryHooks& hooks);


}  // namespace watchers
