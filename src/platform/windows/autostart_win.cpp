// Windows backend: the per-user Run value. (Placeholder.)
#include "platform/autostart.h"

namespace platform {

std::optional<std::string> autostartGet(std::string_view) { return std::nullopt; }
base::Status autostartSet(std::string_view, std::string_view) {
  return base::fail("Windows 后端尚未实现", base::ErrKind::Unavailable);
}
void autostartRemove(std::string_view) {}

}  // namespace platform
