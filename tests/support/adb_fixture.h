// A private adb server for one test: the system's adb client on a free server port, with a
// temporary HOME of its own, so tests never touch (or stop) anybody else's adb server.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// Local ports that adb scans for emulators; no fixture ever hands one out.
constexpr int kFirstEmulatorPort = 5555;
constexpr int kLastEmulatorPort = 5585;
inline bool is_emulator_port(int port) {
    return port >= kFirstEmulatorPort && port <= kLastEmulatorPort;
}

// A TCP port that was free on 127.0.0.1 a moment ago, never one of the emulator ports.
int free_tcp_port();

struct CommandResult {
    int exit_code = -1;      // -1 when the program could not start, was killed or crashed
    bool timed_out = false;  // killed after the time-out
    std::string output;      // standard output and standard error together, as written
};

// Runs argv[0] (a full path) with `env` ("NAME=value" entries), standard input empty and no
// descriptor of this process inherited; on the Linux side when it is not a Windows program and
// the peers' server is there (peer_process.h). Output goes through a file, not a pipe, so a
// daemon that the program leaves behind (adb's server) cannot hold the run open.
CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// "NAME=value" entries of this process's environment.
std::vector<std::string> current_environment();

class AdbServer {
public:
    // Full path of the system's adb found on PATH; empty when there is none.
    static std::string system_adb();

    // Whether the constructor starts the server. A user's computer after a restart has none
    // running, and the first adb commands the program runs then have to start it.
    enum class Start { Now, Never };

    // Picks a free port, makes a temporary HOME and runs "adb start-server" there (a new port
    // is tried when the server cannot start). Throws std::runtime_error when it cannot. With
    // Start::Never nothing is started: the port is free and no server listens on it, until an
    // adb command of the test (or of the program under test) starts one.
    explicit AdbServer(Start start = Start::Now);
    // "adb kill-server" with this server's environment, then removes the temporary HOME.
    ~AdbServer();
    AdbServer(const AdbServer&) = delete;
    AdbServer& operator=(const AdbServer&) = delete;

    int port() const { return port_; }
    // The temporary HOME; tests may keep scratch files here.
    const std::string& home() const { return home_; }
    // This process's environment with ANDROID_ADB_SERVER_PORT, HOME and TMPDIR (where the
    // server writes its log) pointing at this server; ANDROID_SERIAL removed.
    const std::vector<std::string>& env() const { return env_; }

    // Runs the system adb with `args` and env(). Safe to call from several threads.
    CommandResult run(const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // True when something accepts connections on the server's port (127.0.0.1) right now;
    // asks adb nothing, so it starts no server.
    bool listening() const;

    // The state column of `serial` in "adb devices" ("device", "offline", ...); empty when
    // the serial is not listed.
    std::string device_state(const std::string& serial) const;
    // Polls "adb devices" until `serial` shows `state`; false when `timeout` passes first.
    bool wait_for_state(const std::string& serial, const std::string& state,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Writes the executable script <work_dir>/ADB/adb (creating ADB/) that runs the system adb
    // on this server (its port, HOME and TMPDIR) with the arguments it is given. Returns the
    // script's path. A Windows test program under Wine gets ADB/adb.exe instead, a stand-in that
    // has the Linux side run adb so (stand_in.h).
    std::string install_wrapper(const std::string& work_dir) const;

    // The server's own log (adb.<uid>.log under TMPDIR), for failure messages.
    std::string server_log() const;

private:
    std::string adb_;
    std::string home_;
    int port_ = 0;
    std::vector<std::string> env_;
};

}  // namespace testsupport
