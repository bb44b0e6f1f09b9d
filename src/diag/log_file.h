// The log file: every diagnostic line kept on disk, for a user who has no console to read (the
// Windows program is a GUI program) and for support. One line per diagnostic line, UTF-8, with a
// UTC time stamp, flushed at once. When the next line would take the file past its limit, the
// file becomes the one older file (its former content is dropped) and a new file begins, so the
// two together never hold much more than twice the limit.
//
// Rental tokens never reach the file in the clear: each text registered with hide() is written
// in its shown form wherever it occurs in a line.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace diag {

// Built-in limit of one log file, in bytes.
inline constexpr std::uintmax_t kLogFileLimit = 1u << 20;

// "…/MORVENTA.log" -> "…/MORVENTA.old.log": the older file keeps the extension, so it opens
// with the same application. A name without an extension gets ".old" appended.
std::string older_log_path(const std::string& path);

// `text` as one line of valid UTF-8: line breaks and other control characters become spaces,
// an invalid byte becomes U+FFFD, and a text longer than `limit` bytes is cut (at a character's
// start) to at most `limit` bytes.
std::string one_line(std::string_view text, std::size_t limit);

// Texts never shown in the clear, each with the form shown in its place, longest first.
using Secrets = std::vector<std::pair<std::string, std::string>>;

// Adds `secret` (non-empty, not known yet) with its shown form, keeping the longest first.
void add_secret(Secrets& secrets, const std::string& secret, const std::string& shown);

// `text` with every secret written as its shown form; the longest secret found at a place wins,
// so a token that holds another token is hidden whole.
std::string masked(std::string_view text, const Secrets& secrets);

class LogFile {
public:
    // Opens `path` (UTF-8) for appending, creating the file and its folder when missing. A file
    // that cannot be opened leaves the log closed: write() then does nothing.
    explicit LogFile(std::string path, std::uintmax_t limit = kLogFileLimit);
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool is_open() const { return out_.is_open(); }
    const std::string& path() const { return path_; }

    // From now on `secret` (non-empty) is written as `shown`. The longest secret found at a
    // place wins, so a token that holds another token is hidden whole.
    void hide(const std::string& secret, const std::string& shown);

    // Appends "<time stamp> <text>" as one line and flushes it. Not thread-safe: the diagnostic
    // output calls it under its lock.
    void write(std::string_view text);

private:
    void open(std::ios::openmode mode);
    void rotate();

    std::string path_;
    std::string older_path_;
    std::uintmax_t limit_;
    std::ofstream out_;
    std::uintmax_t size_ = 0;
    Secrets secrets_;
};

}  // namespace diag
