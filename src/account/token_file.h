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
// may lack a line break; nothing else is trimmed (a blank line is an empty token). The text is
// UTF-8, or UTF-16 when the file starts with a UTF-16 byte-order mark (FF FE little-endian,
// FE FF big-endian: what Notepad's "Unicode" and Windows PowerShell 5.1's ">" write), which is
// turned into UTF-8 first. Neither a byte-order mark nor a NUL byte can be part of a token: every
// UTF-8 byte-order mark (EF BB BF, as files saved "UTF-8 with BOM" and then joined carry at the
// start of a line) and every NUL is dropped, and a last line left with nothing gives no token.
std::vector<std::string> parse_tokens(std::string_view bytes);

// Reads and parses the file (binary, the path as UTF-8 text); nothing when it cannot be opened
// or read.
std::optional<std::vector<std::string>> read_token_file(const std::string& path);

}  // namespace account
