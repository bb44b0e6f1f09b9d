// Relays: a listener on 127.0.0.1 for each phone, every connection to it relayed to the phone's
// endpoint (a plain target: host and port). Knows nothing of the rental service.
#pragma once

#include <memory>
#include <string>

#include "relay/pump.h"

namespace relay {

// Where a relay leads.
struct Target {
    std::string host;
    int port = 0;

    // "<host>:<port>".
    std::string endpoint() const { return host + ":" + std::to_string(port); }
};

// Whether a relay may listen on `port`: 1024 to 65535, and never 5555-5585, which adb takes for
// emulators (it would list a relay there twice).
bool is_relay_port(int port);

// A port that is_relay_port() and that could just be bound on 127.0.0.1; 0 when a bounded number
// of draws found none (no socket can be had: the process is out of descriptors).
int find_free_port();

// Whether a relay could listen on 127.0.0.1:`port` right now: a listener is opened there as a
// relay's is (the same address option) and closed again. False for a port that is not a relay
// port, or one another program listens on.
bool can_listen(int port);

class RelayServer;

// One relay: a listener on 127.0.0.1 and a port from find_free_port, so that only this computer
// reaches it. Each accepted connection goes to start_relayed_connection with the relay's target;
// a connection whose dial reached the phone writes "New connection from <peer address>:<port>".
// Made by RelayServer::open; stopped by stop() or when the last holder lets go of it.
class Relay {
public:
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // "127.0.0.1:<port>", the relay address (the phone's adb serial), and its port.
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    const Target& target() const { return target_; }

    // Closes the listener and ends every connection relayed through it. Returns once the listener
    // is closed; a second call does nothing.
    void stop();

    struct State;  // relay.cpp

private:
    friend class RelayServer;
    Relay(std::shared_ptr<State> state, int port, Target target);

    std::shared_ptr<State> state_;
    int port_;
    std::string address_;
    Target target_;
};

// The listeners of the program: one thread accepts for every relay opened on it; the relayed
// connections have workers of their own (pump.h).
class RelayServer {
public:
    RelayServer();
    // Stops every relay still open and the accepting thread.
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Opens a relay to `target`, each dial's outcome going to `report` (see DialReport; called
    // on the connection's worker, possibly after the relay has stopped). It listens on
    // `preferred_port` when that is a relay port (is_relay_port) that can be listened on now,
    // connections of an earlier listener there still closing (TIME_WAIT) included; otherwise, as
    // with 0, on a port from find_free_port: the relay's port() tells which. Nothing when no
    // listener could be opened; when no free port could be found at all, with the diagnostic
    // line "No free local port for <host>:<port>". Safe from any thread.
    std::shared_ptr<Relay> open(const Target& target, DialReport report = {},
                                int preferred_port = 0);

    struct Core;  // relay.cpp

private:
    std::shared_ptr<Core> core_;
};

}  // namespace relay
