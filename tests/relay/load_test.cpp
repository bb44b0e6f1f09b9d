// The load command's order, the relay registry under concurrent writers and the free-port draw.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "account/rental_service.h"
#include "relay/relay.h"
#include "relay/relay_registry.h"

namespace {

using relay::json;

// Every hook writes to one shared list, so the comparison pins how the steps interleave: a token
// is announced, queried and given its task before the next token's turn. Token t1 is listed twice
// and is queried and started twice, so duplicates are not merged.
TEST(LoadCommand, MonitorFirstThenEachTokensQueryAndTaskInFileOrder) {
    std::vector<std::string> events;
    std::vector<account::PhoneQuery> task_outcomes;
    relay::LoadHooks hooks;
    hooks.start_monitor = [&] { events.push_back("monitor"); };
    hooks.get_tokens = [&] {
        events.push_back("read tokens");
        return std::optional<std::vector<std::string>>({"t1", "t2", "t1"});
    };
    hooks.query = [&](const std::string& token) {
        events.push_back("query " + token);
        // The size is read after the push, so the reply carries the position of its own query
        // event. The first query of t1 is the fourth event and yields "t1#4"; its second is the
        // eleventh and yields "t1#11", which tells the two replies for the same token apart. The
        // empty data array is still a device list, and the adb server is expected for it.
        return account::PhoneQuery::device_list(
            json{{"data", json::array()}, {"for", token + "#" + std::to_string(events.size())}});
    };
    hooks.start_adb_server = [&] { events.push_back("adb server"); };
    hooks.start_task = [&](account::PhoneQuery outcome, std::string token) {
        events.push_back("task " + token);
        task_outcomes.push_back(std::move(outcome));
    };
    // The index counts from zero and the text from one: index 0 of 3 is recorded as "asking 1/3".
    hooks.asking = [&](std::size_t index, std::size_t count, const std::string& token) {
        events.push_back("asking " + std::to_string(index + 1) + "/" + std::to_string(count) + " " +
                         token);
    };
    relay::run_load(hooks);
    EXPECT_EQ(events,
              (std::vector<std::string>{"monitor", "read tokens", "asking 1/3 t1", "query t1",
                                        "adb server", "task t1", "asking 2/3 t2", "query t2",
                                        "task t2", "asking 3/3 t1", "query t1", "task t1"}));
    ASSERT_EQ(task_outcomes.size(), 3u);
    EXPECT_EQ(task_outcomes[0].reply["for"], "t1#4");  // each task gets its own token's outcome
    EXPECT_EQ(task_outcomes[1].reply["for"], "t2#8");
    EXPECT_EQ(task_outcomes[2].reply["for"], "t1#11");
}

// The adb server is made sure of once per load, just before the first task with phones to
// attach: never for a load in which no token has any.
TEST(LoadCommand, AdbServerStartsOnceBeforeTheFirstTaskWithPhones) {
    // One row without any fields. The cases below expect the adb server for this outcome too, so
    // its start does not depend on how complete the rows are.
    const account::PhoneQuery phones =
        account::PhoneQuery::device_list(json{{"data", json::array({json::array()})}});
    struct Case {
        const char* name;
        std::vector<account::PhoneQuery> outcomes;  // one per token, in file order
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"refused, no phones, then phones",
         {account::PhoneQuery::refused(), account::PhoneQuery::no_phones(), phones, phones},
         {"task", "task", "adb server", "task", "task"}},
        {"nothing to attach",
         {account::PhoneQuery::no_answer(), account::PhoneQuery::no_phones()},
         {"task", "task"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> events;
        std::size_t asked = 0;
        relay::LoadHooks hooks;
        // All tokens have the same text here, as only their number matters. The monitor and asking
        // hooks stay unset, so this test also relies on run_load accepting a load without them.
        hooks.get_tokens = [&] {
            return std::optional<std::vector<std::string>>(
                std::vector<std::string>(c.outcomes.size(), "tok"));
        };
        // Outcomes are dealt out by call order, which fits as long as each token is queried once
        // and in order. One query too many makes at() throw instead of reading past the end.
        hooks.query = [&](const std::string&) { return c.outcomes.at(asked++); };
        hooks.start_adb_server = [&] { events.push_back("adb server"); };
        hooks.start_task = [&](account::PhoneQuery, std::string) { events.push_back("task"); };
        relay::run_load(hooks);
        EXPECT_EQ(events, c.events);
    }
}

TEST(LoadCommand, UnreadableTokenFileStopsAfterTheMonitor) {
    std::vector<std::string> events;
    relay::LoadHooks hooks;
    hooks.start_monitor = [&] { events.push_back("monitor"); };
    // An optional without a value stands for a failed read, which differs from an optional holding
    // an empty list.
    hooks.get_tokens = [&] { return std::optional<std::vector<std::string>>(); };
    // This hook and the task hook below are set only to catch a call: either one would add an
    // event and break the comparison with the lone "monitor".
    hooks.query = [&](const std::string&) {
        events.push_back("query");
        return account::PhoneQuery::no_phones();
    };
    hooks.start_task = [&](account::PhoneQuery, std::string) { events.push_back("task"); };
    const relay::LoadSummary summary = relay::run_load(hooks);
    EXPECT_EQ(events, std::vector<std::string>{"monitor"});
    EXPECT_FALSE(summary.tokens_read);
    EXPECT_EQ(summary.tokens, 0u);
}

// The summary counts phones as the relay tasks will set them up: usable rows up to the first
// unusable one. A token whose answer gives no phone counts as without phones; a refused or
// unanswered one as failed.
TEST(LoadCommand, SummaryCountsPhonesTokensWithoutPhonesAndFailures) {
    using account::PhoneQuery;
    const json good = {0, "C", "A", "B", "127.0.0.1:5000", "2030-01-01", "ON"};
    // Differs from the good row only in the fifth field, which has no port.
    const json bad_endpoint = {0, "C", "A", "B", "127.0.0.1", "2030-01-01", "ON"};
    const struct {
        const char* token;
        PhoneQuery outcome;
        // Counting ends at the first bad row: good, bad, good gives 1 although two rows are good,
        // and bad, good gives 0.
        std::size_t phones;  // usable_phones
    } cases[] = {
        {"two", PhoneQuery::device_list({{"data", {good, good}}}), 2},
        {"no_phones", PhoneQuery::no_phones(), 0},
        {"refused", PhoneQuery::refused(), 0},
        {"no_answer", PhoneQuery::no_answer(), 0},
        {"good_bad_good", PhoneQuery::device_list({{"data", {good, bad_endpoint, good}}}), 1},
        {"bad_first", PhoneQuery::device_list({{"data", {bad_endpoint, good}}}), 0},
        {"data_not_array", PhoneQuery::device_list({{"data", {{"phone", "x"}}}}), 0},
        {"short_row", PhoneQuery::device_list({{"data", {{0, "C", "A", "B", "127.0.0.1:5000"}}}}),
         0},
    };
    std::vector<std::string> tokens;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        // Checks the count for the single outcome first, so that a wrong total further down can be
        // traced to its case.
        EXPECT_EQ(relay::usable_phones(c.outcome), c.phones);
        tokens.push_back(c.token);
    }
    relay::LoadHooks hooks;
    hooks.get_tokens = [&] { return std::optional<std::vector<std::string>>(tokens); };
    // The case name doubles as the token, which lets the query find its outcome without depending
    // on call order.
    hooks.query = [&](const std::string& token) {
        for (const auto& c : cases)
            if (token == c.token) return c.outcome;
        return PhoneQuery::no_answer();
    };
    const relay::LoadSummary summary = relay::run_load(hooks);
    EXPECT_TRUE(summary.tokens_read);
    // The eight tokens split into two with phones, four without and two failed. Phones are 2 from
    // "two" plus 1 from "good_bad_good". Without phones are "no_phones", "bad_first",
    // "data_not_array" and "short_row": a malformed list lands there, not among the failures.
    EXPECT_EQ(summary.tokens, 8u);
    EXPECT_EQ(summary.phones, 3u);
    EXPECT_EQ(summary.without_phones, 4u);
    EXPECT_EQ(summary.failed, 2u);
}

// Writers on several threads: every address lands in its token's list, each writer's in order,
// while readers copy the lists.
TEST(RelayRegistry, ConcurrentAppendsKeepEveryAddressInOrder) {
    relay::RelayRegistry registry;
    constexpr int kWriters = 8, kEach = 500;
    // Keeps the reader copying while the writers run. It is cleared only after they have all
    // joined, and must be cleared before the reader is joined, or that join would never return.
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        while (writing) {
            // The copy itself is thrown away; what matters is that it overlaps with appends to the
            // same list.
            auto copy = registry.copy("even");
            (void)copy;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&registry, w] {
            // Writers 0, 2, 4 and 6 share "even" and the others share "odd", so four threads
            // compete for each list. An entry such as "6:41" names its writer and that writer's
            // running index.
            for (int i = 0; i < kEach; ++i)
                registry.append(w % 2 ? "odd" : "even",
                                std::to_string(w) + ":" + std::to_string(i));
        });
    for (auto& t : writers) t.join();
    writing = false;
    reader.join();

    for (const char* token : {"even", "odd"}) {
        auto list = registry.copy(token);
        // Four writers with 500 entries each make 2000 per token, so a lost append shows up here.
        EXPECT_EQ(list.size(), std::size_t{kWriters / 2 * kEach});
        // A writer not seen yet starts at 0, the map's default. Entries of different writers may
        // mix freely; only the order within one writer is checked, and a lost, repeated or swapped
        // entry breaks its sequence.
        std::map<int, int> next;  // writer -> next index expected
        for (const auto& entry : list) {
            int w = std::stoi(entry.substr(0, entry.find(':')));
            int i = std::stoi(entry.substr(entry.find(':') + 1));
            EXPECT_EQ(i, next[w]++) << entry;
        }
    }
    // Copying the list of a token that was never appended to gives an empty list.
    EXPECT_TRUE(registry.copy("none").empty());
}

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
    // An even draw over roughly 64,500 ports gives about 17,000 different ones in 20,000 tries, so
    // the bound leaves ample room for chance.
    EXPECT_GT(seen.size(), 10000u);  // spread over the range, not a few favourites

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(asio::ip::tcp::v4());
    std::error_code error;
    // Draws a fresh port right before binding, since another process could take an older one
    // meanwhile. The address-reuse option is not set on this acceptor.
    acceptor.bind(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(relay::find_free_port())},
        error);
    EXPECT_FALSE(error) << error.message();
}

}  // namespace
