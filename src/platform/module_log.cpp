#include "platform/module_log.h"

#include <system_error>

#include "base/log.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/sys.h"

namespace platform {

ModuleLog::ModuleLog(std::filesystem::path file, std::uint64_t cap, LogOverflow overflow, const base::Clock& clock)
    : file_(std::move(file)), cap_(cap), overflow_(overflow), clock_(clock) {}

void ModuleLog::write(std::string_view text) {
  std::string line = base::localStamp(clock_.wallNow());
  line += ' ';
  line += base::sanitizeUtf8(text);
  line += "\r\n";

  std::lock_guard lk(mu_);
  std::error_code ec;
  auto size = std::filesystem::file_size(file_, ec);
  if (!ec && size > cap_) {
    if (overflow_ == LogOverflow::RotateToDotOne) {
      auto old = file_;
      old += ".1";
      std::filesystem::remove(old, ec);
      std::filesystem::rename(file_, old, ec);
    } else {
      std::filesystem::remove(file_, ec);
    }
    // A log that cannot be rotated (held open elsewhere) drops the line
    // rather than growing past its cap.
    if (ec) return;
  }
  (void)createDirs(file_.parent_path());
  // Append mode: one write per line keeps lines whole even if two processes
  // ever wrote the same file.
  (void)appendToFile(file_, line, std::filesystem::perms(0600));
}

}  // namespace platform
