// The close command's kill steps: the command line that forcibly ends every process with a given
// image name (adb's, this program's).
#pragma once

#include <string>
#include <vector>

namespace session {

// {"taskkill", "/IM", name, "/F"} on Windows, {"pkill", "-KILL", "-x", name} on Linux.
std::vector<std::string> kill_by_name_command(const std::string& image_name);

}  // namespace session
