// The one UTF-8 helper that the token file, the service's replies, the token's shown form and the
// log file all read and write text with: where a well-formed sequence starts and ends, at the
// edges of each length, and the way back from code points.
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Malformed input must give U+FFFD with length 1, so that a reader can step over one byte and go
// on. The valid edges of each length stand against sequences just outside them, such as E0 A0 80
// (U+0800) against the overlong E0 9F BF.
TEST(Utf8, NextCodePointTakesOnlyWellFormedSequences) {
    struct Case {
        const char* what;
        std::string bytes;
        char32_t code_point;
        std::size_t length;
    };
    const Case cases[] = {
        {"ASCII", "a\x80", U'a', 1},
        {"NUL", std::string(1, '\0'), 0, 1},
        {"two bytes, lowest", "\xC2\x80", 0x80, 2},
        {"two bytes, highest", "\xDF\xBF", 0x7FF, 2},
        {"three bytes, lowest", "\xE0\xA0\x80", 0x800, 3},
        {"three bytes, before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
        {"U+FFFD itself", "\xEF\xBF\xBD", 0xFFFD, 3},
        {"four bytes, lowest", "\xF0\x90\x80\x80", 0x10000, 4},
        {"four bytes, highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"overlong two", "\xC0\x80", 0xFFFD, 1},
        {"overlong three", "\xE0\x9F\xBF", 0xFFFD, 1},
        {"overlong four", "\xF0\x8F\xBF\xBF", 0xFFFD, 1},
        {"surrogate", "\xED\xA0\x80", 0xFFFD, 1},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1},
        {"no such lead byte", "\xF5\x80\x80\x80", 0xFFFD, 1},
        {"lone continuation", "\x80", 0xFFFD, 1},
        {"cut short", "\xE1\xBA", 0xFFFD, 1},
        {"broken by ASCII", "\xE1" "a\x80", 0xFFFD, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [code_point, length] = text::next_code_point(c.bytes);
        EXPECT_EQ(code_point, c.code_point);
        EXPECT_EQ(length, c.length);
        // The length tells a real U+FFFD from a failure: EF BF BD gives length 3 and is well
        // formed, while a lone 80 gives the same code point with length 1.
        const bool well_formed = !(code_point == 0xFFFD && length == 1);
        EXPECT_EQ(text::utf8_sequence_length(c.bytes), well_formed ? length : 0u);
        EXPECT_EQ(text::is_utf8(c.bytes.substr(0, length)), well_formed);
    }
    // Empty input also reports length 1, though there is no byte to step over, so a loop must
    // check for the end itself.
    EXPECT_EQ(text::next_code_point(""), std::make_pair(char32_t{0xFFFD}, std::size_t{1}));
    EXPECT_EQ(text::utf8_sequence_length(""), 0u);
    EXPECT_TRUE(text::is_utf8(""));
    EXPECT_TRUE(text::is_utf8("t\xC3\xAAn \xF0\x9F\x98\x80"));
    EXPECT_FALSE(text::is_utf8("t\xC3\xAAn \xF0\x9F\x98"));
}

TEST(Utf8, AppendingReadsBackAtEveryLengthsEdges) {
    for (const char32_t code_point :
         {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        SCOPED_TRACE(static_cast<unsigned>(code_point));
        std::string bytes;
        text::append_utf8(bytes, code_point);
        // Comparing with bytes.size() also proves that exactly one sequence was written.
        EXPECT_EQ(text::next_code_point(bytes), std::make_pair(code_point, bytes.size()));
    }
}

TEST(Utf8, CharactersKeepEveryByteAndNeverSplitASequence) {
    // The literal is split before "a" and "b" because they are hex digits and would be read as
    // part of the escape. The two stray bytes at the start stay together as one piece, the cut-off
    // C4 at the end is its own, and the pieces joined give the input again.
    const std::string broken = "\x80\x80" "a\xC4\x90\xF0\x9F\x98\x80" "b\xC4";
    EXPECT_EQ(text::split_characters(broken),
              (std::vector<std::string>{"\x80\x80", "a", "\xC4\x90", "\xF0\x9F\x98\x80", "b",
                                        "\xC4"}));
    EXPECT_TRUE(text::split_characters("").empty());
}

}  // namespace
