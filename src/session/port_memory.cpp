/*
 * Keeps a table of endpoint ports in memory and mirrors it in a JSON file that several programs
 * may write. The first call that needs the table loads the file. A new port goes into the table at
 * once and into a pending set, which is then merged into a fresh read of the file under a lock
 * across programs. What was written, with anything still pending laid over it, becomes the table
 * again. Failures end in a log line and a usable table, not in an error to the caller.
 */
#include "session/port_memory.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "diag/diag.h"
#include "platform/file_lock.h"
#include "platform/host.h"

namespace session {

namespace {

namespace fs = std::filesystem;

// Wall-clock time, because the stamps are compared with those of other programs and earlier runs,
// which a steady clock would not allow.
std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string default_port_memory_path() { return platform::program_state_file("ports.json"); }

PortMemory::PortMemory(std::string path, Clock now, std::chrono::milliseconds lock_wait)
    : path_(path.empty() ? default_port_memory_path() : std::move(path)),
      now_(now ? std::move(now) : Clock(system_now)),
      lock_wait_(lock_wait) {}

int PortMemory::recall(const std::string& endpoint) {
    std::lock_guard<std::mutex> guard(lock_);
    read_once();
    const auto found = table_.find(endpoint);
    return found == table_.end() ? 0 : found->second.port;
}

PortTable PortMemory::entries() {
    std::lock_guard<std::mutex> guard(lock_);
    read_once();
    return table_;
}

void PortMemory::remember(const std::vector<std::pair<std::string, int>>& ports) {
    if (ports.empty()) return;
    {
        // This block must release `lock_` before `write_lock_` is taken: a writer takes `lock_`
        // while holding `write_lock_`, so the opposite order could deadlock.
        std::lock_guard<std::mutex> guard(lock_);
        read_once();
        const std::int64_t now = now_();
        PortTable changes;
        for (const auto& [endpoint, port] : ports)
            if (!endpoint.empty() && port >= 1 && port <= 65535)
                changes[endpoint] = RememberedPort{port, now};
        if (changes.empty()) return;
        // A port has one owner: if A holds 5000 with stamp 100 and B is remembered on 5000 at 200,
        // only B stays and recall(A) gives 0.
        table_ = merged_port_tables(std::move(table_), changes);
        if (path_.empty()) return;
        for (const auto& change : changes) pending_[change.first] = change.second;
    }
    // One write at a time; the file work runs without `lock_`, so that a recall meanwhile
    // (a relay being opened) does not wait for another program's hold on the file.
    std::lock_guard<std::mutex> writing(write_lock_);
    PortTable changes;
    {
        std::lock_guard<std::mutex> guard(lock_);
        changes = pending_;
    }
    if (changes.empty()) return;  // an earlier write took them
    std::optional<PortTable> written = write(changes);
    std::lock_guard<std::mutex> guard(lock_);
    if (!written) return;  // kept for the next write
    // Only entries unchanged since the copy are dropped. If a phone was copied with stamp 100 and
    // remembered again at 200 during the write, the entry with 200 stays pending.
    for (const auto& change : changes) {
        const auto found = pending_.find(change.first);
        if (found != pending_.end() && found->second == change.second) pending_.erase(found);
    }
    table_ = merged_port_tables(std::move(*written), pending_);
}

void PortMemory::read_once() {
    if (read_) return;
    // Set before reading, so a failed load is not tried again by each recall; a later write still
    // reads the file afresh.
    read_ = true;
    if (!path_.empty()) table_ = merged_port_tables(read_file(false), table_);
}

PortTable PortMemory::read_file(bool locked) {
    const fs::path file = fs::u8path(path_);
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    // Tested before `error`, which may also be set for a missing file; a first run is no trouble
    // to report.
    if (status.type() == fs::file_type::not_found) return {};
    std::string why;
    if (error) {
        why = "cannot be looked at (" + error.message() + ")";
    } else if (!fs::is_regular_file(status)) {
        why = "is not a file";
    } else {
        std::ifstream in(file, std::ios::binary);
        std::string text;
        if (in) {
            // One byte past the bound is enough to tell a file that is too long.
            text.resize(kPortFileMaxBytes + 1);
            in.read(&text[0], std::streamsize(text.size()));
            text.resize(std::size_t(in.gcount()));
        }
        // A file shorter than the buffer ends with both the fail and eof bits set, which is
        // normal; failure without eof means that opening or reading went wrong.
        if (!in && !in.eof()) {
            why = "cannot be read";
        } else if (text.size() > kPortFileMaxBytes) {
            why = "is too long";
        } else if (std::optional<PortTable> table = read_port_table(text)) {
            return std::move(*table);
        } else {
            why = "is not a ports file";
        }
    }
    if (!locked) {
        // Set aside only under the lock: another program may be putting a good file in its place.
        std::error_code ignored;
        fs::create_directories(file.parent_path(), ignored);
        platform::FileLock across;
        if (!across.lock(path_ + ".lock", lock_wait_)) {
            tell_trouble("it " + why + ", and its lock cannot be had to set it aside");
            return {};
        }
        // The second read decides: if another program has put a good file there meanwhile, its
        // table is returned and nothing is set aside. Passing true ends the recursion after one
        // step.
        return read_file(true);
    }
    set_aside(why);
    return {};
}

void PortMemory::set_aside(const std::string& why) {
    const std::string bad = path_ + ".bad";
    if (platform::replace_file(path_, bad))
        diag::line("Remembered ports: " + path_ + " " + why + "; set aside as " + bad +
                   ", starting afresh");
    else
        diag::line("Remembered ports: " + path_ + " " + why +
                   " and cannot be set aside; starting afresh");
}

// Returns nothing on failure, which leaves the caller's changes pending for the next write.
std::optional<PortTable> PortMemory::write(const PortTable& changes) {
    const fs::path file = fs::u8path(path_);
    std::error_code error;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), error);
    if (error) {
        tell_trouble("its folder cannot be made (" + error.message() + ")");
        return std::nullopt;
    }
    platform::FileLock across;
    if (!across.lock(path_ + ".lock", lock_wait_)) {
        tell_trouble("its lock cannot be had");
        return std::nullopt;
    }
    // What the file holds now, another program's latest changes included, with these merged in.
    PortTable merged = merged_port_tables(read_file(true), changes);
    // One fixed name is enough, since writers take turns under the lock.
    const std::string temporary = path_ + ".tmp";
    if (!platform::write_file_to_disk(temporary, port_table_text(merged)) ||
        !platform::replace_file(temporary, path_)) {
        std::error_code ignored;
        fs::remove(fs::u8path(temporary), ignored);
        tell_trouble("it cannot be written");
        return std::nullopt;
    }
    trouble_told_ = false;
    return merged;
}

void PortMemory::tell_trouble(const std::string& what) {
    // The exchange lets just one of several threads log; a load and a write can get here at once.
    if (trouble_told_.exchange(true)) return;
    diag::line("Remembered ports: " + path_ + ": " + what +
               "; ports are remembered for this run only");
}

}  // namespace session
