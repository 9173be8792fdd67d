// The tray without an icon, driven through the per-user control pipe as the
// test tools drive it, and the pipe's own guarantees: its name, who may open
// it, and that nobody else can hold it first.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "platform/windows/tray_menu.h"

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/sys.h"
#include "platform/ui.h"
#include "platform/windows/control_pipe.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using windows_detail::controlPipeName;
using windows_detail::controlRequest;
using windows_detail::Handle;
using windows_detail::kControlLineCap;
using windows_detail::PipeLineServer;


// A headless tray running on its own thread, set up as the tray process does.
class RunningTray {
 public:
  RunningTray() : tray_(makeTray(TrayKind::Headless)) {
    std::promise<void> ready;
    auto readyDone = ready.get_future();
    thread_ = std::thread([this, &ready] {
      tray_->run(
          [this, &ready] {
            tray_->setIcon(std::vector<std::uint8_t>(1234, 7));
            tray_->setTooltip("吧台端 v1.7.14（后台运行中）");
            for (const auto& item : kMenu) tray_->add(item);
            tray_->onClick([this](int id) {
              std::lock_guard lk(mu_);
              clicks_.push_back(id);
            });
            ready.set_value();
          },
          [this] { exited_ = true; });
    });
    readyDone.wait();
  }
  ~RunningTray() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    tray_->quit();
    thread_.join();
  }
  Tray& tray() { return *tray_; }
  bool exited() const { return exited_; }
  std::vector<int> clicks() {
    std::lock_guard lk(mu_);
    return clicks_;
  }

 private:
  std::unique_ptr<Tray> tray_;
  std::thread thread_;
  std::atomic<bool> exited_{false};
  std::mutex mu_;
  std::vector<int> clicks_;
};

std::string ask(std::string_view line) {
  return controlRequest(line, 10s).value_or("<no answer>");
}

TEST(WinControlPipe, AnswersTheMenuTooltipAndIconAsTheSocketTrayDoes) {
  RunningTray t;
  // Field order is part of the protocol: keep it when decoding.
  auto items = base::ordered_json::parse(ask("items"), nullptr, false);
  ASSERT_TRUE(items.is_array());
  ASSERT_EQ(items.size(), std::size(kMenu));
  for (std::size_t i = 0; i < std::size(kMenu); ++i) {
    const auto& got = items[i];
    SCOPED_TRACE(i);
    std::vector<std::string> keys;
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "tip", "separator", "check", "checked"}));
    EXPECT_EQ(got["id"], i);
    EXPECT_EQ(got["title"], kMenu[i].title);
    EXPECT_EQ(got["tip"], kMenu[i].tip);
    EXPECT_EQ(got["separator"], kMenu[i].separator);
    EXPECT_EQ(got["check"], kMenu[i].check);
    EXPECT_EQ(got["checked"], kMenu[i].checked);
  }
  EXPECT_EQ(ask("tooltip"), "吧台端 v1.7.14（后台运行中）");
  EXPECT_EQ(ask("icon"), "1234");

  t.tray().setTooltip("正在安装（3/5）");
  t.tray().setChecked(2, false);
  EXPECT_EQ(ask("tooltip"), "正在安装（3/5）");
  auto after = base::parseJson(ask("items"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)[2]["checked"], false);
}

TEST(WinControlPipe, ClicksReachTheHandlerAndBadRequestsAreRefused) {
  RunningTray t;
  EXPECT_EQ(ask("click 0"), "ok");
  EXPECT_EQ(ask("click 3"), "ok");
  for (std::string_view bad :
       {"click 1" /* the separator */, "click 4", "click -1", "click", "click ", "click x", "click 0 ", "click  0",
        "click 0x1", "Click 0", "items ", "ITEMS", "items\r", "", "quit", "tooltip please"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(ask(bad), "error");
  }
  EXPECT_EQ(t.clicks(), (std::vector<int>{0, 3}));
}

TEST(WinControlPipe, DropsAnOverLongRequestAndKeepsServing) {
  RunningTray t;
  // The longest line read is still answered (as an unknown request)...
  EXPECT_EQ(ask(std::string(kControlLineCap, 'x')), "error");
  // ...one byte more is dropped without an answer.
  EXPECT_EQ(controlRequest(std::string(kControlLineCap + 1, 'x'), 10s), std::nullopt);
  EXPECT_EQ(controlRequest("click 0" + std::string(100000, ' '), 10s), std::nullopt);
  EXPECT_EQ(ask("tooltip"), "吧台端 v1.7.14（后台运行中）");
  EXPECT_TRUE(t.clicks().empty());
}

TEST(WinControlPipe, ServesClientsOneAfterAnotherWhileOthersWait) {
  RunningTray t;
  constexpr int kClients = 4, kEach = 15;
  std::vector<std::future<int>> answered;
  for (int c = 0; c < kClients; ++c)
    answered.push_back(std::async(std::launch::async, [] {
      int ok = 0;
      for (int i = 0; i < kEach; ++i) ok += ask("tooltip") == "吧台端 v1.7.14（后台运行中）";
      return ok;
    }));
  for (auto& f : answered) EXPECT_EQ(f.get(), kEach);
}

TEST(WinControlPipe, AClientThatSaysNothingDoesNotHoldTheTrayForever) {
  RunningTray t;
  const auto name = controlPipeName();
  Handle silent(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(silent.valid()) << ::GetLastError();
  // Connected and silent: the next client is answered once the server gives up on it.
  EXPECT_EQ(controlRequest("icon", 20s), "1234");
}

TEST(WinControlPipe, EndsWithTheTray) {
  RunningTray t;
  ASSERT_EQ(ask("icon"), "1234");
  t.stop();
  EXPECT_TRUE(t.exited());
  EXPECT_EQ(controlRequest("items", 500ms), std::nullopt);
}

// The SID of the account this test runs as, found through its name (not the
// token the backend reads).
std::wstring sidOfThisAccount() {
  wchar_t user[256];
  DWORD n = 256;
  EXPECT_TRUE(::GetUserNameW(user, &n));
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid, domainSize = 256;
  wchar_t domain[256];
  SID_NAME_USE use;
  EXPECT_TRUE(::LookupAccountNameW(nullptr, user, sid, &sidSize, domain, &domainSize, &use));
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(sid, &text));
  std::wstring out = text ? text : L"";
  ::LocalFree(text);
  return out;
}

TEST(WinControlPipe, NameIsPerUserAndProgram) {
  auto sid = sidOfThisAccount();
  ASSERT_TRUE(sid.starts_with(L"S-1-")) << windows_detail::toUtf8(sid);
  auto app = windows_detail::toWide(names().appDir).value();
  EXPECT_EQ(controlPipeName(), L"\\\\.\\pipe\\" + app + L"-" + sid + L"-tray");
}

TEST(WinControlPipe, OnlyTheCurrentUserMayOpenThePipe) {
  RunningTray t;
  Handle client(
      ::CreateFileW(controlPipeName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client.valid()) << ::GetLastError();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  wchar_t* ownerText = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(owner, &ownerText));
  EXPECT_EQ(std::wstring(ownerText), sidOfThisAccount());
  ::LocalFree(ownerText);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  ACE_HEADER* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
  wchar_t* aceSid = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &aceSid));
  EXPECT_EQ(std::wstring(aceSid), sidOfThisAccount());
  ::LocalFree(aceSid);
  ::LocalFree(sd);
}

// Wine 8 creates further instances of a pipe whatever the flags and the
// instance limit say.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

TEST(WinControlPipe, RefusesANameSomeoneElseHolds) {
  if (underWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  const std::wstring name = controlPipeName() + L"-squat-test";
  // Someone created the name first, open to everyone: our server must not
  // join their pipe as a further instance.
  Handle squatter(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 512,
                                     512, 0, nullptr));
  ASSERT_TRUE(squatter.valid()) << ::GetLastError();
  PipeLineServer server;
  auto handler = [](const std::string&) { return std::string("ok\n"); };
  EXPECT_FALSE(server.start(name, handler).has_value());
  squatter.reset();
  ASSERT_TRUE(server.start(name, handler).has_value());
  // And a second server of ours is refused while the first runs.
  PipeLineServer second;
  EXPECT_FALSE(second.start(name, handler).has_value());
  server.stop();
}

}  // namespace
}  // namespace platform
