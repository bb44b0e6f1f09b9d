#include "session/session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "account/phone_rows.h"
#include "account/shown_token.h"
#include "account/token_file.h"
#include "adb/adb_tool.h"
#include "diag/diag.h"
#include "platform/host.h"
#include "relay/relay.h"
#include "session/kill_command.h"
#include "session/phone_list.h"

namespace session {

namespace {

using Clock = std::chrono::steady_clock;

// "adb start-server", run once, waited for, before the first of a batch of adb commands that
// start at nearly the same moment (a load's, a monitor pass's): adb clients that find no server
// all race to start one, and most of them fail. Callers that come while it runs wait for it.
// `checked` is told whether the tool could be run at all. It also counts the batch's connects
// still running, for a load that waits for them before it counts.
class ServerCheck {
public:
    ServerCheck(const adb::AdbCommands& adb, std::function<void(bool ran)> checked)
        : adb_(adb), checked_with_(std::move(checked)) {}
    // True when the tool could be run.
    bool ensure() {
        std::call_once(once_, [this] {
            tool_ran_ = adb_.start_server().started;
            checked_with_(tool_ran_);
            std::lock_guard<std::mutex> guard(lock_);
            checked_ = true;
        });
        return tool_ran_;
    }
    // Whether ensure() found the tool missing.
    bool tool_missing() const {
        std::lock_guard<std::mutex> guard(lock_);
        return checked_ && !tool_ran_;
    }
    void connect_started() {
        std::lock_guard<std::mutex> guard(lock_);
        ++connecting_;
    }
    void connect_ended() {
        std::lock_guard<std::mutex> guard(lock_);
        if (--connecting_ == 0) idle_.notify_all();
    }
    void wait_connects() {
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return connecting_ == 0; });
    }

private:
    const adb::AdbCommands& adb_;
    const std::function<void(bool)> checked_with_;
    std::once_flag once_;
    bool tool_ran_ = false;
    mutable std::mutex lock_;
    std::condition_variable idle_;
    bool checked_ = false;
    std::size_t connecting_ = 0;
};

// One phone the session holds.
struct Phone {
    std::uint64_t id = 0;
    std::string endpoint;
    std::shared_ptr<relay::Relay> relay;
    DeviceRow row;
    bool dirty = false;  // its row changed since the window was last told
    // While the relay cannot reach the phone: since when, and how many dials failed.
    bool unreachable = false;
    Clock::time_point since;
    std::size_t failed_dials = 0;
};

// The program's runner of the kill tool (whose output the close command throws away).
platform::ProcessRunner run_kill_command() {
    return [](const std::string& program, const std::vector<std::string>& args,
              platform::Output output) { return platform::run_process(program, args, output); };
}

std::vector<std::string> without_repeats(const std::vector<std::string>& tokens) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& token : tokens)
        if (seen.insert(token).second) out.push_back(token);
    return out;
}

}  // namespace

Dependencies production_dependencies() {
    Dependencies deps;
    deps.program_dir = platform::executable_dir();
    deps.service = account::service_config_from_environment();
    deps.adb_tool = adb::tool_path(deps.program_dir);
    return deps;
}

struct Session::Core : std::enable_shared_from_this<Session::Core> {
    Core(Dependencies deps, Events events_)
        : program_dir(std::move(deps.program_dir)),
          service(std::move(deps.service)),
          adb(std::move(deps.adb_tool),
              deps.run_adb ? std::move(deps.run_adb) : adb::process_runner()),
          run_kill_tool(deps.run_kill_tool ? std::move(deps.run_kill_tool) : run_kill_command()),
          adb_image_name(deps.adb_image_name.empty() ? adb::image_name()
                                                     : std::move(deps.adb_image_name)),
          self_image_name(deps.self_image_name.empty() ? platform::executable_file_name()
                                                       : std::move(deps.self_image_name)),
          start_worker(deps.start_worker ? std::move(deps.start_worker) : detached_threads()),
          pause(deps.pause ? std::move(deps.pause) : watchers::sleeping_pause()),
          queries_at_once(std::max<std::size_t>(1, deps.queries_at_once)),
          attach_wait(deps.attach_wait),
          events(std::move(events_)) {}

    const std::string program_dir;
    const account::RentalService service;
    const adb::AdbCommands adb;
    const platform::ProcessRunner run_kill_tool;
    const std::string adb_image_name;
    const std::string self_image_name;
    const WorkerStarter start_worker;
    const watchers::Pause pause;
    const std::size_t queries_at_once;
    const std::chrono::milliseconds attach_wait;
    const Events events;
    // Declared before the phones: their relays stop before it ends.
    relay::RelayServer relays;

    // The live state and the window's rows as the events have shown them.
    mutable std::mutex lock;
    std::vector<std::string> order;                  // tokens in the last load's file order
    std::map<std::string, std::vector<Phone>> held;  // token -> phones in the service's order
    std::vector<std::uint64_t> shown;                // phone ids in the order of the rows
    std::uint64_t next_id = 1;
    bool load_running = false;
    bool load_queued = false;
    bool monitor_started = false;
    std::atomic<bool> missing_told{false};

    // --- reading -------------------------------------------------------------------------

    std::optional<std::vector<std::string>> read_tokens() const {
        std::optional<std::vector<std::string>> read =
            account::read_token_file(account::token_file_path(program_dir));
        // Whatever a line of the log holds, a token shows there only as the expiry label shows it.
        if (read)
            for (const std::string& token : *read)
                diag::hide_in_log(token, account::shown_token(token));
        return read;
    }

    // --- events (with `lock` held) -------------------------------------------------------

    void tell(PhoneEvent::Kind kind, const Phone& phone, std::size_t position) const {
        if (events.phone) events.phone(PhoneEvent{kind, phone.id, position, phone.row});
    }

    std::size_t shown_at(std::uint64_t id) const {
        return std::size_t(std::find(shown.begin(), shown.end(), id) - shown.begin());
    }

    void tell_removed(const Phone& phone) {
        const std::size_t at = shown_at(phone.id);
        if (at == shown.size()) return;
        shown.erase(shown.begin() + std::ptrdiff_t(at));
        tell(PhoneEvent::Kind::Removed, phone, at);
    }

    // Brings the rows the window shows to the session's order and rows: a phone not shown yet is
    // added at its place, one shown elsewhere is moved there, one whose row changed is changed.
    void tell_changes() {
        std::size_t position = 0;
        for (const std::string& token : order) {
            auto found = held.find(token);
            if (found == held.end()) continue;
            for (Phone& phone : found->second) {
                if (position < shown.size() && shown[position] == phone.id) {
                    if (phone.dirty) tell(PhoneEvent::Kind::Changed, phone, position);
                } else {
                    const std::size_t at = shown_at(phone.id);
                    const bool moved = at != shown.size();
                    if (moved) shown.erase(shown.begin() + std::ptrdiff_t(at));
                    shown.insert(shown.begin() + std::ptrdiff_t(position), phone.id);
                    tell(moved ? PhoneEvent::Kind::Changed : PhoneEvent::Kind::Added, phone,
                         position);
                }
                phone.dirty = false;
                ++position;
            }
        }
    }

    Phone* find_phone(std::uint64_t id) {
        for (auto& entry : held)
            for (Phone& phone : entry.second)
                if (phone.id == id) return &phone;
        return nullptr;
    }

    // --- adb work (without `lock`) -------------------------------------------------------

    struct Letting {
        std::string address;
        std::shared_ptr<relay::Relay> relay;
    };

    // Detaches each phone let go of from adb and then stops its relay, and attaches each new
    // one, every command in a worker of its own, after the batch's server check.
    void run_adb_work(std::vector<Letting> letting_go, std::vector<std::string> attaching,
                      const std::shared_ptr<ServerCheck>& check) {
        if (letting_go.empty() && attaching.empty()) return;
        check->ensure();
        auto self = shared_from_this();
        for (Letting& phone : letting_go)
            start_worker([self, phone = std::move(phone)] {
                self->adb.disconnect(phone.address);
                phone.relay->stop();
            });
        for (std::string& address : attaching) {
            check->connect_started();
            start_worker([self, check, address = std::move(address)] {
                self->connect_ran(address, self->adb.connect(address));
                check->connect_ended();
            });
        }
    }

    // A phone whose "adb connect" could not run shows it in its row until one runs.
    void connect_ran(const std::string& address, const platform::ProcessResult& result) {
        const std::string error = result.started ? "" : adb.tool() + " could not be run";
        std::lock_guard<std::mutex> guard(lock);
        for (auto& entry : held)
            for (Phone& phone : entry.second)
                if (phone.row.relay_address == address && phone.row.adb_error != error) {
                    phone.row.adb_error = error;
                    phone.dirty = true;
                    tell_changes();
                    return;
                }
    }

    // How many of `tokens`' phones adb lists as attached, waiting up to attach_wait for those
    // whose connect ran to finish their handshakes; no adb command when they have none, or when
    // the batch found the tool missing. A phone its relay cannot reach will not finish its
    // handshake: it is not waited for (and counted all the same should adb list it). Whether the
    // relay reached a phone is read afresh at every look, as the dials made meanwhile tell it.
    std::size_t attached(const std::set<std::string>& tokens, const ServerCheck& check) {
        std::vector<std::string> addresses;
        auto awaited = [&] {  // fills `addresses`; how many phones are waited for
            std::size_t count = 0;
            addresses.clear();
            std::lock_guard<std::mutex> guard(lock);
            for (const std::string& token : tokens) {
                auto found = held.find(token);
                if (found == held.end()) continue;
                for (const Phone& phone : found->second) {
                    addresses.push_back(phone.row.relay_address);
                    count += phone.row.adb_error.empty() && phone.row.link_error.empty();
                }
            }
            return count;
        };
        std::size_t waited_for = awaited();
        if (addresses.empty() || check.tool_missing()) return 0;
        const auto deadline = Clock::now() + attach_wait;
        for (;;) {
            const std::vector<std::string> listed = adb.network_devices();
            const std::set<std::string> on(listed.begin(), listed.end());
            const auto count = std::size_t(
                std::count_if(addresses.begin(), addresses.end(),
                              [&](const std::string& address) { return on.count(address) > 0; }));
            if (count >= waited_for || Clock::now() >= deadline) return count;
            std::this_thread::sleep_for(
                std::min<Clock::duration>(std::chrono::milliseconds(100), deadline - Clock::now()));
            waited_for = awaited();
        }
    }

    // --- the comparison ------------------------------------------------------------------

    // Applies an answer for `token` to what the session holds for it; true when that let go of
    // phones. No answer changes nothing; neither does any answer for a token the last load did
    // not have.
    bool apply(const std::string& token, const account::PhoneQuery& answer,
               const std::shared_ptr<ServerCheck>& check) {
        if (answer.is_no_answer()) return false;
        const std::vector<account::PhoneRow> listed = account::usable_phones(answer);
        std::vector<Letting> letting_go;
        std::vector<std::string> attaching;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (std::find(order.begin(), order.end(), token) == order.end()) return false;
            std::vector<Phone>& phones = held[token];
            std::vector<std::string> held_endpoints, listed_endpoints;
            for (const Phone& phone : phones) held_endpoints.push_back(phone.endpoint);
            for (const account::PhoneRow& row : listed) listed_endpoints.push_back(row.endpoint());
            const PhoneListChange change = compare_phone_lists(held_endpoints, listed_endpoints);

            for (const std::size_t index : change.removed) {
                tell_removed(phones[index]);
                letting_go.push_back({phones[index].row.relay_address, phones[index].relay});
            }
            std::vector<Phone> next;
            for (const PhoneListChange::Listed& entry : change.listed) {
                const account::PhoneRow& row = listed[entry.index];
                if (entry.held) {
                    Phone phone = std::move(phones[*entry.held]);
                    // Not attached yet, as adb could not be run: attached now.
                    if (!phone.row.adb_error.empty()) attaching.push_back(phone.row.relay_address);
                    if (phone.row.name != row.name || phone.row.expiry != row.expiry ||
                        phone.row.status != row.status) {
                        phone.row.name = row.name;
                        phone.row.expiry = row.expiry;
                        phone.row.status = row.status;
                        phone.dirty = true;
                    }
                    next.push_back(std::move(phone));
                    continue;
                }
                Phone phone;
                phone.id = next_id++;
                phone.endpoint = row.endpoint();
                phone.relay = relays.open({row.host, row.port}, dial_report(phone.id));
                if (!phone.relay)
                    continue;  // no listener to be had: this phone waits for the next answer
                phone.row =
                    DeviceRow{row.name, phone.relay->address(), row.expiry, row.status, "", ""};
                diag::line(phone.row.relay_address + "  -  " + phone.endpoint);
                attaching.push_back(phone.row.relay_address);
                next.push_back(std::move(phone));
            }
            if (next.empty())
                held.erase(token);
            else
                phones = std::move(next);
            tell_changes();
        }
        const bool let_go = !letting_go.empty();
        run_adb_work(std::move(letting_go), std::move(attaching), check);
        return let_go;
    }

    // The tokens of a load, in file order: every token no longer there is let go of.
    void set_order(const std::vector<std::string>& tokens,
                   const std::shared_ptr<ServerCheck>& check) {
        std::vector<Letting> letting_go;
        {
            std::lock_guard<std::mutex> guard(lock);
            const std::set<std::string> kept(tokens.begin(), tokens.end());
            for (auto entry = held.begin(); entry != held.end();) {
                if (kept.count(entry->first)) {
                    ++entry;
                    continue;
                }
                for (const Phone& phone : entry->second) {
                    tell_removed(phone);
                    letting_go.push_back({phone.row.relay_address, phone.relay});
                }
                entry = held.erase(entry);
            }
            order = tokens;
            tell_changes();  // tokens that changed places take their rows with them
        }
        run_adb_work(std::move(letting_go), {}, check);
    }

    // --- lost links ----------------------------------------------------------------------

    // What a phone's relay reports of each dial: the row shows a failure's reason until a dial
    // succeeds, and the log gets one line when the phone becomes unreachable and one when it is
    // back.
    relay::DialReport dial_report(std::uint64_t id) {
        std::weak_ptr<Core> weak = shared_from_this();
        return [weak, id](const std::error_code& error) {
            if (auto core = weak.lock()) core->dialled(id, error);
        };
    }

    void dialled(std::uint64_t id, const std::error_code& error) {
        std::lock_guard<std::mutex> guard(lock);
        Phone* phone = find_phone(id);
        if (!phone) return;  // let go of meanwhile
        const std::string path = phone->row.relay_address + "  -  " + phone->endpoint;
        if (error) {
            const std::string reason = error.message();
            if (!phone->unreachable) {
                phone->unreachable = true;
                phone->since = Clock::now();
                phone->failed_dials = 0;
                diag::line(path + " unreachable: " + reason);
            }
            ++phone->failed_dials;
            if (phone->row.link_error == reason) return;
            phone->row.link_error = reason;
        } else {
            if (!phone->unreachable) return;
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - phone->since);
            diag::line(path + " reachable again after " + std::to_string(seconds.count()) + " s, " +
                       std::to_string(phone->failed_dials) + " attempts refused");
            phone->unreachable = false;
            phone->row.link_error.clear();
        }
        phone->dirty = true;
        tell_changes();
    }

    // --- load ------------------------------------------------------------------------------

    void load() {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (load_running) {
                // Runs once the current load ends, as clicks into a busy window used to.
                if (!load_queued) {
                    load_queued = true;
                    if (events.load_queued) events.load_queued();
                }
                return;
            }
            load_running = true;
        }
        auto self = shared_from_this();
        start_worker([self] { self->run_loads(); });
    }

    void run_loads() {
        for (;;) {
            LoadSummary summary;
            try {
                summary = run_load();
            } catch (const std::exception&) {
                summary.completed = false;  // the load ends here; the next click starts a new one
            }
            std::lock_guard<std::mutex> guard(lock);
            if (events.load_ended) events.load_ended(summary);
            if (!load_queued) {
                load_running = false;
                return;
            }
            load_queued = false;
        }
    }

    LoadSummary run_load() {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!monitor_started) {
                monitor_started = true;
                auto self = shared_from_this();
                start_worker([self] { self->run_monitor(); });
            }
            if (events.load_reading) events.load_reading();
        }
        LoadSummary summary;
        const std::optional<std::vector<std::string>> read = read_tokens();
        if (!read) return summary;
        summary.tokens_read = true;
        const std::vector<std::string> tokens = without_repeats(*read);
        auto check = server_check();
        set_order(tokens, check);
        summary.tokens = tokens.size();
        if (tokens.empty()) return summary;

        // The queries: a few workers, each asking for the next token not yet asked for and
        // applying its answer as soon as it is in; this worker is one of them.
        struct Asking {
            std::mutex lock;
            std::condition_variable done;
            std::size_t next = 0;
            std::size_t running = 0;
            LoadSummary counts;
            std::set<std::string> with_phones;  // tokens answered with usable phones
        };
        auto asking = std::make_shared<Asking>();
        auto self = shared_from_this();
        auto ask = [self, asking, check, tokens] {
            for (;;) {
                std::size_t index = 0;
                {
                    std::lock_guard<std::mutex> guard(asking->lock);
                    if (asking->next >= tokens.size()) break;
                    index = asking->next++;
                }
                const std::string& token = tokens[index];
                try {
                    {
                        std::lock_guard<std::mutex> guard(self->lock);
                        if (self->events.load_asking)
                            self->events.load_asking(index, tokens.size(), token);
                    }
                    const account::PhoneQuery answer = self->service.phones(token);
                    self->apply(token, answer, check);
                    const std::size_t phones = account::usable_phones(answer).size();
                    std::lock_guard<std::mutex> guard(asking->lock);
                    if (answer.is_failure())
                        ++asking->counts.failed;
                    else if (phones > 0)
                        asking->with_phones.insert(token);
                    else
                        ++asking->counts.without_phones;
                } catch (const std::exception&) {
                    std::lock_guard<std::mutex> guard(asking->lock);
                    asking->counts.completed = false;
                    ++asking->counts.failed;
                }
            }
            std::lock_guard<std::mutex> guard(asking->lock);
            --asking->running;
            asking->done.notify_all();
        };
        const std::size_t workers = std::min(queries_at_once, tokens.size());
        {
            std::lock_guard<std::mutex> guard(asking->lock);
            asking->running = workers;
        }
        for (std::size_t w = 1; w < workers; ++w) start_worker(ask);
        ask();
        std::unique_lock<std::mutex> wait(asking->lock);
        asking->done.wait(wait, [&] { return asking->running == 0; });
        wait.unlock();
        // Counted as adb sees them once the connects have run: a phone whose connect could not
        // run, or that adb did not take, is not loaded.
        check->wait_connects();
        summary.phones = attached(asking->with_phones, *check);
        summary.adb_missing = check->tool_missing();
        summary.without_phones = asking->counts.without_phones;
        summary.failed = asking->counts.failed;
        summary.completed = asking->counts.completed;
        return summary;
    }

    // --- watchers --------------------------------------------------------------------------

    // A missing tool is said in the log once, and again only after it has been there.
    std::shared_ptr<ServerCheck> server_check() {
        return std::make_shared<ServerCheck>(adb, [this](bool ran) {
            if (ran)
                missing_told = false;
            else if (!missing_told.exchange(true))
                diag::line(adb::missing_tool_line(adb.tool(), program_dir));
        });
    }

    void run_monitor() {
        auto check = server_check();
        watchers::LivenessHooks hooks;
        hooks.get_tokens = [this, &check] {
            check = server_check();  // one server check per pass
            return read_tokens();
        };
        hooks.query = [this](const std::string& token) { return service.phones(token); };
        hooks.apply = [this, &check](const std::string& token, const account::PhoneQuery& answer) {
            return apply(token, answer, check);
        };
        hooks.pause = pause;
        watchers::run_liveness_monitor(hooks);
    }

    void start_watchers() {
        auto self = shared_from_this();
        start_worker([self] {
            watchers::NoticeHooks hooks;
            hooks.notice = [&self] { return self->service.notice(); };
            hooks.set_label = [&self](const std::string& text) {
                std::lock_guard<std::mutex> guard(self->lock);
                if (self->events.notice) self->events.notice(text);
            };
            hooks.pause = self->pause;
            watchers::run_notice_watcher(hooks);
        });
        start_worker([self] {
            watchers::ExpiryHooks hooks;
            hooks.get_tokens = [&self] { return self->read_tokens(); };
            hooks.days_left = [&self](const std::string& token) {
                return self->service.days_left(token);
            };
            hooks.set_label = [&self](const std::string& text) {
                std::lock_guard<std::mutex> guard(self->lock);
                if (self->events.expiry_warning) self->events.expiry_warning(text);
            };
            hooks.pause = self->pause;
            watchers::run_expiry_watcher(hooks);
        });
    }

    // --- the rest ------------------------------------------------------------------------

    std::vector<PhoneView> phones() const {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<PhoneView> out;
        for (const std::string& token : order) {
            auto found = held.find(token);
            if (found == held.end()) continue;
            for (const Phone& phone : found->second)
                out.push_back({phone.id, token, phone.endpoint, phone.row});
        }
        return out;
    }

    void shut_down() {
        std::vector<std::shared_ptr<relay::Relay>> stopping;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto& entry : held)
                for (Phone& phone : entry.second) stopping.push_back(std::move(phone.relay));
            held.clear();
            order.clear();
            shown.clear();
        }
        for (const auto& relay : stopping)
            if (relay) relay->stop();
    }
};

Session::Session(Dependencies deps, Events events)
    : core_(std::make_shared<Core>(std::move(deps), std::move(events))) {}

Session::~Session() { core_->shut_down(); }

void Session::load() { core_->load(); }

void Session::start_watchers() { core_->start_watchers(); }

void Session::reconnect(std::vector<std::string> addresses) {
    if (addresses.empty()) return;
    core_->start_worker([core = core_, addresses = std::move(addresses)] {
        for (const std::string& address : addresses)
            core->connect_ran(address, core->adb.connect(address));
    });
}

void Session::close() {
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

std::optional<std::vector<std::string>> Session::tokens() const { return core_->read_tokens(); }

std::vector<PhoneView> Session::phones() const { return core_->phones(); }

const adb::AdbCommands& Session::adb() const { return core_->adb; }

const std::string& Session::program_dir() const { return core_->program_dir; }

}  // namespace session
