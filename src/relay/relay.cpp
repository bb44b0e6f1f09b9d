#include "relay/relay.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <utility>

#include "account/rental_service.h"
#include "diag/diag.h"
#include "platform/socket.h"
#include "relay/pump.h"

namespace relay {

namespace {

using asio::ip::tcp;

// How many fresh ports a row gets when binding the local address fails after the probe passed.
constexpr int kBindTries = 5;

// How many ports the free-port search draws before it gives up. Nearly every draw is free on a
// working system; a run of failures this long means no socket can be had (the process is out of
// descriptors), and trying on would only spin.
constexpr int kPortDraws = 1000;

// adb takes local ports in this range for emulators and would list a relay there twice.
constexpr int kEmulatorPortFirst = 5555;
constexpr int kEmulatorPortLast = 5585;

// How often a serving task looks at its stop flag.
constexpr std::chrono::milliseconds kStopCheck{100};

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

// A decimal whole number from 1 to 65535, digits only.
std::optional<int> parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

// "0", "0.0.0.0" and the other spellings of 0.0.0.0 that the resolver reads as a number (one to
// four parts, each a zero in decimal, octal or hex): dialled, it reaches this computer itself.
bool is_unspecified_ipv4(const std::string& host) {
    std::size_t parts = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = host.find('.', start);
        const std::string part =
            host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (++parts > 4) return false;
        const bool hex = part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
        if (part.empty() || part.find_first_not_of('0', hex ? 2 : 0) != std::string::npos)
            return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// A host that can be dialled as the phone's: not empty (the resolver makes an empty host this
// computer's own loopback), no space, NUL or other control character (the resolver stops at a NUL;
// a line break splits the diagnostic line, and U+0085, a C1 control, is a line break to some
// readers of the log), and not the unspecified address. Loopback hosts are usable: emulated
// phones live there.
bool is_usable_host(const std::string& host) {
    if (host.empty()) return false;
    for (std::size_t i = 0; i < host.size(); ++i) {
        const auto c = static_cast<unsigned char>(host[i]);
        if (c <= 0x20 || c == 0x7F) return false;
        // The C1 controls U+0080 to U+009F are C2 80 to C2 9F in UTF-8; C2 never continues a
        // character, so the pair is one wherever it stands.
        const unsigned char next =
            i + 1 < host.size() ? static_cast<unsigned char>(host[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return false;
    }
    return !is_unspecified_ipv4(host);
}

// Row: [?, C, A, B, "host:port", expiry, status, ...]; the name is A-B-C.
std::optional<PhoneRow> parse_row(const json& row) {
    if (!row.is_array() || row.size() < 7) return std::nullopt;
    if (!row[1].is_string() || !row[2].is_string() || !row[3].is_string() || !row[4].is_string())
        return std::nullopt;
    const std::string endpoint = row[4].get<std::string>();
    auto colon = endpoint.find(':');
    if (colon == std::string::npos || endpoint.find(':', colon + 1) != std::string::npos)
        return std::nullopt;
    auto port = parse_port(endpoint.substr(colon + 1));
    if (!port || !is_usable_host(endpoint.substr(0, colon))) return std::nullopt;
    PhoneRow phone;
    phone.name = row[2].get<std::string>() + "-" + row[3].get<std::string>() + "-" +
                 row[1].get<std::string>();
    phone.host = endpoint.substr(0, colon);
    phone.port = *port;
    phone.expiry = account::text_form(row[5]);
    phone.status = account::text_form(row[6]);
    return phone;
}

// A listener of a relay task and the phone it relays to.
struct Listener {
    Listener(tcp::acceptor acceptor_, std::string host_, int port_)
        : acceptor(std::move(acceptor_)),
          host(std::move(host_)),
          port(port_),
          retry(acceptor.get_executor()) {}

    tcp::acceptor acceptor;
    std::string host;
    int port;
    asio::steady_timer retry;  // the pause after an accept that failed for want of resources
};

// Opens a listener on address:port with the system's largest backlog; nothing on failure.
std::optional<tcp::acceptor> open_listener(asio::io_context& context,
                                           const asio::ip::address_v4& address, int port,
                                           bool& bind_failed) {
    bind_failed = false;
    tcp::acceptor acceptor(context);
    std::error_code error;
    acceptor.open(tcp::v4(), error);
    if (error) return std::nullopt;
    if (!platform::set_listener_address_option(
            static_cast<std::intptr_t>(acceptor.native_handle())))
        return std::nullopt;
    acceptor.bind(tcp::endpoint(address, static_cast<unsigned short>(port)), error);
    if (error) {
        bind_failed = true;
        return std::nullopt;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::nullopt;
    return acceptor;
}

// Serves the task's listeners until accepting fails or `stop` becomes true. Every accepted
// connection goes to start_relayed_connection, which gives it a detached worker of its own; its
// sockets belong to pump_context().
void serve(asio::io_context& context, std::vector<std::unique_ptr<Listener>>& listeners,
           const std::atomic<bool>* stop) {
    bool failed = false;
    std::function<void(Listener&)> arm = [&](Listener& armed) {
        Listener* listener = &armed;
        listener->acceptor.async_accept(pump_context(), [&, listener](std::error_code error,
                                                                      tcp::socket client) {
            if (error && is_shortage(error)) {
                // Out of descriptors or memory for the moment: the connection waits in the
                // backlog, and the listener looks again shortly instead of giving up its phone.
                listener->retry.expires_after(kShortageRetry);
                listener->retry.async_wait([&arm, listener](std::error_code) { arm(*listener); });
                return;
            }
            if (error) {
                if (error != asio::error::operation_aborted) failed = true;
                context.stop();
                return;
            }
            std::error_code ignored;
            tcp::endpoint peer = client.remote_endpoint(ignored);
            diag::line("New connection from " + peer.address().to_string() + ":" +
                       std::to_string(peer.port()));
            start_relayed_connection(std::move(client), listener->host, listener->port);
            arm(*listener);
        });
    };
    for (auto& listener : listeners) arm(*listener);
    while (!failed && !(stop && stop->load())) {
        context.run_for(kStopCheck);
        if (context.stopped()) break;
    }
    std::error_code ignored;
    for (auto& listener : listeners) listener->acceptor.close(ignored);
}

}  // namespace

std::optional<PhoneRow> read_phone_row(const json& row) { return parse_row(row); }

int find_free_port() {
    std::uniform_int_distribution<int> draw(1024, 65535);
    for (int draws = 0; draws < kPortDraws; ++draws) {
        int port = draw(port_generator());
        if (port >= kEmulatorPortFirst && port <= kEmulatorPortLast) continue;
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

void run_relay_task(const account::PhoneQuery& phones, const std::string& token,
                    RelayRegistry& registry, const RelayHooks& hooks,
                    const std::atomic<bool>* stop) {
    try {
        if (!phones.is_device_list() || !phones.reply.is_object()) return;
        // The relays serve this computer's adb alone: they listen on the loopback address, the
        // one find_free_port probes, so nobody else on the network reaches them.
        const asio::ip::address_v4 local = asio::ip::address_v4::loopback();

        asio::io_context context(1);
        std::vector<std::unique_ptr<Listener>> listeners;
        const json& reply = phones.reply;
        auto data = reply.find("data");
        if (data != reply.end() && data->is_array()) {
            for (const json& row : *data) {
                auto phone = parse_row(row);
                if (!phone) break;
                std::optional<tcp::acceptor> acceptor;
                int port = 0;
                for (int attempt = 0; attempt < kBindTries && !acceptor; ++attempt) {
                    port = find_free_port();
                    if (port == 0) {
                        diag::line("No free local port for " + phone->host + ":" +
                                   std::to_string(phone->port));
                        break;
                    }
                    bool bind_failed = false;
                    acceptor = open_listener(context, local, port, bind_failed);
                    if (!acceptor && !bind_failed) break;
                }
                if (!acceptor) break;
                listeners.push_back(
                    std::make_unique<Listener>(std::move(*acceptor), phone->host, phone->port));

                const std::string relay_address = local.to_string() + ":" + std::to_string(port);
                registry.append(token, relay_address);
                diag::line(relay_address + "  -  " + phone->host + ":" +
                           std::to_string(phone->port));
                if (hooks.connect) hooks.connect(relay_address);
                if (hooks.add_row)
                    hooks.add_row(
                        DeviceRow{phone->name, relay_address, phone->expiry, phone->status});
            }
        }
        // Listeners opened before an unusable row are served like those of a finished task:
        // their phones are registered, attached and listed.
        if (!listeners.empty()) serve(context, listeners, stop);
    } catch (const std::exception&) {
        // A relay task ends quietly; its listeners close as they go.
    }
}

std::size_t usable_phones(const account::PhoneQuery& phones) {
    if (!phones.is_device_list() || !phones.reply.is_object()) return 0;
    auto data = phones.reply.find("data");
    if (data == phones.reply.end() || !data->is_array()) return 0;
    std::size_t count = 0;
    for (const json& row : *data) {
        if (!parse_row(row)) break;
        ++count;
    }
    return count;
}

LoadSummary run_load(const LoadHooks& hooks) {
    LoadSummary summary;
    if (hooks.start_monitor) hooks.start_monitor();
    auto tokens = hooks.get_tokens ? hooks.get_tokens() : std::nullopt;
    if (!tokens) return summary;
    summary.tokens_read = true;
    bool server_checked = false;
    for (std::size_t index = 0; index < tokens->size(); ++index) {
        const std::string& token = (*tokens)[index];
        if (hooks.asking) hooks.asking(index, tokens->size(), token);
        account::PhoneQuery outcome =
            hooks.query ? hooks.query(token) : account::PhoneQuery::no_answer();
        ++summary.tokens;
        if (outcome.is_failure()) {
            ++summary.failed;
        } else if (const std::size_t phones = usable_phones(outcome); phones > 0) {
            summary.phones += phones;
        } else {
            ++summary.without_phones;
        }
        if (!server_checked && outcome.is_device_list()) {
            server_checked = true;
            if (hooks.start_adb_server) hooks.start_adb_server();
        }
        if (hooks.start_task) hooks.start_task(std::move(outcome), token);
    }
    return summary;
}

}  // namespace relay
