// Panel commands: the panel toggle, reconnecting the selected phones through a stand-in adb, and
// opening the token file and the support link through the desktop's handlers.
#include <QDesktopServices>
#include <QDir>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>

#include "app_fixture.h"
#include "support/diag_capture.h"

namespace apptest {
namespace {

TEST_F(WindowTest, PanelToggleTwiceReturnsThePanel) {
    window_->show();
    QCoreApplication::processEvents();
    const int table_left = controller_->table_area->geometry().left();
    ASSERT_TRUE(controller_->panel->isVisible());

    controller_->panel_toggle_button->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller_->panel_toggle_button->isChecked());
    EXPECT_FALSE(controller_->panel->isVisible());
    EXPECT_TRUE(controller_->panel_toggle_button->isVisible());
    EXPECT_TRUE(controller_->device_table->isVisible());
    // The table takes the whole row.
    EXPECT_LT(controller_->table_area->geometry().left(), table_left);

    controller_->panel_toggle_button->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller_->panel_toggle_button->isChecked());
    EXPECT_TRUE(controller_->panel->isVisible());
    EXPECT_EQ(controller_->table_area->geometry().left(), table_left);
}

// A stand-in ADB/adb in the program folder that records when each run begins and ends, so a
// test sees both the order of the connect commands and that they do not overlap.
class ReconnectTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        record_ = QDir(dir()).filePath(QStringLiteral("adb-record.txt"));
        RecorderScript script;
        script.pause_ms = 50;
        script.then_record = "done";
        write_recorder(QDir(dir()).filePath(QStringLiteral("ADB")), QStringLiteral("adb"), record_,
                       script);
        for (int n : {1, 2, 3})
            add_row("phone-" + std::to_string(n), "127.0.0.1:4000" + std::to_string(n));
    }

    void add_row(const std::string& name, const std::string& address) {
        QTableWidget* t = controller_->device_table;
        const int position = t->rowCount();
        t->insertRow(position);
        controller_->fill_device_row({name, address, "2030-01-01", "ON", ""}, position);
    }

    // The row whose column 0 reads `name`, wherever the sort put it.
    int row_of(const QString& name) const {
        for (int r = 0; r < controller_->device_table->rowCount(); ++r)
            if (controller_->device_table->item(r, 0)->text() == name) return r;
        ADD_FAILURE() << "no row " << name.toStdString();
        return -1;
    }

    void select(int row) {
        QTableWidget* t = controller_->device_table;
        t->selectionModel()->select(t->model()->index(row, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    QStringList click_reconnect() {
        controller_->reconnect_button->click();
        spawner_.join_all();
        return read_lines(record_);
    }

    QString record_;
};

TEST_F(ReconnectTest, ThreeSelectedRowsConnectInSelectionOrderOneAfterAnother) {
    testsupport::DiagCapture diag;
    const int r3 = row_of("phone-3"), r1 = row_of("phone-1"), r2 = row_of("phone-2");
    for (int row : {r3, r1, r2}) select(row);

    // The order the selection model reports, and the addresses it stands for.
    QStringList reported_rows, addresses;
    for (const QModelIndex& index : controller_->device_table->selectionModel()->selectedRows()) {
        reported_rows << QString::number(index.row());
        addresses << controller_->device_table->item(index.row(), 1)->text();
    }
    ASSERT_EQ(addresses.size(), 3);
    EXPECT_EQ(addresses, QStringList({"127.0.0.1:40003", "127.0.0.1:40001", "127.0.0.1:40002"}));

    QStringList expected;
    for (const QString& address : addresses)
        expected << "adb connect " + address << "done connect " + address;
    EXPECT_EQ(click_reconnect(), expected);

    QStringList written;
    for (const std::string& line : diag.lines())
        if (reported_rows.contains(QString::fromStdString(line)))
            written << QString::fromStdString(line);
    EXPECT_EQ(written, reported_rows);  // each selected row's index, in the same order
}

TEST_F(ReconnectTest, EditedAddressIsTheOneConnected) {
    const int row = row_of("phone-2");
    controller_->device_table->item(row, 1)->setText(QStringLiteral("127.0.0.1:45555"));
    select(row);
    EXPECT_EQ(click_reconnect(),
              QStringList({"adb connect 127.0.0.1:45555", "done connect 127.0.0.1:45555"}));
}

TEST_F(ReconnectTest, RowWithoutAddressCellIsSkipped) {
    QTableWidget* t = controller_->device_table;
    t->setSortingEnabled(false);
    const int bare = t->rowCount();
    t->insertRow(bare);
    t->setItem(bare, 0, new QTableWidgetItem(QStringLiteral("no address")));
    select(bare);
    select(row_of("phone-1"));
    EXPECT_EQ(click_reconnect(),
              QStringList({"adb connect 127.0.0.1:40001", "done connect 127.0.0.1:40001"}));
}

TEST_F(ReconnectTest, NoSelectionRunsNothing) {
    const int before = spawner_.started();
    EXPECT_TRUE(click_reconnect().isEmpty());
    EXPECT_EQ(spawner_.started(), before);
    EXPECT_FALSE(QFile::exists(record_));
}

// Receives what QDesktopServices would hand to the desktop.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

// The token file and the support link go to the desktop's handler from the event loop: the click
// returns first. A folder with spaces still gives the file's own URL.
class DesktopOpenTest : public WindowTest {
protected:
    DesktopOpenTest() : spaced_(QDir::temp().filePath(QStringLiteral("morventa app XXXXXX"))) {
        build_in_setup_ = false;
    }
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(spaced_.isValid());
        deps_.program_dir = spaced_.path().toStdString();
        support_url_ = "morventa-test:support";
        build();
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder_, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("morventa-test"), &recorder_, "open");
    }
    void TearDown() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("morventa-test"));
        WindowTest::TearDown();
    }

    QTemporaryDir spaced_;
    UrlRecorder recorder_;
};

TEST_F(DesktopOpenTest, TokenFileOpensThroughItsLocalFileUrl) {
    controller_->token_file_button->click();
    EXPECT_TRUE(recorder_.urls.isEmpty());  // not inside the click
    QCoreApplication::processEvents();
    ASSERT_EQ(recorder_.urls.size(), 1);
    const QUrl url = recorder_.urls.front();
    EXPECT_TRUE(url.isLocalFile());
    EXPECT_EQ(url.toLocalFile(), spaced_.path() + "/bin/token.txt");
}

TEST_F(DesktopOpenTest, BothSupportButtonsOpenTheSupportLink) {
    controller_->support_button->click();
    controller_->rent_more_button->click();
    EXPECT_TRUE(recorder_.urls.isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder_.urls,
              QList<QUrl>({QUrl("morventa-test:support"), QUrl("morventa-test:support")}));
}

}  // namespace
}  // namespace apptest

#include "panel_test.moc"
