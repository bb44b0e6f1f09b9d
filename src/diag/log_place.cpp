/*
 * Tries the log beside the program first and the user's own file second, and returns the path that
 * opened, so that a caller can tell the two apart.
 */
#include "diag/log_place.h"

#include <algorithm>
#include <utility>

#include "diag/diag.h"
#include "platform/host.h"

namespace diag {

std::string log_file_path(const std::string& program_dir) {
    return program_dir + "/bin/MORVENTA.log";
}

std::string user_log_file_path() { return platform::program_state_file("MORVENTA.log"); }

std::string native_separators(std::string path) {
#ifdef _WIN32
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

std::string open_program_log(const std::string& beside, const std::string& own) {
    if (open_log(beside)) return beside;
    // An empty `own` means that the system named no state folder, so it is not tried.
    if (own.empty() || !open_log(own)) return {};
    // By now open_log(own) has succeeded, so this can be the first line there.
    line("Log file: " + native_separators(own) + " (" + native_separators(beside) +
         " cannot be written)");
    return own;
}

ProgramLog open_program_log(const std::string& program_dir) {
    ProgramLog log;
    log.beside = log_file_path(program_dir);
    log.opened = open_program_log(log.beside, user_log_file_path());
    return log;
}

}  // namespace diag
