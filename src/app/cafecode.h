// The cafe code: the store's access code that keys every cloud request.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace app {

inline constexpr const char* kCafeCodeFile = "cafe-code.txt";

// The effective cafe code: the one the console saved (cafe-code.txt, trimmed)
// wins; a code from a seat heartbeat is used only while no file code exists.
// Any LAN host can send a heartbeat, and the code picks the tenant of every
// cloud call, so the LAN must not be able to override what the console set.
// "" when neither source has one.
std::string chooseCafeCode(std::string_view fileCode, std::string_view heartbeatCode);

// The trimmed content of cafe-code.txt in `dataDir` ("" when missing or unreadable).
std::string readCafeCodeFile(const std::filesystem::path& dataDir);

// Trims `code`; when anything is left, replaces cafe-code.txt with it (0600).
// An empty code or a write failure changes nothing and reports nothing.
void saveCafeCodeFile(const std::filesystem::path& dataDir, std::string_view code);

// Both sources of the tray process: the file the console writes (read at
// every use, since the window process writes it) and the code the last seat
// heartbeat carried (in memory only).
class CafeCode {
 public:
  explicit CafeCode(std::filesystem::path dataDir) : dataDir_(std::move(dataDir)) {}

  std::string fileCode() const { return readCafeCodeFile(dataDir_); }
  // "" until a heartbeat carried a code.
  std::string heartbeatCode() const;
  // Keeps a heartbeat's code; an empty one changes nothing.
  void noteHeartbeatCode(std::string_view code);
  // The effective code (see chooseCafeCode).
  std::string current() const;

 private:
  std::filesystem::path dataDir_;
  mutable std::mutex mu_;
  std::string heartbeat_;
};

}  // namespace app
