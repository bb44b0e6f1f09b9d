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

// What the file shows: the phones held now and the last load's summary.
struct Status {
    std::vector<StatusPhone> phones;
    std::optional<session::LoadSummary> last_load;
};

// Keeps the file up to date from a thread of its own: changed() (called from the session's
// events, so it returns at once) wakes it, and it writes what `current` gives then. Changes that
// come while it writes are taken together by its next write.
class StatusFile {
public:
    using Current = std::function<Status()>;
    StatusFile(std::string path, Current current);
    ~StatusFile();
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

    void changed();
    // Ends the thread: no more calls of `current`.
    void stop_updates();
    // Ends the thread and writes the file a last time: state "stopped", no phones.
    void write_stopped(const std::optional<session::LoadSummary>& last_load);

private:
    void run();
    void write(bool running, const Status& status);

    const std::string path_;
    const Current current_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool dirty_ = true;
    bool ending_ = false;
    bool failure_told_ = false;  // the thread's, then write_stopped()'s
    std::thread thread_;
};

}  // namespace cli
