#include "platform/diag.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace diag {

void line(std::string_view text) {
    static std::mutex* lock = new std::mutex;  // never destroyed: workers may write until exit
    std::string whole(text);
    whole.push_back('\n');
    std::lock_guard<std::mutex> guard(*lock);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

}  // namespace diag
