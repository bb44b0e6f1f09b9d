// load_bench: "LOAD TOKEN" in the real window against an emulated service that answers each phone
// query after a delay: the time from the click to the last relay, beside the time of one query
// alone; how late a 10 ms timer on the UI thread runs meanwhile (a click waits at most that long
// for the window to answer); then a second click on the unchanged list, a refresh: its time, and
// the relays and rows before and after.
//
//   load_bench [--tokens N] [--phones M] [--delay SECONDS] [--queries Q] [--cpus LIST]
//              [--goal-ms MS] [--adb]
//
// --cpus confines this process (the program's side) to the CPUs listed, e.g. "0,1", after the
// emulated service (and with --adb the emulated phones and adb's server) has started, which keep
// all of them. Without --adb the adb tool is missing: relays open and rows are listed, nothing is
// attached. With --adb the phones are emulated (tools/fake_phone.py), the real adb runs on a
// private server, and the time until every relay is "device" is measured too. Runs on Qt's offscreen platform unless QT_QPA_PLATFORM
// says otherwise. Figures are printed; nothing is asserted. Linux only (the emulated service,
// the CPU mask).
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "account/rental_service.h"
#include "app/main_window.h"
#include "diag/diag.h"
#include "support/adb_fixture.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"
#include "support/system.h"

namespace {

// The relay lines "<relay address>  -  <endpoint>", with the time each one was written.
class RelayLines {
public:
    void start(const QElapsedTimer* clock) {
        clock_ = clock;
        diag::set_sink([this](std::string_view line) {
            static const std::regex relay_line("127\\.0\\.0\\.1:[0-9]+  -  .*");
            if (!std::regex_match(line.begin(), line.end(), relay_line)) return;
            std::lock_guard<std::mutex> guard(lock_);
            ++count_;
            last_ms_ = double(clock_->nsecsElapsed()) / 1e6;
        });
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }
    double last_ms() const {
        std::lock_guard<std::mutex> guard(lock_);
        return last_ms_;
    }

private:
    const QElapsedTimer* clock_ = nullptr;
    mutable std::mutex lock_;
    std::size_t count_ = 0;
    double last_ms_ = 0;
};

// The longest time between two ticks of a 10 ms timer on the UI thread while it runs.
class GapMeter {
public:
    GapMeter() {
        tick_.setTimerType(Qt::PreciseTimer);
        tick_.setInterval(10);
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            worst_ = std::max(worst_, now - last_);
            last_ = now;
        });
    }
    void start() {
        clock_.start();
        last_ = 0;
        worst_ = 0;
        tick_.start();
    }
    qint64 worst_ms() const { return worst_; }

private:
    QTimer tick_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

bool run_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

std::set<std::string> relay_addresses(const session::Session& session) {
    std::set<std::string> out;
    for (const auto& phone : session.phones()) out.insert(phone.row.relay_address);
    return out;
}

bool confine_to(const std::string& cpus) {
    std::vector<int> numbers;
    std::stringstream list(cpus);
    for (std::string cpu; std::getline(list, cpu, ',');) numbers.push_back(std::atoi(cpu.c_str()));
    return testsupport::confine_to_cpus(numbers);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int tokens = 20, phones = 1, queries = int(session::kQueriesAtOnce);
    double delay = 1.0, goal_ms = 0;
    bool with_adb = false;
    std::string cpus;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--tokens")
            tokens = std::atoi(argv[++i]);
        else if (option == "--phones")
            phones = std::atoi(argv[++i]);
        else if (option == "--delay")
            delay = std::atof(argv[++i]);
        else if (option == "--queries")
            queries = std::atoi(argv[++i]);
        else if (option == "--cpus")
            cpus = argv[++i];
        else if (option == "--goal-ms")
            goal_ms = std::atof(argv[++i]);
    }
    for (int i = 1; i < argc; ++i) with_adb |= std::string(argv[i]) == "--adb";
    QApplication app(argc, argv);

    std::unique_ptr<testsupport::FakePhone> emulated;
    std::unique_ptr<testsupport::AdbServer> adb_server;
    if (with_adb) {
        testsupport::PhoneOptions options;
        options.count = tokens * phones;
        emulated = std::make_unique<testsupport::FakePhone>(options);
        adb_server = std::make_unique<testsupport::AdbServer>();
    }
    nlohmann::json script = {{"tokens", nlohmann::json::object()}};
    std::string token_text;
    int port = 20000, phone_index = 0;
    for (int n = 0; n < tokens; ++n) {
        const std::string token = "bench-token-" + std::to_string(1000 + n);
        nlohmann::json rows = nlohmann::json::array();
        for (int p = 0; p < phones; ++p)
            rows.push_back(testsupport::phone_row(
                emulated ? emulated->endpoint(std::size_t(phone_index++))
                         : "127.0.0.1:" + std::to_string(port++),
                "Bench", std::to_string(n), std::to_string(p)));
        script["tokens"][token] = {{"phones", rows}, {"days", 30}};
        if (delay > 0) script["tokens"][token]["fault"] = "slow:" + std::to_string(delay);
        token_text += token + "\r\n";
    }
    testsupport::FakeService service(script);
    if (service.port() == 0) return 1;
    if (!cpus.empty() && !confine_to(cpus)) {
        std::printf("cannot confine the program's side to CPUs %s\n", cpus.c_str());
        return 1;
    }
    QTemporaryDir dir;
    QDir().mkpath(dir.path() + "/bin");
    QFile file(dir.path() + "/bin/token.txt");
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write(QByteArray::fromStdString(token_text));
    file.close();

    // One query alone, for comparison (its own connection, as each of the load's).
    double one_query_ms = 0;
    {
        const account::RentalService client(service.config(std::chrono::seconds(60)));
        QElapsedTimer clock;
        clock.start();
        client.phones("bench-token-1000");
        one_query_ms = double(clock.nsecsElapsed()) / 1e6;
    }

    session::Dependencies deps;
    deps.program_dir = dir.path().toStdString();
    deps.service = service.config(std::chrono::seconds(60), std::chrono::seconds(10));
    // Without --adb it is missing: nothing is attached.
    deps.adb_tool = adb_server ? adb_server->install_wrapper(dir.path().toStdString())
                               : (dir.path() + "/ADB/adb").toStdString();
    deps.pause = [](std::chrono::seconds) { return false; };  // watchers and monitor: one pass
    deps.port_memory_path = (dir.path() + "/state/ports.json").toStdString();
    deps.queries_at_once = std::size_t(std::max(1, queries));
    QMainWindow window;
    // Never destroyed, as the program's.
    auto* controller = new MainWindowController();
    auto* session = new session::Session(deps, controller->session_events());
    controller->set_session(session);
    controller->build_window(&window);
    window.show();
    QCoreApplication::processEvents();

    const std::size_t expected = std::size_t(tokens) * std::size_t(phones);
    std::printf("load of %d tokens x %d phones, each answer after %.2f s, %d queries at once%s\n",
                tokens, phones, delay, queries,
                cpus.empty() ? "" : (", the program on CPUs " + cpus).c_str());

    // The first click.
    RelayLines lines;
    QElapsedTimer clock;
    GapMeter gaps;
    clock.start();
    lines.start(&clock);
    gaps.start();
    controller->load_button->click();
    const double click_ms = double(clock.nsecsElapsed()) / 1e6;
    const bool all_relays = run_until([&] { return lines.count() >= expected; }, 600000);
    const bool ended = run_until(
        [&] {
            return controller->status_bar->currentMessage().startsWith(QStringLiteral("Đã tải"));
        },
        600000);
    const double load_ms = double(clock.nsecsElapsed()) / 1e6;
    run_until([&] { return controller->device_table->rowCount() >= int(expected); }, 10000);
    const qint64 worst_gap = gaps.worst_ms();
    const double last_relay_ms = lines.last_ms();
    // With adb: every relay "device", polled from a worker so that the window keeps running.
    double all_device_ms = -1;
    if (adb_server) {
        std::atomic<bool> done{false};
        const std::set<std::string> relays = relay_addresses(*session);
        QThread* poller = QThread::create([&] {
            while (clock.elapsed() < 120000) {
                const std::string listing = adb_server->run({"devices"}).output;
                std::size_t device = 0;
                for (const std::string& relay : relays)
                    device += listing.find(relay + "\tdevice") != std::string::npos;
                if (device == relays.size()) {
                    all_device_ms = double(clock.nsecsElapsed()) / 1e6;
                    break;
                }
                QThread::msleep(50);
            }
            done = true;
        });
        poller->start();
        run_until([&] { return done.load(); }, 130000);
        poller->wait();
        delete poller;
    }

    std::printf("  one query alone                 %9.0f ms\n", one_query_ms);
    std::printf(
        "  click to the last relay         %9.0f ms  (%zu of %zu relays)  %.1f x one query\n",
        last_relay_ms, lines.count(), expected, last_relay_ms / one_query_ms);
    if (goal_ms > 0)
        std::printf("  goal: last relay within %.0f ms: %s\n", goal_ms,
                    all_relays && last_relay_ms <= goal_ms ? "met" : "NOT met");
    std::printf("  click to the load's summary     %9.0f ms%s\n", load_ms, ended ? "" : " (never)");
    if (adb_server) {
        if (all_device_ms < 0)
            std::printf("  click to every relay \"device\"   never within 120 s\n");
        else
            std::printf("  click to every relay \"device\"  %9.0f ms%s\n", all_device_ms,
                        goal_ms > 0 ? (all_device_ms <= goal_ms ? "  (goal met)" : "  (goal NOT met)")
                                    : "");
    }
    std::printf("  the click itself                %9.1f ms\n", click_ms);
    std::printf(
        "  UI thread's longest gap         %9lld ms  (goal: clicks answered within 200 ms: %s)\n",
        static_cast<long long>(worst_gap), worst_gap <= 200 ? "met" : "NOT met");

    // The second click: the same list, a refresh.
    const std::set<std::string> relays_before = relay_addresses(*session);
    const int rows_before = controller->device_table->rowCount();
    const std::size_t relay_lines_before = lines.count();
    QCoreApplication::processEvents();
    controller->status_bar->clearMessage();
    QElapsedTimer again;
    again.start();
    gaps.start();
    controller->load_button->click();
    run_until(
        [&] {
            return controller->status_bar->currentMessage().startsWith(QStringLiteral("Đã tải"));
        },
        600000);
    const double refresh_ms = double(again.nsecsElapsed()) / 1e6;
    QCoreApplication::processEvents();
    const std::set<std::string> relays_after = relay_addresses(*session);
    const int rows_after = controller->device_table->rowCount();
    std::printf("  refresh of the unchanged list   %9.0f ms  (UI thread's longest gap %lld ms)\n",
                refresh_ms, static_cast<long long>(gaps.worst_ms()));
    std::printf("  relays before / after           %5zu / %-5zu  %s, %zu new relay lines\n",
                relays_before.size(), relays_after.size(),
                relays_before == relays_after ? "the same addresses" : "CHANGED",
                lines.count() - relay_lines_before);
    std::printf("  rows before / after             %5d / %-5d\n", rows_before, rows_after);
    std::fflush(stdout);
    diag::set_sink({});
    return 0;
}
