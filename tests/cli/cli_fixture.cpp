/*
 * Gives each test its own folder with a copy of the program, and runs that copy as a child process
 * with piped standard streams and its error output in a file. CliFolder comes first, since both
 * ways of running take the program path from it and the caller builds the environment with it.
 * run_cli feeds the input, gathers the output and returns once the process ends or the time is up.
 * RunningCli leaves the process running and hands out its lines on request, keeping each one for
 * later checks.
 */
#include "cli_fixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "support/peer_process.h"

namespace clitest {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps CR LF and
// byte-order marks as they are on disk.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

testsupport::ChildOptions options_for(const std::string& err_file, const Environment& env,
                                      bool input) {
    testsupport::ChildOptions options;
    options.stdout_to = testsupport::ChildOptions::Stdout::Pipe;
    options.stderr_to = testsupport::ChildOptions::Stderr::File;
    options.error_file = err_file;
    options.stdin_pipe = input;
    options.environment = env;
    return options;
}

}  // namespace

CliFolder::CliFolder() : dir_(testsupport::make_temp_dir("morventa-cli")) {
    const fs::path built = fs::u8path(MORVENTA_CLI);
    const fs::path copy = fs::u8path(dir_) / built.filename();
    std::error_code error;
    // A hard link costs no copying but works only within one file system; when it fails the file
    // is copied instead. Either way the program's path lies in the test's own folder.
    fs::create_hard_link(built, copy, error);
    if (error) fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
    program_ = copy.u8string();
    fs::create_directories(fs::u8path(dir_) / "state");
}

// Removal takes an error_code so that a file still in use cannot make the destructor throw.
CliFolder::~CliFolder() {
    std::error_code ignored;
    fs::remove_all(fs::u8path(dir_), ignored);
}

std::string CliFolder::write_file(const std::string& name, const std::string& bytes) const {
    const fs::path path = fs::u8path(dir_) / fs::u8path(name);
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its path is returned to a caller that may start the program at once.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path.u8string();
}

std::string CliFolder::read_file(const std::string& name) const {
    return slurp(fs::u8path(dir_) / fs::u8path(name));
}

Environment CliFolder::environment(const Environment& more) const {
    const std::string state = (fs::u8path(dir_) / "state").u8string();
    Environment env = {{"XDG_STATE_HOME", state},
                       {"HOME", state},
                       {"LOCALAPPDATA", state},
                       {"ANDROID_SERIAL", std::nullopt}};
    // The pairs are appended, not merged: a name that is also set above stands in the list twice,
    // the caller's pair last.
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

Finished run_cli(const CliFolder& folder, const std::vector<std::string>& args,
                 const Environment& environment, const std::string& input,
                 std::chrono::milliseconds timeout) {
    const std::string err_file = testsupport::make_temp_dir("morventa-cli-err") + "/err";
    testsupport::ChildProcess child;
    Finished done;
    if (!child.start(folder.program(), args, options_for(err_file, environment, true))) {
        done.err = "cannot start " + folder.program();
        return done;
    }
    child.write_stdin(input);
    // Closing the pipe gives the program the end of its input; without it a run that reads tokens
    // from "-" would wait for more.
    child.close_stdin();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())))
        done.out += *line + "\n";
    // Reading the output may have used up the whole time, so what is left is clamped to zero and
    // wait never gets a negative duration.
    done.exit_code = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
    if (!done.exit_code) child.kill();
    done.err = slurp(fs::u8path(err_file));
    std::error_code ignored;
    fs::remove_all(fs::u8path(err_file).parent_path(), ignored);
    return done;
}

RunningCli::RunningCli(const CliFolder& folder, const std::vector<std::string>& args,
                       const Environment& environment, const std::string& input)
    : err_file_(testsupport::make_temp_dir("morventa-cli-err") + "/err") {
    if (child_.start(folder.program(), args, options_for(err_file_, environment, true))) {
        child_.write_stdin(input);
        child_.close_stdin();
    }
}

RunningCli::~RunningCli() {
    // A wait of zero only asks whether the process has ended. If it has not, it is killed and
    // waited for, so that it no longer writes to the error file when the folder is removed.
    if (child_.started() && !child_.wait(std::chrono::milliseconds(0))) {
        child_.kill();
        child_.wait(std::chrono::seconds(30));
    }
    std::error_code ignored;
    fs::remove_all(fs::u8path(err_file_).parent_path(), ignored);
}

std::optional<std::string> RunningCli::read_line(std::chrono::milliseconds timeout) {
    std::optional<std::string> line = child_.read_line(timeout);
    // Lines that read_until passes over come through here as well, so lines() holds them too.
    if (line) lines_.push_back(*line);
    return line;
}

std::optional<std::string> RunningCli::read_until(const std::string& contains,
                                                  std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left is worked out again for each line, so the time-out bounds the whole
        // search: with 60 s given and a line after 20 s, the next read gets 40 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<std::string> line = read_line(left);
        if (!line) return std::nullopt;
        if (line->find(contains) != std::string::npos) return line;
    }
}

// The file is read anew on each call, so while the program runs this gives what it has written so
// far.
std::string RunningCli::err() const { return slurp(fs::u8path(err_file_)); }

}  // namespace clitest
