/*
 * Keeps a text log bounded in size, one time-stamped line per entry. An entry has its registered
 * secrets replaced first, then is cleaned to one line of valid UTF-8 and cut to the room left
 * beside the stamp. When that line would push the file past the limit, the current file is moved
 * to its older name and a new one begun. The running size, taken up from an existing file at
 * construction, drives that choice, and an unopened stream turns writing into a no-op.
 */
#include "platform/log_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/process.h"

namespace diag {
namespace {

namespace fs = std::filesystem;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Days since 1970-01-01 -> proleptic Gregorian year, month, day (H. Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves the origin to 0000-03-01, so that a leap day falls at the end of the computed year.
    // Day 0 becomes 719468: era 4, year of era 369, day of year 306, which gives month 1, day 1,
    // and the year goes from 1969 to 1970 below.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8_length(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t n;
    std::uint32_t cp;
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (text.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms and values past U+10FFFF: E0 80 80 decodes to 0, which needs no three
    // bytes. Two-byte forms need no such test, since a lead of C2 already gives at least 0x80.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

}  // namespace

// The dot counts only inside the last path component and not as its first character:
// "logs/app.log" gives "logs/app.old.log", but "logs/.app" gives "logs/.app.old".
std::string older_log_path(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t dot = path.rfind('.');
    const bool has_extension =
        dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    if (!has_extension) return path + ".old";
    return path.substr(0, dot) + ".old" + path.substr(dot);
}

std::string utc_time_stamp(std::int64_t ms_since_epoch) {
    std::int64_t days = ms_since_epoch / 86400000;
    std::int64_t ms_of_day = ms_since_epoch % 86400000;
    // Division truncates towards zero, so times before 1970 borrow a day: -1 ms becomes day -1
    // with 86399999 ms, or 1969-12-31T23:59:59.999Z.
    if (ms_of_day < 0) {
        ms_of_day += 86400000;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(year), month, day, int(ms_of_day / 3600000),
                  int(ms_of_day / 60000 % 60), int(ms_of_day / 1000 % 60), int(ms_of_day % 1000));
    return text;
}

std::string one_line(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit));
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = utf8_length(text.substr(i));
        std::string_view piece;
        if (n == 0) {
            piece = kReplacement;
            i += 1;
        } else {
            piece = text.substr(i, n);
            i += n;
            const auto b0 = static_cast<unsigned char>(piece[0]);
            if (n == 1 && (b0 < 0x20 || b0 == 0x7F)) piece = " ";
        }
        // `limit` counts output bytes; stopping before the piece that does not fit keeps a
        // character from being cut in half. A bad byte costs three, the size of its replacement.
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
    // Measured after opening, which creates a missing file.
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
    open(std::ios::trunc);
    size_ = 0;
}

void LogFile::hide(const std::string& secret, const std::string& shown) {
    if (secret.empty()) return;
    for (const auto& known : secrets_)
        if (known.first == secret) return;
    // Keeps the list sorted from longest to shortest, so masked() tries "abcdef" before "abc" and
    // leaves no tail of the longer secret.
    auto place = std::find_if(secrets_.begin(), secrets_.end(), [&](const auto& known) {
        return known.first.size() < secret.size();
    });
    secrets_.insert(place, {secret, shown});
}

// One pass from left to right; replacement text goes straight to the output and is not searched
// again.
std::string LogFile::masked(std::string_view text) const {
    if (secrets_.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::pair<std::string, std::string>* found = nullptr;
        for (const auto& secret : secrets_) {
            if (text.compare(i, secret.first.size(), secret.first) == 0) {
                found = &secret;
                break;
            }
        }
        if (found) {
            out += found->second;
            i += found->first.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

void LogFile::write(std::string_view text) {
    if (!out_.is_open()) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string stamp = utc_time_stamp(now);
    const std::size_t room = limit_ > stamp.size() + 2 ? std::size_t(limit_ - stamp.size() - 2) : 0;
    // Masking comes before cleaning and cutting, either of which could alter a secret so that it
    // no longer matches.
    std::string line = stamp + " " + one_line(masked(text), room) + "\n";
    // An empty file is never rotated, as that would replace the older log with nothing.
    if (size_ > 0 && size_ + line.size() > limit_) {
        rotate();
        if (!out_.is_open()) return;
    }
    out_ << line;
    out_.flush();
    // The stream position includes carriage returns added in text mode, which line.size() does
    // not.
    const std::streamoff end = out_.tellp();
    size_ = end >= 0 ? std::uintmax_t(end) : size_ + line.size();
}

}  // namespace diag
