/*
 * Keeps a log within a size: each line is stamped, masked, made a single line and appended, and
 * one that would pass the limit first moves the file to its older name. size_ follows the file's
 * length so that this needs no question to the file system. Secrets are held longest first, an
 * order masked() relies on. The methods take no lock, so calls on one LogFile must not overlap.
 */
#include "diag/log_file.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "diag/utc_time.h"
#include "platform/host.h"
#include "text/utf8.h"

namespace diag {
namespace {

namespace fs = std::filesystem;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string older_log_path(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t dot = path.rfind('.');
    // The dot must lie inside the file's name and not begin it: "a/b.log" becomes "a/b.old.log",
    // but "a.d/log" becomes "a.d/log.old" and ".log" becomes ".log.old".
    const bool has_extension =
        dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    if (!has_extension) return path + ".old";
    return path.substr(0, dot) + ".old" + path.substr(dot);
}

std::string one_line(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit));
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = text::utf8_sequence_length(text.substr(i));
        std::string_view piece;
        if (n == 0) {
            piece = kReplacement;
            // Only one byte is skipped, so reading resumes at the next one, which may begin a
            // valid character.
            i += 1;
        } else {
            piece = text.substr(i, n);
            i += n;
            const auto b0 = static_cast<unsigned char>(piece[0]);
            if (n == 1 && (b0 < 0x20 || b0 == 0x7F)) piece = " ";
        }
        // The limit counts bytes but cuts between characters: with limit 4, a three-byte character
        // after two letters is left out whole.
        if (out.size() + piece.size() > limit) break;
        out.append(piece);
    }
    return out;
}

LogFile::LogFile(std::string path, std::uintmax_t limit)
    : path_(std::move(path)), older_path_(older_log_path(path_)), limit_(limit) {
    std::error_code error;
    const fs::path file = fs::u8path(path_);
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), error);
    open(std::ios::app);
    // What earlier runs left counts toward the limit.
    const std::uintmax_t existing = fs::file_size(file, error);
    size_ = error ? 0 : existing;
}

void LogFile::open(std::ios::openmode mode) {
    // Text mode: a line ends as the system's own text files do (CRLF on Windows).
    out_.open(fs::u8path(path_), std::ios::out | mode);
}

void LogFile::rotate() {
    out_.close();
    // When the older file cannot be replaced (another instance holds it open on Windows), the
    // current one starts afresh anyway: the bound matters more than the old lines.
    platform::replace_file(path_, older_path_);
    // Truncating empties the file even when the rename failed and the old lines are still in it.
    open(std::ios::trunc);
    size_ = 0;
}

void add_secret(Secrets& secrets, const std::string& secret, const std::string& shown) {
    if (secret.empty()) return;
    for (const auto& known : secrets)
        if (known.first == secret) return;
    // Inserts before the first shorter secret; those of equal length stay in order of arrival.
    auto place = std::find_if(secrets.begin(), secrets.end(), [&](const auto& known) {
        return known.first.size() < secret.size();
    });
    secrets.insert(place, {secret, shown});
}

std::string masked(std::string_view text, const Secrets& secrets) {
    if (secrets.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::pair<std::string, std::string>* found = nullptr;
        for (const auto& secret : secrets) {
            // The first match is the longest: with "abc" and "abcd" both hidden, trying "abc"
            // first would leave the "d" of "abcd" in the text.
            if (text.compare(i, secret.first.size(), secret.first) == 0) {
                found = &secret;
                break;
            }
        }
        if (found) {
            out += found->second;
            // Moves past the secret in the input, so the shown form is not searched again.
            i += found->first.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

void LogFile::hide(const std::string& secret, const std::string& shown) {
    add_secret(secrets_, secret, shown);
}

void LogFile::write(std::string_view text) {
    if (!out_.is_open()) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string stamp = utc_time_stamp(now);
    // The 2 is for the space and the line end: a limit of 100 and a stamp of 20 leave 78 bytes. A
    // limit too small for the stamp leaves 0 instead of wrapping.
    const std::size_t room = limit_ > stamp.size() + 2 ? std::size_t(limit_ - stamp.size() - 2) : 0;
    // Masked before it is cut, since a secret cut short by the limit would no longer match.
    std::string line = stamp + " " + one_line(masked(text, secrets_), room) + "\n";
    // An empty file is not rotated, so a single long line cannot push out the older log for
    // nothing.
    if (size_ > 0 && size_ + line.size() > limit_) {
        rotate();
        if (!out_.is_open()) return;
    }
    out_ << line;
    out_.flush();
    // Asked of the stream because text mode on Windows writes two bytes for the line end, which
    // line.size() does not count.
    const std::streamoff end = out_.tellp();
    size_ = end >= 0 ? std::uintmax_t(end) : size_ + line.size();
}

}  // namespace diag
