#include "base/paths.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Paths, Utf8TextRoundTrips) {
  for (const char* text : {"吧台端 数据", "a/b/c.txt", "C:\\x"}) EXPECT_EQ(u8str(u8path(text)), text);
}

TEST(Paths, SafeSingleNames) {
  for (const char* good : {"a.zip", "client-1.7.14.exe", "吧台.txt", "console.txt", "com10"})
    EXPECT_TRUE(isSafeSingleName(good)) << good;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:x", "CON", "nul.txt", "nul.tar.gz", "com1", "LPT9.log",
                          "name.", "name ", "a\nb", "x?y"})
    EXPECT_FALSE(isSafeSingleName(bad)) << bad;
}

}  // namespace
}  // namespace base
