/*
 * Provides a listening peer that works on its own thread and a client driven from the calling
 * thread. On the phone side, a chain of accepts adds connections to a list and starts a chain of
 * reads for each, which records the bytes and may echo them. Test threads look at those records
 * under one mutex and wait on one condition variable, while closing is posted to the phone's
 * thread. The client runs its io_context only inside a timed call, so such a call must complete or
 * cancel its operations before it returns.
 */
#include "net_peers.h"

#include "support/system.h"

namespace relaytest {

// Shared by the phone's list and the pending handlers. Entries stay in the list after a connection
// ends, so an index keeps its meaning and the received bytes remain readable.
struct TestPhone::Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    // Needs no lock: it serves one operation at a time, either a read or the echo of that read, on
    // the phone's thread.
    std::array<char, 65536> buffer{};
    std::string received;  // guarded by TestPhone::mutex_
    bool ended = false;    // guarded by TestPhone::mutex_
};

TestPhone::TestPhone(Options options) : TestPhone(std::move(options), 0) {}

TestPhone::TestPhone(Options options, unsigned short port)
    : options_(std::move(options)), acceptor_(io_) {
    tcp::endpoint where(asio::ip::address_v4::loopback(), port);
    acceptor_.open(where.protocol());
    // Has to be set before the bind to have an effect. It lets a phone come back on a port where
    // earlier connections are still winding down.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(where);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    // Read back after the bind, because with port 0 the system has only now picked the number.
    port_ = acceptor_.local_endpoint().port();
    start();
}

void TestPhone::start() {
    // Must come before the thread starts: run() returns at once when there is no work, and nothing
    // would then be accepted.
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
}

TestPhone::~TestPhone() {
    // Posted because the phone's thread is using these sockets, and asio sockets must not be used
    // from two threads at once.
    asio::post(io_, [this] {
        std::error_code ignored;
        acceptor_.close(ignored);
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& c : connections_) c->socket.close(ignored);
    });
    thread_.join();  // with the acceptor and every socket closed, run() runs out of work
}

void TestPhone::accept_next() {
    acceptor_.async_accept([this](std::error_code error, tcp::socket socket) {
        // Closing the acceptor ends up here too; not accepting again is what ends the chain.
        if (error) return;
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(std::move(socket));
        {
            std::lock_guard<std::mutex> guard(mutex_);
            connections_.push_back(connection);
        }
        changed_.notify_all();
        if (!options_.greeting.empty()) {
            // async_write does not copy the bytes, so the handler holds this string until the
            // write is over. Reading begins only after that, which keeps an echo from mixing with
            // the greeting.
            auto greeting = std::make_shared<std::string>(options_.greeting);
            asio::async_write(connection->socket, asio::buffer(*greeting),
                              [this, connection, greeting](std::error_code e, std::size_t) {
                                  if (!e) read_next(connection);
                              });
        } else {
            read_next(connection);
        }
        accept_next();
    });
}

void TestPhone::read_next(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->buffer), [this, connection](std::error_code error, std::size_t n) {
            // End of stream arrives as an error as well, so an orderly close and a reset both mark
            // the connection as ended.
            if (error) {
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    connection->ended = true;
                }
                changed_.notify_all();
                std::error_code ignored;
                if (options_.close_on_eof) connection->socket.close(ignored);
                return;
            }
            {
                std::lock_guard<std::mutex> guard(mutex_);
                // Recorded before the echo goes out: a client that has its bytes back can rely on
                // received() containing them.
                connection->received.append(connection->buffer.data(), n);
            }
            changed_.notify_all();
            if (!options_.echo) return read_next(connection);
            // The next read waits for this write, since both use the same buffer.
            asio::async_write(connection->socket, asio::buffer(connection->buffer.data(), n),
                              [this, connection](std::error_code e, std::size_t) {
                                  if (!e) return read_next(connection);
                                  {
                                      std::lock_guard<std::mutex> guard(mutex_);
                                      connection->ended = true;
                                  }
                                  changed_.notify_all();
                              });
        });
}

std::size_t TestPhone::connections() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return connections_.size();
}

bool TestPhone::wait_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return connections_.size() >= n; });
}

// Takes the mutex itself, so callers must lock only after it returns; the mutex is not recursive.
// An index past the end gives null.
std::shared_ptr<TestPhone::Connection> TestPhone::at(std::size_t index) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return index < connections_.size() ? connections_[index] : nullptr;
}

std::string TestPhone::received(std::size_t index) const {
    auto c = at(index);
    std::lock_guard<std::mutex> guard(mutex_);
    return c ? c->received : std::string();
}

bool TestPhone::wait_received(std::size_t index, std::size_t bytes,
                              std::chrono::milliseconds timeout) const {
    // Index 2 needs three connections. The time-out applies to each of the two waits, so the whole
    // call can take up to twice as long.
    if (!wait_connections(index + 1, timeout)) return false;
    auto c = at(index);
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return c->received.size() >= bytes; });
}

bool TestPhone::wait_ended(std::size_t index, std::chrono::milliseconds timeout) const {
    if (!wait_connections(index + 1, timeout)) return false;
    auto c = at(index);
    std::unique_lock<std::mutex> guard(mutex_);
    // Closing or resetting from the phone's side also satisfies this, because it aborts the
    // pending read with an error.
    return changed_.wait_for(guard, timeout, [&] { return c->ended; });
}

void TestPhone::close(std::size_t index) {
    auto c = at(index);
    if (!c) return;
    // Returns before the socket is closed; the captured pointer keeps the connection alive until
    // the handler has run.
    asio::post(io_, [c] {
        std::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
    });
}

void TestPhone::reset(std::size_t index) {
    auto c = at(index);
    if (!c) return;
    asio::post(io_, [c] {
        std::error_code ignored;
        // Lingering for zero seconds makes the close drop unsent data and send a reset instead of
        // an orderly end.
        c->socket.set_option(asio::socket_base::linger(true, 0), ignored);
        c->socket.close(ignored);
    });
}

bool TestClient::connect(const std::string& address, unsigned short port) {
    std::error_code error;
    // A refused connection returns false, but an address that cannot be parsed throws.
    socket_.connect(tcp::endpoint(asio::ip::make_address(address), port), error);
    return !error;
}

bool TestClient::connect(const std::string& host_port) {
    auto colon = host_port.rfind(':');
    return connect(host_port.substr(0, colon),
                   static_cast<unsigned short>(std::stoi(host_port.substr(colon + 1))));
}

void TestClient::send(const std::string& bytes) {
    std::error_code ignored;
    asio::write(socket_, asio::buffer(bytes), ignored);
}

void TestClient::shutdown_send() {
    std::error_code ignored;
    // Ends only the sending direction: the peer sees end of stream while this side can still read
    // its answers.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void TestClient::close() {
    std::error_code ignored;
    socket_.close(ignored);
}

std::optional<std::string> TestClient::read_exactly(std::size_t n,
                                                    std::chrono::milliseconds timeout) {
    std::string data(n, '\0');
    bool done = false;
    std::error_code result;
    asio::async_read(socket_, asio::buffer(data), [&](std::error_code e, std::size_t) {
        done = true;
        result = e;
    });
    // An earlier run leaves the context stopped, and without a restart run_for would return at
    // once.
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
        std::error_code ignored;
        // The pending handler writes to this function's locals. It is cancelled and then run to
        // its end, so that it cannot fire during a later call.
        socket_.cancel(ignored);
        io_.restart();
        io_.run();
        return std::nullopt;
    }
    if (result) return std::nullopt;
    return data;
}

std::optional<std::string> TestClient::exchange(const std::string& bytes,
                                                std::chrono::milliseconds timeout) {
    std::string back(bytes.size(), '\0');
    int done = 0;
    bool failed = false;
    // Serves both the write and the read: the call succeeds only when both have finished and
    // neither failed.
    auto finish = [&](std::error_code e, std::size_t) {
        ++done;
        failed = failed || e;
    };
    asio::async_write(socket_, asio::buffer(bytes), finish);
    asio::async_read(socket_, asio::buffer(back), finish);
    io_.restart();
    io_.run_for(timeout);
    if (done < 2) {
        std::error_code ignored;
        socket_.cancel(ignored);
        io_.restart();
        io_.run();
        return std::nullopt;
    }
    if (failed) return std::nullopt;
    return back;
}

bool TestClient::wait_closed(std::chrono::milliseconds timeout, std::string* rest) {
    std::array<char, 65536> buffer;
    bool closed = false;
    // A std::function, so that the read handler can start the next read through it. The time-out
    // covers the whole drain, not each read.
    std::function<void()> next = [&] {
        socket_.async_read_some(asio::buffer(buffer), [&](std::error_code e, std::size_t n) {
            if (e) {
                // An aborted read comes from the cancel below, after the time-out, and so does not
                // count as closed; end of stream or a reset does.
                closed = e != asio::error::operation_aborted;
                return;
            }
            if (rest) rest->append(buffer.data(), n);
            next();
        });
    };
    next();
    io_.restart();
    io_.run_for(timeout);
    if (!closed) {
        std::error_code ignored;
        socket_.cancel(ignored);
        io_.restart();
        io_.run();
    }
    return closed;
}

unsigned short closed_port() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The number is read while the probe still holds the port; the probe closes on return.
    return probe.local_endpoint().port();
}

bool raise_open_file_limit(std::size_t wanted) {
    return testsupport::raise_open_file_limit_to(static_cast<std::int64_t>(wanted));
}

}  // namespace relaytest
