/*
 * Chooses the platform's kill tool at compile time and returns its arguments unjoined.
 */
#include "session/kill_command.h"

namespace session {

std::vector<std::string> kill_by_name_command(const std::string& image_name) {
#ifdef _WIN32
    return {"taskkill", "/IM", image_name, "/F"};
#else
    return {"pkill", "-KILL", "-x", image_name};
#endif
}

}  // namespace session
