// cli_bench: morventa-cli up beside the window for the same load, each in a process of its own
// started fresh: the time from the start to the load's end (the cli's "load" line; the window's
// summary in its status bar after a click on LOAD TOKEN as soon as it shows), the resident memory
// and the threads of the process once the load has ended and settled, and the cli's stop on
// SIGTERM (its own phones detached). The emulated phones, the real adb on a private server (a
// fresh one for each side) and the emulated service are the same for both.
//
//   cli_bench [--tokens N] [--phones M] [--cpus LIST]
//
// --cpus confines both programs to the CPUs listed (e.g. "0,1"); the peers keep every CPU.
// Figures are printed; nothing is asserted. Linux only (the figures come from /proc).
#include <QApplication>
#include <QCoreApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "platform/host.h"
#include "support/adb_fixture.h"
#include "support/child_process.h"
#include "support/peer_process.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"
#include "support/system.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The window's side, in the child: the program as main() makes it, one click on LOAD TOKEN, and
// "LOADED <phones>" on standard output when its summary shows; then it runs on until killed.
int window_child(int argc, char** argv, const std::string& dir) {
    QApplication app(argc, argv);
    session::Dependencies deps = session::production_dependencies();
    deps.program_dir = dir;
    deps.adb_tool = dir + "/ADB/adb";
    auto* window = new QMainWindow();
    auto* controller = new MainWindowController();
    session::Events events = controller->session_events();
    const auto shown = events.load_ended;
    events.load_ended = [shown](const session::LoadSummary& summary) {
        shown(summary);
        std::printf("LOADED %zu\n", summary.phones);
        std::fflush(stdout);
    };
    auto* session = new session::Session(std::move(deps), std::move(events));
    controller->set_session(session);
    controller->build_window(window);
    window->show();
    QCoreApplication::processEvents();
    controller->load_button->click();
    return app.exec();
}

struct Figures {
    bool loaded = false;
    double load_ms = 0;
    std::size_t phones = 0;
    double resident_mib = 0;
    std::size_t threads = 0;
    double stop_ms = -1;  // the cli only
    bool stop_detached = false;
};

std::size_t listed_relays(const testsupport::AdbServer& adb) {
    std::istringstream lines(adb.run({"devices"}).output);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.rfind("127.0.0.1:", 0) == 0 && line.find("\tdevice") != std::string::npos;
    return count;
}

Figures run_side(bool cli, const std::string& self, const std::string& token_text,
                 const testsupport::FakeService& service) {
    Figures figures;
    const std::string dir = testsupport::make_temp_dir(cli ? "cli-bench-cli" : "cli-bench-window");
    fs::create_directories(fs::path(dir) / "bin");
    std::ofstream(fs::path(dir) / "bin" / "token.txt", std::ios::binary) << token_text;
    testsupport::AdbServer adb;
    adb.install_wrapper(dir);
    std::string program = self;
    std::vector<std::string> args = {"--window-child", dir};
    if (cli) {
        program = (fs::path(dir) / "morventa-cli").string();
        fs::copy_file(MORVENTA_CLI, program);
        args = {"up", "--json"};
    }
    testsupport::ChildOptions options;
    options.stdout_to = testsupport::ChildOptions::Stdout::Pipe;
    options.stderr_to = testsupport::ChildOptions::Stderr::Discard;
    options.environment = {{"QT_QPA_PLATFORM", "offscreen"},
                           {"XDG_STATE_HOME", dir + "/state"},
                           {"MORVENTA_SERVICE_URL", service.url()},
                           {"MORVENTA_CA_FILE", service.ca_file()},
                           {"ANDROID_ADB_SERVER_PORT", std::to_string(adb.port())}};
    testsupport::ChildProcess child;
    const auto start = Clock::now();
    if (!child.start(program, args, options)) return figures;
    while (auto line = child.read_line(600s)) {
        const bool load_line = cli ? line->find("\"event\":\"load\"") != std::string::npos
                                   : line->rfind("LOADED ", 0) == 0;
        if (!load_line) continue;
        figures.loaded = true;
        figures.load_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (cli) {
            const auto event = nlohmann::json::parse(*line, nullptr, false);
            figures.phones = event.is_discarded() ? 0 : event.value("phones", std::size_t(0));
        } else {
            figures.phones = std::size_t(std::atoll(line->c_str() + 7));
        }
        break;
    }
    // Settled: the connects' workers and the handshakes done.
    std::this_thread::sleep_for(3s);
    figures.resident_mib = testsupport::process_resident_bytes(child.id()) / (1024.0 * 1024.0);
    figures.threads = testsupport::process_thread_count(child.id());
    if (cli) {
        const auto stopping = Clock::now();
        testsupport::send_console_signal(child.id(), testsupport::ConsoleSignal::Terminate);
        if (child.wait(30s))
            figures.stop_ms =
                std::chrono::duration<double, std::milli>(Clock::now() - stopping).count();
        figures.stop_detached = listed_relays(adb) == 0;
    }
    child.kill();
    child.wait(30s);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return figures;
}

std::string ratio(double a, double b) {
    if (b <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", a / b);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--window-child") return window_child(argc, argv, argv[i + 1]);
    int tokens = 1, phones = 200;
    std::string cpus;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--tokens") tokens = std::atoi(argv[++i]);
        else if (option == "--phones") phones = std::atoi(argv[++i]);
        else if (option == "--cpus") cpus = argv[++i];
    }
    testsupport::ignore_broken_pipe();
    testsupport::PhoneOptions phone_options;
    phone_options.count = tokens * phones;
    testsupport::FakePhone emulated(phone_options);
    nlohmann::json script = {{"tokens", nlohmann::json::object()}};
    std::string token_text;
    std::size_t index = 0;
    for (int n = 0; n < tokens; ++n) {
        const std::string token = "bench-cli-token-" + std::to_string(1000 + n);
        nlohmann::json rows = nlohmann::json::array();
        for (int p = 0; p < phones; ++p)
            rows.push_back(testsupport::phone_row(emulated.endpoint(index++), "Bench",
                                                  std::to_string(n), std::to_string(p)));
        script["tokens"][token] = {{"phones", rows}, {"days", 30}};
        token_text += token + "\r\n";
    }
    testsupport::FakeService service(script);
    if (service.port() == 0) return 1;
    if (!cpus.empty()) {
        std::vector<int> numbers;
        std::stringstream list(cpus);
        for (std::string cpu; std::getline(list, cpu, ',');) numbers.push_back(std::atoi(cpu.c_str()));
        if (!testsupport::confine_to_cpus(numbers)) {
            std::printf("cannot confine the programs to CPUs %s\n", cpus.c_str());
            return 1;
        }
    }
    const std::string self = platform::executable_path();
    const Figures window = run_side(false, self, token_text, service);
    const Figures cli = run_side(true, self, token_text, service);
    std::printf("cli: up against the window, %d token%s x %d phone%s%s\n", tokens,
                tokens == 1 ? "" : "s", phones, phones == 1 ? "" : "s",
                cpus.empty() ? "" : (", the programs on CPUs " + cpus).c_str());
    std::printf("    %-36s %14s %14s %10s\n", "", "morventa-cli", "window", "cli/window");
    std::printf("    %-36s %11.0f ms %11.0f ms %10s\n", "start to the load's end", cli.load_ms,
                window.load_ms, ratio(cli.load_ms, window.load_ms).c_str());
    std::printf("    %-36s %14zu %14zu\n", "phones attached at the load's end", cli.phones,
                window.phones);
    std::printf("    %-36s %10.1f MiB %10.1f MiB %10s\n", "resident memory, settled",
                cli.resident_mib, window.resident_mib,
                ratio(cli.resident_mib, window.resident_mib).c_str());
    std::printf("    %-36s %14zu %14zu\n", "threads, settled", cli.threads, window.threads);
    std::printf("    %-36s %11.0f ms %14s\n", "stop on SIGTERM (own phones detached)", cli.stop_ms,
                "-");
    std::printf("    goal the cli costs no more memory than the window   %s\n",
                cli.resident_mib <= window.resident_mib ? "met" : "NOT met");
    const bool ok = cli.loaded && window.loaded && cli.stop_detached;
    if (!cli.stop_detached) std::printf("    the cli's stop left relays attached\n");
    return ok ? 0 : 1;
}
