// The data directory: private to the user, also when an earlier version made
// it readable for all.
#include "app/datadir.h"

#include <gtest/gtest.h>

#include "app/identity.h"
#include "test_env.h"

namespace app {
namespace {

namespace fs = std::filesystem;

TEST(DataDir, CreatedPrivateAndTightenedAtStart) {
  testenv::TempDir root;
  testenv::ScopedEnv lad("LOCALAPPDATA", base::u8str(root.path()));
  const fs::path dir = dataDir();
  EXPECT_EQ(dir, root.path() / base::u8path(kDataDirName));
  ASSERT_TRUE(fs::is_directory(dir));
  if (!testenv::kHasPosixModes) GTEST_SKIP() << "no permission bits here: the folder's access list is the user's";
  EXPECT_EQ(testenv::posixMode(dir), 0700u);

  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
  makeDataDirPrivate(dir);
  EXPECT_EQ(testenv::posixMode(dir), 0700u);

  // A link in its place is not followed, and what it names keeps its bits.
  fs::remove(dir);
  fs::create_directory(root / "elsewhere");
  fs::permissions(root / "elsewhere", fs::perms(0755), fs::perm_options::replace);
  fs::create_directory_symlink(root / "elsewhere", dir);
  makeDataDirPrivate(dir);
  EXPECT_EQ(testenv::posixMode(root / "elsewhere"), 0755u);
}

}  // namespace
}  // namespace app
