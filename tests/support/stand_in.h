// Stand-ins for outside programs (adb, the kill tool) that both Windows and Linux can start: one
// small program of the tests (programs/stand_in.cpp), copied under the name it stands in for,
// with a script beside it (<folder>/<name>.stand-in.json) that says what it does:
//
//   {"record": "<file>",          // appends "<name> <arguments joined by spaces>" as one line
//    "replies": {"devices": ".."}, // printed when the arguments, joined by spaces, are the key
//    "lists_connected": true,      // "devices" prints, as adb lists them, the addresses that
//                                  // "connect" lines of the record attached and no "disconnect"
//                                  // line let go of
//    "pause_ms": 50,               // then waits this long
//    "then_record": "done",        // then appends "done <arguments>" too
//    "exit_code": 0,
//    "forward": {"peers": "127.0.0.1:<port>", "argv": [..], "env": {..}}}
//       // or: has the peers' server run argv + its own arguments on the Linux side, and gives
//       // back that run's output and exit code (peer_process.h)
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace testsupport {

// Copies the stand-in to <dir>/<name> ("<name>.exe" on Windows) with `script` beside it, and
// returns the copy's path.
std::string install_stand_in(const std::string& dir, const std::string& name,
                             const nlohmann::json& script);

// The stand-in program itself, as built.
std::string stand_in_program();

}  // namespace testsupport
