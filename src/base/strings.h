// Small text helpers. All text is UTF-8; "ASCII" in a name means only ASCII
// letters are affected.
#pragma once

#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
bool iequalsAscii(std::string_view a, std::string_view b);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string hexLower(std::span<const std::uint8_t> bytes);
std::string hexLower(std::string_view bytes);

// Standard Base64 with padding.
std::string base64Encode(std::string_view bytes);
// Standard Base64; padding optional; nullopt on any other character.
std::optional<std::string> base64Decode(std::string_view text);

// Escapes control characters (CR, LF, TAB, other C0 and DEL) as \r, \n, \t or
// \xNN so that text from the LAN or the cloud can never forge a log line.
std::string escapeForLog(std::string_view s, std::size_t maxLen = 256);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitizeUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);

}  // namespace base
