// Diagnostic lines on the console (standard output, or standard error for the console program),
// and in the log file once one is open. Each line is
// written whole and flushed at once, under one lock, so lines from several threads never
// interleave and a reader behind a pipe sees each line as it happens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "diag/log_file.h"

namespace diag {

void line(std::string_view text);

// Where the lines go on the console: standard output as they are (the window's program, as
// always), or standard error with every hidden secret in its shown form, as in the log (the
// console program, whose standard output carries its results only).
enum class Console { StandardOutput, MaskedStandardError };
void set_console(Console console);

// Tests: every line is also handed to `sink` (called under the same lock, so keep it short).
// An empty function removes the sink.
void set_sink(std::function<void(std::string_view)> sink);

// From now on every line also goes to the log file `path` (see LogFile), in place of any log
// opened before. False when the file cannot be opened: lines then go to standard output only.
bool open_log(const std::string& path, std::uintmax_t limit = kLogFileLimit);
void close_log();

// `secret` is written as `shown` in the log file, the one open now and any opened later, and on
// the console when it is Console::MaskedStandardError. Standard output is left as it is.
void hide_in_log(const std::string& secret, const std::string& shown);

}  // namespace diag
