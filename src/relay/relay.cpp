#include "relay/relay.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "diag/diag.h"
#include "platform/socket.h"

namespace relay {

using asio::ip::tcp;

namespace {

// How many fresh ports a relay gets when binding the local address fails after the probe passed.
constexpr int kBindTries = 5;

// How many ports the free-port search draws before it gives up. Nearly every draw is free on a
// working system; a run of failures this long means no socket can be had (the process is out of
// descriptors), and trying on would only spin.
constexpr int kPortDraws = 1000;

// adb takes local ports in this range for emulators and would list a relay there twice.
constexpr int kEmulatorPortFirst = 5555;
constexpr int kEmulatorPortLast = 5585;

// How long a listener waits before accepting again when the system ran out of descriptors or
// memory.
constexpr std::chrono::milliseconds kShortageRetry{100};

// An accept that failed for want of descriptors or memory: it may work a moment later.
bool is_shortage(const std::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == std::errc::too_many_files_open_in_system;
}

// The random source of this thread, made on first use. Only a pointer is thread-local: every
// thread of the process (every pump) gets a zeroed copy of the thread-local block, and a whole
// generator there would cost each of them about 5 KB of resident memory.
std::mt19937& port_generator() {
    thread_local std::unique_ptr<std::mt19937> generator;
    if (!generator) generator = std::make_unique<std::mt19937>(std::random_device{}());
    return *generator;
}

// Opens a listener on 127.0.0.1:port with the system's largest backlog; nothing on failure.
std::optional<tcp::acceptor> open_listener(asio::io_context& context, int port, bool& bind_failed) {
    bind_failed = false;
    tcp::acceptor acceptor(context);
    std::error_code error;
    acceptor.open(tcp::v4(), error);
    if (error) return std::nullopt;
    if (!platform::set_listener_address_option(
            static_cast<std::intptr_t>(acceptor.native_handle())))
        return std::nullopt;
    // The relays serve this computer's adb alone: they listen on the loopback address, the one
    // find_free_port probes, so nobody else on the network reaches them.
    acceptor.bind(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), error);
    if (error) {
        bind_failed = true;
        return std::nullopt;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::nullopt;
    return acceptor;
}

}  // namespace

// The accepting thread and its context. `running` turns false when the server ends; from
// then on a relay closes its listener itself.
struct RelayServer::Core {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
    std::mutex lock;
    bool running = true;
    std::vector<std::weak_ptr<Relay::State>> relays;  // for the server's own end
};

// A relay's listener, shared by the relay and its pending accept.
struct Relay::State {
    State(std::shared_ptr<RelayServer::Core> core_, tcp::acceptor acceptor_, Target target_,
          DialReport report_)
        : core(std::move(core_)),
          acceptor(std::move(acceptor_)),
          retry(core->context),
          target(std::move(target_)),
          report(std::move(report_)),
          group(std::make_shared<ConnectionGroup>()) {}

    // Accepts the next connection; on the accepting thread.
    void arm(const std::shared_ptr<State>& self) {
        acceptor.async_accept(pump_context(), [self](std::error_code error, tcp::socket client) {
            std::lock_guard<std::mutex> guard(self->lock);
            if (self->closed) return;
            if (error && is_shortage(error)) {
                // Out of descriptors or memory for the moment: the connection waits in the
                // backlog, and the listener looks again shortly instead of giving up its phone.
                self->retry.expires_after(kShortageRetry);
                self->retry.async_wait([self](std::error_code) {
                    std::lock_guard<std::mutex> again(self->lock);
                    if (!self->closed) self->arm(self);
                });
                return;
            }
            if (error) {
                // The listener itself failed: it closes, and its phone is not served any more.
                self->close_listener();
                return;
            }
            std::error_code ignored;
            const tcp::endpoint peer = client.remote_endpoint(ignored);
            const std::string from = peer.address().to_string() + ":" + std::to_string(peer.port());
            start_relayed_connection(
                std::move(client), self->target.host, self->target.port,
                [from, report = self->report](const std::error_code& dial) {
                    if (!dial) diag::line("New connection from " + from);
                    if (report) report(dial);
                },
                self->group);
            self->arm(self);
        });
    }

    // With `lock` held.
    void close_listener() {
        closed = true;
        std::error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
    }

    std::shared_ptr<RelayServer::Core> core;
    std::mutex lock;  // the listener and `closed`
    bool closed = false;
    tcp::acceptor acceptor;
    asio::steady_timer retry;  // the pause after an accept that failed for want of resources
    const Target target;
    const DialReport report;
    const std::shared_ptr<ConnectionGroup> group;
};

bool is_relay_port(int port) {
    return port >= 1024 && port <= 65535 && !(port >= kEmulatorPortFirst && port <= kEmulatorPortLast);
}

int find_free_port() {
    std::uniform_int_distribution<int> draw(1024, 65535);
    for (int draws = 0; draws < kPortDraws; ++draws) {
        int port = draw(port_generator());
        if (!is_relay_port(port)) continue;
        std::error_code error;
        tcp::socket probe(pump_context());
        probe.open(tcp::v4(), error);
        if (error) continue;
        probe.bind(
            tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
            error);
        std::error_code ignored;
        probe.close(ignored);
        if (!error) return port;
    }
    return 0;
}

bool can_listen(int port) {
    if (!is_relay_port(port)) return false;
    asio::io_context context{1};
    bool bind_failed = false;
    std::optional<tcp::acceptor> listener = open_listener(context, port, bind_failed);
    if (!listener) return false;
    std::error_code ignored;
    listener->close(ignored);
    return true;
}

Relay::Relay(std::shared_ptr<State> state, int port, Target target)
    : state_(std::move(state)),
      port_(port),
      address_("127.0.0.1:" + std::to_string(port)),
      target_(std::move(target)) {}

Relay::~Relay() { stop(); }

void Relay::stop() {
    const std::shared_ptr<State> state = state_;
    state->group->end_all();
    auto close = [state] {
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->closed) state->close_listener();
    };
    std::future<void> closed;
    {
        std::lock_guard<std::mutex> guard(state->core->lock);
        if (state->core->running && !state->core->context.get_executor().running_in_this_thread()) {
            // The listener belongs to the accepting thread: it closes there.
            auto done = std::make_shared<std::promise<void>>();
            closed = done->get_future();
            asio::post(state->core->context, [close, done] {
                close();
                done->set_value();
            });
        }
    }
    if (closed.valid())
        closed.wait();
    else
        close();
}

RelayServer::RelayServer() : core_(std::make_shared<Core>()) {
    core_->thread = std::thread([core = core_.get()] { core->context.run(); });
}

RelayServer::~RelayServer() {
    std::vector<std::shared_ptr<Relay::State>> open;
    {
        std::lock_guard<std::mutex> guard(core_->lock);
        // From here on a relay that stops closes its listener itself.
        core_->running = false;
        for (const auto& weak : core_->relays)
            if (auto state = weak.lock()) open.push_back(std::move(state));
        core_->relays.clear();
    }
    for (const auto& state : open) {
        state->group->end_all();
        asio::post(core_->context, [state] {
            std::lock_guard<std::mutex> guard(state->lock);
            if (!state->closed) state->close_listener();
        });
    }
    // With every listener closed and nothing more to come, the thread runs out of work and ends.
    core_->work.reset();
    core_->thread.join();
}

std::shared_ptr<Relay> RelayServer::open(const Target& target, DialReport report,
                                         int preferred_port) {
    std::optional<tcp::acceptor> acceptor;
    int port = 0;
    if (is_relay_port(preferred_port)) {
        // Bound straight away rather than probed first: the probe has no address option, and a
        // port whose last listener closed a moment ago (a restart) still has that listener's
        // connections in TIME_WAIT, which refuse a probe's bind but not a listener's.
        bool bind_failed = false;
        acceptor = open_listener(core_->context, preferred_port, bind_failed);
        if (acceptor) port = preferred_port;
    }
    for (int attempt = 0; attempt < kBindTries && !acceptor; ++attempt) {
        port = find_free_port();
        if (port == 0) {
            diag::line("No free local port for " + target.endpoint());
            return nullptr;
        }
        bool bind_failed = false;
        acceptor = open_listener(core_->context, port, bind_failed);
        if (!acceptor && !bind_failed) return nullptr;
    }
    if (!acceptor) return nullptr;
    auto state =
        std::make_shared<Relay::State>(core_, std::move(*acceptor), target, std::move(report));
    {
        std::lock_guard<std::mutex> guard(core_->lock);
        if (!core_->running) return nullptr;
        core_->relays.erase(std::remove_if(core_->relays.begin(), core_->relays.end(),
                                           [](const auto& weak) { return weak.expired(); }),
                            core_->relays.end());
        core_->relays.push_back(state);
    }
    asio::post(core_->context, [state] {
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->closed) state->arm(state);
    });
    return std::shared_ptr<Relay>(new Relay(state, port, target));
}

}  // namespace relay
