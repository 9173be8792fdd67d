#pragma once

namespace shell {

// Starts a new console window process (this program with "--window", in its
// own folder, same environment) and reaps it when it ends. Does nothing when
// the program's path is unknown, when the start fails, or in headless mode.
void launchWindow();

// Headless tray processes never open windows.
void setWindowsEnabled(bool enabled);

}  // namespace shell
