// The token file reader: whatever the file holds, every token is non-empty, well-formed UTF-8,
// holds no line break, NUL or byte-order mark, and neither starts nor ends with white space; a
// UTF-8 file (no mark, no NUL) gives exactly its lines without the white space around them,
// blank ones left out; a file that is not UTF-8 gives the same tokens as its text read one
// character per byte in Windows-1252 (the code page where the system states none, as here).
#include <string>
#include <vector>

#include "account/token_file.h"
#include "contract.h"
#include "text/utf8.h"

namespace {

// Unicode's White_Space characters, as UTF-8.
const char* const kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool starts_with_white_space(const std::string& text) {
    for (const char* white : kWhiteSpace)
        if (text.rfind(white, 0) == 0) return true;
    return false;
}

bool ends_with_white_space(const std::string& text) {
    for (const std::string white : kWhiteSpace)
        if (text.size() >= white.size() &&
            text.compare(text.size() - white.size(), white.size(), white) == 0)
            return true;
    return false;
}

std::string trimmed(std::string text) {
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        for (const std::string white : kWhiteSpace) {
            if (text.rfind(white, 0) == 0) {
                text.erase(0, white.size());
                changed = true;
            }
            if (text.size() >= white.size() &&
                text.compare(text.size() - white.size(), white.size(), white) == 0) {
                text.resize(text.size() - white.size());
                changed = true;
            }
        }
    }
    return text;
}

// The non-blank lines of a UTF-8 text, trimmed: what the tokens of that text must be.
std::vector<std::string> trimmed_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    auto end_line = [&] {
        std::string token = trimmed(line);
        if (!token.empty()) lines.push_back(token);
        line.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            end_line();
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line.push_back(text[i]);
        }
    }
    end_line();
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzzing::bytes_of(data, size);
    const std::vector<std::string> tokens = account::parse_tokens(bytes);

    for (const std::string& token : tokens) {
        CONTRACT(!token.empty(), "an empty token");
        CONTRACT(fuzzing::is_utf8(token), "a token is not UTF-8");
        CONTRACT(token.find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
                 "a token holds CR, LF or NUL");
        CONTRACT(token.find("\xEF\xBB\xBF") == std::string::npos,
                 "a token holds a byte-order mark");
        CONTRACT(!starts_with_white_space(token) && !ends_with_white_space(token),
                 "a token starts or ends with white space");
    }

    const bool utf16 = size >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') ||
                                     (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
    if (utf16 || bytes.find('\0') != std::string_view::npos ||
        bytes.find("\xEF\xBB\xBF") != std::string_view::npos)
        return 0;

    if (fuzzing::is_utf8(bytes)) {
        CONTRACT(tokens == trimmed_lines(bytes),
                 "a UTF-8 file's tokens are not its trimmed, non-blank lines");
        return 0;
    }
    // Not UTF-8: each byte is one character of Windows-1252, ASCII as it is.
    const std::string text = text::cp1252_to_utf8(bytes);
    CONTRACT(fuzzing::is_utf8(text), "Windows-1252 text read as something not UTF-8");
    std::size_t characters = 0;
    std::string ascii_in, ascii_out;
    for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) < 0x80) ascii_in.push_back(c);
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x80) ascii_out.push_back(c);
    CONTRACT(characters == size, "Windows-1252 text is not one character per byte");
    CONTRACT(ascii_in == ascii_out, "Windows-1252 text changed an ASCII byte");
    CONTRACT(tokens == trimmed_lines(text),
             "a file that is not UTF-8 does not give the tokens of its Windows-1252 text");
    return 0;
}
