/*
 * Turns code points into UTF-8 bytes and back. utf8_sequence_length alone judges what is well
 * formed: next_code_point and is_utf8 both go by its answer. The code page readers build their
 * output with append_utf8, while split_characters looks only at the continuation bits and so takes
 * broken text too.
 */
#include "text/utf8.h"

#include <cstdint>

namespace text {

// Each branch puts the top bits in the lead byte and six bits in each byte after it: U+20AC takes
// the three-byte branch and gives E2 82 AC.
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

std::size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t n;
    std::uint32_t cp;
    if (b0 < 0x80) return 1;
    // C0 and C1 are left out, as they could only start a longer form of a one-byte character.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (text.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone does not rule out long forms: E0 80 80 decodes to 0, below the 0x800
    // where three bytes begin, and is refused.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

std::pair<char32_t, std::size_t> next_code_point(std::string_view text) {
    const std::size_t n = utf8_sequence_length(text);
    // One byte, not 0, so that a caller that steps by the length gets past a bad byte.
    if (n == 0) return {0xFFFD, 1};
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (n == 1) return {b0, 1};
    // Keeps the lead byte's value bits: the mask is 1F for two bytes, 0F for three and 07 for
    // four.
    char32_t cp = b0 & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return {cp, n};
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(text.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    // Through unsigned char, since a plain char may be signed and E9 would become a huge code
    // point.
    for (const char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

std::string cp1252_to_utf8(std::string_view bytes) {
    // 80-9F; the other bytes are the characters of the same number (ISO 8859-1).
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Only 80 to 9F go through the table: 80 becomes U+20AC, while E9 stays U+00E9.
        append_utf8(out, b >= 0x80 && b < 0xA0 ? char32_t{kHigh[b - 0x80]} : char32_t{b});
    }
    return out;
}

std::vector<std::string> split_characters(std::string_view text) {
    std::vector<std::string> out;
    for (const char c : text) {
        const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
        if (continuation && !out.empty())
            out.back().push_back(c);
        else
            out.emplace_back(1, c);
    }
    return out;
}

}  // namespace text
