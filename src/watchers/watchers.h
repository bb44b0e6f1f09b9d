// The notice and expiry watchers, started with the window, and the token liveness monitor,
// started by each load. Each loop runs without end in a thread of its own; its waits go through
// a Pause so that tests run in milliseconds and can end a loop.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

struct NoticeHooks {
    std::function<std::optional<json>()> notice;          // Get_Data_thongbao
    std::function<void(const std::string&)> set_label;    // label, through the UI thread
    Pause pause;
};
// CheckTBNB: the notice watcher's loop.
void CheckTBNB(const NoticeHooks& hooks);

struct ExpiryHooks {
    std::function<std::optional<std::vector<std::string>>()> get_tokens;  // GetToken
    std::function<std::optional<json>(const std::string&)> days;           // Get_Data_ngay
    std::function<void(const std::string&)> set_label;                     // label_2
    Pause pause;
};
// CheckSTT: the expiry watcher's loop. Ends when the token file cannot be read.
void CheckSTT(const ExpiryHooks& hooks);

// The form in which the expiry label shows a token: the first four and last four characters
// with "…" between; a short token shows less.
std::string mask_token(const std::string& token);

struct LivenessHooks {
    std::function<std::optional<std::vector<std::string>>()> get_tokens;  // GetToken
    std::function<json(const std::string&)> query;                         // Get_Data_thuephone
    std::function<std::vector<std::string>(const std::string&)> relays;    // copy of LISTDE[token]
    std::function<void(const std::string&)> start_disconnect;              // detached Disconnect_Device
    Pause pause;
};
// CheckliveToken: the liveness monitor's loop.
void CheckliveToken(const LivenessHooks& hooks);

}  // namespace watchers
