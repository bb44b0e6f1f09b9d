// The window controller: owns the main window's widgets, the relay registry, the rental service
// client and the adb commands, and carries every command of the program as an operation. Created
// once before the window is built and never destroyed while the program runs.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "account/rental_service.h"
#include "adb/adb.h"
#include "relay/device_row.h"
#include "relay/relay.h"
#include "relay/relay_registry.h"
#include "watchers/watchers.h"

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QMainWindow;
class QPushButton;
class QSpacerItem;
class QStatusBar;
class QTableWidget;
class QVBoxLayout;
class QWidget;

// Where the support buttons lead. Built in; the shipped value leads nowhere.
inline constexpr const char* kSupportUrl = "#";

// Everything the controller takes from outside. main() fills it for the program; tests point it
// at a test service, a stand-in adb and recording runners.
struct AppDependencies {
    // The program's folder: the token file is found through it.
    std::string program_dir;
    // The rental service.
    account::ServiceConfig service;
    // The adb tool, as adb::tool_path() gives it.
    std::string adb_tool;
    // Runs adb; empty: adb::process_runner().
    adb::Runner adb_run;
    // Starts every detached worker; empty: adb::thread_spawner().
    adb::Spawner spawn;
    // Runs the close command's kill steps; empty: adb::process_runner().
    adb::Runner kill_run;
    // Image names the close command ends; empty: adb::image_name() and
    // platform::executable_file_name().
    std::string adb_image_name;
    std::string self_image_name;
    // The watchers' and monitors' waits; empty: watchers::sleeping_pause().
    watchers::Pause pause;
    std::string support_url = kSupportUrl;
    // Tests: the relay tasks stop serving once it holds true. The program's serve until the
    // process ends (nullptr).
    const std::atomic<bool>* relay_stop = nullptr;
};

// The log file beside the token file: <program folder>/bin/MORVENTA.log.
std::string log_file_path(const std::string& program_dir);

// The production set: the executable's folder, the service from the environment, the adb tool
// beside the working directory, real child processes, detached threads and real sleeps.
AppDependencies production_dependencies();

class MainWindowController : public QObject {
public:
    explicit MainWindowController(AppDependencies deps);

    // Builds the window, starts the notice and expiry watchers, sets the texts, connects the
    // buttons (main_window.cpp).
    void build_window(QMainWindow* window);
    void set_texts(QMainWindow* window);

    // Device table. add_device_row may be called from any thread and returns at once; the row is
    // appended on the UI thread. fill_device_row fills row `row` with sorting suspended.
    void add_device_row(const relay::DeviceRow& row);
    void fill_device_row(const std::string& name, const std::string& relay_address,
                         const std::string& expiry, const std::string& status, int row);

    // The notice label and the expiry label, from any thread.
    void set_notice_label(const std::string& text);
    void set_expiry_label(const std::string& text);

    // Load command ("LOAD TOKEN"), clicked on the UI thread. The load runs in a worker; a click
    // while it runs queues one more load (at most one), which starts when it ends. The status
    // bar shows its progress and how it ended.
    void load_tokens();

    // Watchers: each starts its loop in a worker of its own and returns at once.
    void start_notice_watcher();
    void start_expiry_watcher();
    void start_liveness_monitor();

    // Panel commands (panel_commands.cpp).
    void toggle_panel(bool checked);
    // "KẾT NỐI TERAMOX": the selected rows' addresses (UI thread), then one connect after
    // another in a worker.
    void reconnect_selected_rows();
    std::vector<std::string> selected_relay_addresses() const;
    void connect_each(const std::vector<std::string>& addresses) const;
    // Open the token file and the support link: queued to the event loop, then opened there.
    void open_token_file();
    void open_token_file_now() const;
    void open_support_link();
    void open_support_link_now() const;
    [[noreturn]] void close_tool();  // "ĐÓNG TOOL": detach all, stop adb, end

    const std::string& program_dir() const { return program_dir_; }
    const adb::AdbCommands& adb_commands() const { return adb_; }
    relay::RelayRegistry& relay_registry() { return relay_registry_; }

    // Widgets, named by their role; each keeps its object name (pushButton_35, label_2, ...).
    QWidget* central_widget = nullptr;
    QGridLayout* central_layout = nullptr;
    QVBoxLayout* main_column = nullptr;
    QHBoxLayout* top_row = nullptr;
    QPushButton* panel_toggle_button = nullptr;
    QVBoxLayout* label_column = nullptr;
    QLabel* notice_label = nullptr;
    QLabel* expiry_label = nullptr;
    QHBoxLayout* bottom_row = nullptr;
    QWidget* panel = nullptr;
    QGridLayout* panel_layout = nullptr;
    QVBoxLayout* button_column = nullptr;
    QPushButton* load_button = nullptr;
    QPushButton* reconnect_button = nullptr;
    QPushButton* token_file_button = nullptr;
    QSpacerItem* panel_spacer = nullptr;
    QPushButton* support_button = nullptr;
    QPushButton* rent_more_button = nullptr;
    QPushButton* close_button = nullptr;
    QWidget* table_area = nullptr;
    QGridLayout* table_area_layout = nullptr;
    QTableWidget* device_table = nullptr;
    QStatusBar* status_bar = nullptr;

private:
    void connect_buttons();
    std::optional<std::vector<std::string>> tokens() const;
    // Sets `target` to `text` on the UI thread; dropped when the controller or the label is gone.
    void set_label_later(QLabel* target, const std::string& text);
    // The load: started on the UI thread, its end handed back to it.
    void start_load();
    void load_ended(const relay::LoadSummary& summary, bool completed);
    // Shows `text` in the status bar, with a note when another load is queued.
    void show_load_status(const QString& text);

    std::string program_dir_;
    relay::RelayRegistry relay_registry_;
    account::RentalService service_;
    adb::Spawner spawn_;
    adb::AdbCommands adb_;
    adb::Runner kill_run_;
    std::string adb_image_name_;
    std::string self_image_name_;
    watchers::Pause pause_;
    std::string support_url_;
    const std::atomic<bool>* relay_stop_;
    // UI thread only.
    bool load_running_ = false;
    bool load_queued_ = false;
    QString load_status_;
};
