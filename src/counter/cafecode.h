// The cafe code: the store's access code that keys every cloud request.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace counter {

inline constexpr const char* kCafeCodeFile = "cafe-code.txt";

// The effective cafe code: the one the console saved (cafe-code.txt, trimmed)
// wins; a code from a seat heartbeat is used only while no file code exists.
// Any LAN host can send a heartbeat, and the code picks the tenant of every
// cloud call, so the LAN must not be able to override what the console set.
// "" when neither source has one.
std::string machineCode();

// The same rule over explicit sources (tests, and callers that already hold
// both values).
std::string chooseCafeCode(std::string_view fileCode, std::string_view heartbeatCode);

// The trimmed content of cafe-code.txt in `dataDir` ("" when missing or unreadable).
std::string readCafeCodeFile(const std::filesystem::path& dataDir);

// Trims `code`; when anything is left, replaces cafe-code.txt with it (0600).
// An empty code or a write failure changes nothing and reports nothing.
void saveMachineCode(std::string_view code);
void saveMachineCodeIn(const std::filesystem::path& dataDir, std::string_view code);

}  // namespace counter
