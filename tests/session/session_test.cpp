// The session without a window, against the emulated rental service (HTTPS), with real relays on
// 127.0.0.1 and adb as a recording runner: the refresh's comparison as a table of cases, the
// queries at once and the rows' order, the adb server made sure of before the first connect, a
// lost link shown on its row, and the stop of a console program. (The monitor's pace:
// pace_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "adb/adb_tool.h"
#include "session_fixture.h"
#include "support/diag_capture.h"
#include "support/service_fixture.h"

namespace sessiontest {
namespace {

using testsupport::phone_row;

const std::string kP1 = "10.9.0.1:5001", kP2 = "10.9.0.2:5002", kP3 = "10.9.0.3:5003";

json row(const std::string& endpoint, const std::string& status = "ON") {
    return phone_row(endpoint, "Phone", endpoint.substr(5, 1), "1", "2030-01-01", status);
}

// What the service and the token file say at one load.
struct Step {
    std::vector<std::string> tokens;
    json phones;                   // token -> its rows; a token not here is refused
    json faults = json::object();  // token -> the service's fault for it
};

// The session's rows as "<token> <endpoint> <status>", in row order.
std::vector<std::string> rows_of(const std::vector<session::PhoneView>& phones) {
    std::vector<std::string> out;
    for (const auto& phone : phones)
        out.push_back(phone.token + " " + phone.endpoint + " " + phone.row.status);
    return out;
}

class RefreshTest : public SessionTest {
protected:
    void apply(const Step& step) {
        json script = script_of(step.phones);
        for (const auto& [token, fault] : step.faults.items()) {
            if (!script["tokens"].contains(token)) script["tokens"][token] = json::object();
            script["tokens"][token]["fault"] = fault;
        }
        service_.set_script(script);
        write_tokens(step.tokens);
    }
};

// A load is a refresh: each token's new list against what the session holds, by endpoint.
TEST_F(RefreshTest, SecondLoadKeepsAddsAndLetsGoByEndpoint) {
    struct Case {
        const char* name;
        Step before, after;
        std::vector<std::string> rows;  // after the second load, in order
        std::vector<std::string> kept;  // endpoints whose relay address stayed
        // The second load's adb commands, sorted, each address written as its phone's endpoint.
        std::vector<std::string> adb;
    };
    const std::vector<std::string> none;
    const Case cases[] = {
        {"the same list",
         {{"A"}, {{"A", {row(kP1), row(kP2)}}}},
         {{"A"}, {{"A", {row(kP1), row(kP2)}}}},
         {"A " + kP1 + " ON", "A " + kP2 + " ON"},
         {kP1, kP2},
         none},
        {"one gone, one new, one with a new status",
         {{"A"}, {{"A", {row(kP1), row(kP2)}}}},
         {{"A"}, {{"A", {row(kP2, "OFF"), row(kP3)}}}},
         {"A " + kP2 + " OFF", "A " + kP3 + " ON"},
         {kP2},
         {"connect " + kP3, "disconnect " + kP1, "start-server"}},
        {"the service's order changed",
         {{"A"}, {{"A", {row(kP1), row(kP2)}}}},
         {{"A"}, {{"A", {row(kP2), row(kP1)}}}},
         {"A " + kP2 + " ON", "A " + kP1 + " ON"},
         {kP1, kP2},
         none},
        {"no answer: a server error",
         {{"A"}, {{"A", {row(kP1), row(kP2)}}}},
         {{"A"}, {{"A", {row(kP3)}}}, {{"A", "status:503"}}},
         {"A " + kP1 + " ON", "A " + kP2 + " ON"},
         {kP1, kP2},
         none},
        {"no answer: the connection dropped",
         {{"A"}, {{"A", {row(kP1)}}}},
         {{"A"}, {{"A", {row(kP3)}}}, {{"A", "drop"}}},
         {"A " + kP1 + " ON"},
         {kP1},
         none},
        {"refused",
         {{"A", "B"}, {{"A", {row(kP1), row(kP2)}}, {"B", {row(kP3)}}}},
         {{"A", "B"}, {{"B", {row(kP3)}}}},
         {"B " + kP3 + " ON"},
         {kP3},
         {"disconnect " + kP1, "disconnect " + kP2, "start-server"}},
        {"no phones any more",
         {{"A"}, {{"A", {row(kP1)}}}},
         {{"A"}, {{"A", json::array()}}},
         {},
         {},
         {"disconnect " + kP1, "start-server"}},
        {"a token no longer in the file",
         {{"A", "B"}, {{"A", {row(kP1)}}, {"B", {row(kP3)}}}},
         {{"B"}, {{"A", {row(kP1)}}, {"B", {row(kP3)}}}},
         {"B " + kP3 + " ON"},
         {kP3},
         {"disconnect " + kP1, "start-server"}},
        {"a new token",
         {{"A"}, {{"A", {row(kP1)}}}},
         {{"A", "B"}, {{"A", {row(kP1)}}, {"B", {row(kP3)}}}},
         {"A " + kP1 + " ON", "B " + kP3 + " ON"},
         {kP1},
         {"connect " + kP3, "start-server"}},
        {"the tokens changed places",
         {{"A", "B"}, {{"A", {row(kP1)}}, {"B", {row(kP3)}}}},
         {{"B", "A"}, {{"A", {row(kP1)}}, {"B", {row(kP3)}}}},
         {"B " + kP3 + " ON", "A " + kP1 + " ON"},
         {kP1, kP3},
         none},
        {"a phone listed twice is one phone",
         {{"A"}, {{"A", {row(kP1)}}}},
         {{"A"}, {{"A", {row(kP1), row(kP2), row(kP1, "OFF")}}}},
         {"A " + kP1 + " ON", "A " + kP2 + " ON"},
         {kP1},
         {"connect " + kP2, "start-server"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mirror_.reset();
        make_session();
        apply(c.before);
        load_and_wait();
        const std::vector<session::PhoneView> before = session_->phones();
        adb_.clear();

        apply(c.after);
        load_and_wait();
        const std::vector<session::PhoneView> after = session_->phones();
        EXPECT_EQ(rows_of(after), c.rows);

        std::map<std::string, std::string> endpoint_of;  // relay address -> endpoint
        std::map<std::string, std::string> address_before;
        for (const auto& phone : before) {
            endpoint_of[phone.row.relay_address] = phone.endpoint;
            address_before[phone.endpoint] = phone.row.relay_address;
        }
        std::vector<std::string> kept;
        for (const auto& phone : after) {
            endpoint_of[phone.row.relay_address] = phone.endpoint;
            if (address_before[phone.endpoint] == phone.row.relay_address)
                kept.push_back(phone.endpoint);
        }
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, c.kept);

        // The load's own commands; the listing the summary counts with is the summary test's.
        std::vector<std::string> commands;
        for (const std::string& command : adb_.commands())
            if (command != "devices") commands.push_back(command);
        if (!commands.empty()) {
            EXPECT_EQ(commands.front(), "start-server") << "adb's server first";
        }
        for (std::string& command : commands) {
            const std::size_t space = command.find(' ');
            if (space != std::string::npos)
                command = command.substr(0, space + 1) + endpoint_of[command.substr(space + 1)];
        }
        std::sort(commands.begin(), commands.end());
        EXPECT_EQ(commands, c.adb);

        // The window, shown nothing but the events, shows the session's rows.
        std::vector<session::DeviceRow> held;
        for (const auto& phone : after) held.push_back(phone.row);
        EXPECT_EQ(mirror_.rows(), held);

        workers_.join_all();
        session_.reset();
        loads_ = 0;
    }
}

// A phone let go of has its relay stopped: its address refuses connections afterwards, while a
// kept phone's relay still listens.
TEST_F(RefreshTest, PhoneLetGoOfHasItsRelayStopped) {
    make_session();
    apply({{"A"}, {{"A", {row(kP1), row(kP2)}}}});
    load_and_wait();
    const auto before = session_->phones();
    ASSERT_EQ(before.size(), 2u);
    apply({{"A"}, {{"A", {row(kP2)}}}});
    load_and_wait();

    asio::io_context io;
    auto reaches = [&](const std::string& address) {
        asio::ip::tcp::socket socket(io);
        std::error_code error;
        const std::size_t colon = address.rfind(':');
        socket.connect({asio::ip::make_address(address.substr(0, colon)),
                        static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))},
                       error);
        return !error;
    };
    EXPECT_FALSE(reaches(before[0].row.relay_address));
    EXPECT_TRUE(reaches(before[1].row.relay_address));
}

// Up to the bound of queries at once: with every answer held, exactly that many tokens are
// asked; a token's phones are relayed as soon as its own answer is in; rows stay in token-file
// order whatever order the answers come in.
TEST_F(RefreshTest, QueriesUpToTheBoundAtOnceAndRowsInFileOrder) {
    const std::string release = dir_ + "/release";
    const std::vector<std::string> tokens = {"T1", "T2", "T3", "T4", "T5", "T6", "T7"};
    json script = {{"tokens", json::object()}};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string endpoint = "10.9.1." + std::to_string(i + 1) + ":600" + std::to_string(i);
        script["tokens"][tokens[i]] = {{"phones", {row(endpoint)}}, {"fault", "hold:" + release}};
    }
    script["tokens"]["T2"].erase("fault");  // T2 answers at once, before T1
    service_.set_script(script);
    write_tokens(tokens);
    make_session(3);
    session_->load();
    ++loads_;

    auto asked = [&] {
        std::set<std::string> distinct;
        for (const auto& request : service_.requests())
            if (request.form.value("t", "") == "api-get-maythue")
                distinct.insert(request.form.value("tokensite", ""));
        return distinct;
    };
    // T2's answer frees its worker for T4; T1, T3 and T4 are then held.
    ASSERT_TRUE(wait_until([&] { return asked().size() == 4; })) << asked().size();
    ASSERT_TRUE(wait_until([&] { return session_->phones().size() == 1; }));
    EXPECT_EQ(session_->phones()[0].token, "T2");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(asked(), (std::set<std::string>{"T1", "T2", "T3", "T4"}));

    std::ofstream(release).put('x');
    ASSERT_TRUE(mirror_.wait_loads_ended(1));
    settle();
    std::vector<std::string> order;
    for (const auto& phone : session_->phones()) order.push_back(phone.token);
    EXPECT_EQ(order, tokens);
    std::vector<session::DeviceRow> held;
    for (const auto& phone : session_->phones()) held.push_back(phone.row);
    EXPECT_EQ(mirror_.rows(), held);
    const session::LoadSummary summary = mirror_.last_summary();
    EXPECT_TRUE(summary.tokens_read);
    EXPECT_EQ(summary.tokens, 7u);
    EXPECT_EQ(summary.phones, 7u);
}

// A token of many phones answered at once: its "adb connect"s run a few at a time, not all
// together, and every phone is attached and counted; letting go of them all (the token gone
// from the file) runs its "adb disconnect"s the same way.
TEST_F(RefreshTest, AdbCommandsRunUpToTheBoundAtOnce) {
    constexpr std::size_t kPhones = 40, kAtOnce = 4;
    json phones = json::array();
    for (std::size_t i = 0; i < kPhones; ++i)
        phones.push_back(row("10.9.2." + std::to_string(i + 1) + ":7" + std::to_string(100 + i)));
    apply({{"many"}, {{"many", phones}}});
    adb_.set_command_time(20ms);
    adb_commands_at_once_ = kAtOnce;
    make_session();
    load_and_wait();
    // Side by side, but never more than the bound (all 40 without it).
    EXPECT_LE(adb_.most_at_once(), kAtOnce);
    EXPECT_GT(adb_.most_at_once(), 1u);
    EXPECT_EQ(mirror_.last_summary().phones, kPhones);
    const auto count = [&](const std::string& verb) {
        const std::vector<std::string> commands = adb_.commands();
        return std::size_t(std::count_if(commands.begin(), commands.end(), [&](const auto& c) {
            return c.rfind(verb + " 127.0.0.1:", 0) == 0;
        }));
    };
    EXPECT_EQ(count("connect"), kPhones);

    apply({{"other"}, {{"other", json::array()}}});
    adb_.clear();
    load_and_wait();
    EXPECT_EQ(count("disconnect"), kPhones);
    EXPECT_TRUE(session_->phones().empty());
    EXPECT_LE(adb_.most_at_once(), kAtOnce);
}

// How a load is counted, and a load of no phones runs no adb at all.
TEST_F(RefreshTest, SummaryCountsAndNoAdbWithoutPhones) {
    make_session();
    write_tokens({"none", "refused", "failing"});
    service_.set_script(
        {{"tokens",
          {{"none", {{"phones", json::array()}}}, {"failing", {{"fault", "status:500"}}}}}});
    load_and_wait();
    const session::LoadSummary summary = mirror_.last_summary();
    EXPECT_EQ(summary.tokens, 3u);
    EXPECT_EQ(summary.phones, 0u);
    EXPECT_EQ(summary.without_phones, 1u);
    EXPECT_EQ(summary.failed, 2u);
    EXPECT_TRUE(adb_.commands().empty());

    std::filesystem::remove(dir_ + "/bin/token.txt");
    load_and_wait();
    EXPECT_FALSE(mirror_.last_summary().tokens_read);
}

// The summary counts the phones adb lists as attached once the load's connects have run; a
// phone whose connect could not run (the tool missing) is marked on its row, and attached by the
// next load; the log says what to put where.
TEST_F(RefreshTest, SummaryCountsWhatAdbListsAndMarksRowsWithoutAdb) {
    const struct {
        const char* name;
        std::size_t refused;  // connects that run but that adb does not take
        bool missing;         // the tool cannot be run at all
        std::size_t attached;
    } cases[] = {
        {"every phone taken", 0, false, 3},
        {"adb did not take one", 1, false, 2},
        {"the tool is missing", 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::DiagCapture diag;
        mirror_.reset();
        adb_.set_missing(c.missing);
        adb_.refuse_connects(c.refused);
        make_session();
        apply({{"A", "B"}, {{"A", {row(kP1), row(kP2)}}, {"B", {row(kP3)}}}});
        load_and_wait();
        const session::LoadSummary summary = mirror_.last_summary();
        EXPECT_EQ(summary.phones, c.attached);
        EXPECT_EQ(summary.adb_missing, c.missing);
        const std::string could_not = dir_ + "/ADB/adb could not be run";
        std::vector<std::string> addresses;
        for (const session::DeviceRow& shown : mirror_.rows()) {
            EXPECT_EQ(shown.adb_error, c.missing ? could_not : "") << shown.relay_address;
            addresses.push_back(shown.relay_address);
        }
        EXPECT_EQ(addresses.size(), 3u);
        const std::string advice = adb::missing_tool_line(dir_ + "/ADB/adb", dir_);
        EXPECT_EQ(diag.count_prefix(advice), c.missing ? 1 : 0);

        // The tool is there again: the next load attaches the phones it could not, and only
        // those.
        adb_.set_missing(false);
        adb_.clear();
        load_and_wait();
        for (const session::DeviceRow& shown : mirror_.rows()) EXPECT_EQ(shown.adb_error, "");
        std::size_t connects = 0;
        for (const std::string& command : adb_.commands())
            connects += command.rfind("connect ", 0) == 0;
        EXPECT_EQ(connects, c.missing ? 3u : 0u);
        EXPECT_EQ(mirror_.last_summary().phones, c.attached + (c.missing ? 3 : 0));
        workers_.join_all();
        session_.reset();
        loads_ = 0;
        // The next case's relays get ports of their own, not the ones adb still holds: their
        // memory goes too.
        std::filesystem::remove_all(std::filesystem::path(port_memory_path()).parent_path());
    }
}

// The session's one line when a phone becomes unreachable and one when it is back, whatever the
// number of dials between; the row shows the reason meanwhile.
TEST_F(RefreshTest, LostLinkShowsOnTheRowAndHealsWithOneLineEach) {
    testsupport::DiagCapture diag;
    asio::io_context io;
    asio::ip::tcp::acceptor phone(io);
    phone.open(asio::ip::tcp::v4());
    phone.set_option(asio::socket_base::reuse_address(true));
    phone.bind({asio::ip::address_v4::loopback(), 0});
    const int port = phone.local_endpoint().port();
    phone.close();  // refuses from now on
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    make_session();
    apply({{"A"}, {{"A", {row(endpoint, "1")}}}});
    load_and_wait();
    ASSERT_EQ(session_->phones().size(), 1u);
    const std::string relay = session_->phones()[0].row.relay_address;
    const std::size_t colon = relay.rfind(':');
    const asio::ip::tcp::endpoint relay_at(
        asio::ip::make_address(relay.substr(0, colon)),
        static_cast<unsigned short>(std::stoi(relay.substr(colon + 1))));
    auto dial = [&] {
        asio::ip::tcp::socket client(io);
        client.connect(relay_at);
        char byte;
        std::error_code error;
        client.read_some(asio::buffer(&byte, 1), error);  // ends once the relay gives up
        return error;
    };

    for (int i = 0; i < 3; ++i) dial();
    const std::string path = relay + "  -  " + endpoint;
    ASSERT_TRUE(wait_until([&] { return !session_->phones()[0].row.link_error.empty(); }));
    EXPECT_EQ(session_->phones()[0].row.link_error,
              asio::error_code(asio::error::connection_refused).message());
    EXPECT_EQ(session_->phones()[0].row.status, "1");
    ASSERT_TRUE(wait_until([&] { return mirror_.rows().at(0).link_error.size() > 0; }));
    EXPECT_EQ(diag.count_prefix(path + " unreachable: "), 1);

    // The phone listens again: the next dial reaches it.
    asio::ip::tcp::acceptor back(
        io, {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    asio::ip::tcp::socket client(io);
    client.connect(relay_at);
    asio::ip::tcp::socket accepted = back.accept();
    ASSERT_TRUE(wait_until([&] { return session_->phones()[0].row.link_error.empty(); }));
    ASSERT_TRUE(wait_until([&] { return mirror_.rows().at(0).link_error.empty(); }));
    EXPECT_EQ(mirror_.rows().at(0).status, "1");
    EXPECT_EQ(diag.count_prefix(path + " unreachable: "), 1);
    std::vector<std::string> back_lines;
    for (const std::string& line : diag.lines())
        if (line.rfind(path + " reachable again", 0) == 0) back_lines.push_back(line);
    ASSERT_EQ(back_lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        back_lines[0], std::regex(".* reachable again after [0-9]+ s, 3 attempts refused")))
        << back_lines[0];
    EXPECT_EQ(diag.count_prefix("Error handling client: "), 0);
}

// The console program's stop: every phone the session holds is told removed, detached from adb
// (waited for) and its relay closed; nothing else is detached, no kill tool runs, the monitor
// asks nothing more, and a load or a reconnect does nothing after it. The last load's summary
// stays as load_ended told it.
TEST_F(RefreshTest, StopDetachesItsOwnPhonesAndEndsItsWork) {
    paced_ = true;
    make_session();
    EXPECT_FALSE(session_->last_summary());
    apply({{"A", "B"}, {{"A", {row(kP1), row(kP2)}}, {"B", {row(kP3)}}}});
    load_and_wait();
    ASSERT_TRUE(clock_->wait_settled());  // the monitor waits for the tokens' next asking
    ASSERT_TRUE(session_->last_summary());
    EXPECT_EQ(session_->last_summary()->phones, 3u);
    EXPECT_EQ(session_->last_summary()->tokens, mirror_.last_summary().tokens);
    EXPECT_EQ(session_->last_summary()->phones, mirror_.last_summary().phones);
    const std::vector<session::PhoneView> held = session_->phones();
    ASSERT_EQ(held.size(), 3u);
    std::set<std::string> relays;
    for (const auto& phone : held) relays.insert(phone.row.relay_address);
    adb_.clear();
    mirror_.clear_phone_events();
    service_.clear_requests();

    const auto started = std::chrono::steady_clock::now();
    session_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(session_->phones().empty());
    EXPECT_TRUE(mirror_.rows().empty());
    const std::vector<session::PhoneEvent> told = mirror_.phone_events();
    ASSERT_EQ(told.size(), 3u);
    for (const auto& event : told) EXPECT_EQ(event.kind, session::PhoneEvent::Kind::Removed);
    // Every detach has run when stop() returns: its own serials only, after the server check.
    std::vector<std::string> commands = adb_.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "start-server");
    std::set<std::string> detached;
    for (std::size_t i = 1; i < commands.size(); ++i) {
        ASSERT_EQ(commands[i].rfind("disconnect ", 0), 0u) << commands[i];
        detached.insert(commands[i].substr(std::string("disconnect ").size()));
    }
    EXPECT_EQ(detached, relays);
    EXPECT_EQ(commands.size(), relays.size() + 1) << "each serial detached once";
    EXPECT_EQ(kill_runs_, 0);
    asio::io_context io;
    for (const std::string& address : relays) {
        asio::ip::tcp::socket socket(io);
        std::error_code error;
        const std::size_t colon = address.rfind(':');
        socket.connect({asio::ip::make_address(address.substr(0, colon)),
                        static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))},
                       error);
        EXPECT_TRUE(error) << "the relay " << address << " still listens";
    }

    // The time of the tokens' next asking comes: the monitor has ended, asking nothing.
    clock_->run_until(std::chrono::hours(11));
    session_->load();
    session_->reconnect({"127.0.0.1:4000"});
    session_->stop();  // a second stop has nothing left to do
    settle();
    workers_.join_all();
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_EQ(adb_.commands(), commands);
    EXPECT_EQ(mirror_.phone_events().size(), 3u);
    EXPECT_EQ(mirror_.loads_ended(), 1);
    EXPECT_EQ(session_->last_summary()->phones, 3u);
}

// The program's own waits are hours long (the monitor's five hours, the watchers' ten and more
// minutes): stop() ends them, so that the session's workers all end with it.
TEST_F(RefreshTest, StopEndsTheWaitsOfTheMonitorAndTheWatchers) {
    real_waits_ = true;
    make_session();
    apply({{"A"}, {{"A", {row(kP1)}}}});
    session_->start_watchers();
    session_->load();
    ASSERT_TRUE(mirror_.wait_loads_ended(1));
    // The load's query, the notice and the expiry asked: the watchers are at their waits.
    ASSERT_TRUE(wait_until([&] { return service_.requests().size() >= 3; }));
    session_->stop();
    auto joined = std::async(std::launch::async, [this] { workers_.join_all(); });
    EXPECT_EQ(joined.wait_for(10s), std::future_status::ready)
        << "a worker still waits after stop()";
}

}  // namespace
}  // namespace sessiontest
