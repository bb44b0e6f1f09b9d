// UTF-8 text: building it from code points, telling its well-formed sequences, cutting it into
// characters. Pure functions on bytes; every reader and writer of text in this program uses these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Appends `code_point` (below U+110000) to `out` in UTF-8, one to four bytes.
void append_utf8(std::string& out, char32_t code_point);

// Length in bytes of the well-formed UTF-8 sequence that starts `text` (shortest form only, no
// surrogate, nothing above U+10FFFF), or 0 when `text` is empty or does not start with one.
std::size_t utf8_sequence_length(std::string_view text);

// `text` cut into characters, in order: each piece is a byte with the continuation bytes
// (10xxxxxx) that follow it, so joining the pieces gives `text` back and no multi-byte character
// is ever split. A continuation byte without a byte before it is a piece of its own. The bytes
// are not checked further: a piece of broken UTF-8 stays as it is.
std::vector<std::string> split_characters(std::string_view text);

}  // namespace text
