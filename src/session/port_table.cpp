#include "session/port_table.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "text/json_nesting.h"

namespace session {

namespace {

using nlohmann::json;

constexpr int kVersion = 1;

// The file's own values are three deep (the document, its "ports", an entry); members it does not
// know may go deeper, up to this. A text nested deeper is not read at all: its values would cost
// far more memory than its bytes.
constexpr std::size_t kDeepest = 32;

// A member `name` of `object` that is a whole number from `low` to `high`.
std::optional<std::int64_t> whole_number(const json& object, const char* name, std::int64_t low,
                                         std::int64_t high) {
    const auto found = object.find(name);
    if (found == object.end()) return std::nullopt;
    std::int64_t value = 0;
    if (found->is_number_unsigned()) {
        const auto unsigned_value = found->get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(high)) return std::nullopt;
        value = static_cast<std::int64_t>(unsigned_value);
    } else if (found->is_number_integer()) {
        value = found->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

// Later use first; of equal use, the endpoint that sorts first.
bool used_later(const std::pair<std::string, RememberedPort>& a,
                const std::pair<std::string, RememberedPort>& b) {
    if (a.second.used != b.second.used) return a.second.used > b.second.used;
    return a.first < b.first;
}

}  // namespace

std::optional<PortTable> read_port_table(std::string_view text) {
    if (text.size() > kPortFileMaxBytes) return std::nullopt;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // (The JSON reader would take a NUL for the text's end and what follows it for nothing.)
    if (text.find('\0') != std::string_view::npos || text::json_nesting_depth(text) > kDeepest)
        return std::nullopt;
    const json document = json::parse(text.begin(), text.end(), nullptr,
                                      /*allow_exceptions=*/false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    const auto version = whole_number(document, "version", kVersion, kVersion);
    const auto ports = document.find("ports");
    if (!version || ports == document.end() || !ports->is_object()) return std::nullopt;
    PortTable table;
    for (const auto& entry : ports->items()) {
        if (entry.key().empty() || !entry.value().is_object()) return std::nullopt;
        const auto port = whole_number(entry.value(), "port", 1, 65535);
        const auto used =
            whole_number(entry.value(), "used", 0, std::numeric_limits<std::int64_t>::max());
        if (!port || !used) return std::nullopt;
        table[entry.key()] = RememberedPort{static_cast<int>(*port), *used};
    }
    bound_port_table(table);
    return table;
}

std::string port_table_text(const PortTable& table) {
    std::string text = "{\n  \"version\": " + std::to_string(kVersion) + ",\n  \"ports\": {";
    bool first = true;
    for (const auto& [endpoint, remembered] : table) {
        text += first ? "\n    " : ",\n    ";
        first = false;
        text += json(endpoint).dump(-1, ' ', false, json::error_handler_t::replace);
        text += ": {\"port\": " + std::to_string(remembered.port) +
                ", \"used\": " + std::to_string(remembered.used) + "}";
    }
    text += first ? "}\n}\n" : "\n  }\n}\n";
    return text;
}

void bound_port_table(PortTable& table, std::size_t limit) {
    if (table.size() <= limit) return;
    std::vector<std::pair<std::string, RememberedPort>> entries(table.begin(), table.end());
    std::nth_element(entries.begin(), entries.begin() + std::ptrdiff_t(limit), entries.end(),
                     used_later);
    entries.resize(limit);
    table = PortTable(entries.begin(), entries.end());
}

PortTable merged_port_tables(PortTable on_disk, const PortTable& changes, std::size_t limit) {
    for (const auto& [endpoint, remembered] : changes) {
        auto found = on_disk.find(endpoint);
        if (found == on_disk.end())
            on_disk.emplace(endpoint, remembered);
        else if (remembered.used >= found->second.used)
            found->second = remembered;
    }
    // Each port to the endpoint that used it last.
    std::map<int, PortTable::const_iterator> owner;
    for (auto entry = on_disk.cbegin(); entry != on_disk.cend(); ++entry) {
        auto [at, added] = owner.emplace(entry->second.port, entry);
        if (!added && used_later(*entry, *at->second)) at->second = entry;
    }
    PortTable merged;
    for (const auto& kept : owner) merged.insert(*kept.second);
    bound_port_table(merged, limit);
    return merged;
}

}  // namespace session
