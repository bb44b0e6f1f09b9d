// UTF-8 text: building it from code points, reading and checking its sequences, cutting it into
// characters, and the one-byte code pages read into it. Pure functions on bytes; every reader and
// writer of text in this program uses these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace text {

// Appends `code_point` (below U+110000) to `out` in UTF-8, one to four bytes.
void append_utf8(std::string& out, char32_t code_point);

// Length in bytes of the well-formed UTF-8 sequence that starts `text` (shortest form only, no
// surrogate, nothing above U+10FFFF), or 0 when `text` is empty or does not start with one.
std::size_t utf8_sequence_length(std::string_view text);

// The code point that starts `text` and the length of its sequence in bytes; where no
// well-formed sequence starts (also for empty text), U+FFFD, one byte long.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text);

// True when the whole of `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// ISO 8859-1 (Latin-1) text as UTF-8: every byte is the character of the same number.
std::string latin1_to_utf8(std::string_view bytes);

// Windows-1252 text as UTF-8, one character per byte; the five bytes the code page leaves
// undefined (81, 8D, 8F, 90, 9D) become the control characters of the same number, as Windows
// reads them.
std::string cp1252_to_utf8(std::string_view bytes);

// `text` cut into characters, in order: each piece is a byte with the continuation bytes
// (10xxxxxx) that follow it, so joining the pieces gives `text` back and no multi-byte character
// is ever split. Continuation bytes at the very start, with no byte before them, are a piece of
// their own. The bytes are not checked further: a piece of broken UTF-8 stays as it is.
std::vector<std::string> split_characters(std::string_view text);

}  // namespace text
