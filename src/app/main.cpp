// Program start: find the program directory, build the window, run the event loop, end at once.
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
    AppDependencies deps = production_dependencies();
    // Every diagnostic line also goes to bin/MORVENTA.log beside the token file.
    diag::open_log(log_file_path(deps.program_dir));
    QApplication app(argc, argv);
    // Neither is ever destroyed: workers may use the controller until the process ends.
    auto* window = new QMainWindow();
    auto* controller = new MainWindowController(std::move(deps));
    controller->build_window(window);
    window->show();
    const int rc = app.exec();
    platform::exit_now(rc);
}
