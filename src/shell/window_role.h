#pragma once

namespace shell {

// The window process: shows the console and ends with its window.
int runWindow();

}  // namespace shell
