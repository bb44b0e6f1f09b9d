// What the window tests share: workers the test can wait for, stand-in programs that record how
// they were called, and a window built on a private program folder with its session.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "support/workers.h"

namespace apptest {

// A pause that ends the loop at its first wait: each watcher makes one pass.
watchers::Pause one_pass();

// An origin where nothing listens: "https://127.0.0.1:<port just found free>".
std::string closed_service_url();

// What a recording stand-in does beyond recording its call.
struct RecorderScript {
    // Printed when its arguments, joined by spaces, are the key ("devices" for a listing).
    std::map<std::string, std::string> replies;
    // Then it waits this long...
    int pause_ms = 0;
    // ...and appends "<then_record> <args>" too, when this is not empty.
    std::string then_record;
    // "devices" lists the addresses the record shows connected, as adb would.
    bool lists_connected = false;
};

// Installs the stand-in program `dir`/`name` ("<name>.exe" on Windows) that appends
// "<name> <args>" as one line to `record`, then does what `script` says. Returns its path.
QString write_recorder(const QString& dir, const QString& name, const QString& record,
                       const RecorderScript& script = RecorderScript());

// The lines of a text file; empty when it does not exist.
QStringList read_lines(const QString& path);

// Runs the event loop until `done` holds or the time-out passes; returns `done()`.
bool process_events_until(const std::function<bool()>& done,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A built window whose program folder is a fresh temp dir without a token file, whose service is
// an origin where nothing listens, whose adb is ADB/adb in that folder (missing unless a test
// writes it) and whose watchers have made their one pass when build() returns. TearDown waits
// for every worker before the session, the controller and the window go.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the window and its session; tests that change deps_ first call it themselves.
    void build();
    // Ends the window and its session, after every worker.
    void end_window();
    QString dir() const { return dir_.path(); }

    QTemporaryDir dir_;
    testsupport::TrackedWorkers spawner_;
    session::Dependencies deps_;
    std::string support_url_ = kSupportUrl;
    std::unique_ptr<QMainWindow> window_;
    std::unique_ptr<MainWindowController> controller_;
    std::unique_ptr<session::Session> session_;
    bool build_in_setup_ = true;
};

}  // namespace apptest
