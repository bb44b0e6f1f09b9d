// Text form of the service's JSON values, as the window and the messages show them.
#include "account/rental_service.h"

namespace account {

std::string text_form(const json& value) {
    switch (value.type()) {
        case json::value_t::string:
            return value.get_ref<const std::string&>();
        case json::value_t::number_integer:
            return std::to_string(value.get<json::number_integer_t>());
        case json::value_t::number_unsigned:
            return std::to_string(value.get<json::number_unsigned_t>());
        default:
            // Floats print in their shortest form that reads back the same (2.5, 3.0, 1e+20).
            return value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

}  // namespace account
