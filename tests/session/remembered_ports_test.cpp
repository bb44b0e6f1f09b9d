// The remembered ports in the session: the relays of the next start listen where the last ones
// did, so every phone keeps its adb serial; a port another program took since gives a new one,
// said once and remembered; a corrupt memory never stops a load; a port put into the memory
// before a load (the console's choice) is the relay's.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "relay/relay.h"
#include "session/port_memory.h"
#include "session_fixture.h"
#include "support/diag_capture.h"
#include "support/service_fixture.h"

namespace sessiontest {
namespace {

using testsupport::phone_row;

const std::string kP1 = "10.9.0.1:5001", kP2 = "10.9.0.2:5002", kP3 = "10.9.0.3:5003";

json row(const std::string& endpoint) {
    return phone_row(endpoint, "Phone", endpoint.substr(5, 1), "1", "2030-01-01", "ON");
}

int port_of(const std::string& address) {
    return std::stoi(address.substr(address.rfind(':') + 1));
}

class RememberedPortsTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        service_.set_script(script_of({{"A", {row(kP1), row(kP2)}}, {"B", {row(kP3)}}}));
        write_tokens({"A", "B"});
    }
    // The program ends and starts again, on the same folder and the same memory.
    void restart() {
        workers_.join_all();
        session_.reset();
        mirror_.reset();
        loads_ = 0;
        make_session();
    }
    // Endpoint -> the relay's port, as the session holds them.
    std::map<std::string, int> ports() const {
        std::map<std::string, int> out;
        for (const auto& phone : session_->phones())
            out[phone.endpoint] = port_of(phone.row.relay_address);
        return out;
    }
    // Endpoint -> port, as the file holds them.
    std::map<std::string, int> remembered() const {
        std::map<std::string, int> out;
        session::PortMemory memory(port_memory_path());
        for (const auto& [endpoint, entry] : memory.entries()) out[endpoint] = entry.port;
        return out;
    }
    static std::string taken_line(const std::string& endpoint, int was, int now) {
        return endpoint + ": its port " + std::to_string(was) +
               " is taken by another program; its relay listens on " + std::to_string(now) +
               " instead, remembered from now on";
    }
};

TEST_F(RememberedPortsTest, TheNextStartGivesEveryPhoneItsPortAgain) {
    make_session();
    load_and_wait();
    const std::map<std::string, int> first = ports();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(remembered(), first);

    restart();
    load_and_wait();
    EXPECT_EQ(ports(), first);
    // The relays listen there: adb reaches each through its old serial.
    for (const auto& [endpoint, port] : first) EXPECT_FALSE(relay::can_listen(port)) << endpoint;

    // A phone rented since, relayed by a refresh, gets a port of its own, remembered too.
    service_.set_script(script_of({{"A", {row(kP1), row(kP2)}}, {"B", {row(kP3), row("10.9.0.4:5004")}}}));
    load_and_wait();
    std::map<std::string, int> grown = ports();
    ASSERT_EQ(grown.size(), 4u);
    EXPECT_EQ(remembered(), grown);
    restart();
    load_and_wait();
    EXPECT_EQ(ports(), grown);
}

TEST_F(RememberedPortsTest, APortTakenMeanwhileGivesANewOneSaidOnceAndRemembered) {
    make_session();
    load_and_wait();
    const std::map<std::string, int> first = ports();
    ASSERT_EQ(first.size(), 3u);
    restart();

    // Another program listens on kP2's port while MORVENTA is not running.
    asio::io_context io;
    asio::ip::tcp::acceptor other(io);
    other.open(asio::ip::tcp::v4());
    other.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(first.at(kP2))});
    other.listen();

    testsupport::DiagCapture log;
    load_and_wait();
    std::map<std::string, int> now = ports();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now.at(kP1), first.at(kP1));
    EXPECT_EQ(now.at(kP3), first.at(kP3));
    const int moved = now.at(kP2);
    EXPECT_NE(moved, first.at(kP2));
    EXPECT_TRUE(relay::is_relay_port(moved)) << moved;
    EXPECT_EQ(log.count_prefix(kP2 + ": its port"), 1);
    EXPECT_EQ(log.count_prefix(taken_line(kP2, first.at(kP2), moved)), 1);
    EXPECT_EQ(log.count_prefix(kP1 + ": its port") + log.count_prefix(kP3 + ": its port"), 0);
    EXPECT_EQ(remembered(), now);

    // A refresh keeps the relay: nothing more said.
    load_and_wait();
    EXPECT_EQ(ports(), now);
    // The next start asks for the new port, though the old one is still taken: nothing said.
    restart();
    load_and_wait();
    EXPECT_EQ(ports(), now);
    EXPECT_EQ(log.count_prefix(kP2 + ": its port"), 1);
}

TEST_F(RememberedPortsTest, ACorruptMemoryIsSetAsideAndTheLoadCompletes) {
    const std::string path = port_memory_path();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << "{\"version\": 1, \"ports\": {\"10.9.0.1:5001\": {\"po";

    testsupport::DiagCapture log;
    make_session();
    load_and_wait();
    EXPECT_EQ(mirror_.last_summary().phones, 3u);
    EXPECT_EQ(mirror_.rows().size(), 3u);
    EXPECT_EQ(log.count_prefix("Remembered ports: "), 1);
    EXPECT_EQ(log.count_prefix("Remembered ports: " + path + " is not a ports file; set aside as " +
                               path + ".bad"),
              1);
    EXPECT_TRUE(std::filesystem::exists(path + ".bad"));
    EXPECT_EQ(remembered(), ports()) << "started afresh with this load's ports";
}

// A port the user chose (the console's --port), put into the memory before the load, is the
// relay's.
TEST_F(RememberedPortsTest, APortRememberedBeforeTheLoadIsTheRelays) {
    make_session();
    const int chosen = relay::find_free_port();
    ASSERT_TRUE(relay::can_listen(chosen));
    session_->remember_port(kP3, chosen);
    load_and_wait();
    EXPECT_EQ(ports().at(kP3), chosen);
    EXPECT_EQ(remembered().at(kP3), chosen);
}

}  // namespace
}  // namespace sessiontest
