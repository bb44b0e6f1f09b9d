/*
 * Builds the main window, its controller and its session on a temporary folder, and gives tests
 * helpers to install recording programs, read their records and wait on the Qt event loop. SetUp
 * fills deps_, which build() hands to the session, so changes to deps_ must come before build().
 * Worker threads may still be busy or have queued changes for the window, so both building and
 * ending wait for them at fixed points.
 */
#include "app_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <utility>

#include "adb/adb_tool.h"
#include "relay/relay.h"
#include "support/stand_in.h"

namespace apptest {

watchers::Pause one_pass() {
    return [](std::chrono::seconds) { return false; };
}

std::string closed_service_url() {
    return "https://127.0.0.1:" + std::to_string(relay::find_free_port());
}

QString write_recorder(const QString& dir, const QString& name, const QString& record,
                       const RecorderScript& script) {
    nlohmann::json json = {{"record", record.toStdString()},
                           {"replies", script.replies},
                           {"pause_ms", script.pause_ms},
                           {"then_record", script.then_record},
                           {"lists_connected", script.lists_connected}};
    return QString::fromStdString(
        testsupport::install_stand_in(dir.toStdString(), name.toStdString(), json));
}

// The line break at the end of the file leaves one empty piece after the split, and only that one
// is removed; other empty lines stay.
QStringList read_lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

bool process_events_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the time, so one that already holds returns true without
    // running any events.
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void WindowTest::SetUp() {
    ASSERT_TRUE(dir_.isValid());
    deps_.program_dir = dir_.path().toStdString();
    deps_.service.base_url = closed_service_url();
    deps_.service.connect_timeout = std::chrono::seconds(2);
    deps_.service.total_timeout = std::chrono::seconds(3);
    deps_.adb_tool =
        QDir(dir_.path())
            .filePath(QStringLiteral("ADB/") + QString::fromStdString(adb::image_name()))
            .toStdString();
    deps_.start_worker = spawner_.starter();
    deps_.pause = one_pass();
    deps_.port_memory_path = dir_.filePath(QStringLiteral("state/ports.json")).toStdString();
    if (build_in_setup_) build();
}

void WindowTest::build() {
    window_ = std::make_unique<QMainWindow>();
    controller_ = std::make_unique<MainWindowController>(support_url_);
    // The session is made from the controller's events, and the controller then gets a plain
    // pointer back, so neither can be complete before the other exists.
    session_ = std::make_unique<session::Session>(deps_, controller_->session_events());
    controller_->set_session(session_.get());
    controller_->build_window(window_.get());
    // Let the watchers make their one pass and hand over their labels, so that nothing of
    // theirs arrives in the middle of a test.
    spawner_.join_all();
    QCoreApplication::processEvents();
}

void WindowTest::TearDown() { end_window(); }

void WindowTest::end_window() {
    spawner_.join_all();
    session_.reset();
    // The second wait covers workers started while the session was ending. On a repeated call, as
    // when TearDown follows a test's own end_window, the resets find null pointers and do nothing.
    spawner_.join_all();
    controller_.reset();  // queued changes still addressed to it are dropped with it
    window_.reset();
}

}  // namespace apptest
