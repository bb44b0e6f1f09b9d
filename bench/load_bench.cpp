// load_bench: "LOAD TOKEN" in the real window, as a user meets it: the emulated service answers
// each token's query (after a delay, if asked), the phones are emulated (tools/fake_phone.py) and
// the real adb attaches them. Measured from the click: the last relay, the last row of the table,
// the last relay that adb lists as "device", the load's summary; how long the panel's toggle
// button, clicked about twice a second meanwhile, kept each click waiting; the program's threads
// and child processes at their peak. Then a second click on the unchanged list, a refresh: its
// time, and the relays and rows before and after.
//
//   load_bench [--tokens N] [--phones M] [--delay SECONDS] [--queries Q] [--goal-ms MS] [--adb]
//              [--click-every MS]
//
// Under X (QT_QPA_PLATFORM=xcb with DISPLAY, e.g. an Xvfb) the clicks are real ones, sent with
// xdotool to the toggle button: a click's wait runs from the X server's time of the button's
// release (the event's time stamp, in the server's monotonic milliseconds) to the moment the
// button takes it. On Qt's offscreen platform (the default) no click can be sent: the longest
// gap between two ticks of a 10 ms timer on the UI thread stands for it (a click waits at most
// that long), and it is printed under X too. The whole stand is confined by the caller
// (scripts/bench.sh runs it, Xvfb included, under taskset). Without --adb the adb tool is
// missing: relays open and rows are listed, nothing is attached. Figures are printed; nothing is
// asserted. Linux only (the emulated service, /proc).
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/rental_service.h"
#include "app/main_window.h"
#include "diag/diag.h"
#include "platform/memory.h"
#include "support/adb_fixture.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"
#include "support/system.h"

namespace {

double ms_since(const QElapsedTimer& clock) { return double(clock.nsecsElapsed()) / 1e6; }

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
            last_ms_ = ms_since(*clock_);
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
    void stop() { tick_.stop(); }
    qint64 worst_ms() const { return worst_; }

private:
    QTimer tick_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

// Real clicks on a button under X: a worker sends one with xdotool every `every_ms`; the button's
// filter takes the wait of each release from its X time stamp.
class Clicker : public QObject {
public:
    Clicker(QPushButton* button, int every_ms) : button_(button), every_ms_(every_ms) {
        button_->installEventFilter(this);
    }
    ~Clicker() override { stop(); }

    static bool available() {
        return QGuiApplication::platformName() == QLatin1String("xcb") &&
               QFile::exists(QStringLiteral("/usr/bin/xdotool"));
    }

    // Moves the pointer onto the button (waiting until X has it there).
    bool aim() {
        const QPoint centre = button_->mapToGlobal(button_->rect().center());
        return xdotool({"mousemove", "--sync", std::to_string(centre.x()),
                        std::to_string(centre.y())});
    }
    // One click, waited for, to see that the time stamps can be compared with this clock.
    bool calibrate() {
        reset();
        xdotool({"click", "1"});
        QElapsedTimer waited;
        waited.start();
        while (answered() == 0 && waited.elapsed() < 3000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::lock_guard<std::mutex> guard(lock_);
        return answered_ == 1 && worst_ms_ >= 0 && worst_ms_ < 1000;
    }
    void start() {
        stop();
        reset();
        running_ = true;
        worker_ = std::thread([this] {
            std::unique_lock<std::mutex> guard(lock_);
            // The first a moment after the load's click, as its answers come in.
            wake_.wait_for(guard, std::chrono::milliseconds(150), [this] { return !running_; });
            while (running_) {
                guard.unlock();
                if (xdotool({"click", "1"})) {
                    guard.lock();
                    ++sent_;
                } else {
                    guard.lock();
                }
                wake_.wait_for(guard, std::chrono::milliseconds(every_ms_),
                               [this] { return !running_; });
            }
        });
    }
    void stop() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            running_ = false;
        }
        wake_.notify_all();
        if (worker_.joinable()) worker_.join();
    }
    std::size_t sent() const {
        std::lock_guard<std::mutex> guard(lock_);
        return sent_;
    }
    std::size_t answered() const {
        std::lock_guard<std::mutex> guard(lock_);
        return answered_;
    }
    qint64 worst_ms() const {
        std::lock_guard<std::mutex> guard(lock_);
        return worst_ms_;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == button_ && event->type() == QEvent::MouseButtonRelease) {
            // X time stamps are the server's monotonic clock in milliseconds, 32 bits wide.
            QElapsedTimer clock;
            clock.start();
            const auto now = std::uint32_t(clock.msecsSinceReference());
            const auto stamp = std::uint32_t(static_cast<QMouseEvent*>(event)->timestamp());
            const qint64 waited = qint32(now - stamp);
            std::lock_guard<std::mutex> guard(lock_);
            ++answered_;
            worst_ms_ = std::max(worst_ms_, waited);
        }
        return false;
    }

private:
    void reset() {
        std::lock_guard<std::mutex> guard(lock_);
        sent_ = answered_ = 0;
        worst_ms_ = -1;
    }
    static bool xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run_command(argv, testsupport::current_environment()).exit_code == 0;
    }

    QPushButton* button_;
    const int every_ms_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool running_ = false;
    std::thread worker_;
    std::size_t sent_ = 0, answered_ = 0;
    qint64 worst_ms_ = -1;
};

// The program's threads at their peak, sampled every 20 ms, and its child processes, every 100 ms
// (a look at several hundred threads' children is not free on 2 CPUs).
class PeakSampler {
public:
    PeakSampler() : children_before_(testsupport::process_child_count(self_)) {
        worker_ = std::thread([this] {
            for (unsigned round = 0; !stop_; ++round) {
                threads_ = std::max(threads_.load(), platform::thread_count());
                if (round % 5 == 0) {
                    const std::size_t children = testsupport::process_child_count(self_);
                    children_ = std::max(children_.load(), children > children_before_
                                                               ? children - children_before_
                                                               : 0);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~PeakSampler() {
        stop_ = true;
        worker_.join();
    }
    std::size_t threads() const { return threads_; }
    std::size_t children() const { return children_; }

private:
    const platform::ProcessId self_ = testsupport::current_process_id();
    const std::size_t children_before_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> threads_{0}, children_{0};
    std::thread worker_;
};

// Runs the event loop until `done`, looking every 5 ms; false when `timeout_ms` passes first.
bool run_until(const std::function<bool()>& done, int timeout_ms) {
    if (done()) return true;
    QEventLoop loop;
    QElapsedTimer waited;
    waited.start();
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (done() || waited.elapsed() > timeout_ms) loop.quit();
    });
    look.start(5);
    loop.exec();
    return done();
}

std::set<std::string> relay_addresses(const session::Session& session) {
    std::set<std::string> out;
    for (const auto& phone : session.phones()) out.insert(phone.row.relay_address);
    return out;
}

bool load_ended(const MainWindowController& controller) {
    return controller.status_bar->currentMessage().startsWith(QStringLiteral("Đã tải"));
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int tokens = 20, phones = 1, queries = int(session::kQueriesAtOnce), click_every = 500;
    double delay = 1.0, goal_ms = 0;
    bool with_adb = false;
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
        else if (option == "--goal-ms")
            goal_ms = std::atof(argv[++i]);
        else if (option == "--click-every")
            click_every = std::max(50, std::atoi(argv[++i]));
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
        one_query_ms = ms_since(clock);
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
    run_until([] { return false; }, 300);  // the window mapped and drawn

    const std::size_t expected = std::size_t(tokens) * std::size_t(phones);
    std::printf("load of %d tokens x %d phones, each answer after %.2f s, %d queries at once, "
                "on the %s platform\n",
                tokens, phones, delay, queries, qPrintable(QGuiApplication::platformName()));

    std::unique_ptr<Clicker> clicker;
    if (Clicker::available()) {
        clicker = std::make_unique<Clicker>(controller->panel_toggle_button, click_every);
        if (!clicker->aim() || !clicker->calibrate()) {
            std::printf("  (the X clicks cannot be timed here: only the UI thread's gaps)\n");
            clicker.reset();
        }
        // The calibration click hid the panel; the load starts with it shown.
        if (!controller->panel_toggle_button->isChecked()) controller->panel_toggle_button->click();
        run_until([] { return false; }, 100);
    }

    // The first click.
    RelayLines lines;
    QElapsedTimer clock;
    GapMeter gaps;
    double last_row_ms = -1;
    QObject::connect(controller->device_table->model(), &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int, int) {
                         if (last_row_ms < 0 &&
                             controller->device_table->rowCount() >= int(expected))
                             last_row_ms = ms_since(clock);
                     });
    std::atomic<double> all_device_ms{-1};
    std::atomic<bool> polling{true};
    std::thread poller;
    std::unique_ptr<PeakSampler> peak = std::make_unique<PeakSampler>();
    clock.start();
    lines.start(&clock);
    gaps.start();
    if (clicker) clicker->start();
    if (adb_server)  // every relay "device", polled from a worker
        poller = std::thread([&] {
            static const std::regex device_line("127\\.0\\.0\\.1:[0-9]+\tdevice");
            while (polling && clock.elapsed() < 120000) {
                const std::string listing = adb_server->run({"devices"}).output;
                const auto device = std::size_t(std::distance(
                    std::sregex_iterator(listing.begin(), listing.end(), device_line),
                    std::sregex_iterator()));
                if (device >= expected) {
                    all_device_ms = ms_since(clock);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            polling = false;
        });
    // For a profile of the run (perf record -k CLOCK_MONOTONIC): where the load begins.
    std::printf("  (the click at %.3f s of the monotonic clock)\n",
                double(clock.msecsSinceReference()) / 1e3);
    controller->load_button->click();
    const double click_ms = ms_since(clock);
    const bool all_relays = run_until([&] { return lines.count() >= expected; }, 600000);
    const bool ended = run_until([&] { return load_ended(*controller); }, 600000);
    const double load_ms = ms_since(clock);
    run_until([&] { return controller->device_table->rowCount() >= int(expected); }, 10000);
    if (poller.joinable()) {
        run_until([&] { return !polling.load(); }, 130000);
        polling = false;
        poller.join();
    }
    run_until([] { return false; }, click_every + 100);  // a last click after it all
    if (clicker) clicker->stop();
    gaps.stop();
    const qint64 worst_gap = gaps.worst_ms();
    const double last_relay_ms = lines.last_ms();
    const std::size_t peak_threads = peak->threads(), peak_children = peak->children();
    peak.reset();

    const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    std::printf("  one query alone                 %9.0f ms\n", one_query_ms);
    std::printf(
        "  click to the last relay         %9.0f ms  (%zu of %zu relays)  %.1f x one query\n",
        last_relay_ms, lines.count(), expected, last_relay_ms / one_query_ms);
    if (last_row_ms < 0)
        std::printf("  click to the last row           never (%d of %zu rows)\n",
                    controller->device_table->rowCount(), expected);
    else
        std::printf("  click to the last row           %9.0f ms  (%+.0f ms after the last relay; "
                    "goal within 500 ms: %s)\n",
                    last_row_ms, last_row_ms - last_relay_ms,
                    verdict(all_relays && last_row_ms - last_relay_ms <= 500));
    if (adb_server) {
        if (all_device_ms < 0)
            std::printf("  click to every relay \"device\"   never within 120 s\n");
        else
            std::printf("  click to every relay \"device\"  %9.0f ms%s\n", all_device_ms.load(),
                        goal_ms > 0 ? (all_device_ms <= goal_ms ? "  (goal met)" : "  (goal NOT met)")
                                    : "");
    }
    std::printf("  click to the load's summary     %9.0f ms%s\n", load_ms, ended ? "" : " (never)");
    std::printf("  the click itself                %9.1f ms\n", click_ms);
    if (clicker)
        std::printf("  longest wait of a toggle click  %9lld ms  (%zu clicks sent, %zu answered; "
                    "goal within 200 ms: %s)\n",
                    static_cast<long long>(clicker->worst_ms()), clicker->sent(),
                    clicker->answered(),
                    verdict(clicker->worst_ms() <= 200 && clicker->answered() == clicker->sent()));
    std::printf("  UI thread's longest gap         %9lld ms%s\n", static_cast<long long>(worst_gap),
                clicker ? "" : (worst_gap <= 200 ? "  (goal: clicks answered within 200 ms: met)"
                                                 : "  (goal: clicks answered within 200 ms: NOT met)"));
    std::printf("  peak threads / child processes  %5zu / %-5zu\n", peak_threads, peak_children);
    // One line for the side-by-side table of scripts/bench.sh.
    std::printf("figures: %dx%d click_wait_ms=%lld gap_ms=%lld last_row_ms=%.0f last_relay_ms=%.0f "
                "device_ms=%.0f threads=%zu children=%zu\n",
                tokens, phones, clicker ? static_cast<long long>(clicker->worst_ms()) : -1LL,
                static_cast<long long>(worst_gap), last_row_ms, last_relay_ms, all_device_ms.load(),
                peak_threads, peak_children);

    // The second click: the same list, a refresh.
    const std::set<std::string> relays_before = relay_addresses(*session);
    const int rows_before = controller->device_table->rowCount();
    const std::size_t relay_lines_before = lines.count();
    controller->status_bar->clearMessage();
    QElapsedTimer again;
    again.start();
    gaps.start();
    controller->load_button->click();
    run_until([&] { return load_ended(*controller); }, 600000);
    const double refresh_ms = ms_since(again);
    run_until([] { return false; }, 50);
    gaps.stop();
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
