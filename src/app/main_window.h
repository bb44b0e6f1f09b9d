// The window controller: owns the main window's widgets, the relay registry LISTDE, the rental
// service client and the adb commands, and carries every command of the program as an
// operation. Created once before the window is built and never destroyed while the program runs.
#pragma once

#include <QObject>
#include <optional>
#include <string>
#include <vector>

#include "account/rental_service.h"
#include "adb/adb.h"
#include "relay/device_row.h"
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
    // Path: the token file is found through it.
    std::string program_dir;
    // The rental service.
    account::ServiceConfig service;
    // The adb tool, as platform::adb_tool_path() gives it.
    std::string adb_tool;
    // Runs adb; empty: adb::process_runner().
    adb::Runner adb_run;
    // Starts every detached worker; empty: adb::thread_spawner().
    adb::Spawner spawn;
    // Runs the close command's kill steps; empty: adb::process_runner().
    adb::Runner kill_run;
    // Image names the close command ends; empty: platform::adb_image_name() and
    // platform::executable_file_name().
    std::string adb_image_name;
    std::string self_image_name;
    // The watchers' and monitors' waits; empty: watchers::sleeping_pause().
    watchers::Pause pause;
    std::string support_url = kSupportUrl;
};

// The production set: the executable's folder, the service from the environment, the adb tool
// beside the working directory, real child processes, detached threads and real sleeps.
AppDependencies production_dependencies();

class Ui_MainWindow : public QObject {
public:
    explicit Ui_MainWindow(AppDependencies deps);

    // Builds the window, starts the notice and expiry watchers, sets the texts, connects the
    // buttons (main_window.cpp).
    void setupUi(QMainWindow* MainWindow);
    void retranslateUi(QMainWindow* MainWindow);

    // Device table. threAdRow may be called from any thread and returns at once; the row is
    // appended on the UI thread. AdRow fills row `rowPosition` with sorting suspended.
    void threAdRow(const relay::DeviceRow& row);
    void AdRow(const std::string& ThietBi, const std::string& IpNoiBo, const std::string& HetHan,
               const std::string& TrangThai, int rowPosition);

    // The notice label `label` and the expiry label `label_2`, from any thread.
    void setNoticeLabel(const std::string& text);
    void setExpiryLabel(const std::string& text);

    // Load command ("LOAD TOKEN"), on the UI thread.
    void SetWord();

    // Watchers: each starts its loop in a worker of its own and returns at once.
    void Th_CheckTB();
    void Th_ChecksOnGAU();
    void Th_CheckliveToken();

    // Panel commands (panel_commands.cpp).
    void panelToggle(bool checked);
    void th_for();                                    // reconnect the selected phones
    std::vector<std::string> Get_Check_EDIT() const;  // UI thread: the selected rows' addresses
    void forrwws(
        const std::vector<std::string>& addresses) const;  // worker: one connect after another
    void Open_Token();  // open the token file, queued to the event loop
    void open_file_Token() const;
    void Th_Web_Ho_Tro();  // open the support link, queued to the event loop
    void Web_Open() const;
    [[noreturn]] void killer();  // "ĐÓNG TOOL": detach all, stop adb, end

    const std::string& programDir() const { return Path; }
    const adb::Adb& adbCommands() const { return adb_; }
    relay::Registry& registry() { return LISTDE; }

    // Widgets, by object name.
    QWidget* centralwidget = nullptr;
    QGridLayout* gridLayout_3 = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QPushButton* pushButton_41 = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QLabel* label = nullptr;
    QLabel* label_2 = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QWidget* widget = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QPushButton* pushButton_35 = nullptr;
    QPushButton* pushButton_38 = nullptr;
    QPushButton* pushButton_36 = nullptr;
    QSpacerItem* verticalSpacer = nullptr;
    QPushButton* pushButton_40 = nullptr;
    QPushButton* pushButton_39 = nullptr;
    QPushButton* pushButton_37 = nullptr;
    QWidget* widget_2 = nullptr;
    QGridLayout* gridLayout = nullptr;
    QTableWidget* tableWidget = nullptr;
    QStatusBar* statusbar = nullptr;

private:
    void connectButtons();
    std::optional<std::vector<std::string>> tokens() const;
    // Sets `target` to `text` on the UI thread; dropped when the controller or the label is gone.
    void setLabelLater(QLabel* target, const std::string& text);

    std::string Path;
    relay::Registry LISTDE;
    account::RentalService service_;
    adb::Spawner spawn_;
    adb::Adb adb_;
    adb::Runner kill_run_;
    std::string adb_image_name_;
    std::string self_image_name_;
    watchers::Pause pause_;
    std::string support_url_;
};
