#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/strings.h"
#include "base/timefmt.h"

namespace base {

std::string localStamp(WallTime t) {
  std::tm tm = localTm(std::chrono::system_clock::to_time_t(t));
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

}  // namespace base
