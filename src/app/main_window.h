// The window controller: builds the main window and owns its widgets; a view of the session,
// whose commands the buttons run and whose events it shows on the UI thread. Created once
// before the window is built and never destroyed while the program runs.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "session/session.h"

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QMainWindow;
class QPushButton;
class QSpacerItem;
class QStatusBar;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;
class QWidget;
class UiQueue;

// Where the support buttons lead. Built in; the shipped value leads nowhere.
inline constexpr const char* kSupportUrl = "#";

class MainWindowController : public QObject {
public:
    explicit MainWindowController(std::string support_url = kSupportUrl);
    // Whatever other threads still hand over is dropped from now on.
    ~MainWindowController() override;

    // The session's events as this controller takes them: from any thread, handed to the UI
    // thread and shown there in the order given (the phone events that have arrived by the time
    // it gets to them, as one table change: ui_queue.h); dropped once the controller is gone.
    session::Events session_events();
    // The session whose commands the window runs; set before build_window.
    void set_session(session::Session* session) { session_ = session; }

    // Builds the window, starts the notice and expiry watchers, sets the texts, connects the
    // buttons (main_window.cpp).
    void build_window(QMainWindow* window);
    // Sets every text, then fits the sizes to them (fit_sizes_to_texts).
    void set_texts(QMainWindow* window);

    // Device table (UI thread). show_phones applies the session's phone events to the table, in
    // order, as one change: each row added at its place, changed (and moved to its place while
    // the table is not sorted) or removed, with the table's painting and sorting suspended until
    // the last (a sorted table is sorted once, at the end). show_phone is a batch of one.
    // fill_device_row fills row `position` with sorting suspended and returns its first cell; a
    // row whose link failed shows "MẤT KẾT NỐI" with the reason in the status cell's tooltip.
    void show_phones(const std::vector<session::PhoneEvent>& events);
    void show_phone(const session::PhoneEvent& event);
    QTableWidgetItem* fill_device_row(const session::DeviceRow& row, int position);

    // The notice label and the expiry label, from any thread.
    void set_notice_label(const std::string& text);
    void set_expiry_label(const std::string& text);

    // The status bar says that the log is `path` (in the user's own folder) because bin/ could not
    // hold it. UI thread.
    void show_moved_log(const std::string& path);

    // Load command ("LOAD TOKEN"), clicked on the UI thread: the session's load. The status bar
    // shows its progress and how it ended.
    void load_tokens();

    // Panel commands (panel_commands.cpp).
    void toggle_panel(bool checked);
    // "KẾT NỐI TERAMOX": the selected rows' addresses (UI thread), then the session's reconnect.
    void reconnect_selected_rows();
    std::vector<std::string> selected_relay_addresses() const;
    // Open the token file and the support link: queued to the event loop, then opened there.
    void open_token_file();
    void open_token_file_now() const;
    void open_support_link();
    void open_support_link_now() const;
    [[noreturn]] void close_tool();  // "ĐÓNG TOOL": the session's close

    session::Session& session() const { return *session_; }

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
    // Runs `change` on the UI thread; dropped when the controller is gone.
    void later(std::function<void()> change);
    // Buttons, columns and the table at least as large as their texts need.
    void fit_sizes_to_texts();
    // Sets `target` to `text` on the UI thread; dropped when the controller or the label is gone.
    void set_label_later(QLabel* target, const std::string& text);
    // Shows `text` in the status bar, with a note when another load is queued.
    void show_load_status(const QString& text);
    // A load's summary as the status bar says it, with the tokens still waiting for an answer.
    QString summary_text(const session::LoadSummary& summary) const;
    int row_of(std::uint64_t id) const;
    // Applies events[first] (and the added rows right behind it, at the places right after its
    // own, in one insertion) with sorting already suspended; returns how many it applied.
    std::size_t apply_phone_events(const std::vector<session::PhoneEvent>& events,
                                   std::size_t first, bool sorted);

    session::Session* session_ = nullptr;
    std::string support_url_;
    // What other threads hand to the UI thread, in order.
    std::shared_ptr<UiQueue> queue_;
    // UI thread only.
    std::map<std::uint64_t, QTableWidgetItem*> rows_;  // each phone's first cell
    bool load_queued_ = false;
    QString load_status_;
};
