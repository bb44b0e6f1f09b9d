// The remembered ports kept on disk, so that a phone relayed again (a refresh, the next start)
// gets the local port, and so the adb serial, it had before. One JSON file (port_table.h) in the
// user's state folder, shared by every MORVENTA of the user: each write takes a lock on the file
// across programs, reads the file afresh and merges its own changes into it, so that two programs
// (two folders, each with its own token file) lose none of the other's entries, and writes a
// temporary file that then replaces the file, so that the file is always whole. A file that
// cannot be read or is not a ports file is set aside (".bad"), said once in the log, and
// started afresh. Nothing here ever fails a caller: at worst a port is not remembered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/port_table.h"

namespace session {

// How long a write waits for another program's hold on the file.
constexpr std::chrono::milliseconds kPortFileLockWait{2000};

// The file's place: Linux "$XDG_STATE_HOME/morventa/ports.json" (by default
// "~/.local/state/morventa/ports.json"), Windows "%LOCALAPPDATA%\MORVENTA\ports.json"; empty
// when the system names no state folder.
std::string default_port_memory_path();

class PortMemory {
public:
    // When it is now, in ms since 1970 (UTC); the system clock by default.
    using Clock = std::function<std::int64_t()>;

    // The memory kept in `path` (UTF-8; empty: default_port_memory_path()). Nothing is read
    // until it is first asked. With no path at all it remembers for this program's run only.
    explicit PortMemory(std::string path = {}, Clock now = {},
                        std::chrono::milliseconds lock_wait = kPortFileLockWait);
    PortMemory(const PortMemory&) = delete;
    PortMemory& operator=(const PortMemory&) = delete;

    const std::string& path() const { return path_; }

    // The port last remembered for `endpoint`; 0 when none. The first call reads the file.
    int recall(const std::string& endpoint);

    // Remembers each endpoint's port, used now, and writes the file. Safe from any thread.
    void remember(const std::vector<std::pair<std::string, int>>& ports);
    void remember(const std::string& endpoint, int port) { remember({{endpoint, port}}); }

    // What the memory holds now, as this program knows it.
    PortTable entries();

private:
    // With `lock_` held.
    void read_once();
    // Reads the file: what it holds (empty when it is missing); a file that is there but not a
    // ports file is set aside (with the lock across programs taken for that when `locked` is
    // false) and reads as empty.
    PortTable read_file(bool locked);
    void set_aside(const std::string& why);
    // Merges `changes` into the file under the lock across programs: what the file holds now.
    std::optional<PortTable> write(const PortTable& changes);
    void tell_trouble(const std::string& what);

    const std::string path_;
    const Clock now_;
    const std::chrono::milliseconds lock_wait_;
    std::mutex write_lock_;  // one write at a time, taken before `lock_`
    std::mutex lock_;        // what follows
    bool read_ = false;
    PortTable table_;    // as last read or written, with this program's changes
    PortTable pending_;  // this program's changes not yet in the file
    std::atomic<bool> trouble_told_{false};  // a failure said in the log (again after a write)
};

}  // namespace session
