// The notice and expiry watchers, started with the window, and the token liveness monitor,
// started by each load. Each loop runs without end in a thread of its own; its waits go through
// a Pause so that tests run in milliseconds and can end a loop.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account/rental_service.h"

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
constexpr std::chrono::seconds kLivenessWait{18000};
constexpr std::chrono::seconds kLivenessAllFailedPause{60};
// A token with relays whose query got no answer is asked again this many times, this far apart,
// before its relays are detached.
constexpr int kLivenessRetries = 3;
constexpr std::chrono::seconds kLivenessRetryWait{20};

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

struct LivenessHooks {
    std::function<std::optional<std::vector<std::string>>()> get_tokens;  // the token file
    std::function<account::PhoneQuery(const std::string&)> query;         // a token's phones
    // A copy of the relay addresses the registry holds for a token.
    std::function<std::vector<std::string>(const std::string&)> relays;
    std::function<void(const std::string&)> start_disconnect;  // "adb disconnect", detached
    // Makes sure the adb server runs ("adb start-server", waited for); called once per pass,
    // before its first detaches, which start together and would otherwise race to start one.
    std::function<void()> start_adb_server;
    Pause pause;
};
// The liveness monitor's loop. A token that has relays is detached when its query is refused, or
// when it gets no answer and kLivenessRetries more queries, kLivenessRetryWait apart, get none
// either; the next token is then asked at once. Every other token is followed by kLivenessWait.
// An unreadable or empty token file waits kLivenessWait and reads again; an exception from a hook
// waits kLivenessWait and starts a new pass; a pass of at least one token in which no token was
// waited for ends with kLivenessAllFailedPause. Returns as soon
// as a pause returns false.
void run_liveness_monitor(const LivenessHooks& hooks);

}  // namespace watchers
