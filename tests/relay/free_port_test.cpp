// The free-port draw.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <set>

#include "relay/relay.h"

namespace {

// adb takes 5555-5585 for emulators: never drawn. Without the exclusion about ten of these
// draws would fall there.
TEST(FindFreePort, InRangeNeverAnEmulatorPortAndBindable) {
    std::set<int> seen;
    for (int i = 0; i < 20000; ++i) {
        int port = relay::find_free_port();
        ASSERT_GE(port, 1024);
        ASSERT_LE(port, 65535);
        ASSERT_FALSE(port >= 5555 && port <= 5585) << port;
        seen.insert(port);
    }
    EXPECT_GT(seen.size(), 10000u);  // spread over the range, not a few favourites

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(asio::ip::tcp::v4());
    std::error_code error;
    acceptor.bind(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(relay::find_free_port())},
        error);
    EXPECT_FALSE(error) << error.message();
}

}  // namespace
