// `up --status-file PATH`: the current phones as one JSON document, replaced whole after every
// change, so that a script never reads half a file.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/event_lines.h"

namespace cli {

// Writes `bytes` to a temporary file beside `path` and renames it over `path`. False when either
// step failed (the temporary file is removed then).
bool replace_whole_file(const std::string& path, const std::string& bytes);

// Keeps the file up to date from a thread of its own: changed() (called from the session's
// events, so it returns at once) wakes it, and it writes what `current` gives then. Changes that
// come while it writes are taken together by its next write.
class StatusFile {
public:
    using Current = std::function<std::vector<StatusPhone>()>;
    StatusFile(std::string path, Current current);
    ~StatusFile();
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

    void changed();
    void load_ended(const session::LoadSummary& summary);
    // Ends the thread: no more calls of `current`.
    void stop_updates();
    // Ends the thread and writes the file a last time: state "stopped", no phones.
    void write_stopped();

private:
    void run();
    void write(bool running, const std::vector<StatusPhone>& phones);

    const std::string path_;
    const Current current_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool dirty_ = true;
    bool ending_ = false;
    std::optional<session::LoadSummary> last_load_;
    bool failure_told_ = false;  // the thread's, then write_stopped()'s
    std::thread thread_;
};

}  // namespace cli
