/*
 * Writes each line to standard output and then to an optional sink, under one mutex that also
 * guards replacing the sink.
 */
#include "platform/diag.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace diag {
namespace {

// Never destroyed: workers may write until the process ends.
std::mutex& lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::function<void(std::string_view)>& sink() {
    static auto* s = new std::function<void(std::string_view)>;
    return *s;
}

}  // namespace

void line(std::string_view text) {
    std::string whole(text);
    whole.push_back('\n');
    std::lock_guard<std::mutex> guard(lock());
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
    // The mutex is held here and is not recursive, so a sink must not call line() or set_sink().
    if (sink()) sink()(text);
}

void set_sink(std::function<void(std::string_view)> s) {
    std::lock_guard<std::mutex> guard(lock());
    sink() = std::move(s);
}

}  // namespace diag
