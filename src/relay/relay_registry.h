// The relay registry: token -> relay addresses opened for it, in the order opened. Append-only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace relay {

class RelayRegistry {
public:
    void append(const std::string& token, const std::string& relay_address);
    // A copy of the token's list (empty when the token has none).
    std::vector<std::string> copy(const std::string& token) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::vector<std::string>> lists_;
};

}  // namespace relay
