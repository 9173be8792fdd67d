#include "app/identity.h"

namespace app {

std::string windowTitle() {
  return std::string("吧台端 v") + kVersion;
}

std::string trayTooltip() {
  return windowTitle() + "（后台运行中）";
}

platform::Names platformNames() {
  return {.appDir = kDataDirName, .program = kProgramName, .autostartFile = kAutostartFile};
}

}  // namespace app
