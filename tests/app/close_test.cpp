// The close command "ĐÓNG TOOL": detach every device, stop adb, end every instance, and end this
// one itself when the kill tool did not. It ends the process, so each case clicks the button
// inside a death test and the parent reads what the stand-ins recorded.
//
// The real kill tool must never run here (it kills by name), and no PATH can keep it away: on
// Windows CreateProcess looks in the system folder before PATH. So the kill steps go through a
// runner that runs the kill tool only as the stand-in of that name in the test's own folder, by
// its full path, and takes it as missing when there is none; adb is the stand-in's full path or
// a file that does not exist, and its runner refuses, ending the child with code 3, anything that
// is not under the test's folder.
#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QStatusBar>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "adb/adb_tool.h"
#include "app_fixture.h"
#include "platform/host.h"
#include "platform/process.h"
#include "session/kill_command.h"
#include "support/service_fixture.h"
#include "support/stand_in.h"

namespace apptest {
namespace {

constexpr char kSharedDirVariable[] = "MORVENTA_APP_TEST_CLOSE_DIR";

struct CloseCase {
    const char* name;
    bool adb;        // a stand-in adb (else the adb tool is missing)
    bool kill_tool;  // a stand-in kill tool (else it is missing)
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

// A program's file name as the stand-ins are installed: "<name>.exe" on Windows.
std::string stand_in_file(const std::string& name) {
    return name + std::filesystem::path(testsupport::stand_in_program()).extension().string();
}

// The kill tool's command line for an image name, and a command line as the stand-ins record it.
std::vector<std::string> kill_command(const std::string& image_name) {
    return session::kill_by_name_command(image_name);
}
QString command_line(const std::vector<std::string>& command) {
    QStringList words;
    for (const auto& word : command) words << QString::fromStdString(word);
    return words.join(QLatin1Char(' '));
}

// Runs `program` only when it is a file under `root`; anything else ends the child with code 3.
platform::ProcessRunner guarded_runner(const QString& root) {
    return [root](const std::string& program, const std::vector<std::string>& args,
                  platform::Output output) {
        const QFileInfo file(QString::fromStdString(program));
        if (!file.isAbsolute() ||
            !QDir::cleanPath(file.absoluteFilePath()).startsWith(root + "/")) {
            std::fprintf(stderr, "refusing to run %s: not a stand-in\n", program.c_str());
            platform::exit_now(3);
        }
        return platform::run_process(program, args, output);
    };
}

// Runs the kill tool's command line with the stand-in of that name in `stand_ins`; none there:
// the tool is missing (not started).
platform::ProcessRunner kill_runner(const QString& stand_ins) {
    return [stand_ins](const std::string& program, const std::vector<std::string>& args,
                       platform::Output output) {
        const QString path = stand_ins + "/" + QString::fromStdString(stand_in_file(program));
        if (!QFileInfo::exists(path)) return platform::ProcessResult();
        return platform::run_process(path.toStdString(), args, output);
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
    const std::vector<std::string> kill_adb = session::kill_by_name_command(adb::image_name());
    const std::vector<std::string> kill_self =
        session::kill_by_name_command(platform::executable_file_name());
    QString adb_tool = root_ + "/ADB/" + QString::fromStdString(adb::image_name());
    if (c.adb) {
        RecorderScript script;
        script.replies["devices"] =
            "List of devices attached\n127.0.0.1:40001\tdevice\nemulator-5554\tdevice\n\n";
        adb_tool = write_recorder(stand_ins_, QStringLiteral("adb"), record_, script);
    }
    if (c.kill_tool)  // kills nothing
        write_recorder(stand_ins_, QString::fromStdString(kill_adb.front()), record_);

    session::Dependencies deps;
    deps.program_dir = root_.toStdString();
    deps.service.base_url = closed_service_url();
    deps.adb_tool = adb_tool.toStdString();
    deps.run_adb = guarded_runner(root_);
    deps.run_kill_tool = kill_runner(stand_ins_);
    deps.port_memory_path = (root_ + "/state/ports.json").toStdString();
    // The listing's disconnects run in order, before the kills.
    deps.start_worker = testsupport::inline_workers();
    deps.pause = one_pass();
    QMainWindow window;
    // Never destroyed in the child, like the program's.
    auto* controller = new MainWindowController();
    auto* session = new session::Session(deps, controller->session_events());
    controller->set_session(session);
    controller->build_window(&window);
    window.show();

    EXPECT_EXIT(
        {
            controller->close_button->click();
            std::fprintf(stderr, "the close command returned\n");
            platform::exit_now(4);
        },
        ::testing::ExitedWithCode(0), "");

    QStringList expected;
    if (c.adb)
        expected << "adb start-server"
                 << "adb devices"
                 << "adb disconnect 127.0.0.1:40001"
                 << "adb disconnect";
    if (c.kill_tool) expected << command_line(kill_adb) << command_line(kill_self);
    EXPECT_EQ(read_lines(record_), expected);
    delete session;
    delete controller;
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseCommandTest,
                         ::testing::Values(CloseCase{"adb_and_kill_tool", true, true},
                                           CloseCase{"no_adb", false, true},
                                           CloseCase{"no_adb_no_kill_tool", false, false}),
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
        write_recorder(root + "/stand-ins", QString::fromStdString(kill_command("adb").front()),
                       root + "/record.txt");
        shared = QStringList({root, QString::fromStdString(service->url()),
                              QString::fromStdString(service->ca_file()),
                              QString::fromStdString(service->log_path())});
        qputenv(kShared, shared.join(QLatin1Char('\n')).toUtf8());
    }
    const QString root = shared[0];

    EXPECT_EXIT(
        {
            session::Dependencies deps;
            deps.program_dir = root.toStdString();
            deps.service.base_url = shared[1].toStdString();
            deps.service.ca_file = shared[2].toStdString();
            deps.adb_tool = (root + "/stand-ins/").toStdString() + stand_in_file("adb");
            deps.run_adb = guarded_runner(root);
            deps.run_kill_tool = kill_runner(root + "/stand-ins");
            deps.port_memory_path = (root + "/state/ports.json").toStdString();
            deps.start_worker = session::detached_threads();  // as the program's: never waited for
            deps.pause = one_pass();
            QMainWindow window;
            // Never destroyed, as the program's.
            auto* controller = new MainWindowController();
            auto* session = new session::Session(deps, controller->session_events());
            controller->set_session(session);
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

    EXPECT_EQ(read_lines(root + "/record.txt"),
              QStringList({"adb start-server", "adb devices", "adb disconnect",
                           command_line(kill_command(adb::image_name())),
                           command_line(kill_command(platform::executable_file_name()))}));
    qunsetenv(kShared);
}

}  // namespace
}  // namespace apptest
