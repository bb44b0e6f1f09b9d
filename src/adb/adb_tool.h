// Where the adb tool is and what its processes are called: the names the program starts adb by
// and ends it by.
#pragma once

#include <string>

namespace adb {

// File name of the adb executable: "adb.exe" on Windows, "adb" on Linux.
std::string image_name();

// The adb tool: "ADB\adb.exe" (Linux: "ADB/adb") in the working directory when it is there, as
// the program has always looked; else the one in the program's folder `program_dir` (a shortcut
// whose "Start in" is another folder starts the program elsewhere), as a full path; else
// "ADB\adb.exe" as it is on Windows, and on Linux plain "adb" (found on PATH). On Linux a file
// counts only when it can be run.
std::string tool_path(const std::string& program_dir);

}  // namespace adb
