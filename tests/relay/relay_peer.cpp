// A relay task as a program of its own, for tests that run it somewhere else than in the test
// process (another network namespace): relays the phone endpoints given on its command line, one
// listener each, writes "RELAY <relay address>" for each listed phone and the relay's diagnostic
// lines on standard output, and serves until it is ended.
//
//   relay_peer HOST:PORT...
#include <cstdio>
#include <string>

#include "account/rental_service.h"
#include "relay/relay.h"

int main(int argc, char** argv) {
    relay::json rows = relay::json::array();
    for (int i = 1; i < argc; ++i) rows.push_back({"id", "C", "A", "B", argv[i], "-", "-"});
    relay::RelayRegistry registry;
    relay::RelayHooks hooks;
    hooks.add_row = [](const relay::DeviceRow& row) {
        std::printf("RELAY %s\n", row.relay_address.c_str());
        std::fflush(stdout);
    };
    relay::run_relay_task(account::PhoneQuery::device_list(relay::json{{"data", rows}}), "peer",
                          registry, hooks, nullptr);
    return 1;
}
