// The token file "bin/token.txt": one rental token per line, read afresh on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace account {

// program_dir + "/bin/token.txt".
std::string token_file_path(const std::string& program_dir);

// Splits the file's bytes into tokens. Lines end at CRLF, a lone LF or a lone CR; the last line
// may lack a line break; nothing else is trimmed (a blank line is an empty token). A UTF-8
// byte-order mark at the very start is dropped.
std::vector<std::string> parse_tokens(std::string_view bytes);

// Reads and parses the file (binary, the path as UTF-8 text); nothing when it cannot be opened
// or read.
std::optional<std::vector<std::string>> read_token_file(const std::string& path);

}  // namespace account
