/*
 * Renders session events in two parallel forms, JSON objects and text lines, and builds the status
 * document from the same pieces. phone_json supplies the phone fields of both the event and the
 * document, status_reason feeds JSON and text alike, and load_event_json doubles as the document's
 * load entry. The functions keep no state between calls.
 */
#include "cli/event_lines.h"

#include "cli/text_lines.h"

namespace cli {
namespace {

// Removed leaves the switch for the last return, which also covers a value outside the enum.
const char* kind_name(session::PhoneEvent::Kind kind) {
    switch (kind) {
        case session::PhoneEvent::Kind::Added:
            return "added";
        case session::PhoneEvent::Kind::Changed:
            return "changed";
        case session::PhoneEvent::Kind::Removed:
            break;
    }
    return "removed";
}

// The reason key is left out, not set to an empty string, when status_reason finds nothing, so a
// reader must treat it as optional.
nlohmann::ordered_json phone_json(const session::DeviceRow& row, const std::string& endpoint) {
    nlohmann::ordered_json out = {{"serial", row.relay_address},
                          {"name", row.name},
                          {"endpoint", endpoint},
                          {"expiry", row.expiry},
                          {"status", session::shown_status(row)}};
    const std::string reason = status_reason(row);
    if (!reason.empty()) out["reason"] = reason;
    return out;
}

std::string count(std::size_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// The first cause found wins: an adb error hides a detachment, and a detachment hides a link
// error. With none of them the result is empty.
std::string status_reason(const session::DeviceRow& row) {
    if (!row.adb_error.empty()) return row.adb_error;
    if (row.detached_from_adb) return "adb does not hold it; a refresh (SIGHUP) attaches it again";
    return row.link_error;
}

// update adds the phone's fields behind event and kind; a field of either name in phone_json would
// overwrite it.
nlohmann::ordered_json phone_event_json(const session::PhoneEvent& event) {
    nlohmann::ordered_json out = {{"event", "phone"}, {"kind", kind_name(event.kind)}};
    out.update(phone_json(event.row, event.endpoint));
    return out;
}

nlohmann::ordered_json load_event_json(const session::LoadSummary& summary) {
    return {{"event", "load"},
            {"tokens", summary.tokens},
            {"phones", summary.phones},
            {"without_phones", summary.without_phones},
            {"failed", summary.failed},
            {"tokens_read", summary.tokens_read},
            {"adb_missing", summary.adb_missing},
            {"completed", summary.completed}};
}

nlohmann::ordered_json text_event_json(const std::string& event, const std::string& text) {
    return {{"event", event}, {"text", text}};
}

std::string phone_event_text(const session::PhoneEvent& event) {
    const session::DeviceRow& row = event.row;
    std::string status = session::shown_status(row);
    const std::string reason = status_reason(row);
    if (!reason.empty()) status += " (" + reason + ")";
    return single_line(std::string("phone ") + kind_name(event.kind) + ": " + row.name +
                       "  serial " + row.relay_address + "  endpoint " + event.endpoint +
                       "  expiry " + row.expiry + "  status " + status);
}

// When the tokens were not read, the counts are passed over. Otherwise 3 phones, 1 token without
// phones, 0 failed and 2 tokens give "load: 3 phones attached, 1 token without phones, 0 tokens
// failed (2 tokens)"; both endings below can follow.
std::string load_event_text(const session::LoadSummary& summary) {
    if (!summary.tokens_read) return "load: the token file could not be read";
    std::string text = "load: " + count(summary.phones, "phone", "phones") + " attached, " +
                       count(summary.without_phones, "token", "tokens") + " without phones, " +
                       count(summary.failed, "token", "tokens") + " failed (" +
                       count(summary.tokens, "token", "tokens") + ")";
    if (summary.adb_missing) text += "; the adb tool could not be run";
    if (!summary.completed) text += "; the load ended early";
    return text;
}

std::string text_event_text(const std::string& event, const std::string& text) {
    return single_line(event + ": " + text);
}

nlohmann::ordered_json status_document(bool running, const std::vector<StatusPhone>& phones,
                               const std::optional<session::LoadSummary>& last_load) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const StatusPhone& entry : phones) {
        nlohmann::ordered_json phone = phone_json(entry.phone.row, entry.phone.endpoint);
        // The condition asks whether the optional holds a value, not whether that value is true: a
        // held false is written as false, an empty optional as null.
        phone["attached"] = entry.attached ? nlohmann::ordered_json(*entry.attached) : nlohmann::ordered_json();
        list.push_back(std::move(phone));
    }
    // A default-made json is null, and it stays so when there is no last load.
    nlohmann::ordered_json load;
    if (last_load) {
        load = load_event_json(*last_load);
        load.erase("event");
    }
    return {{"state", running ? "running" : "stopped"},
            {"phones", std::move(list)},
            {"load", std::move(load)}};
}

}  // namespace cli
