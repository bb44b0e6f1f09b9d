/*
 * Appends and reads share one mutex, and readers get a snapshot that later appends leave
 * unchanged.
 */
#include "relay/relay_registry.h"

namespace relay {

void RelayRegistry::append(const std::string& token, const std::string& relay_address) {
    std::lock_guard<std::mutex> guard(lock_);
    // A token's first append creates its list; repeated addresses are kept.
    lists_[token].push_back(relay_address);
}

std::vector<std::string> RelayRegistry::copy(const std::string& token) const {
    std::lock_guard<std::mutex> guard(lock_);
    // Looked up with find, so asking about an unknown token adds no entry.
    auto found = lists_.find(token);
    return found == lists_.end() ? std::vector<std::string>{} : found->second;
}

}  // namespace relay
