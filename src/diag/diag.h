// Diagnostic lines on standard output, and in the log file once one is open. Each line is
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

// Tests: every line is also handed to `sink` (called under the same lock, so keep it short).
// An empty function removes the sink.
void set_sink(std::function<void(std::string_view)> sink);

// From now on every line also goes to the log file `path` (see LogFile), in place of any log
// opened before. False when the file cannot be opened: lines then go to standard output only.
bool open_log(const std::string& path, std::uintmax_t limit = kLogFileLimit);
void close_log();

// `secret` is written as `shown` in the log file, the one open now and any opened later.
// Standard output is left as it is.
void hide_in_log(const std::string& secret, const std::string& shown);

}  // namespace diag
