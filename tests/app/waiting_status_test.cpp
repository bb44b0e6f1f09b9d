// The status bar while tokens wait for the service: a load clicked while the service drops every
// request says how many tokens wait beside its summary, and once the service answers (the
// session asking each token again by itself, here after 200 ms) the summary is brought up to
// date without a click.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <condition_variable>
#include <mutex>

#include "app_fixture.h"
#include "support/service_fixture.h"
#include "watchers/pace_clock.h"

namespace apptest {
namespace {

using testsupport::phone_row;

// Real time, with waits the test can end.
class EndingClock : public watchers::PaceClock {
public:
    watchers::PaceTime now() override { return watchers::PaceClockType::now(); }
    // Returns false only once end() has been called; a wake and a passed deadline both return
    // true. Without a deadline it blocks until wake() or end(). The unnamed bool is ignored.
    bool wait_until(std::optional<watchers::PaceTime> until, bool) override {
        std::unique_lock<std::mutex> guard(lock_);
        auto done = [this] { return woken_ || ended_; };
        if (until)
            changed_.wait_until(guard, *until, done);
        else
            changed_.wait(guard, done);
        // Each return uses up the wake. One that arrives before the wait begins is kept in the
        // flag and ends that wait at once, and several before a return count as one.
        woken_ = false;
        return !ended_;
    }
    void wake() override {
        std::lock_guard<std::mutex> guard(lock_);
        woken_ = true;
        changed_.notify_all();
    }
    // ended_ is never reset, so a wait begun after this call also returns false at once.
    void end() {
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool woken_ = false;
    bool ended_ = false;
};

class WaitingStatusTest : public WindowTest {
protected:
    // SetUp calls build() itself, after the token file, the adb recorder and deps_ are in place.
    WaitingStatusTest() { build_in_setup_ = false; }

    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_NE(service_.port(), 0);
        ASSERT_TRUE(QDir().mkpath(dir() + "/bin"));
        QFile tokens(dir() + "/bin/token.txt");
        ASSERT_TRUE(tokens.open(QIODevice::WriteOnly));
        // These two tokens must match the keys in answering(); the counts in the expected status
        // texts rest on them.
        tokens.write("tok-one-AAAA1111\r\ntok-two-BBBB2222\r\n");
        tokens.close();
        RecorderScript adb;
        adb.lists_connected = true;
        write_recorder(dir() + "/ADB", QStringLiteral("adb"), dir() + "/adb-record.txt", adb);
        deps_.service = service_.config();
        deps_.pace_clock = clock_;
        deps_.pace.first_retry = std::chrono::milliseconds(200);
        deps_.pace.longest_retry = std::chrono::seconds(1);
        build();
        window_->show();
    }
    void TearDown() override {
        // Comes first so that a thread blocked in wait_until can leave it before the base class
        // tears down.
        clock_->end();
        WindowTest::TearDown();
    }
    QString status() const {
        return window_->findChild<QStatusBar*>(QStringLiteral("statusbar"))->currentMessage();
    }

    static nlohmann::json answering() {
        return {{"tokens",
                 {{"tok-one-AAAA1111", {{"phones", {phone_row("127.0.0.1:1", "One")}}}},
                  {"tok-two-BBBB2222", {{"phones", {phone_row("127.0.0.1:2", "Two")}}}}}}};
    }
    static nlohmann::json dropping() {
        nlohmann::json script = answering();
        script["default_fault"] = "drop";
        // entry refers into script, so the fault is written into each token's own entry as well as
        // the default.
        for (auto& [token, entry] : script["tokens"].items()) entry["fault"] = "drop";
        return script;
    }

    std::shared_ptr<EndingClock> clock_ = std::make_shared<EndingClock>();
    // Starts out dropping, so no request can be answered before the test changes the script.
    testsupport::FakeService service_{dropping()};
};

TEST_F(WaitingStatusTest, WaitingTokensAreToldAndTheSummaryComesUpToDate) {
    window_->findChild<QPushButton*>(QStringLiteral("pushButton_35"))->click();
    // Both tokens fail, so the same 2 count as errors and as waiting.
    const QString waiting = QStringLiteral(
        "Đã tải 0 máy; 0 token không có máy; 2 token lỗi. Đang chờ dịch vụ: 2 token");
    ASSERT_TRUE(process_events_until([&] { return status() == waiting; }))
        << status().toStdString();

    service_.set_script(answering());
    // The comparison is exact, so the waiting part must also be gone from the text.
    const QString loaded = QStringLiteral("Đã tải 2 máy; 0 token không có máy; 0 token lỗi");
    ASSERT_TRUE(process_events_until([&] { return status() == loaded; }))
        << status().toStdString();
    // One phone from each of the two tokens gives 2 rows.
    EXPECT_EQ(window_->findChild<QTableWidget*>(QStringLiteral("tableWidget"))->rowCount(), 2);
}

}  // namespace
}  // namespace apptest
