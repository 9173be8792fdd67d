#include "counter/cafecode.h"

#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "counter/beats.h"
#include "shell/datadir.h"

namespace counter {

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
  auto text = base::readFileCapped(dataDir / kCafeCodeFile, kMaxCodeFile);
  return text ? base::trim(*text) : std::string{};
}

std::string machineCode() {
  return chooseCafeCode(readCafeCodeFile(shell::dataDir()), base::trim(beatTable().code()));
}

void saveMachineCodeIn(const std::filesystem::path& dataDir, std::string_view code) {
  std::string c = base::trim(code);
  if (c.empty()) return;
  std::lock_guard lk(gFileMu);
  (void)base::writeFileAtomic(dataDir / kCafeCodeFile, c, std::filesystem::perms(0600));
}

void saveMachineCode(std::string_view code) { saveMachineCodeIn(shell::dataDir(), code); }

}  // namespace counter
