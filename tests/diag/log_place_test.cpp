// Where the log goes: beside the token file whenever bin/ can hold it; else in the user's own
// folder, whose first line says where it is and why.
#include "diag/log_place.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "diag/diag.h"
#include "support/system.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's length, then puts back what was there.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), saved_(testsupport::environment_variable(name_)) {
        set(value);
    }
    ~ScopedVariable() { set(saved_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value)
            testsupport::set_environment_variable(name_, *value);
        else
            testsupport::unset_environment_variable(name_);
    }
    std::string name_;
    std::optional<std::string> saved_;
};

// The lines of a text file, without their line breaks ("\r\n" on Windows, "\n" on Linux).
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(UserLogFile, IsInTheSystemsFolderForStateFiles) {
#ifdef _WIN32
    const std::optional<std::string> local = testsupport::environment_variable("LOCALAPPDATA");
    ASSERT_TRUE(local) << "LOCALAPPDATA is not set";
    EXPECT_EQ(diag::user_log_file_path(), *local + "\\MORVENTA\\MORVENTA.log");
#else
    const struct {
        std::optional<std::string> state, home;
        std::string log;
    } cases[] = {
        {"/srv/state", "/home/an", "/srv/state/morventa/MORVENTA.log"},
        {std::nullopt, "/home/an", "/home/an/.local/state/morventa/MORVENTA.log"},
        {"", "/home/an", "/home/an/.local/state/morventa/MORVENTA.log"},
        {"relative/state", "/home/an", "/home/an/.local/state/morventa/MORVENTA.log"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        ScopedVariable state("XDG_STATE_HOME", c.state), home("HOME", c.home);
        EXPECT_EQ(diag::user_log_file_path(), c.log);
    }
#endif
}

class ProgramLogTest : public testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("morventa-log-place-" + std::to_string(random()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        diag::close_log();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string path(const std::string& relative) const {
        return diag::native_separators((dir_ / relative).u8string());
    }
    // A file where bin/ should be: no log can be made under it, whoever runs the test.
    std::string blocked_log() const {
        std::ofstream(dir_ / "blocked").put('x');
        return path("blocked/bin/MORVENTA.log");
    }
    fs::path dir_;
};

TEST_F(ProgramLogTest, StaysBesideTheTokenFileWhenItCanBeWritten) {
    const std::string beside = path("bin/MORVENTA.log");
    const std::string own = path("own/MORVENTA.log");
    EXPECT_EQ(diag::open_program_log(beside, own), beside);
    diag::line("first line");
    diag::close_log();
    EXPECT_EQ(lines_of(beside).size(), 1u);
    EXPECT_FALSE(fs::exists(fs::u8path(own)));
}

TEST_F(ProgramLogTest, GoesToTheUsersFolderWhenBinCannotHoldIt) {
    const std::string beside = blocked_log();
    const std::string own = path("state/MORVENTA/MORVENTA.log");
    EXPECT_EQ(diag::open_program_log(beside, own), own);
    diag::line("next line");
    diag::close_log();
    const std::vector<std::string> lines = lines_of(own);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(ends_with(lines[0], " Log file: " + own + " (" + beside + " cannot be written)"))
        << lines[0];
    EXPECT_TRUE(ends_with(lines[1], " next line")) << lines[1];
}

TEST_F(ProgramLogTest, NoneWhenNeitherFolderCanHoldIt) {
    const std::string beside = blocked_log();
    EXPECT_EQ(diag::open_program_log(beside, path("blocked/MORVENTA/MORVENTA.log")), "");
    EXPECT_EQ(diag::open_program_log(beside, ""), "");
}

// A program's whole choice from its folder: beside the token file, or in the user's own folder
// (XDG_STATE_HOME here, LOCALAPPDATA on Windows) when bin/ cannot hold it, said as moved.
TEST_F(ProgramLogTest, AProgramsFolderChoosesItsLog) {
    const diag::ProgramLog normal = diag::open_program_log(path("program"));
    EXPECT_EQ(normal.beside, path("program") + "/bin/MORVENTA.log");
    EXPECT_EQ(normal.opened, normal.beside);
    EXPECT_FALSE(normal.moved());
    diag::close_log();
#ifndef _WIN32
    blocked_log();
    ScopedVariable state("XDG_STATE_HOME", path("state"));
    const diag::ProgramLog moved = diag::open_program_log(path("blocked"));
    EXPECT_EQ(moved.opened, path("state/morventa/MORVENTA.log"));
    EXPECT_TRUE(moved.moved());
#endif
}

}  // namespace
