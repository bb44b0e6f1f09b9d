// "LOAD TOKEN" beside a window that keeps working: the emulated service holds one token's
// answer while the test clicks around, watches the status bar, queues loads and closes the
// window. The relays are real (127.0.0.1), adb is a stand-in that records its commands.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <map>

#include "account/shown_token.h"
#include "adb/adb_tool.h"
#include "app_fixture.h"
#include "diag/diag.h"
#include "diag/log_place.h"
#include "support/diag_capture.h"
#include "support/service_fixture.h"

namespace apptest {
namespace {

using testsupport::phone_row;

// The token file, in file order: two phones; one phone (its answer held); refused; no phones.
const std::string kOne = "tok-one-AAAA1111", kTwo = "tok-two-BBBB2222",
                  kThree = "tok-three-CCCC3333", kFour = "tok-four-DDDD4444";

QString masked(const std::string& token) {
    return QString::fromStdString(account::shown_token(token));
}

QString asking(int index, const std::string& token) {
    return QStringLiteral("Đang tải token %1/4: ").arg(index) + masked(token);
}

const QString kReading = QStringLiteral("Đang đọc file token…");
const QString kQueued = QStringLiteral(" (chờ tải lại)");
const QString kSummary = QStringLiteral("Đã tải 3 máy; 1 token không có máy; 1 token lỗi");

// The script of the emulated service; `hold` holds kTwo's answers until that file exists.
nlohmann::json script(const QString& hold = QString()) {
    nlohmann::json two = {{"phones", {phone_row("127.0.0.1:3", "Two", "A", "1")}}, {"days", 9}};
    if (!hold.isEmpty()) two["fault"] = "hold:" + hold.toStdString();
    return {{"tokens",
             {{kOne,
               {{"phones",
                 {phone_row("127.0.0.1:1", "One", "A", "1"),
                  phone_row("127.0.0.1:2", "One", "A", "2")}},
                {"days", 9}}},
              {kTwo, two},
              {kFour, {{"phones", nlohmann::json::array()}, {"days", 9}}}}}};
}

class HeldLoadTest : public WindowTest {
protected:
    HeldLoadTest() { build_in_setup_ = false; }

    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_NE(service_.port(), 0);
        ASSERT_TRUE(QDir().mkpath(dir() + "/bin"));
        QFile tokens(dir() + "/bin/token.txt");
        ASSERT_TRUE(tokens.open(QIODevice::WriteOnly));
        tokens.write(QByteArray::fromStdString(kOne + "\r\n" + kTwo + "\r\n" + kThree + "\r\n" +
                                               kFour + "\r\n"));
        tokens.close();
        adb_record_ = dir() + "/adb-record.txt";
        RecorderScript adb;
        adb.lists_connected = true;  // the summary counts what adb lists as attached
        write_recorder(dir() + "/ADB", QStringLiteral("adb"), adb_record_, adb);
        release_ = dir() + "/release";
        deps_.service = service_.config();
        deps_.queries_at_once = 1;  // one token after another: the status bar's steps in order
        build();
        // Held from now on: the watchers have made their pass.
        service_.set_script(script(release_));
        service_.clear_requests();
        window_->show();
        QObject::connect(statusbar(), &QStatusBar::messageChanged,
                         [this](const QString& text) { messages_ << text; });
        table()->setSortingEnabled(false);  // rows in the order they arrive
    }

    void TearDown() override {
        release();
        WindowTest::TearDown();
    }

    template <typename W>
    W* child(const char* name) const {
        W* found = window_->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QPushButton* load_button() const { return child<QPushButton>("pushButton_35"); }
    QStatusBar* statusbar() const { return child<QStatusBar>("statusbar"); }
    QTableWidget* table() const { return child<QTableWidget>("tableWidget"); }
    QString status() const { return statusbar()->currentMessage(); }

    void release() {
        QFile file(release_);
        if (!file.exists()) {
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }

    // The tokens of the phone-list queries the service has received, oldest first.
    std::vector<std::string> phone_queries() const {
        std::vector<std::string> tokens;
        for (const testsupport::RecordedRequest& request : service_.requests())
            if (request.form.value("t", "") == "api-get-maythue")
                tokens.push_back(request.form.value("tokensite", ""));
        return tokens;
    }
    int queries_for(const std::string& token) const {
        const auto all = phone_queries();
        return int(std::count(all.begin(), all.end(), token));
    }

    // Clicks "LOAD TOKEN" and waits until the load is held at kTwo, with its progress shown.
    void load_until_held() {
        load_button()->click();
        ASSERT_TRUE(process_events_until([&] { return queries_for(kTwo) == 1; }));
        ASSERT_TRUE(process_events_until([&] { return status() == asking(2, kTwo); }))
            << status().toStdString();
    }

    QStringList names_in_table() const {
        QStringList names;
        for (int r = 0; r < table()->rowCount(); ++r)
            names << (table()->item(r, 0) ? table()->item(r, 0)->text() : QString());
        return names;
    }
    // The adb connects recorded so far, sorted: each runs in a worker of its own.
    QStringList connects() const {
        QStringList lines = read_lines(adb_record_).filter(QRegularExpression("^adb connect "));
        lines.sort();
        return lines;
    }

    QStringList addresses_in_table() const {
        QStringList addresses;
        for (int r = 0; r < table()->rowCount(); ++r)
            addresses << "adb connect " + table()->item(r, 1)->text();
        addresses.sort();
        return addresses;
    }

    testsupport::FakeService service_{script()};
    QString adb_record_, release_;
    QStringList messages_;
};

// While the service holds the second token's answer: the first token's phones are already
// listed and attached, the window repaints and its other buttons work, the status bar tells
// where the load stands, and two more clicks queue exactly one more load. Once the answer comes,
// the rest of the load runs in file order, and then the queued load, whole: a refresh that keeps
// every row and attaches nothing twice.
TEST_F(HeldLoadTest, WindowWorksWhileAnAnswerIsHeldAndClicksQueueOneMoreLoad) {
    load_until_held();

    // The first token's relays started after its own answer, before the second one came.
    ASSERT_TRUE(process_events_until([&] { return table()->rowCount() == 2; }));
    EXPECT_EQ(names_in_table(), QStringList({"One-A-1", "One-A-2"}));
    ASSERT_TRUE(process_events_until([&] { return connects().size() == 2; }));
    EXPECT_EQ(connects(), addresses_in_table());
    // adb's server was made sure of before the first connect.
    EXPECT_EQ(read_lines(adb_record_).front(), "adb start-server");
    EXPECT_EQ(queries_for(kThree), 0);  // still held at the second token

    // The event loop runs: a timer fires, the window repaints, the panel toggle works.
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    EXPECT_TRUE(process_events_until([&] { return fired; }));
    window_->repaint();
    QWidget* panel = child<QWidget>("widget");
    QPushButton* toggle = child<QPushButton>("pushButton_41");
    toggle->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(panel->isVisible());
    toggle->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(panel->isVisible());

    // A second click queues one more load; a third adds nothing.
    load_button()->click();
    ASSERT_TRUE(process_events_until([&] { return status() == asking(2, kTwo) + kQueued; }));
    load_button()->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(status(), asking(2, kTwo) + kQueued);

    release();
    ASSERT_TRUE(process_events_until([&] { return messages_.count(kSummary) == 2; }))
        << messages_.join(QStringLiteral(" | ")).toStdString();
    spawner_.join_all();
    QCoreApplication::processEvents();

    EXPECT_EQ(messages_,
              QStringList({kReading, asking(1, kOne), asking(2, kTwo), asking(2, kTwo) + kQueued,
                           asking(3, kThree) + kQueued, asking(4, kFour) + kQueued, kSummary,
                           kReading, asking(1, kOne), asking(2, kTwo), asking(3, kThree),
                           asking(4, kFour), kSummary}))
        << messages_.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(status(), kSummary);

    // Two loads, and no query of the monitor's beside them (a load's answer is the token's
    // query): every token asked once per load, the later ones in file order.
    std::vector<std::string> later;
    for (const std::string& token : phone_queries())
        if (token != kOne) later.push_back(token);
    EXPECT_EQ(later, (std::vector<std::string>{kTwo, kThree, kFour, kTwo, kThree, kFour}));
    EXPECT_EQ(queries_for(kOne), 2);
    // The second load kept every phone: the same rows, each attached once, nothing detached.
    EXPECT_EQ(names_in_table(), QStringList({"One-A-1", "One-A-2", "Two-A-1"}));
    EXPECT_EQ(connects(), addresses_in_table());
    EXPECT_TRUE(read_lines(adb_record_).filter(QRegularExpression("^adb disconnect")).isEmpty());
    std::map<std::string, int> per_token;
    for (const session::PhoneView& phone : session_->phones()) ++per_token[phone.token];
    EXPECT_EQ(per_token, (std::map<std::string, int>{{kOne, 2}, {kTwo, 1}}));
}

// The window's close box ends the event loop at once, with the load still held (the program
// then ends its process with the loop's return value).
TEST_F(HeldLoadTest, CloseBoxEndsTheEventLoopInTheMiddleOfALoad) {
    load_until_held();
    bool closed_by_window = false;
    QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [&] { closed_by_window = true; });
    QTimer::singleShot(0, window_.get(), &QWidget::close);
    QTimer bound;  // the test's own bound, should closing not end the loop
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, qApp, &QCoreApplication::quit);
    bound.start(10000);
    const int rc = QApplication::exec();
    EXPECT_TRUE(closed_by_window);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(queries_for(kThree), 0);  // the load was still waiting
}

// Without a token file the load says so; the next load replaces that.
TEST_F(HeldLoadTest, UnreadableTokenFileIsShownAndReplacedByTheNextLoad) {
    ASSERT_TRUE(QFile::remove(dir() + "/bin/token.txt"));
    load_button()->click();
    const QString unreadable = QStringLiteral("Không đọc được file token (bin/token.txt)");
    ASSERT_TRUE(process_events_until([&] { return status() == unreadable; }));

    QFile tokens(dir() + "/bin/token.txt");
    ASSERT_TRUE(tokens.open(QIODevice::WriteOnly));
    tokens.close();
    load_button()->click();
    ASSERT_TRUE(process_events_until(
        [&] { return status() == QStringLiteral("File token không có token nào"); }));
    EXPECT_EQ(messages_, QStringList({kReading, unreadable, kReading,
                                      QStringLiteral("File token không có token nào")}));
}

// ADB\ as unpacked, without the tool: the status bar says what is missing and what to put
// there, and so does the log, once; every row is marked; nothing counts as loaded.
TEST_F(HeldLoadTest, MissingAdbIsToldPlainlyAndMarksTheRows) {
    ASSERT_TRUE(QFile::remove(QString::fromStdString(deps_.adb_tool)));
    testsupport::DiagCapture diag;
    release();
    load_button()->click();
    const QString tool = QDir::toNativeSeparators(QString::fromStdString(deps_.adb_tool));
#ifdef _WIN32
    const QString files = QStringLiteral("adb.exe, AdbWinApi.dll và AdbWinUsbApi.dll");
#else
    const QString files = QStringLiteral("adb");
#endif
    const QString told = QStringLiteral("Thiếu %1: chép %2 vào thư mục ADB").arg(tool, files);
    ASSERT_TRUE(process_events_until([&] { return status() == told; })) << status().toStdString();
    ASSERT_TRUE(process_events_until([&] {
        return table()->rowCount() == 3 &&
               table()->item(2, 3)->text() == QString::fromUtf8("LỖI ADB");
    }));
    for (int r = 0; r < table()->rowCount(); ++r) {
        EXPECT_EQ(table()->item(r, 3)->text(), QString::fromUtf8("LỖI ADB")) << r;
        EXPECT_EQ(table()->item(r, 3)->toolTip(),
                  QString::fromStdString(deps_.adb_tool + " could not be run"));
    }
    EXPECT_EQ(diag.count_prefix(adb::missing_tool_line(deps_.adb_tool, dir().toStdString())), 1);
}

// The log beside the token file gets every diagnostic line of a load, the service's reply
// included, and no token in the clear even where the reply echoes one.
TEST_F(HeldLoadTest, LoadIsLoggedWithTokensMasked) {
    nlohmann::json echoing = script();
    echoing["tokens"][kOne]["phones"] = {phone_row("127.0.0.1:1", "for " + kOne, "A", "1")};
    service_.set_script(echoing);
    const std::string log = diag::log_file_path(dir().toStdString());
    ASSERT_TRUE(diag::open_log(log));
    load_button()->click();
    const QString summary = QStringLiteral("Đã tải 2 máy; 1 token không có máy; 1 token lỗi");
    const bool ended = process_events_until([&] { return status() == summary; });
    ASSERT_TRUE(process_events_until([&] { return connects().size() == 2; }));
    diag::close_log();
    ASSERT_TRUE(ended) << status().toStdString();

    const QStringList lines = read_lines(QString::fromStdString(log));
    const QString text = lines.join(QLatin1Char('\n'));
    for (const std::string& token : {kOne, kTwo, kThree, kFour})
        EXPECT_FALSE(text.contains(QString::fromStdString(token))) << token;
    EXPECT_TRUE(text.contains("for " + masked(kOne))) << text.toStdString();
    int relays = 0;
    for (const QString& line : lines) relays += line.contains(QStringLiteral("  -  127.0.0.1:"));
    EXPECT_EQ(relays, 2);
}

}  // namespace
}  // namespace apptest
