#include "account/shown_token.h"

#include <cstddef>
#include <vector>

#include "text/utf8.h"

namespace account {
namespace {

const char* const kEllipsis = "\xE2\x80\xA6";  // "…"

}  // namespace

std::string shown_token(const std::string& token) {
    const std::vector<std::string> cps = text::split_characters(token);
    const std::size_t n = cps.size();
    std::size_t head = 0, tail = 0;
    if (n > 8) {
        head = tail = 4;
    } else if (n > 4) {
        head = tail = 2;
    } else if (n > 2) {
        head = 1;
    }
    // Never more than half of the token's bytes: a token of wide characters, one holding "…"
    // where the cut falls, or broken UTF-8 whose stray bytes cling to one character, loses
    // characters from the longer end until the shown part fits.
    auto bytes = [&](std::size_t first, std::size_t count) {
        std::size_t total = 0;
        for (std::size_t i = first; i < first + count; ++i) total += cps[i].size();
        return total;
    };
    while (head + tail > 0 && 2 * (bytes(0, head) + bytes(n - tail, tail)) > token.size()) {
        if (tail >= head)
            --tail;
        else
            --head;
    }
    std::string out;
    for (std::size_t i = 0; i < head; ++i) out += cps[i];
    out += kEllipsis;
    for (std::size_t i = n - tail; i < n; ++i) out += cps[i];
    return out;
}

}  // namespace account
