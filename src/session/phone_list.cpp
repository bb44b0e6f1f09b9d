/*
 * Matches the two lists by endpoint text through an index of the held ones, and answers in
 * positions, not copies.
 */
#include "session/phone_list.h"

#include <map>
#include <set>

namespace session {

PhoneListChange compare_phone_lists(const std::vector<std::string>& held,
                                    const std::vector<std::string>& listed) {
    std::map<std::string, std::size_t> held_at;
    // An endpoint held twice keeps its first index; the second is never marked kept and ends up in
    // removed.
    for (std::size_t i = 0; i < held.size(); ++i) held_at.emplace(held[i], i);
    PhoneListChange change;
    std::set<std::string> seen;
    std::vector<bool> kept(held.size(), false);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        // Held {a, b} against listed {b, c, b} gives listed {0, held 1}, {1, new} and removed {0}.
        if (!seen.insert(listed[i]).second) continue;
        const auto found = held_at.find(listed[i]);
        if (found == held_at.end()) {
            change.listed.push_back({i, std::nullopt});
        } else {
            kept[found->second] = true;
            change.listed.push_back({i, found->second});
        }
    }
    for (std::size_t i = 0; i < held.size(); ++i)
        if (!kept[i]) change.removed.push_back(i);
    return change;
}

}  // namespace session
