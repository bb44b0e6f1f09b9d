// The session's core: what a Session holds. Used inside the session only.
//
// Every worker the core starts holds a shared_ptr to it (the relays' dial reports a weak_ptr),
// so the core outlives the Session while work runs. Its members are defined by concern:
//   session.cpp        construction, reading the token file, an answer applied, the waits,
//                      stopping and shutting down
//   phone_table.cpp    the live table and its events (PhoneTable)
//   load.cpp           a load: its bounded queries, their counts and its summary
//   adb_attach.cpp     adb attach and detach: the server check, the workers, the attached count
//   adb_following.cpp  the adb server followed: what adb holds, every phone again on a new server
//   monitor.cpp        the liveness monitor's schedule
//   notice_expiry.cpp  the notice and expiry watchers
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "account/rental_service.h"
#include "adb/adb.h"
#include "adb/device_tracker.h"
#include "platform/process.h"
#include "relay/relay.h"
#include "session/adb_attach.h"
#include "session/phone_table.h"
#include "session/port_memory.h"
#include "session/session.h"
#include "session/workers.h"
#include "watchers/watchers.h"

namespace session {

struct Session::Core : std::enable_shared_from_this<Session::Core> {
    Core(Dependencies deps, Events events_);

    const std::string program_dir;
    // Where the tokens come from (Dependencies::read_tokens); empty: the token file.
    const std::function<std::optional<std::vector<std::string>>()> token_source;
    const account::RentalService service;
    const adb::AdbCommands adb;
    const platform::ProcessRunner run_kill_tool;
    const std::string adb_image_name;
    const std::string self_image_name;
    const WorkerStarter start_worker;
    // No pause was given: the watchers' waits are the session's own, which stop() ends.
    const bool own_waits;
    const watchers::Pause pause;
    const std::shared_ptr<watchers::PaceClock> pace_clock;
    const std::size_t queries_at_once;
    const std::chrono::milliseconds attach_wait;
    const std::chrono::milliseconds stop_wait;
    // The batches' "adb connect"s and "adb disconnect"s, adb_commands_at_once at a time.
    const std::shared_ptr<WorkQueue> adb_commands;
    const Events events;
    // Each phone's relay port, remembered from one run to the next.
    PortMemory ports;
    const unsigned short adb_server_port;
    const std::chrono::milliseconds adb_tracking_pause;
    // Declared before the phones: their relays stop before it ends.
    relay::RelayServer relays;

    // The live state and the window's rows as the events have shown them: every use of `table`
    // and every event is made with `lock` held.
    mutable std::mutex lock;
    PhoneTable table{events};
    bool load_running = false;
    bool load_queued = false;
    bool monitor_started = false;
    // Set once by stop(): nothing is attached, applied or told from then on.
    bool stopped = false;
    // The "adb connect"s started and not ended (stop() waits for them).
    std::size_t connects_running = 0;
    // Told (with `lock`) when `stopped` is set and when a connect ends.
    std::condition_variable state_changed;
    std::once_flag stop_once;
    std::atomic<bool> missing_told{false};
    // When each loaded token is asked about next (monitor.cpp).
    watchers::TokenSchedule schedule;
    // The last load's summary, once one has ended, kept up to date by late answers: the tokens
    // that got no answer at that load, and those with phones at it or answered with phones since.
    std::optional<LoadSummary> last_summary;
    std::set<std::string> unanswered_at_load;
    std::set<std::string> with_phones_at_load;
    std::uint64_t recounts = 0;  // counts of the summary's phones begun by late answers
    // Follows the adb server (adb_following.cpp); stopped first when the session ends.
    std::unique_ptr<adb::DeviceTracker> tracker;

    // --- session.cpp ---------------------------------------------------------------------
    std::optional<std::vector<std::string>> read_tokens() const;
    // Applies an answer for `token` to what the session holds for it; true when that let go of
    // phones. No answer changes nothing; neither does any answer for a token the last load did
    // not have.
    bool apply(const std::string& token, const account::PhoneQuery& answer,
               const std::shared_ptr<ServerCheck>& check);
    // The tokens of a load, in file order: every token no longer there is let go of.
    void set_order(const std::vector<std::string>& tokens,
                   const std::shared_ptr<ServerCheck>& check);
    // A new phone's relay, on the port it had last where that can be had.
    std::shared_ptr<relay::Relay> open_relay(const account::PhoneRow& row, std::uint64_t id);
    // What a phone's relay reports of each dial, told to the table.
    relay::DialReport dial_report(std::uint64_t id);
    std::vector<PhoneView> phones() const;
    // The watchers' and the monitor's wait: false once stop() has run (it ends a wait of the
    // program's own at once).
    bool pause_for(std::chrono::seconds wait);
    void stop();
    void shut_down();

    // --- load.cpp ------------------------------------------------------------------------
    void load();
    void run_loads();
    LoadSummary run_load();

    // --- adb_attach.cpp ------------------------------------------------------------------
    // A new server check; a missing tool is said in the log once, and again only after it has
    // been there.
    std::shared_ptr<ServerCheck> server_check();
    // Detaches each phone let go of from adb and then stops its relay, and attaches each new
    // one, after the batch's server check, each command queued for adb_commands.
    void run_adb_work(AdbWork work, const std::shared_ptr<ServerCheck>& check);
    // "adb connect <address>", told to the table: a connect that could not run shows in its
    // row until one runs, and a phone adb does not list once it ran is detached.
    void connect(const std::string& address);
    // Counts `count` connects as running; false (nothing counted) once stopped.
    bool connects_started(std::size_t count);
    void connect_ended();
    // Detaches each phone from adb and then stops its relay, a few at a time, waiting until
    // `deadline` at most; the relays of those not done by then are stopped all the same.
    void detach_all(std::vector<Letting> phones, std::chrono::steady_clock::time_point deadline);
    // How many of `tokens`' phones adb lists as attached.
    std::size_t attached(const std::set<std::string>& tokens, const ServerCheck& check);

    // --- adb_following.cpp ---------------------------------------------------------------
    // Starts following the adb server on adb_server_port, when there is one.
    void follow_adb_server();
    // A new server (another tool restarted adb): every phone held is attached to it, the
    // connects queued for adb_commands.
    void attach_all_again();

    // --- monitor.cpp ---------------------------------------------------------------------
    // The monitor: asks each token that falls due, bounded with the load's queries, and waits on
    // the pace clock for the next one or for a change (a load, an answer).
    void run_monitor();
    // One query of the monitor's: its answer applied as a load applies it, the last load's
    // summary brought up to date, the schedule told.
    void ask_again(const std::string& token, const std::shared_ptr<ServerCheck>& check);
    // With `lock` held: the last load's summary told again when it or the number of tokens
    // waiting changed (`changed`), once no load runs.
    void tell_update(bool changed);

    // --- notice_expiry.cpp ---------------------------------------------------------------
    void start_watchers();
};

}  // namespace session
