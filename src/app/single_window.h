// One window per token file: a second start of the program for the same token file (a double
// click too many, a shortcut beside the exe) brings the running window to the front and ends,
// before it has made a window, a session, a relay or a request of its own. Started from another
// folder (another token file) the program runs beside it. Built on platform/single_instance.h.
#pragma once

#include <string>

class QWidget;

// Claims the place of the window for the token file of `program_dir`. True: this process holds
// it (or nothing could tell: it runs as before); later starts for the same file knock, and the
// window given to set_front_window() comes to the front. False: another process holds it and has
// been asked to bring its window to the front; the caller ends.
bool claim_window_place(const std::string& program_dir);

// The window that comes to the front when a later start knocks (UI thread; knocks before it is
// set find nothing to raise: the window is about to show by itself then).
void set_front_window(QWidget* window);

// Shows `window` (restored if it was minimised, a maximised one staying maximised), raises it
// and makes it the active window. UI thread.
void bring_to_front(QWidget* window);

// How often the window has been brought to the front for a later start (the layout report says).
int times_brought_to_front();
