// The remembered ports' file reader: whatever the file holds, it reads as nothing or as a table
// of at most the bound's entries, each with a non-empty endpoint, a port from 1 to 65535 and a
// stamp of 0 or more; the table is exactly what a reference reading of the documented shape
// finds (straight from the JSON document), bounded to the entries used last; a byte-order mark
// before it or CRLF line ends change nothing; and the text the writer makes of the table reads
// back as the same table. (A NUL, or nesting deeper than 32, is not a ports file.)
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract.h"
#include "session/port_table.h"

namespace {

using nlohmann::json;
using session::PortTable;

// How deep the document's arrays and objects nest (a scalar: 0), walked without recursion.
std::size_t depth_of(const json& document) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> open{{&document, 0}};
    while (!open.empty()) {
        const auto [value, depth] = open.back();
        open.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const json& inner : *value) open.emplace_back(&inner, depth + 1);
    }
    return deepest;
}

// The documented shape, read with nothing but the JSON library: what the file holds before the
// bound.
std::optional<PortTable> reference_read(std::string_view text) {
    if (text.size() > session::kPortFileMaxBytes) return std::nullopt;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const json document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object() || depth_of(document) > 32)
        return std::nullopt;
    if (!document.contains("version") || document["version"] != json(1) ||
        !document["version"].is_number_integer())
        return std::nullopt;
    if (!document.contains("ports") || !document["ports"].is_object()) return std::nullopt;
    PortTable table;
    for (const auto& [endpoint, entry] : document["ports"].items()) {
        if (endpoint.empty() || !entry.is_object()) return std::nullopt;
        if (!entry.contains("port") || !entry.contains("used")) return std::nullopt;
        const json& port = entry["port"];
        const json& used = entry["used"];
        if (!port.is_number_integer() || !used.is_number_integer()) return std::nullopt;
        if (port.is_number_unsigned() ? (port.get<std::uint64_t>() < 1 ||
                                         port.get<std::uint64_t>() > 65535)
                                      : (port.get<std::int64_t>() < 1 ||
                                         port.get<std::int64_t>() > 65535))
            return std::nullopt;
        if (used.is_number_unsigned()
                ? used.get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                : used.get<std::int64_t>() < 0)
            return std::nullopt;
        table[endpoint] = {static_cast<int>(port.get<std::int64_t>()), used.get<std::int64_t>()};
    }
    return table;
}

std::string with_crlf(std::string_view text) {
    std::string out;
    for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzzing::bytes_of(data, size);
    const std::optional<PortTable> table = session::read_port_table(bytes);
    const std::optional<PortTable> reference = reference_read(bytes);

    CONTRACT(table.has_value() == reference.has_value(),
             "read as a ports file where the documented shape says otherwise");
    if (!table) return 0;
    CONTRACT(table->size() <= session::kRememberedEndpoints, "more entries than the bound");
    for (const auto& [endpoint, remembered] : *table) {
        CONTRACT(!endpoint.empty(), "an empty endpoint");
        CONTRACT(remembered.port >= 1 && remembered.port <= 65535, "a port out of range");
        CONTRACT(remembered.used >= 0, "a stamp below 0");
        const auto found = reference->find(endpoint);
        CONTRACT(found != reference->end() && found->second == remembered,
                 "an entry the file does not hold");
    }
    CONTRACT(table->size() == std::min(reference->size(), session::kRememberedEndpoints),
             "entries lost below the bound");
    if (table->size() < reference->size()) {
        // The bound kept the entries used last.
        std::int64_t oldest_kept = INT64_MAX;
        for (const auto& entry : *table) oldest_kept = std::min(oldest_kept, entry.second.used);
        for (const auto& [endpoint, remembered] : *reference)
            CONTRACT(table->count(endpoint) || remembered.used <= oldest_kept,
                     "the bound forgot an entry used later than one it kept");
    }

    CONTRACT(session::read_port_table(session::port_table_text(*table)) == table,
             "the written text does not read back as the same table");
    CONTRACT(session::read_port_table(with_crlf(bytes)) == table, "CRLF line ends changed it");
    if (bytes.substr(0, 3) != "\xEF\xBB\xBF")
        CONTRACT(session::read_port_table("\xEF\xBB\xBF" + std::string(bytes)) == table,
                 "a byte-order mark changed it");
    return 0;
}
