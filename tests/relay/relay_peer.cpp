// Relays as a program of their own, for tests that run them somewhere else than in the test
// process (another network namespace): one relay for each phone endpoint given on the command
// line, "RELAY <relay address>" for each on standard output with the relays' diagnostic lines,
// serving until the program is ended.
//
//   relay_peer [--link-watch IDLE_MS,INTERVAL_MS,PROBES,TIMEOUT_MS] HOST:PORT...
//
// --link-watch: the link watch of the connections to the phones instead of the built-in one (the
// dial's SYN retries stay the built-in ones).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/pump.h"
#include "relay/relay.h"

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--link-watch") == 0) {
        long long idle = 0, interval = 0, timeout = 0;
        int probes = 0;
        if (std::sscanf(argv[2], "%lld,%lld,%d,%lld", &idle, &interval, &probes, &timeout) != 4) {
            std::fprintf(stderr, "relay_peer: --link-watch IDLE_MS,INTERVAL_MS,PROBES,TIMEOUT_MS\n");
            return 2;
        }
        relay::PumpSettings settings = relay::pump_settings();
        settings.link = {std::chrono::milliseconds(idle), std::chrono::milliseconds(interval),
                         probes, std::chrono::milliseconds(timeout), settings.link.connect_retries};
        relay::set_pump_settings(settings);
        first = 3;
    }
    relay::RelayServer server;
    std::vector<std::shared_ptr<relay::Relay>> relays;
    for (int i = first; i < argc; ++i) {
        const std::string endpoint = argv[i];
        const std::size_t colon = endpoint.rfind(':');
        if (colon == std::string::npos) return 2;
        auto relay =
            server.open({endpoint.substr(0, colon), std::stoi(endpoint.substr(colon + 1))});
        if (!relay) return 1;
        std::printf("RELAY %s\n", relay->address().c_str());
        std::fflush(stdout);
        relays.push_back(std::move(relay));
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
