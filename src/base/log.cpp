#include "base/log.h"

#include <cstdio>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "platform/sys.h"

namespace base {

std::string localStamp(WallTime t) {
  std::tm tm = platform::localTime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void diag(std::string_view text) {
  static std::mutex mu;
  std::string line = localStamp(std::chrono::system_clock::now());
  line += ' ';
  line += sanitizeUtf8(text);
  line += '\n';
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

ModuleLog::ModuleLog(std::filesystem::path file, std::uint64_t cap, LogOverflow overflow, const Clock& clock)
    : file_(std::move(file)), cap_(cap), overflow_(overflow), clock_(clock) {}

void ModuleLog::write(std::string_view text) {
  std::string line = localStamp(clock_.wallNow());
  line += ' ';
  line += sanitizeUtf8(text);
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
  }
  (void)createDirs(file_.parent_path());
  // Append mode: one write per line keeps lines whole even if two processes
  // ever wrote the same file.
  (void)platform::appendToFile(file_, line, std::filesystem::perms(0644));
}

}  // namespace base
