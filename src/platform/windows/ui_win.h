// Helpers the tray and the message boxes share. Windows backend only.
#pragma once

#include <string>
#include <string_view>

namespace platform::windows_detail {

// UTF-16 of a text of ours for the screen; invalid UTF-8 shows as U+FFFD
// rather than as nothing.
std::wstring displayText(std::string_view utf8);

// This process's window station shows windows to a user (a service's does
// not: a box there would wait for a click that can never come).
bool interactiveStation();

}  // namespace platform::windows_detail
