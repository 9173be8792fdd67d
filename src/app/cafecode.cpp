#include "app/cafecode.h"

#include "base/strings.h"
#include "platform/files.h"

namespace app {

namespace {
// Serialises reads and writes of the code file within this process.
std::mutex gFileMu;
constexpr std::uint64_t kMaxCodeFile = 4096;
}  // namespace

std::string chooseCafeCode(std::string_view fileCode, std::string_view heartbeatCode) {
  return std::string(!fileCode.empty() ? fileCode : heartbeatCode);
}

std::string readCafeCodeFile(const std::filesystem::path& dataDir) {
  std::lock_guard lk(gFileMu);
  auto text = platform::readFileCapped(dataDir / kCafeCodeFile, kMaxCodeFile);
  return text ? base::trim(*text) : std::string{};
}

void saveCafeCodeFile(const std::filesystem::path& dataDir, std::string_view code) {
  std::string c = base::trim(code);
  if (c.empty()) return;
  std::lock_guard lk(gFileMu);
  (void)platform::writeFileAtomic(dataDir / kCafeCodeFile, c, std::filesystem::perms(0600));
}

std::string CafeCode::heartbeatCode() const {
  std::lock_guard lk(mu_);
  return heartbeat_;
}

void CafeCode::noteHeartbeatCode(std::string_view code) {
  if (code.empty()) return;
  std::lock_guard lk(mu_);
  heartbeat_ = code;
}

std::string CafeCode::current() const {
  return chooseCafeCode(fileCode(), base::trim(heartbeatCode()));
}

}  // namespace app
