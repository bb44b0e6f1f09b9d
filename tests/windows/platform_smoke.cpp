// Smoke test of the Windows side of the platform layer and of the relay over Winsock, built as
// platform_smoke_test.exe by windows/CMakeLists.txt and run under Wine by
// scripts/windows-check.sh. Each check prints one line and the last line is "N passed, M failed".
//
// The program also serves as its own child process: "platform_smoke_test.exe child <mode> ...".

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/rental_service.h"
#include "adb/adb_tool.h"
#include "diag/diag.h"
#include "diag/log_file.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "relay/pump.h"
#include "relay/relay.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Plain integers are enough, because check() is called on the main thread only; the helper threads
// set flags or collect lines.
int passed = 0;
int failed = 0;

// Each line is flushed at once, so the results so far are out even if a later check crashes or
// hangs. The conditional names one of the two counters, and that one is raised.
void check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    std::fflush(stdout);
    ++(ok ? passed : failed);
}

// What the program does as a child. main() comes here only with a mode in argv[2]; the "exit" mode
// also needs its code in argv[3].
int child(int argc, char** argv) {
    const std::string mode = argv[2];
    if (mode == "args") {
        // The angle brackets mark where each argument begins and ends, so an empty one shows as
        // "<>" and a split one as two pairs.
        for (int i = 3; i < argc; ++i) std::printf("<%s>", argv[i]);
        return 0;
    }
    if (mode == "exit") return std::atoi(argv[3]);
    if (mode == "sleep") {
        // Far longer than the parent's 300 ms limit and its 10 s check, so only a kill can make
        // that check pass.
        std::this_thread::sleep_for(30s);
        return 0;
    }
    if (mode == "lines") {
        std::printf("one\ntwo\nlast without break");  // text mode: each "\n" goes out as CR LF
        return 0;
    }
    if (mode == "both") {
        std::printf("out\n");
        // Output into a pipe is buffered, so without this flush "out" could arrive after "err" and
        // the order checked by the parent would be lost.
        std::fflush(stdout);
        std::fprintf(stderr, "err\n");
        std::fflush(stderr);
        std::printf("more\n");
        return 0;
    }
    if (mode == "exit_now") {
        std::printf("bye");  // still buffered: exit_now must flush it
        platform::exit_now(5);
    }
    // Reached for an unknown mode; none of the checks expects 99.
    return 99;
}

// Runs this same program as the child for nearly all checks, so what the child prints and returns
// is known exactly.
void check_processes() {
    const std::string self = platform::executable_path();

    // On Windows a child gets one command line and splits it again itself. These arguments are the
    // hard ones for that: a space, a quote, doubled backslashes, an empty string, a tab, and a
    // final backslash that could escape a closing quote.
    auto args = platform::run_process(
        self, {"child", "args", "a b", "x\"y", "back\\\\", "", "tab\there", "end\\"},
        platform::Output::Capture);
    check(args.started && args.output == "<a b><x\"y><back\\\\><><tab\there><end\\>",
          "arguments reach the child as they are: " + args.output);

    auto missing = platform::run_process("no-such-program-here", {}, platform::Output::Capture);
    check(!missing.started, "a missing program is not started");

    auto code = platform::run_process(self, {"child", "exit", "3"}, platform::Output::Discard);
    check(code.started && !code.timed_out && code.exit_code == 3, "the exit code is reported");

    const auto start = std::chrono::steady_clock::now();
    // The child would sleep 30 s. The 10 s allowed leave room for a slow start and a slow kill,
    // yet cannot be met by a child that ran to its end.
    auto slow = platform::run_process(self, {"child", "sleep"}, platform::Output::Discard, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    check(slow.timed_out && took < 10s, "a child past its time-out is killed");

    std::vector<std::string> lines;
    std::mutex lines_lock;
    // The path of a line is run_process, then diag::line, then this sink. The sink holds
    // references to the two locals above, so it has to be taken down before they go out of scope.
    diag::set_sink([&](std::string_view line) {
        std::lock_guard<std::mutex> guard(lines_lock);
        lines.emplace_back(line);
    });
    auto forwarded = platform::run_process(self, {"child", "lines"}, platform::Output::Forward,
                                           platform::kDefaultProcessTimeout, diag::line);
    diag::set_sink({});
    // The child writes CR LF after the first two lines and nothing after the third. The carriage
    // returns must be gone, and the last piece must arrive although no line break ends it.
    check(
        forwarded.started && lines == std::vector<std::string>{"one", "two", "last without break"},
        "forwarded output arrives as whole lines without carriage returns");

    lines.clear();
    diag::set_sink([&](std::string_view line) {
        std::lock_guard<std::mutex> guard(lines_lock);
        lines.emplace_back(line);
    });
    auto only_out = platform::run_process(self, {"child", "both"}, platform::Output::Forward,
                                           platform::kDefaultProcessTimeout, diag::line);
    // Copied out because the second run collects its lines in the same vector.
    const std::vector<std::string> out_lines = lines;
    lines.clear();
    auto both = platform::run_process(self, {"child", "both"}, platform::Output::ForwardAll,
                                           platform::kDefaultProcessTimeout, diag::line);
    diag::set_sink({});
    check(only_out.started && out_lines == std::vector<std::string>{"out", "more"},
          "Forward leaves standard error out");
    check(both.started && lines == std::vector<std::string>{"out", "err", "more"},
          "ForwardAll forwards standard error too, in order");

    auto ended = platform::run_process(self, {"child", "exit_now"}, platform::Output::Capture);
    // "bye" is still in the child's buffer when exit_now is called, so both the text and the code
    // 5 have to survive that call.
    check(ended.exit_code == 5 && ended.output == "bye", "exit_now flushes and ends with its code");

    check(adb::tool_path("") == "ADB\\adb.exe", "the adb tool is ADB\\adb.exe");
    const std::string name = platform::executable_file_name();
    check(name == "platform_smoke_test.exe", "the program's own file name: " + name);

    // A peak can only rise, so the growth shows even if memory is given back meanwhile.
    const std::uint64_t before = platform::peak_resident_memory_bytes();
    std::vector<char> block(64u << 20, 1);  // 64 MiB, every page touched
    const std::uint64_t after = platform::peak_resident_memory_bytes();
    // The limit is 48 and not 64 MiB because the earlier peak may lie above what was in use when
    // the block was made. With a peak of 10 MiB before, 58 MiB is enough. Reading block.back()
    // keeps the block in use up to here.
    check(before > 0 && after >= before + (48u << 20) && block.back() == 1,
          "the peak working set counts 64 MiB just touched: " + std::to_string(before >> 20) +
              " -> " + std::to_string(after >> 20) + " MiB");
}

// The text form's float digits come from the C++ library's to_chars, which MinGW must have.
void check_text_form() {
    // Doubles lie 8 apart at this size. 36028981702557700 is midway between ...696 and ...704 and
    // reads back as ...696 by the ties-to-even rule, so these 15 digits are the shortest that name
    // the value.
    const std::string big = account::text_form(account::json(36028981702557696.0));
    // A subnormal number, below the smallest normal double of about 2.2e-308, where digit
    // conversion has its own edge cases.
    const std::string tiny = account::text_form(account::json(1.390671161831346e-309));
    check(big == "3.60289817025577e+16" && tiny == "1.390671161831346e-309" &&
              account::text_form(account::json(3.0)) == "3.0",
          "float text form: " + big + ", " + tiny);
}

void check_listener_option() {
    asio::io_context io;
    tcp::acceptor first(io);
    first.open(tcp::v4());
    // The option needs a handle, so it comes after open(), and it concerns how the address is
    // claimed, so it comes before bind(). The second listener follows the same order.
    platform::set_listener_address_option(static_cast<std::intptr_t>(first.native_handle()));
    // Port 0 lets the system choose a free port; the second listener takes the chosen one from
    // local_endpoint().
    first.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    first.listen();
    tcp::acceptor second(io);
    second.open(tcp::v4());
    platform::set_listener_address_option(static_cast<std::intptr_t>(second.native_handle()));
    std::error_code error;
    // The form with an error code is used because failure is the expected result here and must not
    // throw.
    second.bind(first.local_endpoint(), error);
    check(static_cast<bool>(error), "a second listener cannot take a port that one listens on");
}

// Binary mode keeps the carriage returns that the rotation check looks for. A file that cannot be
// opened gives an empty string, which fails the checks that look for a line.
std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The log's rotation replaces the older file, which a plain rename cannot do on Windows; the
// folder's name is not ASCII, and lines end in CRLF as Windows text files do.
void check_log_rotation() {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / fs::u8path("morventa nh\xe1\xba\xadt k\xc3\xbd");
    // One error code for both clean-ups, never looked at: a folder that is not there is the normal
    // case.
    std::error_code ignored;
    // Files left by an earlier run could hold the very lines searched for below.
    fs::remove_all(dir, ignored);
    // Neither the folder nor "bin" inside it exists at this point, so the log has to create both
    // levels.
    const std::string path = (dir / "bin" / "MORVENTA.log").u8string();
    {
        // The inner scope closes the log before its files are read and deleted; Windows may refuse
        // to delete a file that is still open.
        diag::LogFile log(path, 100);
        check(log.is_open(), "the log opens in a new folder with a non-ASCII name");
        for (int n = 1; n <= 9; ++n) log.write("line " + std::to_string(n) + " of the log");
    }
    const std::string current = read_whole(fs::u8path(path));
    const std::string older = read_whole(fs::u8path(diag::older_log_path(path)));
    check(current.find("line 9 of the log\r\n") != std::string::npos &&
              current.find("line 7") == std::string::npos,
          "the current log holds the latest lines, each ending in CRLF");
    check(older.find("line 7 of the log") != std::string::npos &&
              older.find("line 4") == std::string::npos,
          "rotating again replaced the older file");
    fs::remove_all(dir, ignored);
}

// An echo endpoint that tells when its connection has ended.
struct EchoPhone {
    explicit EchoPhone(bool close_on_eof = true) : close_on_eof_(close_on_eof) {}
    // When false, the thread keeps its socket open after the end of stream until release() is
    // called.
    bool close_on_eof_;
    std::atomic<bool> released{false};
    // Lets a phone that keeps its side open go at last.
    void release() { released = true; }

    // Only blocking calls are made on the sockets, so nothing has to run this context.
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    // Set when reading or writing stops, before the phone closes its own socket. A stubborn phone
    // therefore reports the end while its side is still open.
    std::atomic<bool> ended{false};
    tcp::socket* current = nullptr;
    std::mutex lock;
    // Declared last on purpose: members are built in order, and the thread uses the acceptor, the
    // flags and the lock as soon as it starts.
    std::thread thread{[this] {
        tcp::socket socket(io);
        // One connection is accepted and served; there is no second accept.
        acceptor.accept(socket);
        {
            std::lock_guard<std::mutex> guard(lock);
            current = &socket;
        }
        char buffer[8192];
        std::error_code error;
        for (;;) {
            std::size_t n = socket.read_some(asio::buffer(buffer), error);
            // The other side's orderly close comes as an error too (end of file), so this is also
            // the normal way out.
            if (error) break;
            asio::write(socket, asio::buffer(buffer, n), error);
            if (error) break;
        }
        ended = true;
        while (!close_on_eof_ && !released) std::this_thread::sleep_for(10ms);
        std::lock_guard<std::mutex> guard(lock);
        current = nullptr;
    }};
    std::string endpoint() const {
        return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }
    // Waits for the thread. It ends once a connection has come and ended, and with close_on_eof
    // false it needs release() as well.
    ~EchoPhone() { thread.join(); }
};

// Polls every 10 ms. The condition is tested before the clock, so it is tried at least once, and
// once more after the last sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One relay for one phone, on a server of its own, until it goes out of scope.
class RelayTask {
public:
    explicit RelayTask(const std::string& phone_endpoint) {
        const auto colon = phone_endpoint.rfind(':');
        relay_ = server_.open(
            {phone_endpoint.substr(0, colon), std::stoi(phone_endpoint.substr(colon + 1))});
    }

    // The relay's address, once it listens.
    std::optional<std::string> address() const {
        // No relay means no address; callers test for that instead of for an exception.
        if (!relay_) return std::nullopt;
        return relay_->address();
    }

private:
    // Declared before relay_, so on destruction this object lets go of its relay first and the
    // server goes after it.
    relay::RelayServer server_;
    std::shared_ptr<relay::Relay> relay_;
};

// Connects `client` to a relay address "a.b.c.d:port".
std::error_code connect_to(tcp::socket& client, const std::string& address) {
    const auto colon = address.find(':');
    std::error_code error;
    client.connect(tcp::endpoint(asio::ip::make_address_v4(address.substr(0, colon)),
                                 static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))),
                   error);
    return error;
}

void check_relay() {
    {
        EchoPhone phone;
        // Made after the phone and so destroyed before it: the relay is gone by the time the
        // phone's destructor joins its thread.
        RelayTask task(phone.endpoint());
        const auto address = task.address();
        check(address.has_value(), "the relay opens for its phone");
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        check(address && address->rfind("127.0.0.1:", 0) == 0,
              "the relay listens on 127.0.0.1: " + address.value_or(std::string()));
        if (!address) return;
        asio::io_context io;
        tcp::socket client(io);
        std::error_code error = connect_to(client, *address);
        std::string sent(100000, '\0');
        // The term i / 251 shifts the pattern every 251 bytes, so it does not simply repeat every
        // 256: byte 0 is 0, byte 256 is 1792 + 1 = 1793, which is 1 modulo 256. A lost, doubled or
        // swapped piece shows up in the comparison.
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
        std::string back(sent.size(), '\0');
        if (!error) {
            // Writing needs its own thread because the echo comes back while the rest is still
            // going out. If one thread wrote everything first, the buffers on the way could fill
            // and both directions would stop.
            std::thread writer([&] { asio::write(client, asio::buffer(sent)); });
            asio::read(client, asio::buffer(back), error);
            writer.join();
        }
        check(!error && back == sent, "100000 bytes go through the relay and back unchanged");

        client.close();
        // The end travels from the client through the relay to the phone, whose read then stops
        // and sets the flag.
        check(wait_until([&] { return phone.ended.load(); }),
              "closing the client ends the phone's side of the relayed connection");
        // The pumps stop some time after the close, so the count is waited for rather than read
        // once.
        check(wait_until([] { return relay::relayed_connections() == 0; }),
              "both pumps stop and the relayed connection closes");
    }
    // A phone that keeps its side open after the relay's end of stream: the pump that waits on it
    // must still wake when the connection ends, also when it holds a large piece after bulk
    // data and waits for more with a time-out rather than in a receive.
    for (std::size_t size : {std::size_t{5}, std::size_t{200000}}) {
        // The two sizes lead to the two ways of waiting: 5 bytes stay below bulk traffic, 200000
        // count as bulk.
        const std::string what = size > 5 ? " (after bulk data)" : "";
        EchoPhone stubborn(/*close_on_eof=*/false);
        RelayTask task(stubborn.endpoint());
        const auto address = task.address();
        if (address) {
            asio::io_context io;
            tcp::socket client(io);
            std::error_code error = connect_to(client, *address);
            std::string sent(size, '\0');
            for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>(i * 13 + i / 241);
            std::string back(size, '\0');
            if (!error) {
                std::thread writer([&] { asio::write(client, asio::buffer(sent)); });
                // Reads the whole echo before the client closes, so the data has passed in both
                // directions and the pump towards the client is waiting for more.
                asio::read(client, asio::buffer(back), error);
                writer.join();
            }
            client.close();
            check(!error && back == sent && wait_until([&] { return stubborn.ended.load(); }),
                  "the stubborn phone sees the end of stream" + what);
            // Has to be checked before release(): the phone's socket is still open here, so the
            // relay must end the connection without its help.
            check(wait_until([] { return relay::relayed_connections() == 0; }),
                  "a phone that never closes does not keep the relayed connection open" + what);
        }
        // Without this the phone's thread would stay in its 10 ms loop and the destructor at the
        // end of this round would never return.
        stubborn.release();
    }
}

}  // namespace

// The process figures that the soak program prints, a socket's bounded wait and page buffers.
void check_process_figures() {
    // A low floor that only shows that a real figure comes back, in bytes and not zero.
    check(platform::resident_memory_bytes() > 1024 * 1024, "resident memory is reported");
    // Not checked: Wine's handle count is a stub that says 0; Windows itself counts them.
    std::printf("open handles: %zu\n", platform::open_descriptor_count());
    // Taken before the extra thread starts. The check wants exactly one more, so no other thread
    // may start or end between the two counts.
    const std::size_t threads = platform::thread_count();
    std::atomic<bool> release{false};
    std::thread extra([&] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    check(threads >= 1 && platform::thread_count() == threads + 1,
          "threads are counted: " + std::to_string(threads));
    // Only after the second count, so that the extra thread was surely alive while it was taken.
    release = true;
    extra.join();

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket sender(io), receiver(io);
    // A listening socket completes a connect before accept() is called, so one thread can do both
    // in turn.
    sender.connect(acceptor.local_endpoint());
    acceptor.accept(receiver);
    const auto handle = static_cast<std::intptr_t>(receiver.native_handle());
    const auto start = std::chrono::steady_clock::now();
    const bool quiet = !platform::wait_readable(handle, 50ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower limit is 40 ms for a wait of 50, as timers may be a little coarse; the upper one
    // only catches a wait that ignores its time-out.
    check(quiet && waited >= 40ms && waited < 5s,
          "a wait on a quiet socket ends with its time-out");
    asio::write(sender, asio::buffer("x", 1));
    // The byte is already on its way, so the 10 s are a limit for failure and not a time normally
    // spent.
    check(platform::wait_readable(handle, 10s), "a wait ends when bytes arrive");

    char* pages = static_cast<char*>(platform::allocate_pages(64 * 1024));
    bool zero = pages != nullptr;
    // Looks at one byte in every 4096, 16 in all for the 64 KiB, and stops at the first that is
    // not zero. If the allocation failed, zero is false from the start and no byte is read.
    for (std::size_t i = 0; zero && i < 64 * 1024; i += 4096) zero = pages[i] == 0;
    // The last byte shows that the buffer is writable up to its full size. It is written after the
    // scan, which expects zeros.
    if (pages) pages[64 * 1024 - 1] = 'x';
    platform::release_pages(pages, 64 * 1024);
    check(zero, "page buffers come zeroed and can be written");
}

int main(int argc, char** argv) {
    // Comes before everything else, so a child prints only what its mode says and its parent can
    // compare the output exactly.
    if (argc > 2 && std::string(argv[1]) == "child") return child(argc, argv);
    check_processes();
    check_process_figures();
    check_listener_option();
    check_log_rotation();
    check_text_form();
    check_relay();
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    // The exit code repeats the verdict of the last line for a calling script: 0 only if no check
    // failed.
    return failed == 0 ? 0 : 1;
}
