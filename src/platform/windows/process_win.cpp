// Windows backend: processes. (Placeholder until the Win32 backend lands.)
#include "platform/process.h"

namespace platform {

Child& Child::operator=(Child&& o) noexcept {
  pid_ = std::exchange(o.pid_, 0);
  handle_ = std::exchange(o.handle_, 0);
  return *this;
}
Child::~Child() = default;
base::Result<Child> spawn(const SpawnOpts&) { return base::fail("Windows 后端尚未实现", base::ErrKind::Unavailable); }
std::optional<int> waitChild(Child&, std::optional<std::chrono::milliseconds>) { return -1; }
base::Status spawnDetached(const SpawnOpts&) { return base::fail("Windows 后端尚未实现", base::ErrKind::Unavailable); }

}  // namespace platform
