// The connection pump over real sockets on 127.0.0.1: start_relayed_connection between a test
// client and an emulated phone endpoint, and the copy loop itself with a destination that records
// each piece.
#include "relay/pump.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net_peers.h"
#include "platform/socket.h"
#include "support/diag_capture.h"
#include "support/system.h"

namespace {

using namespace relaytest;
using relay::PumpEnd;

char byte_at(std::uint64_t i) { return static_cast<char>((i * 131 + i / 251) & 0xff); }

std::string pattern(std::size_t n, std::uint64_t from = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = byte_at(from + i);
    return s;
}

// Waits until `done` holds, for at most `limit`.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A destination that records every send: the bytes asked for, the flags, and how much it took.
class RecordingDestination {
public:
    explicit RecordingDestination(std::size_t take_at_most = SIZE_MAX)
        : take_at_most_(take_at_most) {}

    struct Send {
        std::size_t asked;
        int flags;
    };

    std::size_t send(const asio::const_buffer& buffer, int flags, std::error_code& error) {
        std::lock_guard<std::mutex> guard(mutex_);
        error.clear();
        if (fail_) {
            error = std::make_error_code(std::errc::broken_pipe);
            return 0;
        }
        std::size_t taken = std::min(buffer.size(), take_at_most_);
        sends_.push_back({buffer.size(), flags});
        data_.append(static_cast<const char*>(buffer.data()), taken);
        changed_.notify_all();
        return taken;
    }

    void fail_from_now() {
        std::lock_guard<std::mutex> guard(mutex_);
        fail_ = true;
    }
    std::vector<Send> sends() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return sends_;
    }
    std::string data() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return data_;
    }
    bool wait_bytes(std::size_t n) const {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, 10s, [&] { return data_.size() >= n; });
    }

private:
    std::size_t take_at_most_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Send> sends_;
    std::string data_;
    bool fail_ = false;
};

// A connected pair of blocking sockets: `sender` (the test's) and `receiver` (the pump's source).
struct SocketPair {
    SocketPair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        sender.connect(acceptor.local_endpoint());
        acceptor.accept(receiver);
    }
    bool wait_available(std::size_t n) {
        for (int i = 0; i < 1000; ++i) {
            if (receiver.available() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    asio::io_context io;
    tcp::socket sender{io};
    tcp::socket receiver{io};
};

// With everything already waiting, the first receive fills the small piece and the direction
// moves to the large one at once; the kernel is told "more follows" on every piece but the last,
// which must go out at once.
TEST(CopyStream, GrowsWhenMoreIsWaitingAndNoHintOnTheLast) {
    SocketPair pair;
    const std::string sent = pattern(100000);
    asio::write(pair.sender, asio::buffer(sent));
    pair.sender.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(pair.wait_available(sent.size()));

    RecordingDestination destination;
    relay::Piece piece;
    std::error_code error;
    EXPECT_EQ(relay::copy_stream(pair.receiver, destination, piece, error), PumpEnd::EndOfStream);
    EXPECT_FALSE(error);
    EXPECT_EQ(destination.data(), sent);
    auto sends = destination.sends();
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0].asked, relay::kSmallPiece);
    EXPECT_EQ(sends[1].asked, relay::kLargePiece);
    EXPECT_EQ(sends[2].asked, sent.size() - relay::kSmallPiece - relay::kLargePiece);
    EXPECT_EQ(sends[0].flags, platform::send_more_flag());
    EXPECT_EQ(sends[1].flags, platform::send_more_flag());
    EXPECT_EQ(sends[2].flags, 0);
}

// A message of exactly one small piece with nothing behind it does not grow the piece: the next
// message is received in small pieces again.
TEST(CopyStream, AWholeSmallPieceAloneDoesNotGrow) {
    SocketPair pair;
    std::string sent = pattern(relay::kSmallPiece);
    asio::write(pair.sender, asio::buffer(sent));
    ASSERT_TRUE(pair.wait_available(sent.size()));
    RecordingDestination destination;
    relay::Piece piece;
    std::error_code error;
    std::thread pump([&] { relay::copy_stream(pair.receiver, destination, piece, error, 1h); });
    ASSERT_TRUE(destination.wait_bytes(sent.size()));
    const std::string next = pattern(10000);
    asio::write(pair.sender, asio::buffer(next));
    sent += next;
    ASSERT_TRUE(destination.wait_bytes(sent.size()));
    pair.sender.shutdown(tcp::socket::shutdown_send);
    pump.join();
    auto sends = destination.sends();
    ASSERT_GE(sends.size(), 2u);
    EXPECT_EQ(sends[0].asked, relay::kSmallPiece);
    EXPECT_LE(sends[1].asked, relay::kSmallPiece);
    EXPECT_EQ(destination.data(), sent);
}

// A message a little over one small piece, as adb writes 4 KiB of data behind its 24-byte header,
// does not grow the piece: the next message is received in small pieces again.
TEST(CopyStream, AMessageJustOverASmallPieceDoesNotGrow) {
    SocketPair pair;
    std::string sent = pattern(relay::kSmallPiece + 24);
    asio::write(pair.sender, asio::buffer(sent));
    ASSERT_TRUE(pair.wait_available(sent.size()));
    RecordingDestination destination;
    relay::Piece piece;
    std::error_code error;
    std::thread pump([&] { relay::copy_stream(pair.receiver, destination, piece, error, 1h); });
    ASSERT_TRUE(destination.wait_bytes(sent.size()));
    const std::string next = pattern(relay::kSmallPiece + 24);
    asio::write(pair.sender, asio::buffer(next));
    sent += next;
    ASSERT_TRUE(destination.wait_bytes(sent.size()));
    pair.sender.shutdown(tcp::socket::shutdown_send);
    pump.join();
    EXPECT_EQ(destination.data(), sent);
    for (const auto& s : destination.sends()) EXPECT_LE(s.asked, relay::kSmallPiece);
}

// Pieces that arrive one at a time never carry the hint, nor grow the piece: nothing is waiting
// behind them.
TEST(CopyStream, NoHintWhenNothingElseIsWaiting) {
    SocketPair pair;
    RecordingDestination destination;
    relay::Piece piece;
    std::error_code error;
    PumpEnd end = PumpEnd::Error;
    std::thread pump([&] { end = relay::copy_stream(pair.receiver, destination, piece, error); });
    std::string sent;
    for (int i = 0; i < 5; ++i) {
        std::string message = pattern(100 + i);
        asio::write(pair.sender, asio::buffer(message));
        sent += message;
        ASSERT_TRUE(destination.wait_bytes(sent.size()));
    }
    pair.sender.shutdown(tcp::socket::shutdown_send);
    pump.join();
    EXPECT_EQ(end, PumpEnd::EndOfStream);
    EXPECT_EQ(destination.data(), sent);
    for (const auto& s : destination.sends()) {
        EXPECT_EQ(s.flags, 0);
        EXPECT_LE(s.asked, relay::kSmallPiece);
    }
}

// Bulk data grows the piece; a quiet spell gives the large piece back, so the next bytes come in
// small pieces again until the receives fill them; bulk grows it once more. Every byte arrives
// in order across the changes, small messages in between included.
TEST(CopyStream, ShrinksWhenQuietAndGrowsAgainByteExact) {
    constexpr auto quiet = 30ms;
    SocketPair pair;
    RecordingDestination destination;
    relay::Piece piece;
    std::error_code error;
    PumpEnd end = PumpEnd::Error;
    std::thread pump(
        [&] { end = relay::copy_stream(pair.receiver, destination, piece, error, quiet); });
    std::string sent;
    auto send = [&](const std::string& bytes) {
        asio::write(pair.sender, asio::buffer(bytes));
        sent += bytes;
        return destination.wait_bytes(sent.size());
    };
    auto largest_since = [&](std::size_t first) {
        std::size_t largest = 0;
        auto sends = destination.sends();
        for (std::size_t i = first; i < sends.size(); ++i)
            largest = std::max(largest, sends[i].asked);
        return largest;
    };

    ASSERT_TRUE(send(pattern(300000)));
    EXPECT_GT(largest_since(0), relay::kSmallPiece);
    ASSERT_TRUE(send("tail of the burst"));  // while the large piece is still held

    std::this_thread::sleep_for(quiet * 5);
    const std::size_t after_quiet = destination.sends().size();
    ASSERT_TRUE(send(pattern(10000)));
    auto sends = destination.sends();
    ASSERT_GT(sends.size(), after_quiet);
    EXPECT_LE(sends[after_quiet].asked, relay::kSmallPiece);

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(pattern(1 + i * 50)));
    const std::size_t before_bulk = destination.sends().size();
    ASSERT_TRUE(send(pattern(300000)));
    EXPECT_GT(largest_since(before_bulk), relay::kSmallPiece);

    pair.sender.shutdown(tcp::socket::shutdown_send);
    pump.join();
    EXPECT_EQ(end, PumpEnd::EndOfStream);
    EXPECT_TRUE(destination.data() == sent);
}

// A destination that takes only part of a piece per send still gets every byte, in order, from
// the small piece and from the large one.
TEST(CopyStream, PartialSendsAreCompleted) {
    for (std::size_t take : {std::size_t{1000}, std::size_t{1}}) {
        SocketPair pair;
        const std::string sent = pattern(100000);
        asio::write(pair.sender, asio::buffer(sent));
        pair.sender.shutdown(tcp::socket::shutdown_send);
        ASSERT_TRUE(pair.wait_available(sent.size()));
        RecordingDestination destination(take);
        relay::Piece piece;
        std::error_code error;
        EXPECT_EQ(relay::copy_stream(pair.receiver, destination, piece, error),
                  PumpEnd::EndOfStream);
        EXPECT_TRUE(destination.data() == sent) << "taking " << take << " bytes per send";
        auto sends = destination.sends();
        ASSERT_FALSE(sends.empty());
        EXPECT_EQ(sends.front().asked, relay::kSmallPiece);
        for (const auto& s : sends) EXPECT_LE(s.asked, relay::kLargePiece);
    }
}

TEST(CopyStream, FailingSendStopsWithTheError) {
    SocketPair pair;
    RecordingDestination destination;
    destination.fail_from_now();
    asio::write(pair.sender, asio::buffer(std::string("x")));
    relay::Piece piece;
    std::error_code error;
    EXPECT_EQ(relay::copy_stream(pair.receiver, destination, piece, error), PumpEnd::Error);
    EXPECT_EQ(error, std::make_error_code(std::errc::broken_pipe));
}

// A relayed connection built the way the relay task builds one: a listener accepts the client and
// start_relayed_connection dials the phone.
class Relayed : public ::testing::Test {
protected:
    void TearDown() override { relay::set_pump_settings({}); }
    void open(TestPhone& phone) { open_to(phone.port()); }
    void open_to(unsigned short phone_port) {
        tcp::acceptor listener(relay::pump_context(),
                               tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        ASSERT_TRUE(client.connect("127.0.0.1", listener.local_endpoint().port()));
        tcp::socket accepted = listener.accept(relay::pump_context());
        relay::start_relayed_connection(std::move(accepted), "127.0.0.1", phone_port);
    }
    testsupport::DiagCapture diag;
    TestClient client;
};

TEST_F(Relayed, TenThousandBytesArriveUnchangedAndInOrder) {
    TestPhone phone({/*echo=*/false, "", true});
    open(phone);
    const std::string sent = pattern(10000);
    client.send(sent);
    ASSERT_TRUE(phone.wait_received(0, sent.size()));
    EXPECT_EQ(phone.received(0), sent);
}

TEST_F(Relayed, BytesComeBackBothWays) {
    TestPhone phone;  // echoes
    open(phone);
    const std::string sent = pattern(300000);
    auto back = client.exchange(sent);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == sent);
}

// An orderly close on either side closes the other, without a diagnostic line.
TEST_F(Relayed, CloseOnEitherSideClosesTheOther) {
    for (bool phone_closes : {false, true}) {
        SCOPED_TRACE(phone_closes ? "phone closes" : "client closes");
        TestPhone phone;
        TestClient c;
        {
            tcp::acceptor listener(relay::pump_context(),
                                   tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            ASSERT_TRUE(c.connect("127.0.0.1", listener.local_endpoint().port()));
            relay::start_relayed_connection(listener.accept(relay::pump_context()), "127.0.0.1",
                                            phone.port());
        }
        c.send("ping");
        ASSERT_EQ(c.read_exactly(4), std::optional<std::string>("ping"));
        if (phone_closes) {
            phone.close(0);
            EXPECT_TRUE(c.wait_closed());
        } else {
            c.close();
            EXPECT_TRUE(phone.wait_ended(0));
        }
    }
    EXPECT_EQ(diag.count_prefix("Error in forwarding data: "), 0);
}

// A client that shuts down only its sending side loses the whole connection: its receiving side
// ends too, although the phone keeps its side open, and the pump that waited on the phone stops,
// so the relayed connection closes its sockets.
TEST_F(Relayed, HalfCloseEndsTheWholeConnection) {
    const std::size_t before = relay::relayed_connections();
    TestPhone phone({/*echo=*/true, "", /*close_on_eof=*/false});
    open(phone);
    client.send("abc");
    ASSERT_EQ(client.read_exactly(3), std::optional<std::string>("abc"));
    EXPECT_EQ(relay::relayed_connections(), before + 1);
    client.shutdown_send();
    EXPECT_TRUE(phone.wait_ended(0));
    EXPECT_TRUE(client.wait_closed());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (relay::relayed_connections() != before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(relay::relayed_connections(), before);
}

// After bulk data each pump holds a large piece and waits for more with a time-out; an end on
// either side still ends the whole connection, and the bytes arrived whole.
TEST_F(Relayed, AfterBulkDataEitherEndStillEndsTheConnection) {
    for (bool phone_closes : {false, true}) {
        SCOPED_TRACE(phone_closes ? "phone closes" : "client closes");
        const std::size_t before = relay::relayed_connections();
        TestPhone phone;  // echoes
        TestClient c;
        {
            tcp::acceptor listener(relay::pump_context(),
                                   tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            ASSERT_TRUE(c.connect("127.0.0.1", listener.local_endpoint().port()));
            relay::start_relayed_connection(listener.accept(relay::pump_context()), "127.0.0.1",
                                            phone.port());
        }
        const std::string sent = pattern(1 << 20);
        auto back = c.exchange(sent);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == sent);
        if (phone_closes) {
            phone.close(0);
            EXPECT_TRUE(c.wait_closed());
        } else {
            c.close();
            EXPECT_TRUE(phone.wait_ended(0));
        }
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (relay::relayed_connections() != before &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(relay::relayed_connections(), before);
    }
    EXPECT_EQ(diag.count_prefix("Error in forwarding data: "), 0);
}

// A reset by the phone is an error: one line, and the client's connection ends.
TEST_F(Relayed, ResetByThePhoneGivesOneLine) {
    TestPhone phone;
    open(phone);
    client.send("x");
    ASSERT_EQ(client.read_exactly(1), std::optional<std::string>("x"));
    phone.reset(0);
    EXPECT_TRUE(client.wait_closed());
    ASSERT_TRUE(diag.wait_prefix("Error in forwarding data: "));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(diag.count_prefix("Error in forwarding data: "), 1);
}

TEST_F(Relayed, RefusedPhoneClosesTheClientWithOneLine) {
    open_to(closed_port());
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(diag.count_prefix("Error handling client: "), 1);
    auto lines = diag.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_GT(lines.back().size(), std::string("Error handling client: ").size());
}

// A client that sends the pattern in bulk from one thread while another reads what comes back and
// checks it against the pattern, each until told to stop, the bytes run out or its socket ends.
class BulkClient {
public:
    explicit BulkClient(unsigned short port) {
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        socket_.set_option(tcp::no_delay(true));
    }
    ~BulkClient() {
        stop_sending();
        stop_reading();
    }
    void start(std::uint64_t total) {
        sender_ = std::thread([this, total] {
            for (std::uint64_t at = 0; at < total && !stop_sending_;) {
                const std::string chunk = pattern(std::min<std::uint64_t>(64 * 1024, total - at), at);
                std::error_code error;
                asio::write(socket_, asio::buffer(chunk), error);
                if (error) return;
                at += chunk.size();
            }
        });
        reader_ = std::thread([this] {
            std::vector<char> buffer(64 * 1024);
            const auto handle = static_cast<std::intptr_t>(socket_.native_handle());
            while (!stop_reading_) {
                if (!platform::wait_readable(handle, 10ms)) continue;
                std::error_code error;
                const std::size_t n = socket_.receive(asio::buffer(buffer), 0, error);
                if (error || n == 0) break;
                for (std::size_t i = 0; i < n; ++i) exact_ = exact_ && buffer[i] == byte_at(back_ + i);
                back_ += n;
            }
            ended_ = !stop_reading_;
        });
    }
    void stop_sending() {
        stop_sending_ = true;
        if (sender_.joinable()) sender_.join();
    }
    void stop_reading() {
        stop_reading_ = true;
        if (reader_.joinable()) reader_.join();
    }
    // The reader has seen the connection end (end of stream or an error).
    bool wait_ended() {
        if (!eventually([&] { return ended_.load(); }, 10s)) return false;
        reader_.join();
        return true;
    }
    std::uint64_t back() const { return back_; }
    bool exact() const { return exact_; }
    void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }
    void close() { socket_.close(); }
    void reset() {
        socket_.set_option(asio::socket_base::linger(true, 0));
        socket_.close();
    }

private:
    asio::io_context io_;
    tcp::socket socket_{io_};
    std::thread sender_, reader_;
    std::atomic<bool> stop_sending_{false}, stop_reading_{false}, ended_{false};
    std::atomic<std::uint64_t> back_{0};
    std::atomic<bool> exact_{true};
};

// Every way a relayed connection ends, with both directions in bulk (kernel pipes open where the
// system has them) when it ends; with the kernel pipes and without them. The first pump to stop
// ends both: the other side sees its end, nothing is left of the connection (sockets, pipes), an
// orderly end is worth no line and a reset at most one, and every byte that arrived was the one
// sent. (The system reports a reset once, to whichever pump asks first: when that is the one
// that was sending, the other one reads an end of stream, and it may be the first to stop.)
class RelayedEnding : public Relayed, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayedEnding, EveryEndEndsTheWholeConnection) {
    const bool zero_copy = GetParam();
    relay::set_pump_settings({zero_copy, relay::kLinkWatch});
    const bool splices = zero_copy && platform::KernelPipe::supported();
    enum End { ClientCloses, PhoneCloses, ClientHalfCloses, PhoneResets, ClientResets };
    struct Case {
        const char* name;
        End end;
        int lines;  // at most this many "Error in forwarding data: " lines
    };
    const Case cases[] = {
        {"the client closes after bulk", ClientCloses, 0},
        {"the phone closes after bulk", PhoneCloses, 0},
        {"the client shuts down its sending side after bulk", ClientHalfCloses, 0},
        {"the phone resets during bulk", PhoneResets, 1},
        {"the client resets during bulk", ClientResets, 1},
    };
    constexpr std::uint64_t kBulk = 4 << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int lines_before = diag.count_prefix("Error in forwarding data: ");
        const std::size_t connections_before = relay::relayed_connections();
        const relay::PumpTotals before = relay::pump_totals();
        TestPhone phone;  // echoes
        tcp::acceptor listener(relay::pump_context(),
                               tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        BulkClient client(listener.local_endpoint().port());
        relay::start_relayed_connection(listener.accept(relay::pump_context()), "127.0.0.1",
                                        phone.port());
        const bool during = c.end == PhoneResets || c.end == ClientResets;
        client.start(during ? 64 * kBulk : kBulk);
        if (during) {
            ASSERT_TRUE(phone.wait_received(0, kBulk));
            ASSERT_TRUE(eventually([&] { return client.back() >= kBulk; }, 10s));
        } else {
            ASSERT_TRUE(phone.wait_received(0, kBulk));
            ASSERT_TRUE(eventually([&] { return client.back() == kBulk; }, 10s));
            EXPECT_EQ(phone.received(0), pattern(kBulk));
        }
        switch (c.end) {
            case ClientCloses:
                client.stop_reading();
                client.close();
                EXPECT_TRUE(phone.wait_ended(0));
                break;
            case PhoneCloses:
                phone.close(0);
                EXPECT_TRUE(client.wait_ended());
                break;
            case ClientHalfCloses:
                client.shutdown_send();
                EXPECT_TRUE(phone.wait_ended(0));
                EXPECT_TRUE(client.wait_ended());
                break;
            case PhoneResets:
                phone.reset(0);
                EXPECT_TRUE(client.wait_ended());
                client.stop_sending();
                break;
            case ClientResets:
                client.stop_sending();
                client.stop_reading();
                client.reset();
                EXPECT_TRUE(phone.wait_ended(0));
                break;
        }
        EXPECT_TRUE(eventually([&] {
            return relay::relayed_connections() == connections_before &&
                   relay::pump_totals().pipes == before.pipes;
        })) << relay::relayed_connections() << " connections, " << relay::pump_totals().pipes
            << " pipes";
        EXPECT_TRUE(client.exact());
        const std::string at_phone = phone.received(0);
        EXPECT_TRUE(at_phone == pattern(at_phone.size())) << "the phone got other bytes";
        const relay::PumpTotals after = relay::pump_totals();
        if (splices) {
            EXPECT_GE(after.spliced - before.spliced, kBulk);
        } else {
            EXPECT_EQ(after.spliced, before.spliced);
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_LE(diag.count_prefix("Error in forwarding data: ") - lines_before, c.lines);
    }
}

INSTANTIATE_TEST_SUITE_P(Pipes, RelayedEnding, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("KernelPipe") : std::string("Pieces");
                         });

// Bulk data goes through a kernel pipe (where the system has them) and the pipe is closed once the
// direction is quiet: an idle connection holds the descriptors it held before the bulk data, and
// small messages go the usual way again.
TEST_F(Relayed, BulkDataThroughAKernelPipeThatClosesWhenQuiet) {
    // Each count is taken just after its send, which the client may see first.
    auto moved_since = [](const relay::PumpTotals& then) {
        const relay::PumpTotals now = relay::pump_totals();
        return now.spliced - then.spliced + now.copied - then.copied;
    };
    TestPhone phone;  // echoes
    const relay::PumpTotals start = relay::pump_totals();
    open(phone);
    client.send("ping");
    ASSERT_EQ(client.read_exactly(4), std::optional<std::string>("ping"));
    ASSERT_TRUE(eventually([&] { return moved_since(start) == 8; }));
    const std::size_t descriptors = platform::open_descriptor_count();
    const relay::PumpTotals before = relay::pump_totals();

    const std::string bulk = pattern(8 << 20);
    auto back = client.exchange(bulk);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == bulk);
    EXPECT_TRUE(eventually([&] { return moved_since(before) == 2 * bulk.size(); }));
    const relay::PumpTotals during = relay::pump_totals();
    if (platform::KernelPipe::supported()) {
        // Both directions but their first small pieces.
        EXPECT_GE(during.spliced - before.spliced, 2 * bulk.size() - 4 * relay::kSmallPiece);
    } else {
        EXPECT_EQ(during.spliced, before.spliced);
    }

    EXPECT_TRUE(eventually([&] { return relay::pump_totals().pipes == before.pipes; }));
    EXPECT_TRUE(eventually([&] { return platform::open_descriptor_count() == descriptors; }))
        << platform::open_descriptor_count() << " descriptors, " << descriptors << " before";
    const std::string small = pattern(100);
    back = client.exchange(small);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, small);
    EXPECT_TRUE(eventually(
        [&] { return relay::pump_totals().copied - during.copied == 2 * small.size(); }));
    EXPECT_EQ(relay::pump_totals().spliced, during.spliced);
}

// With no descriptor left for a kernel pipe, bulk data goes through large pieces, byte for byte;
// once descriptors are free again, the next bulk data goes through a pipe.
TEST_F(Relayed, NoDescriptorForAPipeFallsBackToLargePieces) {
    if (!platform::KernelPipe::supported()) GTEST_SKIP() << "no kernel pipes here";
    if (!testsupport::DescriptorShortage::supported())
        GTEST_SKIP() << "no per-process limit on descriptors here to run out of";
    TestPhone phone;  // echoes
    open(phone);
    client.send("ping");
    ASSERT_EQ(client.read_exactly(4), std::optional<std::string>("ping"));
    const std::string bulk = pattern(4 << 20);
    relay::PumpTotals before = relay::pump_totals();
    {
        testsupport::DescriptorShortage shortage;
        ASSERT_TRUE(shortage.start(4096, 0));
        auto back = client.exchange(bulk);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == bulk);
        // The echo's last count is taken just after its send, which the client may see first.
        EXPECT_TRUE(eventually(
            [&] { return relay::pump_totals().copied - before.copied >= 2 * bulk.size(); }));
        EXPECT_EQ(relay::pump_totals().spliced, before.spliced);
        // Back to small pieces before the descriptors come back.
        std::this_thread::sleep_for(relay::kQuietPause * 2);
    }
    before = relay::pump_totals();
    auto back = client.exchange(bulk);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == bulk);
    EXPECT_GT(relay::pump_totals().spliced, before.spliced);
}

}  // namespace
