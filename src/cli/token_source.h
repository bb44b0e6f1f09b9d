// Where the console program's tokens come from: the token file beside the program (as the
// window reads it), another file (--tokens FILE), or standard input (--tokens -), every one read
// by the token file's reader (byte-order marks, UTF-16, ANSI, white space, blank lines).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cli {

struct TokenSource {
    // How messages name it: the file's path, or "standard input".
    std::string name;
    // The tokens: a file is read afresh at every call (a refresh sees an edit); standard input
    // is read once, when the source is made, and its tokens are given at every call. Nothing
    // when it cannot be read.
    std::function<std::optional<std::vector<std::string>>()> read;
    // What tells two sources apart for "one up per token file", as a path: the file's own, or
    // for standard input "/standard-input/<a digest of its tokens>".
    std::string identity;
};

// `option` is the --tokens value (empty: <program_dir>/bin/token.txt).
TokenSource token_source(const std::string& option, const std::string& program_dir);

}  // namespace cli
