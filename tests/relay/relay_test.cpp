// The relay task over real sockets: run_relay_task with emulated phone endpoints on 127.0.0.1 and
// hooks that record what it hands to adb and to the device table.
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
using relay::json;

json phone_row(const std::string& endpoint, json expiry = "2030-01-01", json status = "ON") {
    return json::array({"id", "C", "A", "B", endpoint, expiry, status});
}

account::PhoneQuery device_list(json reply) {
    return account::PhoneQuery::device_list(std::move(reply));
}

// run_relay_task in a thread of its own, with recording hooks and a stop flag.
class Task {
public:
    // A task for the device list `reply`.
    explicit Task(json reply) : Task(device_list(std::move(reply))) {}
    explicit Task(account::PhoneQuery outcome) {
        relay::RelayHooks hooks;
        hooks.connect = [this](const std::string& relay) {
            std::lock_guard<std::mutex> guard(mutex_);
            connects_.push_back(relay);
        };
        hooks.add_row = [this](const relay::DeviceRow& row) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                rows_.push_back(row);
            }
            changed_.notify_all();
        };
        thread_ = std::thread([this, outcome = std::move(outcome), hooks] {
            relay::run_relay_task(outcome, "tok", registry, hooks, &stop_);
            {
                std::lock_guard<std::mutex> guard(mutex_);
                ended_ = true;
            }
            changed_.notify_all();
        });
    }
    ~Task() {
        stop_ = true;
        thread_.join();
    }

    bool wait_rows(std::size_t n) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, 10s, [&] { return rows_.size() >= n || ended_; }) &&
               rows_.size() >= n;
    }
    // True when run_relay_task returned within the time without being told to stop.
    bool ends_by_itself(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, timeout, [&] { return ended_; });
    }
    void stop() { stop_ = true; }
    std::vector<relay::DeviceRow> rows() {
        std::lock_guard<std::mutex> guard(mutex_);
        return rows_;
    }
    std::vector<std::string> connects() {
        std::lock_guard<std::mutex> guard(mutex_);
        return connects_;
    }

    relay::RelayRegistry registry;

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<relay::DeviceRow> rows_;
    std::vector<std::string> connects_;
    bool ended_ = false;
    std::thread thread_;
};

TEST(RelayTask, TwoPhonesGetTwoRelaysEachToItsOwnPhone) {
    testsupport::DiagCapture diag;
    TestPhone phone_a({true, "phone A\n", true});
    TestPhone phone_b({true, "phone B\n", true});
    Task task(json{{"data",
                    {phone_row(phone_a.endpoint(), 1700000000, "ON"),
                     phone_row(phone_b.endpoint(), "2030-01-01", 2)}}});
    ASSERT_TRUE(task.wait_rows(2));

    auto rows = task.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "A-B-C");
    EXPECT_EQ(rows[0].expiry, "1700000000");
    EXPECT_EQ(rows[0].status, "ON");
    EXPECT_EQ(rows[1].expiry, "2030-01-01");
    EXPECT_EQ(rows[1].status, "2");
    EXPECT_NE(rows[0].relay_address, rows[1].relay_address);
    std::vector<std::string> relays{rows[0].relay_address, rows[1].relay_address};
    EXPECT_EQ(task.connects(), relays);
    EXPECT_EQ(task.registry.copy("tok"), relays);
    for (const auto& relay : relays) EXPECT_EQ(relay.rfind("127.0.0.1:", 0), 0u) << relay;
    auto lines = diag.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], relays[0] + "  -  " + phone_a.endpoint());
    EXPECT_EQ(lines[1], relays[1] + "  -  " + phone_b.endpoint());

    // Each listener relays to its own phone, whichever is asked first.
    for (int i : {1, 0}) {
        TestClient client;
        ASSERT_TRUE(client.connect(relays[i]));
        EXPECT_EQ(client.read_exactly(8),
                  std::optional<std::string>(i == 0 ? "phone A\n" : "phone B\n"));
        client.send("hello");
        EXPECT_EQ(client.read_exactly(5), std::optional<std::string>("hello"));
    }
    EXPECT_EQ(diag.count_prefix("New connection from 127.0.0.1:"), 2);
}

// Outcomes that are not a device list, or lists without phones: the task ends on its own with
// nothing opened, registered, attached or listed.
TEST(RelayTask, NothingToRelayGivesNothing) {
    struct Case {
        const char* what;
        account::PhoneQuery outcome;
    };
    const std::vector<Case> cases{
        {"no phones", account::PhoneQuery::no_phones()},
        {"refused", account::PhoneQuery::refused()},
        {"no answer", account::PhoneQuery::no_answer()},
        {"empty data", device_list(json{{"data", json::array()}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::DiagCapture diag;
        Task task(c.outcome);
        EXPECT_TRUE(task.ends_by_itself());
        EXPECT_TRUE(task.rows().empty());
        EXPECT_TRUE(task.connects().empty());
        EXPECT_TRUE(task.registry.copy("tok").empty());
        EXPECT_TRUE(diag.lines().empty());
    }
}

// An unusable row stops the setup there; the phone before it is registered, attached, listed and
// relayed; the one after it is never reached.
TEST(RelayTask, UnusableRowStopsSetupButEarlierPhonesWork) {
    struct Case {
        const char* what;
        json row;
    };
    const std::vector<Case> cases{
        {"endpoint without colon", phone_row("127.0.0.1")},
        {"endpoint with two colons", phone_row("127.0.0.1:80:81")},
        {"port not a number", phone_row("127.0.0.1:8o")},
        {"port with a sign", phone_row("127.0.0.1:+80")},
        {"port empty", phone_row("127.0.0.1:")},
        {"port 0", phone_row("127.0.0.1:0")},
        {"port over 65535", phone_row("127.0.0.1:65536")},
        {"empty host (this computer's loopback)", phone_row(":5555")},
        {"unspecified host", phone_row("0:5555")},
        {"six elements", json::array({"id", "C", "A", "B", "127.0.0.1:80", "2030-01-01"})},
        {"name part not text", json::array({"id", 7, "A", "B", "127.0.0.1:80", "x", "y"})},
        {"endpoint not text", json::array({"id", "C", "A", "B", 80, "x", "y"})},
        {"row not an array", json{{"endpoint", "127.0.0.1:80"}}},
    };
    TestPhone first({true, "first\n", true});
    TestPhone after;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Task task(
            json{{"data", {phone_row(first.endpoint()), c.row, phone_row(after.endpoint())}}});
        ASSERT_TRUE(task.wait_rows(1));
        EXPECT_FALSE(task.ends_by_itself(100ms)) << "the opened listener must be served";
        auto rows = task.rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(task.connects(), std::vector<std::string>{rows[0].relay_address});
        EXPECT_EQ(task.registry.copy("tok"), std::vector<std::string>{rows[0].relay_address});
        TestClient client;
        ASSERT_TRUE(client.connect(rows[0].relay_address));
        EXPECT_EQ(client.read_exactly(6), std::optional<std::string>("first\n"));
    }
    EXPECT_EQ(after.connections(), 0u);
}

// The host must be one the relay can dial as the phone's: the resolver turns an empty host or the
// unspecified address into this computer itself, reads a host only up to a NUL, and a line break
// or another control character would split or garble the diagnostic line.
TEST(ReadPhoneRow, AcceptsOnlyADialableHostAndPort) {
    struct Case {
        std::string endpoint;
        bool usable;
    };
    const Case cases[] = {
        {"127.0.0.1:5555", true},
        {"localhost:80", true},
        {"phone-7.example.vn:5037", true},
        {"0.0.0.1:80", true},
        {"10.0.0.0:80", true},
        {"0x10:80", true},
        {":5555", false},
        {"0:5555", false},
        {"0.0.0.0:5555", false},
        {"00.0:5555", false},
        {"0x0:5555", false},
        {"0X00.0.0:5555", false},
        {std::string("127.0.0.1\0evil:80", 15), false},
        {"127.0.0.1\n10.0.0.9:80", false},
        {"127.0.0.1\r:80", false},
        {"phone 7:80", false},
        {"\tphone:80", false},
        {"phone\x7F:80", false},
        {"phone\xC2\x85:80", false},  // U+0085, a C1 control (next line)
        {"\xC2\x80phone:80", false},  // U+0080, the first C1 control
        {"phone\xC2\x9F:80", false},  // U+009F, the last one
        {"d\xC3\xA2y.vn:80", true},  // other non-ASCII text stays: the resolver judges it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(json(c.endpoint).dump());
        const auto row = relay::read_phone_row(phone_row(c.endpoint));
        ASSERT_EQ(row.has_value(), c.usable);
        if (row) {
            EXPECT_EQ(row->host + ":" + std::to_string(row->port), c.endpoint);
            EXPECT_EQ(row->name, "A-B-C");
        }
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

// Out of descriptors while setting up: the port search for the next row gives up, the task stops
// at that row with a diagnostic line, and the phone before it is still served.
TEST(RelayTask, NoSocketForAPortStopsAtThatRowWithALine) {
    if (!testsupport::DescriptorShortage::supported())
        GTEST_SKIP() << "no per-process limit on sockets here to run out of";
    TestPhone first({true, "first\n", true});
    TestPhone second;
    testsupport::DiagCapture diag;
    asio::io_context context;
    std::vector<asio::ip::tcp::socket> held;
    bool filled = false;
    std::vector<relay::DeviceRow> rows;
    relay::RelayRegistry registry;
    relay::RelayHooks hooks;
    // Runs on the task's thread right after the first listener opened: take every descriptor left.
    hooks.connect = [&](const std::string&) {
        std::error_code error;
        while (held.size() < (1u << 17)) {
            asio::ip::tcp::socket socket(context);
            socket.open(asio::ip::tcp::v4(), error);
            if (error) break;
            held.push_back(std::move(socket));
        }
        filled = static_cast<bool>(error);
    };
    hooks.add_row = [&](const relay::DeviceRow& row) { rows.push_back(row); };
    std::atomic<bool> stop{false};
    std::thread task([&] {
        relay::run_relay_task(
            device_list({{"data", {phone_row(first.endpoint()), phone_row(second.endpoint())}}}),
            "tok", registry, hooks, &stop);
    });
    const bool said = diag.wait_prefix("No free local port for " + second.endpoint());
    held.clear();  // the line came after the filling: the task no longer touches `held`
    if (!said) {
        stop = true;
        task.join();
        if (!filled) GTEST_SKIP() << "the descriptor limit is too high to fill";
        FAIL() << "no line about the second row's port";
    }
    EXPECT_EQ(registry.copy("tok").size(), 1u);
    TestClient client;
    ASSERT_TRUE(client.connect(registry.copy("tok")[0]));
    EXPECT_EQ(client.read_exactly(6), std::optional<std::string>("first\n"));
    stop = true;
    task.join();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(second.connections(), 0u);
}

TEST(RelayTask, DataThatIsNotAnArrayServesNothing) {
    Task task(json{{"data", "none"}});
    EXPECT_TRUE(task.ends_by_itself());
    EXPECT_TRUE(task.rows().empty());
}

// A phone that refuses costs that connection only: the listener accepts the next one, which is
// relayed once the phone listens.
TEST(RelayTask, RefusedPhoneAndTheListenerGoesOn) {
    testsupport::DiagCapture diag;
    const unsigned short phone_port = closed_port();
    Task task(json{{"data", {phone_row("127.0.0.1:" + std::to_string(phone_port))}}});
    ASSERT_TRUE(task.wait_rows(1));
    const std::string relay = task.rows()[0].relay_address;

    TestClient refused;
    ASSERT_TRUE(refused.connect(relay));
    EXPECT_TRUE(refused.wait_closed());
    EXPECT_TRUE(diag.wait_prefix("Error handling client: "));

    TestPhone phone({true, "", true}, phone_port);
    TestClient client;
    ASSERT_TRUE(client.connect(relay));
    client.send("again");
    EXPECT_EQ(client.read_exactly(5), std::optional<std::string>("again"));
    EXPECT_EQ(diag.count_prefix("Error handling client: "), 1);
    EXPECT_EQ(diag.count_prefix("New connection from "), 2);
}

TEST(RelayTask, StopFlagEndsTheTaskAndClosesItsListeners) {
    TestPhone phone;
    auto task = std::make_unique<Task>(json{{"data", {phone_row(phone.endpoint())}}});
    ASSERT_TRUE(task->wait_rows(1));
    const std::string relay = task->rows()[0].relay_address;
    TestClient before;
    ASSERT_TRUE(before.connect(relay));
    before.send("1");
    ASSERT_EQ(before.read_exactly(1), std::optional<std::string>("1"));

    task->stop();
    EXPECT_TRUE(task->ends_by_itself(3s));
    task.reset();
    TestClient after;
    EXPECT_FALSE(after.connect(relay));
    // A connection relayed before the end goes on.
    before.send("2");
    EXPECT_EQ(before.read_exactly(1), std::optional<std::string>("2"));
}

// The relay listens on 127.0.0.1 alone: its address is 127.0.0.1:<port>, the port outside adb's
// emulator range, and another address of this computer on the same port (127.0.0.2, also the
// loopback network here) finds no listener. The namespace test shows the same for the computer's
// network address.
TEST(RelayTask, RelayListensOnTheLoopbackAddressOnly) {
    TestPhone phone;
    Task task(json{{"data", {phone_row(phone.endpoint()), phone_row(phone.endpoint())}}});
    ASSERT_TRUE(task.wait_rows(2));
    for (const auto& row : task.rows()) {
        const std::string& relay = row.relay_address;
        SCOPED_TRACE(relay);
        ASSERT_EQ(relay.rfind("127.0.0.1:", 0), 0u);
        const int port = std::stoi(relay.substr(relay.rfind(':') + 1));
        EXPECT_TRUE(port >= 1024 && port <= 65535);
        EXPECT_FALSE(port >= 5555 && port <= 5585);
        TestClient client;
        ASSERT_TRUE(client.connect(relay));
        client.send("x");
        EXPECT_EQ(client.read_exactly(1), std::optional<std::string>("x"));
        TestClient elsewhere;
        EXPECT_FALSE(elsewhere.connect("127.0.0.2:" + std::to_string(port)));
    }
}

// 200 phones on one token and 1000 connections relayed at the same time, each checked byte for
// byte while all are open.
TEST(RelayTask, TwoHundredPhonesAndAThousandConnectionsAtOnce) {
    constexpr std::size_t kPhones = 200, kConnections = 1000, kBytes = 2000;
    ASSERT_TRUE(raise_open_file_limit(4 * kConnections + kPhones + 256))
        << "this test needs about 4500 open files";
    TestPhone phone;
    json rows = json::array();
    for (std::size_t i = 0; i < kPhones; ++i) rows.push_back(phone_row(phone.endpoint()));
    Task task(json{{"data", rows}});
    ASSERT_TRUE(task.wait_rows(kPhones));
    auto table = task.rows();
    std::set<std::string> distinct;
    for (const auto& r : table) distinct.insert(r.relay_address);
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
        const std::string& relay = table[i % kPhones].relay_address;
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
TEST(RelayTask, OutOfDescriptorsForAWhileKeepsTheListener) {
    if (!testsupport::DescriptorShortage::supported())
        GTEST_SKIP() << "no per-process limit on sockets here to run out of";
    TestPhone phone;
    Task task(json{{"data", {phone_row(phone.endpoint())}}});
    ASSERT_TRUE(task.wait_rows(1));
    const std::string relay = task.rows()[0].relay_address;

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
