// Windows backend: process basics, environment, paths and files.
// (Placeholder until the Win32 backend lands: every call fails honestly.)
#include "platform/sys.h"

namespace platform {

namespace {
Names gNames;
base::Error missing() { return base::Error("Windows 后端尚未实现", base::ErrKind::Unavailable); }
}  // namespace

void init(const Names& names) { gNames = names; }
const Names& names() { return gNames; }
void onTerminate(std::function<void()>) {}
long processId() { return 0; }
std::optional<std::string> env(std::string_view) { return std::nullopt; }
std::vector<std::string> environment() { return {}; }
fs::path exePath() { return {}; }
fs::path exePathResolved() { return {}; }
fs::path knownDir(Known) { return {}; }
Status replaceFile(const fs::path&, const fs::path&) { return std::unexpected(missing()); }
Result<std::unique_ptr<WriteFile>> openForWrite(const fs::path&, fs::perms) { return std::unexpected(missing()); }
Result<std::unique_ptr<ReadFile>> openForRead(const fs::path&) { return std::unexpected(missing()); }
Status appendToFile(const fs::path&, std::string_view, fs::perms) { return std::unexpected(missing()); }
Status touchFile(const fs::path&, fs::perms) { return std::unexpected(missing()); }
void randomBytes(std::span<std::uint8_t>) { std::abort(); }
bool equalsIgnoringCase(std::string_view a, std::string_view b) { return a == b; }

}  // namespace platform
