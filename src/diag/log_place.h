// Where the program's log goes, the same for every program built here (the window and the
// console program): bin/MORVENTA.log beside the token file whenever bin/ can hold it; else the
// user's own folder, whose first line says why.
#pragma once

#include <string>

namespace diag {

// The log file beside the token file: <program folder>/bin/MORVENTA.log.
std::string log_file_path(const std::string& program_dir);

// The log file in the user's own folder, for when bin/ cannot hold one:
// %LOCALAPPDATA%\MORVENTA\MORVENTA.log on Windows, $XDG_STATE_HOME/morventa/MORVENTA.log (or
// ~/.local/state/morventa/MORVENTA.log) on Linux; empty when the system names no such folder.
std::string user_log_file_path();

// Opens the program's log (open_log): `beside` (log_file_path) when it can be written, as
// always; else `own` (user_log_file_path), whose first line then says why. Returns the file
// opened, empty when neither could be.
std::string open_program_log(const std::string& beside, const std::string& own);

// The log a program opened as it started.
struct ProgramLog {
    std::string beside;  // where it belongs: log_file_path(program_dir)
    std::string opened;  // where it went: `beside`, the user's own file, or empty (none)
    // Whether it went elsewhere than beside the token file (the program says where).
    bool moved() const { return !opened.empty() && opened != beside; }
};

// Opens the log of the program in `program_dir` by the rules above.
ProgramLog open_program_log(const std::string& program_dir);

// `path` with the system's separators ('\' on Windows), as a user reads a path there.
std::string native_separators(std::string path);

}  // namespace diag
