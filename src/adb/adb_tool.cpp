/*
 * Picks one of two sets of the same four functions at compile time, so a change to one platform's
 * set usually needs its twin changed too. Nothing is cached: tool_path checks the disk again on
 * each call.
 */
#include "adb/adb_tool.h"

#include "platform/host.h"

namespace adb {

#ifdef _WIN32

std::string image_name() { return "adb.exe"; }

std::vector<std::string> tool_files() { return {"adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll"}; }

std::string missing_tool_line(const std::string& tool, const std::string& program_dir) {
    return tool + " could not be run: put adb.exe, AdbWinApi.dll and AdbWinUsbApi.dll from " +
           "Android's platform-tools into " + program_dir + "\\ADB";
}

std::string tool_path(const std::string& program_dir) {
    const std::string local = "ADB\\adb.exe";
    // The result stays relative, so it names this file only while the working directory is
    // unchanged.
    if (platform::is_executable_file(local)) return local;
    const std::string beside = program_dir + "\\" + local;
    if (!program_dir.empty() && platform::is_executable_file(beside)) return beside;
    // Reached when neither check passed; a missing tool is not signalled by an empty result.
    return local;
}

#else

std::string image_name() { return "adb"; }

std::vector<std::string> tool_files() { return {"adb"}; }

std::string missing_tool_line(const std::string& tool, const std::string& program_dir) {
    return tool + " could not be run: put adb from Android's platform-tools into " + program_dir +
           "/ADB, or install it on PATH";
}

std::string tool_path(const std::string& program_dir) {
    const std::string local = "ADB/adb";
    if (platform::is_executable_file(local)) return local;
    const std::string beside = program_dir + "/" + local;
    // With an empty program_dir, beside would be "/ADB/adb", at the filesystem root.
    if (!program_dir.empty() && platform::is_executable_file(beside)) return beside;
    return "adb";
}

#endif

}  // namespace adb
