#include "app/cafecode.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "test_env.h"

namespace app {
namespace {

TEST(CafeCode, ConsoleCodeWinsOverHeartbeatCode) {
  EXPECT_EQ(chooseCafeCode("FILE", "BEAT"), "FILE");
  EXPECT_EQ(chooseCafeCode("", "BEAT"), "BEAT");
  EXPECT_EQ(chooseCafeCode("", ""), "");
}

TEST(CafeCode, SaveTrimsWritesPrivateAndIgnoresEmpty) {
  testenv::TempDir dir;
  saveCafeCodeFile(dir.path(), "  ");
  EXPECT_FALSE(std::filesystem::exists(dir / kCafeCodeFile));
  saveCafeCodeFile(dir.path(), "  CAFE-42\n");
  EXPECT_EQ(*platform::readFileCapped(dir / kCafeCodeFile, 100), "CAFE-42");
  if (testenv::kHasPosixModes) EXPECT_EQ(testenv::posixMode(dir / kCafeCodeFile), 0600u);
  saveCafeCodeFile(dir.path(), "");
  EXPECT_EQ(readCafeCodeFile(dir.path()), "CAFE-42");
}

TEST(CafeCode, TheFileIsReadAtEveryUseAndWinsOverTheHeartbeat) {
  testenv::TempDir dir;
  CafeCode code(dir.path());
  EXPECT_EQ(code.current(), "");
  code.noteHeartbeatCode(" LAN ");
  code.noteHeartbeatCode("");  // an empty code changes nothing
  EXPECT_EQ(code.current(), "LAN");
  // The window process writes the file behind the tray process's back.
  saveCafeCodeFile(dir.path(), " NEW-CODE ");
  EXPECT_EQ(code.current(), "NEW-CODE");
  EXPECT_EQ(code.heartbeatCode(), " LAN ");
}

}  // namespace
}  // namespace app
