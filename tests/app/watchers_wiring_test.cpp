// The watchers started by the window, against the emulated rental service: the notice reaches
// the red label and an expiry warning the green one.
#include "app_fixture.h"

#include "support/service_fixture.h"

#include <QDir>
#include <QFile>
#include <QLabel>

namespace apptest {
namespace {

class WatcherWiringTest : public WindowTest {
protected:
    WatcherWiringTest() { build_in_setup_ = false; }
};

TEST_F(WatcherWiringTest, NoticeAndExpiryWarningReachTheLabels) {
    const std::string token = "tok-abcdef-123456";
    testsupport::FakeService service(
        {{"notice", "Bảo trì lúc 22h"}, {"tokens", {{token, {{"days", 1}, {"phones", nlohmann::json::array()}}}}}});
    ASSERT_NE(service.port(), 0);
    ASSERT_TRUE(QDir().mkpath(dir() + "/bin"));
    QFile file(dir() + "/bin/token.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(token + "\r\n"));
    file.close();

    deps_.service = service.config();
    build();
    window_->show();
    spawner_.join_all();  // each watcher made its one pass
    QCoreApplication::processEvents();
    EXPECT_EQ(ui_->label->text(), QString::fromUtf8("Bảo trì lúc 22h"));
    EXPECT_EQ(ui_->label_2->text().toStdString(), "[" + watchers::mask_token(token) + ":SẮP HẾT HẠN, CÒN 1 NGÀY]");
}

}  // namespace
}  // namespace apptest
