/*
 * Writes the status document through a temporary file and a rename, from one thread that sleeps
 * until a flag is raised. changed() and stop_updates() set their flags under lock_, while the slow
 * work in run() happens with the lock released. write_stopped() joins the thread first, so its
 * last write has no rival for the temporary file or failure_told_.
 */
#include "cli/status_file.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/text_lines.h"
#include "diag/diag.h"
#include "platform/host.h"

namespace cli {

bool replace_whole_file(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(std::filesystem::u8path(temporary), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        // Tested after the flush, so a failed open, write or flush all end in the clean-up below.
        if (out) {
            // Windows may refuse to rename a file that is still open.
            out.close();
            if (platform::replace_file(temporary, path)) return true;
        }
    }
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::u8path(temporary), ignored);
    return false;
}

StatusFile::StatusFile(std::string path, Current current)
    : path_(std::move(path)), current_(std::move(current)), thread_([this] { run(); }) {}

StatusFile::~StatusFile() { stop_updates(); }

void StatusFile::changed() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        dirty_ = true;
    }
    wake_.notify_all();
}

void StatusFile::stop_updates() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ending_ = true;
    }
    wake_.notify_all();
    // A second call finds nothing to join, so the destructor may follow write_stopped().
    if (thread_.joinable()) thread_.join();
}

void StatusFile::write_stopped(const std::optional<session::LoadSummary>& last_load) {
    stop_updates();
    write(false, {{}, last_load});
}

void StatusFile::run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return dirty_ || ending_; });
            if (ending_) return;
            // Cleared before current_() is called, so a change that arrives meanwhile causes
            // another write.
            dirty_ = false;
        }
        write(true, current_());
    }
}

void StatusFile::write(bool running, const Status& status) {
    const bool written = replace_whole_file(
        path_, json_line(status_document(running, status.phones, status.last_load)) + "\n");
    if (!written && !failure_told_) diag::line("Status file " + path_ + " could not be written");
    failure_told_ = !written;
}

}  // namespace cli
