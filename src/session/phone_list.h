// Pure: how a token's new phone list compares with the phones the session holds for it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace session {

struct PhoneListChange {
    // One entry per phone of the new list, in its order, an endpoint listed again left out: the
    // phone's index in the new list and the held phone it is (nothing for a new phone).
    struct Listed {
        std::size_t index;
        std::optional<std::size_t> held;
    };
    std::vector<Listed> listed;
    // The held phones that the new list no longer has, in held order.
    std::vector<std::size_t> removed;
};

// Phones are the same when their endpoints are: `held` and `listed` are endpoints ("host:port").
PhoneListChange compare_phone_lists(const std::vector<std::string>& held,
                                    const std::vector<std::string>& listed);

}  // namespace session
