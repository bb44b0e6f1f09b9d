// Where the tests find the project's own test peers.
#pragma once

#include <string>

namespace testsupport {

inline std::string source_dir() { return MORVENTA_SOURCE_DIR; }
inline std::string tools_dir() { return std::string(MORVENTA_SOURCE_DIR) + "/tools"; }
inline std::string python() { return MORVENTA_PYTHON; }

}  // namespace testsupport
