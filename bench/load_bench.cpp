// load_bench: how the window's event loop fares while "LOAD TOKEN" waits for a slow service, with
// the load on the UI thread (as the load command once ran) and with the load in its worker (as
// it runs now). The emulated service answers each phone query after a delay; a 10 ms timer on
// the UI thread counts how often it gets to run and how late it is.
//
//   load_bench [--tokens N] [--delay SECONDS]
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise. Figures are printed;
// nothing is asserted. Linux only (the emulated service).
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "account/rental_service.h"
#include "account/token_file.h"
#include "app/main_window.h"
#include "relay/relay.h"
#include "support/service_fixture.h"

namespace {

struct Figures {
    double load_ms = 0;         // from the click to the load's end
    double click_ms = 0;        // how long the click itself held the UI thread
    int ticks = 0;              // timer ticks during the load
    double expected_ticks = 0;  // ticks a free event loop would have had
    qint64 worst_gap_ms = 0;    // longest time between two ticks
};

// Runs `click` on the UI thread with a 10 ms timer going, then the event loop until `ended`.
Figures measure(const std::function<void()>& click, const std::function<bool()>& ended) {
    Figures f;
    QElapsedTimer clock;
    qint64 last = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        f.worst_gap_ms = std::max(f.worst_gap_ms, now - last);
        last = now;
        ++f.ticks;
    });
    clock.start();
    tick.start();
    QCoreApplication::processEvents();
    QElapsedTimer whole;
    last = clock.elapsed();  // the gap that the click opens counts too
    whole.start();
    click();
    f.click_ms = double(whole.nsecsElapsed()) / 1e6;
    while (!ended()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    f.load_ms = double(whole.nsecsElapsed()) / 1e6;
    f.expected_ticks = f.load_ms / 10.0;
    // The first tick after the load closes the gap it may have opened.
    const int during = f.ticks;
    while (f.ticks == during) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    f.ticks = during;
    tick.stop();
    return f;
}

void print(const char* name, const Figures& f) {
    std::printf("%-26s %10.0f %10.1f %8d / %-6.0f %12lld\n", name, f.load_ms, f.click_ms, f.ticks,
                f.expected_ticks, static_cast<long long>(f.worst_gap_ms));
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int tokens = 5;
    double delay = 0.3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--tokens") == 0)
            tokens = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--delay") == 0)
            delay = std::atof(argv[++i]);
    }
    QApplication app(argc, argv);

    nlohmann::json script = {{"tokens", nlohmann::json::object()}};
    std::string token_text;
    for (int n = 0; n < tokens; ++n) {
        const std::string token = "bench-token-" + std::to_string(1000 + n);
        script["tokens"][token] = {{"phones", nlohmann::json::array()},
                                   {"fault", "slow:" + std::to_string(delay)}};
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

    std::printf("load of %d tokens, each answered after %.2f s; a 10 ms timer on the UI thread\n\n",
                tokens, delay);
    std::printf("%-26s %10s %10s %17s %12s\n", "", "load ms", "click ms", "ticks / free",
                "worst gap ms");

    // The load on the UI thread: the click runs every query before it returns.
    {
        account::RentalService client(service.config(std::chrono::seconds(30)));
        bool done = false;
        const Figures f = measure(
            [&] {
                relay::LoadHooks hooks;
                hooks.get_tokens = [&] {
                    return account::read_token_file(
                        account::token_file_path(dir.path().toStdString()));
                };
                hooks.query = [&](const std::string& token) { return client.phones(token); };
                relay::run_load(hooks);
                done = true;
            },
            [&] { return done; });
        print("load on the UI thread", f);
    }

    // The window's own load command, its queries in a worker.
    {
        AppDependencies deps;
        deps.program_dir = dir.path().toStdString();
        deps.service = service.config(std::chrono::seconds(30));
        deps.adb_tool = (dir.path() + "/ADB/adb").toStdString();  // missing: nothing to attach
        deps.pause = [](std::chrono::seconds) { return false; };  // watchers: one pass
        QMainWindow window;
        auto* controller = new MainWindowController(deps);  // never destroyed, as the program's
        controller->build_window(&window);
        window.show();
        QThread::msleep(static_cast<unsigned long>(delay * 1000 * tokens + 500));  // watchers
        QCoreApplication::processEvents();
        const Figures f = measure([&] { controller->load_button->click(); },
                                  [&] {
                                      return controller->status_bar->currentMessage().startsWith(
                                          QStringLiteral("Đã tải"));
                                  });
        print("load in its worker (now)", f);
    }
    // The watchers and the monitors made their one pass long ago: nothing waits on the service.
    return 0;
}
