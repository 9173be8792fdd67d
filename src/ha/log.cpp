#include "ha/log.h"

#include "base/strings.h"

namespace ha {

void logFault(Log& log, std::string_view label, std::string_view what) {
  log.logf("HA 模块出错已拦下（{}）：{}", label, base::escapeForLog(what, 1024));
}

}  // namespace ha
