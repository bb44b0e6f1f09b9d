// What the console program's tests share: morventa-cli copied into a program folder of the
// test's own (so the token file, the log and ADB/ beside it are the test's), run to its end or
// kept running in the background, its standard output and standard error apart.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace clitest {

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

class CliFolder {
public:
    CliFolder();
    ~CliFolder();
    CliFolder(const CliFolder&) = delete;
    CliFolder& operator=(const CliFolder&) = delete;

    const std::string& dir() const { return dir_; }
    // The copy of morventa-cli in dir().
    const std::string& program() const { return program_; }
    // Writes `bytes` to dir()/name (folders made) and returns its path.
    std::string write_file(const std::string& name, const std::string& bytes) const;
    std::string read_file(const std::string& name) const;
    // The environment of every run: a state folder and HOME of the test's own, and `more`.
    Environment environment(const Environment& more = {}) const;

private:
    std::string dir_;
    std::string program_;
};

struct Finished {
    std::optional<int> exit_code;  // none: killed after the time-out
    std::string out;
    std::string err;
};

// Runs the program to its end with `args`, `input` on standard input.
Finished run_cli(const CliFolder& folder, const std::vector<std::string>& args,
                 const Environment& environment, const std::string& input = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

// An `up` in the background: its output read line by line, its error output from a file.
class RunningCli {
public:
    RunningCli(const CliFolder& folder, const std::vector<std::string>& args,
               const Environment& environment, const std::string& input = {});
    ~RunningCli();  // kills it if it still runs
    RunningCli(const RunningCli&) = delete;
    RunningCli& operator=(const RunningCli&) = delete;

    bool started() const { return child_.started(); }
    platform::ProcessId id() const { return child_.id(); }
    // The next line of standard output; none after the time-out or at its end.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Lines until one that holds `contains` (returned); none after the time-out or at the end.
    std::optional<std::string> read_until(const std::string& contains,
                                          std::chrono::milliseconds timeout);
    // Every line read so far.
    const std::vector<std::string>& lines() const { return lines_; }
    std::string err() const;
    std::optional<int> wait(std::chrono::milliseconds timeout) { return child_.wait(timeout); }

private:
    testsupport::ChildProcess child_;
    std::string err_file_;
    std::vector<std::string> lines_;
};

}  // namespace clitest
