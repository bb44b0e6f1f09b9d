// return_bench: "the service returns after 45 s, no click". The session runs as the program runs
// it (the token file, the emulated service over HTTPS, a relay per emulated phone, the real adb on
// a private server, the program's own waits), started while the service drops every request: one
// load (the click at log-on), then nobody touches it. After --outage seconds the service answers
// again; the figure is the time from that return until the last token's phone is "device" in
// adb's listing, for each number of tokens (one phone each), beside a click with the service
// answering from the start. Also printed: the queries the service got meanwhile and when the
// status bar's summary was brought up to date. Real time; figures are printed, nothing asserted.
//
//   return_bench [--outage SECONDS] [--tokens N[,N...]]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/token_file.h"
#include "diag/diag.h"
#include "session/session.h"
#include "support/adb_fixture.h"
#include "support/peer_process.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int phone_queries(const testsupport::FakeService& service) {
    int n = 0;
    for (const auto& request : service.requests())
        n += request.form.value("t", "") == "api-get-maythue";
    return n;
}

// What the session's events said, for the figures.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    int loads_ended = 0;
    std::optional<Clock::time_point> updated;  // the summary counted every token's phones
    std::size_t waiting = 0;
};

struct Run {
    double attached = -1;   // seconds from the return (or the click) until every phone is "device"
    double summary = -1;    // seconds from the return until the summary counted every phone
    int asked_silent = 0;   // queries the service got while it dropped them
    int asked_after = 0;    // queries from the return until every phone was attached
    std::size_t waiting = 0;  // tokens the status bar said were waiting, before the return
};

Run run(std::size_t tokens, int outage, bool silent_first) {
    Run result;
    testsupport::PhoneOptions options;
    options.count = int(tokens);
    testsupport::FakePhone phones(options);
    nlohmann::json script = {{"tokens", nlohmann::json::object()}};
    std::string token_text;
    for (std::size_t t = 0; t < tokens; ++t) {
        const std::string token = "return-token-" + std::to_string(1000 + t);
        script["tokens"][token] = {
            {"phones", {testsupport::phone_row(phones.endpoint(t), "Return", std::to_string(t))}},
            {"days", 30}};
        token_text += token + "\r\n";
    }
    nlohmann::json dropping = script;
    dropping["default_fault"] = "drop";
    for (auto& [token, entry] : dropping["tokens"].items()) entry["fault"] = "drop";
    testsupport::FakeService service(silent_first ? dropping : script);
    if (service.port() == 0) return result;
    testsupport::AdbServer adb;
    const std::string dir = testsupport::make_temp_dir("morventa-return");
    std::filesystem::create_directories(dir + "/bin");
    std::ofstream(account::token_file_path(dir), std::ios::binary) << token_text;

    session::Dependencies deps;
    deps.program_dir = dir;
    deps.service.base_url = service.url();
    deps.service.ca_file = service.ca_file();
    deps.adb_tool = adb.install_wrapper(dir);
    auto seen = std::make_shared<Seen>();
    session::Events events;
    events.load_ended = [seen](const session::LoadSummary& summary) {
        std::lock_guard<std::mutex> guard(seen->lock);
        ++seen->loads_ended;
        seen->waiting = summary.waiting;
        seen->changed.notify_all();
    };
    events.load_updated = [seen, tokens](const session::LoadSummary& summary) {
        std::lock_guard<std::mutex> guard(seen->lock);
        if (summary.phones == tokens && summary.waiting == 0 && !seen->updated)
            seen->updated = Clock::now();
    };
    // Never destroyed, as the program's: its workers outlive this run.
    auto* program = new session::Session(deps, events);

    auto all_device = [&] {
        const std::vector<session::PhoneView> held = program->phones();
        if (held.size() < tokens) return false;
        const std::string listing = adb.run({"devices"}, 20s).output;
        for (const auto& phone : held)
            if (listing.find(phone.row.relay_address + "\tdevice") == std::string::npos)
                return false;
        return true;
    };
    auto until_attached = [&](std::chrono::seconds limit) {
        const auto start = Clock::now();
        while (Clock::now() - start < limit) {
            if (all_device()) return seconds_since(start);
            std::this_thread::sleep_for(100ms);
        }
        return -1.0;
    };

    const auto click = Clock::now();
    program->load();
    if (!silent_first) {
        result.attached = until_attached(60s);
    } else {
        {
            std::unique_lock<std::mutex> guard(seen->lock);
            seen->changed.wait_for(guard, 60s, [&] { return seen->loads_ended > 0; });
            result.waiting = seen->waiting;
        }
        std::this_thread::sleep_until(click + std::chrono::seconds(outage));
        result.asked_silent = phone_queries(service);
        service.clear_requests();
        service.set_script(script);
        const auto back = Clock::now();
        result.attached = until_attached(std::chrono::seconds(600));
        result.asked_after = phone_queries(service);
        std::this_thread::sleep_for(1s);  // the summary's count waits on adb a moment longer
        std::lock_guard<std::mutex> guard(seen->lock);
        if (seen->updated)
            result.summary = std::chrono::duration<double>(*seen->updated - back).count();
    }
    adb.run({"disconnect"}, 20s);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return result;
}

std::string figure(double seconds) {
    if (seconds < 0) return "never";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int outage = 45;
    std::vector<std::size_t> counts = {1, 3, 20};
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--outage") {
            outage = std::atoi(argv[++i]);
        } else if (option == "--tokens") {
            counts.clear();
            std::istringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');) counts.push_back(std::stoul(n));
        }
    }
    diag::set_sink([](std::string_view) {});  // the program's diagnostic lines are not the figures
    std::printf("the service returns after %d s, no click: one load at the start while the service "
                "drops every request,\nthen nobody touches it; one phone per token, the program's "
                "own waits (20 s doubling to 5 min without an answer)\n",
                outage);
    std::printf("  %6s  %-24s  %-22s  %-22s  %-16s  %s\n", "tokens", "a click, service answering",
                "return -> last attached", "return -> summary", "queries silent/after",
                "waiting shown");
    for (std::size_t tokens : counts) {
        const Run answering = run(tokens, outage, false);
        const Run back = run(tokens, outage, true);
        char queries[32];
        std::snprintf(queries, sizeof queries, "%d / %d", back.asked_silent, back.asked_after);
        std::printf("  %6zu  %-26s  %-22s  %-22s  %-20s  %zu token\n", tokens,
                    figure(answering.attached).c_str(), figure(back.attached).c_str(),
                    figure(back.summary).c_str(), queries, back.waiting);
        std::fflush(stdout);
    }
    std::fflush(stdout);
    std::_Exit(0);  // the sessions' workers are never waited for, as the program's
}
