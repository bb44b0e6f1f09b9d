// Diagnostic lines on standard output. Each line is written whole and flushed at once, under one
// lock, so lines from several threads never interleave and a reader behind a pipe sees each
// line as it happens.
#pragma once

#include <functional>
#include <string_view>

namespace diag {

void line(std::string_view text);

// Tests: every line is also handed to `sink` (called under the same lock, so keep it short).
// An empty function removes the sink.
void set_sink(std::function<void(std::string_view)> sink);

}  // namespace diag
