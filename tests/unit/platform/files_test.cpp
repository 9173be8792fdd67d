#include "platform/files.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace platform {
namespace {

using base::ErrKind;

TEST(DurableFiles, AtomicWriteReplacesWholeAndLeavesNoTemp) {
  testenv::TempDir dir;
  auto target = dir / "cafe-code.txt";
  ASSERT_TRUE(writeFileAtomic(target, "OLD-CODE-LONGER", fs::perms(0600)));
  ASSERT_TRUE(writeFileAtomic(target, "NEW", fs::perms(0600)));
  EXPECT_EQ(*readFileCapped(target, 100), "NEW");
  if (testenv::kHasPosixModes) EXPECT_EQ(testenv::posixMode(target), 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(DurableFiles, AtomicWriteFailureKeepsTheOldFile) {
  testenv::TempDir dir;
  auto target = dir / "x.txt";
  ASSERT_TRUE(writeFileAtomic(target, "keep"));
  // A target that is a directory cannot be replaced by a file.
  auto asDir = dir / "sub";
  fs::create_directories(asDir / "inner");
  auto r = writeFileAtomic(asDir, "data");
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(asDir / "inner"));
  // Missing folder: an error, no crash.
  EXPECT_FALSE(writeFileAtomic(dir / "no" / "such" / "f", "x"));
  EXPECT_EQ(*readFileCapped(target, 10), "keep");
}

TEST(DurableFiles, NewFileWriteNeverReplaces) {
  testenv::TempDir dir;
  auto target = dir / "key.json";
  auto first = writeFileNew(target, "first", fs::perms(0600));
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  if (testenv::kHasPosixModes) EXPECT_EQ(testenv::posixMode(target), 0600u);
  auto second = writeFileNew(target, "second");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(*readFileCapped(target, 100), "first");
  // No temporary file is left either way.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(writeFileNew(dir / "no" / "such" / "f", "x"));
}

TEST(DurableFiles, CappedRead) {
  testenv::TempDir dir;
  auto p = dir / "f";
  ASSERT_TRUE(writeFileAtomic(p, std::string(100, 'a')));
  EXPECT_TRUE(readFileCapped(p, 100));
  auto r = readFileCapped(p, 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrKind::TooLarge);
  auto missing = readFileCapped(dir / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrKind::NotFound);
}

TEST(DurableFiles, Utf8PathsRoundTrip) {
  testenv::TempDir dir;
  auto p = dir.path() / base::u8path("吧台端 数据");
  auto made = createDirs(p);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(base::u8str(p.filename()), "吧台端 数据");
}

}  // namespace
}  // namespace platform
