// The text form of JSON values. A float's text reads back to the same double and has the fewest
// significant digits that do; a string is its own text; an integer is its decimal digits; any
// other value is its JSON text, which reads back to the same value.
//
// Input: first byte 0: the next eight bytes are a double's bits; otherwise the rest is JSON text.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "account/rental_service.h"
#include "contract.h"

namespace {

using account::json;

// Significant digits of a number's text (its mantissa without sign, point and leading zeros).
int significant_digits(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c == 'e' || c == 'E') break;
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 1;
    digits.erase(0, first);
    // Trailing zeros of "100000000000000.0" are layout, not precision.
    const auto last = digits.find_last_not_of('0');
    return static_cast<int>(last + 1);
}

bool same_double(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (a == b && a != 0);
}

void check_float(double value) {
    const std::string text = account::text_form(json(value));
    if (!std::isfinite(value)) {
        CONTRACT(text == "null", "a value that is not finite is not null");
        return;
    }
    CONTRACT(text.find_first_not_of("0123456789.e+-") == std::string::npos,
             "a float's text is not a number");
    const double back_value = std::strtod(text.c_str(), nullptr);
    if (!same_double(back_value, value))
        std::fprintf(stderr, "%a gives \"%s\", which reads back as %a\n", value, text.c_str(),
                     back_value);
    CONTRACT(same_double(back_value, value),
             "a float's text does not read back to the same double");
    // No text of fewer significant digits reads back the same. printf rounds correctly, so if
    // the nearest one with a digit less does not, none does.
    const int digits = significant_digits(text);
    if (digits > 1) {
        char shorter[64];
        std::snprintf(shorter, sizeof shorter, "%.*e", digits - 2, value);
        CONTRACT(!same_double(std::strtod(shorter, nullptr), value),
                 "a float's text has more digits than it needs");
    }
    // Read as JSON, the text is the same number.
    const json back = json::parse(text, nullptr, false);
    CONTRACT(!back.is_discarded() && back.is_number(), "a float's text is not a JSON number");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] == 0) {
        if (size < 9) return 0;
        double value;
        std::memcpy(&value, data + 1, sizeof value);
        check_float(value);
        return 0;
    }
    const json value = json::parse(data + 1, data + size, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;
    const std::string text = account::text_form(value);
    switch (value.type()) {
        case json::value_t::string:
            CONTRACT(text == value.get_ref<const std::string&>(), "a string is not its own text");
            break;
        case json::value_t::number_integer:
            CONTRACT(std::to_string(value.get<std::int64_t>()) == text,
                     "an integer is not its decimal digits");
            break;
        case json::value_t::number_unsigned:
            CONTRACT(std::to_string(value.get<std::uint64_t>()) == text,
                     "an integer is not its decimal digits");
            break;
        case json::value_t::number_float:
            check_float(value.get<double>());
            break;
        default:
            CONTRACT(json::parse(text, nullptr, false) == value,
                     "a value's JSON text does not read back to the value");
    }
    return 0;
}
