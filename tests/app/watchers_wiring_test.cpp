// The watchers started by the window and the monitor started by "LOAD TOKEN", against the
// emulated rental service: the notice reaches the red label, an expiry warning the green one,
// and a token the service refuses has its relays detached through adb.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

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

// A load whose token has phones makes sure of the adb server before its relay task starts; a load
// without phones runs no adb at all. (The one row here is unusable, so the task ends at once.)
TEST_F(WatcherWiringTest, LoadWithPhonesStartsTheAdbServerFirst) {
    for (const bool with_phones : {true, false}) {
        SCOPED_TRACE(with_phones ? "with phones" : "without phones");
        nlohmann::json phones = nlohmann::json::array();
        if (with_phones) phones.push_back(testsupport::phone_row("no-port-here"));
        testsupport::FakeService service(
            nlohmann::json{{"tokens", {{"tok", {{"phones", phones}}}}}});
        ASSERT_NE(service.port(), 0);
        write_tokens("tok\n");
        const QString record = dir() + "/adb-record.txt";
        QFile::remove(record);
        write_recorder(dir() + "/ADB", QStringLiteral("adb"), record);
        deps_.service = service.config();
        build();

        controller_->load_button->click();
        spawner_.join_all();
        EXPECT_EQ(read_lines(record),
                  with_phones ? QStringList({"adb start-server"}) : QStringList());
        controller_.reset();
        window_.reset();
    }
}

// The load command starts a monitor first; for a refused token that already has relays, the
// monitor detaches each of them, and the load's own relay task opens nothing.
TEST_F(WatcherWiringTest, LoadStartsAMonitorThatDetachesARefusedTokensRelays) {
    testsupport::FakeService service;  // knows no token: every token is refused
    ASSERT_NE(service.port(), 0);
    write_tokens("refused-token\n");
    const QString record = dir() + "/adb-record.txt";
    write_recorder(dir() + "/ADB", QStringLiteral("adb"), record);
    deps_.service = service.config();
    build();
    controller_->relay_registry().append("refused-token", "127.0.0.1:40001");
    controller_->relay_registry().append("refused-token", "127.0.0.1:40002");
    service.clear_requests();

    controller_->load_button->click();
    spawner_.join_all();  // the monitor made its pass; the relay task ended at once
    QCoreApplication::processEvents();

    // The server first, waited for; then the detaches, each in a worker of its own.
    QStringList commands = read_lines(record);
    ASSERT_FALSE(commands.isEmpty());
    EXPECT_EQ(commands.takeFirst(), QStringLiteral("adb start-server"));
    commands.sort();
    EXPECT_EQ(commands,
              QStringList({"adb disconnect 127.0.0.1:40001", "adb disconnect 127.0.0.1:40002"}));
    EXPECT_EQ(controller_->device_table->rowCount(), 0);
    EXPECT_EQ(controller_->relay_registry().copy("refused-token").size(), 2u);
    int phone_queries = 0;
    for (const testsupport::RecordedRequest& request : service.requests())
        phone_queries += request.form.value("t", "") == "api-get-maythue";
    EXPECT_EQ(phone_queries, 2);  // the monitor's and the load's
}

}  // namespace
}  // namespace apptest
