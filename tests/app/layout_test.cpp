// Every text of the window shows whole: the panel's buttons, the labels, the status bar, the
// column titles and the rows, relay addresses included, measured with the fonts they are drawn in.
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTableWidget>

#include "app/text_fit.h"
#include "app_fixture.h"

namespace apptest {
namespace {

class LayoutTest : public WindowTest {
protected:
    void fill() {
        controller_->set_notice_label("Kiểm tra trên Windows (Wine)");
        controller_->set_expiry_label("[WIN-…1357:SẮP HẾT HẠN, CÒN 2 NGÀY]");
        for (int n : {1, 2, 3})
            controller_->session_events().phone(
                {session::PhoneEvent::Kind::Added,
                 std::uint64_t(n),
                 std::size_t(n - 1),
                 {"Samsung-Galaxy-W" + std::to_string(n), "127.0.0.1:4955" + std::to_string(n),
                  "2027-01-15", "ON", ""}});
        controller_->status_bar->showMessage(
            QStringLiteral("Đã tải 3 máy; 0 token không có máy; 0 token lỗi"));
        window_->show();
        ASSERT_TRUE(
            process_events_until([&] { return controller_->device_table->rowCount() == 3; }));
        QCoreApplication::processEvents();
    }
};

TEST_F(LayoutTest, EveryTextIsWhole) {
    fill();
    for (const TextFit& fit : text_fits(*controller_))
        EXPECT_TRUE(fit.whole()) << fit.widget.toStdString() << " '" << fit.text.toStdString()
                                 << "' needs " << fit.needed.width() << "x" << fit.needed.height()
                                 << ", has " << fit.room.width() << "x" << fit.room.height();
}

}  // namespace
}  // namespace apptest
