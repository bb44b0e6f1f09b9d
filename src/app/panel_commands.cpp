// The small commands of the command panel: panel toggle, reconnect, token file, support link
// and the close command.
#include <QDesktopServices>
#include <QItemSelectionModel>
#include <QMetaObject>
#include <QModelIndex>
#include <QString>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QUrl>
#include <QWidget>
#include <string>
#include <utility>

#include "account/token_file.h"
#include "app/kill_command.h"
#include "app/main_window.h"
#include "diag/diag.h"
#include "platform/host.h"
#include "platform/process.h"

void MainWindowController::toggle_panel(bool checked) { panel->setVisible(checked); }

// --- Reconnect the selected phones ---------------------------------------------------------

std::vector<std::string> MainWindowController::selected_relay_addresses() const {
    std::vector<std::string> addresses;
    const QModelIndexList rows = device_table->selectionModel()->selectedRows();
    for (const QModelIndex& index : rows) {
        diag::line(std::to_string(index.row()));
        if (const QTableWidgetItem* cell = device_table->item(index.row(), 1))
            addresses.push_back(cell->text().toStdString());
    }
    return addresses;
}

void MainWindowController::connect_each(const std::vector<std::string>& addresses) const {
    for (const std::string& address : addresses) adb_.connect(address);
}

void MainWindowController::reconnect_selected_rows() {
    std::vector<std::string> addresses = selected_relay_addresses();
    if (addresses.empty()) return;
    spawn_([this, addresses = std::move(addresses)] { connect_each(addresses); });
}

// --- Token file and support link -----------------------------------------------------------
// The desktop's handlers are asked from the UI thread, but from the event loop rather than
// inside the click, so the button returns at once. Failures show nothing.

void MainWindowController::open_token_file_now() const {
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QString::fromStdString(account::token_file_path(program_dir_))));
}

void MainWindowController::open_token_file() {
    QMetaObject::invokeMethod(
        this, [this] { open_token_file_now(); }, Qt::QueuedConnection);
}

void MainWindowController::open_support_link_now() const {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(support_url_)));
}

void MainWindowController::open_support_link() {
    QMetaObject::invokeMethod(
        this, [this] { open_support_link_now(); }, Qt::QueuedConnection);
}

// --- Close command -------------------------------------------------------------------------

void MainWindowController::close_tool() {
    adb_.disconnect_all_listed();
    adb_.disconnect_all();
    const std::vector<std::string> kill_adb = kill_by_name_command(adb_image_name_);
    kill_run_(kill_adb.front(), {kill_adb.begin() + 1, kill_adb.end()}, platform::Output::Discard);
    // Ends every instance of this program, this one included, when the kill tool works.
    const std::vector<std::string> kill_self = kill_by_name_command(self_image_name_);
    kill_run_(kill_self.front(), {kill_self.begin() + 1, kill_self.end()},
              platform::Output::Discard);
    // Still here: the kill tool is missing or failed. The close command always closes the tool.
    platform::exit_now(0);
}
