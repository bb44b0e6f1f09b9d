#include "account/token_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace account {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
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
                append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
                i += 2;
                continue;
            }
        }
        append_utf8(out, first >= 0xD800 && first < 0xE000 ? char32_t{0xFFFD} : first);
    }
    return out;
}

}  // namespace

std::string token_file_path(const std::string& program_dir) {
    return program_dir + "/bin/token.txt";
}

std::vector<std::string> parse_tokens(std::string_view bytes) {
    std::string decoded;
    if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') ||
                              (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) {
        decoded = utf16_to_utf8(bytes.substr(2), /*little_endian=*/bytes[0] == '\xFF');
        bytes = decoded;
    }

    std::vector<std::string> tokens;
    std::string line;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (c == '\n' || c == '\r') {
            tokens.push_back(std::move(line));
            line.clear();
            i += (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        ++i;
        if (c == '\0') continue;
        line.push_back(c);
        // A mark is taken out as soon as its last byte arrives, so one that only forms once
        // another is taken out goes too.
        if (line.size() >= kBom.size() &&
            line.compare(line.size() - kBom.size(), kBom.size(), kBom) == 0)
            line.resize(line.size() - kBom.size());
    }
    // The last line may lack its line break; a file that ends in one has no further token.
    if (!line.empty()) tokens.push_back(std::move(line));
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
