// The console program's command line, read by CLI11: the command (list or up), its options, and
// what --help, --version and a usage error print.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace cli {

// Exit statuses every command shares.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;  // a usage error, or tokens that cannot be read

struct Options {
    enum class Command { List, Up };
    Command command = Command::List;
    // --tokens: a token file, "-" for standard input; empty: bin/token.txt beside the program.
    std::string tokens;
    bool json = false;
    // up --status-file PATH.
    std::string status_file;
    // up --port ENDPOINT=PORT, as given (checked by port_requests.h).
    std::vector<std::string> ports;
};

struct CommandLine {
    // What to run; nothing when the program ends at once with `exit_status` (after --help and
    // --version: 0; after a usage error, its one line and the usage on stderr: 2).
    std::optional<Options> options;
    int exit_status = kExitOk;
};

// Reads `args` (without the program's name). Help and the version go to `out`; a usage error
// (an unknown command or flag, a missing value) to `err`: one line naming what is wrong, then the
// usage.
CommandLine read_command_line(const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err);

}  // namespace cli
