// GTK set-up shared by the tray, the dialogs and the console window.
#pragma once

#include <functional>

namespace platform::linux_detail {

// True when a display exists and GTK initialised (once per process).
bool gtkAvailable();

// Runs fn on the GTK main thread, from its main loop.
void onGtkThread(std::function<void()> fn);

}  // namespace platform::linux_detail
