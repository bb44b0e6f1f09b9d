// outage_bench: the program's phones through an outage of the rental service and through a stop
// of the program itself. A child of this program runs the session as MORVENTA does (the token
// file, the emulated service over HTTPS, a relay per emulated phone, the real adb on a private
// server); this side makes the outage, watches adb, and prints figures beside the goals:
//   - the service silent for --outage seconds (connections taken, nothing answered) from a
//     refresh on: how many relays adb lists as "device" throughout, how many adb disconnects the
//     program ran, how often the service was asked meanwhile, and how long after the service is
//     back every relay is "device" and answers a shell command;
//   - the program stopped (SIGSTOP) for --stopped seconds: the same, after it goes on.
//
//   outage_bench [--phones N] [--tokens T] [--outage SECONDS] [--stopped SECONDS]
//                [--monitor-wait SECONDS]
//
// The session's waits are the program's except the monitor's five hours after an answer, which
// --monitor-wait shortens (default 10 s) so that the monitor asks during the outage, as it does
// when its five hours end in one; its waits without an answer (20 s doubling to 5 min) are the
// program's. Figures are printed; nothing is asserted. Linux only (SIGSTOP).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/token_file.h"
#include "session/session.h"
#include "support/adb_fixture.h"
#include "support/child_process.h"
#include "support/peer_process.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"
#include "support/system.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The child: the session as the program runs it, a load at once and one more for every "load"
// line on standard input; "RELAYS <address>..." after each load.
int child_main(const std::string& dir, const std::string& url, const std::string& ca,
               const std::string& adb_tool, int monitor_wait) {
    session::Dependencies deps;
    deps.program_dir = dir;
    deps.service.base_url = url;
    deps.service.ca_file = ca;
    deps.adb_tool = adb_tool;
    deps.port_memory_path = dir + "/state/ports.json";
    deps.pace.after_answer = std::chrono::seconds(monitor_wait);
    session::Session* held = nullptr;
    session::Events events;
    std::mutex out;
    events.load_ended = [&](const session::LoadSummary& summary) {
        // Called with the session's state held: the relays are read on a worker of our own.
        std::thread([&, summary] {
            std::this_thread::sleep_for(100ms);
            std::string line = "RELAYS";
            for (const auto& phone : held->phones()) line += " " + phone.row.relay_address;
            std::lock_guard<std::mutex> guard(out);
            std::printf("%s\nSUMMARY %zu %zu %zu\n", line.c_str(), summary.phones,
                        summary.without_phones, summary.failed);
            std::fflush(stdout);
        }).detach();
    };
    auto* session = new session::Session(deps, events);  // never destroyed, as the program's
    held = session;
    session->load();
    for (std::string line; std::getline(std::cin, line);)
        if (line == "load") session->load();
    std::_Exit(0);
}

// The child's standard output, line by line, drained by a thread of its own.
class ChildLines {
public:
    explicit ChildLines(testsupport::ChildProcess& child)
        : reader_([this, &child] {
              while (!child.output_ended()) {
                  auto line = child.read_line(500ms);
                  if (!line) continue;
                  std::lock_guard<std::mutex> guard(lock_);
                  lines_.push_back(*line);
              }
          }) {}
    ~ChildLines() { reader_.detach(); }
    int count_prefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> guard(lock_);
        return int(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.rfind(prefix, 0) == 0;
        }));
    }
    std::vector<std::string> with_prefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> out;
        for (const auto& line : lines_)
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

// How many of `relays` adb lists as "device".
std::size_t devices(const testsupport::AdbServer& adb, const std::vector<std::string>& relays) {
    const std::string listing = adb.run({"devices"}, 20s).output;
    std::size_t n = 0;
    for (const auto& relay : relays) n += listing.find(relay + "\tdevice") != std::string::npos;
    return n;
}

// Seconds until every relay is "device" and answers "echo ok"; -1 after `limit`.
double until_all_answer(const testsupport::AdbServer& adb, const std::vector<std::string>& relays,
                        std::chrono::seconds limit) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
        bool all = devices(adb, relays) == relays.size();
        for (std::size_t i = 0; all && i < relays.size(); ++i) {
            const auto echo = adb.run({"-s", relays[i], "shell", "echo", "ok"}, 10s);
            all = echo.exit_code == 0 && echo.output.find("ok") != std::string::npos;
        }
        if (all) return seconds_since(start);
        std::this_thread::sleep_for(200ms);
    }
    return -1;
}

struct Watch {
    std::size_t fewest = SIZE_MAX;  // relays "device" at the worst sample
    int samples = 0;
    int short_samples = 0;  // samples with fewer than all
};

// Samples adb every second for `length`, calling `each` once a second first.
Watch watch(const testsupport::AdbServer& adb, const std::vector<std::string>& relays,
            std::chrono::seconds length) {
    Watch w;
    const auto start = Clock::now();
    while (Clock::now() - start < length) {
        const std::size_t n = devices(adb, relays);
        w.fewest = std::min(w.fewest, n);
        ++w.samples;
        w.short_samples += n < relays.size();
        std::this_thread::sleep_for(1s);
    }
    return w;
}

int phone_queries(const testsupport::FakeService& service) {
    int n = 0;
    for (const auto& request : service.requests())
        n += request.form.value("t", "") == "api-get-maythue";
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 7 && std::string(argv[1]) == "--child")
        return child_main(argv[2], argv[3], argv[4], argv[5], std::atoi(argv[6]));
    int phones = 4, tokens = 2, outage = 120, stopped = 90, monitor_wait = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--phones") phones = std::atoi(argv[++i]);
        else if (option == "--tokens") tokens = std::atoi(argv[++i]);
        else if (option == "--outage") outage = std::atoi(argv[++i]);
        else if (option == "--stopped") stopped = std::atoi(argv[++i]);
        else if (option == "--monitor-wait") monitor_wait = std::atoi(argv[++i]);
    }

    testsupport::PhoneOptions options;
    options.count = phones;
    testsupport::FakePhone emulated(options);
    nlohmann::json script = {{"tokens", nlohmann::json::object()}};
    std::string token_text;
    for (int t = 0; t < tokens; ++t) {
        const std::string token = "outage-token-" + std::to_string(1000 + t);
        nlohmann::json rows = nlohmann::json::array();
        for (int p = t; p < phones; p += tokens)
            rows.push_back(testsupport::phone_row(emulated.endpoint(std::size_t(p)), "Outage",
                                                  std::to_string(t), std::to_string(p)));
        script["tokens"][token] = {{"phones", rows}, {"days", 30}};
        token_text += token + "\r\n";
    }
    testsupport::FakeService service(script);
    if (service.port() == 0) return 1;
    testsupport::AdbServer adb;
    const std::string dir = testsupport::make_temp_dir("morventa-outage");
    std::filesystem::create_directories(dir + "/bin");
    std::ofstream(account::token_file_path(dir), std::ios::binary) << token_text;
    const std::string tool = adb.install_wrapper(dir);

    testsupport::ChildProcess child;
    testsupport::ChildOptions child_options;
    child_options.stdin_pipe = true;
    child_options.stderr_to = testsupport::ChildOptions::Stderr::LikeStdout;
    if (!child.start(argv[0], {"--child", dir, service.url(), service.ca_file(), tool,
                               std::to_string(monitor_wait)},
                     child_options)) {
        std::printf("outage_bench: the program's child did not start\n");
        return 1;
    }
    ChildLines lines(child);
    const auto started = Clock::now();
    while (lines.count_prefix("RELAYS ") == 0 && seconds_since(started) < 60)
        std::this_thread::sleep_for(100ms);
    const auto relay_lines = lines.with_prefix("RELAYS ");
    if (relay_lines.empty()) {
        std::printf("outage_bench: the first load did not end\n");
        return 1;
    }
    std::vector<std::string> relays;
    std::istringstream words(relay_lines.back().substr(7));
    for (std::string word; words >> word;) relays.push_back(word);
    const double first = until_all_answer(adb, relays, 60s);
    std::printf("%d phones of %d tokens; the monitor's wait after an answer shortened to %d s\n",
                phones, tokens, monitor_wait);
    std::printf("  first load: every relay \"device\" and answering after %.1f s\n", first);

    // The service silent from a refresh on.
    nlohmann::json silent = script;
    for (auto& [token, entry] : silent["tokens"].items()) entry["fault"] = "hang";
    service.set_script(silent);
    service.clear_requests();
    const int disconnects_before = lines.count_prefix("disconnected ");
    child.write_stdin("load\n");
    const Watch during = watch(adb, relays, std::chrono::seconds(outage));
    const int asked = phone_queries(service);
    service.set_script(script);
    const double back = until_all_answer(adb, relays, 120s);
    std::printf("  service silent %d s from a refresh on:\n", outage);
    std::printf("    relays \"device\" at the worst of %d samples  %zu of %zu (%d samples short)\n",
                during.samples, during.fewest, relays.size(), during.short_samples);
    std::printf("    adb disconnects run                      %d  (goal: none)\n",
                lines.count_prefix("disconnected ") - disconnects_before);
    std::printf("    phone queries the service got meanwhile  %d\n", asked);
    std::printf("    service back: every relay \"device\" and answering after %.1f s  (goal: 10 s: %s)\n",
                back, back >= 0 && back <= 10 ? "met" : "NOT met");

    // The program stopped.
    if (stopped > 0) {
        if (!testsupport::pause_process(child.id())) {
            std::printf("  the program cannot be stopped here\n");
        } else {
            const Watch asleep = watch(adb, relays, std::chrono::seconds(stopped));
            testsupport::resume_process(child.id());
            const double awake = until_all_answer(adb, relays, 120s);
            std::printf("  program stopped %d s:\n", stopped);
            std::printf("    relays \"device\" at the worst of %d samples  %zu of %zu\n",
                        asleep.samples, asleep.fewest, relays.size());
            std::printf("    program going on: every relay \"device\" and answering after %.1f s  "
                        "(goal: 10 s: %s)\n",
                        awake, awake >= 0 && awake <= 10 ? "met" : "NOT met");
            std::printf("    adb disconnects run in all                %d\n",
                        lines.count_prefix("disconnected ") - disconnects_before);
        }
    }
    std::fflush(stdout);
    child.close_stdin();
    child.kill();
    child.wait(5s);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
