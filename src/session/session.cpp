// The session's public side: construction, the commands, and what a Session holds read and
// applied (core.h tells where each concern of the core is).
#include "session/session.h"

#include <algorithm>
#include <utility>

#include "account/phone_rows.h"
#include "account/shown_token.h"
#include "account/token_file.h"
#include "adb/adb_tool.h"
#include "diag/diag.h"
#include "platform/host.h"
#include "session/core.h"
#include "session/kill_command.h"

namespace session {

namespace {

// The program's runner of the kill tool (whose output the close command throws away).
platform::ProcessRunner run_kill_command() {
    return [](const std::string& program, const std::vector<std::string>& args,
              platform::Output output) { return platform::run_process(program, args, output); };
}

// The steady clock, whose every wait first asks `pause` whether to go on.
class ClockAskingPause : public watchers::PaceClock {
public:
    explicit ClockAskingPause(watchers::Pause pause)
        : pause_(std::move(pause)), clock_(watchers::real_pace_clock()) {}
    watchers::PaceTime now() override { return clock_->now(); }
    bool wait_until(std::optional<watchers::PaceTime> until, bool idle) override {
        return pause_(std::chrono::seconds(0)) && clock_->wait_until(until, idle);
    }
    void wake() override { clock_->wake(); }

private:
    const watchers::Pause pause_;
    const std::shared_ptr<watchers::PaceClock> clock_;
};

std::shared_ptr<watchers::PaceClock> clock_asking(const watchers::Pause& pause) {
    return std::make_shared<ClockAskingPause>(pause);
}

}  // namespace

Dependencies production_dependencies() {
    Dependencies deps;
    deps.program_dir = platform::executable_dir();
    deps.service = account::service_config_from_environment();
    deps.adb_tool = adb::tool_path(deps.program_dir);
    deps.adb_server_port = adb::server_port_from_environment();
    return deps;
}

Session::Core::Core(Dependencies deps, Events events_)
    : program_dir(std::move(deps.program_dir)),
      token_source(std::move(deps.read_tokens)),
      service(std::move(deps.service)),
      adb(std::move(deps.adb_tool), deps.run_adb ? std::move(deps.run_adb) : adb::process_runner()),
      run_kill_tool(deps.run_kill_tool ? std::move(deps.run_kill_tool) : run_kill_command()),
      adb_image_name(deps.adb_image_name.empty() ? adb::image_name()
                                                 : std::move(deps.adb_image_name)),
      self_image_name(deps.self_image_name.empty() ? platform::executable_file_name()
                                                   : std::move(deps.self_image_name)),
      start_worker(deps.start_worker ? std::move(deps.start_worker) : detached_threads()),
      own_waits(!deps.pause),
      pause(deps.pause ? std::move(deps.pause) : watchers::sleeping_pause()),
      pace_clock(deps.pace_clock ? std::move(deps.pace_clock) : clock_asking(pause)),
      queries_at_once(std::max<std::size_t>(1, deps.queries_at_once)),
      attach_wait(deps.attach_wait),
      stop_wait(deps.stop_wait),
      adb_commands(std::make_shared<WorkQueue>(start_worker, deps.adb_commands_at_once)),
      events(std::move(events_)),
      ports(std::move(deps.port_memory_path)),
      adb_server_port(deps.adb_server_port),
      adb_tracking_pause(deps.adb_tracking_pause),
      schedule(deps.pace) {}

std::optional<std::vector<std::string>> Session::Core::read_tokens() const {
    std::optional<std::vector<std::string>> read =
        token_source ? token_source()
                     : account::read_token_file(account::token_file_path(program_dir));
    // Whatever a line of the log holds, a token shows there only as the expiry label shows it.
    if (read)
        for (const std::string& token : *read)
            diag::hide_in_log(token, account::shown_token(token));
    return read;
}

bool Session::Core::apply(const std::string& token, const account::PhoneQuery& answer,
                          const std::shared_ptr<ServerCheck>& check) {
    if (answer.is_no_answer()) return false;
    const std::vector<account::PhoneRow> listed = account::usable_phones(answer);
    AdbWork work;
    std::vector<std::pair<std::string, int>> in_use;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopped) return false;
        work = table.apply(token, listed, [this](const account::PhoneRow& row, std::uint64_t id) {
            return open_relay(row, id);
        });
        in_use = table.relay_ports(token);
    }
    // The token's phones, new and kept, are used now: their ports are remembered (the file is
    // written without the lock).
    ports.remember(in_use);
    const bool let_go = !work.letting_go.empty();
    run_adb_work(std::move(work), check);
    return let_go;
}

void Session::Core::set_order(const std::vector<std::string>& tokens,
                              const std::shared_ptr<ServerCheck>& check) {
    AdbWork work;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopped) return;
        work.letting_go = table.set_order(tokens);
    }
    run_adb_work(std::move(work), check);
}

std::shared_ptr<relay::Relay> Session::Core::open_relay(const account::PhoneRow& row,
                                                        std::uint64_t id) {
    const std::string endpoint = row.endpoint();
    int remembered = ports.recall(endpoint);
    if (!relay::is_relay_port(remembered)) remembered = 0;  // never seen (or not a relay's port)
    std::shared_ptr<relay::Relay> opened =
        relays.open({row.host, row.port}, dial_report(id), remembered);
    if (opened && remembered != 0 && opened->port() != remembered)
        diag::line(endpoint + ": its port " + std::to_string(remembered) +
                   " is taken by another program; its relay listens on " +
                   std::to_string(opened->port()) + " instead, remembered from now on");
    return opened;
}

relay::DialReport Session::Core::dial_report(std::uint64_t id) {
    std::weak_ptr<Core> weak = shared_from_this();
    return [weak, id](const std::error_code& error) {
        if (auto core = weak.lock()) {
            std::lock_guard<std::mutex> guard(core->lock);
            core->table.dialled(id, error);
        }
    };
}

std::vector<PhoneView> Session::Core::phones() const {
    std::lock_guard<std::mutex> guard(lock);
    return table.view();
}

bool Session::Core::pause_for(std::chrono::seconds wait) {
    if (!own_waits) {
        const bool go_on = pause(wait);
        std::lock_guard<std::mutex> guard(lock);
        return go_on && !stopped;
    }
    std::unique_lock<std::mutex> guard(lock);
    return !state_changed.wait_for(guard, wait, [this] { return stopped; });
}

void Session::Core::stop() {
    std::call_once(stop_once, [this] {
        const auto deadline = std::chrono::steady_clock::now() + stop_wait;
        // The detaches are no news of adb's to act on (without the lock: its events take it).
        if (tracker) tracker->stop();
        std::vector<Letting> letting_go;
        {
            std::lock_guard<std::mutex> guard(lock);
            stopped = true;
            letting_go = table.set_order({});  // every row told removed
            state_changed.notify_all();        // the watchers' waits end
        }
        pace_clock->wake();  // the monitor's wait ends
        {
            // A connect still running would attach its phone again after the detach.
            std::unique_lock<std::mutex> guard(lock);
            state_changed.wait_until(guard, deadline, [this] { return connects_running == 0; });
        }
        detach_all(std::move(letting_go), deadline);
    });
}

void Session::Core::shut_down() {
    if (tracker) tracker->stop();  // without the lock: its events take it
    std::vector<std::shared_ptr<relay::Relay>> stopping;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = table.take_relays();
    }
    for (const auto& relay : stopping)
        if (relay) relay->stop();
}

Session::Session(Dependencies deps, Events events)
    : core_(std::make_shared<Core>(std::move(deps), std::move(events))) {
    core_->follow_adb_server();
}

Session::~Session() { core_->shut_down(); }

void Session::load() { core_->load(); }

void Session::start_watchers() { core_->start_watchers(); }

void Session::reconnect(std::vector<std::string> addresses) {
    if (addresses.empty() || !core_->connects_started(1)) return;
    core_->start_worker([core = core_, addresses = std::move(addresses)] {
        for (const std::string& address : addresses) core->connect(address);
        core->connect_ended();
    });
}

void Session::remember_port(const std::string& endpoint, int port) {
    core_->ports.remember(endpoint, port);
}

void Session::close() {
    // Detaching and stopping adb is no restart to attach the phones again after.
    if (core_->tracker) core_->tracker->stop();
    const adb::AdbCommands& adb = core_->adb;
    adb.start_server();
    for (const std::string& serial : adb.network_devices()) {
        // Each worker holds its own copy of the commands.
        core_->start_worker([adb = adb, serial] { adb.disconnect(serial); });
    }
    adb.disconnect_all();
    const std::vector<std::string> kill_adb = kill_by_name_command(core_->adb_image_name);
    core_->run_kill_tool(kill_adb.front(), {kill_adb.begin() + 1, kill_adb.end()},
                         platform::Output::Discard);
    // Ends every instance of this program, this one included, when the kill tool works.
    const std::vector<std::string> kill_self = kill_by_name_command(core_->self_image_name);
    core_->run_kill_tool(kill_self.front(), {kill_self.begin() + 1, kill_self.end()},
                         platform::Output::Discard);
    // Still here: the kill tool is missing or failed. The close command always closes the tool.
    platform::exit_now(0);
}

void Session::stop() { core_->stop(); }

std::optional<std::vector<std::string>> Session::tokens() const { return core_->read_tokens(); }

std::vector<PhoneView> Session::phones() const { return core_->phones(); }

std::optional<LoadSummary> Session::last_summary() const {
    std::lock_guard<std::mutex> guard(core_->lock);
    return core_->last_summary;
}

const adb::AdbCommands& Session::adb() const { return core_->adb; }

const std::string& Session::program_dir() const { return core_->program_dir; }

}  // namespace session
