// The tests' peer programs (the emulated service and phones, the real adb, openssl's certificate
// script) as child processes, started here or, for a Windows test program under Wine, on the
// Linux side.
//
// Under Wine a Windows program can start a Linux executable but gets no process handle, exit
// code or output from it. scripts/windows-tests.sh therefore starts tools/test_peers.py on Linux
// and names it in MORVENTA_TEST_PEERS=127.0.0.1:<port>; with that set, every program that is not
// a Windows executable (its name does not end in ".exe") is started through it. Without it,
// every program is started here, as a testsupport::ChildProcess.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

// MORVENTA_TEST_PEERS, when set.
std::optional<std::string> peers_address();
// True when `program` is started through the peers' server.
bool runs_on_peer_side(const std::string& program);

class PeerProcess {
public:
    PeerProcess();
    ~PeerProcess();  // kills the process if it still runs, and waits for it
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // argv[0] is the program: a full path, or a name looked up on PATH (on the side it runs).
    bool start(const std::vector<std::string>& argv,
               const testsupport::ChildOptions& options = testsupport::ChildOptions());
    bool started() const;
    // Its process id on the side where it runs.
    platform::ProcessId id() const;

    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    bool write_stdin(const std::string& bytes);
    void close_stdin();
    void kill();
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    class Remote;
    testsupport::ChildProcess local_;
    std::unique_ptr<Remote> remote_;
};

// Whether the process with this id (as PeerProcess::id() gives it) runs now, on the side where
// `program` runs.
bool peer_process_exists(const std::string& program, platform::ProcessId id);

// The full path of `name` on PATH, on the side where a program of that name runs; empty when
// there is none.
std::string find_program(const std::string& name);

// Runs `program`'s side of a command to its end: standard output and error together, through a
// file (a daemon the program leaves behind cannot hold the run open).
struct PeerRunResult {
    bool started = false;
    int exit_code = -1;  // -1 when the program could not start, was killed or crashed
    bool timed_out = false;
    std::string output;
};
PeerRunResult run_peer_command(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& environment,
    std::chrono::milliseconds timeout);

// A fresh, empty folder under the temp directory; removed by its owner.
std::string make_temp_dir(const std::string& stem);

}  // namespace testsupport
