// Program start: find the program directory, make the view and the session, build the window,
// run the event loop, end at once.
#include <QApplication>
#include <QMainWindow>
#include <utility>

#include "app/main_window.h"
#include "diag/diag.h"
#include "platform/host.h"
#include "platform/memory.h"

int main(int argc, char* argv[]) {
    platform::attach_parent_console();
    platform::raise_open_file_limit();
    platform::limit_allocator_arenas();  // before any thread: see the function
    session::Dependencies deps = session::production_dependencies();
    // Every diagnostic line also goes to bin/MORVENTA.log beside the token file.
    diag::open_log(log_file_path(deps.program_dir));
    QApplication app(argc, argv);
    // None of them is ever destroyed: workers may use them until the process ends. The view
    // comes first, so that the session can tell it its events; its window is built once the
    // session is there.
    auto* window = new QMainWindow();
    auto* controller = new MainWindowController();
    auto* session = new session::Session(std::move(deps), controller->session_events());
    controller->set_session(session);
    controller->build_window(window);
    window->show();
    const int rc = app.exec();
    platform::exit_now(rc);
}
