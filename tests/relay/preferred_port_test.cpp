// A relay asked for the port it had before (its phone's remembered port): it listens there when it
// can, right after a restart too, and takes a random port where another program listens; and the
// check a caller makes before asking for a port.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <optional>

#include "net_peers.h"
#include "relay/relay.h"

namespace {

using namespace relaytest;

relay::Target target_of(const TestPhone& phone) { return {"127.0.0.1", int(phone.port())}; }

// Another program's listener on a port.
struct Occupier {
    Occupier(const asio::ip::address_v4& where, int port, bool reuse_address) : acceptor(io) {
        acceptor.open(tcp::v4());
        acceptor.set_option(tcp::acceptor::reuse_address(reuse_address));
        acceptor.bind({where, static_cast<unsigned short>(port)});
        acceptor.listen();
    }
    asio::io_context io;
    tcp::acceptor acceptor;
};

// Whether a plain socket (no address option, as the free-port probe's) can be bound there now.
[[maybe_unused]] bool plain_bind_works(int port) {
    asio::io_context io;
    tcp::socket probe(io);
    probe.open(tcp::v4());
    std::error_code error;
    probe.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, error);
    return !error;
}

void expect_relays_to(const relay::Relay& relay, const std::string& greeting) {
    TestClient client;
    ASSERT_TRUE(client.connect(relay.address()));
    EXPECT_EQ(client.read_exactly(greeting.size()), std::optional<std::string>(greeting));
}

// A program that ends while adb is connected through its relay leaves the relay's side of the
// connection closing (TIME_WAIT) on the relay's port for a minute or more: the relay of the next
// start listens there all the same.
TEST(PreferredPort, HadWhenFreeRightAfterTheLastListenerWithItsConnectionsClosing) {
    TestPhone phone({true, "phone\n", true});
    int port = 0;
    {
        relay::RelayServer before;
        auto relay = before.open(target_of(phone));
        ASSERT_TRUE(relay);
        port = relay->port();
        EXPECT_EQ(relay->address(), "127.0.0.1:" + std::to_string(port));
        TestClient adb;
        ASSERT_TRUE(adb.connect(relay->address()));
        ASSERT_EQ(adb.read_exactly(6), std::optional<std::string>("phone\n"));
        relay->stop();  // the relay's side closes first, as when its program ends
        EXPECT_TRUE(adb.wait_closed());
        adb.close();
    }
#ifndef _WIN32
    // What makes this case: the closing connection keeps a plain bind out (Linux).
    EXPECT_FALSE(plain_bind_works(port)) << "no connection in TIME_WAIT on " << port;
#endif
    EXPECT_TRUE(relay::can_listen(port));
    relay::RelayServer after;
    const auto relay = after.open(target_of(phone), {}, port);
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->port(), port);
    EXPECT_EQ(relay->address(), "127.0.0.1:" + std::to_string(port));
    expect_relays_to(*relay, "phone\n");
}

// Where another program listens on the port, on the loopback address or on every address, with
// or without its own address option, the relay takes a random port and the check says no.
TEST(PreferredPort, TakenByAnotherProgramGivesARandomPort) {
    TestPhone phone({true, "phone\n", true});
    relay::RelayServer server;
    const struct Case {
        const char* name;
        asio::ip::address_v4 where;
        bool reuse_address;
    } cases[] = {
        {"loopback", asio::ip::address_v4::loopback(), false},
        {"loopback, address reuse", asio::ip::address_v4::loopback(), true},
        {"every address", asio::ip::address_v4::any(), false},
        {"every address, address reuse", asio::ip::address_v4::any(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = relay::find_free_port();
        ASSERT_NE(port, 0);
        Occupier other(c.where, port, c.reuse_address);
        EXPECT_FALSE(relay::can_listen(port));
        const auto relay = server.open(target_of(phone), {}, port);
        ASSERT_TRUE(relay);
        EXPECT_NE(relay->port(), port);
        EXPECT_TRUE(relay::is_relay_port(relay->port())) << relay->port();
        expect_relays_to(*relay, "phone\n");
        // The other program still has its port: a connection there reaches it, not the relay.
        TestClient client;
        ASSERT_TRUE(client.connect("127.0.0.1", static_cast<unsigned short>(port)));
        std::error_code error;
        tcp::socket accepted(other.io);
        other.acceptor.accept(accepted, error);
        EXPECT_FALSE(error) << error.message();
    }
}

TEST(PreferredPort, OnlyRelayPortsAreAskedFor) {
    TestPhone phone({true, "phone\n", true});
    relay::RelayServer server;
    for (const int port : {0, -1, 80, 1023, 5555, 5570, 5585, 65536}) {
        SCOPED_TRACE(port);
        EXPECT_FALSE(relay::is_relay_port(port));
        EXPECT_FALSE(relay::can_listen(port));
        const auto relay = server.open(target_of(phone), {}, port);
        ASSERT_TRUE(relay);
        EXPECT_TRUE(relay::is_relay_port(relay->port())) << relay->port();
    }
    for (const int port : {1024, 5554, 5586, 65535}) EXPECT_TRUE(relay::is_relay_port(port));
}

// The check leaves the port as it found it: free, for the relay that then asks for it.
TEST(PreferredPort, TheCheckLeavesAFreePortFree) {
    TestPhone phone({true, "phone\n", true});
    const int port = relay::find_free_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(relay::can_listen(port));
    EXPECT_TRUE(relay::can_listen(port));
    relay::RelayServer server;
    const auto relay = server.open(target_of(phone), {}, port);
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->port(), port);
    EXPECT_FALSE(relay::can_listen(port)) << "the relay listens there now";
    // A second relay asking for the same port gets another one.
    const auto second = server.open(target_of(phone), {}, port);
    ASSERT_TRUE(second);
    EXPECT_NE(second->port(), port);
    expect_relays_to(*relay, "phone\n");
    expect_relays_to(*second, "phone\n");
}

}  // namespace
