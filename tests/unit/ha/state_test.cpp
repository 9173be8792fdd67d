// The home-automation state file, its sealed credentials, the log and the
// progress record behind the tray tooltip.
#include "ha/state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "ha/log.h"
#include "ha/progress.h"
#include "test_env.h"

namespace ha {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testenv::slurp;

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

Local full() {
  Local l;
  l.token = "job-7";
  l.failToken = "job-6";
  l.done = true;
  l.dir = "D:\\ORBIXHA";
  l.mac = "080027A1B2C3";
  l.unpacked = true;
  l.base = "http://192.168.1.50:8123";
  l.ver = "2026.11.2";
  l.user = "orbix";
  l.secret = std::string("\x01\x00sealed\xff", 9);
  l.coreSet = true;
  l.adopted = true;
  l.pwSet = true;
  l.backupAt = base::WallTime(std::chrono::seconds(1'790'000'000) + 123456789ns);
  l.backupSize = 987654321012;
  l.restorePending = true;
  l.restoreBase = "http://10.0.0.9";
  l.restoreUser = "admin";
  l.restoreSecret = "r-sealed";
  return l;
}

std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  auto j = base::ordered_json::parse(text, nullptr, false);
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(HaState, FileTextOrderAndOptionalMembers) {
  EXPECT_EQ(encodeLocal(Local{}),
            "{\n  \"token\": \"\",\n  \"fail_token\": \"\",\n  \"done\": false,\n  \"dir\": \"\",\n  \"mac\": \"\",\n"
            "  \"unpacked\": false,\n  \"base\": \"\",\n  \"ver\": \"\",\n  \"user\": \"\",\n  \"secret\": null,\n"
            "  \"core_set\": false,\n  \"backup_at\": \"0001-01-01T00:00:00Z\"\n}");
  const Local l = full();
  std::string text = encodeLocal(l);
  EXPECT_EQ(keysOf(text),
            (std::vector<std::string>{"token", "fail_token", "done", "dir", "mac", "unpacked", "base", "ver", "user",
                                      "secret", "core_set", "adopted", "pw_set", "backup_at", "backup_size",
                                      "restore_pending", "restore_base", "restore_user", "restore_secret"}));
  EXPECT_NE(text.find("\"secret\": \"AQBzZWFsZWT/\""), std::string::npos) << text;
  EXPECT_NE(text.find(".123456789"), std::string::npos) << "fractional seconds kept: " << text;
  EXPECT_EQ(decodeLocal(text), l);
}

TEST(HaState, LoadsWhatFitsAndNothingFromNonJson) {
  auto l = decodeLocal(R"({"done":"yes","token":"t","secret":"!!not base64","backup_size":"x","ver":5,"user":"u",
                           "backup_at":"0001-01-01T00:00:00Z","restore_secret":"cg==","unknown":[1]})");
  ASSERT_TRUE(l);
  Local want;
  want.token = "t";
  want.user = "u";
  want.restoreSecret = "r";
  EXPECT_EQ(*l, want);
  EXPECT_EQ(decodeLocal("[1,2]"), Local{}) << "JSON of another shape is an empty record";
  for (const char* bad : {"", "{\"token\":\"t\"", "not json", "{\"a\":1}}"}) EXPECT_FALSE(decodeLocal(bad)) << bad;
}

TEST(HaState, StoreKeepsABrokenFileAsideAndSavesOwnerOnly) {
  testenv::TempDir tmp;
  std::vector<std::string> logged;
  StateStore store(tmp.path(), [&](const std::string& s) { logged.push_back(s); });
  const fs::path file = tmp.path() / "ha" / "state.json";
  EXPECT_EQ(store.load(), Local{});
  EXPECT_TRUE(fs::is_directory(tmp.path() / "ha"));

  // Cut short by a crash: kept beside it, under a name of its own, before
  // the next save replaces it.
  const std::string broken = R"({"token":"job-1","secret":"c2VhbGVk","do)";
  put(file, broken);
  EXPECT_EQ(store.load(), Local{});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("状态文件无法解析，已另存为 state.json.broken-"), std::string::npos) << logged[0];
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(tmp.path() / "ha")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), broken);

  Local l = full();
  store.save(l);
  EXPECT_EQ(store.load(), l);
  EXPECT_EQ(slurp(file), encodeLocal(l));
  EXPECT_EQ(slurp(aside[0]), broken);
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(tmp.path() / "ha").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_EQ(logged.size(), 1u);
}

TEST(HaState, ConcurrentUpdatesNeverLoseAMember) {
  testenv::TempDir tmp;
  StateStore a(tmp.path(), {}), b(tmp.path(), {});
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      const StateStore& s = t % 2 ? a : b;  // two stores of one file share the lock
      for (int i = 0; i < kEach; ++i)
        s.update([&](Local& l) {
          ++l.backupSize;
          if (t == 0) l.token = "mine-" + std::to_string(i);
          if (t == 1) l.user = "user-" + std::to_string(i);
        });
    });
  for (auto& th : ts) th.join();
  Local l = a.load();
  EXPECT_EQ(l.backupSize, kThreads * kEach);
  EXPECT_EQ(l.token, "mine-" + std::to_string(kEach - 1));
  EXPECT_EQ(l.user, "user-" + std::to_string(kEach - 1));
}

TEST(HaState, SecretsSealOpenAndRefuseDamage) {
  testenv::TempDir tmp;
  testenv::ScopedEnv xdg("XDG_DATA_HOME", (tmp.path() / "user-a").string());
  Local l;
  auto none = secret(l);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "空");

  ASSERT_TRUE(setSecret(l, "pa\"ss 密码", "refresh-\x01-token"));
  EXPECT_EQ(l.secret.find("pa"), std::string::npos) << "sealed, not readable";
  auto back = secret(l);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->password, "pa\"ss 密码");
  EXPECT_EQ(back->refresh, "refresh-\x01-token");

  Local damaged = l;
  damaged.secret[damaged.secret.size() / 2] ^= 0x20;
  EXPECT_FALSE(secret(damaged));
  Local cut = l;
  cut.secret.resize(cut.secret.size() - 1);
  EXPECT_FALSE(secret(cut));
#ifndef _WIN32
  // Another user (another key) cannot open it.
  testenv::ScopedEnv other("XDG_DATA_HOME", (tmp.path() / "user-b").string());
  auto foreign = secret(l);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, base::ErrKind::Decode);
#endif
}

TEST(HaProgress, TooltipTexts) {
  const std::string base = "吧台端 v1.7.14（后台运行中）";
  struct Row {
    std::string status, step;
    int percent;
    std::string want;
  } rows[] = {
      {"installing", "ha_wait", 50, base + "\n正在安装 Home Assistant 83%"},
      {"installing", "onboard", 100, base + "\n正在安装 Home Assistant 99%"},
      {"installing", "check", 0, base + "\n正在安装 Home Assistant 0%"},
      {"installing", "vbox_dl", 45, base + "\n正在安装 Home Assistant 16%"},
      {"installing", "no-such-step", 50, base + "\n正在安装 Home Assistant 5%"},
      {"error", "img_dl", 30, base + "\nHome Assistant 安装未完成"},
      {"adopting", "find", 50, base},
      {"ready", "done", 100, base},
      {"", "", 0, base},
  };
  for (const auto& r : rows) EXPECT_EQ(trayTip(base, r.status, r.step, r.percent), r.want) << r.status << r.step;
}

TEST(HaProgress, TooltipOnceASecondReportEveryTwoAndChangesAtOnce) {
  base::ManualClock clock;
  std::vector<std::string> tips;
  std::vector<ProgressState> reports;
  Progress p({.clock = &clock,
              .tooltip = [&](const std::string& t) { tips.push_back(t); },
              .baseTooltip = "T",
              .report = [&](const ProgressState& s) { reports.push_back(s); }});

  p.set("installing", "img_dl", 0, "下载镜像");
  EXPECT_EQ(tips, std::vector<std::string>{"T\n正在安装 Home Assistant 33%"});
  EXPECT_EQ(reports.size(), 1u);
  for (int i = 1; i <= 10; ++i) {  // blocks within the same second
    clock.advance(90ms);
    p.set("installing", "img_dl", i, "下载镜像");
  }
  EXPECT_EQ(tips.size(), 1u);
  EXPECT_EQ(reports.size(), 1u);
  clock.advance(200ms);  // 1.1 s after the first
  p.set("installing", "img_dl", 11, "下载镜像");
  EXPECT_EQ(tips.size(), 2u);
  EXPECT_EQ(reports.size(), 1u);
  clock.advance(1s);  // 2.1 s: the tooltip is exactly a second old, not more
  p.set("installing", "img_dl", 12, "下载镜像");
  EXPECT_EQ(tips.size(), 2u);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.back(), (ProgressState{"installing", "img_dl", 12, "下载镜像"}));
  clock.advance(50ms);
  p.set("installing", "img_dl", 13, "下载镜像");
  EXPECT_EQ(tips.size(), 3u);
  EXPECT_EQ(reports.size(), 2u);
  // A new step: at once, however soon.
  clock.advance(10ms);
  p.set("installing", "img_unpack", 0, "解压镜像");
  EXPECT_EQ(tips.size(), 4u);
  EXPECT_EQ(reports.size(), 3u);

  // Status and message only, told to no one.
  p.setMessage("ready", "连接正常");
  EXPECT_EQ(p.get(), (ProgressState{"ready", "done", 100, "连接正常"}));
  p.setMessage("error", "连不上");
  EXPECT_EQ(p.get(), (ProgressState{"error", "done", 100, "连不上"}));
  EXPECT_EQ(tips.size(), 4u);
  EXPECT_EQ(reports.size(), 3u);
}

TEST(HaLog, LinesAndTheFaultCatcher) {
  testenv::TempDir tmp;
  base::ManualClock clock;
  Log log(tmp.path(), clock);
  put(tmp.path() / "ha.log", std::string(kLogCap + 1, 'x'));
  bool ran = false;
  guarded(log, "haInstall", [&] {
    ran = true;
    throw std::runtime_error("磁盘已满");
  });
  EXPECT_TRUE(ran);
  std::string text = slurp(tmp.path() / "ha.log");
  // Past 512 KiB the file starts afresh with the new line.
  ASSERT_LT(text.size(), 200u) << text.size();
  EXPECT_NE(text.find(" HA 模块出错已拦下（haInstall）：磁盘已满\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

}  // namespace
}  // namespace ha
