// Text as the console program prints it: one line per record whatever the service's texts hold,
// columns aligned by characters, and JSON that is always valid UTF-8.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// `text` as one line of valid UTF-8 (line breaks and other control characters become spaces,
// a byte that is not UTF-8 becomes U+FFFD).
std::string single_line(std::string_view text);

// Rows of cells as lines, each column as wide as its widest cell (in characters), two spaces
// between columns, no space at the end of a line.
std::string aligned_columns(const std::vector<std::vector<std::string>>& rows);

// Compact JSON text, keys in the order they were put in, with U+FFFD for bytes of its strings that are not UTF-8.
std::string json_line(const nlohmann::ordered_json& value);

}  // namespace cli
