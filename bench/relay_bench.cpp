// relay_bench: measures the project's relay against a direct connection and against socat, on
// 127.0.0.1, and adb through the relay against adb direct to the emulated phone.
//
//   relay_bench [--quick] [--no-adb]
//
// The relay runs in a child process (this program with --relay-child), exactly as the program
// runs it (relay::RelayServer), so that its CPU time and resident memory can be read as another
// process's figures (support/system.h).
// The far end of every connection is a target server in this process: per connection a header of
// one mode byte and a 64-bit length, then
//   'S' sink:  reads <length> bytes, answers one byte;
//   'B' both:  reads <length> bytes while writing <length> bytes;
//   'E' echo:  writes back whatever it reads, until end of stream;
//   'H' hold:  counts the connection and waits for its end;
//   'W' bulk, then hold: reads <length> bytes, writes <length> bytes, then holds as 'H' does.
// Figures are printed beside their goals (met or not); nothing is asserted. Linux only.
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "relay/pump.h"
#include "relay/relay.h"
#include "support/adb_fixture.h"
#include "support/child_process.h"
#include "support/system.h"
#include "support/phone_fixture.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kIo = 64 * 1024;  // the bench's own read and write size

asio::io_context& sync_context() {
    static auto* context = new asio::io_context;  // sockets here are used only synchronously
    return *context;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the target server ----------------------------------------------------------------------

class TargetServer {
public:
    TargetServer() : acceptor_(sync_context()) {
        tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
        acceptor_.open(where.protocol());
        acceptor_.bind(where);
        acceptor_.listen(asio::socket_base::max_listen_connections);
        port_ = acceptor_.local_endpoint().port();
        std::thread([this] { accept_loop(); }).detach();
    }
    unsigned short port() const { return port_; }
    int held() const { return held_; }

private:
    void accept_loop() {
        for (;;) {
            std::error_code error;
            tcp::socket socket(sync_context());
            acceptor_.accept(socket, error);
            if (error) continue;
            socket.set_option(tcp::no_delay(true), error);
            std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
        }
    }

    static bool read_all(tcp::socket& s, std::uint64_t bytes) {
        std::vector<char> buffer(kIo);
        while (bytes > 0) {
            std::error_code error;
            std::size_t n = s.read_some(
                asio::buffer(buffer.data(), std::min<std::uint64_t>(kIo, bytes)), error);
            if (error) return false;
            bytes -= n;
        }
        return true;
    }
    static void write_all(tcp::socket& s, std::uint64_t bytes) {
        std::vector<char> buffer(kIo, 'x');
        while (bytes > 0) {
            std::error_code error;
            std::size_t n = asio::write(
                s, asio::buffer(buffer.data(), std::min<std::uint64_t>(kIo, bytes)), error);
            if (error) return;
            bytes -= n;
        }
    }
    static void wait_end(tcp::socket& s) {
        char c;
        std::error_code error;
        while (!error) s.read_some(asio::buffer(&c, 1), error);
    }

    void serve(tcp::socket s) {
        char header[9];
        std::error_code error;
        asio::read(s, asio::buffer(header), error);
        if (error) return;
        std::uint64_t length;
        std::memcpy(&length, header + 1, 8);
        switch (header[0]) {
            case 'S':
                if (read_all(s, length)) asio::write(s, asio::buffer("k", 1), error);
                wait_end(s);
                break;
            case 'B': {
                std::thread writer([&s, length] { write_all(s, length); });
                read_all(s, length);
                writer.join();
                wait_end(s);
                break;
            }
            case 'E': {
                std::vector<char> buffer(kIo);
                for (;;) {
                    std::size_t n = s.read_some(asio::buffer(buffer), error);
                    if (error) break;
                    asio::write(s, asio::buffer(buffer.data(), n), error);
                    if (error) break;
                }
                break;
            }
            case 'W':
                if (!read_all(s, length)) break;
                write_all(s, length);
                [[fallthrough]];
            case 'H':
                ++held_;
                wait_end(s);
                --held_;
                break;
        }
    }

    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<int> held_{0};
};

// ---- child processes ------------------------------------------------------------------------

// Ends a child the bench started: a relay child ends by itself once its standard input closes.
void stop(testsupport::ChildProcess& child) {
    if (!child.started()) return;
    child.close_stdin();
    if (!child.wait(std::chrono::seconds(5))) {
        child.kill();
        child.wait(std::chrono::seconds(10));
    }
    child = testsupport::ChildProcess();
}

int pid_of(const testsupport::ChildProcess& child) { return static_cast<int>(child.id()); }


bool wait_connectable(unsigned short port, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        tcp::socket s(sync_context());
        std::error_code error;
        s.connect({asio::ip::address_v4::loopback(), port}, error);
        if (!error) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The relay child: one relay per endpoint, its relay addresses read from the lines
// "<relay>  -  <endpoint>" it writes, as the program does. Its output goes to a file of its own,
// which nobody reads after those lines: a pipe that nobody read would stop the relay once full.
struct RelayChild {
    testsupport::ChildProcess child;
    std::vector<std::string> relays;
    std::string output_file;
    ~RelayChild() {
        stop(child);
        if (!output_file.empty()) std::remove(output_file.c_str());
    }
};

void start_relay_child(RelayChild& relay, const std::vector<std::string>& endpoints,
                       const std::string& mode = "--relay-child") {
    static int started = 0;
    const std::string name = "morventa-relay-child-" +
                             std::to_string(testsupport::current_process_id()) + "-" +
                             std::to_string(++started) + ".log";
    relay.output_file = (std::filesystem::temp_directory_path() / name).string();
    std::vector<std::string> args{mode};
    args.insert(args.end(), endpoints.begin(), endpoints.end());
    testsupport::ChildOptions options;
    options.stdin_pipe = true;
    options.stdout_to = testsupport::ChildOptions::Stdout::File;
    options.output_file = relay.output_file;
    if (!relay.child.start(platform::executable_path(), args, options))
        throw std::runtime_error("cannot start the relay child");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (relay.relays.size() < endpoints.size()) {
        if (relay.child.wait(std::chrono::milliseconds(0)))
            throw std::runtime_error("the relay child ended");
        if (Clock::now() > deadline) throw std::runtime_error("the relay child names no relay");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        relay.relays.clear();
        std::ifstream in(relay.output_file);
        for (std::string line; std::getline(in, line);) {
            auto sep = line.find("  -  ");
            if (sep != std::string::npos) relay.relays.push_back(line.substr(0, sep));
        }
    }
    relay.relays.resize(endpoints.size());
}

int relay_child_main(int argc, char** argv) {
    // "--pieces-child": the relay without kernel pipes, as where the system has none.
    if (std::string(argv[1]) == "--pieces-child") {
        relay::PumpSettings settings = relay::pump_settings();
        settings.zero_copy = false;
        relay::set_pump_settings(settings);
    }
    // What the program does at start.
    platform::raise_open_file_limit();
    platform::limit_allocator_arenas();
    std::thread([] {  // ends with the parent
        while (std::getchar() != EOF) {
        }
        std::_Exit(0);
    })
        .detach();
    relay::RelayServer server;
    std::vector<std::shared_ptr<relay::Relay>> relays;
    for (int i = 2; i < argc; ++i) {
        const std::string endpoint = argv[i];
        const std::size_t colon = endpoint.rfind(':');
        auto relay =
            server.open({endpoint.substr(0, colon), std::stoi(endpoint.substr(colon + 1))});
        if (!relay) return 1;
        diag::line(relay->address() + "  -  " + endpoint);
        relays.push_back(std::move(relay));
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The reference relay: the least a relay can do on this machine, to show the limit beside the
// project's relay. Per connection two threads, each moving one direction through a kernel pipe
// (splice(2), nothing copied through the process) with no switch between small and bulk data and
// Nagle's algorithm left on (no TCP_NODELAY). It writes "<address>  -  <endpoint>" for its one
// listener, like the relay child.
void reference_pump(tcp::socket& from, tcp::socket& to, std::atomic<bool>& ended) {
    platform::KernelPipe pipe;
    std::error_code error;
    if (pipe.open(relay::kPipeCapacity, error)) {
        const auto source = static_cast<std::intptr_t>(from.native_handle());
        const auto destination = static_cast<std::intptr_t>(to.native_handle());
        for (;;) {
            bool timed_out = false;
            const std::size_t got = pipe.fill(source, timed_out, error);
            if (error || timed_out || got == 0) break;
            if (pipe.drain(destination, got, false, error) != got) break;
        }
    }
    if (!ended.exchange(true)) {
        std::error_code ignored;
        from.shutdown(tcp::socket::shutdown_both, ignored);
        to.shutdown(tcp::socket::shutdown_both, ignored);
    }
}

int reference_child_main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string endpoint = argv[2];
    const auto target = static_cast<unsigned short>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    platform::raise_open_file_limit();
    std::thread([] {  // ends with the parent
        while (std::getchar() != EOF) {
        }
        std::_Exit(0);
    })
        .detach();
    tcp::acceptor acceptor(sync_context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::printf("127.0.0.1:%u  -  %s\n", acceptor.local_endpoint().port(), endpoint.c_str());
    std::fflush(stdout);
    for (;;) {
        std::error_code error;
        auto client = std::make_shared<tcp::socket>(sync_context());
        acceptor.accept(*client, error);
        if (error) continue;
        std::thread([client, target] {
            auto phone = std::make_shared<tcp::socket>(sync_context());
            std::error_code error;
            phone->connect({asio::ip::address_v4::loopback(), target}, error);
            if (error) return;
            auto ended = std::make_shared<std::atomic<bool>>(false);
            std::thread back([client, phone, ended] { reference_pump(*phone, *client, *ended); });
            reference_pump(*client, *phone, *ended);
            back.join();
        }).detach();
    }
}

// ---- the measurements -----------------------------------------------------------------------

struct Path {
    std::string name;
    unsigned short port;
    int pid;  // the process that relays (0: none)
};

// The path through the first relay of a relay child.
Path relay_path(const std::string& name, const RelayChild& relay) {
    const std::string& address = relay.relays[0];
    return {name, static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1))),
            pid_of(relay.child)};
}

tcp::socket dial(unsigned short port) {
    tcp::socket s(sync_context());
    s.connect({asio::ip::address_v4::loopback(), port});
    s.set_option(tcp::no_delay(true));
    return s;
}

void send_header(tcp::socket& s, char mode, std::uint64_t length) {
    char header[9];
    header[0] = mode;
    std::memcpy(header + 1, &length, 8);
    asio::write(s, asio::buffer(header));
}

// Seconds for `bytes` one way: from the first byte sent to the target's answer.
double one_way(unsigned short port, std::uint64_t bytes) {
    tcp::socket s = dial(port);
    std::vector<char> buffer(kIo, 'y');
    auto start = Clock::now();
    send_header(s, 'S', bytes);
    for (std::uint64_t left = bytes; left > 0;) {
        std::size_t n =
            asio::write(s, asio::buffer(buffer.data(), std::min<std::uint64_t>(kIo, left)));
        left -= n;
    }
    char ack;
    asio::read(s, asio::buffer(&ack, 1));
    return seconds_since(start);
}

// Seconds for `bytes` each way at once.
double both_ways(unsigned short port, std::uint64_t bytes) {
    tcp::socket s = dial(port);
    auto start = Clock::now();
    send_header(s, 'B', bytes);
    std::thread writer([&s, bytes] {
        std::vector<char> buffer(kIo, 'z');
        for (std::uint64_t left = bytes; left > 0;)
            left -= asio::write(s, asio::buffer(buffer.data(), std::min<std::uint64_t>(kIo, left)));
    });
    std::vector<char> buffer(kIo);
    for (std::uint64_t left = bytes; left > 0;)
        left -= s.read_some(asio::buffer(buffer.data(), std::min<std::uint64_t>(kIo, left)));
    writer.join();
    return seconds_since(start);
}

struct Latency {
    double median_us = 0, p99_us = 0;
};

// Round trips of `size` bytes: `rounds` of them, or as many as fit in `budget` (a path that
// stalls, like socat with Nagle's algorithm on a 16 KiB message, would take minutes).
Latency ping_pong(unsigned short port, std::size_t size, int rounds,
                  std::chrono::milliseconds budget) {
    tcp::socket s = dial(port);
    send_header(s, 'E', 0);
    std::string out(size, 'p'), in(size, '\0');
    std::vector<double> us;
    auto stop_at = Clock::now() + budget;
    for (int i = -rounds / 10; i < rounds && (i < 50 || Clock::now() < stop_at);
         ++i) {  // the first tenth warms up
        auto start = Clock::now();
        asio::write(s, asio::buffer(out));
        asio::read(s, asio::buffer(in.data(), in.size()));
        if (i >= 0) us.push_back(seconds_since(start) * 1e6);
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

std::uint64_t checksum(const std::string& data) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
    return h;
}

// `count` connections at once, each echoing `bytes` of its own; seconds, and how many came back
// byte-exact.
std::pair<double, int> parallel(unsigned short port, int count, std::size_t bytes) {
    struct Conn {
        explicit Conn(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        std::string out, in;
        char header[9];
    };
    asio::io_context io;
    std::vector<std::unique_ptr<Conn>> conns;
    std::mt19937_64 random(42);
    int good = 0;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto c = std::make_unique<Conn>(io);
        c->out.resize(bytes);
        for (auto& ch : c->out) ch = static_cast<char>(random());
        c->in.resize(bytes);
        c->header[0] = 'E';
        std::uint64_t zero = 0;
        std::memcpy(c->header + 1, &zero, 8);
        Conn* p = c.get();
        p->socket.async_connect({asio::ip::address_v4::loopback(), port}, [p, &good](
                                                                              std::error_code e) {
            if (e) return;
            std::error_code ignored;
            p->socket.set_option(tcp::no_delay(true), ignored);
            std::array<asio::const_buffer, 2> out{asio::buffer(p->header), asio::buffer(p->out)};
            asio::async_write(p->socket, out, [](std::error_code, std::size_t) {});
            asio::async_read(p->socket, asio::buffer(p->in),
                             [p, &good](std::error_code e2, std::size_t) {
                                 if (!e2 && checksum(p->in) == checksum(p->out)) ++good;
                             });
        });
        conns.push_back(std::move(c));
    }
    io.run_for(std::chrono::seconds(120));
    return {seconds_since(start), good};
}


// `ports.size()` connections at once, one per port, each moving `bytes` both ways at once
// ('B'); the relaying process's descriptors sampled meanwhile. Seconds, and the most descriptors.
std::pair<double, std::size_t> bulk_at_once(const std::vector<unsigned short>& ports,
                                            std::uint64_t bytes, int pid) {
    struct Conn {
        explicit Conn(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        char header[9];
        std::uint64_t sent = 0, received = 0;
        std::vector<char> in = std::vector<char>(kIo);
    };
    static const std::vector<char> out(kIo, 'b');
    asio::io_context io;
    std::vector<std::unique_ptr<Conn>> conns;
    std::atomic<bool> running{true};
    std::size_t peak = testsupport::process_descriptor_count(pid);
    std::thread sampler([&] {
        while (running) {
            peak = std::max(peak, testsupport::process_descriptor_count(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto start = Clock::now();
    for (unsigned short port : ports) {
        auto c = std::make_unique<Conn>(io);
        Conn* p = c.get();
        p->header[0] = 'B';
        std::memcpy(p->header + 1, &bytes, 8);
        p->socket.async_connect({asio::ip::address_v4::loopback(), port}, [p, bytes](
                                                                              std::error_code e) {
            if (e) return;
            std::error_code ignored;
            p->socket.set_option(tcp::no_delay(true), ignored);
            auto write_more = std::make_shared<std::function<void()>>();
            *write_more = [p, bytes, write_more] {
                if (p->sent >= bytes) return;
                const std::size_t n = std::min<std::uint64_t>(kIo, bytes - p->sent);
                asio::async_write(p->socket, asio::buffer(out.data(), n),
                                  [p, write_more](std::error_code e2, std::size_t done) {
                                      p->sent += done;
                                      if (!e2) (*write_more)();
                                  });
            };
            asio::async_write(p->socket, asio::buffer(p->header),
                              [write_more](std::error_code e2, std::size_t) {
                                  if (!e2) (*write_more)();
                              });
            auto read_more = std::make_shared<std::function<void()>>();
            *read_more = [p, bytes, read_more] {
                if (p->received >= bytes) return;
                p->socket.async_read_some(asio::buffer(p->in),
                                          [p, read_more](std::error_code e2, std::size_t done) {
                                              p->received += done;
                                              if (!e2) (*read_more)();
                                          });
            };
            (*read_more)();
        });
        conns.push_back(std::move(c));
    }
    io.run_for(std::chrono::seconds(300));
    const double seconds = seconds_since(start);
    running = false;
    sampler.join();
    return {seconds, peak};
}

// Resident memory of the relaying process per idle relayed connection: first `count`
// connections that never carried bulk data, then, with those still open, `count` more that each
// carried `bulk` bytes each way (one way, then back) and then stayed idle for longer than the
// relay's quiet pause. Bytes per connection of each batch.
struct IdleMemory {
    double never_bulk = 0, after_bulk = 0;
};
std::optional<IdleMemory> memory_per_idle(const Path& path, TargetServer& target, int count,
                                          bool pss, std::uint64_t bulk) {
    if (!path.pid) return std::nullopt;
    auto measure = [&] { return pss ? testsupport::process_tree_proportional_bytes(path.pid) : testsupport::process_resident_bytes(path.pid); };
    std::vector<tcp::socket> open;
    std::vector<char> buffer(kIo, 'w');
    auto deadline = Clock::now() + std::chrono::seconds(120);
    auto open_batch = [&](std::uint64_t carried) {
        for (int i = 0; i < count; ++i) {
            open.push_back(dial(path.port));
            send_header(open.back(), carried ? 'W' : 'H', carried);
            for (std::uint64_t left = carried; left > 0;)
                left -= asio::write(
                    open.back(), asio::buffer(buffer.data(), std::min<std::uint64_t>(kIo, left)));
            for (std::uint64_t left = carried; left > 0;)
                left -= open.back().read_some(
                    asio::buffer(buffer.data(), std::min<std::uint64_t>(kIo, left)));
        }
        while (target.held() < static_cast<int>(open.size()) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(relay::kQuietPause + std::chrono::milliseconds(300));
        return target.held() >= static_cast<int>(open.size());
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double before = measure();
    bool all = open_batch(0);
    const double idle = measure();
    all = all && open_batch(bulk);
    const double after_bulk = measure();
    open.clear();
    while (target.held() > 0 && Clock::now() < deadline + std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!all) return std::nullopt;
    return IdleMemory{(idle - before) / count, (after_bulk - idle) / count};
}

// ---- printing --------------------------------------------------------------------------------

// A goal of the relay, its figure from this run, and whether the figure meets it.
struct Goal {
    std::string what, figure;
    bool met;
};
std::vector<Goal>& goals() {
    static std::vector<Goal> all;
    return all;
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Prints the goal under the figure it belongs to and keeps it for the summary.
void goal(const std::string& what, const std::string& figure, bool met) {
    std::printf("    goal %-40s %-28s %s\n", what.c_str(), figure.c_str(), met ? "met" : "NOT met");
    std::fflush(stdout);
    goals().push_back({what, figure, met});
}

// A goal that is a ratio of the relay's figure to another path's: `at_least` or at most `bound`.
void ratio_goal(const std::string& what, const std::map<std::string, double>& v,
                const std::string& other, double bound, bool at_least) {
    auto relay = v.find("relay"), it = v.find(other);
    if (relay == v.end() || it == v.end() || it->second <= 0) {
        goal(what, "not measured", false);
        return;
    }
    const double ratio = relay->second / it->second;
    std::string figure = "relay/" + other + " " + format("%.2f", ratio);
    auto reference = v.find("reference");
    if (reference != v.end()) figure += " (reference " + format("%.2f)", reference->second / it->second);
    goal(what, figure, at_least ? ratio >= bound : ratio <= bound);
}

// The median of each path's rounds.
std::map<std::string, double> medians(std::map<std::string, std::vector<double>> rounds) {
    std::map<std::string, double> middle;
    for (auto& [name, v] : rounds) {
        if (v.empty()) continue;
        std::sort(v.begin(), v.end());
        middle[name] = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    return middle;
}

// The lowest and the highest figure of each path over the rounds.
void spread(const std::string& unit, const std::map<std::string, std::vector<double>>& rounds) {
    std::printf("  %-32s", ("spread over " + std::to_string(rounds.begin()->second.size()) +
                            " rounds, low-high")
                               .c_str());
    for (const char* name : {"relay", "pieces", "reference", "direct", "socat"}) {
        auto it = rounds.find(name);
        if (it == rounds.end() || it->second.empty()) continue;
        auto [low, high] = std::minmax_element(it->second.begin(), it->second.end());
        std::printf("  %s %.2f-%.2f", name, *low, *high);
    }
    std::printf("  %s\n", unit.c_str());
    std::fflush(stdout);
}

void report(const std::string& figure, const std::string& unit,
            const std::map<std::string, double>& v) {
    std::printf("%-34s", figure.c_str());
    for (const char* name : {"relay", "pieces", "reference", "direct", "socat"}) {
        auto it = v.find(name);
        if (it != v.end()) std::printf("  %s %10.2f", name, it->second);
    }
    std::printf("  %s", unit.c_str());
    for (const char* one : {"relay", "pieces", "reference"}) {
        auto at = v.find(one);
        for (const char* other : {"direct", "socat"}) {
            auto it = v.find(other);
            if (at != v.end() && it != v.end() && it->second > 0)
                std::printf("  %s/%s %.2f", one, other, at->second / it->second);
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

// ---- adb through the relay and direct ---------------------------------------------------------

void adb_part(bool quick) {
    if (testsupport::AdbServer::system_adb().empty()) {
        std::printf("adb: no adb on PATH, skipped\n");
        return;
    }
    testsupport::AdbServer adb;
    testsupport::FakePhone phone;
    RelayChild relay;
    start_relay_child(relay, {phone.endpoint()});
    RelayChild reference;
    start_relay_child(reference, {phone.endpoint()}, "--reference-child");
    const std::string direct = phone.endpoint(), relayed = relay.relays[0],
                      referenced = reference.relays[0];
    for (const auto& serial : {relayed, referenced, direct}) {
        adb.run({"connect", serial});
        if (!adb.wait_for_state(serial, "device", std::chrono::seconds(20))) {
            std::printf("adb: %s is not listed as device, skipped\n", serial.c_str());
            stop(relay.child);
            stop(reference.child);
            return;
        }
    }
    std::map<std::string, std::vector<double>> shell;
    const int rounds = 20;
    for (int i = 0; i < rounds; ++i) {
        for (const auto& [name, serial] :
             {std::pair{"relay", relayed}, std::pair{"reference", referenced},
              std::pair{"direct", direct}}) {
            auto start = Clock::now();
            auto result = adb.run({"-s", serial, "shell", "echo", "hi"});
            double ms = seconds_since(start) * 1e3;
            if (result.output.find("hi") == std::string::npos)
                std::printf("adb shell via %s: %s\n", name, result.output.c_str());
            shell[name].push_back(ms);
        }
    }
    std::map<std::string, double> median;
    for (auto& [name, v] : shell) {
        std::sort(v.begin(), v.end());
        median[name] = v[v.size() / 2];
    }
    report("adb shell echo (median of 20)", "ms", median);
    ratio_goal("adb shell echo <= 1.15x direct", median, "direct", 1.15, false);

    const std::size_t size = quick ? (16u << 20) : (64u << 20);
    const std::string file = adb.home() + "/push.bin", back = adb.home() + "/pull.bin";
    {
        std::mt19937 random(7);
        std::string data(size, '\0');
        for (auto& c : data) c = static_cast<char>(random());
        std::ofstream(file, std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    // Best of three, alternating: one push or pull takes a tenth of a second or so, and the
    // machine's other work shows in any single one.
    std::map<std::string, double> push, pull;
    bool exact = true;
    for (int round = 0; round < (quick ? 1 : 3); ++round) {
        for (const auto& [name, serial] :
             {std::pair{"relay", relayed}, std::pair{"direct", direct}}) {
            std::string remote = std::string("/data/local/tmp/bench-") + name;
            auto start = Clock::now();
            adb.run({"-s", serial, "push", file, remote}, std::chrono::seconds(300));
            push[name] = std::max(push[name], size / 1048576.0 / seconds_since(start));
            std::remove(back.c_str());
            start = Clock::now();
            adb.run({"-s", serial, "pull", remote, back}, std::chrono::seconds(300));
            pull[name] = std::max(pull[name], size / 1048576.0 / seconds_since(start));
            std::ifstream a(file, std::ios::binary), b(back, std::ios::binary);
            std::string da((std::istreambuf_iterator<char>(a)), {}),
                db((std::istreambuf_iterator<char>(b)), {});
            exact = exact && da == db;
        }
    }
    const std::string mib = std::to_string(size >> 20) + " MiB";
    report("adb push " + mib + ", best", "MiB/s", push);
    ratio_goal("adb push " + mib + " >= 0.85x direct", push, "direct", 0.85, true);
    report("adb pull " + mib + ", best", "MiB/s", pull);
    ratio_goal("adb pull " + mib + " >= 0.85x direct", pull, "direct", 0.85, true);
    std::printf("adb push and pull byte-exact: %s\n", exact ? "yes" : "NO");
    for (const auto& serial : {relayed, referenced, direct}) adb.run({"disconnect", serial});
    stop(relay.child);
    stop(reference.child);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::string(argv[1]) == "--relay-child" ||
                      std::string(argv[1]) == "--pieces-child"))
        return relay_child_main(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "--reference-child")
        return reference_child_main(argc, argv);
    bool quick = false;
    std::set<std::string> parts;
    const std::set<std::string> all_parts{"throughput", "rtt",    "parallel",
                                          "bulk200",    "memory", "adb"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--no-adb") {
            parts = parts.empty() ? all_parts : parts;
            parts.erase("adb");
        } else if (a == "--part" && i + 1 < argc && all_parts.count(argv[i + 1])) {
            parts.insert(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: relay_bench [--quick] [--no-adb] [--part "
                         "throughput|rtt|parallel|bulk200|memory|adb]...\n");
            return 2;
        }
    }
    if (parts.empty()) parts = all_parts;
    auto want = [&](const char* part) { return parts.count(part) > 0; };
    testsupport::ignore_broken_pipe();
    platform::raise_open_file_limit();

    TargetServer target;
    const std::string target_endpoint = "127.0.0.1:" + std::to_string(target.port());
    RelayChild relay;
    start_relay_child(relay, {target_endpoint});
    RelayChild reference;
    start_relay_child(reference, {target_endpoint}, "--reference-child");
    // The relay without kernel pipes (bulk data through large pieces), as on Windows: what the
    // pipes gain, side by side.
    RelayChild pieces;
    start_relay_child(pieces, {target_endpoint}, "--pieces-child");
    std::vector<Path> paths{relay_path("relay", relay), relay_path("pieces", pieces),
                            relay_path("reference", reference), {"direct", target.port(), 0}};
    testsupport::ChildProcess socat;
    if (platform::is_executable_file("/usr/bin/socat")) {
        unsigned short port = static_cast<unsigned short>(relay::find_free_port());
        testsupport::ChildOptions options;
        options.stdin_pipe = true;
        options.stdout_to = testsupport::ChildOptions::Stdout::Discard;
        if (!socat.start(
                "/usr/bin/socat",
                {"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                 "TCP:" + target_endpoint},
                options))
            throw std::runtime_error("cannot start socat");
        if (wait_connectable(port, std::chrono::seconds(5)))
            paths.push_back({"socat", port, pid_of(socat)});
    }
    std::printf(
        "relay_bench%s: relay in process %d; \"pieces\": the relay without kernel pipes, in "
        "process %d; reference relay (splice through a pipe, Nagle on) in process %d; socat %s\n",
        quick ? " --quick" : "", pid_of(relay.child), pid_of(pieces.child),
        pid_of(reference.child), paths.size() > 4 ? "1.7 TCP-LISTEN,fork" : "not found");

    const std::uint64_t gib = quick ? (256ull << 20) : (1ull << 30);
    const int rounds = quick ? 1 : 3;
    const double gib_count = static_cast<double>(gib) / (1ull << 30);

    // Throughput: the median of the rounds, paths alternating; CPU of the relaying process.
    if (want("throughput")) {
        std::map<std::string, double> one, both, cpu;
        std::map<std::string, std::vector<double>> one_rounds, both_rounds, cpu_rounds;
        for (int r = 0; r < rounds; ++r) {
            for (const auto& p : paths) {
                double cpu_before = p.pid ? testsupport::process_cpu_seconds(p.pid) : 0;
                double s = one_way(p.port, gib);
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(100));  // socat's child is reaped
                if (p.pid) cpu_rounds[p.name].push_back((testsupport::process_cpu_seconds(p.pid) - cpu_before) / gib_count);
                one_rounds[p.name].push_back(gib / 1048576.0 / s);
            }
            for (const auto& p : paths)
                both_rounds[p.name].push_back(2 * gib / 1048576.0 / both_ways(p.port, gib));
        }
        one = medians(one_rounds);
        both = medians(both_rounds);
        cpu = medians(cpu_rounds);
        std::string size_text = quick ? "256 MiB" : "1 GiB";
        report("one way, " + size_text + ", median", "MiB/s", one);
        spread("MiB/s", one_rounds);
        ratio_goal("one way >= 3x socat", one, "socat", 3.0, true);
        ratio_goal("one way >= 0.8x direct", one, "direct", 0.8, true);
        report("both ways at once, " + size_text + " each", "MiB/s (sum)", both);
        spread("MiB/s (sum)", both_rounds);
        report("CPU of the relaying process", "s/GiB", cpu);
        spread("s/GiB", cpu_rounds);
        if (cpu.count("relay"))
            goal("CPU per GiB <= 0.3 s",
                 format("%.2f s", cpu["relay"]) +
                     (cpu.count("reference") ? format(" (reference %.2f)", cpu["reference"]) : ""),
                 cpu["relay"] <= 0.3);
    }

    // Round trips. Each round measures every path once, one after the other; a figure is the
    // round's median (or p99), and the figure printed is the middle round's. What the relay adds
    // is taken within each round, relay minus direct, so that the loopback's own swings (a
    // direct round trip takes a few microseconds when both ends are awake and tens when woken
    // from idle) cancel out: the relay adds two thread wake-ups per round trip.
    for (std::size_t size :
         want("rtt") ? std::vector<std::size_t>{1, 100, 16384} : std::vector<std::size_t>{}) {
        int count = quick ? 1000 : (size > 1000 ? 2000 : 5000);
        const int rtt_rounds = quick ? 1 : 5;
        std::map<std::string, double> median, p99;
        std::map<std::string, std::vector<Latency>> all;
        std::map<std::string, std::vector<double>> medians;
        std::vector<double> adds_median, adds_p99;
        for (int r = 0; r < rtt_rounds; ++r) {
            for (const auto& p : paths) {
                all[p.name].push_back(
                    ping_pong(p.port, size, count, std::chrono::seconds(quick ? 1 : 2)));
                medians[p.name].push_back(all[p.name].back().median_us);
            }
            adds_median.push_back(all["relay"].back().median_us - all["direct"].back().median_us);
            adds_p99.push_back(all["relay"].back().p99_us - all["direct"].back().p99_us);
        }
        for (auto& [name, v] : all) {
            std::sort(v.begin(), v.end(),
                      [](const Latency& a, const Latency& b) { return a.median_us < b.median_us; });
            median[name] = v[v.size() / 2].median_us;
            p99[name] = v[v.size() / 2].p99_us;
        }
        const std::string what = "round trip " + std::to_string(size) + " B";
        report(what + ", median", "us", median);
        spread("us (median of each round)", medians);
        report(what + ", p99", "us", p99);
        std::sort(adds_median.begin(), adds_median.end());
        std::sort(adds_p99.begin(), adds_p99.end());
        std::printf(
            "  %-32s  median %.2f  p99 %.2f  us (relay minus direct, middle round; "
            "rounds %.2f to %.2f)\n",
            "relay adds", adds_median[adds_median.size() / 2], adds_p99[adds_p99.size() / 2],
            adds_median.front(), adds_median.back());
        if (size == 1 && median.count("socat"))
            ratio_goal("1 B round trip <= 1x socat", median, "socat", 1.0, false);
        if (size == 16384)
            ratio_goal("16 KiB round trip <= 2.5x direct", median, "direct", 2.5, false);
    }

    // 1000 connections at once.
    if (want("parallel")) {
        std::map<std::string, double> time;
        std::map<std::string, int> good;
        for (const auto& p : paths) {
            auto [s, ok] = parallel(p.port, 1000, quick ? 16384 : 65536);
            time[p.name] = s * 1e3;
            good[p.name] = ok;
        }
        report("1000 connections at once, echo", "ms", time);
        std::printf("%-34s", "  byte-exact of 1000");
        for (const auto& p : paths) std::printf("  %s %d", p.name.c_str(), good[p.name]);
        std::printf("\n");
        goal("1000 connections at once byte-exact", std::to_string(good["relay"]) + " of 1000",
             good["relay"] == 1000);
    }

    // 200 phones, each with one connection moving bulk data both ways at once: the relaying
    // process's descriptors before, at the peak and after, beside its limit.
    if (want("bulk200")) {
        constexpr int kPhones = 200;
        std::vector<std::string> endpoints(kPhones, target_endpoint);
        RelayChild many;
        start_relay_child(many, endpoints);
        std::vector<unsigned short> ports;
        for (const auto& address : many.relays)
            ports.push_back(
                static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1))));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::size_t before = testsupport::process_descriptor_count(pid_of(many.child));
        const std::uint64_t each = quick ? (16ull << 20) : (64ull << 20);
        auto [seconds, peak] = bulk_at_once(ports, each, pid_of(many.child));
        std::this_thread::sleep_for(relay::kQuietPause + std::chrono::milliseconds(500));
        const std::size_t after = testsupport::process_descriptor_count(pid_of(many.child));
        const std::string limit = testsupport::process_descriptor_limit(pid_of(many.child));
        std::printf("%d phones in bulk at once (%llu MiB each way each, %.1f s, %.0f MiB/s in all)\n",
                    kPhones, static_cast<unsigned long long>(each >> 20), seconds,
                    2.0 * kPhones * static_cast<double>(each >> 20) / seconds);
        std::printf("  relay's open descriptors: before %zu (listeners), peak %zu (%.1f per phone "
                    "in bulk), after %zu; its limit %s\n",
                    before, peak, static_cast<double>(peak - before) / kPhones, after,
                    limit.c_str());
        const bool numeric = !limit.empty() && std::isdigit(static_cast<unsigned char>(limit[0]));
        goal("200 phones in bulk: descriptors < limit",
             std::to_string(peak) + " of " + limit,
             !numeric || peak < std::stoull(limit));
        goal("200 phones in bulk: descriptors back", std::to_string(after) + " (before " +
                                                         std::to_string(before) + ")",
             after == before);
        stop(many.child);
    }

    // Memory per idle relayed connection, 1000 open: connections that never carried bulk data,
    // then connections that carried 256 KiB each way and went quiet.
    if (want("memory")) {
        std::map<std::string, double> rss, after_bulk, fresh_rss, fresh_after_bulk;
        constexpr std::uint64_t kBulk = 256 * 1024;
        for (const auto& p : paths) {
            if (!p.pid) continue;
            bool pss = p.name == "socat";  // socat: its process and all its forked children
            if (auto per = memory_per_idle(p, target, 1000, pss, kBulk)) {
                rss[p.name] = per->never_bulk / 1024;
                after_bulk[p.name] = per->after_bulk / 1024;
            }
        }
        // The same in a relay process that has served nothing yet: every page the connections
        // use is new to it, where the relay above reuses what the earlier parts left free.
        {
            RelayChild fresh;
            start_relay_child(fresh, {target_endpoint});
            const auto& address = fresh.relays[0];
            Path path{
                "relay",
                static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1))),
                pid_of(fresh.child)};
            if (auto per = memory_per_idle(path, target, 1000, false, kBulk)) {
                fresh_rss["relay"] = per->never_bulk / 1024;
                fresh_after_bulk["relay"] = per->after_bulk / 1024;
            }
            stop(fresh.child);
        }
        const std::string unit = "KiB (relay RSS; socat PSS of all its processes)";
        report("memory per idle connection", unit, rss);
        if (rss.count("relay"))
            goal("idle connection <= 25 KiB", format("%.2f KiB", rss["relay"]), rss["relay"] <= 25);
        report("  in a fresh relay process", "KiB", fresh_rss);
        report("idle after 256 KiB each way", unit, after_bulk);
        report("  in a fresh relay process", "KiB", fresh_after_bulk);
        // The bound: what an idle connection holds, plus the two small pieces that bulk data
        // went through before the large ones (given back when the directions went quiet).
        const double bound = 25 + 2 * relay::kSmallPiece / 1024.0;
        if (after_bulk.count("relay"))
            goal("idle after bulk <= " + format("%.0f KiB", bound),
                 format("%.2f KiB", after_bulk["relay"]), after_bulk["relay"] <= bound);
    }

    stop(socat);
    stop(reference.child);
    stop(pieces.child);
    stop(relay.child);
    if (want("adb")) {
        try {
            adb_part(quick);
        } catch (const std::exception& e) {
            std::printf("adb part failed: %s\n", e.what());
        }
    }

    std::printf("\ngoals of this run:\n");
    int met = 0;
    for (const auto& g : goals()) {
        std::printf("  %-44s %-30s %s\n", g.what.c_str(), g.figure.c_str(),
                    g.met ? "met" : "NOT met");
        met += g.met;
    }
    std::printf("%d of %zu goals met\n", met, goals().size());
    return 0;
}
