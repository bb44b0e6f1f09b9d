// The token file "bin/token.txt": one rental token per line, read afresh on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace account {

// program_dir + "/bin/token.txt".
std::string token_file_path(const std::string& program_dir);

// Splits the file's bytes into tokens, as a user types them in a text editor. Lines end at CRLF,
// a lone LF or a lone CR, and the last line may lack a line break. A token is its line without
// the white space around it (spaces, tabs and every other Unicode white space character); a line
// left with nothing gives no token. Tokens are UTF-8, whatever the file's encoding:
//   - UTF-16 when the file starts with a UTF-16 byte-order mark (FF FE little-endian, FE FF
//     big-endian: what Notepad's "Unicode" and Windows PowerShell 5.1's ">" write);
//   - UTF-8 when the bytes are valid UTF-8, or when the file starts with the UTF-8 byte-order mark
//     (a byte that is not UTF-8 there becomes U+FFFD);
//   - otherwise the system's ANSI code page (Notepad's "ANSI", its default on older Windows):
//     the one Windows states, and Windows-1252 where the system states none (Linux).
// Neither a byte-order mark nor a NUL can be part of a token: every UTF-8 byte-order mark (as
// files saved "UTF-8 with BOM" and then joined carry at the start of a line), every U+FEFF and
// every NUL is dropped.
std::vector<std::string> parse_tokens(std::string_view bytes);

// Reads and parses the file (binary, the path as UTF-8 text); nothing when it cannot be opened
// or read.
std::optional<std::vector<std::string>> read_token_file(const std::string& path);

}  // namespace account
