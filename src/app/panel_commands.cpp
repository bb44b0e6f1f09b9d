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
#include "platform/diag.h"
#include "platform/process.h"

void Ui_MainWindow::panelToggle(bool checked) { widget->setVisible(checked); }

// --- Reconnect the selected phones ---------------------------------------------------------

std::vector<std::string> Ui_MainWindow::Get_Check_EDIT() const {
    std::vector<std::string> addresses;
    const QModelIndexList rows = tableWidget->selectionModel()->selectedRows();
    for (const QModelIndex& index : rows) {
        diag::line(std::to_string(index.row()));
        if (const QTableWidgetItem* cell = tableWidget->item(index.row(), 1))
            addresses.push_back(cell->text().toStdString());
    }
    return addresses;
}

void Ui_MainWindow::forrwws(const std::vector<std::string>& addresses) const {
    for (const std::string& address : addresses) adb_.Connect_Device(address);
}

void Ui_MainWindow::th_for() {
    std::vector<std::string> addresses = Get_Check_EDIT();
    if (addresses.empty()) return;
    spawn_([this, addresses = std::move(addresses)] { forrwws(addresses); });
}

// --- Token file and support link -----------------------------------------------------------
// The desktop's handlers are asked from the UI thread, but from the event loop rather than
// inside the click, so the button returns at once. Failures show nothing.

void Ui_MainWindow::open_file_Token() const {
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QString::fromStdString(account::token_file_path(Path))));
}

void Ui_MainWindow::Open_Token() {
    QMetaObject::invokeMethod(
        this, [this] { open_file_Token(); }, Qt::QueuedConnection);
}

void Ui_MainWindow::Web_Open() const {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(support_url_)));
}

void Ui_MainWindow::Th_Web_Ho_Tro() {
    QMetaObject::invokeMethod(
        this, [this] { Web_Open(); }, Qt::QueuedConnection);
}

// --- Close command -------------------------------------------------------------------------

void Ui_MainWindow::killer() {
    adb_.DisAllDevice();
    adb_.disconnect_all();
    const std::vector<std::string> kill_adb = platform::kill_by_name_command(adb_image_name_);
    kill_run_(kill_adb.front(), {kill_adb.begin() + 1, kill_adb.end()}, platform::Output::Discard);
    // Ends every instance of this program, this one included, when the kill tool works.
    const std::vector<std::string> kill_self = platform::kill_by_name_command(self_image_name_);
    kill_run_(kill_self.front(), {kill_self.begin() + 1, kill_self.end()},
              platform::Output::Discard);
    // Still here: the kill tool is missing or failed. The close command always closes the tool.
    platform::exit_now(0);
}
