/*
 * Finds the deepest bracket level in one pass, without recursion: [{"a":"]"}] gives 2, as the
 * bracket inside the string is skipped.
 */
#include "text/json_nesting.h"

#include <algorithm>

namespace text {

std::size_t json_nesting_depth(std::string_view json) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace text
