// How deep a JSON text nests, read before the text is parsed: the readers of outside JSON refuse
// a text nested deeper than they can take without recursing once per level.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// The deepest nesting of arrays and objects in `json` (brackets inside strings not counted).
std::size_t json_nesting_depth(std::string_view json);

}  // namespace text
