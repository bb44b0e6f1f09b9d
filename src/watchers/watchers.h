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
    std::function<std::optional<json>()> notice;        // Get_Data_thongbao
    std::function<void(const std::string&)> set_label;  // label, through the UI thread
    Pause pause;
};
// CheckTBNB: the notice watcher's loop. A notice is written as a diagnostic line and shown;
// a failure (no value, or an exception from the hook) writes "Lỗi", empties the label and
// retries sooner.
void CheckTBNB(const NoticeHooks& hooks);

struct ExpiryHooks {
    std::function<std::optional<std::vector<std::string>>()> get_tokens;  // GetToken
    std::function<std::optional<json>(const std::string&)> days;          // Get_Data_ngay
    std::function<void(const std::string&)> set_label;                    // label_2
    Pause pause;
};
// CheckSTT: the expiry watcher's loop. Ends when the token file cannot be read. A failure for
// one token (no value, an unreadable SoNgay, an exception from `days`) skips only that token.
void CheckSTT(const ExpiryHooks& hooks);

// The form in which the expiry label shows a token, so the label never shows it in the clear.
// Characters are counted as UTF-8 code points. More than 8: the first four and last four with
// "…" between; 5 to 8: the first two and last two; 3 or 4: the first one and "…"; up to 2: "…".
std::string mask_token(const std::string& token);

struct LivenessHooks {
    std::function<std::optional<std::vector<std::string>>()> get_tokens;  // GetToken
    std::function<json(const std::string&)> query;                        // Get_Data_thuephone
    std::function<std::vector<std::string>(const std::string&)> relays;   // copy of LISTDE[token]
    std::function<void(const std::string&)> start_disconnect;  // detached Disconnect_Device
    Pause pause;
};
// CheckliveToken: the liveness monitor's loop. An unreadable or empty token file waits
// kLivenessWait and reads again; an exception from a hook waits kLivenessWait and starts a new
// pass; a pass of at least one token in which no token was waited for ends with
// kLivenessAllFailedPause. Returns as soon as a pause returns false.
void CheckliveToken(const LivenessHooks& hooks);

}  // namespace watchers
