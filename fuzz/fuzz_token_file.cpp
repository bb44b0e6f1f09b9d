// The token file reader: whatever the file holds, no token carries a line break, a NUL or a
// byte-order mark; a plain UTF-8 file (no mark, no NUL) splits exactly at its line breaks; a
// UTF-16 file gives UTF-8 tokens.
#include <string>
#include <vector>

#include "account/token_file.h"
#include "contract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzzing::bytes_of(data, size);
    const std::vector<std::string> tokens = account::parse_tokens(bytes);

    for (const std::string& token : tokens) {
        CONTRACT(token.find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
                 "a token holds CR, LF or NUL");
        CONTRACT(token.find("\xEF\xBB\xBF") == std::string::npos,
                 "a token holds a byte-order mark");
    }

    const bool utf16 = size >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') ||
                                     (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
    if (utf16) {
        for (const std::string& token : tokens)
            CONTRACT(fuzzing::is_utf8(token), "a token read from UTF-16 is not UTF-8");
        return 0;
    }
    if (bytes.find('\0') != std::string_view::npos ||
        bytes.find("\xEF\xBB\xBF") != std::string_view::npos)
        return 0;

    // Plain text: the tokens are the lines, in order, and nothing else.
    std::vector<std::string> lines;
    std::string line;
    bool open = false;
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] == '\r' || bytes[i] == '\n') {
            lines.push_back(line);
            line.clear();
            open = false;
            if (bytes[i] == '\r' && i + 1 < size && bytes[i + 1] == '\n') ++i;
        } else {
            line.push_back(bytes[i]);
            open = true;
        }
    }
    if (open) lines.push_back(line);
    CONTRACT(tokens == lines, "a plain file's tokens are not its lines");
    return 0;
}
