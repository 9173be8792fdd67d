#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Strings, TrimAndCase) {
  EXPECT_EQ(trim(" \t ab c\r\n"), "ab c");
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(iequalsAscii("C:\\Program Files\\X.EXE", "c:\\program files\\x.exe"));
  EXPECT_FALSE(iequalsAscii("abc", "abcd"));
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Strings, EscapeForLogNeutralisesLineBreaksAndControls) {
  EXPECT_EQ(escapeForLog("seat\r\n2026-01-01 fake line"), "seat\\r\\n2026-01-01 fake line");
  EXPECT_EQ(escapeForLog(std::string("a\x01\x7f", 3)), "a\\x01\\x7F");
  EXPECT_EQ(escapeForLog("吧台"), "吧台");
  EXPECT_EQ(escapeForLog(std::string(300, 'x'), 10), std::string(10, 'x') + "…");
}

TEST(Strings, Utf8Sanitising) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"吧台端", true},
      {"\xE5\x90", false},          // truncated sequence
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.in), c.valid) << c.in;
    EXPECT_TRUE(isValidUtf8(sanitizeUtf8(c.in)));
    if (c.valid) EXPECT_EQ(sanitizeUtf8(c.in), c.in);
  }
  EXPECT_EQ(sanitizeUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Strings, HexHelpers) {
  const std::uint8_t b[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(hexLower(std::span<const std::uint8_t>(b)), "00abff");
}

}  // namespace
}  // namespace base
