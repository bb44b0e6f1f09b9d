// The session: owns the program's live state (per token, its phones by endpoint, each with its
// relay, adb address and row) and carries every command: load (a refresh), the watchers and the
// liveness monitor, reconnect, close and stop. It tells what changes through its events; the
// window and the console program show them. Links no Qt.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/rental_service.h"
#include "adb/adb.h"
#include "adb/device_tracker.h"
#include "platform/process.h"
#include "session/device_row.h"
#include "session/workers.h"
#include "watchers/pace_clock.h"
#include "watchers/token_schedule.h"
#include "watchers/watchers.h"

namespace session {

// How many tokens a load asks for at once.
constexpr std::size_t kQueriesAtOnce = 16;

// How many adb commands ("adb connect", "adb disconnect") of the session's loads, refreshes and
// monitor run at once; the others wait for one of them to end. 200 phones answered at once
// started 200 adb clients together, which took most of a small computer's CPUs from the window
// and adb's server alike; 16 at a time still attach all 200 within about 1.5 s on 2 CPUs.
constexpr std::size_t kAdbCommandsAtOnce = 16;

// How long a load's end waits for the devices its "adb connect"s attached to show as attached in
// adb's listing (each finishes its handshake with the phone a moment after the connect; on a
// slow computer, under Wine on 2 CPUs, three phones took more than 3 s). The wait ends as soon
// as every phone that the relay has not found unreachable is listed.
constexpr std::chrono::milliseconds kAttachWait{10000};

// How long stop() waits for the "adb connect"s still running and for its own "adb disconnect"s
// (each takes a moment against a running server), so that a program that stops ends in a few
// seconds even when adb hangs.
constexpr std::chrono::milliseconds kStopWait{4000};

// Everything the session takes from outside. main() fills it for the program; tests point it at
// a test service, a private adb and recording runners.
struct Dependencies {
    // The program's folder: the token file is found through it.
    std::string program_dir;
    // Where the tokens come from, read afresh by every load and watcher pass; empty: the token
    // file of program_dir. (The console program reads another file, or tokens it was given once.)
    std::function<std::optional<std::vector<std::string>>()> read_tokens;
    // The rental service.
    account::ServiceConfig service;
    // The adb tool, as adb::tool_path() gives it, and what runs it; empty:
    // adb::process_runner().
    std::string adb_tool;
    platform::ProcessRunner run_adb;
    // What runs the close command's kill tool; empty: platform::run_process.
    platform::ProcessRunner run_kill_tool;
    // Image names the close command ends; empty: adb::image_name() and
    // platform::executable_file_name().
    std::string adb_image_name;
    std::string self_image_name;
    // Starts every worker; empty: detached_threads().
    WorkerStarter start_worker;
    // The notice and expiry watchers' waits; empty: a sleep that stop() ends.
    watchers::Pause pause;
    // The liveness monitor's clock and waits between a token's queries. Empty clock: the steady
    // clock, whose every wait first asks `pause` (for 0 s) whether to go on, so that a pause
    // that ends the watchers' loops ends the monitor too.
    std::shared_ptr<watchers::PaceClock> pace_clock;
    watchers::Pace pace;
    // How many tokens a load asks for at once.
    std::size_t queries_at_once = kQueriesAtOnce;
    // How many adb commands of the session's batches run at once.
    std::size_t adb_commands_at_once = kAdbCommandsAtOnce;
    // How long a load's end waits for its devices to show as attached.
    std::chrono::milliseconds attach_wait = kAttachWait;
    // The file of the remembered ports (port_memory.h); empty: its place in the user's state
    // folder (default_port_memory_path()). Tests name one in a folder of their own.
    std::string port_memory_path;
    // The adb server the session follows (127.0.0.1:<port>, adb's device tracking): the rows say
    // which phones adb does not hold, and when a new server starts (another tool restarted adb)
    // every phone is attached to it again. 0: none is followed (tests of the session alone).
    unsigned short adb_server_port = 0;
    // How long the following waits between tries while no server answers.
    std::chrono::milliseconds adb_tracking_pause = adb::kTrackingRetryPause;
    // How long stop() waits for adb.
    std::chrono::milliseconds stop_wait = kStopWait;
};

// The production set: the executable's folder, the service from the environment, the adb tool
// beside the working directory and its server's port as adb takes it, real child processes,
// detached threads and real sleeps.
Dependencies production_dependencies();

// A phone's row as it changes. `id` names the phone for as long as the session holds it;
// `position` is its place among all rows (token-file order, each token's phones in the service's
// order) once the change is made.
struct PhoneEvent {
    enum class Kind { Added, Changed, Removed };
    Kind kind = Kind::Added;
    std::uint64_t id = 0;
    std::size_t position = 0;
    DeviceRow row;
    std::string endpoint = {};  // "host:port", as the service gives it
};

// How a load went, counted from the answers.
struct LoadSummary {
    bool tokens_read = false;        // false: the token file could not be read
    bool completed = true;           // false: the load ended early (an exception)
    std::size_t tokens = 0;          // tokens asked for
    std::size_t phones = 0;          // usable phones in the answers that adb lists as attached
                                     // once the load's "adb connect"s have run
    std::size_t without_phones = 0;  // tokens answered with no usable phone
    std::size_t failed = 0;          // tokens refused or not answered
    bool adb_missing = false;        // the adb tool could not be run (the log says what to do)
    std::size_t waiting = 0;         // tokens whose last query got no answer: the monitor asks
                                     // each again on its own pace
};

// What the session tells. Each is called on a worker of the session, one at a time and in the
// order the changes were made, while the session holds its state: it must return at once and
// must not call the session (the window posts each to its own thread). Any may be empty.
struct Events {
    std::function<void(const PhoneEvent&)> phone;
    std::function<void(const std::string& text)> notice;          // the service's notice
    std::function<void(const std::string& text)> expiry_warning;  // "[tok…en:SẮP HẾT HẠN, ...]"
    // A load: reading the token file; asking token `index` (from 0) of `count`; one more load
    // queued behind the running one; ended.
    std::function<void()> load_reading;
    std::function<void(std::size_t index, std::size_t count, const std::string& token)> load_asking;
    std::function<void()> load_queued;
    std::function<void(const LoadSummary&)> load_ended;
    // The last load's summary brought up to date once no load runs: a token without an answer
    // at the load answered since (its phones attached and counted), or the number of tokens
    // waiting for an answer changed.
    std::function<void(const LoadSummary&)> load_updated;
};

// One phone as the session holds it, for tests and benchmarks.
struct PhoneView {
    std::uint64_t id = 0;
    std::string token;
    std::string endpoint;  // "host:port"
    DeviceRow row;
    // adb lists its relay address as "device" (false while the session follows no adb server).
    bool attached = false;
};

class Session {
public:
    Session(Dependencies deps, Events events);
    // Stops every relay. The program's session is never destroyed: workers may use it until the
    // process ends. Tests wait for the session's workers first.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // "LOAD TOKEN": returns at once; the load runs in a worker. A load while one runs queues one
    // more (at most one), which starts when it ends. The first load starts the liveness monitor.
    // The load reads the token file and lets go of every token no longer in it, then asks for each
    // token's phones, up to queries_at_once at a time, and applies each answer as it comes: a
    // device list keeps the phones still listed (their rows updated), adds the new ones (a relay,
    // "adb connect", a row) and lets go of the others ("adb disconnect", the relay stopped, the
    // row removed); no phones or a refusal lets go of all; no answer keeps all. "adb
    // start-server" runs, waited for, before the load's first adb command.
    // Each answer counts as its token's query for the monitor, which from then on asks every
    // loaded token again on the token's own pace (five hours after an answer; 20 s, doubling up
    // to 5 min, after none), up to queries_at_once at a time together with a load's, and applies
    // each answer as a load does.
    void load();
    // The notice and expiry watchers, each in a worker of its own.
    void start_watchers();
    // "adb connect" for each address, one after another, in a worker.
    void reconnect(std::vector<std::string> addresses);
    // Remembers `port` as `endpoint`'s local port, as if its relay had listened there last: the
    // next relay of that phone (the next load) asks for it. For a port the user chose; whether it
    // can be listened on now is relay::can_listen's to tell.
    void remember_port(const std::string& endpoint, int port);
    // "ĐÓNG TOOL": detaches every device from adb, stops adb, ends every running instance of the
    // program, this one included.
    [[noreturn]] void close();
    // Ends the session's own work and nothing else (a console program's end, where close() would
    // end other programs too): every phone it holds is told removed, detached from adb ("adb
    // disconnect <serial>", waited for) and its relay stopped; the monitor and the watchers do
    // nothing more, and load() and reconnect() do nothing from then on. The adb server keeps
    // running with every other device it has. Returns once the detaches have run, or after
    // stop_wait at most (the relays are stopped then all the same); a second call waits for the
    // first.
    void stop();

    // The token file's tokens; each is hidden in the log from then on.
    std::optional<std::vector<std::string>> tokens() const;
    // The phones held now, in row order.
    std::vector<PhoneView> phones() const;
    // The last load's summary, as load_ended told it; none before the first load has ended.
    std::optional<LoadSummary> last_summary() const;
    const adb::AdbCommands& adb() const;
    const std::string& program_dir() const;

    struct Core;  // session.cpp

private:
    std::shared_ptr<Core> core_;
};

}  // namespace session
