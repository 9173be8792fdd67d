// One module's own log file in the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"

namespace platform {

// Where a module log goes when it grows past its cap.
enum class LogOverflow {
  RotateToDotOne,  // the file becomes "<name>.1" (replacing an older one)
  Delete,          // the file is deleted and starts afresh
};

// Lines "<stamp> <text>\r\n", appended one write per line under the log's
// lock. Write failures are ignored: a full disk must not stop the module.
class ModuleLog {
 public:
  ModuleLog(std::filesystem::path file, std::uint64_t cap, LogOverflow overflow,
            const base::Clock& clock = base::systemClock());

  void write(std::string_view text);

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    write(fmt::format(f, std::forward<A>(args)...));
  }

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
  std::uint64_t cap_;
  LogOverflow overflow_;
  const base::Clock& clock_;
  std::mutex mu_;
};

}  // namespace platform
