#include "account/token_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
    {"blank_line_in_middle", "a\n\nb\n", {"a", "", "b"}},
    {"blank_crlf_line", "a\r\n\r\nb", {"a", "", "b"}},
    {"cr_then_lf_blank", "a\r\r\nb", {"a", "", "b"}},
    {"spaces_kept", " a \t\nb \r\n", {" a \t", "b "}},
    {"bom_dropped", "\xEF\xBB\xBFtok1\r\ntok2", {"tok1", "tok2"}},
    // Files saved "UTF-8 with BOM" and then joined carry a mark at the start of later lines.
    {"bom_at_start_of_later_line", "tok1\n\xEF\xBB\xBFtok2", {"tok1", "tok2"}},
    {"two_boms_at_start", "\xEF\xBB\xBF\xEF\xBB\xBFtok", {"tok"}},
    {"bom_formed_once_another_goes",
     "a\xEF\xEF\xBB\xBF\xBB\xBF"
     "b",
     {"ab"}},
    {"bom_only_last_line", "tok\n\xEF\xBB\xBF", {"tok"}},
    {"nul_dropped", std::string("to\0k\n\0", 6), {"tok"}},
    // UTF-16 after its mark: Notepad's "Unicode" and PowerShell 5.1's "echo TOKEN > token.txt".
    {"utf16le_powershell", std::string("\xFF\xFET\0O\0K\0\r\0\n\0", 12), {"TOK"}},
    {"utf16le_non_ascii",
     std::string("\xFF\xFE\xEA\0a\0\n\0b\0", 10),
     {"\xC3\xAA"
      "a",
      "b"}},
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
    {"bom_then_break", "\xEF\xBB\xBF\nx", {"", "x"}},
    {"empty_file", "", {}},
    {"bom_only", "\xEF\xBB\xBF", {}},
    {"single_break", "\n", {""}},
    {"utf8_and_symbols", "t\xC3\xAAn&a b\nx+y%z", {"t\xC3\xAAn&a b", "x+y%z"}},
};

class ParseTokens : public testing::TestWithParam<Case> {};

TEST_P(ParseTokens, SplitsLinesAsWritten) {
    EXPECT_EQ(account::parse_tokens(GetParam().bytes), GetParam().tokens);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseTokens, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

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

TEST_F(TokenFile, ReadsBytesUnchangedAndAfreshOnEveryCall) {
    const std::string path = account::token_file_path(dir_.string());
    write(
        "\xEF\xBB\xBF"
        "first\r\nsecond \r\n\r\nlast");
    EXPECT_EQ(account::read_token_file(path), Tokens({"first", "second ", "", "last"}));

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
