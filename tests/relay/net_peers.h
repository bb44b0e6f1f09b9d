// Real TCP peers on 127.0.0.1 for the relay tests: an emulated phone endpoint that records what
// it receives (and echoes it, greets, or holds the connection open, as asked) and a blocking
// client whose reads have time-outs.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace relaytest {

using namespace std::chrono_literals;
using asio::ip::tcp;

class TestPhone {
public:
    struct Options {
        bool echo = true;          // send back every byte received
        std::string greeting;      // sent first on every connection
        bool close_on_eof = true;  // false: keep the connection open after end of stream
    };

    explicit TestPhone(Options options);
    TestPhone() : TestPhone(Options{}) {}
    // Listens on the given port (0: any), with address reuse.
    TestPhone(Options options, unsigned short port);
    ~TestPhone();

    unsigned short port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    std::size_t connections() const;
    bool wait_connections(std::size_t n, std::chrono::milliseconds timeout = 10s) const;
    std::string received(std::size_t index) const;
    bool wait_received(std::size_t index, std::size_t bytes,
                       std::chrono::milliseconds timeout = 10s) const;
    // True once the connection's peer has ended it (end of stream or error).
    bool wait_ended(std::size_t index, std::chrono::milliseconds timeout = 10s) const;
    // Closes the phone's side of a connection: in order, or with a reset (RST).
    void close(std::size_t index);
    void reset(std::size_t index);

private:
    struct Connection;
    void start();
    void accept_next();
    void read_next(const std::shared_ptr<Connection>& connection);
    std::shared_ptr<Connection> at(std::size_t index) const;

    Options options_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<Connection>> connections_;
};

// A client connection with reads that give up after a time-out.
class TestClient {
public:
    TestClient() = default;
    bool connect(const std::string& address, unsigned short port);
    bool connect(const std::string& host_port);  // "a.b.c.d:port"
    void send(const std::string& bytes);
    void shutdown_send();
    void close();
    // Exactly `n` bytes, or nothing on time-out, end of stream or error.
    std::optional<std::string> read_exactly(std::size_t n, std::chrono::milliseconds timeout = 10s);
    // Sends `bytes` while reading as many back, both at once (for more than the buffers hold).
    std::optional<std::string> exchange(const std::string& bytes,
                                        std::chrono::milliseconds timeout = 10s);
    // Reads until end of stream or an error; true when that came before the time-out.
    bool wait_closed(std::chrono::milliseconds timeout = 10s, std::string* rest = nullptr);

private:
    asio::io_context io_;
    tcp::socket socket_{io_};
};

// A port on 127.0.0.1 on which nothing listens (it was bound a moment ago and let go).
unsigned short closed_port();

// Raises this process's open-file limit to at least `wanted`; false when the system says no.
bool raise_open_file_limit(std::size_t wanted);

}  // namespace relaytest
