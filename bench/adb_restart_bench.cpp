// adb_restart_bench: another tool restarts adb ("adb kill-server", then an adb command that
// starts a new server) while the program holds N phones. The session runs as the program's does
// (the token file, the emulated service over HTTPS, a relay per emulated phone, the real adb on a
// private server, the session following that server with its built-in pause); the figures:
//   - the load: from the click until adb lists every phone as "device";
//   - the restart: from the new server's start ("adb start-server" run) until every phone is
//     "device" again, without a click; also from the moment the server answers (start-server
//     returned) and the moment the session's log line says it is attaching them.
// Each for 20 and 200 phones (--phones LIST), side by side, with the goal (10 s) and the ratio.
// The phones are counted from adb's own device tracking, as the session sees them, and checked
// once against "adb devices" at the end. Figures are printed; nothing is asserted. Linux only
// (the emulated phones and service).
//
//   adb_restart_bench [--phones 20,200]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/token_file.h"
#include "diag/diag.h"
#include "session/session.h"
#include "support/adb_fixture.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"
#include "support/workers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPhonesPerToken = 20;
constexpr double kGoalSeconds = 10.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Figures {
    std::size_t phones = 0;
    std::optional<double> load;     // click -> every phone "device"
    double server_start = 0;        // "adb start-server" run -> it returned
    std::optional<double> told;     // server start -> the session's log line
    std::optional<double> again;    // server start -> every phone "device" again
    std::size_t listed_at_end = 0;  // "adb devices" lists this many of them as "device"
};

std::size_t attached_count(const session::Session& session) {
    std::size_t count = 0;
    for (const auto& phone : session.phones()) count += phone.attached;
    return count;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

Figures run(std::size_t count) {
    Figures figures;
    figures.phones = count;
    std::random_device random;
    fs::path dir;
    for (;;) {
        dir = fs::temp_directory_path() / ("morventa-restart-bench-" + std::to_string(random()));
        if (fs::create_directory(dir)) break;
    }
    {
        testsupport::AdbServer adb;
        const std::string tool = adb.install_wrapper(dir.string());
        testsupport::PhoneOptions options;
        options.count = int(count);
        testsupport::FakePhone phones(options);
        nlohmann::json script = {{"tokens", nlohmann::json::object()}};
        std::string token_file;
        for (std::size_t first = 0; first < count; first += kPhonesPerToken) {
            const std::string token = "tok-restart-" + std::to_string(first / kPhonesPerToken);
            nlohmann::json rows = nlohmann::json::array();
            for (std::size_t i = first; i < std::min(count, first + kPhonesPerToken); ++i)
                rows.push_back(testsupport::phone_row(phones.endpoint(i), "Bench", "Phone",
                                                      std::to_string(i + 1)));
            script["tokens"][token] = {{"phones", rows}};
            token_file += token + "\n";
        }
        testsupport::FakeService service(script);
        const fs::path tokens = account::token_file_path(dir.string());
        fs::create_directories(tokens.parent_path());
        std::ofstream(tokens, std::ios::binary) << token_file;

        std::mutex lock;
        std::optional<Clock::time_point> told_at;
        diag::set_sink([&](std::string_view line) {
            if (line.rfind("adb server restarted", 0) != 0) return;
            std::lock_guard<std::mutex> guard(lock);
            if (!told_at) told_at = Clock::now();
        });

        testsupport::TrackedWorkers workers;
        session::Dependencies deps;
        deps.program_dir = dir.string();
        deps.service = service.config(30s, 5s);
        deps.adb_tool = tool;
        deps.start_worker = workers.starter();
        deps.pause = [](std::chrono::seconds) { return false; };  // the monitor's one pass
        deps.adb_server_port = static_cast<unsigned short>(adb.port());
        std::atomic<bool> loaded{false};
        session::Events events;
        events.load_ended = [&](const session::LoadSummary&) { loaded = true; };
        auto session = std::make_unique<session::Session>(deps, events);

        const auto clicked = Clock::now();
        session->load();
        if (wait_for([&] { return attached_count(*session) == count; }, 120s))
            figures.load = seconds(Clock::now() - clicked);
        wait_for([&] { return loaded.load(); }, 60s);
        workers.join_all();

        adb.run({"kill-server"});
        wait_for([&] { return !adb.listening() && attached_count(*session) == 0; }, 30s);

        const auto started = Clock::now();
        adb.run({"start-server"});
        figures.server_start = seconds(Clock::now() - started);
        if (wait_for([&] { return attached_count(*session) == count; }, 60s))
            figures.again = seconds(Clock::now() - started);
        {
            std::lock_guard<std::mutex> guard(lock);
            if (told_at) figures.told = seconds(*told_at - started);
        }
        std::istringstream listing(adb.run({"devices"}).output);
        std::vector<std::string> relays;
        for (const auto& phone : session->phones()) relays.push_back(phone.row.relay_address);
        for (std::string line; std::getline(listing, line);) {
            const auto tab = line.find('\t');
            if (tab != std::string::npos && line.substr(tab + 1) == "device" &&
                std::find(relays.begin(), relays.end(), line.substr(0, tab)) != relays.end())
                ++figures.listed_at_end;
        }

        workers.join_all();
        session.reset();
        diag::set_sink({});
        adb.run({"kill-server"});
        workers.join_all();
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return figures;
}

std::string shown(const std::optional<double>& value) {
    if (!value) return "   never";
    char text[32];
    std::snprintf(text, sizeof text, "%7.2f s", *value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts = {20, 200};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--phones") == 0 && i + 1 < argc) {
            counts.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                counts.push_back(std::size_t(std::stoul(item)));
        } else {
            std::fprintf(stderr, "usage: adb_restart_bench [--phones 20,200]\n");
            return 2;
        }
    }
    if (testsupport::AdbServer::system_adb().empty()) {
        std::printf("adb restarted: skipped, no adb on PATH\n");
        return 0;
    }
    std::vector<Figures> all;
    for (const std::size_t count : counts) all.push_back(run(count));

    std::printf(
        "adb restarted: another tool kills adb's server and starts a new one; the session "
        "attaches every phone again by itself\n");
    std::printf("adb restarted: %6s %10s %13s %13s %16s %10s  %s\n", "phones", "load",
                "server start", "log line", "all again", "listed",
                "goal: all again within 10 s of the server's start");
    bool met = true;
    for (const Figures& f : all) {
        const bool ok = f.again && *f.again <= kGoalSeconds && f.listed_at_end == f.phones;
        met = met && ok;
        std::printf("adb restarted: %6zu %10s %11.2f s %13s %16s %5zu/%-4zu  %s\n", f.phones,
                    shown(f.load).c_str(), f.server_start, shown(f.told).c_str(),
                    shown(f.again).c_str(), f.listed_at_end, f.phones, ok ? "met" : "NOT met");
    }
    if (all.size() >= 2 && all.front().again && all.back().again && *all.front().again > 0)
        std::printf(
            "adb restarted: %zu phones take %.1f times as long as %zu (%.1f ms per phone "
            "against %.1f)\n",
            all.back().phones, *all.back().again / *all.front().again, all.front().phones,
            1000 * *all.back().again / double(all.back().phones),
            1000 * *all.front().again / double(all.front().phones));
    return met ? 0 : 1;
}
