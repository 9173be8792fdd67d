// fake-browser: stands in for Microsoft Edge in the Windows end-to-end tests
// under Wine, where no real browser runs. It takes the DevTools pipe from the
// handles named by --remote-debugging-io-pipes=<read>,<write>, answers every
// command, and once the page is sent to an http(s) address it plays the
// console: a default script context of the main frame with that address's
// origin calls the bridge's binding as hvCode(<code>). Then it closes its
// window (the user closing it) and ends.
//
//   fake-browser.exe ... --remote-debugging-io-pipes=R,W   (started by the agent)
//
// The code is HV_FAKE_BROWSER_CODE, "CAFE-WINE" when unset. Its command line
// is appended to HV_FAKE_BROWSER_LOG when that names a file.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

namespace {

HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE;

bool send(const base::json& msg) {
  std::string text = base::dumpJson(msg);
  text.push_back('\0');
  DWORD done = 0;
  for (std::size_t at = 0; at < text.size(); at += done)
    if (!::WriteFile(out, text.data() + at, static_cast<DWORD>(text.size() - at), &done, nullptr) || done == 0)
      return false;
  return true;
}

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// "http://host:port/path" → "http://host:port".
std::string originOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

}  // namespace

int main() {
  std::wstring line = ::GetCommandLineW();
  if (auto log = envOr("HV_FAKE_BROWSER_LOG", ""); !log.empty()) {
    if (FILE* f = std::fopen(log.c_str(), "ab")) {
      std::string narrow(line.begin(), line.end());  // the switches are ASCII
      std::fprintf(f, "%s\n", narrow.c_str());
      std::fclose(f);
    }
  }
  constexpr std::wstring_view kFlag = L"--remote-debugging-io-pipes=";
  auto at = line.find(kFlag);
  if (at == std::wstring::npos) return 2;
  unsigned long long r = 0, w = 0;
  if (std::swscanf(line.c_str() + at + kFlag.size(), L"%llu,%llu", &r, &w) != 2) return 2;
  in = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(r));
  out = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(w));

  const std::string code = envOr("HV_FAKE_BROWSER_CODE", "CAFE-WINE");
  std::string binding, acc;
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    acc.append(buf, got);
    for (auto nul = acc.find('\0'); nul != std::string::npos; nul = acc.find('\0')) {
      auto msg = base::parseJson(std::string_view(acc).substr(0, nul));
      acc.erase(0, nul + 1);
      if (!msg || !msg->is_object() || !msg->contains("id") || !msg->contains("method")) continue;
      const auto& m = *msg;
      std::string method = m["method"].is_string() ? m["method"].get<std::string>() : "";
      base::json params = m.contains("params") ? m["params"] : base::json::object();
      base::json reply = {{"id", m["id"]}, {"result", base::json::object()}};
      if (m.contains("sessionId")) reply["sessionId"] = m["sessionId"];
      base::json& result = reply["result"];
      if (method == "Target.getTargets") {
        result["targetInfos"] = base::json::array({{{"targetId", "PAGE1"}, {"type", "page"}, {"url", "data:"}}});
      } else if (method == "Target.attachToTarget") {
        result["sessionId"] = "S1";
      } else if (method == "Browser.getWindowForTarget") {
        result["windowId"] = 1;
      } else if (method == "Runtime.evaluate") {
        result["result"] = {{"type", "object"}, {"value", {0, 0, 1920, 1040, 1}}};
      } else if (method == "Runtime.addBinding") {
        base::take(params, "name", binding);
      } else if (method == "Page.addScriptToEvaluateOnNewDocument") {
        result["identifier"] = "1";
      } else if (method == "Browser.close") {
        send(reply);
        return 0;
      }
      send(reply);

      std::string url;
      if (method == "Page.navigate" && base::take(params, "url", url) && url.starts_with("http")) {
        base::json ctx = {{"id", 7},
                          {"origin", originOf(url)},
                          {"name", ""},
                          {"auxData", {{"frameId", "PAGE1"}, {"isDefault", true}, {"type", "default"}}}};
        send({{"method", "Runtime.executionContextCreated"}, {"params", {{"context", ctx}}}, {"sessionId", "S1"}});
        base::json payload = base::json::array({"hvCode", code, ""});
        send({{"method", "Runtime.bindingCalled"},
              {"params", {{"name", binding}, {"payload", base::dumpJson(payload)}, {"executionContextId", 7}}},
              {"sessionId", "S1"}});
        // The user closes the window a moment later.
        ::Sleep(500);
        send({{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "PAGE1"}}}});
        return 0;
      }
    }
  }
  return 0;
}
