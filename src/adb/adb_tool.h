// Where the adb tool is and what its processes are called: the names the program starts adb by
// and ends it by.
#pragma once

#include <string>

namespace adb {

// File name of the adb executable: "adb.exe" on Windows, "adb" on Linux.
std::string image_name();

// The adb tool, relative to the working directory: "ADB\adb.exe" on Windows; "ADB/adb" on
// Linux, or plain "adb" (found on PATH) when that file is missing or cannot be run.
std::string tool_path();

}  // namespace adb
