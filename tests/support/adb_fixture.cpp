#include "support/adb_fixture.h"

#include <algorithm>
#include <asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>


#include "support/peer_process.h"
#include "support/stand_in.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace testsupport {

namespace fs = std::filesystem;

namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Within single quotes the shell expands nothing. A quote in the text closes the string, adds an
// escaped quote and opens the string again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Variables that would point adb somewhere other than this fixture's server.
bool is_adb_variable(const std::string& name) {
    // Tested first because the ADB_ prefix below matches it too; tracing that is set for the test
    // run still reaches adb.
    if (name == "ADB_TRACE") return false;
    return starts_with(name, "ANDROID_") || starts_with(name, "ADB_") || name == "HOME" ||
           name == "TMPDIR";
}

// The search starts at index 1 because Windows has entries such as "=C:=C:\dir", whose name,
// "=C:", begins with the sign itself. An entry without "=" is returned whole.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=', 1)); }

// What turns this process's environment into `env`: each variable set or removed.
std::vector<std::pair<std::string, std::optional<std::string>>> changes_to(
    const std::vector<std::string>& env) {
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    const std::vector<std::string> now = current_environment();
    for (const auto& entry : now) {
        const std::string name = name_of(entry);
        const bool kept = std::any_of(env.begin(), env.end(),
                                      [&](const std::string& e) { return name_of(e) == name; });
        if (!kept) changes.emplace_back(name, std::nullopt);
    }
    for (const auto& entry : env) {
        // An entry that is there already, word for word, needs no change. A new name or value is
        // listed with the text after its first "=", so A=b=c sets A to "b=c".
        if (std::find(now.begin(), now.end(), entry) != now.end()) continue;
        const auto eq = entry.find('=', 1);
        changes.emplace_back(entry.substr(0, eq),
                             eq == std::string::npos ? std::string() : entry.substr(eq + 1));
    }
    return changes;
}

}  // namespace

int free_tcp_port() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        asio::io_context io;
        // Port 0 lets the system choose. The acceptor closes at the end of each pass, so the port
        // can be bound again on return, but nothing reserves it until the caller does so.
        asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
        const int port = probe.local_endpoint().port();
        if (port > 0 && !is_emulator_port(port)) return port;
    }
    throw std::runtime_error("no free TCP port");
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
#ifdef _WIN32
    for (char** e = _environ; e && *e; ++e) out.emplace_back(*e);
#else
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
#endif
    return out;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::chrono::milliseconds timeout) {
    CommandResult result;
    if (argv.empty()) return result;
    const PeerRunResult run = run_peer_command(argv, changes_to(env), timeout);
    result.exit_code = run.started ? run.exit_code : -1;
    result.timed_out = run.timed_out;
    result.output = run.output;
    return result;
}

std::string AdbServer::system_adb() { return find_program("adb"); }

AdbServer::AdbServer(Start start) : adb_(system_adb()) {
    if (adb_.empty()) throw std::runtime_error("no adb on PATH");
    home_ = make_temp_dir("morventa-adb");
    std::string last_output;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_tcp_port();
        // Each attempt has another port, so the list that names it is built afresh; the temporary
        // HOME stays the same.
        env_.clear();
        for (auto& e : current_environment()) {
            if (!is_adb_variable(name_of(e))) env_.push_back(e);
        }
        env_.push_back("ANDROID_ADB_SERVER_PORT=" + std::to_string(port_));
        env_.push_back("HOME=" + home_);
        env_.push_back("TMPDIR=" + home_);
        if (start == Start::Never) return;
        CommandResult r = run({"start-server"}, std::chrono::seconds(30));
        if (r.exit_code == 0) return;
        last_output = r.output;
        // A start that failed or timed out may have left a server on this port. It has to be
        // stopped now, while env_ still names the port, as the next attempt overwrites it.
        run({"kill-server"}, std::chrono::seconds(10));
    }
    // No destructor runs for an object whose constructor throws, so the folder is removed here.
    std::error_code ec;
    fs::remove_all(home_, ec);
    throw std::runtime_error("adb start-server failed: " + last_output);
}

AdbServer::~AdbServer() {
    // This comes before the folder is removed, as the command and the server both use it as HOME
    // and TMPDIR.
    run({"kill-server"}, std::chrono::seconds(10));
    std::error_code ec;
    fs::remove_all(home_, ec);
}

CommandResult AdbServer::run(const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) const {
    std::vector<std::string> argv{adb_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, env_, timeout);
}

bool AdbServer::listening() const {
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    std::error_code error;
    // With the error_code overload a refused connection becomes false instead of an exception.
    probe.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)}, error);
    return !error;
}

std::string AdbServer::device_state(const std::string& serial) const {
    std::istringstream lines(run({"devices"}, std::chrono::seconds(10)).output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto tab = line.find('\t');
        // A row is the serial, a tab and the state, so "emulator-5554<tab>device" gives "device"
        // for emulator-5554 and nothing for emulator-555. The heading has no tab and is passed
        // over.
        if (tab != std::string::npos && line.compare(0, tab, serial) == 0 && tab == serial.size())
            return line.substr(tab + 1);
    }
    return {};
}

bool AdbServer::wait_for_state(const std::string& serial, const std::string& state,
                               std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (device_state(serial) == state) return true;
        // Looked at after the query, so even a zero time-out asks once. A query begun just before
        // the deadline can make the call outlast `timeout`, by up to the 10 seconds that
        // device_state() allows adb.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string AdbServer::install_wrapper(const std::string& work_dir) const {
    fs::path dir = fs::path(work_dir) / "ADB";
    fs::create_directories(dir);
    if (runs_on_peer_side(adb_)) {
        // A Windows program cannot run the Linux adb itself: the stand-in ADB/adb.exe has the
        // peers' server run it, and hands back its output and exit code.
        nlohmann::json forward = {{"peers", *peers_address()},
                                  {"argv", {adb_}},
                                  {"env",
                                   {{"ANDROID_ADB_SERVER_PORT", std::to_string(port_)},
                                    {"HOME", home_},
                                    {"TMPDIR", home_},
                                    {"ANDROID_SERIAL", nullptr},
                                    {"ANDROID_ADB_SERVER_ADDRESS", nullptr},
                                    {"ADB_SERVER_SOCKET", nullptr}}}};
        return install_stand_in(dir.string(), "adb", {{"forward", forward}});
    }
    fs::path script = dir / "adb";
    {
        // The inner block closes the stream before the path is handed out: that flushes the text,
        // and Linux refuses to execute a file that is still open for writing.
        std::ofstream out(script, std::ios::binary | std::ios::trunc);
        // The exec at the end replaces the shell with adb, so the caller's wait or kill acts on
        // adb itself, and "$@" keeps arguments with spaces in one piece.
        out << "#!/bin/sh\n"
            << "# The system adb on a test's private server.\n"
            << "ANDROID_ADB_SERVER_PORT=" << port_ << "; export ANDROID_ADB_SERVER_PORT\n"
            << "HOME=" << shell_quote(home_) << "; export HOME\n"
            << "TMPDIR=" << shell_quote(home_) << "; export TMPDIR\n"
            << "unset ANDROID_SERIAL ANDROID_ADB_SERVER_ADDRESS ADB_SERVER_SOCKET\n"
            << "exec " << shell_quote(adb_) << " \"$@\"\n";
        if (!out) throw std::runtime_error("cannot write " + script.string());
    }
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return script.string();
}

std::string AdbServer::server_log() const {
    // adb.<uid>.log under TMPDIR, the one log this server writes there.
    std::stringstream text;
    std::error_code ec;
    // If the folder cannot be opened, the error goes to `ec`, the loop has no entries and the
    // result is empty.
    for (const auto& entry : fs::directory_iterator(home_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("adb.", 0) != 0 || entry.path().extension() != ".log") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        text << in.rdbuf();
    }
    return text.str();
}

}  // namespace testsupport
