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
#include "app/main_window.h"
#include "diag/diag.h"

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

void MainWindowController::reconnect_selected_rows() {
    session_->reconnect(selected_relay_addresses());
}

// --- Token file and support link -----------------------------------------------------------
// The desktop's handlers are asked from the UI thread, but from the event loop rather than
// inside the click, so the button returns at once. Failures show nothing.

void MainWindowController::open_token_file_now() const {
    QDesktopServices::openUrl(QUrl::fromLocalFile(
        QString::fromStdString(account::token_file_path(session_->program_dir()))));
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

void MainWindowController::close_tool() { session_->close(); }
