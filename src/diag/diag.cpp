/*
 * Hands each line to the console, the open log and the sink, with all state in one object behind
 * one mutex. line() holds that mutex for the three writes and the setters take it too, so a change
 * of target falls between two lines. Secrets are kept here as well as in the open log, so that a
 * log opened later learns those hidden before.
 */
#include "diag/diag.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace diag {
namespace {

// Never destroyed: workers may write until the process ends.
struct State {
    std::mutex lock;
    std::function<void(std::string_view)> sink;
    std::unique_ptr<LogFile> log;
    Secrets secrets;
    Console console = Console::StandardOutput;
};
State& state() {
    static auto* s = new State;
    return *s;
}

}  // namespace

void line(std::string_view text) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    const bool masking = s.console == Console::MaskedStandardError;
    std::string whole = masking ? masked(text, s.secrets) : std::string(text);
    whole.push_back('\n');
    std::FILE* out = masking ? stderr : stdout;
    std::fwrite(whole.data(), 1, whole.size(), out);
    std::fflush(out);
    if (s.log) s.log->write(text);
    // The sink gets the text unmasked, and must not call line() itself: the mutex is held and is
    // not recursive.
    if (s.sink) s.sink(text);
}

void set_sink(std::function<void(std::string_view)> sink) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.sink = std::move(sink);
}

void set_console(Console console) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.console = console;
}

bool open_log(const std::string& path, std::uintmax_t limit) {
    auto log = std::make_unique<LogFile>(path, limit);
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Done before the log is put in place, so that no line reaches it without the known secrets.
    for (const auto& secret : s.secrets) log->hide(secret.first, secret.second);
    const bool open = log->is_open();
    // A failed open also drops the log that was open before.
    s.log = open ? std::move(log) : nullptr;
    return open;
}

void close_log() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.log.reset();
}

void hide_in_log(const std::string& secret, const std::string& shown) {
    if (secret.empty()) return;
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    add_secret(s.secrets, secret, shown);
    if (s.log) s.log->hide(secret, shown);
}

}  // namespace diag
