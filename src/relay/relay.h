// The load command, the relay task of one token and the connection pump.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account/rental_service.h"
#include "relay/device_row.h"
#include "relay/relay_registry.h"

namespace relay {

using json = nlohmann::json;

// What a relay task needs from the rest of the program.
struct RelayHooks {
    // Starts "adb connect <relay address>" in a worker of its own; must return at once.
    std::function<void(const std::string& relay_address)> connect;
    // Hands a row to the device table; must return at once.
    std::function<void(const DeviceRow& row)> add_row;
};

// One usable row of a device list reply.
struct PhoneRow {
    std::string name;  // display name
    std::string host;
    int port = 0;
    std::string expiry;
    std::string status;
};

// Pure: a row of a device list reply, [?, C, A, B, "host:port", expiry, status, ...], read as
// the phone it names (display name A-B-C); nothing when the row is unusable. Usable: at least
// seven elements, texts in 1 to 4, an endpoint with exactly one ":", a decimal port from 1 to
// 65535, and a host that can be dialled (not empty, no space, NUL or other control character:
// C0, DEL, or a C1 control written in UTF-8; not the unspecified address "0" / "0.0.0.0").
std::optional<PhoneRow> read_phone_row(const json& row);

// A port from 1024 to 65535, never 5555-5585, that could just be bound on 127.0.0.1; 0 when a
// bounded number of draws found none (no socket can be had: the process is out of descriptors).
int find_free_port();

// The relay task for one token. Sets up one listener per usable row of `phones` (the outcome of
// the token's phone query; anything but a device list opens nothing), each on 127.0.0.1 and a
// port from find_free_port, so that only this computer reaches it; its relay address is
// "127.0.0.1:<port>". Then serves them until serving fails or `stop` becomes true (checked at
// least once a second; the program passes nullptr and serves for the rest of the run). Blocks its
// caller: the program runs it in a thread of its own.
void run_relay_task(const account::PhoneQuery& phones, const std::string& token,
                    RelayRegistry& registry, const RelayHooks& hooks,
                    const std::atomic<bool>* stop = nullptr);

// How many phones a relay task sets up for `phones`: the usable rows of the reply's "data" up to
// the first unusable one; 0 for anything but a device list with a list of rows.
std::size_t usable_phones(const account::PhoneQuery& phones);

// What the load command needs from the rest of the program.
struct LoadHooks {
    std::function<void()> start_monitor;                                  // the liveness monitor
    std::function<std::optional<std::vector<std::string>>()> get_tokens;  // the token file
    std::function<account::PhoneQuery(const std::string& token)> query;   // the token's phones
    // Makes sure the adb server runs ("adb start-server", waited for). Called once, before the
    // first relay task that will attach phones: the tasks' connects start at nearly the same
    // moment, and adb clients that find no server all race to start one, most of them failing.
    std::function<void()> start_adb_server;
    // Starts run_relay_task(outcome, token, ...) in a new detached thread; returns at once.
    std::function<void(account::PhoneQuery outcome, std::string token)> start_task;
    // Optional: told just before token `index` (from 0) of `count` is asked for.
    std::function<void(std::size_t index, std::size_t count, const std::string& token)> asking;
};

// How a load went, counted from the answers (the relay tasks set up on their own afterwards).
struct LoadSummary {
    bool tokens_read = false;        // false: the token file could not be read
    std::size_t tokens = 0;          // tokens asked for
    std::size_t phones = 0;          // phones the relay tasks were given (usable_phones)
    std::size_t without_phones = 0;  // tokens answered with no usable phone
    std::size_t failed = 0;          // tokens refused or not answered (a failure outcome)
};

// The load command: monitor first, then per token in file order the query and its relay task;
// the adb server is made sure of before the first task that has phones to attach. Blocks while
// the queries run: the window runs it in a worker.
LoadSummary run_load(const LoadHooks& hooks);

}  // namespace relay
