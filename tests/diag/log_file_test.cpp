// The log file: rotation into one older file, the form of each line, and hidden tokens, both for
// a LogFile on its own and for the diagnostic output writing through it.
#include "diag/log_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "diag/utc_time.h"
#include "support/diag_capture.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    const std::string text = read_file(path);
    std::size_t start = 0;
    // A line ends as the system's text files do: "\r\n" on Windows, "\n" on Linux.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    EXPECT_EQ(start, text.size()) << "the last line of " << path << " has no line break";
    return lines;
}

// The text of a log line, after its time stamp; fails the test when the stamp is malformed.
std::string text_of(const std::string& line) {
    static const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$)");
    std::smatch match;
    if (!std::regex_match(line, match, stamped)) {
        ADD_FAILURE() << "not a stamped line: " << line;
        return line;
    }
    return match[1];
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("morventa-log-" + std::to_string(random()));
        path_ = (dir_ / "bin" / "MORVENTA.log").string();
        older_ = (dir_ / "bin" / "MORVENTA.old.log").string();
    }
    void TearDown() override {
        diag::close_log();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    std::string path_, older_;
};

TEST_F(LogFileTest, OlderPathKeepsTheExtension) {
    EXPECT_EQ(diag::older_log_path("/a/b/MORVENTA.log"), "/a/b/MORVENTA.old.log");
    EXPECT_EQ(diag::older_log_path("C:\\x.y\\MORVENTA.log"), "C:\\x.y\\MORVENTA.old.log");
    EXPECT_EQ(diag::older_log_path("/a.b/log"), "/a.b/log.old");
    EXPECT_EQ(diag::older_log_path("/a/.log"), "/a/.log.old");
}

// Lines numbered 1 to 200 through a 1000-byte limit: the two files hold the newest lines without
// a gap, the older file has been replaced many times, and neither grows past the limit.
TEST_F(LogFileTest, RotatesIntoOneOlderFileWithinTheLimit) {
    constexpr std::uintmax_t kLimit = 1000;
    {
        diag::LogFile log(path_, kLimit);
        ASSERT_TRUE(log.is_open());  // its folder bin/ did not exist
        for (int n = 1; n <= 200; ++n) log.write("line " + std::to_string(n));
    }
    EXPECT_LE(fs::file_size(path_), kLimit);
    EXPECT_LE(fs::file_size(older_), kLimit);
    EXPECT_GT(fs::file_size(older_), kLimit - 40);  // filled up before it was moved
    std::vector<std::string> texts;
    for (const auto* path : {&older_, &path_})
        for (const std::string& line : lines_of(*path)) texts.push_back(text_of(line));
    ASSERT_FALSE(texts.empty());
    const int first = std::stoi(texts.front().substr(5));
    EXPECT_GT(first, 100);  // the earliest lines are gone
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], "line " + std::to_string(first + int(i)));
    EXPECT_EQ(texts.back(), "line 200");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "bin"), fs::directory_iterator()), 2);
}

// A log opened again (the next start of the program) goes on where the file ends and counts
// what is already there toward the limit.
TEST_F(LogFileTest, ReopenedLogAppendsAndCountsWhatIsThere) {
    {
        diag::LogFile log(path_, 200);
        log.write("first run");
    }
    {
        diag::LogFile log(path_, 200);
        log.write("second run");
    }
    ASSERT_EQ(lines_of(path_).size(), 2u);
    EXPECT_EQ(text_of(lines_of(path_)[0]), "first run");
    EXPECT_EQ(text_of(lines_of(path_)[1]), "second run");
    EXPECT_FALSE(fs::exists(older_));
    {
        diag::LogFile log(path_, 200);
        log.write(std::string(150, 'x'));  // with the two lines there, past the limit
    }
    ASSERT_EQ(lines_of(older_).size(), 2u);
    ASSERT_EQ(lines_of(path_).size(), 1u);
    EXPECT_EQ(text_of(lines_of(path_)[0]), std::string(150, 'x'));
}

// Whatever a line holds, the file gets one line of valid UTF-8, cut to fit the limit.
TEST_F(LogFileTest, EachTextBecomesOneLineOfUtf8) {
    const struct {
        const char* name;
        std::string text;
        std::string written;
    } cases[] = {
        {"vietnamese", "Lỗi: không có máy", "Lỗi: không có máy"},
        {"line breaks", "a\r\nb\nc\rd\te", "a  b c d e"},
        {"invalid bytes", "ok \xFF \xC3 \xE1\xBA end \xED\xA0\x80",
         "ok \uFFFD \uFFFD \uFFFD\uFFFD end \uFFFD\uFFFD\uFFFD"},
        {"empty", "", ""},
    };
    diag::LogFile log(path_);
    for (const auto& c : cases) log.write(c.text);
    const std::vector<std::string> lines = lines_of(path_);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(text_of(lines[i]), cases[i].written);
    }

    // Longer than the limit: cut at a character's start, the line still whole.
    diag::LogFile small((dir_ / "small.log").string(), 64);
    std::string long_text;
    for (int i = 0; i < 40; ++i) long_text += "ố";
    small.write(long_text);
    EXPECT_LE(fs::file_size(dir_ / "small.log"), 64u);
    const std::vector<std::string> cut = lines_of(dir_ / "small.log");
    ASSERT_EQ(cut.size(), 1u);
    const std::string kept = text_of(cut[0]);
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(kept, long_text.substr(0, kept.size()));
    EXPECT_EQ(kept.size() % std::string("ố").size(), 0u);
}

TEST(LogTimeStamp, UtcToTheMillisecond) {
    const struct {
        std::int64_t ms;
        const char* stamp;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951868799999, "2000-02-29T23:59:59.999Z"},
        {1797623288123, "2026-12-18T19:48:08.123Z"},
        {4107542400000, "2100-03-01T00:00:00.000Z"},
        {-500, "1969-12-31T23:59:59.500Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(diag::utc_time_stamp(c.ms), c.stamp) << c.ms;
}

// Tokens reach the log only in their shown form, wherever they stand in a line, also when one
// token holds another and when a token was registered before the log was opened. Standard output
// (here the test sink beside it) still has them in the clear.
TEST_F(LogFileTest, HiddenTokensNeverReachTheFile) {
    const std::string token = "tok-abcdef-123456", longer = "tok-abcdef-123456-XYZ";
    diag::hide_in_log(token, "tok-…3456");
    testsupport::DiagCapture console;
    ASSERT_TRUE(diag::open_log(path_));
    diag::hide_in_log(longer, "tok-…-XYZ");
    diag::hide_in_log(token, "ignored: already hidden");
    diag::line(token);
    diag::line("[\"" + token + "\",\"" + longer + "\"] " + token + token);
    diag::line("no token here");
    diag::close_log();
    diag::line("after close " + token);

    const std::string text = read_file(path_);
    EXPECT_EQ(text.find("abcdef"), std::string::npos) << text;
    const std::vector<std::string> lines = lines_of(path_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(text_of(lines[0]), "tok-…3456");
    EXPECT_EQ(text_of(lines[1]), "[\"tok-…3456\",\"tok-…-XYZ\"] tok-…3456tok-…3456");
    EXPECT_EQ(text_of(lines[2]), "no token here");
    EXPECT_EQ(console.lines().front(), token);
}

TEST_F(LogFileTest, LogThatCannotBeOpenedLeavesStandardOutputAlone) {
    fs::create_directories(path_);  // a folder where the file should be
    testsupport::DiagCapture console;
    EXPECT_FALSE(diag::open_log(path_));
    diag::line("still written");
    EXPECT_EQ(console.lines(), std::vector<std::string>{"still written"});
}

}  // namespace
