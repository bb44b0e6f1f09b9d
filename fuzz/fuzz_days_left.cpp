// The reading of a token's days left by the expiry watcher. A text form holding "-" gives the
// "expired" warning; otherwise a number below 3, or a text of decimal digits worth at most 2,
// gives the "about to expire" warning with the days as received; anything else leaves the label
// alone. The token shows only masked.
//
// Input: a JSON value; input that is not JSON is taken as a text value.
#include <cmath>
#include <string>
#include <vector>

#include "account/rental_service.h"
#include "contract.h"
#include "account/shown_token.h"
#include "watchers/watchers.h"

namespace {

using watchers::json;

const std::string kToken = "tok1A2B3C4D5E6F7G8H9xyz";
const std::string kExpired =
    ":\xC4\x90\xC3\x83 H\xE1\xBA\xBET H\xE1\xBA\xA0N, VUI L\xC3\x92NG GIA H\xE1\xBA\xA0N]";
const std::string kSoon = ":S\xE1\xBA\xAEP H\xE1\xBA\xBET H\xE1\xBA\xA0N, C\xC3\x92N ";
const std::string kDays = " NG\xC3\x80Y]";

// At most two days left, read independently of the watcher: nothing when unreadable.
std::optional<bool> at_most_two(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 2;
    if (value.is_number_integer()) return value.get<std::int64_t>() <= 2;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) return std::nullopt;
        return std::trunc(d) <= 2;
    }
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const std::size_t first = s.find_first_not_of('0');
        if (first == std::string::npos) return true;
        if (s.size() - first > 18) return false;
        return std::stoull(s.substr(first)) <= 2;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json value = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) value = std::string(fuzzing::bytes_of(data, size));

    std::vector<std::string> labels;
    int passes = 0;
    watchers::run_expiry_watcher({
        [] { return std::optional<std::vector<std::string>>({kToken}); },
        [&](const std::string&) { return std::optional<json>(value); },
        [&](const std::string& text) { labels.push_back(text); },
        [&](std::chrono::seconds) { return ++passes < 1; },
    });
    CONTRACT(labels.size() <= 1, "one token gave more than one label");

    const std::string shown = account::text_form(value);
    const std::string masked = "[" + account::shown_token(kToken);
    if (shown.find('-') != std::string::npos) {
        CONTRACT(labels == std::vector<std::string>{masked + kExpired},
                 "days with \"-\" do not give the expired warning");
        return 0;
    }
    const std::optional<bool> soon = at_most_two(value);
    if (soon && *soon) {
        CONTRACT(labels == std::vector<std::string>{masked + kSoon + shown + kDays},
                 "at most two days do not give the warning with the days as received");
    } else {
        CONTRACT(labels.empty(), "more days, or unreadable ones, change the label");
    }
    return 0;
}
