/*
 * Keeps one window per token file: the first process holds the place, and a knock from a later
 * start becomes a raise of its window. The knock arrives on the place's own thread, so that side
 * reads just an atomic pointer and queues the widget work to the UI thread.
 */
#include "app/single_window.h"

#include <QMetaObject>
#include <QWidget>
#include <atomic>

#include "account/token_file.h"
#include "diag/diag.h"
#include "platform/single_instance.h"

namespace {

std::atomic<QWidget*> front_window{nullptr};
std::atomic<int> brought_to_front{0};

}  // namespace

bool claim_window_place(const std::string& program_dir) {
    // Held for the rest of the process: the place is given up as the process ends.
    static platform::SingleInstance place;
    const std::string token_file = account::token_file_path(program_dir);
    const auto claim =
        place.claim(platform::single_instance_name("morventa-window", token_file), [] {
            // On the place's own thread: handed to the UI thread.
            QWidget* window = front_window.load();
            if (window == nullptr) return;
            // The window is the context object, so Qt drops the queued call if the window is
            // destroyed before delivery.
            QMetaObject::invokeMethod(
                window,
                [window] {
                    bring_to_front(window);
                    brought_to_front.fetch_add(1);
                },
                Qt::QueuedConnection);
        });
    using Claim = platform::SingleInstance::Claim;
    // An unclear result counts as permission to start: a second window is preferred to none at
    // all.
    switch (claim) {
    case Claim::Held:
        return true;
    case Claim::Failed:
        diag::line("Could not tell whether MORVENTA already runs for " + token_file +
                   ": starting a window of its own");
        return true;
    case Claim::Knocked:
        diag::line("MORVENTA already runs for " + token_file + ": its window is brought to the front");
        return false;
    case Claim::Unanswered:
        diag::line("MORVENTA already runs for " + token_file + " but did not answer");
        return false;
    }
    return true;
}

void set_front_window(QWidget* window) { front_window.store(window); }

void bring_to_front(QWidget* window) {
    // Clearing one bit keeps the others: minimised plus maximised becomes maximised plus active.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

int times_brought_to_front() { return brought_to_front.load(); }
