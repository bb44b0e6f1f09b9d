#include "support/phone_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/adb_fixture.h"
#include "support/paths.h"

namespace testsupport {

namespace {

std::string with_index(std::string text, std::size_t index) {
    const std::string mark = "{i}";
    const std::string number = std::to_string(index + 1);
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, mark.size(), number);
        at += number.size();
    }
    return text;
}

// Reads "PORT <n>" lines until `count` ports are known or the deadline passes.
std::vector<int> read_ports(int fd, std::size_t count, std::chrono::milliseconds timeout,
                            std::string& seen) {
    std::vector<int> ports;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string pending;
    while (ports.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the process ended
        pending.append(buf, static_cast<size_t>(n));
        seen.append(buf, static_cast<size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.compare(0, 5, "PORT ") == 0) ports.push_back(std::stoi(line.substr(5)));
        }
    }
    return ports;
}

}  // namespace

FakePhone::FakePhone() : FakePhone(PhoneOptions{}) {}

FakePhone::FakePhone(PhoneOptions options) : options_(std::move(options)) {
    if (options_.count < 1) throw std::invalid_argument("FakePhone: count must be at least 1");
    // The phone never picks an emulator port itself; should one show up anyway, start over.
    for (int attempt = 0; attempt < 3; ++attempt) {
        start();
        if (std::none_of(ports_.begin(), ports_.end(), is_emulator_port)) return;
        stop();
    }
    throw std::runtime_error("FakePhone: got only emulator ports");
}

FakePhone::~FakePhone() { stop(); }

void FakePhone::start() {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        throw std::runtime_error("pipe2 failed");
    }

    std::vector<std::string> argv{python(),
                                  tools_dir() + "/fake_phone.py",
                                  "--watch-stdin",
                                  "--count",
                                  std::to_string(options_.count),
                                  "--model",
                                  options_.model,
                                  "--name",
                                  options_.name,
                                  "--device",
                                  options_.device,
                                  "--mode",
                                  options_.mode};
    if (options_.verbose) argv.push_back("--verbose");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = current_environment();
    env.push_back("PYTHONUNBUFFERED=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        throw std::runtime_error("FakePhone: cannot start " + python() + ": " + std::strerror(rc));
    }
    pid_ = pid;
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];

    std::string seen;
    ports_ = read_ports(stdout_fd_, static_cast<std::size_t>(options_.count),
                        std::chrono::seconds(20), seen);
    if (ports_.size() != static_cast<std::size_t>(options_.count)) {
        stop();
        throw std::runtime_error("FakePhone: no port from fake_phone.py (stdout: \"" + seen +
                                 "\")");
    }
}

void FakePhone::stop() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        for (;;) {
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    pid_ = -1;
    if (stdout_fd_ >= 0) close(stdout_fd_);
    stdout_fd_ = -1;
    ports_.clear();
}

std::string FakePhone::endpoint(std::size_t index) const {
    return "127.0.0.1:" + std::to_string(port(index));
}

std::string FakePhone::model(std::size_t index) const { return with_index(options_.model, index); }
std::string FakePhone::name(std::size_t index) const { return with_index(options_.name, index); }
std::string FakePhone::device(std::size_t index) const {
    return with_index(options_.device, index);
}

}  // namespace testsupport
