#include "cli/program_log.h"

#include "diag/diag.h"
#include "platform/host.h"

namespace cli {
namespace {

std::string native(std::string path) {
#ifdef _WIN32
    for (char& c : path)
        if (c == '/') c = '\\';
#endif
    return path;
}

}  // namespace

// The window's rules (src/app/main_window.cpp: log_file_path, user_log_file_path,
// open_program_log), kept here until both programs take the place from one spot below them.
std::string open_program_log(const std::string& program_dir) {
    const std::string beside = program_dir + "/bin/MORVENTA.log";
    if (diag::open_log(beside)) return beside;
    const std::string state = platform::user_state_folder();
    if (state.empty()) return {};
#ifdef _WIN32
    const std::string own = state + "\\MORVENTA\\MORVENTA.log";
#else
    const std::string own = state + "/morventa/MORVENTA.log";
#endif
    if (!diag::open_log(own)) return {};
    diag::line("Log file: " + native(own) + " (" + native(beside) + " cannot be written)");
    return own;
}

}  // namespace cli
