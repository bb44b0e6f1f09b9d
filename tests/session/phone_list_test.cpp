// The pure comparison of a token's new phone list with the phones held for it.
#include "session/phone_list.h"

#include <gtest/gtest.h>

namespace {

using session::compare_phone_lists;

// A change as text: each listed phone "i<-h" (kept from held h) or "i new", then "-h" for each
// removed.
std::vector<std::string> text_of(const session::PhoneListChange& change) {
    std::vector<std::string> out;
    for (const auto& listed : change.listed)
        out.push_back(std::to_string(listed.index) +
                      (listed.held ? "<-" + std::to_string(*listed.held) : " new"));
    for (const std::size_t removed : change.removed) out.push_back("-" + std::to_string(removed));
    return out;
}

TEST(ComparePhoneLists, KeptAddedRemovedAndRepeats) {
    const struct {
        const char* name;
        std::vector<std::string> held, listed;
        std::vector<std::string> change;
    } cases[] = {
        {"nothing held", {}, {"a", "b"}, {"0 new", "1 new"}},
        {"the same", {"a", "b"}, {"a", "b"}, {"0<-0", "1<-1"}},
        {"new order", {"a", "b"}, {"b", "a"}, {"0<-1", "1<-0"}},
        {"one of each", {"a", "b"}, {"b", "c"}, {"0<-1", "1 new", "-0"}},
        {"all gone", {"a", "b"}, {}, {"-0", "-1"}},
        {"listed twice", {"a"}, {"a", "b", "a", "b"}, {"0<-0", "1 new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(compare_phone_lists(c.held, c.listed)), c.change);
    }
}

}  // namespace
