// The tray process's menu, with its hover texts, for the tray tests.
#pragma once

#include "platform/ui.h"

namespace platform {

inline const TrayItem kMenu[] = {
    {.title = "打开吧台界面", .tip = "查看并控制本店设备"},
    {.separator = true},
    {.title = "开机自动启动",
     .tip = "关掉之后，吧台机重启就不再自动运行，按人数开关空调会失灵",
     .check = true,
     .checked = true},
    {.title = "退出", .tip = "退出吧台端（退出后托盘图标消失）"},
};

}  // namespace platform
