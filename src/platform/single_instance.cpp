// What both systems share of single_instance.h: the name.
#include "platform/single_instance.h"

#include <cstdint>
#include <cstdio>

namespace platform {

std::string single_instance_name(std::string_view role, const std::string& path) {
    // FNV-1a, 64 bits: short, stable across builds and systems, enough to tell folders apart.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : detail::comparable_path(path)) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(role) + "-" + hex;
}

}  // namespace platform
