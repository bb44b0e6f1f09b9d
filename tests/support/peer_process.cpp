/*
 * Runs test peers as local children or, when MORVENTA_TEST_PEERS is set and the program is no
 * .exe, through the server at that address. runs_on_peer_side() makes that choice; requests to the
 * server are JSON objects, one to a line, and each reply is read before the next request goes out.
 * PeerProcess keeps the choice in remote_: when set, calls go to the server with the id it gave,
 * and when empty, local_ takes them. run_peer_command(), find_program() and peer_process_exists()
 * each open a connection for a single request.
 */
#include "support/peer_process.h"
#include "support/system.h"

#include <asio.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The size is tested first: for a shorter text the subtraction would wrap round and compare()
// would throw std::out_of_range.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Read as unsigned because a byte such as 0xE9 may be negative as a plain char and would index
    // before the table; here it gives "e9".
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    // Takes two digits at a time and drops an unpaired last one: "41420" gives "AB".
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

json environment_json(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& environment) {
    json env = json::object();
    // Null marks a variable to remove; an empty string is a value of its own and sets the variable
    // to nothing.
    for (const auto& [name, value] : environment) env[name] = value ? json(*value) : json(nullptr);
    return env;
}

// One connection to the peers' server; requests and replies in turn.
class Connection {
public:
    Connection() : socket_(io_) {
        const auto address = peers_address();
        if (!address) throw std::runtime_error("MORVENTA_TEST_PEERS is not set");
        // The last colon divides host from port, so "::1:9000" gives "::1" and 9000. The host must
        // be a numeric address, as make_address() looks up no names and throws on one.
        const auto colon = address->rfind(':');
        asio::ip::tcp::endpoint where(
            asio::ip::make_address(address->substr(0, colon)),
            static_cast<unsigned short>(std::stoi(address->substr(colon + 1))));
        std::error_code error;
        socket_.connect(where, error);
        if (error)
            throw std::runtime_error("cannot reach the test peers' server at " + *address + ": " +
                                     error.message());
        // Each small request waits for its reply, so it should go out at once and not be held back
        // to be joined with more data. A failure here is ignored, as it costs only speed.
        socket_.set_option(asio::ip::tcp::no_delay(true), error);
    }

    json ask(const json& request) {
        const std::string line = request.dump() + "\n";
        std::error_code error;
        asio::write(socket_, asio::buffer(line), error);
        // A lost connection gives an empty object, here and after the read, so the callers'
        // value() defaults and find() checks treat it as a plain failure.
        if (error) return json::object();
        const std::size_t n =
            asio::read_until(socket_, asio::dynamic_buffer(pending_), '\n', error);
        if (error) return json::object();
        // `n` counts the bytes up to and including the line break, so the reply is n - 1 long.
        // read_until() may have read further; what follows stays in pending_ for the next call.
        const std::string reply = pending_.substr(0, n - 1);
        pending_.erase(0, n);
        return json::parse(reply, nullptr, false);
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::string pending_;
};

}  // namespace

std::optional<std::string> peers_address() {
    auto value = testsupport::environment_variable("MORVENTA_TEST_PEERS");
    // A variable set to nothing counts as not set, so callers have one case to test.
    if (value && value->empty()) value.reset();
    return value;
}

bool runs_on_peer_side(const std::string& program) {
    if (!peers_address()) return false;
    std::string lower = program;
    // Lower case makes "ADB.EXE" count as a Windows program too. The cast to unsigned char is
    // needed because std::tolower() is undefined for other negative values than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !ends_with(lower, ".exe");
}

class PeerProcess::Remote {
public:
    // Each remote child has a connection of its own, so a long wait for one does not hold up
    // requests about another.
    Connection connection;
    platform::ProcessId id = -1;
    std::optional<int> exit_code;
};

PeerProcess::PeerProcess() = default;

PeerProcess::~PeerProcess() {
    // A child whose exit code is known has ended and needs no request. A local child is ended by
    // the destructor of local_.
    if (remote_ && !remote_->exit_code) {
        kill();
        wait(std::chrono::seconds(10));
    }
}

bool PeerProcess::start(const std::vector<std::string>& argv,
                        const testsupport::ChildOptions& options) {
    if (argv.empty()) return false;
    if (!runs_on_peer_side(argv[0])) {
        remote_.reset();
        return local_.start(argv[0], {argv.begin() + 1, argv.end()}, options);
    }
    remote_ = std::make_unique<Remote>();
    using Stdout = testsupport::ChildOptions::Stdout;
    const char* out = options.stdout_to == Stdout::Pipe   ? "pipe"
                      : options.stdout_to == Stdout::File ? "file"
                                                          : "discard";
    const json reply = remote_->connection.ask(
        {{"op", "start"},
         {"argv", argv},
         {"env", environment_json(options.environment)},
         {"stdin", options.stdin_pipe},
         {"stdout", out},
         {"file", options.output_file},
         {"stderr",
          options.stderr_to == testsupport::ChildOptions::Stderr::LikeStdout ? "stdout" : "discard"}});
    // A missing "ok" counts as a refusal. remote_ is then emptied, so that later calls do not send
    // the server an id that stands for no child.
    if (!reply.value("ok", false)) {
        remote_.reset();
        return false;
    }
    remote_->id = reply.value("id", platform::ProcessId(-1));
    return true;
}

bool PeerProcess::started() const { return remote_ ? remote_->id > 0 : local_.started(); }

platform::ProcessId PeerProcess::id() const { return remote_ ? remote_->id : local_.id(); }

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds timeout) {
    if (!remote_) return local_.read_line(timeout);
    // The time-out is only passed on to the server; ask() has none of its own and blocks until the
    // reply comes or the connection fails.
    const json reply = remote_->connection.ask(
        {{"op", "read_line"}, {"id", remote_->id}, {"timeout_ms", timeout.count()}});
    const auto line = reply.find("line");
    if (line == reply.end() || !line->is_string()) return std::nullopt;
    return line->get<std::string>();
}

bool PeerProcess::write_stdin(const std::string& bytes) {
    if (!remote_) return local_.write_stdin(bytes);
    // The bytes go as hex because a JSON string has to be valid UTF-8, and dump() throws on one
    // that is not.
    return remote_->connection
        .ask({{"op", "write_stdin"}, {"id", remote_->id}, {"hex", to_hex(bytes)}})
        .value("ok", false);
}

void PeerProcess::close_stdin() {
    if (!remote_) return local_.close_stdin();
    remote_->connection.ask({{"op", "close_stdin"}, {"id", remote_->id}});
}

void PeerProcess::kill() {
    if (!remote_) return local_.kill();
    remote_->connection.ask({{"op", "kill"}, {"id", remote_->id}});
}

std::optional<int> PeerProcess::wait(std::chrono::milliseconds timeout) {
    if (!remote_) return local_.wait(timeout);
    // Once known, the code is answered from here without another request, and the destructor reads
    // it as the sign that the child has ended.
    if (remote_->exit_code) return remote_->exit_code;
    const json reply = remote_->connection.ask(
        {{"op", "wait"}, {"id", remote_->id}, {"timeout_ms", timeout.count()}});
    const auto code = reply.find("exit_code");
    // Without a whole number in the reply exit_code stays empty, which tells the caller that no
    // end of the child is known yet.
    if (code != reply.end() && code->is_number_integer()) remote_->exit_code = code->get<int>();
    return remote_->exit_code;
}

bool peer_process_exists(const std::string& program, platform::ProcessId id) {
    // An id has a meaning only on the side where the child runs, so `program` serves just to pick
    // the side to ask.
    if (!runs_on_peer_side(program)) return testsupport::process_exists(id);
    Connection connection;
    return connection.ask({{"op", "exists"}, {"id", id}}).value("exists", false);
}

std::string find_program(const std::string& name) {
    // A bare name such as "adb" is looked up by the server when there is one. The path is then one
    // on its side, and run_peer_command() makes the same test again to run it there.
    if (runs_on_peer_side(name)) {
        Connection connection;
        const json reply = connection.ask({{"op", "which"}, {"name", name}});
        const auto path = reply.find("path");
        return path != reply.end() && path->is_string() ? path->get<std::string>() : std::string();
    }
    const auto path = testsupport::environment_variable("PATH");
#ifdef _WIN32
    const char separator = ';';
    const std::vector<std::string> suffixes{".exe", ""};
#else
    const char separator = ':';
    const std::vector<std::string> suffixes{""};
#endif
    std::stringstream dirs(path ? *path : std::string());
    std::string dir;
    while (std::getline(dirs, dir, separator)) {
        // A Unix shell takes an empty PATH entry as the current folder; here it is skipped, so
        // nothing is found there by accident.
        if (dir.empty()) continue;
        // The suffixes are tried within one folder before the next, so the order of PATH decides
        // first and ".exe" only second.
        for (const auto& suffix : suffixes) {
            const fs::path candidate = fs::path(dir) / (name + suffix);
            std::error_code ec;
            // Folders and files without the owner's execute permission are passed over, and with
            // `ec` an entry that cannot be read counts as no match instead of throwing.
            if (fs::is_regular_file(candidate, ec) && (fs::status(candidate, ec).permissions() &
                                                       fs::perms::owner_exec) != fs::perms::none)
                return candidate.string();
        }
    }
    return {};
}

PeerRunResult run_peer_command(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& environment,
    std::chrono::milliseconds timeout) {
    PeerRunResult result;
    if (argv.empty()) return result;
    if (runs_on_peer_side(argv[0])) {
        Connection connection;
        const json reply = connection.ask({{"op", "run"},
                                           {"argv", argv},
                                           {"env", environment_json(environment)},
                                           {"timeout_ms", timeout.count()}});
        // The defaults cover a lost connection as well: not started, -1 and no output.
        result.started = reply.value("started", false);
        result.exit_code = reply.value("exit_code", -1);
        result.timed_out = reply.value("timed_out", false);
        result.output = from_hex(reply.value("hex", ""));
        return result;
    }

    const std::string dir = make_temp_dir("morventa-run");
    testsupport::ChildOptions options;
    options.stdout_to = testsupport::ChildOptions::Stdout::File;
    options.output_file = (fs::path(dir) / "output").string();
    options.stderr_to = testsupport::ChildOptions::Stderr::LikeStdout;
    options.environment = environment;
    testsupport::ChildProcess child;
    if (!child.start(argv[0], {argv.begin() + 1, argv.end()}, options)) {
        // The reason goes into the output, so a caller that prints it after a failure has
        // something to show.
        result.output = "cannot start " + argv[0];
    } else {
        result.started = true;
        std::optional<int> code = child.wait(timeout);
        if (!code) {
            // The child is waited for after the kill so that the file is read once it has stopped
            // writing. What it wrote before the time-out is still returned, while exit_code is
            // left as it was.
            child.kill();
            child.wait(std::chrono::seconds(30));
            result.timed_out = true;
        } else {
            result.exit_code = *code;
        }
        std::ifstream in(options.output_file, std::ios::binary);
        result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A program left running may still hold the file open, and on Windows that can keep the folder
    // from being removed; the result is returned all the same.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return result;
}

std::string make_temp_dir(const std::string& stem) {
    static std::atomic<unsigned> counter{0};
    std::random_device seed;
    // The clock is mixed in because std::random_device may give the same values in every run on
    // some systems. The counter keeps names apart within this process.
    std::mt19937_64 random(
        seed() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path dir =
            fs::temp_directory_path() /
            (stem + "-" + std::to_string(random() % 1000000000) + "-" + std::to_string(counter++));
        std::error_code ec;
        // True only for a folder made by this very call, so one that exists already, perhaps from
        // another process, leads to a new name and is never shared.
        if (fs::create_directory(dir, ec)) return dir.string();
    }
    throw std::runtime_error("cannot make a temp folder for " + stem);
}

}  // namespace testsupport
