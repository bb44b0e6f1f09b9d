#include "relay/pump.h"

#include <asio/connect.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "diag/diag.h"

namespace relay {

namespace {

using asio::ip::tcp;

struct SettingsStore {
    std::mutex mutex;
    PumpSettings settings;
};
SettingsStore& settings_store() {
    static auto* store = new SettingsStore;  // never destroyed, like the pumps
    return *store;
}

std::atomic<std::size_t>& live_connections() {
    static auto* count = new std::atomic<std::size_t>(0);  // never destroyed, like the pumps
    return *count;
}

// Both sockets of one relayed connection, shared by its two pumps. The first pump to stop ends
// the connection: it shuts both sockets down in both directions, which wakes the other pump
// (its receive sees end of stream, its send fails). The sockets are closed by the destructor,
// that is once, when the last pump has let go of the connection.
//
// The small pieces of both directions live here rather than on the pumps' stacks: an idle pump
// then keeps a stack of about one page resident, and a piece's page is touched only once bytes
// have gone that way. A large piece is the pump's own, held only while bulk data flows.
class RelayedConnection {
public:
    RelayedConnection(tcp::socket client, tcp::socket phone, bool zero_copy)
        : client_(std::move(client)), phone_(std::move(phone)), zero_copy_(zero_copy) {
        ++live_connections();
    }

    ~RelayedConnection() {
        std::error_code ignored;
        client_.close(ignored);
        phone_.close(ignored);
        --live_connections();
    }

    // Runs one direction and then ends the whole connection. An error is worth a line only when
    // this pump is the first to stop: once the other one has ended the connection, a failing
    // send here is the effect of that shutdown, not news.
    void pump(bool from_client) {
        tcp::socket& source = from_client ? client_ : phone_;
        tcp::socket& destination = from_client ? phone_ : client_;
        std::error_code error;
        PumpEnd end = PumpEnd::Error;
        try {
            end = forward_data(source, destination, from_client ? to_phone_ : to_client_, error,
                               zero_copy_);
        } catch (...) {
            error = std::make_error_code(std::errc::io_error);
        }
        if (!ended_.exchange(true)) {
            if (end == PumpEnd::Error) diag::line("Error in forwarding data: " + error.message());
            end_connection();
        }
    }

    // Shuts both sockets down both ways; safe while a pump is blocked on either of them. On Linux
    // that alone wakes the other pump at once; where a shutdown does not wake a blocked receive
    // (Windows), the sockets' pending I/O is cancelled as well. The sockets stay open until the
    // destructor closes them, so no pump can ever reach a closed or reused handle.
    void end_connection() {
        std::error_code ignored;
        client_.shutdown(tcp::socket::shutdown_both, ignored);
        phone_.shutdown(tcp::socket::shutdown_both, ignored);
        platform::interrupt_blocked_io(static_cast<std::intptr_t>(client_.native_handle()));
        platform::interrupt_blocked_io(static_cast<std::intptr_t>(phone_.native_handle()));
    }

    // For a pump that could not be started.
    void end_now() {
        if (!ended_.exchange(true)) end_connection();
    }

private:
    tcp::socket client_;
    tcp::socket phone_;
    const bool zero_copy_;
    std::atomic<bool> ended_{false};
    Piece to_phone_;  // left uninitialised: untouched until used
    Piece to_client_;
};

// Dials the phone: straight to its address when the endpoint names one (no resolver, no lookup
// of the machine's interfaces), through the resolver otherwise.
void dial(tcp::socket& phone, const std::string& host, int port, std::error_code& error) {
    const asio::ip::address_v4 address = asio::ip::make_address_v4(host, error);
    if (!error) {
        phone.connect(tcp::endpoint(address, static_cast<unsigned short>(port)), error);
        return;
    }
    tcp::resolver resolver(pump_context());
    auto endpoints = resolver.resolve(tcp::v4(), host, std::to_string(port), error);
    if (!error) asio::connect(phone, endpoints, error);
}

// The worker of one accepted connection: dials, reports the dial, starts the pump from the phone
// and pumps from the client itself.
void relay_connection(tcp::socket client, const std::string& remote_host, int remote_port,
                      const DialReport& report, const std::shared_ptr<ConnectionGroup>& group) {
    try {
        std::error_code error;
        const PumpSettings settings = pump_settings();
        tcp::socket phone(pump_context());
        // The link watch is set before the dial too: its user time-out also bounds how long the
        // dial waits for a phone whose link answers nothing. (A dial through the resolver opens
        // sockets of its own; the watch is set again once connected.)
        std::error_code ignored;
        phone.open(tcp::v4(), ignored);
        if (!ignored)
            platform::set_link_watch(static_cast<std::intptr_t>(phone.native_handle()), settings.link);
        dial(phone, remote_host, remote_port, error);
        if (report)
            report(error);
        else if (error)
            diag::line("Error handling client: " + error.message());
        if (error) {
            client.close(ignored);
            phone.close(ignored);
            return;
        }
        client.set_option(tcp::no_delay(true), ignored);
        phone.set_option(tcp::no_delay(true), ignored);
        platform::set_link_watch(static_cast<std::intptr_t>(phone.native_handle()), settings.link);

        auto connection = std::make_shared<RelayedConnection>(std::move(client), std::move(phone),
                                                              settings.zero_copy);
        if (group) {
            std::weak_ptr<RelayedConnection> weak = connection;
            const bool joined = group->join(weak, [weak] {
                if (auto held = weak.lock()) held->end_now();
            });
            if (!joined) return;  // its relay has stopped: the connection closes as it goes
        }
        try {
            std::thread([connection] { connection->pump(false); }).detach();
        } catch (const std::exception&) {
            connection->end_now();  // no pump for the other way: the connection closes as it goes
            return;
        }
        connection->pump(true);
    } catch (const std::exception&) {
        // Out of memory: the sockets close as they go.
    }
}

}  // namespace

std::size_t relayed_connections() { return live_connections().load(); }

asio::io_context& pump_context() {
    static asio::io_context* context = new asio::io_context;  // never destroyed, see the header
    return *context;
}

PumpEnd forward_data(tcp::socket& source, tcp::socket& destination, Piece& piece,
                     std::error_code& error, bool zero_copy) {
    return copy_stream(source, destination, piece, error, kQuietPause, zero_copy);
}

void set_pump_settings(const PumpSettings& settings) {
    std::lock_guard<std::mutex> guard(settings_store().mutex);
    settings_store().settings = settings;
}

PumpSettings pump_settings() {
    std::lock_guard<std::mutex> guard(settings_store().mutex);
    return settings_store().settings;
}

PumpTotals pump_totals() {
    return {detail::spliced_bytes.load(), detail::copied_bytes.load(), detail::open_pipes.load()};
}

void start_relayed_connection(tcp::socket client, const std::string& remote_host, int remote_port,
                              DialReport report, std::shared_ptr<ConnectionGroup> group) {
    try {
        std::thread([socket = std::move(client), host = remote_host, port = remote_port,
                     report = std::move(report), group = std::move(group)]() mutable {
            relay_connection(std::move(socket), host, port, report, group);
        }).detach();
    } catch (const std::exception&) {
        // No worker to be had (the client socket, moved into the failed thread's state or
        // still here, closes as it goes): this connection is dropped, its listener goes on.
    }
}

}  // namespace relay
