#include "account/token_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/text_encoding.h"
#include "text/utf8.h"

namespace account {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr char32_t kReplacement = 0xFFFD;

// Unicode's White_Space characters.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// UTF-16 text (after its byte-order mark) as UTF-8. A surrogate without its partner becomes
// U+FFFD; an odd last byte (half a code unit) is dropped.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
    auto unit = [&](std::size_t at) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[at]);
        const auto b = static_cast<unsigned char>(bytes[at + 1]);
        return little_endian ? (b << 8 | a) : (a << 8 | b);
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char32_t first = unit(i);
        if (first >= 0xD800 && first < 0xDC00 && i + 3 < bytes.size()) {
            const char32_t second = unit(i + 2);
            if (second >= 0xDC00 && second < 0xE000) {
                text::append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
                i += 2;
                continue;
            }
        }
        text::append_utf8(out, first >= 0xD800 && first < 0xE000 ? kReplacement : first);
    }
    return out;
}

// The bytes without any NUL or UTF-8 byte-order mark. A mark is taken out as soon as its last
// byte arrives, so one that only forms once another is taken out goes too.
std::string without_marks(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        if (c == '\0') continue;
        out.push_back(c);
        if (out.size() >= kBom.size() &&
            out.compare(out.size() - kBom.size(), kBom.size(), kBom) == 0)
            out.resize(out.size() - kBom.size());
    }
    return out;
}

// The file's text, as UTF-8 (possibly with U+FFFD for bytes that were not).
std::string decoded(std::string_view bytes) {
    if (bytes.size() >= 2 &&
        ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF')))
        return utf16_to_utf8(bytes.substr(2), /*little_endian=*/bytes[0] == '\xFF');
    std::string text = without_marks(bytes);
    if (text::is_utf8(text) || bytes.substr(0, kBom.size()) == kBom) return text;
    if (std::optional<std::string> ansi = platform::ansi_to_utf8(text)) return std::move(*ansi);
    return text::cp1252_to_utf8(text);
}

// One line of the text as a token: well-formed UTF-8 without U+FEFF, NUL or surrounding white
// space; empty when nothing is left.
std::string token_of(std::string_view line) {
    std::string token;
    std::size_t kept = 0;  // token's length up to its last character that is not white space
    for (std::size_t i = 0; i < line.size();) {
        const auto [cp, n] = text::next_code_point(line.substr(i));
        i += n;
        if (cp == 0 || cp == 0xFEFF) continue;
        const bool white = is_white_space(cp);
        if (white && token.empty()) continue;
        text::append_utf8(token, cp);
        if (!white) kept = token.size();
    }
    token.resize(kept);
    return token;
}

}  // namespace

std::string token_file_path(const std::string& program_dir) {
    return program_dir + "/bin/token.txt";
}

std::vector<std::string> parse_tokens(std::string_view bytes) {
    const std::string text = decoded(bytes);
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string token = token_of(std::string_view(text).substr(start, end - start));
        if (!token.empty()) tokens.push_back(std::move(token));
        if (end == text.size()) break;
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return tokens;
}

std::optional<std::vector<std::string>> read_token_file(const std::string& path) {
    // The path is UTF-8 text; u8path keeps non-ASCII folder names intact on Windows too.
    const std::filesystem::path file = std::filesystem::u8path(path);
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::in | std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return parse_tokens(bytes);
}

}  // namespace account
