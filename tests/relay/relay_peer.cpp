// Relays as a program of their own, for tests that run them somewhere else than in the test
// process (another network namespace): one relay for each phone endpoint given on the command
// line, "RELAY <relay address>" for each on standard output with the relays' diagnostic lines,
// serving until the program is ended.
//
//   relay_peer HOST:PORT...
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay.h"

int main(int argc, char** argv) {
    relay::RelayServer server;
    std::vector<std::shared_ptr<relay::Relay>> relays;
    for (int i = 1; i < argc; ++i) {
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
