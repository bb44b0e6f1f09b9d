// The console program's log: the same file as the window's, chosen by the same rules.
#pragma once

#include <string>

namespace cli {

// Opens bin/MORVENTA.log beside the program, or where bin/ cannot hold it the file in the user's
// own folder (whose first line says why); returns the file opened, empty when neither could be.
std::string open_program_log(const std::string& program_dir);

}  // namespace cli
