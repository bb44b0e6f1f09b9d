#include "relay/text_form.h"

namespace relay {

std::string cell_text(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return value.get<std::string>();
    case nlohmann::json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    default:
        // Floating-point numbers are written in the shortest form that reads back exactly.
        return value.dump();
    }
}

}  // namespace relay
