// The watchers started with the window, against the emulated rental service: the notice reaches
// the red label, an expiry warning the green one. (What the monitor does is the session's, and
// tested there.)
#include <QDir>
#include <QFile>
#include <QLabel>

#include "account/shown_token.h"
#include "app_fixture.h"
#include "support/service_fixture.h"

namespace apptest {
namespace {

class WatcherWiringTest : public WindowTest {
protected:
    WatcherWiringTest() { build_in_setup_ = false; }

    void write_tokens(const std::string& text) {
        ASSERT_TRUE(QDir().mkpath(dir() + "/bin"));
        QFile file(dir() + "/bin/token.txt");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(text));
    }
};

TEST_F(WatcherWiringTest, NoticeAndExpiryWarningReachTheLabels) {
    const std::string token = "tok-abcdef-123456";
    testsupport::FakeService service(
        {{"notice", "Bảo trì lúc 22h"},
         {"tokens", {{token, {{"days", 1}, {"phones", nlohmann::json::array()}}}}}});
    ASSERT_NE(service.port(), 0);
    write_tokens(token + "\r\n");

    deps_.service = service.config();
    build();
    window_->show();
    spawner_.join_all();  // each watcher made its one pass
    QCoreApplication::processEvents();
    EXPECT_EQ(controller_->notice_label->text(), QString::fromUtf8("Bảo trì lúc 22h"));
    EXPECT_EQ(controller_->expiry_label->text().toStdString(),
              "[" + account::shown_token(token) + ":SẮP HẾT HẠN, CÒN 1 NGÀY]");
}

}  // namespace
}  // namespace apptest
