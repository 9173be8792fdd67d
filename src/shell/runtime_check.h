// What the window process does when the browser window cannot be created:
// retry after a pause, retry with a wiped profile, install the runtime, or
// explain in a message box.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace shell {

// Passed from a window process to the one it relaunches: absent, "wait"
// (relaunched after a pause) or "1" (after a profile wipe or an install).
inline constexpr const char* kRetryStageVar = "ORBIX_WV2_RETRIED";
inline constexpr const char* kInstallerFileName = "MicrosoftEdgeWebView2Setup.exe";
inline constexpr const char* kNoBrowserTitle = "吧台端无法启动";

// What the check needs from the system; the real one and the tests' fake.
class RuntimeHost {
 public:
  virtual ~RuntimeHost() = default;
  virtual bool runtimeInstalled() = 0;
  virtual std::vector<std::string> environment() = 0;  // "NAME=value"
  // Starts this program with --window and exactly this environment; a failure
  // to start is ignored.
  virtual void relaunchWindow(const std::vector<std::string>& env) = 0;
  virtual base::Result<std::span<const std::uint8_t>> installer() = 0;
  virtual std::filesystem::path tempDir() = 0;
  // Runs the program and waits for it without a limit: its exit status (-1
  // when unknown), or why it could not be started.
  virtual base::Result<int> runAndWait(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
  virtual void pause(std::chrono::milliseconds d) = 0;
  virtual void resetProfile() = 0;
  virtual void errorBox(std::string_view title, std::string_view text) = 0;
  virtual bool askYesNo(std::string_view title, std::string_view text) = 0;
  // The engine when it is a browser of the system's ("Microsoft Edge 或
  // Google Chrome 浏览器"): the messages name it. Empty: the embedded runtime.
  virtual std::string engineName() { return {}; }
};

// The messages, by build flavour ("counter" or "counter7").
// `engine`: as RuntimeHost::engineName().
std::string brokenRuntimeMessage(std::string_view flavour, std::string_view engine = {});
std::string missingRuntimeCounter7Message();
std::string installOfferMessage();
std::string installFailedMessage(std::string_view error, std::string_view downloadPage);
std::string runtimeMissingMessage(std::string_view downloadPage, std::string_view engine = {});

// `env` without any ORBIX_WV2_RETRIED entry, plus ORBIX_WV2_RETRIED=<stage>.
std::vector<std::string> stageEnvironment(const std::vector<std::string>& env, std::string_view stage);

void relaunchWindowStage(RuntimeHost& host, std::string_view stage);

// Writes the installer into a new uniquely named folder of the temp folder,
// runs it with /install, removes the folder, and checks the runtime again.
base::Status installWebView2(RuntimeHost& host);

// The whole decision; returns the process's exit status.
int handleNoWebView2With(RuntimeHost& host, std::string_view title, std::string_view flavour,
                         std::string_view downloadPage);

// The real thing: ends the process.
[[noreturn]] void handleNoWebView2(std::string_view title);

}  // namespace shell
