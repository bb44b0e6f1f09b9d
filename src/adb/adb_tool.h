// Where the adb tool is and what its processes are called: the names the program starts adb by
// and ends it by.
#pragma once

#include <string>
#include <vector>

namespace adb {

// File name of the adb executable: "adb.exe" on Windows, "adb" on Linux.
std::string image_name();

// The adb tool: "ADB\adb.exe" (Linux: "ADB/adb") in the working directory when it is there, as
// the program has always looked; else the one in the program's folder `program_dir` (a shortcut
// whose "Start in" is another folder starts the program elsewhere), as a full path; else
// "ADB\adb.exe" as it is on Windows, and on Linux plain "adb" (found on PATH). On Linux a file
// counts only when it can be run.
std::string tool_path(const std::string& program_dir);

// The files of Android's platform-tools that make the adb tool: {"adb.exe", "AdbWinApi.dll",
// "AdbWinUsbApi.dll"} on Windows, {"adb"} on Linux.
std::vector<std::string> tool_files();

// The diagnostic line for an adb tool that could not be run: which one, and what to put where.
// "<tool> could not be run: put adb.exe, AdbWinApi.dll and AdbWinUsbApi.dll from Android's
// platform-tools into <program_dir>\ADB" (Linux: "put adb ... into <program_dir>/ADB, or install
// it on PATH").
std::string missing_tool_line(const std::string& tool, const std::string& program_dir);

}  // namespace adb
