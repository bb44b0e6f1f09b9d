#include "adb/adb_tool.h"

#include "platform/host.h"

namespace adb {

#ifdef _WIN32

std::string image_name() { return "adb.exe"; }

std::string tool_path(const std::string& program_dir) {
    const std::string local = "ADB\\adb.exe";
    if (platform::is_executable_file(local)) return local;
    const std::string beside = program_dir + "\\" + local;
    if (!program_dir.empty() && platform::is_executable_file(beside)) return beside;
    return local;
}

#else

std::string image_name() { return "adb"; }

std::string tool_path(const std::string& program_dir) {
    const std::string local = "ADB/adb";
    if (platform::is_executable_file(local)) return local;
    const std::string beside = program_dir + "/" + local;
    if (!program_dir.empty() && platform::is_executable_file(beside)) return beside;
    return "adb";
}

#endif

}  // namespace adb
