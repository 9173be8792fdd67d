#include "platform/files.h"

#include <gtest/gtest.h>

#include "platform/sys.h"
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

// The temporary file of a whole-file write is only ever created: whatever
// someone put under a name it might take (a link to one of our files, say)
// is never written through, and its name cannot be guessed from our id.
TEST(DurableFiles, AtomicWriteNeverWritesThroughANamePutThereFirst) {
  testenv::TempDir dir;
  auto target = dir / "desk.log";
  auto victim = dir / "victim";
  ASSERT_TRUE(writeFileAtomic(victim, "mine"));
  if (testenv::kFilesystemLinks) {
    // Every name an id and a counter would give.
    for (int seq = 0; seq < 4096; ++seq)
      fs::create_symlink(victim, base::u8path(base::u8str(target) + "." + std::to_string(processId()) + "-" +
                                              std::to_string(seq) + ".tmp"));
  }
  ASSERT_TRUE(writeFileAtomic(target, "new text", fs::perms(0600)));
  EXPECT_EQ(*readFileCapped(target, 100), "new text");
  EXPECT_EQ(*readFileCapped(victim, 100), "mine");

  // Created only: an existing file or a link (even a dangling one) fails it.
  auto taken = dir / "taken";
  ASSERT_TRUE(writeFileAtomic(taken, "x"));
  EXPECT_FALSE(createForWrite(taken, fs::perms(0600)));
  EXPECT_EQ(*readFileCapped(taken, 10), "x");
  if (testenv::kFilesystemLinks) {
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_FALSE(createForWrite(dir / "dangling", fs::perms(0600)));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
  auto fresh = createForWrite(dir / "fresh", fs::perms(0600));
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*fresh)->write("ok"));
  ASSERT_TRUE((*fresh)->syncAndClose());
  EXPECT_EQ(*readFileCapped(dir / "fresh", 10), "ok");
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
