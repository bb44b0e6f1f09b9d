// Program start: find the program directory, make the view and the session, build the window,
// run the event loop, end at once.
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QSaveFile>
#include <QString>
#include <QTimer>
#include <utility>

#include "app/main_window.h"
#include "app/packaged_font.h"
#include "app/single_window.h"
#include "app/text_fit.h"
#include "diag/diag.h"
#include "diag/log_place.h"
#include "platform/host.h"
#include "platform/memory.h"

int main(int argc, char* argv[]) {
    platform::attach_parent_console();
    platform::raise_open_file_limit();
    platform::limit_allocator_arenas();  // before any thread: see the function
    // A second start for the same token file brings the first one's window to the front and
    // ends here: no window, log, session, relay or request of its own.
    if (!claim_window_place(platform::executable_dir())) platform::exit_now(0);
    session::Dependencies deps = session::production_dependencies();
    // Every diagnostic line also goes to bin/MORVENTA.log beside the token file, or, where bin/
    // cannot hold it (a folder under Program Files, a read-only file), to the user's own folder.
    const diag::ProgramLog log = diag::open_program_log(deps.program_dir);
    // The display's scaling (125 %, 150 %, ...) scales the whole window, not only its fonts: the
    // sizes of the window, the buttons and the columns are device-independent pixels. Pass-through
    // keeps 1.25 and 1.5 as they are rather than rounding them to 1 or 2.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);
    // The Windows package's font, when it carries one (bin/fonts); elsewhere the system's.
    const QString fonts = packaged_fonts_folder(QString::fromStdString(platform::executable_dir()));
    const QString family = use_packaged_fonts(fonts);
    if (!family.isEmpty())
        diag::line("Font: " + family.toStdString() + " from " + fonts.toStdString());
    // None of them is ever destroyed: workers may use them until the process ends. The view
    // comes first, so that the session can tell it its events; its window is built once the
    // session is there.
    auto* window = new QMainWindow();
    auto* controller = new MainWindowController();
    auto* session = new session::Session(std::move(deps), controller->session_events());
    controller->set_session(session);
    controller->build_window(window);
    if (log.moved()) controller->show_moved_log(log.opened);
    set_front_window(window);
    // Tests: MORVENTA_START_MINIMIZED shows the window minimised, as a shortcut set to "Run:
    // Minimized" does, so that a later start can be seen to bring it back.
    if (qEnvironmentVariableIsSet("MORVENTA_START_MINIMIZED")) window->showMinimized();
    else window->show();
    // Tests: MORVENTA_LAYOUT_REPORT names a file that holds, rewritten twice a second, how each
    // text of the window fits its widget (text_fit.h), for a check under the system's own fonts
    // and display scaling.
    const QString report_file = qEnvironmentVariable("MORVENTA_LAYOUT_REPORT");
    if (!report_file.isEmpty()) {
        auto* timer = new QTimer(controller);
        QObject::connect(timer, &QTimer::timeout, controller, [controller, report_file] {
            QSaveFile file(report_file);
            if (!file.open(QIODevice::WriteOnly)) return;
            file.write(text_fit_report(*controller).toUtf8());
            file.commit();
        });
        timer->start(500);
    }
    const int rc = app.exec();
    platform::exit_now(rc);
}
