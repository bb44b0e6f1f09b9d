#include "adb/device_tracker.h"

#include <asio.hpp>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "diag/diag.h"

namespace adb {

unsigned short server_port_from_environment() {
    const char* text = std::getenv("ANDROID_ADB_SERVER_PORT");
    if (text == nullptr || *text == '\0') return kDefaultServerPort;
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) return kDefaultServerPort;
    return static_cast<unsigned short>(port);
}

// Everything runs on the tracker's thread, in the handlers of one io_context: one connection at a
// time, with one socket operation or the retry pause pending at any moment.
struct DeviceTracker::State {
    State(unsigned short port, Events events, std::chrono::milliseconds retry_pause,
          std::chrono::milliseconds answer_time_limit)
        : server({asio::ip::address_v4::loopback(), port}),
          events(std::move(events)),
          retry_pause(retry_pause),
          answer_time_limit(answer_time_limit),
          socket(io),
          pause(io),
          deadline(io),
          keep_running(io.get_executor()) {}

    const asio::ip::tcp::endpoint server;
    const Events events;
    const std::chrono::milliseconds retry_pause;
    const std::chrono::milliseconds answer_time_limit;

    asio::io_context io;
    asio::ip::tcp::socket socket;
    asio::steady_timer pause;     // before the next connection
    asio::steady_timer deadline;  // for the server's answer
    asio::executor_work_guard<asio::io_context::executor_type> keep_running;
    std::thread thread;
    bool stopped = false;

    // The connection now: the request on the wire, the bytes read and not yet used, whether the
    // server has answered, the last listing told.
    const std::string request = tracking_request();
    std::string unread;
    char chunk[4096];
    bool answered = false;
    bool ever_answered = false;
    bool listing_told = false;
    std::vector<TrackedDevice> last_listing;
    std::string last_complaint;  // said once, until a server answers

    void connect() {
        unread.clear();
        answered = false;
        listing_told = false;
        std::error_code ignored;
        socket.close(ignored);
        deadline.expires_after(answer_time_limit);
        deadline.async_wait([this](const std::error_code& error) {
            // The connection is given up: its pending operation ends with an error.
            if (!error && !answered) {
                std::error_code ignored_close;
                socket.close(ignored_close);
            }
        });
        socket.async_connect(server, [this](const std::error_code& error) {
            if (error) return ended();
            asio::async_write(socket, asio::buffer(request),
                              [this](const std::error_code& write_error, std::size_t) {
                                  if (write_error) return ended();
                                  read_more();
                              });
        });
    }

    void read_more() {
        socket.async_read_some(asio::buffer(chunk),
                               [this](const std::error_code& error, std::size_t size) {
                                   if (error) return ended();
                                   unread.append(chunk, size);
                                   if (take_messages()) read_more();
                               });
    }

    // Acts on every whole message read; false when the connection is of no more use (it is then
    // closed, and made again after the pause).
    bool take_messages() {
        for (;;) {
            TrackingMessage message = read_tracking_message(unread, answered);
            using Kind = TrackingMessage::Kind;
            switch (message.kind) {
                case Kind::Incomplete:
                    return true;
                case Kind::Accepted: {
                    answered = true;
                    deadline.cancel();
                    last_complaint.clear();
                    const bool first = !ever_answered;
                    ever_answered = true;
                    if (events.server_found) events.server_found(first);
                    break;
                }
                case Kind::Listing:
                    if (!listing_told || message.devices != last_listing) {
                        listing_told = true;
                        last_listing = message.devices;
                        if (events.listing) events.listing(last_listing);
                    }
                    break;
                case Kind::Refused:
                    complain("refused: " + message.reason);
                    ended();
                    return false;
                case Kind::Malformed:
                    complain("answered with what adb does not send");
                    ended();
                    return false;
            }
            unread.erase(0, message.length);
        }
    }

    void complain(const std::string& what) {
        const std::string text = "adb server at 127.0.0.1:" + std::to_string(server.port()) +
                                 ": device tracking " + what;
        if (text == last_complaint) return;
        last_complaint = text;
        diag::line(text);
    }

    // The connection failed or ended (or was given up): closed, and made again after the pause.
    void ended() {
        std::error_code ignored;
        socket.close(ignored);
        deadline.cancel();
        if (answered) {
            answered = false;
            if (events.server_lost) events.server_lost();
        }
        pause.expires_after(retry_pause);
        pause.async_wait([this](const std::error_code& error) {
            if (!error) connect();
        });
    }
};

DeviceTracker::DeviceTracker(unsigned short port, Events events,
                             std::chrono::milliseconds retry_pause,
                             std::chrono::milliseconds answer_time_limit)
    : state_(std::make_unique<State>(port, std::move(events), retry_pause, answer_time_limit)) {
    State* state = state_.get();
    asio::post(state->io, [state] { state->connect(); });
    state->thread = std::thread([state] { state->io.run(); });
}

DeviceTracker::~DeviceTracker() { stop(); }

void DeviceTracker::stop() {
    if (state_->stopped) return;
    state_->stopped = true;
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
    std::error_code ignored;
    state_->socket.close(ignored);
}

}  // namespace adb
