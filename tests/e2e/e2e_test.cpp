// The session end to end, as the program runs it: the token file, the rental service client
// against the emulated service, a relay per phone, "adb connect" of every relay through the
// ADB/adb tool, and the real adb (on a private server) reaching the emulated phones through the
// relays. Only the window is left out: the session's rows are read from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/rental_service.h"
#include "account/token_file.h"
#include "adb/adb.h"
#include "session/session.h"
#include "support/adb_fixture.h"
#include "support/diag_capture.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"
#include "support/workers.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::phone_row;

// Generous bounds: the whole suite runs under ctest -j16 and under the sanitizers.
constexpr auto kSettle = 30s;
constexpr auto kAdbCommand = 60s;

std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Polls `done` every 10 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kSettle) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

int port_of(const std::string& address) {
    return std::stoi(address.substr(address.rfind(':') + 1));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        for (;;) {
            path_ = fs::temp_directory_path() / ("morventa-e2e-" + std::to_string(random()));
            if (fs::create_directory(path_)) break;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A port on 127.0.0.1 that refuses every connection: bound, never listening, held open until the
// object goes away, so no other test can take it in the meantime.
class ClosedPort {
public:
    ClosedPort() : socket_(context_) {
        socket_.open(asio::ip::tcp::v4());
        socket_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    }
    std::string endpoint() const {
        return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
    }

private:
    asio::io_context context_;
    asio::ip::tcp::socket socket_;
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::AdbServer::system_adb().empty())
            GTEST_SKIP() << "no adb on PATH (Debian package adb)";
        program_dir_ = std::make_unique<TempDir>();
        use_adb_server(testsupport::AdbServer::Start::Now);
    }

    void TearDown() override {
        if (adb_server_ && HasFailure()) {
            std::string log = adb_server_->server_log();
            if (log.size() > 4000) log = log.substr(log.size() - 4000);
            std::cerr << "adb server log (tail):\n" << log << "\n";
        }
        end_loads();
    }

    // Ends what the loads started: the session (its relays stop, so that no new adb connect is
    // asked for), then this test's adb server: its end ends at once an "adb connect" that still
    // waits for its device (one whose phone refuses waits 10 s). A connect that starts only now
    // may start a server again; the second kill-server, after every worker has ended, stops that
    // one.
    void end_loads() {
        workers_.join_all();
        session_.reset();
        loads_ = 0;
        if (!adb_server_) return;
        adb_server_->run({"kill-server"});
        workers_.join_all();
        adb_server_->run({"kill-server"});
        adb_server_.reset();
        tool_.reset();
    }

    // A new private adb server for the loads that follow, started now or left for the program to
    // start; the program's ADB/adb tool leads to it.
    void use_adb_server(testsupport::AdbServer::Start start) {
        adb_server_ = std::make_unique<testsupport::AdbServer>(start);
        tool_.emplace(adb_server_->install_wrapper(program_dir_->path().string()),
                      adb::process_runner());
    }

    // Starts the emulated service with `tokens` (token -> its phone rows).
    void start_service(const json& tokens) {
        json script = {{"tokens", json::object()}};
        for (const auto& [token, phones] : tokens.items())
            script["tokens"][token] = {{"phones", phones}};
        service_ = std::make_unique<testsupport::FakeService>(script);
        ASSERT_NE(service_->port(), 0) << "the emulated service did not start";
        client_ = std::make_unique<account::RentalService>(service_->config(15s, 5s));
    }

    void write_tokens(const std::string& text) {
        const fs::path file = account::token_file_path(program_dir_->path().string());
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

    testsupport::FakePhone& add_phones(testsupport::PhoneOptions options) {
        phones_.push_back(std::make_unique<testsupport::FakePhone>(std::move(options)));
        return *phones_.back();
    }

    // One click of "LOAD TOKEN" on the session (made at the first), waited for until the load
    // has ended; its adb connects run on in their workers.
    void load() {
        if (!session_) {
            session::Dependencies deps;
            deps.program_dir = program_dir_->path().string();
            deps.service = service_->config(15s, 5s);
            deps.adb_tool = tool_->tool();
            deps.port_memory_path = program_dir_->path().string() + "/state/ports.json";
            deps.start_worker = workers_.starter();
            // The monitor ends at its first wait.
            deps.pause = [](std::chrono::seconds) { return false; };
            session::Events events;
            events.load_ended = [this](const session::LoadSummary& summary) {
                std::lock_guard<std::mutex> guard(loads_mutex_);
                ++loads_ended_;
                last_summary_ = summary;
            };
            session_ = std::make_unique<session::Session>(std::move(deps), std::move(events));
        }
        int ended = 0;
        {
            std::lock_guard<std::mutex> guard(loads_mutex_);
            ended = loads_ended_;
        }
        session_->load();
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> guard(loads_mutex_);
            return loads_ended_ > ended;
        })) << "the load did not end";
    }

    // What the last load that ended told.
    session::LoadSummary summary() {
        std::lock_guard<std::mutex> guard(loads_mutex_);
        return last_summary_;
    }

    // The relay addresses the session holds for `token`, in the service's order.
    std::vector<std::string> relays_of(const std::string& token) const {
        std::vector<std::string> out;
        for (const session::PhoneView& phone : session_->phones())
            if (phone.token == token) out.push_back(phone.row.relay_address);
        return out;
    }

    std::vector<session::DeviceRow> rows() const {
        std::vector<session::DeviceRow> out;
        for (const session::PhoneView& phone : session_->phones()) out.push_back(phone.row);
        return out;
    }

    // The row whose "IP" cell is `address`; it must be there exactly once.
    session::DeviceRow row_of(const std::string& address) {
        std::vector<session::DeviceRow> all = rows();
        auto found = std::count_if(all.begin(), all.end(), [&](const session::DeviceRow& row) {
            return row.relay_address == address;
        });
        EXPECT_EQ(found, 1) << "rows with IP " << address;
        for (const auto& row : all)
            if (row.relay_address == address) return row;
        return {};
    }

    // The serials "adb devices" lists, whatever their state.
    std::vector<std::string> listed() const {
        std::vector<std::string> serials;
        std::istringstream lines(adb_server_->run({"devices"}).output);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t tab = line.find('\t');
            if (tab != std::string::npos) serials.push_back(line.substr(0, tab));
        }
        return serials;
    }

    // "adb -s <serial> shell <words>", its output without the last line break.
    std::string shell(const std::string& serial, std::vector<std::string> words) {
        std::vector<std::string> args = {"-s", serial, "shell"};
        args.insert(args.end(), words.begin(), words.end());
        testsupport::CommandResult result = adb_server_->run(args, kAdbCommand);
        EXPECT_EQ(result.exit_code, 0) << "adb -s " << serial << " shell ...: " << result.output;
        return trim(result.output);
    }

    // The relay is listed by "adb devices" as "device", answers "echo hi" and is the phone with
    // `model`.
    void expect_reaches(const std::string& relay_address, const std::string& model) {
        SCOPED_TRACE("relay " + relay_address);
        ASSERT_TRUE(adb_server_->wait_for_state(relay_address, "device", kSettle))
            << "state \"" << adb_server_->device_state(relay_address) << "\"";
        EXPECT_EQ(shell(relay_address, {"echo", "hi"}), "hi");
        EXPECT_EQ(shell(relay_address, {"getprop", "ro.product.model"}), model);
    }

    void expect_relay_address(const std::string& address) {
        ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
        const int port = port_of(address);
        EXPECT_GE(port, 1024) << address;
        EXPECT_LE(port, 65535) << address;
        EXPECT_FALSE(port >= 5555 && port <= 5585) << address << " is an emulator port";
    }

    bool has_line(const std::string& text) const {
        auto lines = diag_.lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    testsupport::DiagCapture diag_;
    std::unique_ptr<TempDir> program_dir_;
    std::vector<std::unique_ptr<testsupport::FakePhone>> phones_;
    std::unique_ptr<testsupport::FakeService> service_;
    std::unique_ptr<account::RentalService> client_;
    std::unique_ptr<testsupport::AdbServer> adb_server_;
    std::optional<adb::AdbCommands> tool_;
    testsupport::TrackedWorkers workers_;
    std::unique_ptr<session::Session> session_;

private:
    std::mutex loads_mutex_;
    int loads_ended_ = 0;
    session::LoadSummary last_summary_;
    int loads_ = 0;
};

// Two tokens, two phones for the first and one for the second: every phone gets a relay of its
// own that adb lists as "device" and that reaches that phone and no other.
TEST_F(EndToEnd, TwoTokensGiveEveryPhoneAWorkingRelay) {
    testsupport::PhoneOptions options;
    options.count = 3;
    options.model = "E2E-Model-{i}";
    auto& phone = add_phones(options);
    start_service(
        {{"tok-one",
          {phone_row(phone.endpoint(0), "Alpha", "One", "X", 1700000000, "ON"),
           phone_row(phone.endpoint(1), "Beta", "Two", "Y", "2030-01-01", "OFF")}},
         {"tok-two", {phone_row(phone.endpoint(2), "Gamma", "Three", "Z", 1800000000, "ON")}}});
    write_tokens("tok-one\ntok-two\n");

    load();
    // The service was asked for each token.
    std::set<std::string> asked;
    for (const auto& request : service_->requests())
        asked.insert(request.form.value("tokensite", ""));
    EXPECT_EQ(asked, (std::set<std::string>{"tok-one", "tok-two"}));

    const auto one = relays_of("tok-one");
    const auto two = relays_of("tok-two");
    ASSERT_EQ(one.size(), 2u);
    ASSERT_EQ(two.size(), 1u);
    const std::vector<std::string> relays = {one[0], one[1], two[0]};
    EXPECT_EQ(std::set<std::string>(relays.begin(), relays.end()).size(), 3u)
        << "relay addresses repeat";
    for (const auto& address : relays) expect_relay_address(address);

    // Rows carry name, relay address, expiry and status as the table shows them, in token-file
    // order and each token's in reply order.
    struct Expected {
        std::string name, expiry, status;
    };
    const Expected expected[] = {{"Alpha-One-X", "1700000000", "ON"},
                                 {"Beta-Two-Y", "2030-01-01", "OFF"},
                                 {"Gamma-Three-Z", "1800000000", "ON"}};
    const auto all = rows();
    ASSERT_EQ(all.size(), 3u);
    for (std::size_t i = 0; i < relays.size(); ++i) {
        EXPECT_EQ(all[i].relay_address, relays[i]);
        EXPECT_EQ(all[i].name, expected[i].name) << relays[i];
        EXPECT_EQ(all[i].expiry, expected[i].expiry) << relays[i];
        EXPECT_EQ(all[i].status, expected[i].status) << relays[i];
        EXPECT_TRUE(has_line(relays[i] + "  -  " + phone.endpoint(i)))
            << "no line for relay " << relays[i];
    }

    // Each relay is its own phone.
    for (std::size_t i = 0; i < relays.size(); ++i) expect_reaches(relays[i], phone.model(i));

    ASSERT_GE(diag_.count_prefix("New connection from "), 3);
    for (const auto& line : diag_.lines()) {
        if (line.rfind("New connection from ", 0) != 0) continue;
        EXPECT_EQ(line.rfind("New connection from 127.", 0), 0u) << line;
        const std::string peer = line.substr(std::string("New connection from ").size());
        ASSERT_NE(peer.find(':'), std::string::npos) << line;
        EXPECT_GT(port_of(peer), 0) << line;
    }
    EXPECT_EQ(diag_.count_prefix("Error handling client: "), 0);
}

// A computer without an adb server running, as every one is after a restart: two tokens of four
// and two phones, loaded at once, and every one of the six relays becomes "device", on a server
// that the load itself has to start (a session each time). adb's report of the start reaches
// the diagnostic output.
TEST_F(EndToEnd, FirstLoadWithoutAdbServerAttachesEveryPhone) {
    constexpr int kLoads = 4;
    testsupport::PhoneOptions options;
    options.count = 6;
    options.model = "Cold-{i}";
    auto& phone = add_phones(options);
    json four = json::array(), two = json::array();
    for (std::size_t i = 0; i < 6; ++i)
        (i < 4 ? four : two)
            .push_back(phone_row(phone.endpoint(i), "Cold", "Phone", std::to_string(i)));
    start_service({{"tok-four", four}, {"tok-two", two}});
    write_tokens("tok-four\ntok-two\n");

    int attached_total = 0;
    for (int round = 0; round < kLoads; ++round) {
        SCOPED_TRACE("load " + std::to_string(round + 1));
        end_loads();
        use_adb_server(testsupport::AdbServer::Start::Never);
        ASSERT_FALSE(adb_server_->listening()) << "an adb server runs before the load";
        const int reports = diag_.count_prefix("* daemon started successfully");

        load();
        std::vector<std::string> relays = relays_of("tok-four");
        const auto second = relays_of("tok-two");
        ASSERT_EQ(relays.size(), 4u);
        ASSERT_EQ(second.size(), 2u);
        relays.insert(relays.end(), second.begin(), second.end());

        int attached = 0;
        wait_until([&] {
            attached = 0;
            for (const auto& relay : relays)
                attached += adb_server_->device_state(relay) == "device";
            return attached == 6;
        });
        std::cerr << "load " << round + 1 << ": " << attached << " of 6 relays \"device\"\n";
        attached_total += attached;
        for (std::size_t i = 0; i < relays.size(); ++i) {
            EXPECT_EQ(adb_server_->device_state(relays[i]), "device") << relays[i];
            expect_relay_address(relays[i]);
        }
        EXPECT_EQ(shell(relays[5], {"getprop", "ro.product.model"}), phone.model(5));
        EXPECT_EQ(diag_.count_prefix("* daemon started successfully"), reports + 1)
            << "adb's report of the server's start is not among the diagnostic lines";
    }
    EXPECT_EQ(attached_total, 6 * kLoads);
}

// A file of 32 MiB of random bytes survives a push and a pull through a relay byte for byte.
TEST_F(EndToEnd, PushAndPullOf32MiBAreByteExact) {
    auto& phone = add_phones({});
    start_service({{"tok", {phone_row(phone.endpoint())}}});
    write_tokens("tok\n");
    load();
    const auto relays = relays_of("tok");
    ASSERT_EQ(relays.size(), 1u);
    ASSERT_TRUE(adb_server_->wait_for_state(relays[0], "device", kSettle));

    const fs::path sent = program_dir_->path() / "sent.bin";
    const fs::path back = program_dir_->path() / "back.bin";
    std::string content(32u << 20, '\0');
    std::mt19937_64 random(std::random_device{}());
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
        const std::uint64_t word = random();
        for (int b = 0; b < 8; ++b) content[i + b] = static_cast<char>(word >> (8 * b));
    }
    std::ofstream(sent, std::ios::binary) << content;

    auto push =
        adb_server_->run({"-s", relays[0], "push", sent.string(), "/data/local/tmp/e2e.bin"}, 180s);
    ASSERT_EQ(push.exit_code, 0) << push.output;
    auto pull =
        adb_server_->run({"-s", relays[0], "pull", "/data/local/tmp/e2e.bin", back.string()}, 180s);
    ASSERT_EQ(pull.exit_code, 0) << pull.output;

    const std::string received = read_file(back);
    ASSERT_EQ(received.size(), content.size());
    EXPECT_TRUE(received == content) << "the pulled file differs from the pushed one";
}

// A second load is a refresh: the phones still rented keep their relays, adb entries and rows,
// and adb lists each phone once (as "device", reaching that phone); a phone no longer rented is
// detached, its relay closed; a newly rented one is attached.
TEST_F(EndToEnd, RefreshLeavesOneAdbEntryPerPhone) {
    testsupport::PhoneOptions options;
    options.count = 3;
    options.model = "Again-{i}";
    auto& phone = add_phones(options);
    start_service({{"tok",
                    {phone_row(phone.endpoint(0), "P", "Q", "1"),
                     phone_row(phone.endpoint(1), "P", "Q", "2")}}});
    write_tokens("tok\n");

    load();
    const auto first = relays_of("tok");
    ASSERT_EQ(first.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) expect_reaches(first[i], phone.model(i));

    for (int again = 0; again < 3; ++again) load();  // the same list, three more times
    EXPECT_EQ(relays_of("tok"), first);
    std::vector<std::string> serials = listed();
    std::sort(serials.begin(), serials.end());
    std::vector<std::string> expected = first;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(serials, expected) << "adb lists a phone more than once";
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(shell(first[i], {"echo", "still"}), "still");

    // The first phone's rental ended, a third one is rented.
    service_->set_script({{"tokens",
                           {{"tok",
                             {{"phones",
                               {phone_row(phone.endpoint(1), "P", "Q", "2"),
                                phone_row(phone.endpoint(2), "P", "Q", "3")}}}}}}});
    load();
    const auto now = relays_of("tok");
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0], first[1]);
    expect_reaches(now[1], phone.model(2));
    EXPECT_TRUE(wait_until([&] {
        const auto serials = listed();
        return std::find(serials.begin(), serials.end(), first[0]) == serials.end();
    })) << first[0]
        << " is still listed";
    serials = listed();
    std::sort(serials.begin(), serials.end());
    expected = now;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(serials, expected);
    asio::io_context context;
    asio::ip::tcp::socket probe(context);
    std::error_code refused;
    probe.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                          static_cast<unsigned short>(port_of(first[0]))),
                  refused);
    EXPECT_TRUE(refused) << "the relay of a phone let go of still listens";
}

// A console program's stop against the real adb: its own relays are detached (adb lists them no
// more once stop() returns) and closed, while a phone that another tool attached straight to the
// same adb server stays attached and answers: the server was neither stopped nor restarted.
TEST_F(EndToEnd, StopDetachesOnlyItsOwnSerials) {
    testsupport::PhoneOptions options;
    options.count = 3;
    options.model = "Stop-{i}";
    auto& phone = add_phones(options);
    start_service({{"tok",
                    {phone_row(phone.endpoint(0), "P", "Q", "1"),
                     phone_row(phone.endpoint(1), "P", "Q", "2")}}});
    write_tokens("tok\n");
    load();
    const auto own = relays_of("tok");
    ASSERT_EQ(own.size(), 2u);
    for (std::size_t i = 0; i < own.size(); ++i) expect_reaches(own[i], phone.model(i));
    const std::string other = phone.endpoint(2);
    const testsupport::CommandResult connected = adb_server_->run({"connect", other});
    ASSERT_TRUE(adb_server_->wait_for_state(other, "device", kSettle)) << connected.output;
    ASSERT_TRUE(session_->last_summary());
    EXPECT_EQ(summary().phones, 2u);
    EXPECT_EQ(session_->last_summary()->phones, summary().phones);

    const auto started = std::chrono::steady_clock::now();
    session_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(session_->phones().empty());
    EXPECT_EQ(listed(), std::vector<std::string>{other});
    EXPECT_EQ(adb_server_->device_state(other), "device");
    EXPECT_EQ(shell(other, {"echo", "still"}), "still");
    asio::io_context context;
    for (const std::string& relay : own) {
        asio::ip::tcp::socket probe(context);
        std::error_code refused;
        probe.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                              static_cast<unsigned short>(port_of(relay))),
                      refused);
        EXPECT_TRUE(refused) << "the relay " << relay << " still listens after the stop";
    }
}

// A phone endpoint that refuses connections: its row says so (the reason kept for its tooltip),
// the log says so once, however often adb tries, and the listener goes on accepting; the other
// phone works.
TEST_F(EndToEnd, RefusingEndpointShowsOnItsRowOnce) {
    ClosedPort closed;
    auto& phone = add_phones({});
    start_service({{"tok",
                    {phone_row(closed.endpoint(), "Dead", "End", "0"),
                     phone_row(phone.endpoint(), "Live", "One", "1")}}});
    write_tokens("tok\n");

    load();
    // The summary counts only the phone adb took.
    EXPECT_EQ(summary().phones, 1u);
    const auto relays = relays_of("tok");
    ASSERT_EQ(relays.size(), 2u);
    const std::string unreachable = relays[0] + "  -  " + closed.endpoint() + " unreachable: ";
    // adb's own connect to the refusing relay.
    ASSERT_TRUE(diag_.wait_prefix(unreachable, 1, kSettle));
    EXPECT_NE(adb_server_->device_state(relays[0]), "device");
    EXPECT_TRUE(wait_until([&] { return !row_of(relays[0]).link_error.empty(); }));
    EXPECT_TRUE(row_of(relays[1]).link_error.empty());

    // More connections to the same listener are accepted and closed after the failed dial, with
    // no more lines.
    for (int i = 0; i < 3; ++i) {
        asio::io_context context;
        asio::ip::tcp::socket client(context);
        client.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                               static_cast<unsigned short>(port_of(relays[0]))));
        client.non_blocking(true);
        bool closed_by_relay = wait_until([&] {
            char byte;
            std::error_code error;
            client.read_some(asio::buffer(&byte, 1), error);
            return error && error != asio::error::would_block;
        });
        EXPECT_TRUE(closed_by_relay) << "the relay kept a connection whose phone refused";
    }
    EXPECT_EQ(diag_.count_prefix(unreachable), 1);
    EXPECT_EQ(diag_.count_prefix("Error handling client: "), 0);

    expect_reaches(relays[1], phone.model());
}

// A row without a colon in its endpoint ends the token's usable phones there; the phone of the
// good row before it is relayed, listed and reachable; the row after it gets nothing.
TEST_F(EndToEnd, GoodRowBeforeABadOneStillWorks) {
    testsupport::PhoneOptions options;
    options.count = 2;
    auto& phone = add_phones(options);
    json bad = phone_row(phone.endpoint(1), "Bad", "Row", "2");
    bad[4] = "127.0.0.1";
    start_service({{"tok",
                    {phone_row(phone.endpoint(0), "Good", "Row", "1"), bad,
                     phone_row(phone.endpoint(1), "After", "Bad", "3")}}});
    write_tokens("tok\n");

    load();
    const auto relays = relays_of("tok");
    ASSERT_EQ(relays.size(), 1u);
    expect_reaches(relays[0], phone.model(0));
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "Good-Row-1");
    EXPECT_EQ(all[0].relay_address, relays[0]);
}

}  // namespace
