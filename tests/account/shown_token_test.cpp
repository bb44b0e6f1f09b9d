// The token's shown form (status bar, expiry label, log file): its ends, never more than half of
// its bytes, and never a character cut.
#include "account/shown_token.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Counted in code points, and never more than half of the token's bytes shown.
TEST(ShownToken, HidesTheMiddleCountingCodePoints) {
    const std::string e = "\xE2\x80\xA6";
    const std::string d = "\xC4\x90";          // "Đ", two bytes
    const std::string g = "\xF0\x9F\x98\x80";  // four bytes
    struct Case {
        std::string token, masked;
    };
    const Case cases[] = {
        {"", e},
        {"a", e},
        {"ab", e},
        {"abc", "a" + e},
        {"abcd", "a" + e},
        {"abcde", "a" + e + "e"},
        {"abcdefgh", "ab" + e + "gh"},
        {"abcdefghi", "ab" + e + "hi"},
        {"abcdefghijklmnop", "abcd" + e + "mnop"},
        {"abcd" + e + "efgh", "abc" + e + "gh"},  // a "…" of its own where the cut falls
        {"3f9a1c0e7b2d4a6f8e0c1b3d5f7a9c2e", "3f9a" + e + "9c2e"},
        {d + d + "x" + d, d + e},
        {d + "bcd" + g + "fg" + d + g, d + "b" + e + g},
        {d + "bc" + g + "e" + d + g, d + "b" + e + g},
        {g + g + g + g + g + g + g + g + g, g + g + e + g + g},
        {"a\x80\x80\x80\x80\x80\x80\x80\x80\x80", e},  // one "character" of stray bytes
        {"abc ", "a" + e},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(account::shown_token(c.token), c.masked);
        EXPECT_LE(2 * (c.masked.size() - e.size()), c.token.size());
        if (!c.token.empty()) {
            EXPECT_EQ(account::shown_token(c.token).find(c.token), std::string::npos);
        }
    }
}

TEST(ShownToken, TellsTypicalTokensApartAndNeverCutsACharacter) {
    EXPECT_NE(account::shown_token("3f9a1c0e7b2d4a6f8e0c1b3d5f7a9c2e"),
              account::shown_token("7d41aa0e7b2d4a6f8e0c1b3d5f7a0b11"));
    EXPECT_NE(account::shown_token("khach-hang-0001"), account::shown_token("khach-hang-0002"));
    // Broken UTF-8: stray continuation bytes stay with the character before them.
    const std::string broken =
        "\x80\x80"
        "abcdefgh\xC4";
    const std::string masked = account::shown_token(broken);
    EXPECT_EQ(masked,
              "\x80\x80"
              "a\xE2\x80\xA6"
              "h\xC4");
}

}  // namespace
