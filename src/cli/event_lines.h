// Pure: the lines `up` prints for the session's events, as text or as JSON lines, and the status
// file's document.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "session/session.h"

namespace cli {

// Why a phone's status shows "LỖI ADB", "ADB ĐÃ NGẮT" or "MẤT KẾT NỐI" (session::shown_status);
// empty while it shows the service's status.
std::string status_reason(const session::DeviceRow& row);

// {"event": "phone", "kind": "added"|"changed"|"removed", "serial", "name", "endpoint",
//  "expiry", "status"[, "reason"]}
nlohmann::ordered_json phone_event_json(const session::PhoneEvent& event);
// {"event": "load", "tokens", "phones", "without_phones", "failed", "tokens_read",
//  "adb_missing", "completed"}
nlohmann::ordered_json load_event_json(const session::LoadSummary& summary);
// {"event": "notice"|"expiry", "text"}
nlohmann::ordered_json text_event_json(const std::string& event, const std::string& text);

// The same as one text line each (without the line break).
std::string phone_event_text(const session::PhoneEvent& event);
std::string load_event_text(const session::LoadSummary& summary);
std::string text_event_text(const std::string& event, const std::string& text);

// The status file: {"state": "running"|"stopped", "phones": [{"serial", "name", "endpoint",
// "expiry", "status", "attached"[, "reason"]}], "load": <the last load's summary as in its
// event, without "event">|null}. `attached`: adb lists the serial as "device" (null where it is
// not known).
struct StatusPhone {
    session::PhoneView phone;
    std::optional<bool> attached;
};
nlohmann::ordered_json status_document(bool running, const std::vector<StatusPhone>& phones,
                               const std::optional<session::LoadSummary>& last_load);

}  // namespace cli
