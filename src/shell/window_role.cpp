#include "shell/window_role.h"

#include "base/log.h"

namespace shell {

int runWindow() {
  hv::diag("这个版本还没有吧台界面窗口（--window 不可用）");
  return 2;
}

}  // namespace shell
