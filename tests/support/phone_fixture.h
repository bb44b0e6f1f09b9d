// The project's emulated phone (tools/fake_phone.py) as a test fixture: one process serving one
// or more phones on 127.0.0.1, stopped by its process id when the fixture goes away.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

struct PhoneOptions {
    // Properties of the phone; "{i}" becomes the phone's number (1..count).
    std::string model = "MV-Phone-{i}";
    std::string name = "mvphone{i}";
    std::string device = "mvdev{i}";
    // "normal"; "refuse" (accept a connection, then close it at once); "drop:<N>" (close a
    // connection once N bytes in total have been received on it).
    std::string mode = "normal";
    // Number of phones in the process, each on a port of its own.
    int count = 1;
    // Also log every stream the host opens (to standard error).
    bool verbose = false;
};

class PeerProcess;

class FakePhone {
public:
    FakePhone();
    explicit FakePhone(PhoneOptions options);
    // Stops the process (its input ends, then it is killed if it lingers) and waits for it.
    ~FakePhone();
    FakePhone(const FakePhone&) = delete;
    FakePhone& operator=(const FakePhone&) = delete;

    std::size_t count() const { return ports_.size(); }
    int port(std::size_t index = 0) const { return ports_.at(index); }
    // "127.0.0.1:<port>", the phone's endpoint (and its adb serial when connected directly).
    std::string endpoint(std::size_t index = 0) const;
    // The properties of phone `index` (0-based), with "{i}" replaced.
    std::string model(std::size_t index = 0) const;
    std::string name(std::size_t index = 0) const;
    std::string device(std::size_t index = 0) const;
    platform::ProcessId pid() const;

private:
    void start();
    void stop();

    PhoneOptions options_;
    std::vector<int> ports_;
    // Its standard input is a pipe: the phone ends when that closes (also when the test dies).
    std::unique_ptr<PeerProcess> process_;
};

}  // namespace testsupport
