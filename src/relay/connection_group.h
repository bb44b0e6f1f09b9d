// The relayed connections of one relay, so that stopping the relay ends them too.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace relay {

class ConnectionGroup {
public:
    // Adds a relayed connection: `alive` watches it, `end` ends it (from any thread). False when
    // the group has ended already: the caller then ends the connection itself.
    bool join(std::weak_ptr<void> alive, std::function<void()> end);
    // Ends every connection of the group that is still open, and makes every later join fail.
    void end_all();
    bool ended() const;

private:
    mutable std::mutex lock_;
    bool ended_ = false;
    std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> members_;
};

}  // namespace relay
