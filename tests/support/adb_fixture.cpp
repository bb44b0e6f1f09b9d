#include "support/adb_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string make_temp_dir(const std::string& stem) {
    std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error(errno_text("mkdtemp"));
    return pattern;
}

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
bool is_adb_variable(const std::string& entry) {
    if (starts_with(entry, "ADB_TRACE=")) return false;
    return starts_with(entry, "ANDROID_") || starts_with(entry, "ADB_") ||
           starts_with(entry, "HOME=") || starts_with(entry, "TMPDIR=");
}

}  // namespace

int free_tcp_port() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(errno_text("socket"));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        int port = -1;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
        close(fd);
        if (port > 0 && !is_emulator_port(port)) return port;
    }
    throw std::runtime_error("no free TCP port");
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::chrono::milliseconds timeout) {
    CommandResult result;
    if (argv.empty()) return result;

    std::string out_path = (fs::temp_directory_path() / "morventa-run-XXXXXX").string();
    int out_fd = mkostemp(out_path.data(), O_CLOEXEC);
    if (out_fd < 0) throw std::runtime_error(errno_text("mkostemp"));
    unlink(out_path.c_str());  // the descriptor keeps the file alive

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &default_signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        close(out_fd);
        result.output = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(500);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);

    lseek(out_fd, 0, SEEK_SET);
    char buf[65536];
    for (;;) {
        ssize_t n = read(out_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    close(out_fd);
    return result;
}

std::string AdbServer::system_adb() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/adb";
        if (access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    }
    return {};
}

AdbServer::AdbServer(Start start) : adb_(system_adb()) {
    if (adb_.empty()) throw std::runtime_error("no adb on PATH");
    home_ = make_temp_dir("morventa-adb");
    std::string last_output;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_tcp_port();
        env_.clear();
        for (auto& e : current_environment()) {
            if (!is_adb_variable(e)) env_.push_back(e);
        }
        env_.push_back("ANDROID_ADB_SERVER_PORT=" + std::to_string(port_));
        env_.push_back("HOME=" + home_);
        env_.push_back("TMPDIR=" + home_);
        if (start == Start::Never) return;
        CommandResult r = run({"start-server"}, std::chrono::seconds(30));
        if (r.exit_code == 0) return;
        last_output = r.output;
        run({"kill-server"}, std::chrono::seconds(10));
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
    throw std::runtime_error("adb start-server failed: " + last_output);
}

AdbServer::~AdbServer() {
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
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(errno_text("socket"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return connected;
}

std::string AdbServer::device_state(const std::string& serial) const {
    std::istringstream lines(run({"devices"}, std::chrono::seconds(10)).output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto tab = line.find('\t');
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
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string AdbServer::install_wrapper(const std::string& work_dir) const {
    fs::path dir = fs::path(work_dir) / "ADB";
    fs::create_directories(dir);
    fs::path script = dir / "adb";
    {
        std::ofstream out(script, std::ios::binary | std::ios::trunc);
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
    std::ifstream in(fs::path(home_) / ("adb." + std::to_string(getuid()) + ".log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace testsupport
