// Text form of the service's JSON values, as the window and the messages show them.
#include <charconv>
#include <cmath>

#include "account/rental_service.h"

namespace account {

namespace {

// A double in its shortest form that reads back to the same double: the fewest significant
// digits that do (std::to_chars), laid out as the JSON writer lays out numbers: "2.5", "3.0",
// "0.001", "1e+20", "3.60289817025577e+16" (plain decimals from 1e-4 to below 1e15, an
// exponent of at least two digits outside that range). Not finite: "null", as JSON has it.
std::string float_text(double value) {
    if (!std::isfinite(value)) return "null";
    char scientific[40];
    const auto end = std::to_chars(scientific, scientific + sizeof scientific, value,
                                   std::chars_format::scientific)
                         .ptr;
    // "-d.ddde-XX": the significant digits, and the power of ten of the first one.
    std::string digits;
    const char* at = scientific;
    const bool negative = *at == '-';
    if (negative) ++at;
    for (; at < end && *at != 'e'; ++at)
        if (*at != '.') digits.push_back(*at);
    int first_power = 0;
    if (at < end && at[1] == '+') ++at;  // from_chars reads "-12" but not "+12"
    std::from_chars(at + 1, end, first_power);

    const int k = static_cast<int>(digits.size());
    const int n = first_power + 1;  // digits before the decimal point
    constexpr int kMinPoint = -4, kMaxPoint = 15;
    std::string out = negative ? "-" : "";
    if (k <= n && n <= kMaxPoint) {
        out += digits + std::string(static_cast<std::size_t>(n - k), '0') + ".0";
    } else if (0 < n && n <= kMaxPoint) {
        out += digits.substr(0, static_cast<std::size_t>(n)) + "." +
               digits.substr(static_cast<std::size_t>(n));
    } else if (kMinPoint < n && n <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
    } else {
        out += digits.substr(0, 1);
        if (k > 1) out += "." + digits.substr(1);
        const int power = n - 1;
        std::string exponent = std::to_string(power < 0 ? -power : power);
        if (exponent.size() < 2) exponent.insert(0, "0");
        out += std::string(power < 0 ? "e-" : "e+") + exponent;
    }
    return out;
}

}  // namespace

std::string text_form(const json& value) {
    switch (value.type()) {
        case json::value_t::string:
            return value.get_ref<const std::string&>();
        case json::value_t::number_integer:
            return std::to_string(value.get<json::number_integer_t>());
        case json::value_t::number_unsigned:
            return std::to_string(value.get<json::number_unsigned_t>());
        case json::value_t::number_float:
            return float_text(value.get<json::number_float_t>());
        default:
            return json_text(value);
    }
}

std::string json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace account
