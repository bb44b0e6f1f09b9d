// The text in which the device table shows a value of the rental service's reply.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace relay {

// A string is its text, an integer its decimal digits (1700000000, never "1.7e+09"), another
// number its shortest exact decimal form, anything else its JSON text.
std::string cell_text(const nlohmann::json& value);

}  // namespace relay
