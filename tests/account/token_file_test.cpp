#include "account/token_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/text_encoding.h"
#include "text/utf8.h"

namespace {

using Tokens = std::vector<std::string>;

struct Case {
    const char* name;
    std::string bytes;
    Tokens tokens;
};

const Case kCases[] = {
    {"lf", "a\nb\n", {"a", "b"}},
    {"crlf", "a\r\nb\r\n", {"a", "b"}},
    {"lone_cr", "a\rb\r", {"a", "b"}},
    {"mixed_endings", "a\r\nb\nc\rd", {"a", "b", "c", "d"}},
    {"no_final_break", "a\nlast", {"a", "last"}},
    // What users type: blank lines, spaces and tabs around a token, Notepad's CRLF.
    {"blank_lines_skipped", "\n\na\n\n\nb\n\n", {"a", "b"}},
    {"blank_crlf_lines_skipped", "a\r\n\r\n  \r\n\tb\r\n", {"a", "b"}},
    {"cr_then_lf_blank", "a\r\r\nb", {"a", "b"}},
    {"spaces_and_tabs_around", " a \t\nb \r\n\t\tc\t", {"a", "b", "c"}},
    {"space_inside_kept", "  t\xC3\xAAn&a b  \nx+y%z", {"t\xC3\xAAn&a b", "x+y%z"}},
    {"white_space_only_file", " \t\r\n\v\f \n", {}},
    // Unicode white space from a web page or chat: no-break space, ideographic space, NEL,
    // line separator, thin and narrow no-break spaces.
    {"unicode_white_space_around",
     "\xC2\xA0MV-1\xE3\x80\x80\n\xC2\x85MV-2\xE2\x80\xA8\n\xE2\x80\x89MV-3\xE2\x80\xAF",
     {"MV-1", "MV-2", "MV-3"}},
    {"unicode_white_space_inside_kept",
     "a\xC2\xA0"
     "b",
     {"a\xC2\xA0"
      "b"}},
    {"zero_width_space_is_not_white_space",
     "\xE2\x80\x8B"
     "a",
     {"\xE2\x80\x8B"
      "a"}},
    {"bom_dropped", "\xEF\xBB\xBFtok1\r\ntok2", {"tok1", "tok2"}},
    // Files saved "UTF-8 with BOM" and then joined carry a mark at the start of later lines.
    {"bom_at_start_of_later_line", "tok1\n\xEF\xBB\xBFtok2", {"tok1", "tok2"}},
    {"two_boms_at_start", "\xEF\xBB\xBF\xEF\xBB\xBFtok", {"tok"}},
    {"bom_formed_once_another_goes",
     "a\xEF\xEF\xBB\xBF\xBB\xBF"
     "b",
     {"ab"}},
    {"bom_only_last_line", "tok\n\xEF\xBB\xBF", {"tok"}},
    {"bom_between_spaces", " \xEF\xBB\xBF tok \n", {"tok"}},
    {"nul_dropped", std::string("to\0k\n\0", 6), {"tok"}},
    // UTF-16 after its mark: Notepad's "Unicode" and PowerShell 5.1's "echo TOKEN > token.txt".
    {"utf16le_powershell", std::string("\xFF\xFET\0O\0K\0\r\0\n\0", 12), {"TOK"}},
    {"utf16le_non_ascii",
     std::string("\xFF\xFE\xEA\0a\0\n\0b\0", 10),
     {"\xC3\xAA"
      "a",
      "b"}},
    {"utf16le_blank_line_and_spaces",
     std::string("\xFF\xFE \0a\0\t\0\r\0\n\0\r\0\n\0\xA0\0b\0", 20),
     {"a", "b"}},
    {"utf16be_surrogate_pair",
     std::string("\xFE\xFF\0a\xD8\x3D\xDE\x00\0\r\0z", 12),
     {"a\xF0\x9F\x98\x80", "z"}},
    {"utf16_lone_surrogate_and_odd_byte",
     std::string("\xFF\xFE\x00\xD8x\0y", 7),
     {"\xEF\xBF\xBDx"}},
    {"utf16_files_joined",
     std::string("\xFF\xFE"
                 "a\0\n\0\xFF\xFE"
                 "b\0",
                 10),
     {"a", "b"}},
    {"utf16_mark_only", "\xFF\xFE", {}},
    {"bom_then_break", "\xEF\xBB\xBF\nx", {"x"}},
    // A file that says it is UTF-8 stays UTF-8: a stray byte becomes U+FFFD.
    {"bom_with_a_stray_byte", "\xEF\xBB\xBFt\xC3\xAAn\nb\xEAta", {"t\xC3\xAAn", "b\xEF\xBF\xBDta"}},
    {"empty_file", "", {}},
    {"bom_only", "\xEF\xBB\xBF", {}},
    {"single_break", "\n", {}},
};

class ParseTokens : public testing::TestWithParam<Case> {};

TEST_P(ParseTokens, SplitsLinesAsUsersTypeThem) {
    EXPECT_EQ(account::parse_tokens(GetParam().bytes), GetParam().tokens);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseTokens, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Files that are not UTF-8, as Notepad saves "ANSI": read in the system's ANSI code page, which
// is Windows-1252 on Linux (none to ask) and on an English or Western Windows; a Windows with
// another code page (Vietnamese: 1258) reads them as it converts them.
const Case kAnsiCases[] = {
    {"e_circumflex", "MV-b\xEAta-5d2a\r\n", {"MV-b\xC3\xAAta-5d2a"}},
    {"letters_and_spaces",
     " caf\xE9 \r\n\r\n\xC0 la \xDC\t\n",
     {"caf\xC3\xA9", "\xC3\x80 la \xC3\x9C"}},
    // cp1252's own characters in 80-9F, and a no-break space (A0) taken as white space.
    {"euro_quotes_dashes",
     "\x80\x96\x94\xA0\nx\xA0",
     {"\xE2\x82\xAC\xE2\x80\x93\xE2\x80\x9D", "x"}},
    // Joined with a file saved "UTF-8 with BOM": the mark still goes, and so does a NUL.
    {"mark_and_nul_inside", std::string("a\xEF\xBB\xBF\0\xEA", 6), {"a\xC3\xAA"}},
};

class ParseAnsiTokens : public testing::TestWithParam<Case> {};

TEST_P(ParseAnsiTokens, ReadsTheSystemsAnsiCodePage) {
    const unsigned code_page = platform::ansi_code_page();
    if (code_page != 0 && code_page != 1252)
        GTEST_SKIP() << "the system's ANSI code page is " << code_page << ", not 1252";
    EXPECT_EQ(account::parse_tokens(GetParam().bytes), GetParam().tokens);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseAnsiTokens, testing::ValuesIn(kAnsiCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Cp1252, EveryByteIsOneCharacterAsWindowsReadsIt) {
    const struct {
        unsigned char byte;
        const char* utf8;
    } cases[] = {
        {0x41, "A"},        {0x7F, "\x7F"},     {0x80, "\xE2\x82\xAC"},
        {0x81, "\xC2\x81"}, {0x8A, "\xC5\xA0"}, {0x8D, "\xC2\x8D"},
        {0x8F, "\xC2\x8F"}, {0x90, "\xC2\x90"}, {0x99, "\xE2\x84\xA2"},
        {0x9D, "\xC2\x9D"}, {0x9F, "\xC5\xB8"}, {0xA0, "\xC2\xA0"},
        {0xD0, "\xC3\x90"}, {0xEA, "\xC3\xAA"}, {0xFF, "\xC3\xBF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::cp1252_to_utf8(std::string(1, char(c.byte))), c.utf8) << int(c.byte);
}

// Where the system converts itself (Windows, code page 1252), it reads every byte as the
// table used where it cannot.
TEST(Cp1252, TheTableIsWhatWindowsReads) {
    std::string every_byte;
    for (int b = 1; b < 256; ++b) every_byte.push_back(char(b));
    const std::optional<std::string> system = platform::ansi_to_utf8(every_byte);
    if (!system) GTEST_SKIP() << "the system states no ANSI code page";
    if (platform::ansi_code_page() != 1252)
        GTEST_SKIP() << "the system's ANSI code page is " << platform::ansi_code_page();
    EXPECT_EQ(*system, text::cp1252_to_utf8(every_byte));
}

class TokenFile : public testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() /
            ("morventa-token-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_ / "bin");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write(const std::string& bytes) {
        std::ofstream out(account::token_file_path(dir_.string()),
                          std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    std::filesystem::path dir_;
};

TEST_F(TokenFile, PathIsUnderBin) {
    EXPECT_EQ(account::token_file_path("/opt/morventa"), "/opt/morventa/bin/token.txt");
}

TEST_F(TokenFile, ReadsAfreshOnEveryCall) {
    const std::string path = account::token_file_path(dir_.string());
    write(
        "\xEF\xBB\xBF"
        "first\r\nsecond \r\n\r\nlast");
    EXPECT_EQ(account::read_token_file(path), Tokens({"first", "second", "last"}));

    write("edited\n");
    EXPECT_EQ(account::read_token_file(path), Tokens({"edited"}));

    write("");
    EXPECT_EQ(account::read_token_file(path), Tokens());
}

TEST_F(TokenFile, ReadsUtf16AsNotepadAndPowerShellWriteIt) {
    // "echo tok1 > bin\token.txt; echo tôk2 >> bin\token.txt" in Windows PowerShell 5.1.
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : std::u16string(u"tok1\r\nt\u00F4k2\r\n")) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    write(bytes);
    EXPECT_EQ(account::read_token_file(account::token_file_path(dir_.string())),
              Tokens({"tok1", "t\xC3\xB4k2"}));
}

TEST_F(TokenFile, MissingOrUnreadableFileGivesNothing) {
    EXPECT_EQ(account::read_token_file(account::token_file_path(dir_.string())), std::nullopt);
    EXPECT_EQ(account::read_token_file((dir_ / "no-such-dir" / "bin" / "token.txt").string()),
              std::nullopt);
    // A folder where the file should be cannot be read as one.
    EXPECT_EQ(account::read_token_file((dir_ / "bin").string()), std::nullopt);
}

}  // namespace
