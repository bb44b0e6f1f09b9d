// The close command "ĐÓNG TOOL": detach every device, stop adb, end every instance, and end this
// one itself when the kill tool did not. It ends the process, so each case clicks the button
// inside a death test and the parent reads what the stand-ins recorded.
//
// The real kill tool must never run here (it kills by name). Every program the command starts
// goes through a runner that resolves it first and refuses, ending the child with code 3, when it
// is not one of the test's own stand-ins.
#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QStandardPaths>
#include <QStatusBar>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "app_fixture.h"
#include "platform/process.h"
#include "support/service_fixture.h"

namespace apptest {
namespace {

constexpr char kSharedDirVariable[] = "MORVENTA_APP_TEST_CLOSE_DIR";

struct CloseCase {
    const char* name;
    bool adb;             // a stand-in adb on PATH (else no adb anywhere)
    bool kill_tool;       // a stand-in pkill on PATH (else none)
    bool only_stand_ins;  // PATH holds nothing but the stand-ins' folder
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

// Runs `program` only when it resolves to a file under `root`, or to nothing at all.
adb::Runner guarded_runner(const QString& root) {
    return [root](const std::string& program, const std::vector<std::string>& args,
                  platform::Output output) {
        const QString found = QStandardPaths::findExecutable(QString::fromStdString(program));
        if (!found.isEmpty() && !QFileInfo(found).canonicalFilePath().startsWith(root + "/")) {
            std::fprintf(stderr, "refusing to run %s (%s): not a stand-in\n", program.c_str(),
                         qPrintable(found));
            platform::exit_now(3);
        }
        return platform::run_process(program, args, output);
    };
}

class CloseCommandTest : public ::testing::TestWithParam<CloseCase> {
protected:
    void SetUp() override {
        // A death test's child runs this test again from the start; it must find the parent's
        // folder, not make one of its own.
        const QByteArray shared = qgetenv(kSharedDirVariable);
        if (shared.isEmpty()) {
            tmp_.emplace();
            ASSERT_TRUE(tmp_->isValid());
            root_ = QFileInfo(tmp_->path()).canonicalFilePath();
            qputenv(kSharedDirVariable, root_.toUtf8());
        } else {
            root_ = QString::fromUtf8(shared);
        }
        root_ += QStringLiteral("/") + QString::fromLatin1(GetParam().name);
        stand_ins_ = root_ + "/stand-ins";
        record_ = root_ + "/record.txt";
        QDir().mkpath(stand_ins_);
        QFile::remove(record_);
    }
    void TearDown() override {
        if (tmp_) qunsetenv(kSharedDirVariable);
    }

    std::optional<QTemporaryDir> tmp_;
    QString root_, stand_ins_, record_;
};

TEST_P(CloseCommandTest, RunsItsStepsInOrderAndEnds) {
    const CloseCase& c = GetParam();
    if (c.adb)
        write_recorder(
            stand_ins_, QStringLiteral("adb"), record_,
            QStringLiteral("[ \"$1\" = devices ] && printf 'List of devices attached\\n"
                           "127.0.0.1:40001\\tdevice\\nemulator-5554\\tdevice\\n\\n'\nexit 0"));
    if (c.kill_tool) write_recorder(stand_ins_, QStringLiteral("pkill"), record_);  // kills nothing

    const QByteArray path =
        c.only_stand_ins ? stand_ins_.toUtf8()
                         : stand_ins_.toUtf8() + QDir::listSeparator().toLatin1() + qgetenv("PATH");
    // What the child will find under that PATH: the stand-ins, or nothing at all.
    const QStringList dirs = QString::fromUtf8(path).split(QDir::listSeparator());
    const QString kill_tool = QStandardPaths::findExecutable(QStringLiteral("pkill"), dirs);
    if (c.kill_tool) {
        ASSERT_EQ(kill_tool, stand_ins_ + "/pkill") << "the stand-in pkill is not first on PATH";
    } else {
        ASSERT_TRUE(kill_tool.isEmpty())
            << "the system's kill tool would run: " << kill_tool.toStdString();
    }
    if (c.adb) {
        ASSERT_EQ(QStandardPaths::findExecutable(QStringLiteral("adb"), dirs), stand_ins_ + "/adb")
            << "the stand-in adb is not first on PATH";
    }

    AppDependencies deps;
    deps.program_dir = root_.toStdString();
    deps.service.base_url = closed_service_url();
    deps.adb_tool = c.adb ? "adb" : (root_ + "/ADB/adb").toStdString();  // on PATH, or missing
    deps.adb_run = guarded_runner(root_);
    deps.kill_run = guarded_runner(root_);
    deps.spawn = inline_spawner();  // the listing's disconnects run in order, before the kills
    deps.pause = one_pass();
    QMainWindow window;
    auto* controller =
        new MainWindowController(deps);  // never destroyed in the child, like the program's
    controller->build_window(&window);
    window.show();

    EXPECT_EXIT(
        {
            qputenv("PATH", path);
            controller->close_button->click();
            std::fprintf(stderr, "the close command returned\n");
            platform::exit_now(4);
        },
        ::testing::ExitedWithCode(0), "");

    const QString self = QString::fromStdString(platform::executable_file_name());
    QStringList expected;
    if (c.adb)
        expected << "adb start-server"
                 << "adb devices"
                 << "adb disconnect 127.0.0.1:40001"
                 << "adb disconnect";
    if (c.kill_tool)
        expected << "pkill -KILL -x adb"
                 << "pkill -KILL -x " + self;
    EXPECT_EQ(read_lines(record_), expected);
    delete controller;
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseCommandTest,
                         ::testing::Values(CloseCase{"adb_and_kill_tool", true, true, false},
                                           CloseCase{"no_adb", false, true, false},
                                           CloseCase{"no_adb_no_kill_tool", false, false, true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                             return info.param.name;
                         });

// In the middle of a load, with the service holding its answer, "ĐÓNG TOOL" still runs its steps
// and ends the program at once. The parent starts the service and the stand-ins; the death
// test's child (a fresh run of this test) finds them through the environment.
TEST(CloseDuringLoadTest, CloseCommandEndsTheProgramWhileTheLoadWaits) {
    constexpr char kShared[] = "MORVENTA_APP_TEST_HELD_LOAD";
    const std::string token = "held-token-123456";
    std::optional<QTemporaryDir> tmp;
    std::optional<testsupport::FakeService> service;
    QStringList shared = QString::fromUtf8(qgetenv(kShared)).split(QLatin1Char('\n'));
    if (shared.size() != 4) {  // the parent
        tmp.emplace();
        ASSERT_TRUE(tmp->isValid());
        const QString root = QFileInfo(tmp->path()).canonicalFilePath();
        service.emplace(nlohmann::json{
            {"tokens", {{token, {{"fault", "hold:" + root.toStdString() + "/release"}}}}}});
        ASSERT_NE(service->port(), 0);
        ASSERT_TRUE(QDir().mkpath(root + "/bin"));
        QFile tokens(root + "/bin/token.txt");
        ASSERT_TRUE(tokens.open(QIODevice::WriteOnly));
        tokens.write(QByteArray::fromStdString(token + "\r\n"));
        tokens.close();
        write_recorder(root + "/stand-ins", QStringLiteral("adb"), root + "/record.txt");
        write_recorder(root + "/stand-ins", QStringLiteral("pkill"), root + "/record.txt");
        shared = QStringList({root, QString::fromStdString(service->url()),
                              QString::fromStdString(service->ca_file()),
                              QString::fromStdString(service->log_path())});
        qputenv(kShared, shared.join(QLatin1Char('\n')).toUtf8());
    }
    const QString root = shared[0];

    EXPECT_EXIT(
        {
            qputenv("PATH", (root + "/stand-ins").toUtf8());
            AppDependencies deps;
            deps.program_dir = root.toStdString();
            deps.service.base_url = shared[1].toStdString();
            deps.service.ca_file = shared[2].toStdString();
            deps.adb_tool = "adb";
            deps.adb_run = guarded_runner(root);
            deps.kill_run = guarded_runner(root);
            deps.spawn = adb::thread_spawner();  // as the program's: never waited for
            deps.pause = one_pass();
            QMainWindow window;
            auto* controller = new MainWindowController(deps);  // never destroyed, as the program's
            controller->build_window(&window);
            window.show();
            controller->load_button->click();
            // The load's query is held once the service has logged it and the status bar says so.
            const std::string log = shared[3].toStdString();
            const bool held = process_events_until([&] {
                std::ifstream in(log);
                const std::string text((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
                return text.find("api-get-maythue") != std::string::npos &&
                       controller->status_bar->currentMessage().startsWith(
                           QStringLiteral("Đang tải token 1/1: "));
            });
            if (!held) {
                std::fprintf(stderr, "the load was never held\n");
                platform::exit_now(5);
            }
            controller->close_button->click();
            std::fprintf(stderr, "the close command returned\n");
            platform::exit_now(4);
        },
        ::testing::ExitedWithCode(0), "");

    const QString self = QString::fromStdString(platform::executable_file_name());
    EXPECT_EQ(read_lines(root + "/record.txt"),
              QStringList({"adb start-server", "adb devices", "adb disconnect",
                           "pkill -KILL -x adb", "pkill -KILL -x " + self}));
    qunsetenv(kShared);
}

}  // namespace
}  // namespace apptest
