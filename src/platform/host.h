// This program on its host: where its executable is (and whether a file can be run), its console,
// its end, its limit on open descriptors, writing and replacing a file, its arguments. One file
// per system: host_posix.cpp and host_win.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Full path of the running executable, its folder and its file name ("MORVENTA.exe" on Windows,
// "MORVENTA" on Linux).
std::string executable_path();
std::string executable_dir();
std::string executable_file_name();

// True when `path` (UTF-8) is a regular file that this process may run (Linux: it has the
// permission to execute it; Windows: any regular file).
bool is_executable_file(const std::string& path);

// The user's own folder for the state files of programs, such as their logs (UTF-8, not
// created): Windows: the Local AppData known folder (%LOCALAPPDATA%); Linux: $XDG_STATE_HOME when
// it is an absolute path, else ~/.local/state. Empty when the system does not say.
std::string user_state_folder();
// The program's own state file `name` there: Windows: %LOCALAPPDATA%\MORVENTA\<name>; Linux:
// <state folder>/morventa/<name>. Empty when the system names no state folder.
std::string program_state_file(const std::string& name);

// Windows: when started from a console, attach to it so that diagnostic lines reach it.
// Linux: nothing to do.
void attach_parent_console();

// A console program's text: Windows: the console shows the UTF-8 the program writes (its
// output code page set to UTF-8); Linux: nothing to do.
void use_utf8_console();

// Every byte of standard input until its end, as they are (Windows: binary, no CRLF turned
// into LF); nothing when it cannot be read.
std::optional<std::string> read_standard_input();

// Flushes standard output and ends the process at once with `code`, without running static
// destructors or waiting for any thread.
[[noreturn]] void exit_now(int code);

// Raises this process's limit on open descriptors as far as the system allows (Linux: the soft
// limit up to the hard one; each relayed connection holds two sockets, and the usual soft limit
// of 1024 is below what a few hundred phones need). Windows has no such limit on sockets.
void raise_open_file_limit();

// Renames the file `from` to `to` (UTF-8 paths), replacing `to` if it exists; neither may be
// open. Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING (a plain rename fails there when
// `to` exists). Linux: rename(2), which replaces `to` in one step. False when it failed.
bool replace_file(const std::string& from, const std::string& to);

// Writes `bytes` as the whole of the file `path` (UTF-8; made when missing, emptied first when
// not) and waits until the system has them on the disk (fsync; FlushFileBuffers), so that a file
// then put in place with replace_file is whole after a power cut too. False when any of it
// failed (the file may then hold part of the bytes).
bool write_file_to_disk(const std::string& path, const std::string& bytes);

// The program's arguments as UTF-8 (Windows: from the wide command line, as main()'s argv is
// in the ANSI code page; Linux: argv as it is).
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace platform
