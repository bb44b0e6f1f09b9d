// Relays over real sockets: RelayServer::open with emulated phone endpoints on 127.0.0.1, each
// relay's dials reported to a recorder.
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <set>
#include <thread>

#include "net_peers.h"
#include "support/system.h"
#include "support/diag_capture.h"

namespace {

using namespace relaytest;

relay::Target target_of(const TestPhone& phone) { return {"127.0.0.1", int(phone.port())}; }

// The dial outcomes a relay reports, in order: "ok" or the error's text.
class DialRecorder {
public:
    relay::DialReport report() {
        return [this](const std::error_code& error) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                outcomes_.push_back(error ? error.message() : "ok");
            }
            changed_.notify_all();
        };
    }
    bool wait(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, timeout, [&] { return outcomes_.size() >= n; });
    }
    std::vector<std::string> outcomes() {
        std::lock_guard<std::mutex> guard(mutex_);
        return outcomes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> outcomes_;
};

TEST(Relay, TwoRelaysEachToItsOwnPhone) {
    testsupport::DiagCapture diag;
    TestPhone phone_a({true, "phone A\n", true});
    TestPhone phone_b({true, "phone B\n", true});
    relay::RelayServer server;
    DialRecorder dials;
    const auto a = server.open(target_of(phone_a), dials.report());
    const auto b = server.open(target_of(phone_b), dials.report());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->address(), b->address());
    EXPECT_EQ(a->target().endpoint(), phone_a.endpoint());
    for (const auto& relay : {a, b}) EXPECT_EQ(relay->address().rfind("127.0.0.1:", 0), 0u);

    // Each listener relays to its own phone, whichever is asked first.
    for (const auto& relay : {b, a}) {
        TestClient client;
        ASSERT_TRUE(client.connect(relay->address()));
        EXPECT_EQ(client.read_exactly(8),
                  std::optional<std::string>(relay == a ? "phone A\n" : "phone B\n"));
        client.send("hello");
        EXPECT_EQ(client.read_exactly(5), std::optional<std::string>("hello"));
    }
    EXPECT_EQ(dials.outcomes(), (std::vector<std::string>{"ok", "ok"}));
    EXPECT_EQ(diag.count_prefix("New connection from 127.0.0.1:"), 2);
}

// A phone that refuses costs that connection only, and says so to the relay's owner alone: no
// line of the relay's own. The listener accepts the next one, which is relayed once the phone
// listens.
TEST(Relay, RefusedPhoneIsReportedAndTheListenerGoesOn) {
    testsupport::DiagCapture diag;
    const unsigned short phone_port = closed_port();
    relay::RelayServer server;
    DialRecorder dials;
    const auto relay = server.open({"127.0.0.1", phone_port}, dials.report());
    ASSERT_TRUE(relay);

    TestClient refused;
    ASSERT_TRUE(refused.connect(relay->address()));
    EXPECT_TRUE(refused.wait_closed());
    ASSERT_TRUE(dials.wait(1));
    EXPECT_NE(dials.outcomes()[0], "ok");

    TestPhone phone({true, "", true}, phone_port);
    TestClient client;
    ASSERT_TRUE(client.connect(relay->address()));
    client.send("again");
    EXPECT_EQ(client.read_exactly(5), std::optional<std::string>("again"));
    ASSERT_TRUE(dials.wait(2));
    EXPECT_EQ(dials.outcomes()[1], "ok");
    EXPECT_EQ(diag.count_prefix("Error handling client: "), 0);
    EXPECT_EQ(diag.count_prefix("New connection from "), 1);  // the one that reached the phone
}

// Stopping a relay closes its listener and ends the connections relayed through it; another
// relay of the same server goes on.
TEST(Relay, StopClosesTheListenerAndEndsItsConnections) {
    TestPhone phone;
    relay::RelayServer server;
    auto stopped = server.open(target_of(phone));
    auto other = server.open(target_of(phone));
    ASSERT_TRUE(stopped && other);
    TestClient before, beside;
    ASSERT_TRUE(before.connect(stopped->address()));
    ASSERT_TRUE(beside.connect(other->address()));
    for (TestClient* client : {&before, &beside}) {
        client->send("1");
        ASSERT_EQ(client->read_exactly(1), std::optional<std::string>("1"));
    }

    const std::string address = stopped->address();
    stopped->stop();
    EXPECT_TRUE(before.wait_closed(3s));
    TestClient after;
    EXPECT_FALSE(after.connect(address));
    stopped->stop();  // a second stop does nothing
    stopped.reset();

    beside.send("2");
    EXPECT_EQ(beside.read_exactly(1), std::optional<std::string>("2"));
    TestClient again;
    ASSERT_TRUE(again.connect(other->address()));
    again.send("3");
    EXPECT_EQ(again.read_exactly(1), std::optional<std::string>("3"));
}

// A relay let go of without stop() stops too; so does every relay when its server ends.
TEST(Relay, LastHolderOrTheServerEndingStopsIt) {
    TestPhone phone;
    std::optional<relay::RelayServer> server;
    server.emplace();
    const std::string dropped = server->open(target_of(phone))->address();  // let go of at once
    TestClient client;
    EXPECT_FALSE(client.connect(dropped));

    const auto kept = server->open(target_of(phone));
    ASSERT_TRUE(kept);
    TestClient open_at_end;
    ASSERT_TRUE(open_at_end.connect(kept->address()));
    open_at_end.send("x");
    ASSERT_EQ(open_at_end.read_exactly(1), std::optional<std::string>("x"));
    server.reset();  // while `kept` is still held
    EXPECT_TRUE(open_at_end.wait_closed(3s));
    TestClient late;
    EXPECT_FALSE(late.connect(kept->address()));
    kept->stop();  // after its server: nothing left to do
}

// The relay listens on 127.0.0.1 alone: its address is 127.0.0.1:<port>, the port outside adb's
// emulator range, and another address of this computer on the same port (127.0.0.2, also the
// loopback network here) finds no listener. The namespace test shows the same for the computer's
// network address.
TEST(Relay, ListensOnTheLoopbackAddressOnly) {
    TestPhone phone;
    relay::RelayServer server;
    for (int i = 0; i < 2; ++i) {
        const auto relay = server.open(target_of(phone));
        ASSERT_TRUE(relay);
        const std::string& address = relay->address();
        SCOPED_TRACE(address);
        ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u);
        const int port = std::stoi(address.substr(address.rfind(':') + 1));
        EXPECT_TRUE(port >= 1024 && port <= 65535);
        EXPECT_FALSE(port >= 5555 && port <= 5585);
        TestClient client;
        ASSERT_TRUE(client.connect(address));
        client.send("x");
        EXPECT_EQ(client.read_exactly(1), std::optional<std::string>("x"));
        TestClient elsewhere;
        EXPECT_FALSE(elsewhere.connect("127.0.0.2:" + std::to_string(port)));
    }
}

// With no socket to be had, the search for a free port gives up instead of spinning.
TEST(FindFreePort, GivesUpWhenNoSocketCanBeMade) {
    if (!testsupport::DescriptorShortage::supported())
        GTEST_SKIP() << "no per-process limit on sockets here to run out of";
    ASSERT_NE(relay::find_free_port(), 0);
    asio::io_context context;
    std::vector<asio::ip::tcp::socket> held;
    std::error_code error;
    constexpr std::size_t kMost = 1 << 17;
    while (held.size() < kMost) {
        asio::ip::tcp::socket socket(context);
        socket.open(asio::ip::tcp::v4(), error);
        if (error) break;
        held.push_back(std::move(socket));
    }
    if (!error) GTEST_SKIP() << "the descriptor limit is above " << kMost << ", too many to fill";
    const auto start = std::chrono::steady_clock::now();
    const int port = relay::find_free_port();
    const auto took = std::chrono::steady_clock::now() - start;
    held.clear();
    EXPECT_EQ(port, 0);
    EXPECT_LT(took, 5s);
    EXPECT_NE(relay::find_free_port(), 0) << "descriptors free again: ports are found again";
}

// Out of descriptors: a relay cannot be opened, with a diagnostic line; once descriptors are
// free again it can, and a relay opened before goes on serving.
TEST(Relay, NoSocketForAPortOpensNothingWithALine) {
    if (!testsupport::DescriptorShortage::supported())
        GTEST_SKIP() << "no per-process limit on sockets here to run out of";
    TestPhone first({true, "first\n", true});
    TestPhone second;
    testsupport::DiagCapture diag;
    relay::RelayServer server;
    const auto opened = server.open(target_of(first));
    ASSERT_TRUE(opened);
    asio::io_context context;
    std::vector<asio::ip::tcp::socket> held;
    std::error_code error;
    while (held.size() < (1u << 17)) {
        asio::ip::tcp::socket socket(context);
        socket.open(asio::ip::tcp::v4(), error);
        if (error) break;
        held.push_back(std::move(socket));
    }
    if (!error) GTEST_SKIP() << "the descriptor limit is too high to fill";
    const auto none = server.open(target_of(second));
    held.clear();
    EXPECT_FALSE(none);
    EXPECT_EQ(diag.count_prefix("No free local port for " + second.endpoint()), 1);
    TestClient client;
    ASSERT_TRUE(client.connect(opened->address()));
    EXPECT_EQ(client.read_exactly(6), std::optional<std::string>("first\n"));
    EXPECT_TRUE(server.open(target_of(second)));
    EXPECT_EQ(second.connections(), 0u);
}

// 200 relays on one server and 1000 connections relayed at the same time, each checked byte for
// byte while all are open.
TEST(Relay, TwoHundredRelaysAndAThousandConnectionsAtOnce) {
    constexpr std::size_t kPhones = 200, kConnections = 1000, kBytes = 2000;
    ASSERT_TRUE(raise_open_file_limit(4 * kConnections + kPhones + 256))
        << "this test needs about 4500 open files";
    TestPhone phone;
    relay::RelayServer server;
    std::vector<std::shared_ptr<relay::Relay>> table;
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < kPhones; ++i) {
        table.push_back(server.open(target_of(phone)));
        ASSERT_TRUE(table.back());
        distinct.insert(table.back()->address());
    }
    EXPECT_EQ(distinct.size(), kPhones);

    struct Client {
        explicit Client(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        std::string sent, back;
        bool ok = false;
    };
    asio::io_context io;
    std::vector<std::unique_ptr<Client>> clients;
    std::size_t verified = 0, failed = 0;
    for (std::size_t i = 0; i < kConnections; ++i) {
        auto c = std::make_unique<Client>(io);
        const std::string& relay = table[i % kPhones]->address();
        auto colon = relay.rfind(':');
        tcp::endpoint to(asio::ip::make_address(relay.substr(0, colon)),
                         static_cast<unsigned short>(std::stoi(relay.substr(colon + 1))));
        c->sent.resize(kBytes);
        for (std::size_t k = 0; k < kBytes; ++k)
            c->sent[k] = static_cast<char>((i * 7919 + k * 31) & 0xff);
        c->back.resize(kBytes);
        Client* p = c.get();
        p->socket.async_connect(to, [p, &failed, &verified](std::error_code e) {
            if (e) return void(++failed);
            asio::async_write(p->socket, asio::buffer(p->sent),
                              [p, &failed](std::error_code e2, std::size_t) {
                                  if (e2) ++failed;
                              });
            asio::async_read(p->socket, asio::buffer(p->back),
                             [p, &failed, &verified](std::error_code e3, std::size_t) {
                                 if (e3) return void(++failed);
                                 p->ok = p->back == p->sent;
                                 ++(p->ok ? verified : failed);
                             });
        });
        clients.push_back(std::move(c));
    }
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (verified + failed < kConnections && std::chrono::steady_clock::now() < deadline)
        io.run_for(100ms);
    EXPECT_EQ(verified, kConnections);
    EXPECT_EQ(failed, 0u);
    // All of them were open at the phone at once: none has been closed yet.
    EXPECT_EQ(phone.connections(), kConnections);
    clients.clear();
}

}  // namespace

// Running out of descriptors for a while costs no phone: the connection that could not be
// accepted waits in the backlog and is relayed once descriptors are free again, and the listener
// goes on serving.
TEST(Relay, OutOfDescriptorsForAWhileKeepsTheListener) {
    if (!testsupport::DescriptorShortage::supported())
        GTEST_SKIP() << "no per-process limit on sockets here to run out of";
    TestPhone phone;
    relay::RelayServer server;
    const auto opened = server.open(target_of(phone));
    ASSERT_TRUE(opened);
    const std::string relay = opened->address();

    // One relayed connection first: the client's code has then run once before descriptors are
    // short (UndefinedBehaviorSanitizer checks a type the first time it sees it, and that check
    // needs a descriptor).
    {
        TestClient first;
        ASSERT_TRUE(first.connect(relay));
        first.send("0");
        ASSERT_EQ(first.read_exactly(1), std::optional<std::string>("0"));
    }
    // The client's own machinery is made first; once every descriptor but one is taken, its
    // socket takes that one and the relay's accept fails.
    TestClient waiting;
    testsupport::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.start(4096, 1));
    const bool connected = waiting.connect(relay);
    std::this_thread::sleep_for(300ms);  // the relay tries to accept, and fails, meanwhile
    shortage.release();
    ASSERT_TRUE(connected);

    waiting.send("late");
    EXPECT_EQ(waiting.read_exactly(4), std::optional<std::string>("late"));
    waiting.close();

    TestClient next;
    ASSERT_TRUE(next.connect(relay));
    next.send("next");
    EXPECT_EQ(next.read_exactly(4), std::optional<std::string>("next"));
}
