// hv-control: sends one request line to the headless tray's control pipe of
// the current user and prints the reply line. Test tool of the Windows build.
//
//   hv-control [--wait MS] REQUEST...
//
// The words of REQUEST are joined by blanks ("click 3"). Exit status: 0 with
// a reply, 1 when nobody answered within the wait, 2 on a bad command line.
#include <windows.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/identity.h"
#include "platform/sys.h"
#include "platform/windows/control_pipe.h"

namespace {

constexpr auto kDefaultWait = std::chrono::milliseconds(5000);

// Raw bytes: the reply is UTF-8, and the CRT's text mode would add CRs.
void writeOut(DWORD which, const std::string& text) {
  HANDLE h = ::GetStdHandle(which);
  DWORD done = 0;
  for (std::size_t at = 0; at < text.size(); at += done) {
    if (!::WriteFile(h, text.data() + at, static_cast<DWORD>(text.size() - at), &done, nullptr) || done == 0) return;
  }
}

int usage() {
  writeOut(STD_ERROR_HANDLE, "用法: hv-control [--wait 毫秒] 请求…\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::init(app::platformNames());
  std::vector<std::string> args = platform::arguments(argc, argv);
  auto wait = kDefaultWait;
  std::size_t first = 0;
  if (!args.empty() && args[0] == "--wait") {
    if (args.size() < 2) return usage();
    const std::string& v = args[1];
    long long ms = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    if (ec != std::errc() || end != v.data() + v.size() || ms < 0) return usage();
    wait = std::chrono::milliseconds(ms);
    first = 2;
  }
  if (first >= args.size()) return usage();
  std::string line = args[first];
  for (std::size_t i = first + 1; i < args.size(); ++i) line += " " + args[i];

  auto reply = platform::windows_detail::controlRequest(line, wait);
  if (!reply) {
    writeOut(STD_ERROR_HANDLE, "hv-control: 托盘控制管道没有应答\n");
    return 1;
  }
  writeOut(STD_OUTPUT_HANDLE, *reply + "\n");
  return 0;
}
