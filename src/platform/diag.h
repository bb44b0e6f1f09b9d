// Diagnostic lines on standard output. Each line is written whole and flushed at once, under one
// lock, so lines from several threads never interleave and a reader behind a pipe sees each
// line as it happens.
#pragma once

#include <string_view>

namespace diag {

void line(std::string_view text);

}  // namespace diag
