#include "relay/connection_group.h"

#include <algorithm>

namespace relay {

bool ConnectionGroup::join(std::weak_ptr<void> alive, std::function<void()> end) {
    std::lock_guard<std::mutex> guard(lock_);
    if (ended_) return false;
    // Connections that have ended since leave their place: a relay that adb has dialled through
    // all day keeps only its open ones.
    members_.erase(std::remove_if(members_.begin(), members_.end(),
                                  [](const auto& member) { return member.first.expired(); }),
                   members_.end());
    members_.emplace_back(std::move(alive), std::move(end));
    return true;
}

void ConnectionGroup::end_all() {
    std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> members;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = true;
        members.swap(members_);
    }
    for (auto& member : members)
        if (auto held = member.first.lock()) member.second();
}

bool ConnectionGroup::ended() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ended_;
}

}  // namespace relay
