#include "adb/adb_tool.h"

#include "platform/host.h"

namespace adb {

#ifdef _WIN32

std::string image_name() { return "adb.exe"; }

std::string tool_path() { return "ADB\\adb.exe"; }

#else

std::string image_name() { return "adb"; }

std::string tool_path() {
    const char* local = "ADB/adb";
    return platform::is_executable_file(local) ? local : "adb";
}

#endif

}  // namespace adb
