// relay_soak: relayed connections opened and closed in waves, and what they leave behind in the
// relaying process: descriptors, threads and resident memory before the churn, at its peak and
// after it.
//
//   relay_soak [--connections N] [--wave N] [--no-arena-limit]
//
// This process runs one relay task, as the program does (the same start-up calls, then
// run_relay_task); a second copy of itself (--generate) makes the traffic, so that the figures
// are the relay's alone. Per wave the generator opens <wave> connections through the relay to
// its own target server, proves each one end to end with a short echo, holds them all open for
// a moment (the peak), then ends them all one way, the ways taking turns from wave to wave:
//   client-first  the client sends 1000 bytes, reads their echo and closes;
//   server-first  the target sends 1000 bytes and closes;
//   half-close    the client sends 1000 bytes and shuts down its sending side;
//   reset         the client resets its connection;
//   bulk          the client sends 1 MiB and closes.
// Every byte is checked where it arrives. Figures are printed; nothing is asserted.
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "relay/pump.h"
#include "relay/relay.h"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum Ending : char { ClientFirst, ServerFirst, HalfClose, Reset, Bulk, kEndings };
const char* const kEndingNames[] = {"client-first", "server-first", "half-close", "reset",
                                    "bulk 1 MiB"};

constexpr std::size_t kProbe = 16;          // the echo that proves a connection end to end
constexpr std::size_t kSmall = 1000;        // the bytes of the small endings
constexpr std::size_t kBulk = 1024 * 1024;  // the bytes of the bulk ending
constexpr auto kPeakHold = 300ms;           // how long a wave's connections stay open together

// The bytes that connection `id` carries at `offset`: a pattern of its own, so a byte from
// another connection or a byte out of place shows.
std::string bytes_of(std::uint64_t id, std::size_t offset, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t x = (id + 1) * 0x9E3779B97F4A7C15ull + (offset + i) * 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        s[i] = static_cast<char>(x * 0x94D049BB133111EBull >> 56);
    }
    return s;
}

// ---- the generator (a child process) ---------------------------------------------------------

struct Tally {
    std::mutex mutex;
    std::size_t exact[kEndings] = {};
    std::size_t wrong[kEndings] = {};
    void count(Ending ending, bool ok) {
        std::lock_guard<std::mutex> guard(mutex);
        ++(ok ? exact : wrong)[ending];
    }
};

// Reads until end of stream or an error; everything read.
std::string read_to_end(tcp::socket& socket) {
    std::string all;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        std::error_code error;
        std::size_t n = socket.read_some(asio::buffer(buffer), error);
        all.append(buffer.data(), n);
        if (error) return all;
    }
}

// The target: per connection the client's header (ending, id), the probe echoed, then its part
// of the ending. Its verdict counts for the endings whose bytes it receives.
void serve_target(tcp::socket socket, Tally& tally) {
    std::error_code error;
    char header[9];
    asio::read(socket, asio::buffer(header), error);
    if (error) return;
    const auto ending = static_cast<Ending>(header[0]);
    std::uint64_t id;
    std::memcpy(&id, header + 1, 8);
    std::string probe(kProbe, '\0');
    asio::read(socket, asio::buffer(probe.data(), probe.size()), error);
    if (!error) asio::write(socket, asio::buffer(probe), error);
    if (error || probe != bytes_of(id, 0, kProbe)) {
        tally.count(ending, false);
        return;
    }
    switch (ending) {
        case ClientFirst: {  // echo to the end
            std::vector<char> buffer(4096);
            for (;;) {
                std::size_t n = socket.read_some(asio::buffer(buffer), error);
                if (error) break;
                asio::write(socket, asio::buffer(buffer.data(), n), error);
                if (error) break;
            }
            break;
        }
        case ServerFirst: {  // wait for the client's go, then send and close first
            char go;
            asio::read(socket, asio::buffer(&go, 1), error);
            if (!error) asio::write(socket, asio::buffer(bytes_of(id, kProbe, kSmall)), error);
            socket.close(error);
            break;
        }
        case HalfClose:
            tally.count(ending, read_to_end(socket) == bytes_of(id, kProbe, kSmall));
            break;
        case Reset:
            read_to_end(socket);  // ends with end of stream or the reset
            break;
        case Bulk:
            tally.count(ending, read_to_end(socket) == bytes_of(id, kProbe, kBulk));
            break;
        default:
            break;
    }
}

// All of a wave's clients wait here, with their connections open and proven, until the
// generator lets them go on.
class Gate {
public:
    void arrive() {
        std::unique_lock<std::mutex> guard(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait_for(guard, 60s, [&] { return open_; });
    }
    void wait_all(std::size_t n) {
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait_for(guard, 60s, [&] { return arrived_ >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t arrived_ = 0;
    bool open_ = false;
};

void run_client(asio::io_context& io, unsigned short relay_port, Ending ending, std::uint64_t id,
                Gate& gate, Tally& tally) {
    tcp::socket socket(io);
    std::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), relay_port}, error);
    if (error) {
        tally.count(ending, false);
        gate.arrive();
        return;
    }
    socket.set_option(tcp::no_delay(true), error);
    char header[9];
    header[0] = ending;
    std::memcpy(header + 1, &id, 8);
    asio::write(socket, asio::buffer(header), error);
    if (!error) asio::write(socket, asio::buffer(bytes_of(id, 0, kProbe)), error);
    std::string probe(kProbe, '\0');
    if (!error) asio::read(socket, asio::buffer(probe.data(), probe.size()), error);
    const bool proven = !error && probe == bytes_of(id, 0, kProbe);
    gate.arrive();
    if (!proven) {
        tally.count(ending, false);
        return;
    }
    switch (ending) {
        case ClientFirst: {
            const std::string sent = bytes_of(id, kProbe, kSmall);
            std::string back(kSmall, '\0');
            asio::write(socket, asio::buffer(sent), error);
            if (!error) asio::read(socket, asio::buffer(back.data(), back.size()), error);
            tally.count(ending, !error && back == sent);
            socket.close(error);
            break;
        }
        case ServerFirst:
            asio::write(socket, asio::buffer("g", 1), error);
            tally.count(ending, read_to_end(socket) == bytes_of(id, kProbe, kSmall));
            break;
        case HalfClose:
            asio::write(socket, asio::buffer(bytes_of(id, kProbe, kSmall)), error);
            socket.shutdown(tcp::socket::shutdown_send, error);
            read_to_end(socket);  // the relay ends the whole connection
            break;
        case Reset:
            socket.set_option(asio::socket_base::linger(true, 0), error);
            socket.close(error);
            tally.count(ending, true);  // proven above; a reset carries no bytes
            break;
        case Bulk:
            asio::write(socket, asio::buffer(bytes_of(id, kProbe, kBulk)), error);
            socket.close(error);
            break;
        default:
            break;
    }
}

int generate(unsigned short relay_port, unsigned short target_port, std::size_t connections,
             std::size_t wave) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    std::error_code error;
    tcp::endpoint where(asio::ip::address_v4::loopback(), target_port);
    acceptor.open(where.protocol(), error);
    if (!error) acceptor.bind(where, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        std::printf("generator: cannot listen on port %u: %s\n", target_port,
                    error.message().c_str());
        return 1;
    }
    Tally tally;
    std::atomic<std::size_t> serving{0};
    std::thread([&] {
        for (;;) {
            tcp::socket socket(io);
            acceptor.accept(socket, error);
            if (error) continue;
            ++serving;
            std::thread([&, s = std::move(socket)]() mutable {
                serve_target(std::move(s), tally);
                --serving;
            }).detach();
        }
    }).detach();

    std::size_t started = 0;
    for (std::size_t w = 0; started < connections; ++w) {
        const auto ending = static_cast<Ending>(w % kEndings);
        const std::size_t n = std::min(wave, connections - started);
        Gate gate;
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < n; ++i)
            clients.emplace_back(run_client, std::ref(io), relay_port, ending, started + i,
                                 std::ref(gate), std::ref(tally));
        gate.wait_all(n);
        std::this_thread::sleep_for(kPeakHold);
        gate.open();
        for (auto& c : clients) c.join();
        started += n;
        const auto deadline = Clock::now() + 30s;
        while (serving.load() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    // One line per ending: "<name> <exact> <wrong>", read by the parent.
    for (int e = 0; e < kEndings; ++e)
        std::printf("ending %d %zu %zu\n", e, tally.exact[e], tally.wrong[e]);
    platform::exit_now(0);  // the accepting thread still waits on the acceptor
}

// ---- the relaying process --------------------------------------------------------------------

struct Figures {
    std::size_t resident = 0, descriptors = 0, threads = 0;
    static Figures now() {
        return {platform::resident_memory_bytes(), platform::open_descriptor_count(),
                platform::thread_count()};
    }
};

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

int soak(std::size_t connections, std::size_t wave, bool arena_limit) {
    platform::raise_open_file_limit();
    if (arena_limit) platform::limit_allocator_arenas();  // as the program does at start

    // The relay's lines, one per connection, are counted rather than shown.
    std::atomic<std::size_t> accepted{0}, errors{0};
    diag::set_sink([&](std::string_view line) {
        if (line.rfind("New connection from ", 0) == 0) ++accepted;
        if (line.rfind("Error in forwarding data: ", 0) == 0) ++errors;
    });

    const int target_port = relay::find_free_port();
    // Never destroyed: detached pumps may outlive this function.
    auto* server = new relay::RelayServer();
    const std::shared_ptr<relay::Relay> opened = server->open({"127.0.0.1", target_port});
    if (!opened) {
        std::printf("relay_soak: the relay did not open\n");
        return 1;
    }
    const std::optional<std::string> relay_address = opened->address();
    const std::string relay_port = relay_address->substr(relay_address->rfind(':') + 1);
    std::this_thread::sleep_for(200ms);
    const Figures before = Figures::now();

    // The peak: sampled while the generator runs.
    std::atomic<bool> running{true};
    Figures peak = before;
    std::size_t peak_relayed = 0;
    std::thread sampler([&] {
        while (running.load()) {
            const Figures f = Figures::now();
            peak.resident = std::max(peak.resident, f.resident);
            peak.descriptors = std::max(peak.descriptors, f.descriptors);
            peak.threads = std::max(peak.threads, f.threads);
            peak_relayed = std::max(peak_relayed, relay::relayed_connections());
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto start = Clock::now();
    auto generated = platform::run_process(platform::executable_path(),
                                           {"--generate", relay_port, std::to_string(target_port),
                                            std::to_string(connections), std::to_string(wave)},
                                           platform::Output::Capture, std::chrono::hours(2));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // After: every relayed connection closed and its threads gone.
    const auto deadline = Clock::now() + 30s;
    while ((relay::relayed_connections() > 0 || platform::thread_count() > before.threads + 1) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    running = false;
    sampler.join();
    std::this_thread::sleep_for(500ms);
    const Figures after = Figures::now();

    std::printf("relay_soak: %zu relayed connections in waves of %zu, %.1f s (%.0f per second)%s\n",
                connections, wave, seconds, connections / seconds,
                arena_limit ? "" : ", allocator pools not limited");
    std::printf("%-26s %12s %12s %12s %14s\n", "relaying process", "before", "peak", "after",
                "after-before");
    std::printf("%-26s %12.1f %12.1f %12.1f %+14.1f  goal < +10 MiB: %s\n", "resident memory, MiB",
                mib(before.resident), mib(peak.resident), mib(after.resident),
                mib(after.resident) - mib(before.resident),
                mib(after.resident) - mib(before.resident) < 10 ? "met" : "NOT met");
    auto row = [](const char* name, std::size_t b, std::size_t p, std::size_t a) {
        std::printf("%-26s %12zu %12zu %12zu %+14lld  goal +0: %s\n", name, b, p, a,
                    static_cast<long long>(a) - static_cast<long long>(b),
                    a == b ? "met" : "NOT met");
    };
    row("open descriptors", before.descriptors, peak.descriptors, after.descriptors);
    row("threads", before.threads, peak.threads, after.threads);
    std::printf("%-26s %12d %12zu %12zu\n", "relayed connections", 0, peak_relayed,
                relay::relayed_connections());
    std::printf("accepted %zu, \"Error in forwarding data\" lines %zu\n", accepted.load(),
                errors.load());

    if (!generated.started || generated.timed_out || generated.exit_code != 0) {
        std::printf("the generator failed: %s\n", generated.output.c_str());
        return 1;
    }
    std::size_t exact_total = 0, wrong_total = 0;
    std::printf("byte-exact per ending:");
    for (std::size_t at = 0; (at = generated.output.find("ending ", at)) != std::string::npos;) {
        int e = 0;
        std::size_t exact = 0, wrong = 0;
        if (std::sscanf(generated.output.c_str() + at, "ending %d %zu %zu", &e, &exact, &wrong) ==
                3 &&
            e >= 0 && e < kEndings) {
            std::printf("  %s %zu/%zu", kEndingNames[e], exact, exact + wrong);
            exact_total += exact;
            wrong_total += wrong;
        }
        at += 7;
    }
    std::printf("\nevery checked connection byte-exact: %s\n",
                wrong_total == 0 && exact_total > 0 ? "yes" : "NO");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "--generate")
        return generate(static_cast<unsigned short>(std::stoi(args[1])),
                        static_cast<unsigned short>(std::stoi(args[2])), std::stoul(args[3]),
                        std::stoul(args[4]));
    std::size_t connections = 20000, wave = 500;
    bool arena_limit = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--connections" && i + 1 < args.size()) {
            connections = std::stoul(args[++i]);
        } else if (args[i] == "--wave" && i + 1 < args.size()) {
            wave = std::stoul(args[++i]);
        } else if (args[i] == "--no-arena-limit") {
            arena_limit = false;
        } else {
            std::fprintf(stderr,
                         "usage: relay_soak [--connections N] [--wave N] [--no-arena-limit]\n");
            return 2;
        }
    }
    if (connections == 0 || wave == 0) return 2;
    return soak(connections, wave, arena_limit);
}
