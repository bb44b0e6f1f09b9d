// Where the log goes: beside the token file whenever bin/ can hold it; else in the user's own
// folder, whose first line, and the status bar, say where it is and why.
#include <QDir>
#include <QFile>
#include <QStatusBar>
#include <QTemporaryDir>

#include "app_fixture.h"
#include "diag/diag.h"
#include "support/system.h"

namespace apptest {
namespace {

// Sets an environment variable for the test's length, then puts back what was there.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), saved_(testsupport::environment_variable(name_)) {
        set(value);
    }
    // Runs on an early return from a failed ASSERT too; a variable that was unset before is unset
    // again, not left empty.
    ~ScopedVariable() { set(saved_); }

private:
    void set(const std::optional<std::string>& value) {
        // Unset and empty stay distinct: nullopt removes the variable, while "" is set as an empty
        // value.
        if (value)
            testsupport::set_environment_variable(name_, *value);
        else
            testsupport::unset_environment_variable(name_);
    }
    // Must stay declared before saved_: members are initialised in this order, and saved_ looks
    // the variable up through name_, the parameter having been moved from by then.
    std::string name_;
    std::optional<std::string> saved_;
};

TEST(UserLogFile, IsInTheSystemsFolderForStateFiles) {
#ifdef _WIN32
    const std::optional<std::string> local = testsupport::environment_variable("LOCALAPPDATA");
    ASSERT_TRUE(local) << "LOCALAPPDATA is not set";
    EXPECT_EQ(user_log_file_path(), *local + "\\MORVENTA\\MORVENTA.log");
#else
    // An absolute state folder wins over home. Unset, empty and relative values all fall back to
    // .local/state under home, so "relative/state" with /home/an gives the same path as no value.
    // With neither variable the result is an empty path.
    const struct {
        std::optional<std::string> state, home;
        std::string log;
    } cases[] = {
        {"/srv/state", "/home/an", "/srv/state/morventa/MORVENTA.log"},
        {std::nullopt, "/home/an", "/home/an/.local/state/morventa/MORVENTA.log"},
        {"", "/home/an", "/home/an/.local/state/morventa/MORVENTA.log"},
        {"relative/state", "/home/an", "/home/an/.local/state/morventa/MORVENTA.log"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        // Both are restored at the end of each pass, so no case sees the values of the one before.
        ScopedVariable state("XDG_STATE_HOME", c.state), home("HOME", c.home);
        EXPECT_EQ(user_log_file_path(), c.log);
    }
#endif
}

class ProgramLogTest : public testing::Test {
protected:
    // Runs before dir_ is destroyed, so the log is closed by the time its folder is removed, even
    // when a failed assertion skipped the test's own close.
    void TearDown() override { diag::close_log(); }
    std::string path(const QString& relative) const {
        return QDir::toNativeSeparators(dir_.filePath(relative)).toStdString();
    }
    // A file where bin/ should be: no log can be made under it, whoever runs the test.
    std::string blocked_log() const {
        QFile file(dir_.filePath(QStringLiteral("blocked")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        return path(QStringLiteral("blocked/bin/MORVENTA.log"));
    }
    QTemporaryDir dir_;
};

TEST_F(ProgramLogTest, StaysBesideTheTokenFileWhenItCanBeWritten) {
    const std::string beside = path(QStringLiteral("bin/MORVENTA.log"));
    const std::string own = path(QStringLiteral("own/MORVENTA.log"));
    // The result is the path actually opened, which tells the caller whether the log moved.
    EXPECT_EQ(open_program_log(beside, own), beside);
    diag::line("first line");
    diag::close_log();
    // One line only: a log in its first place gets no line about its location.
    EXPECT_EQ(read_lines(QString::fromStdString(beside)).size(), 1);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(own)));
}

TEST_F(ProgramLogTest, GoesToTheUsersFolderWhenBinCannotHoldIt) {
    const std::string beside = blocked_log();
    // Neither state nor state/MORVENTA exists yet, so opening the log has to create both.
    const std::string own = path(QStringLiteral("state/MORVENTA/MORVENTA.log"));
    EXPECT_EQ(open_program_log(beside, own), own);
    diag::line("next line");
    diag::close_log();
    // Lines end as the system's text files do (CRLF on Windows).
    const QStringList lines = read_lines(QString::fromStdString(own));
    // Stops here on a wrong count, since the checks below index both lines.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].trimmed().endsWith(
        QString::fromStdString(" Log file: " + own + " (" + beside + " cannot be written)")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].trimmed().endsWith(QStringLiteral(" next line")));
}

TEST_F(ProgramLogTest, NoneWhenNeitherFolderCanHoldIt) {
    const std::string beside = blocked_log();
    // The second path also runs through the plain file "blocked", so both attempts fail.
    EXPECT_EQ(open_program_log(beside, path(QStringLiteral("blocked/MORVENTA/MORVENTA.log"))), "");
    // An empty second path is what user_log_file_path gives when it finds no folder.
    EXPECT_EQ(open_program_log(beside, ""), "");
}

TEST_F(WindowTest, StatusBarSaysWhereTheLogWentAndWhy) {
    controller_->show_moved_log("C:/Users/An/AppData/Local/MORVENTA/MORVENTA.log");
    EXPECT_EQ(controller_->status_bar->currentMessage(),
              QStringLiteral("Nhật ký ở %1 (không ghi được vào %2)")
                  .arg(QDir::toNativeSeparators(
                           QStringLiteral("C:/Users/An/AppData/Local/MORVENTA/MORVENTA.log")),
                       QDir::toNativeSeparators(QStringLiteral("bin/MORVENTA.log"))));
}

}  // namespace
}  // namespace apptest
