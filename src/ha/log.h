// The home-automation module's log, "ha.log" directly in the data directory
// (deleted and begun afresh past 512 KiB), and the catcher every task of the
// module runs under.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "platform/module_log.h"

namespace ha {

inline constexpr const char* kLogFile = "ha.log";
inline constexpr std::uint64_t kLogCap = 512 * 1024;

class Log : public platform::ModuleLog {
 public:
  explicit Log(const std::filesystem::path& dataDir, const base::Clock& clock = base::systemClock())
      : platform::ModuleLog(dataDir / kLogFile, kLogCap, platform::LogOverflow::Delete, clock) {}
};

// "HA 模块出错已拦下（<label>）：<what>".
void logFault(Log& log, std::string_view label, std::string_view what);

// Runs a task of the module: a fault ends only the task, logged with its label.
template <class F>
void guarded(Log& log, std::string_view label, F&& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    logFault(log, label, e.what());
  } catch (...) {
    logFault(log, label, "未知错误");
  }
}

}  // namespace ha
